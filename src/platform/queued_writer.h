#pragma once

// Writes queued byte buffers in order from a thread of its own, so that a reader at the other end
// that stops reading holds up that thread and nobody else (the main thread least of all).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvo_studio_lib::platform {

class QueuedWriter {
  public:
    // Writes every byte or gives up with the failure's text. `cancel` is a descriptor that becomes
    // readable when the writer is being stopped: a write that waits must wait on it too.
    using WriteAll = std::function<std::expected<void, std::string>(std::string_view bytes, int cancel)>;
    // Called once, on the writer's thread, when a write has failed; nothing is written after it,
    // and the WriteAll function has been dropped by then. It may drop the writer.
    using OnFailure = std::function<void(const std::string& error)>;

    // Fails (with the system's text) when the thread or its notification cannot be made.
    static std::expected<std::unique_ptr<QueuedWriter>, std::string> start(WriteAll write, OnFailure failed,
                                                                           std::size_t max_queued);
    // Stops: what is still queued is dropped and a waiting write is cancelled.
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    enum class Push { Queued, Full, Failed };
    // Full (and nothing queued) when more than max_queued bytes would be waiting, the buffer being
    // written included; Failed after a write has failed.
    Push push(std::string bytes);
    // The failed write's text, once there is one.
    std::string failure() const;

    struct State;

  private:
    explicit QueuedWriter(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace korvo_studio_lib::platform
