#pragma once

// Test doubles for what the shell provides: an application over temporary folders and a channel
// that records what it is sent.

#include "lib/application.h"
#include "lib/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace korvo_studio_lib::testing {

inline std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes a file, making its folder first.
inline void write_all(const std::filesystem::path& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads what arrives on fd: waits up to first_wait for the first bytes, then until 50 ms pass quietly.
inline std::string read_until_quiet(int fd, std::chrono::milliseconds first_wait)
{
    std::string bytes;
    pollfd entry{fd, POLLIN, 0};
    auto wait = first_wait;
    while (::poll(&entry, 1, static_cast<int>(wait.count())) > 0 && (entry.revents & POLLIN)) {
        char buffer[4096];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        wait = std::chrono::milliseconds(50);
    }
    return bytes;
}

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvo-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code error;
        // Tests may leave read-only folders behind; make them removable first.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        std::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// An application whose folders are chosen by the test. Work handed to the main thread runs when
// the test calls run_pending().
class FakeApplication : public Application {
public:
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> resource;
    std::optional<std::filesystem::path> executable;
    StateRegistry registry;
    std::vector<std::pair<std::string, Json>> emitted;
    int restarts = 0;

    std::expected<std::filesystem::path, std::string> config_dir() const override
    {
        if (!config)
            return std::unexpected("no configuration folder");
        return *config;
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override
    {
        if (!resource)
            return std::unexpected("no resource folder");
        return *resource;
    }
    std::expected<std::filesystem::path, std::string> executable_path() const override
    {
        if (!executable)
            return std::unexpected("no executable path");
        return *executable;
    }
    StateRegistry& states() override { return registry; }
    void emit(std::string_view event, const Json& payload) override { emitted.emplace_back(event, payload); }
    void run_on_main(std::function<void()> work) override
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        ready_.notify_all();
    }
    [[noreturn]] void restart() override
    {
        ++restarts;
        throw RestartRequested{};
    }
    struct RestartRequested {};

    // Runs what was handed to the main thread, waiting up to the timeout for the first item.
    bool run_pending(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !pending_.empty(); }))
            return false;
        auto work = std::move(pending_);
        pending_.clear();
        lock.unlock();
        for (auto& item : work)
            item();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> pending_;
};

// Records every message; tests wait for the kinds they expect.
class RecordingSink : public EventSink {
public:
    void send(Json message) override
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }

    std::vector<Json> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    // Waits until a message whose "kind" is one of kinds has arrived.
    bool wait_for_kind(const std::vector<std::string>& kinds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& message : messages_)
                for (const auto& kind : kinds)
                    if (message.is_object() && message.value("kind", "") == kind)
                        return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Json> messages_;
};

// A channel whose page acknowledges only when the test says so. It keeps the most that was ever
// unacknowledged right after a paced send, and which messages were sent paced.
class PacedSink : public RecordingSink {
public:
    void send_paced(Json message, std::size_t amount) override
    {
        {
            std::lock_guard lock(pace_mutex_);
            sent_ += amount;
            most_unacknowledged_ = std::max(most_unacknowledged_, sent_ - acknowledged_);
        }
        paced_.notify_all();
        RecordingSink::send(std::move(message));
    }
    std::size_t unacknowledged() override
    {
        std::lock_guard lock(pace_mutex_);
        return sent_ - acknowledged_;
    }
    bool wait_acknowledged(std::size_t limit, std::chrono::steady_clock::time_point until) override
    {
        std::unique_lock lock(pace_mutex_);
        ++waiting_senders_;
        paced_.notify_all();
        bool caught_up = paced_.wait_until(lock, until, [&] { return sent_ - acknowledged_ <= limit; });
        --waiting_senders_;
        return caught_up;
    }

    // The page has taken in everything sent so far.
    void acknowledge_all()
    {
        {
            std::lock_guard lock(pace_mutex_);
            acknowledged_ = sent_;
        }
        paced_.notify_all();
    }
    std::size_t sent() const
    {
        std::lock_guard lock(pace_mutex_);
        return sent_;
    }
    std::size_t most_unacknowledged() const
    {
        std::lock_guard lock(pace_mutex_);
        return most_unacknowledged_;
    }
    // Waits until the sender waits for the page, or a message of one of `kinds` came.
    bool wait_for_waiting_sender(const std::vector<std::string>& kinds,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::unique_lock lock(pace_mutex_);
                if (paced_.wait_for(lock, std::chrono::milliseconds(20), [&] { return waiting_senders_ > 0; }))
                    return true;
            }
            if (wait_for_kind(kinds, std::chrono::milliseconds(0)))
                return true;
        }
        return false;
    }

private:
    mutable std::mutex pace_mutex_;
    std::condition_variable paced_;
    std::size_t sent_ = 0;
    std::size_t acknowledged_ = 0;
    std::size_t most_unacknowledged_ = 0;
    int waiting_senders_ = 0;
};

// Runs one request through the dispatcher and gives its reply (nothing when it was unhandled).
inline std::optional<Reply> invoke(Application& application, const std::string& name, const std::string& args_json,
                                   ChannelFactory channels = {})
{
    auto body = platform::json::parse(args_json, platform::json::Positions::Drop);
    if (!body)
        std::abort();
    // The responder owns the slot: a reply that comes later (chip_catalog answers from the main
    // thread's queue) must not write into this frame after it has returned.
    auto reply = std::make_shared<std::optional<Reply>>();
    Request request{name, std::move(*body), std::move(channels)};
    bool handled = invoke_handler(application, std::move(request), [reply](Reply r) { *reply = std::move(r); });
    if (!handled)
        return std::nullopt;
    return *reply;
}

} // namespace korvo_studio_lib::testing
