// Any text either fails to parse or parses into a document that serializes back to exactly that
// text and whose semantic view can be walked end to end. The project-file reader and editor run on
// it too: they may refuse it, never crash, and an edit gives TOML again.

#include "kpj/kpj.h"
#include "platform/toml.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace toml = korvo_studio_lib::platform::toml;

namespace {

// Stops early on text that does not parse; otherwise compares the serialized document with the
// input, walks its values from the root, and runs parse_kpj and edit_kpj on the same text. The two
// walk overloads call each other to descend through tables and arrays, and their sum matters only
// as proof that the values were read. A failed check prints a line and aborts, so the fuzzer keeps
// the input.
std::size_t walk(const toml::Table& table);

std::size_t walk(const toml::Value& value) {
    switch (value.kind()) {
    case toml::Kind::String:
        return value.string().size();
    case toml::Kind::Integer:
        // The low bit is enough to read the value, and a negative integer adds 0 or 1 instead of a
        // huge unsigned number.
        return static_cast<std::size_t>(value.integer() & 1);
    case toml::Kind::Float:
        return toml::render(value.floating()).size();
    case toml::Kind::Boolean:
        return value.boolean() ? 1 : 0;
    case toml::Kind::Array: {
        std::size_t total = 0;
        for (std::size_t i = 0; i < value.size(); ++i)
            total += walk(value[i]);
        return total;
    }
    case toml::Kind::Table:
        return walk(value.table());
    // Kinds not listed above are read as dates or times.
    default:
        return value.date_time().to_string().size();
    }
}

std::size_t walk(const toml::Table& table) {
    std::size_t total = 0;
    for (const auto& entry : table) {
        total += entry.key.size();
        switch (entry.item.type()) {
        case toml::Item::Type::Value:
            total += walk(entry.item.value());
            break;
        case toml::Item::Type::Table:
            total += walk(entry.item.table());
            break;
        case toml::Item::Type::ArrayOfTables:
            for (const toml::Table* element : entry.item.tables())
                total += walk(*element);
            break;
        }
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = toml::parse(text);
    if (!document)
        return 0;
    // Spacing and comments count too: "a  = 1 # x" must come back byte for byte.
    if (toml::serialize(*document) != text) {
        std::fprintf(stderr, "serialize does not give the input back\n");
        std::abort();
    }
    // volatile keeps the compiler from dropping the walk as unused.
    volatile std::size_t sink = walk(document->root());
    (void)sink;

    (void)korvo_studio_lib::kpj::parse_kpj(text);
    static const korvo_studio_lib::kpj::KpjSettings settings = [] {
        korvo_studio_lib::kpj::KpjSettings values;
        values.chip = "STM32F103C8Tx";
        values.entry = "main.py";
        values.rcc = korvo_studio_lib::kpj::Json{
            {"use_hse", true}, {"hse_value", 8000000}, {"pll", nullptr}, {"ratio", 1.5}};
        values.build.jobs = 4;
        // The quote inside the second flag has to be escaped in the edited text for it to parse
        // again.
        values.build.c_flags = {"-Wall", "quote\"d"};
        return values;
    }();
    // A refused edit is accepted; only text that edit_kpj does return has to parse.
    if (auto edited = korvo_studio_lib::kpj::edit_kpj(text, settings); edited && !toml::parse(*edited)) {
        std::fprintf(stderr, "an edit gives text that is not TOML\n");
        std::abort();
    }
    return 0;
}
