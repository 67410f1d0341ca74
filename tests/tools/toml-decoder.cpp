// The toml-test decoder interface over the TOML document: TOML on stdin, tagged JSON on stdout.
// With --echo it writes the document back unedited instead, which must be the input itself.

#include "platform/toml.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace toml = korvo_studio_lib::platform::toml;
using Json = nlohmann::ordered_json;

namespace {

// The value is carried as a JSON string even for numbers and booleans: the integer 42 becomes type
// "integer" with value "42".
Json tagged(const char* type, std::string value) {
    return Json{{"type", type}, {"value", std::move(value)}};
}

Json to_json(const toml::Table& table);

// Scalars become tagged objects, while arrays and tables become plain JSON containers whose
// contents are converted recursively, so tags appear only at the leaves.
Json to_json(const toml::Value& value) {
    switch (value.kind()) {
    case toml::Kind::String:
        return tagged("string", std::string(value.string()));
    case toml::Kind::Integer:
        return tagged("integer", std::to_string(value.integer()));
    case toml::Kind::Float:
        return tagged("float", toml::render(value.floating()));
    case toml::Kind::Boolean:
        return tagged("bool", value.boolean() ? "true" : "false");
    case toml::Kind::OffsetDateTime:
        return tagged("datetime", value.date_time().to_string());
    case toml::Kind::LocalDateTime:
        return tagged("datetime-local", value.date_time().to_string());
    case toml::Kind::LocalDate:
        return tagged("date-local", value.date_time().to_string());
    case toml::Kind::LocalTime:
        return tagged("time-local", value.date_time().to_string());
    case toml::Kind::Array: {
        Json array = Json::array();
        for (std::size_t i = 0; i < value.size(); ++i)
            array.push_back(to_json(value[i]));
        return array;
    }
    case toml::Kind::Table:
        return to_json(value.table());
    }
    // Reached only when kind() holds something outside the cases above; the result is then JSON
    // null.
    return nullptr;
}

// The ordered JSON type keeps the keys in the order in which the table yields them.
Json to_json(const toml::Table& table) {
    Json object = Json::object();
    for (const auto& entry : table) {
        // Adding another key to the object could move its elements, so this reference must be
        // filled before the next key is added. The recursive calls build separate objects and
        // leave it valid.
        Json& slot = object[std::string(entry.key)];
        switch (entry.item.type()) {
        case toml::Item::Type::Value:
            slot = to_json(entry.item.value());
            break;
        case toml::Item::Type::Table:
            slot = to_json(entry.item.table());
            break;
        case toml::Item::Type::ArrayOfTables:
            // Assigned before the loop so that an array without elements comes out as [] and not
            // as null.
            slot = Json::array();
            for (const toml::Table* element : entry.item.tables())
                slot.push_back(to_json(*element));
            break;
        }
    }
    return object;
}

} // namespace

int main(int argc, char** argv) {
    bool echo = argc > 1 && std::string(argv[1]) == "--echo";
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto document = toml::parse(text);
    // On a parse error the position goes to stderr, stdout stays empty and the exit status is 1.
    if (!document) {
        std::cerr << document.error().message << " at line " << document.error().line << " column "
                  << document.error().column << '\n';
        return 1;
    }
    if (echo) {
        std::string out = toml::serialize(*document);
        // Written by length and without an added newline, so the output has exactly the serialized
        // bytes, embedded zero bytes included.
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::cout << to_json(document->root()).dump(2) << '\n';
    return 0;
}
