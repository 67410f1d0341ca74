#pragma once

// What the native side has for one web view's page: channel messages and events, held in order
// until the page's one waiting request takes them in batches, with the page's acknowledgements of
// what its consumers have taken in. No GTK here: the shell hands in how a batch answers the
// waiting request and how work is run later on the main thread.

#include "lib/application.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvo_studio_shell {

class DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
public:
    // Answers the page's waiting request with a JSON array of items. Called on the main thread,
    // outside the queue's lock.
    using Answer = std::function<void(std::string items)>;
    // Runs work later on the main thread; called from any thread, under the queue's lock, so it
    // must not call back into the queue itself.
    using Schedule = std::function<void(std::function<void()>)>;

    static constexpr std::size_t batch_items = 512;
    static constexpr std::size_t batch_bytes = 4u << 20;

    explicit DeliveryQueue(Schedule schedule) : schedule_(std::move(schedule)) {}

    // The window is gone: nothing more is held. Main thread only.
    void detach();

    // The page's channel numbers start again in each document, while activities of the last one
    // may still be sending: what they send, and what is still queued, must not reach the new one.
    // Nor may the old document's waiting request take the new one's items. Main thread only.
    void new_document();

    std::uint64_t document();

    // The page's request for the next batch; answered at once when items wait. Main thread only.
    void wait(Answer answer);

    // The sending end of the page's channel `id` in the current document.
    korvo_studio_lib::Channel channel(std::uint32_t id);

    void push_event(std::string_view event, std::uint64_t listener, const korvo_studio_lib::Json& payload);

    // The page's consumer of channel `id` has taken in `total` of what was sent paced on it, from
    // the start. Stale or repeated totals change nothing.
    void acknowledge(std::uint32_t id, std::uint64_t total);

    struct Flow; // one channel's indices and pace

private:
    friend class QueueSink;

    Schedule schedule_;
    std::mutex mutex_;
    std::condition_variable acknowledged_;
    bool attached_ = true;
    std::deque<std::string> items_;
    Answer waiting_;
    std::uint64_t document_ = 0;
    bool scheduled_ = false;
    std::map<std::uint32_t, std::shared_ptr<Flow>> flows_; // the current document's open channels

    void drop(const std::function<void()>& change);
    void push_channel_message(Flow& flow, const korvo_studio_lib::Json* message, std::size_t amount);
    void close_channel(const std::shared_ptr<Flow>& flow);
    std::size_t unacknowledged(const Flow& flow);
    bool wait_acknowledged(const Flow& flow, std::size_t limit, std::chrono::steady_clock::time_point until);
    void push_locked(std::string item);
    void flush();
};

} // namespace korvo_studio_shell
