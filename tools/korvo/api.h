#pragma once

// What korvo programs can call without defining it: the korvo module (its stub korvo.pyi holds
// the same signatures and texts for the editor) and the few built-in names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

struct ApiParameter {
    std::string_view name = {};
    std::string_view type = {};
};

enum class ApiKind { Function, Class, Method, Constant };

struct ApiEntry {
    // "delay_ms", "Pin", "Pin.toggle", "OUTPUT"; built-ins by their plain name.
    std::string_view name = {};
    ApiKind kind = ApiKind::Function;
    // A class lists its constructor's parameters; a method leaves out self.
    std::vector<ApiParameter> parameters = {};
    std::string_view returns = {};
    std::string_view doc = {};
    // Lowest and highest argument count; -1 as highest means any number.
    int min_arguments = -1;
    int max_arguments = -1;

    int lowest() const { return min_arguments >= 0 ? min_arguments : static_cast<int>(parameters.size()); }
    int highest() const { return min_arguments >= 0 ? max_arguments : static_cast<int>(parameters.size()); }
    // "delay_ms(ms: u32) -> None", "OUTPUT: int".
    std::string signature() const;
    // The plain name without the class part.
    std::string_view short_name() const;
};

// The korvo module's members, classes' methods included ("Pin.high").
const std::vector<ApiEntry>& korvo_api();
// range, print, int, abs … and the numeric type names used as conversions.
const std::vector<ApiEntry>& builtins();

const ApiEntry* find_api(std::string_view name);
const ApiEntry* find_builtin(std::string_view name);
// The methods of a korvo class, such as Pin.
std::vector<const ApiEntry*> methods_of(std::string_view class_name);

// Types an annotation may name: int, float, bool, str, u8 … i32, and the korvo classes.
bool is_numeric_type(std::string_view name);
// The range of a fixed-width integer type, for literal checks.
struct IntegerRange {
    long long low;
    long long high;
};
std::optional<IntegerRange> integer_range(std::string_view type);

// "'delay_ms' takes 1 argument, 2 given" in the form matching the entry's counts.
std::string argument_count_message(std::string_view name, int lowest, int highest, int given);

} // namespace korvo_standin
