#pragma once

#include "lib/application.h"
#include "platform/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace korvo_studio_lib {

// The arguments of one request: a JSON object, or raw bytes when the page sent a byte payload.
using InvokeBody = std::variant<platform::json::Value, std::vector<std::uint8_t>>;
// A body's value, or its error text.
using Reply = std::expected<Json, std::string>;
// Carries the page's pending call; called exactly once.
using Responder = std::function<void(Reply)>;
// Makes the sending end of the page channel with the given id, bound to the requesting page.
using ChannelFactory = std::function<Channel(std::uint32_t id)>;

struct Request {
    std::string name;
    InvokeBody body;
    ChannelFactory channels;
};

// Runs the command the request names. Answers false, leaving the request untouched, when the name
// is not one of the program's commands; the caller then rejects it as "Command {name} not found".
bool invoke_handler(Application& application, Request request, Responder responder);

// The framework's text for a name nothing handles.
std::string command_not_found(std::string_view name);

} // namespace korvo_studio_lib
