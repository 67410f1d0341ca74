// Headless command runner: runs the program's real dispatcher over JSON lines, for tests.
//
// Input, one JSON object per line:
//   {"cmd": NAME, "args": {...}}        a request ("args" may be left out); a channel argument is
//                                       the string "__CHANNEL__:N" and records into channel N
//   {"wait": N, "kinds": [...], "timeout_ms": T}
//                                       waits until channel N has sent a message of one of the kinds
//   {"sleep_ms": T}
// Output, one JSON object per line: {"reply": VALUE} or {"error": TEXT} for every request, in
// request order; {"channel": N, "message": OBJECT} for every channel message as it arrives;
// {"channel": N, "closed": true} when a channel's sender is dropped; {"event": NAME, "payload": P}
// for events; {"timeout": N} for a wait that ran out; {"restart": {...}} when the program would
// restart itself (the runner then exits 0). At end of input it waits for pending replies.
//
// usage: command-runner [--resource-dir DIR] [--exe-dir DIR]

#include "lib/application.h"
#include "lib/directories.h"
#include "lib/dispatcher.h"
#include "lib/managed_states.h"
#include "lib/restart.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using korvo_studio_lib::Json;
namespace json = korvo_studio_lib::platform::json;

std::mutex output_mutex;

void print(const Json& line)
{
    std::lock_guard lock(output_mutex);
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// What each channel has sent, so waits can look back.
class ChannelLog {
public:
    void record(std::uint32_t id, const Json& message)
    {
        std::lock_guard lock(mutex_);
        if (message.is_object() && message.contains("kind") && message["kind"].is_string())
            kinds_[id].insert(message["kind"].get<std::string>());
        changed_.notify_all();
    }

    bool wait(std::uint32_t id, const std::set<std::string>& kinds, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& kind : kinds_[id])
                if (kinds.contains(kind))
                    return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint32_t, std::set<std::string>> kinds_;
};

ChannelLog channel_log;

class PrintingSink : public korvo_studio_lib::EventSink {
public:
    explicit PrintingSink(std::uint32_t id) : id_(id) {}
    ~PrintingSink() override { print(Json{{"channel", id_}, {"closed", true}}); }
    void send(Json message) override
    {
        print(Json{{"channel", id_}, {"message", message}});
        channel_log.record(id_, message);
    }

private:
    std::uint32_t id_;
};

// The main thread: requests and late replies run here, one at a time.
class MainLoop {
public:
    void post(std::function<void()> work)
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        ready_.notify_all();
    }
    void run()
    {
        while (true) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !work_.empty(); });
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            if (!work)
                return;
            work();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
};

// Replies leave in request order even when one is answered late.
class ReplyOrder {
public:
    std::size_t reserve()
    {
        std::lock_guard lock(mutex_);
        slots_.emplace_back();
        return first_ + slots_.size() - 1;
    }
    void fill(std::size_t slot, Json line)
    {
        std::lock_guard lock(mutex_);
        slots_[slot - first_] = std::move(line);
        while (!slots_.empty() && slots_.front()) {
            print(*slots_.front());
            slots_.pop_front();
            ++first_;
        }
        done_.notify_all();
    }
    void wait_all()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return slots_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::optional<Json>> slots_;
    std::size_t first_ = 0;
};

class RunnerApplication : public korvo_studio_lib::Application {
public:
    RunnerApplication(std::filesystem::path resource, std::filesystem::path exe, MainLoop& loop,
                      std::vector<std::string> arguments)
        : resource_(std::move(resource)), exe_(std::move(exe)), loop_(loop), arguments_(std::move(arguments))
    {
        korvo_studio_lib::register_managed_states(registry_);
    }

    std::expected<std::filesystem::path, std::string> config_dir() const override
    {
        return korvo_studio_lib::resolve_config_dir();
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return resource_; }
    std::expected<std::filesystem::path, std::string> executable_path() const override
    {
        return exe_ / "korvo-studio";
    }
    korvo_studio_lib::StateRegistry& states() override { return registry_; }
    void emit(std::string_view event, const Json& payload) override
    {
        print(Json{{"event", event}, {"payload", payload}});
    }
    void run_on_main(std::function<void()> work) override { loop_.post(std::move(work)); }
    [[noreturn]] void restart() override
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        auto executable = executable_path();
        auto plan = korvo_studio_lib::restart_plan(executable->string(), arguments_, environment);
        print(Json{{"restart", {{"program", plan.program}, {"arguments", plan.arguments}}}});
        std::fflush(stdout);
        ::_exit(0);
    }

private:
    std::filesystem::path resource_;
    std::filesystem::path exe_;
    MainLoop& loop_;
    std::vector<std::string> arguments_;
    korvo_studio_lib::StateRegistry registry_;
};

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path resource = KORVO_DEFAULT_RESOURCE_DIR;
    std::filesystem::path exe = KORVO_DEFAULT_EXE_DIR;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--resource-dir" && i + 1 < argc)
            resource = argv[++i];
        else if (argument == "--exe-dir" && i + 1 < argc)
            exe = argv[++i];
        else {
            std::fprintf(stderr, "usage: command-runner [--resource-dir DIR] [--exe-dir DIR]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    MainLoop loop;
    ReplyOrder replies;
    RunnerApplication application(resource, exe, loop, std::vector<std::string>(argv, argv + argc));

    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            auto parsed = json::parse(line, json::Positions::Drop);
            if (!parsed || !parsed->is_object()) {
                auto slot = replies.reserve();
                replies.fill(slot, Json{{"error", "runner: not a JSON object: " + line}});
                continue;
            }
            Json command = json::to_json(*parsed);
            if (command.contains("sleep_ms")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(command.value("sleep_ms", 0)));
                continue;
            }
            if (command.contains("wait")) {
                auto id = command["wait"].get<std::uint32_t>();
                std::set<std::string> kinds;
                for (const auto& kind : command.value("kinds", Json::array()))
                    kinds.insert(kind.get<std::string>());
                if (!channel_log.wait(id, kinds, std::chrono::milliseconds(command.value("timeout_ms", 10000))))
                    print(Json{{"timeout", id}});
                continue;
            }
            auto slot = replies.reserve();
            if (!command.contains("cmd") || !command["cmd"].is_string()) {
                replies.fill(slot, Json{{"error", "runner: a request needs \"cmd\""}});
                continue;
            }
            const json::Value* args = parsed->find("args");
            json::Value empty;
            empty.kind = json::Value::Kind::Object;
            korvo_studio_lib::Request request{command["cmd"].get<std::string>(), args ? *args : empty,
                                              [](std::uint32_t id) { return std::make_shared<PrintingSink>(id); }};
            // Dispatch on the main thread and wait until it has been handed over, so requests
            // keep their order.
            std::promise<void> dispatched;
            loop.post([&, request = std::move(request), slot]() mutable {
                std::string name = request.name;
                bool handled = korvo_studio_lib::invoke_handler(
                    application, std::move(request), [&replies, slot](korvo_studio_lib::Reply reply) {
                        replies.fill(slot, reply ? Json{{"reply", *reply}} : Json{{"error", reply.error()}});
                    });
                if (!handled)
                    replies.fill(slot, Json{{"error", korvo_studio_lib::command_not_found(name)}});
                dispatched.set_value();
            });
            dispatched.get_future().wait();
        }
        replies.wait_all();
        loop.post(nullptr);
    });
    loop.run();
    input.join();
    return 0;
}
