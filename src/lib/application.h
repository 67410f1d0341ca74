#pragma once

#include "lib/state_registry.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvo_studio_lib {

using Json = nlohmann::ordered_json;

// The sending end of one page channel. send() may be called from any thread; messages reach the
// page in the order they were sent. Dropping the last reference closes the channel.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void send(Json message) = 0;

    // Paced sending, for streams whose page consumer acknowledges what it has consumed (task
    // output, serial data), so the sender can keep its own pace to the page's. `amount` is what the
    // page acknowledges for this message: its text's UTF-16 length, its byte count. A channel
    // whose page cannot acknowledge counts nothing.
    virtual void send_paced(Json message, std::size_t /*amount*/) { send(std::move(message)); }
    // Sent with send_paced and not yet acknowledged; 0 once the channel can deliver nothing more.
    virtual std::size_t unacknowledged() { return 0; }
    // Waits until unacknowledged() is at most `limit`, or until `until`; true when it is.
    virtual bool wait_acknowledged(std::size_t /*limit*/, std::chrono::steady_clock::time_point /*until*/)
    {
        return true;
    }
};
using Channel = std::shared_ptr<EventSink>;

// What a command body may ask of the running application. The shell provides the real one; tests
// and the command runner provide their own.
class Application {
public:
    virtual ~Application() = default;

    // The user's configuration folder joined with the application identifier.
    virtual std::expected<std::filesystem::path, std::string> config_dir() const = 0;
    // Locales and the shipped tools live here.
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
    // The running executable, as the operating system reports it.
    virtual std::expected<std::filesystem::path, std::string> executable_path() const = 0;

    virtual StateRegistry& states() = 0;

    // Broadcasts an event to every page that listens for it.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Runs work later on the thread that handles requests (used for late replies).
    virtual void run_on_main(std::function<void()> work) = 0;
    // Replaces the process with a fresh start of the program; does not return.
    [[noreturn]] virtual void restart() = 0;
};

} // namespace korvo_studio_lib
