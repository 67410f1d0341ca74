// The stand-in's reading of korvo programs: what the subset accepts, where each kind of mistake
// is reported, and what the checker says about names, calls and types.

#include "analyzer.h"
#include "api.h"
#include "lexer.h"
#include "syntax.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace korvo_standin {
namespace {

// Puts one line per diagnostic, in the order received, each ended by a newline. An empty list
// gives an empty string, so a test can compare a whole report, order included, in one assertion.
std::string describe(const Diagnostics& diagnostics) {
    std::string text;
    // The line goes out as stored, while the column is counted from zero and gets one added: the
    // quote that opens the string in `x = 'abc` is at column 4 and prints as 1:5.
    for (const Diagnostic& d : diagnostics)
        text += std::to_string(d.span.line) + ":" + std::to_string(d.span.column + 1) + ": " +
                (d.severity == Severity::Error ? "error: " : "warning: ") + d.message + "\n";
    return text;
}

// Checks `main.py` with the other files of `files` as project modules.
Diagnostics check(const std::map<std::string, std::string>& files, const std::string& path = "main.py") {
    // Program asks for files by name through this callback, so the sources come from the map and
    // not from disk. A name that is not in the map gives nullopt, which is how the import test
    // below makes `absent` a module that does not exist. The callback holds `files` by reference,
    // so the program must not outlive this call.
    Program program([&](const std::string& name) -> std::optional<std::string> {
        auto found = files.find(name);
        if (found == files.end())
            return std::nullopt;
        return found->second;
    });
    // The closure has to be loaded before the analysis, which checks names and calls against the
    // imported modules. Only the result for `path` is returned, so a test that cares about both
    // ends of an import calls this once for each.
    program.load_closure(path);
    return program.analyze(path).diagnostics;
}

// For cases with a single source. A small board.py stands next to it so that a case can import
// `led`, an object whose class is known only from the assignment in the other module.
Diagnostics check(const std::string& source) {
    return check(
        {{"main.py", source}, {"board.py", "from korvo import Pin, OUTPUT\nled = Pin(\"PC13\", OUTPUT)\n"}});
}

// A warning fails this test as much as an error does, so a sample has to use what it imports and
// keep its values within the range of their annotation.
TEST(KorvoSyntax, AcceptsTheSubset) {
    // Several rows sit on a limit: 255 in a u8 and -128 in an i8 are the extreme values that fit,
    // and `range` appears with one and with three arguments. The last two rows check that a
    // leading byte-order mark is skipped and that the final line needs no newline.
    const char* programs[] = {
        // The starter main.py of every new project.
        "import korvo\n\n\ndef main():\n    while True:\n        korvo.delay_ms(500)\n",
        "import korvo\nkorvo.delay_ms(1)\n",
        "x = 1_000 + 0x1F - 0b1010 * 0o17 // 3 % 2\n",
        "y = 1.5e3 + .5 + 2.\nz = -y ** 2\n",
        "a = 1\na += 2\na <<= 1\na |= 0xF0 ^ 3 & ~1\n",
        "b: u8 = 255\nc: i8 = -128\nd: bool = True and not False or None == None\n",
        "def f(a: int, b) -> int:\n    return a + b\n\n\nf(1, 2)\n",
        "def g():\n    pass\n\n\ndef h(x: float) -> None:\n    if x < 1:\n        return\n    elif 1 <= x < "
        "2:\n        g()\n    else:\n        pass\n",
        "i = 0\nwhile i < 10:\n    i += 1\n    if i == 3:\n        continue\n    if i > 8:\n        break\n",
        "for k in range(10):\n    print(k)\nfor k in range(1, 10, 2): print(k)\n",
        "s = 'single' \"double\"\nt = '''triple\nquoted'''\nprint(s, t)\n",
        "values = [1, 2, 3,]\nvalues[0] = values[1] >> 1\n",
        "n = (1 +\n     2)  # a comment\nm = 1 + \\\n    2\n",
        "def f(x: u16) -> u32:\n    \"\"\"Docs.\"\"\"\n    return x\n\n\nf(1); f(2)\n",
        "count = 0\n\n\ndef tick() -> None:\n    global count\n    count += 1\n\n\ntick()\n",
        "from korvo import Pin, OUTPUT, delay_ms\np = Pin('PA1', OUTPUT)\np.high()\ndelay_ms(5)\n",
        "\xEF\xBB\xBFx = 1\n",
        "x = 1",
    };
    for (const char* source : programs) {
        if (!source)
            continue;
        const Diagnostics diagnostics = check(source);
        // Compared with an empty string instead of testing for an empty list, so that a failure
        // prints the unwanted messages next to the source.
        EXPECT_EQ(describe(diagnostics), "") << source;
    }
}

// One row of the mistake table: a label for the failure output, the program, and the first line
// that describe() should give for it. The severity is part of that line, so a warning that turns
// into an error fails the row.
struct Problem {
    const char* what;
    std::string source;
    // Columns count UTF-16 code units, not bytes. In `s = "é"; x = 1 $` the accented letter takes
    // one unit and `$` lands on column 16; in `s = "😀"; $` the emoji takes two, which moves `$`
    // from column 10 to 11.
    std::string expected; // "line:column: severity: message" of the first diagnostic
};

// Fixes position, severity and wording of the first diagnostic for each program. Later diagnostics
// are not compared, but a new one that comes out ahead of the expected one fails the row.
TEST(KorvoSyntax, ReportsEachMistakeWhereItIs) {
    // A missing token is reported just past the last character: `for i in range(3)` has 17
    // characters, so the colon is expected at column 18. An unclosed bracket or string is reported
    // where it opens. A wrong argument count points at the start of the call, object included
    // (`p.toggle(1)` gives 3:1), but an unknown method points at its own name (`u.send` gives
    // 3:3).
    const Problem problems[] = {
        {"missing colon", "for i in range(3)\n    pass\n",
         "1:18: error: expected ':', found the end of the line"},
        {"unexpected indent", "x = 1\n    y = 2\n", "2:1: error: unexpected indent"},
        {"bad unindent", "if True:\n        x = 1\n    y = 2\n",
         "3:5: error: unindent does not match any outer indentation level"},
        {"no block", "while True:\nx = 1\n", "2:1: error: expected an indented block"},
        {"unterminated string", "x = 'abc\n", "1:5: error: unterminated string"},
        {"unterminated triple", "x = 1\ny = \"\"\"abc\n", "2:5: error: unterminated triple-quoted string"},
        {"unclosed bracket", "x = (1 +\n", "1:5: error: '(' was never closed"},
        {"unmatched bracket", "x = 1)\n", "1:6: error: unmatched ')'"},
        {"bad digit", "x = 0b102\n", "1:5: error: invalid number literal '0b102'"},
        {"double underscore", "x = 1__0\n", "1:5: error: invalid number literal '1__0'"},
        {"trailing underscore", "x = 10_\n", "1:5: error: invalid number literal '10_'"},
        {"letters after digits", "x = 12abc\n", "1:5: error: invalid number literal '12abc'"},
        {"leading zeros", "x = 007\n",
         "1:5: error: leading zeros are not allowed in decimal numbers (use 0o for octal)"},
        {"too large", "x = 0x1_0000_0000_0000_0000\n",
         "1:5: error: integer literal '0x1_0000_0000_0000_0000' is too large"},
        {"invalid character", "x = 1 $ 2\n", "1:7: error: invalid character '$'"},
        {"non-ASCII column", "s = \"é\"; x = 1 $\n", "1:16: error: invalid character '$'"},
        {"astral column", "s = \"😀\"; $\n", "1:11: error: invalid character '$'"},
        {"keyword as name", "def pass():\n    pass\n",
         "1:5: error: 'pass' is a keyword and cannot be used as a function name"},
        {"class", "class A:\n    pass\n", "1:1: error: 'class' is not supported by korvo"},
        {"nested function", "def f():\n    def g():\n        pass\n",
         "2:5: error: nested functions are not supported by korvo"},
        {"korvo name imported", "from korvo import Pin\np = Pin('PA1')\n",
         "2:5: error: 'Pin' takes 2 arguments, 1 given"},
        {"korvo name missing", "from korvo import sleep\n",
         "1:19: error: module 'korvo' has no member 'sleep'"},
        {"tuple", "a, b = 1, 2\n", "1:2: error: tuples are not supported by korvo"},
        {"keyword argument", "print(end='')\n", "1:7: error: keyword arguments are not supported by korvo"},
        {"default value", "def f(a=1):\n    pass\n", "1:8: error: default values are not supported by korvo"},
        {"for over a list", "for x in [1, 2]:\n    pass\n", "1:10: error: a for loop runs over range(…)"},
        {"break outside loop", "break\n", "1:1: error: 'break' outside a loop"},
        {"return outside function", "return 1\n", "1:1: error: 'return' outside a function"},
        {"assign to a call", "f() = 1\n", "1:1: error: cannot assign to this expression"},
        {"missing operand", "x = 1 +\n", "1:8: error: expected an expression, found the end of the line"},
        {"import of a module", "import util\n",
         "1:8: error: only 'import korvo' is supported; import from project modules with 'from util import "
         "NAME'"},
        {"else without if", "else:\n    pass\n", "1:1: error: 'else' without a matching 'if'"},
        // The checker.
        {"undefined name", "x = y + 1\n", "1:5: error: undefined name 'y'"},
        {"korvo not imported", "korvo.delay_ms(1)\n",
         "1:1: error: undefined name 'korvo'; add 'import korvo'"},
        {"korvo member", "import korvo\nkorvo.sleep(1)\n",
         "2:7: error: module 'korvo' has no member 'sleep'"},
        {"api argument count", "import korvo\nkorvo.delay_ms(1, 2)\n",
         "2:1: error: 'delay_ms' takes 1 argument, 2 given"},
        {"api no arguments", "import korvo\nt = korvo.millis(3)\n",
         "2:5: error: 'millis' takes 0 arguments, 1 given"},
        {"constructor count", "import korvo\np = korvo.Pin(\"PC13\")\n",
         "2:5: error: 'Pin' takes 2 arguments, 1 given"},
        {"method count", "import korvo\np = korvo.Pin(\"PC13\", korvo.OUTPUT)\np.toggle(1)\n",
         "3:1: error: 'toggle' takes 0 arguments, 1 given"},
        {"unknown method", "import korvo\nu = korvo.Uart(1, 9600)\nu.send(\"x\")\n",
         "3:3: error: 'Uart' has no method 'send'"},
        {"local object's method",
         "import korvo\n\n\ndef f():\n    p = korvo.Pin(\"PA0\", korvo.INPUT)\n    p.high(1)\n",
         "6:5: error: 'high' takes 0 arguments, 1 given"},
        {"annotated parameter", "import korvo\n\n\ndef f(p: korvo.Pin):\n    p.blink()\n",
         "5:7: error: 'Pin' has no method 'blink'"},
        {"imported object's method", "from board import led\nled.blink()\n",
         "2:5: error: 'Pin' has no method 'blink'"},
        {"user function count", "def f(a, b):\n    return a\n\n\nf(1)\n",
         "5:1: error: 'f' takes 2 arguments, 1 given"},
        {"range count", "for i in range():\n    pass\n",
         "1:10: error: range takes 1 to 3 arguments, 0 given"},
        {"range outside for", "r = range(3)\n", "1:5: error: range(…) can only be used in a for loop"},
        {"unknown type", "x: byte = 1\n",
         "1:4: error: unknown type 'byte' (use int, float, bool, str, u8, u16, u32, i8, i16, i32 or a korvo "
         "class)"},
        {"duplicate function", "def f():\n    pass\n\n\ndef f():\n    pass\n",
         "5:5: error: function 'f' is already defined on line 1"},
        {"global of nothing", "def f():\n    global nothing\n",
         "2:12: error: no module variable named 'nothing'"},
        {"constant called", "import korvo\nkorvo.OUTPUT()\n",
         "2:1: error: 'OUTPUT' is a constant and cannot be called"},
        {"literal too wide", "x: u8 = 256\n", "1:9: warning: 256 does not fit in u8 (0 to 255)"},
        {"negative unsigned", "x: u16 = -1\n", "1:10: warning: -1 does not fit in u16 (0 to 65535)"},
        {"unreachable", "def f():\n    return 1\n    x = 2\n", "3:5: warning: unreachable code"},
        {"unused korvo", "import korvo\n", "1:8: warning: 'korvo' is imported but not used"},
        {"shadowed global", "count = 0\n\n\ndef f():\n    count = 1\n",
         "5:5: warning: this makes 'count' a local variable of the function; add 'global count' to change "
         "the module's variable"},
    };
    for (const Problem& problem : problems) {
        const Diagnostics diagnostics = check(problem.source);
        // Leaves the test at the first program that reports nothing, since there is then no first
        // line to compare.
        ASSERT_FALSE(diagnostics.empty()) << problem.what;
        const std::string all = describe(diagnostics);
        // describe() ends each line with a newline, so the cut falls right after the first
        // diagnostic. The whole report goes into the failure text to show what else was found.
        EXPECT_EQ(all.substr(0, all.find('\n')), problem.expected) << problem.what << "\n" << all;
    }
}

TEST(KorvoSyntax, RecoversToReportEveryBrokenStatement) {
    const Diagnostics diagnostics = check("x = (1 +\ny = 2\n");
    // An unclosed bracket swallows the rest; one report is enough.
    EXPECT_EQ(describe(diagnostics), "1:5: error: '(' was never closed\n");

    const std::string several =
        describe(check("x = 1 +\ny = * 2\nz = undefined\n\n\ndef f(1):\n    return 1\n"));
    // Each message is searched for by itself, so neither their order nor additional diagnostics
    // matter here. Column 8 is one past the seven characters of `x = 1 +`.
    EXPECT_NE(several.find("1:8: error: expected an expression"), std::string::npos) << several;
    EXPECT_NE(several.find("2:5: error: expected an expression"), std::string::npos) << several;
    EXPECT_NE(several.find("3:5: error: undefined name 'undefined'"), std::string::npos) << several;
    EXPECT_NE(several.find("6:7: error: expected a parameter name"), std::string::npos) << several;
    // The body of the broken def is read without a second complaint about its indent or return.
    EXPECT_EQ(several.find("\n7:"), std::string::npos) << several;
}

// A dotted module name stands for a path: `lib.util` is read from the map entry lib/util.py.
TEST(KorvoSyntax, ImportsBetweenProjectModules) {
    const std::map<std::string, std::string> files = {
        {"main.py", "from lib.util import blink, RATE\nfrom lib.util import missing\nfrom absent import "
                    "x\n\n\nblink(RATE)\nblink()\n"},
        {"lib/util.py", "RATE: u32 = 9600\n\n\ndef blink(times: int) -> None:\n    pass\n"},
    };
    EXPECT_EQ(describe(check(files)),
              "2:22: error: cannot import 'missing' from 'lib.util': it is not defined there\n"
              "3:6: error: no module named 'absent' in the project (looked for absent.py)\n"
              "3:20: warning: 'x' is imported but not used\n"
              "7:1: error: 'blink' takes 1 argument, 0 given\n");

    // Two modules that import each other are fine; each is read once.
    const std::map<std::string, std::string> cycle = {
        {"main.py", "from other import g\n\n\ndef f() -> None:\n    g()\n"},
        {"other.py", "from main import f\n\n\ndef g() -> None:\n    f()\n"},
    };
    // Checked from each end, because check() returns the diagnostics of its start file only. Both
    // calls must resolve, so `f` and `g` have to be known across the cycle.
    EXPECT_EQ(describe(check(cycle)), "");
    EXPECT_EQ(describe(check(cycle, "other.py")), "");
}

// Keeps the stub file in step with korvo_api(): each table entry is turned into the declaration it
// should have and searched for in the text. A change to a name, type or doc in the table therefore
// needs the same change in korvo.pyi. Order within the stub is free, and declarations that exist
// only in the stub are not noticed.
TEST(KorvoSyntax, StubDeclaresEveryApiEntryWithItsParameters) {
    auto stub = korvo_studio_lib::platform::read_text_file(KORVO_SOURCE_DIR "/tools/korvo/korvo.pyi");
    // The rest of the test dereferences `stub`, so a failed read must end it here. The streamed
    // error() is evaluated only when the assertion fails.
    ASSERT_TRUE(stub.has_value()) << stub.error();
    for (const ApiEntry& entry : korvo_api()) {
        // Each parameter is added with a leading ", ". Methods and constructors can append the
        // result straight after `self`; functions have to cut the first separator off.
        std::string parameters;
        for (const ApiParameter& parameter : entry.parameters)
            parameters += ", " + std::string(parameter.name) + ": " + std::string(parameter.type);
        std::string expected;
        switch (entry.kind) {
        case ApiKind::Function:
            // Turns ", a: int, b: int" into "a: int, b: int". Without parameters the cut starts at
            // 0, because substr(2) on an empty string throws std::out_of_range.
            expected = "def " + std::string(entry.name) + "(" +
                       parameters.substr(parameters.empty() ? 0 : 2) + ") -> " + std::string(entry.returns) +
                       ":";
            break;
        case ApiKind::Constant:
            expected = std::string(entry.name) + ": " + std::string(entry.returns);
            break;
        case ApiKind::Class:
            // The constructor carries the parameters of a class entry, so this line is left for
            // the common check below and the `class` line gets its own check here.
            expected = "    def __init__(self" + parameters + ") -> None:";
            EXPECT_NE(stub->find("class " + std::string(entry.name) + ":"), std::string::npos) << entry.name;
            break;
        case ApiKind::Method:
            // Four spaces of indentation tell a method from a function of the same name, and
            // short_name() gives the name as it is written inside the class body.
            expected = "    def " + std::string(entry.short_name()) + "(self" + parameters + ") -> " +
                       std::string(entry.returns) + ":";
            break;
        }
        EXPECT_NE(stub->find(expected), std::string::npos) << "korvo.pyi lacks: " << expected;
        // The doc text must appear character for character, so wrapping it differently in the stub
        // fails the test.
        EXPECT_NE(stub->find(std::string(entry.doc)), std::string::npos)
            << "korvo.pyi lacks the text of " << entry.name;
    }
}

} // namespace
} // namespace korvo_standin
