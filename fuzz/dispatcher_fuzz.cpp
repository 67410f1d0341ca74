// Feeds arbitrary command names and argument objects to the dispatcher. Everything that touches
// files is pointed at a private temporary folder; commands that start processes, open devices or
// restart the program are left out.

#include "lib/application.h"
#include "lib/dispatcher.h"
#include "lib/managed_states.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using korvo_studio_lib::Json;
namespace json = korvo_studio_lib::platform::json;

// Turns each input into one request, a command name with a JSON or raw byte body, and passes it to
// invoke_handler. A single application serves the whole process, so its managed states carry over
// from one input to the next. Excluded names are dropped first, and the path, dir and project
// arguments are rewritten to lie under the temporary root. A handled request must have had its one
// reply by the time invoke_handler returns; otherwise the process aborts, which the fuzzer records
// as a crash.
class DiscardingSink : public korvo_studio_lib::EventSink {
public:
    void send(Json) override {}
};

class FuzzApplication : public korvo_studio_lib::Application {
public:
    explicit FuzzApplication(std::filesystem::path root) : root_(std::move(root))
    {
        korvo_studio_lib::register_managed_states(registry_);
    }
    std::expected<std::filesystem::path, std::string> config_dir() const override { return root_ / "config"; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return root_ / "resources"; }
    std::expected<std::filesystem::path, std::string> executable_path() const override
    {
        return root_ / "bin" / "korvo-studio";
    }
    korvo_studio_lib::StateRegistry& states() override { return registry_; }
    void emit(std::string_view, const Json&) override {}
    // Runs the work at once on the calling thread, so a reply made from it arrives before
    // invoke_handler returns.
    void run_on_main(std::function<void()> work) override { work(); }
    [[noreturn]] void restart() override { std::abort(); }

private:
    std::filesystem::path root_;
    korvo_studio_lib::StateRegistry registry_;
};

// The selector byte indexes this table, so adding or moving a name changes what saved inputs mean.
// With 25 names, each is reached by 8 of the 200 selector values.
const char* const names[] = {
    "get_language", "list_languages", "read_settings_file", "write_settings_file", "parse_settings",
    "write_settings", "get_state", "set_flash_only", "bundled_tools", "open_project", "list_files",
    "read_file", "read_source", "write_file", "create_file", "create_project", "rename_project",
    "parse_kpj", "write_kpj", "stop_task", "resize_task", "serial_close", "serial_write", "lsp_send",
    "lsp_stop"};

// Needed for names spelled out in the input, which can be any command; the table above holds none
// of these.
bool excluded(std::string_view name)
{
    return name == "restart_app" || name == "serial_open" || name == "start_task" || name == "lsp_start" ||
           name == "chip_catalog" || name == "serial_ports";
}

// The first call also changes HOME and the working directory, so it must come before any command
// runs. Building the static application takes care of that.
std::filesystem::path& root()
{
    static std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvo-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::filesystem::create_directories(std::filesystem::path(pattern) / "project");
        ::setenv("HOME", pattern.c_str(), 1);
        if (::chdir(pattern.c_str()) != 0)
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}

// Keeps paths the fuzzer chose inside the private folder.
void confine(Json& value)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // relative_path drops a leading slash, since joining an absolute path would discard the
        // folder before it. Thus /etc/hosts becomes project/etc/hosts under the root.
        value = (root() / "project" / std::filesystem::path(text).relative_path()).lexically_normal().string();
        // Enough ".." parts climb out of the root: ../../x normalizes to a sibling of it and is
        // replaced by the project folder, while ../x stays inside and is kept.
        if (!value.get<std::string>().starts_with(root().string()))
            value = (root() / "project").string();
    } else if (value.is_object() || value.is_array()) {
        for (auto& item : value)
            confine(item);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzApplication application(root());
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte picks a known name (most inputs) or the first line is the name itself.
    std::string name;
    std::string rest;
    // Where char is signed, a byte such as 200 would be negative and pass the test below.
    unsigned char selector = static_cast<unsigned char>(input[0]);
    if (selector < 200) {
        name = names[selector % std::size(names)];
        rest = input.substr(1);
    } else {
        auto newline = input.find('\n');
        // The newline cannot be at 0, where the byte is at least 200, so newline - 1 does not
        // wrap. With the newline at 5, the name is the 4 bytes after the selector.
        name = input.substr(1, newline == std::string::npos ? std::string::npos : newline - 1);
        rest = newline == std::string::npos ? "" : input.substr(newline + 1);
    }
    if (excluded(name))
        return 0;

    korvo_studio_lib::InvokeBody body;
    auto parsed = json::parse(rest, json::Positions::Drop);
    if (parsed) {
        Json args = json::to_json(*parsed);
        for (const char* key : {"path", "dir", "project"})
            if (args.is_object() && args.contains(key))
                confine(args[key]);
        body = json::from_json(args);
    } else {
        // Text that is not JSON goes in as raw bytes, which also exercises the other kind of body.
        body = std::vector<std::uint8_t>(rest.begin(), rest.end());
    }
    int replies = 0;
    korvo_studio_lib::Request request{name, std::move(body), [](std::uint32_t) {
                                          return std::make_shared<DiscardingSink>();
                                      }};
    bool handled = korvo_studio_lib::invoke_handler(application, std::move(request),
                                                    [&](korvo_studio_lib::Reply) { ++replies; });
    if (handled && replies != 1)
        std::abort(); // every handled request is answered exactly once
    return 0;
}
