// The positioned reader on its own: where errors point, how deep input is refused, and how escapes
// become UTF-8. The typed readers are exercised through the settings and dispatcher tests.

#include "platform/json.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace json = korvo_studio_lib::platform::json;
using korvo_studio_lib::testing::TempDir;

namespace {

struct ErrorCase {
    const char* what;
    std::string text;
    std::string message;
};

TEST(JsonReader, ErrorsNameTheLineAndColumnOfTheOffendingCharacter) {
    // Columns count from 1 and name the offending character: in the second line of the first case,
    // x is the eighth character. When the text ends too early, the position is that of the last
    // character read, so the seven characters of the unclosed object give column 7 and an empty
    // text gives column 0. A trailing comma is reported at the bracket after it, here on the next
    // line.
    const ErrorCase cases[] = {
        {"bad token on a later line", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"unclosed object", "{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"trailing comma", "[1,\n]", "trailing comma at line 2 column 1"},
        {"bare key", "{a: 1}", "key must be a string at line 1 column 2"},
        {"leading zero", "[01]", "expected `,` or `]` at line 1 column 3"},
        {"raw control character", "\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"invalid UTF-8 inside a string", "\"\xC3(\"", "invalid unicode code point at line 1 column 2"},
        {"CR LF lines count once", "{\r\n\r\n  ?}", "key must be a string at line 3 column 3"},
    };
    for (const auto& test : cases) {
        auto value = json::parse(test.text);
        ASSERT_FALSE(value) << test.what;
        EXPECT_EQ(value.error(), test.message) << test.what;
    }
}

TEST(JsonReader, TypeErrorsPointAtTheEndOfTheValue) {
    auto value = json::parse("{\n  \"cols\": \"80\"\n}");
    ASSERT_TRUE(value);
    // The parsed value remembers its position, so a conversion made after parsing can still say
    // where it failed. In the second line "80" with its quotes fills columns 11 to 14, and the
    // closing quote gives the 14.
    auto number = json::as_unsigned(*value->find("cols"), 65535, "u16");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(), "invalid type: string \"80\", expected u16 at line 2 column 14");
}

TEST(JsonReader, DeepNestingIsRefusedWithAMessageNotACrash) {
    // Without a limit, 100000 levels could exhaust the stack of a recursive reader. An array level
    // takes one character and an object level five, so the check leaves the column open.
    for (char open : {'[', '{'}) {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += open == '[' ? "[" : "{\"a\":";
        auto value = json::parse(text);
        ASSERT_FALSE(value);
        EXPECT_TRUE(value.error().starts_with("recursion limit exceeded at line 1")) << value.error();
    }

    // Nesting that real settings or arguments could have still reads.
    std::string moderate = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(json::parse(moderate));
}

TEST(JsonReader, EscapesDecodeToUtf8AndLoneSurrogatesAreRefused) {
    // The raw literal passes the backslashes on to the reader. The two surrogates combine as
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8.
    auto pair = json::parse(R"("\ud83d\ude00 \u00e9 \u20ac \/ \n")");
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->text, "\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x82\xAC / \n");

    // In order: a high surrogate alone, a low one alone, a high one followed by an escape that is
    // no low surrogate, a high one followed by a plain character, a non-hex digit, and an unknown
    // escape. Only the presence of a position is checked, not the wording.
    for (const char* text :
         {R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12G4")", R"("\q")"}) {
        auto value = json::parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_NE(value.error().find(" at line 1 column "), std::string::npos) << value.error();
    }
}

TEST(JsonReader, RawUtf8IsKeptAndOverlongOrSurrogateFormsAreRefused) {
    auto text = json::parse("\"\xE6\x97\xA5\xE6\x9C\xAC\"");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "\xE6\x97\xA5\xE6\x9C\xAC");

    // An overlong form, an encoded surrogate, a value above U+10FFFF, and a sequence cut off by
    // the closing quote.
    for (const char* bad : {"\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE6\x97\""})
        EXPECT_FALSE(json::parse(bad)) << bad;
}

TEST(JsonReader, RepeatedNamesKeepTheirFirstPlaceAndLastValue) {
    // The second "a" changes the value to 3 but keeps the place before "b". The cases below repeat
    // this with several names, inside nested objects and arrays, and with an empty name.
    auto value = json::parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json::to_json(*value).dump(), R"({"a":3,"b":2})");

    struct Case {
        const char* text;
        const char* converted;
    } cases[] = {
        {R"({"a": 1, "a": 2, "b": 0, "a": 3})", R"({"a":3,"b":0})"},
        {R"({"c": 1, "b": 2, "b": 3, "c": 4, "a": 5})", R"({"c":4,"b":3,"a":5})"},
        {R"({"x": {"k": 1, "k": 2}, "y": [{"z": 1, "z": null}]})", R"({"x":{"k":2},"y":[{"z":null}]})"},
        {R"({"": 1, "": 2})", R"({"":2})"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(json::to_json(*parsed).dump(), c.converted) << c.text;
    }
}

TEST(JsonReader, NumbersKeepTheirValueWhenConverted) {
    // The first number is too large for a signed 64-bit integer but fits an unsigned one, and the
    // second is the smallest signed value; reading either as a double would lose digits. 1e2 stays
    // a floating-point number and so prints as 100.0.
    auto value = json::parse("[12345678901234567890, -9223372036854775808, 1.5, 1e2, 0.1]");
    ASSERT_TRUE(value);
    EXPECT_EQ(json::to_json(*value).dump(), "[12345678901234567890,-9223372036854775808,1.5,100.0,0.1]");
}

// The program runs under the user's locale (the toolkit sets it), where the decimal separator may be
// a comma; numbers in the user's files must not change because of that.
TEST(JsonReader, NumbersDoNotDependOnTheLocale) {
    // The German locale is built in a temporary directory, so the test doesn't depend on what the
    // machine has installed; where it can't be built or loaded, the test is skipped.
    TempDir locales;
    std::string command =
        "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "no way to make a German locale here";
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "the German locale did not load";

    auto value = json::parse("[1.5, 2.25e1]");
    // Both reading and printing happen while the comma is the decimal separator. The result is
    // kept as a string so that the locale is put back before the check, and a parse error would
    // show up as the compared text.
    auto converted = value ? json::to_json(*value).dump() : value.error();
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    EXPECT_EQ(converted, "[1.5,22.5]");
}

} // namespace
