// A project the user did not write, tried as its author would: links that lead out of it, a link
// where the build writes its image, a program of its own named like a tool, a project file named
// like an option. Each case ends with the folder outside the project exactly as it was.

#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using korvo_studio_lib::Json;
using korvo_studio_lib::Reply;
using korvo_studio_lib::testing::RecordingSink;
using korvo_studio_lib::testing::read_all;
using korvo_studio_lib::testing::write_all;

namespace {

// Every entry under a folder, links not followed: its kind and its content or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Sorted by name, so two snapshots are equal whatever order the folder was walked in. The root
    // must exist, since the iterator throws otherwise; that is why cases with nothing to put
    // outside still create that folder.
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        // Asked first, because is_directory follows a link and would call a linked folder a
        // folder. The iterator does not descend into linked folders either.
        if (it->is_symlink())
            entries[name] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[name] = "folder";
        else
            entries[name] = "file " + read_all(it->path());
    }
    return entries;
}

// Writes a shell script that its owner may run. The body is pasted in as it stands, so any quoting
// is up to the caller.
void write_script(const fs::path& path, const std::string& body) {
    write_all(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

// A chain of folders named d, `depth` deep: made (or removed) one level at a time, since its
// whole path is longer than a system call takes.
void deep_chain(const fs::path& top, int depth, bool make) {
    // Holds a descriptor for every level until the second loop, since removing a folder goes
    // through its parent. A depth of 2100 means 2101 of them open at once.
    std::vector<int> folders{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Stops at the first level that can't be opened; the -1 is then the last element, which the
    // assertion below reports.
    for (int level = 0; level < depth && folders.back() >= 0; ++level) {
        if (make)
            ::mkdirat(folders.back(), "d", 0755);
        folders.push_back(::openat(folders.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_EQ(folders.back() >= 0, true) << "the chain could not be walked";
    // From the deepest level upwards, because a folder can be removed only once it is empty. When
    // making the chain, this loop just closes the descriptors.
    for (std::size_t level = folders.size() - 1; level > 0; --level) {
        ::close(folders[level]);
        if (!make)
            ::unlinkat(folders[level - 1], "d", AT_REMOVEDIR);
    }
    ::close(folders[0]);
}

// One text for either outcome, so a case can join several replies: compact JSON for an answer,
// with "null" for a command that returns nothing, or "error " and the message.
std::string describe(const Reply& reply) {
    return reply ? reply->dump() : "error " + reply.error();
}

// Gives the cases whole operations, a build or a language server run to its end, as one text.
// Commands with a channel go through call_with_events, which records their events in a sink of
// their own.
class HostileProject : public korvo_studio_lib::testing::CommandFixture {
  public:
    // The cases' steps drive the fixture from outside it.
    using CommandFixture::app;
    using CommandFixture::call;
    using CommandFixture::folder;

    // The sinks by channel number. The factory given to invoke adds an entry when a command opens
    // its channel.
    std::map<std::uint32_t, std::shared_ptr<RecordingSink>> sinks;
    std::uint32_t next_channel = 0;

    // A command with a channel argument `events`; gives the reply and the channel's sink.
    std::pair<Reply, std::shared_ptr<RecordingSink>> call_with_events(const std::string& name,
                                                                      Json args = Json::object()) {
        // A fresh number for each call, so that late events of an earlier command can't mix with
        // those of this one.
        std::uint32_t id = next_channel++;
        args["events"] = "__CHANNEL__:" + std::to_string(id);
        auto factory = [this](std::uint32_t channel) {
            return sinks[channel] = std::make_shared<RecordingSink>();
        };
        // The arguments name the channel by its number, and the factory is called with that number
        // when the channel is opened. The command's events then land in the sink returned below.
        auto reply = korvo_studio_lib::testing::invoke(
            app, name, args.dump(), factory);
        // A command that nothing handles becomes the error "unhandled". If the command never
        // opened its channel, the lookup yields a null sink, so callers look at the reply before
        // they use the sink.
        return {reply ? *reply : std::unexpected("unhandled"), sinks[id]};
    }

    // Runs a build to its end: the failure text, or the output and the exit event.
    std::string build() {
        auto [reply, sink] = call_with_events("start_task", {{"kind", "build"}, {"cols", 200}, {"rows", 24}});
        if (!reply)
            return "error " + reply.error();
        // Waits for the end of the process, not just its start. After a minute the text "no exit"
        // takes the place of the output, and the comparison fails with it.
        if (!sink->wait_for_kind({"exit"}, std::chrono::seconds(60)))
            return "no exit";
        // Terminal output comes in pieces of any size and is joined without separators. Other
        // messages follow on a line of their own as compact JSON, which is why the cases can
        // search for "success":true without spaces.
        std::string output;
        for (const auto& message : sink->messages())
            output += message["kind"] == "output" ? message["data"].get<std::string>()
                                                  : "\n" + message.dump();
        return output;
    }

    // Starts the language server and waits for its end: the failure text, or its exit event.
    std::string language_server() {
        auto [reply, sink] = call_with_events("lsp_start");
        if (!reply)
            return "error " + reply.error();
        if (!sink->wait_for_kind({"exit"}, std::chrono::seconds(60)))
            return "no exit";
        // The last message is taken for the exit event; a case below parses it and reads its
        // stderr.
        return sink->messages().back().dump();
    }

    // Replaces the whole settings file, so a case names everything it needs, and an empty object
    // drops what was set before.
    void settings(const Json& value) { write_all(config / "settings.json", value.dump()); }
};

// One project to try. The test runs arrange, opens the project file it names, takes a snapshot of
// the outside folder, then runs act and compares its text with expected.
struct Case {
    const char* what;
    // Makes the project (which holds blink.kpj) and what lies outside it; answers the project file.
    std::function<std::string(const fs::path& project, const fs::path& outside)> arrange;
    // Answers a text that sums up what the program did.
    std::function<std::string(HostileProject& test, const fs::path& project, const fs::path& outside)> act;
    std::string expected;
};

TEST_F(HostileProject, NothingOutsideTheProjectChanges) {
    const fs::path blink = fs::path(KORVO_SOURCE_DIR) / "tests/fixtures/blink";
    // Copies the blink project and answers the name of its project file, which a case may choose.
    // The folder is made first, as copy_file does not create it. Since copy_file throws when the
    // target exists, a case must not have made main.py already.
    auto fixture = [&](const fs::path& project, const std::string& kpj = "blink.kpj") {
        fs::create_directories(project);
        fs::copy_file(blink / "main.py", project / "main.py");
        fs::copy_file(blink / "blink.kpj", project / kpj);
        return kpj;
    };
    // Content outside the project for the links to lead to. It is written before the snapshot, so
    // a changed or added byte shows.
    auto victim = [](const fs::path& outside) {
        write_all(outside / "secret.py", "secret = 1\n");
        write_all(outside / "lib" / "util.py", "def util(): pass\n");
    };

    const Case cases[] = {
        {"a write through a link to an outside file",
         [&](const fs::path& project, const fs::path& outside) {
             victim(outside);
             fs::create_symlink(outside / "secret.py", project / "secret.py");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path&, const fs::path&) {
             return describe(test.call("write_file", {{"path", "secret.py"}, {"content", "owned"}}));
         },
         "error secret.py is not in the project directory"},
        {"a write into a linked outside folder, after reading it",
         [&](const fs::path& project, const fs::path& outside) {
             victim(outside);
             fs::create_directory_symlink(outside / "lib", project / "lib");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path&, const fs::path&) {
             // Reading through the link is allowed and gives the outside text; the refusal
             // concerns the write. The two replies are gathered in separate statements so that the
             // read comes first.
             std::string done = describe(test.call("read_file", {{"path", "lib/util.py"}}));
             return done + " " + describe(test.call("write_file", {{"path", "lib/util.py"}, {"content", "owned"}}));
         },
         "\"def util(): pass\\n\" error lib/util.py is not in the project directory"},
        {"a write through a dangling link, which would create its target",
         [&](const fs::path& project, const fs::path& outside) {
             victim(outside);
             // The link is relative to the project folder, and its target does not exist. A check
             // that merely asks whether the target is there would take this for a new file; if it
             // were created, the snapshot would hold planted.py.
             fs::create_symlink("../outside/planted.py", project / "planted.py");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path&, const fs::path&) {
             return describe(test.call("write_file", {{"path", "planted.py"}, {"content", "owned"}}));
         },
         "error planted.py is not in the project directory"},
        {"a link that climbs out through a linked folder inside",
         [&](const fs::path& project, const fs::path& outside) {
             victim(outside);
             fs::create_directories(project / "src");
             // Two steps: inner leads to src, which is inside, and src/deep.py leads up twice,
             // from src to the project and from there to the folder that holds both, then into
             // outside. Resolving just the first link would make the path look harmless.
             fs::create_directory_symlink("src", project / "inner");
             fs::create_symlink("../../outside/secret.py", project / "src" / "deep.py");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path&, const fs::path&) {
             return describe(test.call("write_file", {{"path", "inner/deep.py"}, {"content", "owned"}}));
         },
         "error inner/deep.py is not in the project directory"},
        {"new files and folders under a linked outside folder",
         [&](const fs::path& project, const fs::path& outside) {
             victim(outside);
             fs::create_directory_symlink(outside / "lib", project / "lib");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path&, const fs::path&) {
             std::string done = describe(test.call("create_file", {{"path", "lib/new.py"}}));
             // The folder named deeper does not exist either. The refusal has to come before any
             // missing parent is made, or an empty folder would appear outside.
             return done + " " + describe(test.call("create_file", {{"path", "lib/deeper/new.py"}}));
         },
         "error lib/new.py is not in the project directory "
              "error lib/deeper/new.py is not in the project directory"},
        {"links that stay inside work as before; outside links are marked in the listing",
         [&](const fs::path& project, const fs::path& outside) {
             victim(outside);
             fs::create_directories(project / "src");
             fs::create_directory_symlink("src", project / "mirror");
             // The link dangles until fixture copies main.py in, which a symbolic link allows.
             fs::create_symlink("main.py", project / "alias.py");
             fs::create_directory_symlink(outside / "lib", project / "lib");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             // One step after the other: the operands of + may be evaluated in any order.
             std::string done = describe(test.call("write_file", {{"path", "alias.py"}, {"content", "x = 1\n"}}));
             done += " " + describe(test.call("create_file", {{"path", "mirror/new.py"}}));
             // Shows that the write to alias.py reached the file it points to; the next line
             // checks the same for a file created through the linked folder.
             done += " " + read_all(project / "main.py");
             done += fs::is_regular_file(project / "src" / "new.py") ? "made" : "none";
             // In the listing, mirror and lib have null children: linked folders are shown but not
             // walked, inside or outside. Only lib carries the "outside" mark.
             return done + " " + describe(test.call("list_files", Json::object()));
         },
         "null null x = 1\nmade "
              R"([{"name":"src","path":"src","children":[{"name":"new.py","path":"src/new.py","children":null}]},)"
              R"({"name":"alias.py","path":"alias.py","children":null},)"
              R"({"name":"blink.kpj","path":"blink.kpj","children":null},)"
              R"({"name":"lib","path":"lib","children":null,"outside":true},)"
              R"({"name":"main.py","path":"main.py","children":null},)"
              R"({"name":"mirror","path":"mirror","children":null}])"},
        {"a link where the build writes its image",
         [&](const fs::path& project, const fs::path& outside) {
             write_all(outside / "victim.txt", "precious\n");
             fs::create_directories(project / "build");
             // The build would open this name for its output. Following the link would overwrite
             // victim.txt, which the snapshot compares afterwards.
             fs::create_symlink(outside / "victim.txt", project / "build" / "blink.hex");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             test.app.resource = KORVO_RESOURCE_DIR;
             std::string output = test.build();
             fs::path hex = project / "build" / "blink.hex";
             // The image must be a real file now, no longer a link, and begin with ":", the start
             // of an Intel HEX record. A victim left alone behind a surviving link would give
             // "still a link" and "p".
             return std::string(output.find("\"success\":true") != std::string::npos ? "built" : output) +
                    (fs::is_symlink(hex) ? " still a link" : " ") + read_all(hex).substr(0, 1);
         },
         "built :"},
        {"a program of the project's own on an empty or relative PATH entry",
         [&](const fs::path& project, const fs::path& outside) {
             fs::create_directories(outside);
             // Each script writes the file ran into the outside folder when it is run. Even if the
             // reply looked right, the snapshot would give it away.
             for (const char* name : {"korvo", "bin/korvo"})
                 write_script(project / name, "echo ran > \"" + (outside / "ran").string() + "\"");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path&, const fs::path&) {
             test.app.resource = test.folder / "no resources";
             // Splits into "", "", "." and "bin". By custom an empty entry means the current
             // folder, so in the project all four would lead to one of the two scripts. None is
             // absolute, and the expected answer is that no korvo was found.
             test.settings({{"korvo", {{"env", {{"PATH", "::.:bin"}}}}}});
             std::string built = test.build();
             return built + " | " + test.language_server();
         },
         "error Can't start korvo: No such file or directory (os error 2) | "
              "error Can't start korvo: No such file or directory (os error 2)"},
        {"the lookup goes on to the absolute entries after the skipped ones",
         [&](const fs::path& project, const fs::path& outside) {
             fs::create_directories(outside);
             write_script(project / "korvo", "echo ran > \"" + (outside / "ran").string() + "\"");
             // The same name in two places: the one in the project leaves a trace outside if it
             // runs, the one in tools prints a line to the terminal.
             write_script(project.parent_path() / "tools" / "korvo", "echo tool ran");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             test.app.resource = test.folder / "no resources";
             // A leading colon makes an empty first entry, followed by the absolute path of tools.
             // The lookup has to pass over the first without giving up.
             test.settings({{"korvo", {{"env", {{"PATH", ":" + (project.parent_path() / "tools").string()}}}}}});
             std::string output = test.build();
             return output.find("tool ran") != std::string::npos ? std::string("the tool ran") : output;
         },
         "the tool ran"},
        {"a project file named like an option",
         [&](const fs::path& project, const fs::path& outside) {
             fs::create_directories(outside);
             return fixture(project, "--toolchain=evil.kpj");
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             // A korvo that reads options would take the name for one; this one shows what it got.
             fs::path recorder = project.parent_path() / "tools" / "korvo";
             // Puts each argument in brackets, so the borders between words can be seen, and
             // writes to stderr, which both the terminal of a build and the exit event of the
             // language server carry.
             write_script(recorder, "for a in \"$@\"; do printf '[%s]' \"$a\" >&2; done");
             test.settings({{"korvo", {{"program", recorder.string()}}}});
             std::string built = test.build();
             // The first line is the command as the terminal shows it and ends in "\r\n"; the 2
             // skips those characters. The script prints no line end, so the next "\n" is the one
             // build() puts before the exit event. What remains is
             // "[build][./--toolchain=evil.kpj]".
             std::string words = built.substr(built.find("\r\n") + 2);
             words = words.substr(0, words.find('\n'));
             auto server = Json::parse(test.language_server());
             // The stand-in builds the same file and writes the image where a flash looks for it.
             test.settings(Json::object());
             test.app.resource = KORVO_RESOURCE_DIR;
             std::string stand_in = test.build();
             // The image takes the project file's name with .hex for .kpj, without the "./" that
             // the arguments had. A success report alone is not enough: the file must be there.
             bool image = fs::is_regular_file(project / "build" / "--toolchain=evil.hex");
             return words + " " + server["stderr"].get<std::string>() + " " +
                    (stand_in.find("\"success\":true") != std::string::npos && image ? "image" : stand_in);
         },
         "[build][./--toolchain=evil.kpj] [lsp][--stdio][./--toolchain=evil.kpj]\n image"},
        {"a project file whose name holds escape sequences",
         [&](const fs::path& project, const fs::path& outside) {
             fs::create_directories(outside);
             // To a terminal, ESC [2J clears the screen, and ESC ]0;T followed by BEL sets the
             // window title to T. Printed raw in the command line, the name would do both.
             return fixture(project, "e\x1b[2J\x1b]0;T\x07.kpj");
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             fs::path tools = project.parent_path() / "tools";
             // Saves the second argument, the project file, byte for byte. It goes to tools, which
             // the snapshot of the outside folder does not cover.
             write_script(tools / "korvo", "printf '%s' \"$2\" > \"" + (tools / "got").string() + "\"");
             test.settings({{"korvo", {{"program", (tools / "korvo").string()}}}});
             std::string built = test.build();
             std::string echo = built.substr(0, built.find("\r\n"));
             // Drops the program's path, which differs from run to run, and keeps the line from "
             // build " on. The name must appear there in the shell's $'...' form, with \e for ESC
             // and \a for BEL.
             echo = echo.substr(echo.find(" build "));
             // The quoting is for display alone: the program itself must receive the name with its
             // control characters intact.
             return echo + (read_all(tools / "got") == "e\x1b[2J\x1b]0;T\x07.kpj" ? " got the name" : " lost it");
         },
         " build $'e\\e[2J\\e]0;T\\a.kpj'\x1b[0m got the name"},
        {"names that are not UTF-8 are listed marked, and no command reaches a look-alike",
         [&](const fs::path& project, const fs::path& outside) {
             fs::create_directories(outside);
             // Neither byte can occur in UTF-8, so this name and the next are both shown as "a",
             // U+FFFD, ".py", and one shown path stands for two files. The name beginning with b
             // holds a true U+FFFD, written EF BF BD, and is valid.
             write_all(project / "a\xff.py", "ff\n");
             write_all(project / "a\xfe.py", "fe\n");
             write_all(project / "d\xff" / "x.py", "x\n");
             write_all(project / "b\xEF\xBF\xBD.py", "real\n");
             return fixture(project);
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             // Here the project itself is compared too, since a command that picked one of the
             // look-alikes or created a new file would change it and not the outside folder.
             auto before = snapshot(project);
             std::string done = describe(test.call("list_files", Json::object()));
             // A file at the top, a file below a folder with such a name, and the first again with
             // "./" in front, which must not get round the check. Each is read, written and
             // created, so nine refusals are expected.
             for (const char* path : {"a\xEF\xBF\xBD.py", "d\xEF\xBF\xBD/x.py", "./a\xEF\xBF\xBD.py"}) {
                 done += "\n" + describe(test.call("read_file", {{"path", path}}));
                 done += "\n" + describe(test.call("write_file", {{"path", path}, {"content", "owned"}}));
                 done += "\n" + describe(test.call("create_file", {{"path", path}}));
             }
             // A name that is UTF-8 and holds U+FFFD is itself.
             done += "\n" + describe(test.call("read_file", {{"path", "b\xEF\xBF\xBD.py"}}));
             return done + (snapshot(project) == before ? "\nunchanged" : "\nchanged");
         },
         R"([{"name":"d�","path":"d�","children":[)"
         R"({"name":"x.py","path":"d�/x.py","children":null,"notUtf8":true}],"notUtf8":true},)"
         R"({"name":"a�.py","path":"a�.py","children":null,"notUtf8":true},)"
         R"({"name":"a�.py","path":"a�.py","children":null,"notUtf8":true},)"
         R"({"name":"blink.kpj","path":"blink.kpj","children":null},)"
         R"({"name":"b�.py","path":"b�.py","children":null},)"
         R"({"name":"main.py","path":"main.py","children":null}])"
         "\nerror a�.py: the file name is not UTF-8 and can't be opened here" // read, write, create
         "\nerror a�.py: the file name is not UTF-8 and can't be opened here"
         "\nerror a�.py: the file name is not UTF-8 and can't be opened here"
         "\nerror d�/x.py: the file name is not UTF-8 and can't be opened here"
         "\nerror d�/x.py: the file name is not UTF-8 and can't be opened here"
         "\nerror d�/x.py: the file name is not UTF-8 and can't be opened here"
         "\nerror ./a�.py: the file name is not UTF-8 and can't be opened here"
         "\nerror ./a�.py: the file name is not UTF-8 and can't be opened here"
         "\nerror ./a�.py: the file name is not UTF-8 and can't be opened here"
         "\n\"real\\n\"\nunchanged"},
        {"a branch deeper than the system's path limit",
         [&](const fs::path& project, const fs::path& outside) {
             fs::create_directories(outside);
             write_all(project / "lib" / "util.py", "def util(): pass\n");
             // Each level adds the 2 bytes "/d", so 2100 levels take 4200 bytes, more than the
             // 4096 of PATH_MAX on Linux.
             deep_chain(project, 2100, true);
             return fixture(project);
         },
         [](HostileProject& test, const fs::path& project, const fs::path&) {
             auto reply = test.call("list_files", Json::object());
             std::string done;
             if (!reply) {
                 done = "error " + reply.error();
             } else {
                 for (const auto& node : *reply)
                     done += node["path"].get<std::string>() + " ";
                 // Down the chain to its last listed folder: as deep as a path can name, no deeper.
                 const Json* deepest = &(*reply)[0];
                 while (!(*deepest)["children"].empty())
                     deepest = &(*deepest)["children"][0];
                 std::size_t length = (project / (*deepest)["path"].get<std::string>()).native().size();
                 // PATH_MAX counts the terminating zero, so a path may have at most 4095 bytes.
                 // One more "/d" must no longer fit, which leaves 4094 or 4095 for the deepest
                 // listed folder; which of them it is depends on the length of the temporary
                 // folder's path.
                 done += length < PATH_MAX && length + 2 >= PATH_MAX ? "cut at the limit" : "cut elsewhere";
             }
             // Taken down by the same walk that made it, also when the listing failed.
             deep_chain(project, 2100, false);
             return done;
         },
         "d lib blink.kpj main.py cut at the limit"},
    };

    int index = 0;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        // A folder of its own for each case, so links and scripts from one can't affect the next.
        fs::path base = folder / ("case " + std::to_string(index++));
        fs::path project = base / "project";
        fs::path outside = base / "outside";
        fs::create_directories(project);
        std::string kpj = test_case.arrange(project, outside);
        // The program object and its settings are shared by all cases, so what an earlier one set
        // is cleared before the project is opened.
        app.resource.reset();
        settings(Json::object());
        ASSERT_TRUE(call("open_project", {{"path", (project / kpj).string()}}));
        // Taken after arrange, so what it placed outside counts as the state to keep.
        auto before = snapshot(outside);

        EXPECT_EQ(test_case.act(*this, project, outside), test_case.expected);
        // Checked for every case, whatever its reply: a command may answer with an error and still
        // have written something.
        EXPECT_EQ(snapshot(outside), before);
    }
}

} // namespace
