// The open project's files: the listed tree, the containment rule and reading, writing and
// creating files by project-relative path.

#include "project/files.h"

#include "lib/managed_states.h"
#include "project/project.h"
#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace project = korvo_studio_lib::project;
using korvo_studio_lib::Json;
using korvo_studio_lib::Reply;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::read_all;
using korvo_studio_lib::testing::write_all;

namespace {

// The tree's paths, a folder's children after it, as one line each.
void flatten(const Json& nodes, std::vector<std::string>& out) {
    for (const auto& node : nodes) {
        // Children decide what counts as a folder: an array, even an empty one, earns the trailing
        // slash and null does not. A node "Docs" holding x.md therefore gives "Docs/" followed by
        // "Docs/x.md".
        out.push_back(node["path"].get<std::string>() + (node["children"].is_null() ? "" : "/"));
        // Recursing right after the parent's own line keeps the reply's order, depth first.
        // Nothing is sorted here, so the comparisons below also check the order that list_files
        // chose.
        if (!node["children"].is_null())
            flatten(node["children"], out);
    }
}

// Tests lay out files below root first and then call open(), which writes the project file and
// opens it through the command. They rely on write_all to make the folders a file needs.
class ProjectFiles : public korvo_studio_lib::testing::CommandFixture {
  protected:
    // Built from the base class's folder, which exists before this member is initialised. This is
    // only a path; a test that needs the directory before its first write_all creates it itself,
    // as the full disk test does.
    std::filesystem::path root = folder / "blink";

    // Opens blink.kpj with the given build folder.
    void open(const std::string& build_path = "build") {
        // The build folder goes into a TOML string unescaped, so pass no quotes or backslashes.
        // The file is rewritten on each call, which lets one test reopen the same project with
        // another build folder.
        write_all(root / "blink.kpj", "[project]\nbuildPath = \"" + build_path + "\"\n");
        auto reply = call("open_project", {{"path", (root / "blink.kpj").string()}});
        // A failed ASSERT returns from this helper only; the calling test carries on after it.
        ASSERT_TRUE(reply) << reply.error();
    }


    // A failed listing comes back as a single "error: ..." line rather than an assertion, so a
    // test can compare the expected error the same way as a tree.
    std::vector<std::string> listed() {
        auto reply = call("list_files", Json::object());
        std::vector<std::string> paths;
        if (!reply) {
            paths.push_back("error: " + reply.error());
            return paths;
        }
        flatten(*reply, paths);
        return paths;
    }
};

TEST_F(ProjectFiles, FoldersComeFirstThenNamesIgnoringCase) {
    // The names are written in a different order from the expected one, so creation order cannot
    // pass for sorting. "Ärger.py" starts with a character beyond ASCII and so comes after
    // "zeta.py".
    for (const char* file :
         {"src/b.py", "src/A.py", "Docs/x.md", "b.py", "A.py", "main.py", "Ärger.py", "zeta.py"})
        write_all(root / file, "");
    open();
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"Docs/", "Docs/x.md", "src/", "src/A.py", "src/b.py", "A.py", "b.py",
                                        "blink.kpj", "main.py", "zeta.py", "Ärger.py"}));
    auto reply = call("list_files", Json::object());
    ASSERT_TRUE(reply);
    // Comparing the dumped text pins the key order as well as the values, the null children of a
    // plain file, and the absence of an "outside" key on ordinary entries.
    EXPECT_EQ((*reply)[0].dump(),
              R"({"name":"Docs","path":"Docs","children":[{"name":"x.md","path":"Docs/x.md",)"
              R"("children":null}]})");
}

TEST_F(ProjectFiles, LeavesOutHiddenEntriesToolFoldersAndTheBuildFolder) {
    struct Case {
        const char* build_path;
        std::vector<std::string> paths;
    };
    // Several of these are near misses that must stay listed: "Node_modules" differs from the tool
    // folder in case alone, and "src/build" shares the build folder's name but not its place.
    // "src/__pycache__" checks that tool folders are dropped below the top level too.
    for (const char* file : {"build/app.hex", "src/build/x.py", "out/bin/app.hex", "out/lib.py", ".gitignore",
                             ".vscode/settings.json", "__pycache__/a.pyc", "node_modules/m/index.js",
                             "Node_modules/keep.js", "src/__pycache__/b.pyc"})
        write_all(root / file, "");
    // "./build/" must give the same tree as "build", so the setting is not compared as raw text.
    // "out/bin" hides just the inner folder and keeps "out/lib.py", and an empty setting hides no
    // build folder. "build/" standing before "Node_modules/" shows that case is ignored in the
    // order, since by bytes 'N' precedes 'b'.
    const Case cases[] = {
        {"build",
         {"Node_modules/", "Node_modules/keep.js", "out/", "out/bin/", "out/bin/app.hex", "out/lib.py",
          "src/", "src/build/", "src/build/x.py", "blink.kpj"}},
        {"./build/",
         {"Node_modules/", "Node_modules/keep.js", "out/", "out/bin/", "out/bin/app.hex", "out/lib.py",
          "src/", "src/build/", "src/build/x.py", "blink.kpj"}},
        {"out/bin",
         {"build/", "build/app.hex", "Node_modules/", "Node_modules/keep.js", "out/", "out/lib.py", "src/",
          "src/build/", "src/build/x.py", "blink.kpj"}},
        {"",
         {"build/", "build/app.hex", "Node_modules/", "Node_modules/keep.js", "out/", "out/bin/",
          "out/bin/app.hex", "out/lib.py", "src/", "src/build/", "src/build/x.py", "blink.kpj"}},
    };
    // Each pass rewrites and reopens the project over the same files, so only buildPath differs
    // between the cases.
    for (const auto& test : cases) {
        open(test.build_path);
        EXPECT_EQ(listed(), test.paths) << "buildPath " << test.build_path;
    }

    // A file named like the build folder is left out too.
    std::filesystem::remove_all(root / "build");
    write_all(root / "build", "");
    open("build");
    // Checking the last entry is enough: files follow folders and "build" sorts after "blink.kpj",
    // so a listed "build" would take this place.
    EXPECT_EQ(listed().back(), "blink.kpj");
}

TEST_F(ProjectFiles, LinksAreListedAsFilesAndNotFollowed) {
    write_all(folder / "elsewhere" / "deep.py", "");
    write_all(root / "main.py", "");
    // The target holds deep.py, so following the link would show up as "linked/" and
    // "linked/deep.py" in the listing.
    std::filesystem::create_directory_symlink(folder / "elsewhere", root / "linked");
    std::filesystem::create_symlink(root / "missing", root / "dangling");
    open();
    // No trailing slash on "linked" means its children are null. "dangling" is present although
    // its target does not exist, so an entry does not need a reachable target to be listed.
    EXPECT_EQ(listed(), (std::vector<std::string>{"blink.kpj", "dangling", "linked", "main.py"}));
}

TEST_F(ProjectFiles, LinksThatLeadOutOrNowhereAreMarkedOutside) {
    // A sibling whose name begins with the project's name is still another folder.
    write_all(folder / "blink2" / "x.py", "");
    write_all(root / "main.py", "");
    std::filesystem::create_symlink(folder / "blink2" / "x.py", root / "to_sibling.py");
    // A relative target is resolved from the folder that holds the link, so this one leads from
    // blink to its sibling blink2.
    std::filesystem::create_symlink("../blink2", root / "sibling_folder");
    std::filesystem::create_symlink("main.py", root / "to_main.py");
    // The project folder itself counts as inside, so a link to it is not marked.
    std::filesystem::create_symlink(root, root / "to_root");
    // The target is missing but would lie in the project, so this link is not marked; a missing
    // target alone does not make a link outside.
    std::filesystem::create_symlink("missing.py", root / "dangling.py");
    // The two links point at each other and never reach a file. With no place to call inside, both
    // are expected to be marked.
    std::filesystem::create_symlink("loop_b", root / "loop_a");
    std::filesystem::create_symlink("loop_a", root / "loop_b");
    open();
    auto reply = call("list_files", Json::object());
    ASSERT_TRUE(reply) << reply.error();
    std::map<std::string, bool> outside;
    // The key may be absent, which reads as false here. Looking at the top level is enough because
    // every link above is made directly in root.
    for (const auto& node : *reply)
        outside[node["path"].get<std::string>()] = node.value("outside", false);
    EXPECT_EQ(outside, (std::map<std::string, bool>{{"blink.kpj", false},
                                                    {"dangling.py", false},
                                                    {"loop_a", true},
                                                    {"loop_b", true},
                                                    {"main.py", false},
                                                    {"sibling_folder", true},
                                                    {"to_main.py", false},
                                                    {"to_root", false},
                                                    {"to_sibling.py", true}}));
}

TEST_F(ProjectFiles, StopsAtFiveThousandNodesOverTheWholeTree) {
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directories(root / "b");
    // Two folders, 6000 files and blink.kpj make 6003 entries, while neither folder alone passes
    // 5000. Only a count shared by the whole tree stops in the middle of b.
    for (int i = 0; i < 3000; ++i) {
        write_all(root / "a" / ("f" + std::to_string(i)), "");
        write_all(root / "b" / ("f" + std::to_string(i)), "");
    }
    open();
    auto paths = listed();
    EXPECT_EQ(paths.size(), project::MAX_LISTED_NODES);
    // Folders count before their children: a and all of it, then b and what still fits.
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const auto& p) { return p.starts_with("a/f"); }),
              3000);
    // Index 0 is "a/" and 1 to 3000 are its files, so b comes next at 3001. With a limit of 5000,
    // 1998 places are left for b's files, and blink.kpj, which follows the folders, is not
    // reached.
    EXPECT_EQ(paths[3001], "b/");
}

TEST_F(ProjectFiles, OneUnreadableFolderFailsTheWholeListing) {
    write_all(root / "locked" / "secret.py", "");
    write_all(root / "main.py", "");
    open();
    // Without any permission bits the folder cannot be opened for listing, which gives EACCES,
    // number 13. main.py stays readable, so a partial tree would be possible and must not be
    // returned.
    std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
    std::string expected = "Can't list the project files: Permission denied (os error 13)";
    if (::geteuid() != 0) {
        EXPECT_EQ(listed(), std::vector<std::string>{"error: " + expected});
        return;
    }
    // Permissions do not stop root; the listing runs again in a child that gave up being root.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    // The child runs as another user and has to pass through both folders to reach "locked";
    // otherwise it would be denied too early, for the wrong folder.
    std::filesystem::permissions(root, std::filesystem::perms::all);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t child = ::fork();
    // The child inherits the opened project through the fork. It leaves with _exit on each path,
    // so no destructors or exit handlers run there and the temporary folder stays for the parent.
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The group has to go first: once the user is no longer root, the process may not change
        // its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // The listing is called directly on the state the fork copied, and its outcome travels to
        // the parent as text, since a gtest failure recorded in the child would not reach the
        // parent's results.
        auto reply = project::list_files(project::current_state(app));
        std::string text = reply ? "listed" : reply.error();
        ssize_t written = ::write(pipe_ends[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[512];
    // read returns 0 only when every writing end is closed, which is why the parent closes its own
    // copy first. Otherwise this loop would wait for ever after the child had ended.
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 2 means the child could not give up root and 3 that its text was not written whole,
    // so a setup problem is told apart from a wrong listing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(text, expected);
}

TEST_F(ProjectFiles, PathsMustStayInsideTheProjectByTheirText) {
    write_all(root / "main.py", "print()\n");
    write_all(root / "src" / "a.py", "a\n");
    open();
    // ".." is refused even where it would end up inside, as in "src/../main.py", and so is the
    // empty path. "." parts and doubled slashes are harmless and still reach the file.
    const std::pair<const char*, const char*> cases[] = {
        {"../x.py", "error ../x.py is not in the project directory"},
        {"src/../main.py", "error src/../main.py is not in the project directory"},
        {"/etc/passwd", "error /etc/passwd is not in the project directory"},
        {"", "error  is not in the project directory"},
        {"./main.py", "text print()\n"},
        {"src//a.py", "text a\n"},
        {"src/./a.py", "text a\n"},
    };
    for (const auto& [path, expected] : cases) {
        auto reply = call("read_file", {{"path", path}});
        // The prefix folds both outcomes into one string, so a table row can hold either and a
        // file's content cannot pass for an error message.
        EXPECT_EQ(reply ? "text " + reply->get<std::string>() : "error " + reply.error(), expected) << path;
    }
    // The check is textual: a read may follow a link out of the project (writes may not).
    write_all(folder / "outside.py", "out\n");
    std::filesystem::create_symlink(folder / "outside.py", root / "link.py");
    EXPECT_EQ(call("read_file", {{"path", "link.py"}}), Reply("out\n"));
}

TEST_F(ProjectFiles, ReadsOnlyUtf8TextAndOutsideTheProjectOnlyPython) {
    // Byte E9 opens a three-byte sequence in UTF-8, but a newline follows, so the text is invalid.
    write_all(root / "latin.py", "caf\xE9\n");
    // The byte-order mark and the CRLF must come back unchanged; stripping either would alter the
    // file on the next save.
    write_all(root / "bom.py", "\xEF\xBB\xBFx = 1\r\n");
    write_all(folder / "lib" / "korvo.pyi", "def delay_ms(ms: int) -> None: ...\n");
    write_all(folder / "lib" / "notes.txt", "");
    write_all(folder / "lib" / "UPPER.PY", "");
    // The name passes the Python check but the target is an endless device, so the kind of file
    // has to be checked before reading.
    std::filesystem::create_symlink("/dev/zero", folder / "lib" / "zero.py");

    // read_source needs no open project.
    const std::pair<std::string, std::string> sources[] = {
        {(folder / "lib" / "korvo.pyi").string(), "text def delay_ms(ms: int) -> None: ...\n"},
        {"lib/korvo.pyi", "error Only Python files can be opened from outside the project: lib/korvo.pyi"},
        {(folder / "lib" / "UPPER.PY").string(),
         "error Only Python files can be opened from outside the project: " +
             (folder / "lib" / "UPPER.PY").string()},
        {(folder / "lib" / "notes.txt").string(),
         "error Only Python files can be opened from outside the project: " +
             (folder / "lib" / "notes.txt").string()},
        {(folder / "lib" / ".py").string(),
         "error Only Python files can be opened from outside the project: " +
             (folder / "lib" / ".py").string()},
        {(folder / "lib" / "gone.py").string(), "error Can't read " + (folder / "lib" / "gone.py").string() +
                                                    ": No such file or directory (os error 2)"},
        {(folder / "lib" / "zero.py").string(), "error Can't read " + (folder / "lib" / "zero.py").string() +
                                                    ": not a regular file (a character device)"},
    };
    // A relative path is refused even with a Python extension, and the extension is compared with
    // its case, so "UPPER.PY" fails. A file named just ".py" has no extension in std::filesystem
    // terms. It does not exist either, yet the answer is the Python message, so the name is judged
    // before the file is opened.
    for (const auto& [path, expected] : sources) {
        auto reply = call("read_source", {{"path", path}});
        EXPECT_EQ(reply ? "text " + reply->get<std::string>() : "error " + reply.error(), expected) << path;
    }

    open();
    std::filesystem::create_directories(root / "pkg.py");
    std::filesystem::create_symlink("/dev/zero", root / "zero.py");
    write_all(root / "huge.py", "");
    // Growing an empty file to 9 MiB passes the 8 MiB limit without writing content. The added
    // bytes are zeros, which are valid UTF-8, so it is the size that refuses the file.
    std::filesystem::resize_file(root / "huge.py", 9 << 20);
    const std::pair<const char*, const char*> files[] = {
        {"latin.py", "error latin.py is not a UTF-8 text file"},
        {"bom.py", "text \xEF\xBB\xBFx = 1\r\n"},
        {"pkg.py", "error Can't read pkg.py: Is a directory (os error 21)"},
        {"gone.py", "error Can't read gone.py: No such file or directory (os error 2)"},
        {"zero.py", "error Can't read zero.py: not a regular file (a character device)"},
        {"huge.py", "error Can't read huge.py: larger than 8 MiB, more than a source file to edit"},
    };
    for (const auto& [path, expected] : files) {
        auto reply = call("read_file", {{"path", path}});
        EXPECT_EQ(reply ? "text " + reply->get<std::string>() : "error " + reply.error(), expected) << path;
    }
}

TEST_F(ProjectFiles, WritesReplaceTheWholeFileAndKeepItsPermissions) {
    // The old text is longer than the new one, so a write that failed to drop the rest would leave
    // a visible tail.
    write_all(root / "main.py", "old text that is longer\n");
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so
    // replacing the file without carrying its mode over would be noticed.
    std::filesystem::permissions(root / "main.py", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_read);
    open();
    EXPECT_EQ(call("write_file", {{"path", "main.py"}, {"content", "new\n"}}), Reply(nullptr));
    EXPECT_EQ(read_all(root / "main.py"), "new\n");
    EXPECT_EQ(std::filesystem::status(root / "main.py").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // A missing file is created, and empty content is a valid write rather than nothing to do.
    EXPECT_EQ(call("write_file", {{"path", "fresh.py"}, {"content", ""}}), Reply(nullptr));
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "fresh.py"));
    // No folders are made for a write.
    EXPECT_EQ(call("write_file", {{"path", "lib/new.py"}, {"content", "x"}}),
              std::unexpected(std::string("Can't save lib/new.py: No such file or directory (os error 2)")));
    EXPECT_EQ(call("write_file", {{"path", "../escape.py"}, {"content", "x"}}),
              std::unexpected(std::string("../escape.py is not in the project directory")));
    // The error text alone would not show whether something was written before the refusal.
    EXPECT_FALSE(std::filesystem::exists(folder / "escape.py"));
}

TEST_F(ProjectFiles, WritesFollowLinksThatStayInsideHoweverTheyAreWritten) {
    write_all(root / "main.py", "old\n");
    write_all(root / "src" / "a.py", "old\n");
    write_all(folder / "outside.py", "outside\n");
    // The target is the text stored in the link, while lands is where the write must arrive. A
    // ".." that is refused in a command's path is fine in a link's target: "../blink/main.py"
    // leaves the project and comes back, so only the resolved place counts.
    struct Case {
        const char* link;
        std::string target;
        // Where the text lands, relative to the project; empty when the write is refused.
        const char* lands;
    } cases[] = {
        {"relative.py", "main.py", "main.py"},
        {"absolute.py", (root / "src" / "a.py").string(), "src/a.py"},
        {"out_and_back.py", "../blink/main.py", "main.py"},
        {"through_folder.py", "src/../src/a.py", "src/a.py"},
        {"dangling.py", "src/new.py", "src/new.py"},
        {"linked_folder/a.py", (root / "src").string(), "src/a.py"},
        {"leaves.py", "../outside.py", ""},
        {"leaves_absolute.py", (folder / "outside.py").string(), ""},
    };
    for (const auto& test : cases) {
        // Only the first part of the path is the link: "linked_folder/a.py" makes the link
        // "linked_folder", and for the other cases the first part is the whole name.
        std::filesystem::path link = root / std::filesystem::path(test.link).begin()->string();
        std::filesystem::create_symlink(test.target, link);
    }
    open();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.link);
        // The cases share their targets, so each starts from the old text again; otherwise a write
        // that did nothing could pass on an earlier case's "new". Removing new.py makes
        // dangling.py dangle, and removing a missing file is no error.
        write_all(root / "main.py", "old\n");
        write_all(root / "src" / "a.py", "old\n");
        std::filesystem::remove(root / "src" / "new.py");
        auto reply = call("write_file", {{"path", test.link}, {"content", "new\n"}});
        std::string answer = reply ? reply->dump() : reply.error();
        if (*test.lands == '\0') {
            EXPECT_EQ(answer, std::string(test.link) + " is not in the project directory");
            continue;
        }
        EXPECT_EQ(answer, "null");
        EXPECT_EQ(read_all(root / test.lands), "new\n");
        // Replacing the file at the link's own path would turn the link into a regular file; the
        // target has to be replaced instead.
        EXPECT_TRUE(std::filesystem::is_symlink(root / std::filesystem::path(test.link).begin()->string()));
    }
    // Checked after all cases, because two of the links point at this file and neither refused
    // write may touch it.
    EXPECT_EQ(read_all(folder / "outside.py"), "outside\n");
}

TEST_F(ProjectFiles, AFullDiskLeavesTheOldFileWhole) {
    std::filesystem::create_directories(root);
    // Mounting needs privileges the test may not have, so it is skipped then. root has to exist
    // first as the mount point, and the files are written afterwards because a mount hides what
    // lay below it.
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "), so a write that runs out of space is not tried";
    // The destructor unmounts on every way out, a failed ASSERT included, and before the fixture
    // is destroyed with its temporary folder. MNT_DETACH works even while something in the mount
    // is still open.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{root};

    write_all(root / "main.py", "import korvo\n");
    open();
    {
        // Flushing after each block makes a full disk end the loop at once instead of leaving the
        // failure in the stream's buffer. The inner scope closes the file before the write under
        // test.
        std::ofstream filler(root / "filler", std::ios::binary);
        std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    // The new text would need half of the 128 KiB disk, which the filler has used up. Truncating
    // main.py before writing would lose the old text here.
    auto reply = call("write_file", {{"path", "main.py"}, {"content", std::string(64 * 1024, 'x')}});
    EXPECT_EQ(reply,
              std::unexpected(std::string("Can't save main.py: No space left on device (os error 28)")));
    EXPECT_EQ(read_all(root / "main.py"), "import korvo\n");
    // The folder's names are compared to show that the failed write left no temporary file behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blink.kpj", "filler", "main.py"}));
}

TEST_F(ProjectFiles, APathWithANulByteIsRefusedNotCutShort) {
    write_all(root / "main.py", "keep\n");
    open();
    // The NUL is added as a one-character std::string because a plain literal would end at it. Cut
    // short there, the name would be the existing main.py.
    const std::string nul = "main.py" + std::string(1, '\0') + ".bak";
    const std::string error = "file name contained an unexpected NUL byte";
    EXPECT_EQ(call("read_file", {{"path", nul}}), std::unexpected("Can't read " + nul + ": " + error));
    EXPECT_EQ(call("write_file", {{"path", nul}, {"content", "lost"}}),
              std::unexpected("Can't save " + nul + ": " + error));
    EXPECT_EQ(call("create_file", {{"path", nul}}), std::unexpected("Can't create " + nul + ": " + error));
    // The added ".py" gets the path past the Python-only check, so that the NUL is what refuses
    // it.
    EXPECT_EQ(call("read_source", {{"path", (root / nul).string() + ".py"}}),
              std::unexpected("Can't read " + (root / nul).string() + ".py: " + error));
    // Cut at the NUL, this would be the valid project file, so opening it would wrongly succeed.
    EXPECT_EQ(
        call("open_project", {{"path", (root / "blink.kpj").string() + std::string(1, '\0')}}),
        std::unexpected("Can't open " + (root / "blink.kpj").string() + std::string(1, '\0') + ": " + error));
    EXPECT_EQ(read_all(root / "main.py"), "keep\n");
}

TEST_F(ProjectFiles, CreatesEmptyFilesAndTheirFoldersButNothingTwice) {
    // A plain file where a folder would be needed, for the "notes/a.py" case.
    write_all(root / "notes", "");
    std::filesystem::create_directories(root / "lib");
    std::filesystem::create_symlink(root / "missing", root / "dangling.py");
    // Reached through a folder link by absolute path, a dangling link is still not followed.
    std::filesystem::create_directory_symlink(root / "lib", root / "linked_lib");
    std::filesystem::create_symlink(root / "missing", root / "lib" / "dangling.py");
    open();
    // Neither src nor drivers exists yet, so both levels are made, unlike for write_file.
    EXPECT_EQ(call("create_file", {{"path", "src/drivers/uart.py"}}), Reply(nullptr));
    EXPECT_EQ(std::filesystem::file_size(root / "src" / "drivers" / "uart.py"), 0u);

    // A folder or a dangling link counts as existing, though no file could be opened there. The
    // long name is 303 bytes, over the usual limit of 255 for one name, so the failure comes from
    // creating the file itself.
    const std::pair<std::string, std::string> cases[] = {
        {"src/drivers/uart.py", "src/drivers/uart.py already exists"},
        {"lib", "lib already exists"},
        {"dangling.py", "dangling.py already exists"},
        {"linked_lib/dangling.py", "linked_lib/dangling.py already exists"},
        {"notes/a.py",
         "Can't create directory " + (root / "notes").string() + ": Not a directory (os error 20)"},
        {std::string(300, 'n') + ".py",
         "Can't create " + std::string(300, 'n') + ".py: File name too long (os error 36)"},
        {"../up.py", "../up.py is not in the project directory"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(call("create_file", {{"path", path}}), std::unexpected(expected)) << path;
    // Creating a file through either dangling link would have made this target.
    EXPECT_FALSE(std::filesystem::exists(root / "missing"));
}

} // namespace
