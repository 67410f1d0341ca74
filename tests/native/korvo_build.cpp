// `korvo build` as the task runner runs it: in the project directory, inside a pseudo-terminal,
// with TERM set; and the project-file checks it shares with the language server.

#include "intel_hex.h"
#include "project_check.h"

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/pty.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <poll.h>

namespace korvo_standin {
namespace {

namespace fs = std::filesystem;
namespace platform = korvo_studio_lib::platform;
using korvo_studio_lib::testing::TempDir;

constexpr const char* korvo_program = KORVO_RESOURCE_DIR "/korvo/korvo";

// The tests work on a copy because a build writes its output folder into the project and some
// tests edit the project file. The copy has no overwrite option, so copying the same fixture twice
// into one TempDir throws; two different fixtures can share one.
fs::path copy_fixture(const TempDir& temp, const std::string& name)
{
    const fs::path target = temp / name;
    fs::copy(fs::path(KORVO_SOURCE_DIR) / "tests/fixtures" / name, target, fs::copy_options::recursive);
    return target;
}

// A running child together with the master side of its terminal. The output gathers over
// successive read_until calls, so a later call also finds text that an earlier one has already
// read.
struct Terminal {
    platform::PtyMaster master;
    platform::PtyChild child;
    std::string output;

    // Reads until the text appears or the output ends; a generous bound keeps a broken build
    // from hanging the suite.
    bool read_until(std::string_view wanted)
    {
        // An empty text is never counted as found, so read_until("") drains the terminal to its
        // end, and its false result is then the normal outcome. The search runs over the whole
        // output, which also finds a text split between two reads.
        while (wanted.empty() || output.find(wanted) == std::string::npos) {
            pollfd fd{master.fd(), POLLIN, 0};
            // The 30 seconds limit one wait for data, not the whole build: every chunk that
            // arrives starts the time again. A timeout and a poll error both end the reading.
            if (::poll(&fd, 1, 30000) <= 0)
                return false;
            char buffer[4096];
            const ssize_t count = ::read(master.fd(), buffer, sizeof buffer);
            if (count <= 0)
                return false; // EIO once the child side has closed the terminal
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }
};

// Starts the program with the project as its working directory, which is why the tests can pass a
// bare project file name. The terminal is 24 rows by 100 columns.
Terminal start(const fs::path& directory, std::vector<std::string> args, platform::EnvOverrides env = {})
{
    auto pair = platform::open_pty(24, 100);
    if (!pair)
        ADD_FAILURE() << pair.error();
    platform::PtyCommand command;
    command.program = korvo_program;
    command.args = std::move(args);
    command.working_dir = directory;
    // The defaults are set first and the caller's overrides after them, so an override of the same
    // name wins. The tests rely on this order to empty TERM and to name a toolchain.
    command.set_env("TERM", "xterm-256color");
    command.set_env("KORVO_TOOLCHAIN", "");
    for (auto& [name, value] : env)
        command.set_env(name, value);
    auto child = platform::spawn_on_pty(command, pair->slave);
    if (!child)
        ADD_FAILURE() << child.error();
    // The parent has to give up its copy of the slave side. While any copy is open the master does
    // not report the end of the output, and read_until("") would wait for its timeout after the
    // child has ended.
    pair->slave.reset();
    return Terminal{std::move(pair->master), std::move(*child), {}};
}

struct Finished {
    platform::ExitStatus status;
    std::string output;
};

// Runs one build to its end and returns the exit status with all that the terminal showed. A
// failed build is not a test failure here, since several tests expect one.
Finished build(const fs::path& directory, const std::string& kpj, platform::EnvOverrides env = {})
{
    Terminal terminal = start(directory, {"build", kpj}, std::move(env));
    // The output is drained before the wait. A child that fills the terminal's buffer blocks until
    // somebody reads it, so waiting first could leave both sides waiting for each other.
    terminal.read_until("");
    auto status = terminal.child.wait();
    EXPECT_TRUE(status.has_value());
    // If the wait failed, the expectation above has already recorded it, and a default status lets
    // the caller go on to its own checks.
    return {status ? *status : platform::ExitStatus{}, terminal.output};
}

// Reads a 32-bit little-endian word from the image, starting with the byte at the highest address.
// The bytes 00 50 00 20 are gathered as 0x20, 0x2000, 0x200050 and 0x20005000.
std::uint32_t word_at(const HexImage& image, std::uint32_t address)
{
    std::uint32_t value = 0;
    for (int index = 3; index >= 0; --index)
        value = value << 8 | image.memory.at(address + static_cast<std::uint32_t>(index));
    return value;
}

TEST(KorvoBuild, BuildsBlinkIntoAFlashableImage)
{
    TempDir temp;
    const fs::path project = copy_fixture(temp, "blink");
    const Finished result = build(project, "blink.kpj");
    // An assertion rather than an expectation, since the rest of the test reads files that a
    // failed build may not have written. A build ended by a signal has no exit code, and so does
    // not compare equal to 0.
    ASSERT_EQ(result.status.code, 0) << result.output;
    // The first line says what this is; the terminal turns line feeds into CR LF.
    EXPECT_TRUE(result.output.starts_with("korvo 0.0.2 (development stand-in")) << result.output;
    // The first two texts include the line breaks on both sides and so match whole lines; the
    // third may stand anywhere in a line.
    for (const char* step : {"\r\nCompiling main.py\r\n", "\r\nLinking blink.elf\r\n", "Wrote build/blink.hex"})
        EXPECT_NE(result.output.find(step), std::string::npos) << step << "\n" << result.output;

    auto text = platform::read_text_file(project / "build/blink.hex");
    ASSERT_TRUE(text.has_value()) << text.error();
    auto image = read_intel_hex(*text);
    ASSERT_TRUE(image.has_value()) << image.error();
    // The first word of a Cortex-M vector table is the initial stack pointer. The stack grows
    // downwards, so it starts just past the end of the RAM: 0x20000000 + 20 * 1024 is 0x20005000.
    EXPECT_EQ(word_at(*image, 0x08000000), 0x20000000u + 20 * 1024) << "stack at the top of the F103C8's 20 KiB";
    // The second word is the reset vector, and it must agree with the entry address recorded in
    // the hex file itself.
    EXPECT_EQ(word_at(*image, 0x08000004), *image->entry);

    // The probe-rs stand-in accepts it, and fails the way a test asks it to.
    for (const auto& [exit, expected] : {std::pair{"", 0}, std::pair{"3", 3}}) {
        platform::ChildCommand flash;
        flash.program = KORVO_SOURCE_DIR "/tests/fixtures/probe-rs";
        flash.args = {"download", "--chip", "STM32F103C8Tx", "--binary-format", "hex", "--reset", "--non-interactive",
                      (project / "build/blink.hex").string()};
        flash.stdin_mode = platform::Stdin::Null;
        // An empty text stands for leaving the variable unset, so the first round runs the script
        // with its default result of 0 and the second asks for exit code 3.
        if (*exit)
            flash.env = {{"PROBE_RS_STANDIN_EXIT", exit}};
        auto child = platform::ChildProcess::start(flash);
        ASSERT_TRUE(child.has_value()) << child.error();
        platform::UniqueFd out = child->take_stdout();
        platform::UniqueFd err = child->take_stderr();
        // Both pipes are read together and before the wait. Reading one to its end first could
        // block for good if the child filled the other one meanwhile.
        auto output = platform::read_both_to_end(out.get(), err.get());
        auto status = child->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, expected) << (output ? output->err : "");
        EXPECT_NE(output->out.find("Programming"), std::string::npos);
    }
}

// The number of wait states comes from the clock the build really gets: at a threshold the
// fewer wait states still serve, just above it they do not.
TEST(KorvoBuild, ChoosesFlashWaitStatesForTheBuiltClock)
{
    // In the blink cases the PLL input works out at 8 MHz: times 6 gives 48 MHz, the last clock
    // that one wait state serves, and times 7 gives 56 MHz, which needs two. The f407_pll case
    // with pll_n = 240 lands exactly on 120 MHz, the limit for three. In the last case HCLK is 84
    // MHz while SYSCLK stays at 168 MHz; the two wait states follow HCLK, and the voltage scale
    // remains 1.
    const struct {
        const char* fixture;
        std::string from, to;
        const char* clocks;
    } cases[] = {
        {"blink", "hse_pll_mul = 9", "hse_pll_mul = 6",
         "SYSCLK 48 MHz from the PLL (HSE), HCLK 48 MHz, PCLK1 24 MHz, PCLK2 48 MHz, 1 flash wait states"},
        {"blink", "hse_pll_mul = 9", "hse_pll_mul = 7",
         "SYSCLK 56 MHz from the PLL (HSE), HCLK 56 MHz, PCLK1 28 MHz, PCLK2 56 MHz, 2 flash wait states"},
        {"f407_pll", "pll_n = 336", "pll_n = 240",
         "SYSCLK 120 MHz from the PLL (HSE), HCLK 120 MHz, PCLK1 30 MHz, PCLK2 60 MHz, 3 flash wait states, "
         "voltage scale 2"},
        {"f407_pll", "ahb_div = 1", "ahb_div = 2",
         "SYSCLK 168 MHz from the PLL (HSE), HCLK 84 MHz, PCLK1 21 MHz, PCLK2 42 MHz, 2 flash wait states, "
         "voltage scale 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clocks);
        TempDir temp;
        const fs::path project = copy_fixture(temp, c.fixture);
        const fs::path kpj = project / (std::string(c.fixture) + ".kpj");
        std::string text = korvo_studio_lib::testing::read_all(kpj);
        // Replaces the first occurrence of the setting in the fixture's text. The assertion after
        // it makes a changed fixture fail here instead of being built with the setting untouched.
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        korvo_studio_lib::testing::write_all(kpj, text);
        const Finished result = build(project, kpj.filename().string());
        ASSERT_EQ(result.status.code, 0) << result.output;
        // With the line breaks on both sides the whole line has to match, so an unexpected
        // addition fails too, such as a voltage scale printed for an F1 chip.
        EXPECT_NE(result.output.find("\r\nClocks: " + std::string(c.clocks) + "\r\n"), std::string::npos)
            << result.output;
    }
}

TEST(KorvoBuild, ReportsErrorsAsColouredLinks)
{
    TempDir temp;
    const fs::path project = copy_fixture(temp, "syntax_error");
    const Finished coloured = build(project, "syntax_error.kpj");
    EXPECT_EQ(coloured.status.code, 1);
    // The position is in bold and the word "error:" in red, with the reset straight after it, so
    // the message itself is in the terminal's plain colour.
    EXPECT_NE(coloured.output.find("\x1b[1mmain.py:5:26: \x1b[31merror:\x1b[0m expected ':', found the end of the line"),
              std::string::npos)
        << coloured.output;
    EXPECT_NE(coloured.output.find("Build failed: 1 error"), std::string::npos);
    // The error stops the build before it creates its output folder, so no partial result is left
    // in the project.
    EXPECT_FALSE(fs::exists(project / "build"));

    // An empty TERM turns the colours off. The line break directly before "main.py" in the
    // expected text proves that no escape sequence stands in front of the position.
    const Finished plain = build(project, "syntax_error.kpj", {{"TERM", ""}});
    EXPECT_NE(plain.output.find("\r\nmain.py:5:26: error: expected ':'"), std::string::npos) << plain.output;
}

// The output terminal turns a message's column, counted in UTF-8 bytes, into the editor's.
TEST(KorvoBuild, CountsMessageColumnsInBytes)
{
    TempDir temp;
    const fs::path project = copy_fixture(temp, "syntax_error");
    ASSERT_TRUE(platform::replace_file(project / "main.py",
                                       "import korvo\n\nkorvo.nosuch(1)\ns = \"日本\"; korvo.nosuch(1)\n"
                                       "t = \"é😀\"; a = b\n"));
    const Finished plain = build(project, "syntax_error.kpj", {{"TERM", ""}});
    for (const char* expected : {"main.py:3:7: error: module 'korvo' has no member 'nosuch'",
                                 "main.py:4:21: error: module 'korvo' has no member 'nosuch'",
                                 "main.py:5:19: error: undefined name 'b'"})
        EXPECT_NE(plain.output.find(expected), std::string::npos) << expected << "\n" << plain.output;
}

TEST(KorvoBuild, FollowsImportsAndTheProjectSettings)
{
    TempDir temp;
    const fs::path modules = copy_fixture(temp, "two_modules");
    // The command names nothing but the project file, so the line for blinker.py shows that the
    // import in main.py was followed.
    const Finished both = build(modules, "two_modules.kpj");
    EXPECT_EQ(both.status.code, 0) << both.output;
    EXPECT_NE(both.output.find("Compiling main.py"), std::string::npos);
    EXPECT_NE(both.output.find("Compiling blinker.py"), std::string::npos);

    // A full part number, a build folder of its own, 128 KiB of SRAM below the CCM, a toolchain.
    const fs::path f407 = copy_fixture(temp, "f407_pll");
    // This override replaces the empty KORVO_TOOLCHAIN that start() sets, and the path has to come
    // back in the output.
    const Finished result = build(f407, "f407_pll.kpj", {{"KORVO_TOOLCHAIN", "/opt/arm-gnu"}});
    ASSERT_EQ(result.status.code, 0) << result.output;
    EXPECT_NE(result.output.find("Toolchain: /opt/arm-gnu"), std::string::npos);
    EXPECT_NE(result.output.find("SYSCLK 168 MHz"), std::string::npos) << result.output;
    auto text = platform::read_text_file(f407 / "out/f407_pll.hex");
    ASSERT_TRUE(text.has_value()) << text.error();
    auto image = read_intel_hex(*text);
    ASSERT_TRUE(image.has_value());
    // 128 KiB above 0x20000000 is 0x20020000. The core-coupled memory lies elsewhere in the
    // address space and must not be counted into the stack's RAM.
    EXPECT_EQ(word_at(*image, 0x08000000), 0x20000000u + 128 * 1024);

    // The same directory has just built without errors, so the failure can come from nothing but
    // the missing project file.
    const Finished missing = build(f407, "absent.kpj");
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_NE(missing.output.find("korvo: can't read absent.kpj: "), std::string::npos) << missing.output;
}

TEST(KorvoBuild, StopsOnSigterm)
{
    TempDir temp;
    const fs::path project = copy_fixture(temp, "two_modules");
    // The delay keeps the build running long enough for the signal to arrive in the middle of it.
    // It is shorter than the 30 seconds that read_until waits for data.
    Terminal terminal = start(project, {"build", "two_modules.kpj"}, {{"KORVO_STANDIN_DELAY_MS", "20000"}});
    // Waiting for the first build output makes sure that the program is up before it is signalled.
    ASSERT_TRUE(terminal.read_until("Toolchain:")) << terminal.output;
    // A negative number addresses a whole process group, so children of the build get the signal
    // as well. The spawned process has to lead its own group for this; without such a group kill
    // fails and the assertion reports it.
    ASSERT_EQ(::kill(-terminal.child.pid(), SIGTERM), 0);
    terminal.read_until("");
    auto status = terminal.child.wait();
    ASSERT_TRUE(status.has_value());
    // The process must end by the signal itself. A build that caught SIGTERM and then exited with
    // a code of its own would fail here.
    EXPECT_FALSE(status->exited());
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_FALSE(fs::exists(project / "build/two_modules.hex"));
}

// The first problem of a project file, as "line:column: severity: message".
std::string first_problem(const std::string& kpj)
{
    // The directory holds a main.py and nothing else. That is why the case naming app.py finds no
    // entry file, while the case naming main.c is told about the extension although that file is
    // missing too.
    TempDir temp;
    platform::replace_file(temp / "main.py", "pass\n");
    const ProjectCheck check = check_project(kpj, temp.path());
    // An empty text means no diagnostics at all, warnings included, so the cases that expect ""
    // also prove that there is no warning.
    if (check.diagnostics.empty())
        return "";
    const Diagnostic& d = check.diagnostics.front();
    // A span counts lines from 1 but columns from 0, so the column is raised by one to give the
    // form that the command line prints.
    return std::to_string(d.span.line) + ":" + std::to_string(d.span.column + 1) + ": " +
           (d.severity == Severity::Error ? "error: " : "warning: ") + d.message;
}

TEST(KorvoBuild, ChecksTheProjectFile)
{
    const std::string f103 = "[project]\nchip = \"STM32F103C8Tx\"\n";
    const std::string f103_pll = f103 + "[rcc]\nuse_hse = true\nhse_value = 8000000\nhse_pll_enable = true\n";
    const std::string f429 = "[project]\nchip = \"STM32F429ZIT6\"\n[rcc]\nuse_hse = true\nhse_value = 8000000\n"
                             "hse_pll_enable = true\npll_m = 8\npll_n = 360\npll_p = 2\npll_q = 8\n";
    // The clock figures follow from the 8 MHz crystal. On the F103, times 16 is 128 MHz, and times
    // 9 with an APB1 divider of 1 leaves PCLK1 at 72 MHz. On the F429, 8 / 8 * 360 / 2 gives 180
    // MHz, so a divider of 4 just meets the 45 MHz limit and 2 gives 90 MHz. The unaligned stack
    // of 1001 bytes goes up to 1008, the next multiple of 8.
    const struct {
        const char* what;
        std::string kpj;
        std::string problem;
    } cases[] = {
        {"a good F103 at 72 MHz", f103_pll + "hse_pll_mul = 9\napb1_div = 2\n", ""},
        {"APB1 chosen to fit", f103_pll + "hse_pll_mul = 9\n", ""},
        {"PLL too fast", f103_pll + "hse_pll_mul = 16\n", "7:15: error: PLLCLK must be between 16 MHz and 72 MHz, it is 128 MHz"},
        {"PLLMUL not offered", f103_pll + "hse_pll_mul = 17\n", "7:15: error: PLLMUL must be one of 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, it is 17"},
        {"HSE too slow", f103 + "[rcc]\nuse_hse = true\nhse_value = 3000000\n", "5:13: error: HSE must be between 4 MHz and 16 MHz, it is 3 MHz"},
        {"APB1 too fast", f103_pll + "hse_pll_mul = 9\napb1_div = 1\n", "8:12: error: PCLK1 must be at most 36 MHz, it is 72 MHz"},
        {"a string for a flag", f103 + "[rcc]\nuse_hse = \"yes\"\n", "4:11: error: rcc.use_hse must be a number or a boolean, not a string"},
        {"LSE without its pins", "[project]\nchip = \"STM32F103T8U6\"\n[rcc]\nuse_lse = true\n",
         "4:11: error: STM32F103T8Ux has no PC14 and PC15 (36 pins) for a crystal; the RTC can only run from LSI"},
        {"F4 PLL without /M", "[project]\nchip = \"STM32F407VGTx\"\n[rcc]\nhse_pll_enable = true\npll_n = 168\npll_p = 2\n",
         "3:1: error: /M is not set (rcc.pll_m); it must be 2 to 63"},
        {"over-drive lifts the APB maxima", f429 + "apb1_div = 4\napb2_div = 2\n", ""},
        {"over-drive maximum", f429 + "apb1_div = 2\napb2_div = 2\n", "11:12: error: PCLK1 must be at most 45 MHz, it is 90 MHz"},
        {"no chip", "[project]\nentry = \"main.py\"\n", "1:1: error: no chip is set (project.chip)"},
        {"unknown chip", "[project]\nchip = \"STM32F999C8T6\"\n", "2:8: error: unknown chip 'STM32F999C8T6' ('korvo chips' lists the known ones)"},
        {"a family without a tree", "[project]\nchip = \"STM32G071RBT6\"\n[rcc]\nuse_hse = true\n",
         "3:1: warning: the stand-in does not check the clock settings of STM32G0 chips; the firmware keeps the reset clocks"},
        {"missing entry", f103 + "entry = \"app.py\"\n", "3:9: error: the entry file app.py does not exist"},
        {"entry not Python", f103 + "entry = \"main.c\"\n", "3:9: error: the entry file main.c is not a Python file (.py)"},
        {"both names of one option", f103 + "[build]\nstack_size = 2048\nstackSize = 2048\n",
         "5:13: error: duplicate field `stackSize`: build.stack_size and build.stackSize are the same option"},
        {"negative jobs", f103 + "[build]\njobs = -1\n", "4:8: error: build.jobs must be from 0 to 4294967295, it is -1"},
        {"jobs too large", f103 + "[build]\njobs = 4294967296\n", "4:8: error: build.jobs must be from 0 to 4294967295, it is 4294967296"},
        {"jobs at the maximum", f103 + "[build]\njobs = 4294967295\n", ""},
        {"debug not a boolean", f103 + "[build]\ndebug = \"yes\"\n", "4:9: error: build.debug must be a boolean, not a string"},
        {"unknown level", f103 + "[build]\noptimize = \"O9\"\n", "4:12: error: unknown optimisation level 'O9' (use Os, O0, Og, O1, O2, O3 or Oz)"},
        {"unaligned stack", f103 + "[build]\nstackSize = 1001\n", "4:13: warning: build.stackSize is 1001; the stack and the heap are kept 8-byte aligned, so it is rounded up to 1008"},
        {"a dotted key at the top", "project.chip = \"STM32F999\"\n", "1:16: error: unknown chip 'STM32F999' ('korvo chips' lists the known ones)"},
        {"project not a table", "project = 3\n", "1:11: error: 'project' must be a table, not an integer"},
        {"TOML syntax", f103 + "chip = \"again\"\n", ""},
    };
    for (const auto& c : cases) {
        // This case is picked by its name, and its empty expected text is not compared. Renaming
        // it in the table would send it to the ordinary comparison, where it fails.
        if (std::string_view(c.what) == "TOML syntax") {
            // The reader's own message, at its position.
            TempDir temp;
            const ProjectCheck check = check_project(c.kpj, temp.path());
            // A file that cannot be parsed yields the reader's one message and no follow-up
            // messages about its settings.
            ASSERT_EQ(check.diagnostics.size(), 1u);
            EXPECT_FALSE(check.read.parsed);
            // The second chip key is the first line after the two lines of f103.
            EXPECT_EQ(check.diagnostics[0].span.line, 3);
            continue;
        }
        EXPECT_EQ(first_problem(c.kpj), c.problem) << c.what;
    }
}

} // namespace
} // namespace korvo_standin
