#include "platform/queued_writer.h"

#include "platform/files.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>

namespace korvo_studio_lib::platform {

struct QueuedWriter::State {
    WriteAll write;
    OnFailure failed;
    std::size_t max_queued = 0;
    UniqueFd cancel;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::size_t queued = 0; // bytes waiting, the buffer being written included
    bool stopping = false;
    std::optional<std::string> failure;
};

namespace {

void write_queued(const std::shared_ptr<QueuedWriter::State>& state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->stopping)
            return;
        std::string bytes = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        auto written = state->write(bytes, state->cancel.get());
        lock.lock();
        if (state->stopping)
            return;
        state->queued -= bytes.size();
        if (!written) {
            state->failure = written.error();
            state->queue.clear();
            state->queued = 0;
            lock.unlock();
            // Lets go of what it wrote to (a port, a pipe) before anyone hears of the failure.
            state->write = nullptr;
            state->failed(written.error());
            return;
        }
    }
}

} // namespace

QueuedWriter::QueuedWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<QueuedWriter>, std::string>
QueuedWriter::start(WriteAll write, OnFailure failed, std::size_t max_queued) {
    auto state = std::make_shared<State>();
    state->write = std::move(write);
    state->failed = std::move(failed);
    state->max_queued = max_queued;
    state->cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->cancel)
        return std::unexpected(os_error_text(errno));
    try {
        state->thread = std::thread(write_queued, state);
    } catch (const std::system_error& error) {
        return std::unexpected(os_error_text(error.code().value()));
    }
    return std::unique_ptr<QueuedWriter>(new QueuedWriter(std::move(state)));
}

QueuedWriter::~QueuedWriter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
    }
    state_->wake.notify_all();
    std::uint64_t one = 1;
    while (::write(state_->cancel.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Dropped from its own failure callback, the thread ends right after it on its own.
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();
    else
        state_->thread.join();
}

QueuedWriter::Push QueuedWriter::push(std::string bytes) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->failure)
            return Push::Failed;
        if (bytes.size() > state_->max_queued - state_->queued)
            return Push::Full;
        state_->queued += bytes.size();
        state_->queue.push_back(std::move(bytes));
    }
    state_->wake.notify_one();
    return Push::Queued;
}

std::string QueuedWriter::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure.value_or("");
}

} // namespace korvo_studio_lib::platform
