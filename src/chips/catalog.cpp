/*
 * Runs the configured tool with "chips --json", checks its reply and keeps the result for later
 * calls. A request enters at load_chip_catalog, which answers from the shared Catalog entry while
 * the command is unchanged and otherwise goes through query_chips. That step starts the child,
 * drains its pipes, parses the JSON and compares the reported version with MAX_KORVO. Failures
 * come back as translated messages and are not cached, so the next call tries again.
 */
#include "chips/catalog.h"

#include "i18n/i18n.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/json.h"
#include "project/text.h"
#include "tools.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace korvo_studio_lib::chips {

namespace {

// Accepts one optional plus sign and then decimal digits only: "+7" gives 7, while "", "+", "-1"
// and "7a" give nothing.
std::optional<std::uint32_t> parse_part(std::string_view part) {
    if (part.starts_with('+'))
        part.remove_prefix(1);
    if (part.empty())
        return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9')
            return std::nullopt;
    // from_chars reports overflow as an error, so 4294967296 is refused instead of wrapping to 0.
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc{} || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

// Parsed once, on the first call; a MAX_KORVO that does not parse ends the process, since no
// comparison could be made without it.
Version max_korvo() {
    static const Version version = [] {
        auto parsed = parse_version(MAX_KORVO);
        if (!parsed) {
            std::fprintf(stderr, "MAX_KORVO is x.y.z\n");
            std::abort();
        }
        return *parsed;
    }();
    return version;
}

// The last bytes of the tool's error output, starting on a character boundary.
std::string error_tail(std::string_view bytes) {
    // Converting before cutting matters: the loop below relies on valid UTF-8, where skipping
    // bytes of the form 10xxxxxx reaches the start of the next character. The cut only moves
    // forward, so the tail never exceeds STDERR_TAIL_BYTES.
    std::string text = platform::to_utf8_lossy(bytes);
    std::size_t cut = text.size() > STDERR_TAIL_BYTES ? text.size() - STDERR_TAIL_BYTES : 0;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    return std::string(project::trim_white_space(std::string_view(text).substr(cut)));
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::optional<std::uint32_t> parts[3];
    for (std::size_t index = 0; index < 3; ++index) {
        auto dot = text.find('.');
        bool last = index == 2;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        parts[index] = parse_part(text.substr(0, dot));
        if (!parts[index])
            return std::nullopt;
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return Version{*parts[0], *parts[1], *parts[2]};
}

// Decides whether a cached catalog still applies, so a field that changes what the tool prints has
// to be compared here.
bool same_command(const settings::KorvoCommand& a, const settings::KorvoCommand& b) {
    return a.program == b.program && a.args == b.args && a.env == b.env;
}

Catalog& catalog_state(Application& application) {
    return application.states().get<Catalog>("catalog");
}

std::expected<Json, std::string> query_chips(const settings::KorvoCommand& command) {
    platform::ChildCommand child{.program = command.program,
                                 .args = command.args,
                                 .working_dir = std::nullopt,
                                 .env = {command.env.begin(), command.env.end()},
                                 .stdin_mode = platform::Stdin::Null};
    // Goes after the configured arguments, so those still come first on the command line.
    child.args.push_back("chips");
    child.args.push_back("--json");
    auto run_failed = [&](const std::string& error) {
        return std::unexpected(
            i18n::translate("chips.runFailed", {{"program", command.program}, {"error", error}}));
    };

    auto process = platform::ChildProcess::start(child);
    if (!process)
        return run_failed(process.error());
    platform::UniqueFd out = process->take_stdout();
    platform::UniqueFd err = process->take_stderr();
    // Both pipes are drained before the wait; a child blocked on a full pipe would otherwise never
    // exit.
    auto output = platform::read_both_to_end(out.get(), err.get());
    auto status = process->wait();
    if (!status)
        return run_failed(status.error());
    if (!output)
        return run_failed(output.error());

    if (!status->success())
        return std::unexpected(
            i18n::translate("chips.failed", {{"max", MAX_KORVO}, {"error", error_tail(output->err)}}));

    auto parsed = platform::json::parse(output->out, platform::json::Positions::Keep);
    if (!parsed)
        return std::unexpected(i18n::translate("chips.badOutput", {{"error", parsed.error()}}));

    // Stays empty when the reply is not an object or has no string version. parse_version then
    // refuses it, so the lookups of chips and clock below only ever see an object.
    std::string version_text;
    if (parsed->is_object())
        if (const auto* version = parsed->find("version");
            version && version->kind == platform::json::Value::Kind::String)
            version_text = version->text;
    auto version = parse_version(version_text);
    if (!version)
        return std::unexpected(i18n::translate("chips.badVersion", {{"version", version_text}}));

    const auto* chips = parsed->find("chips");
    const auto* clock = parsed->find("clock");
    if (!chips || !chips->is_array() || !clock || !clock->is_object())
        return std::unexpected(i18n::translate("chips.badOutput", {{"error", "chips, clock"}}));

    // The tool's whole reply is passed on, with the two members below added to it.
    Json catalog = platform::json::to_json(*parsed);
    catalog["maxKorvo"] = std::string(MAX_KORVO);
    catalog["newer"] = *version > max_korvo();
    return catalog;
}

std::expected<Json, std::string> load_chip_catalog(Application& application) {
    settings::KorvoCommand command = tools::korvo_command(application);
    Catalog& catalog = catalog_state(application);
    {
        // Held only for the comparison and the copy of the entry.
        std::lock_guard lock(catalog.mutex);
        if (catalog.entry && same_command(catalog.entry->command, command))
            return catalog.entry->catalog;
    }
    // The tool may take a while; the lock stays free meanwhile, so overlapping calls may both run
    // it and the last to finish is kept.
    auto queried = query_chips(command);
    // An earlier entry survives a failed run, and still answers if its command is configured
    // again.
    if (!queried)
        return std::unexpected(queried.error());
    {
        std::lock_guard lock(catalog.mutex);
        catalog.entry = CachedCatalog{command, *queried};
    }
    return queried;
}

} // namespace korvo_studio_lib::chips
