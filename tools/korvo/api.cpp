/*
 * Holds two constant tables describing what korvo programs may call, one for the korvo module and
 * one for the built-in names, and answers lookups over them. Each lookup scans a table in order
 * and hands out pointers or references into it, so callers share the entries instead of copying
 * them. An entry's signature text is built on demand from its fields. The remaining functions work
 * on plain type names and argument counts and do not read the tables.
 */
#include "api.h"

#include <array>

namespace korvo_standin {

namespace {

// A method's name carries its class before the dot, which is how methods_of finds it, so a new
// method needs both the prefix and ApiKind::Method. The two trailing numbers are the lowest and
// highest argument counts. Entries without them take exactly as many arguments as they list
// parameters: delay_ms takes 1, while print with 0 and -1 takes any number.
const std::vector<ApiEntry> api_table = {
    {"delay_ms", ApiKind::Function, {{"ms", "u32"}}, "None", "Waits for `ms` milliseconds."},
    {"delay_us", ApiKind::Function, {{"us", "u32"}}, "None", "Waits for `us` microseconds (busy wait)."},
    {"millis",
     ApiKind::Function,
     {},
     "u32",
     "Milliseconds since the chip started; wraps after about 49 days."},
    {"micros",
     ApiKind::Function,
     {},
     "u32",
     "Microseconds since the chip started; wraps after about 71 minutes."},
    {"print",
     ApiKind::Function,
     {{"*values", "object"}},
     "None",
     "Writes the values, separated by spaces and followed by a line feed, to the debug UART (UART 1 at "
     "115200 baud).",
     0,
     -1},
    {"INPUT", ApiKind::Constant, {}, "int", "Pin mode: floating digital input."},
    {"OUTPUT", ApiKind::Constant, {}, "int", "Pin mode: push-pull digital output."},
    {"INPUT_PULLUP",
     ApiKind::Constant,
     {},
     "int",
     "Pin mode: digital input with the internal pull-up resistor."},
    {"INPUT_PULLDOWN",
     ApiKind::Constant,
     {},
     "int",
     "Pin mode: digital input with the internal pull-down resistor."},
    {"Pin",
     ApiKind::Class,
     {{"name", "str"}, {"mode", "int"}},
     "Pin",
     "A GPIO pin, named like \"PC13\", set up in one of the modes `INPUT`, `OUTPUT`, `INPUT_PULLUP` or "
     "`INPUT_PULLDOWN`."},
    {"Pin.high", ApiKind::Method, {}, "None", "Drives the pin high."},
    {"Pin.low", ApiKind::Method, {}, "None", "Drives the pin low."},
    {"Pin.toggle", ApiKind::Method, {}, "None", "Inverts the pin's output level."},
    {"Pin.read", ApiKind::Method, {}, "bool", "The pin's input level: True when high."},
    {"Uart",
     ApiKind::Class,
     {{"index", "int"}, {"baud", "u32"}},
     "Uart",
     "Serial port number `index` (1 for USART1 …) at `baud` bits per second, 8 data bits, no parity, one "
     "stop bit."},
    {"Uart.write",
     ApiKind::Method,
     {{"data", "str"}},
     "None",
     "Sends the text; waits while the transmit buffer is full."},
    {"Uart.read", ApiKind::Method, {}, "int", "The next received byte, or -1 when none is waiting."},
    {"Uart.available", ApiKind::Method, {}, "int", "The number of received bytes waiting to be read."},
};

// range lists three parameters but accepts 1 to 3 arguments, so it needs explicit counts; without
// them a call with one argument would not match. print is in both tables, and the two entries have
// to be kept alike by hand.
const std::vector<ApiEntry> builtin_table = {
    {"range",
     ApiKind::Function,
     {{"start", "int"}, {"stop", "int"}, {"step", "int"}},
     "range",
     "The numbers from `start` (0 when left out) up to, but not including, `stop`, counting by `step` (1 "
     "when left "
     "out). Only a for loop can use it.",
     1,
     3},
    {"print",
     ApiKind::Function,
     {{"*values", "object"}},
     "None",
     "Writes the values, separated by spaces and followed by a line feed, to the debug UART (UART 1 at "
     "115200 baud).",
     0,
     -1},
    {"abs", ApiKind::Function, {{"x", "int"}}, "int", "The absolute value of `x`."},
    {"min", ApiKind::Function, {{"a", "int"}, {"b", "int"}}, "int", "The smaller of `a` and `b`."},
    {"max", ApiKind::Function, {{"a", "int"}, {"b", "int"}}, "int", "The larger of `a` and `b`."},
    {"len",
     ApiKind::Function,
     {{"value", "object"}},
     "int",
     "The number of elements of a list or characters of a string."},
    {"int",
     ApiKind::Function,
     {{"x", "object"}},
     "int",
     "`x` as a signed 32-bit integer (a float is cut toward zero)."},
    {"float", ApiKind::Function, {{"x", "object"}}, "float", "`x` as a 32-bit float."},
    {"bool", ApiKind::Function, {{"x", "object"}}, "bool", "True when `x` is not zero."},
    {"str", ApiKind::Function, {{"x", "object"}}, "str", "`x` written as text."},
    {"u8", ApiKind::Function, {{"x", "int"}}, "u8", "`x` cut to an unsigned 8-bit integer (0 to 255)."},
    {"u16", ApiKind::Function, {{"x", "int"}}, "u16", "`x` cut to an unsigned 16-bit integer (0 to 65535)."},
    {"u32", ApiKind::Function, {{"x", "int"}}, "u32", "`x` cut to an unsigned 32-bit integer."},
    {"i8", ApiKind::Function, {{"x", "int"}}, "i8", "`x` cut to a signed 8-bit integer (-128 to 127)."},
    {"i16",
     ApiKind::Function,
     {{"x", "int"}},
     "i16",
     "`x` cut to a signed 16-bit integer (-32768 to 32767)."},
    {"i32", ApiKind::Function, {{"x", "int"}}, "i32", "`x` cut to a signed 32-bit integer."},
};

// Compares whole names, case included, and the first match wins, so a duplicate further down would
// be unreachable. The pointer stays valid while the program runs because the tables are constant.
const ApiEntry* find_in(const std::vector<ApiEntry>& table, std::string_view name) {
    for (const ApiEntry& entry : table)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

} // namespace

// "Pin.toggle" has its dot at index 3, so the result starts at index 4: "toggle". The result is a
// view into the entry's name, not a copy.
std::string_view ApiEntry::short_name() const {
    const std::size_t dot = name.find('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string ApiEntry::signature() const {
    std::string text(short_name());
    // Constants leave before the parentheses are added: "OUTPUT: int".
    if (kind == ApiKind::Constant)
        return text + ": " + std::string(returns);
    text += '(';
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        if (index)
            text += ", ";
        text += std::string(parameters[index].name) + ": " + std::string(parameters[index].type);
    }
    text += ')';
    // A class shows just its constructor, "Pin(name: str, mode: int)", since its return type would
    // repeat its own name.
    if (kind != ApiKind::Class)
        text += " -> " + std::string(returns);
    return text;
}

const std::vector<ApiEntry>& korvo_api() {
    return api_table;
}
const std::vector<ApiEntry>& builtins() {
    return builtin_table;
}
// Methods need their full name: "Pin.high" is found, plain "high" gives null.
const ApiEntry* find_api(std::string_view name) {
    return find_in(api_table, name);
}
const ApiEntry* find_builtin(std::string_view name) {
    return find_in(builtin_table, name);
}

// Keeps table order, and gives an empty list for an unknown class. The whole part before the dot
// must match, so "Pi" does not pick up the methods of "Pin".
std::vector<const ApiEntry*> methods_of(std::string_view class_name) {
    std::vector<const ApiEntry*> methods;
    for (const ApiEntry& entry : api_table)
        if (entry.kind == ApiKind::Method && entry.name.substr(0, entry.name.find('.')) == class_name)
            methods.push_back(&entry);
    return methods;
}

// bool counts as numeric here, but str does not.
bool is_numeric_type(std::string_view name) {
    static constexpr std::array names = {"int", "float", "bool", "u8", "u16", "u32", "i8", "i16", "i32"};
    // Taking each element as a string_view makes the comparison look at characters; the array
    // itself holds plain pointers.
    for (std::string_view known : names)
        if (known == name)
            return true;
    return false;
}

// Both bounds are inclusive. float, bool, str and class names have no range and give nullopt.
std::optional<IntegerRange> integer_range(std::string_view type) {
    if (type == "u8")
        return IntegerRange{0, 255};
    if (type == "u16")
        return IntegerRange{0, 65535};
    // The bounds are long long because this one does not fit a signed 32-bit integer.
    if (type == "u32")
        return IntegerRange{0, 4294967295LL};
    if (type == "i8")
        return IntegerRange{-128, 127};
    if (type == "i16")
        return IntegerRange{-32768, 32767};
    if (type == "i32" || type == "int")
        return IntegerRange{-2147483648LL, 2147483647LL};
    return std::nullopt;
}

// Expects the counts as lowest() and highest() give them, with a negative highest for no upper
// limit.
std::string argument_count_message(std::string_view name, int lowest, int highest, int given) {
    auto arguments = [](int count) {
        return std::to_string(count) + (count == 1 ? " argument" : " arguments");
    };
    std::string expected;
    // Has to come first: print's counts, 0 and -1, would otherwise read "0 to -1 arguments".
    if (highest < 0)
        expected = "at least " + arguments(lowest);
    else if (lowest == highest)
        expected = arguments(lowest);
    else
        expected = std::to_string(lowest) + " to " + arguments(highest);
    return "'" + std::string(name) + "' takes " + expected + ", " + std::to_string(given) + " given";
}

} // namespace korvo_standin
