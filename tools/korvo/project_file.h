#pragma once

// The project file as the build and the language server read it: the [project] keys, the
// clock settings of [rcc] and the [build] options, with a place in the file for every problem.

#include "source.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

// One value of the [rcc] table: numbers and booleans are what the clock settings use; anything
// else is kept only to say that it is wrong.
struct RccValue {
    enum class Kind { Boolean, Number, Other } kind = Kind::Other;
    bool boolean = false;
    double number = 0;
    std::string type_name = {}; // "string", "array" … for Other
};

struct BuildOptions {
    std::string optimize = "Os";
    bool debug = true;
    std::uint32_t jobs = 0;
    std::uint32_t stack_size = 1024;
    std::uint32_t heap_size = 512;
    std::vector<std::string> c_flags = {};
    std::vector<std::string> ld_flags = {};
};

struct ProjectFile {
    std::string chip = {};
    std::string entry = "main.py";
    std::string build_path = "build";
    std::map<std::string, RccValue> rcc = {};
    BuildOptions build = {};
};

struct ProjectRead {
    ProjectFile project = {};
    Diagnostics problems = {};
    // False when the text is not valid TOML; the defaults then stand in for everything.
    bool parsed = false;
};

ProjectRead read_project_file(std::string_view text);

// Where a key of a table is written ("project", "chip"), found by scanning the text: the span of
// the key, and of its value when it is on the same line. Top-level dotted keys count too.
struct KeyPlace {
    Span key = {};
    Span value = {};
};
std::optional<KeyPlace> find_key(std::string_view text, std::string_view table, std::string_view key);

// Where a problem with a key is reported: the key's value, else the table's header, else the top.
Span place_of(std::string_view text, std::string_view table, std::string_view key);

} // namespace korvo_standin
