// Saving and reading files: replacing a file survives long names, closed folders, a kill and a
// failed flush; reading refuses what is not a regular file of a sensible size.

#include "platform/files.h"
#include "platform/unique_fd.h"

#include "project/files.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <utility>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform = korvo_studio_lib::platform;
namespace project = korvo_studio_lib::project;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::read_all;
using korvo_studio_lib::testing::write_all;

namespace {

// The child's exit status when its result begins with "skip: ". in_child checks only that the
// child exited, so the tests tell a skip by the text and not by this number.
constexpr int SKIP = 77;

// Runs work in a child process and answers what it printed to its pipe, or why it could not run
// (a line beginning "skip: ").
std::string in_child(const std::function<std::string()>& work)
{
    int pipe_fds[2];
    // Made before the fork, so that parent and child both hold its ends.
    if (::pipe(pipe_fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Whatever work changes in its process (the flush hook, the user, the mounts) ends with
        // the child and can't reach the next case. The child leaves through _exit, so destructors
        // of objects copied from the test, a TempDir among them, do not run here. Expectations
        // belong in the parent: the child's only answer is this text.
        std::string result = work();
        (void)!::write(pipe_fds[1], result.data(), result.size());
        ::_exit(result.starts_with("skip: ") ? SKIP : 0);
    }
    ::close(pipe_fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t count;
    // Ends at end of file, which comes once no process holds the write end; had the parent kept
    // its own copy open, this would wait for ever. Reading comes before waitpid because a child
    // with more text than the pipe holds could not finish until someone reads.
    while ((count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(count));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A killed child gives no usable text, so the raw wait status is answered. For a death by
    // SIGKILL that is the signal's number, 9, which gives "the child did not exit: status 9".
    if (!WIFEXITED(status))
        return "the child did not exit: status " + std::to_string(status);
    return result;
}

// Turns the outcome of a save into one string, which can cross the pipe of in_child and be
// compared with a table of expected texts.
std::string saved(const std::filesystem::path& path, std::string_view content)
{
    auto written = platform::replace_file(path, content);
    return written ? "saved" : "error: " + written.error();
}

// A mount namespace of the calling (child) process's own, where root may mount; or why not.
std::string own_mount_namespace()
{
    // Root gets the namespace directly. Another user first needs a user namespace in which it
    // counts as root, and its ids are read before entering one, because inside an unmapped id
    // reads as the overflow id.
    if (::unshare(CLONE_NEWNS) != 0) {
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("skip: no mount namespace here (") + std::strerror(errno) + ")";
        // The kernel takes a gid_map from an unprivileged process only after setgroups was denied,
        // so this line has to come first. Each map has one entry: with uid 1000, "0 1000 1" makes
        // id 0 inside stand for 1000 outside, for a range of one id.
        write_all("/proc/self/setgroups", "deny");
        write_all("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_all("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Where "/" is mounted shared, the mounts made next would also appear in the namespace of the
    // test process. MS_REC applies this to the mounts below "/" too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: mounts cannot be made private here (") + std::strerror(errno) + ")";
    return "";
}

// Mounts a file or folder on itself, which makes it a mount point with flags of its own; a rename
// over a mount point is refused. A plain bind leaves out mounts that lie below the path, and
// MS_REC in flags takes them along.
std::string bind(const std::filesystem::path& path, unsigned long flags = 0)
{
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | flags, nullptr) != 0)
        return std::string("skip: cannot bind-mount here (") + std::strerror(errno) + ")";
    return "";
}

// Needs a path that bind has already made a mount point. Together with MS_REMOUNT, MS_BIND changes
// the flags of this one mount, so the file system elsewhere and the mounts below this one stay
// writable.
std::string read_only(const std::filesystem::path& path)
{
    if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return std::string("skip: cannot make a mount read-only here (") + std::strerror(errno) + ")";
    return "";
}

// Every name in a folder, hidden ones included.
std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order; sorted, the names can be compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// What the project tree would show of a folder.
std::vector<std::string> listed(const std::filesystem::path& folder)
{
    // A failed listing comes back as a single name beginning "error: ", so a comparison with the
    // expected names fails and shows the reason.
    std::size_t counter = 0;
    std::vector<std::string> names;
    auto nodes = project::list_tree(folder, "", "", counter, folder);
    if (!nodes)
        return {"error: " + nodes.error()};
    for (const auto& node : *nodes)
        names.push_back(node.path);
    return names;
}

// The permission bits with set-user-id, set-group-id and sticky, without the file type. The
// structure starts zeroed, so a missing file gives 0.
mode_t mode_of(const std::filesystem::path& path)
{
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Puts another function behind the process-wide flush hook for the life of the object and restores
// the previous one at the end of the scope, also when an ASSERT leaves the test early. The hook is
// a plain function pointer, so a lambda given here can't capture anything. Tests that save in a
// child assign the hook directly, since that copy ends with the child.
class FlushReplaced {
  public:
    explicit FlushReplaced(int (*flush)(int)) : previous_(platform::flush_to_disk) { platform::flush_to_disk = flush; }
    ~FlushReplaced() { platform::flush_to_disk = previous_; }
    // A second object with the same previous function would restore the hook while the first still
    // counts on its replacement.
    FlushReplaced(const FlushReplaced&) = delete;
    FlushReplaced& operator=(const FlushReplaced&) = delete;

  private:
    int (*previous_)(int);
};

TEST(ReplaceFile, SavesWhereverTheFileItselfMayBeWritten) {
    // 252 letters and the 3 bytes of ".py". A temporary file named by adding anything to this name
    // would be too long to create.
    const std::string long_name = std::string(252, 'n') + ".py"; // 255 bytes, the most a name may have
    struct Case {
        const char* what;
        std::string name;
        bool exists;
        // Closes the folder in the child that saves; answers "" or why it cannot ("skip: ...").
        std::function<std::string(const std::filesystem::path& folder, const std::filesystem::path& file)> close;
        std::string expected;
    };
    // Makes the folder unwritable for the process that will save, while the file stays writable
    // for it. An ordinary user just loses the write bit on the folder; for root, whom mode bits
    // don't stop, the file goes to another user and the child becomes that user.
    auto not_writable = [](const std::filesystem::path& folder, const std::filesystem::path& file) -> std::string {
        if (::geteuid() != 0) {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove);
            return "";
        }
        // Root may write any folder; someone else may not write this one.
        if (::chown(file.c_str(), 65534, 65534) != 0 || ::chmod(folder.c_str(), 0755) != 0 ||
            ::chmod(folder.parent_path().c_str(), 0755) != 0)
            return "skip: cannot hand the file to another user";
        // The group goes first: once setuid has given up root, setgid to another group would be
        // refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return "skip: cannot become another user";
        // The two chmod calls open the project folder and its parent, but a folder further up may
        // still bar the new user. The save would then fail for a reason this case is not about.
        if (::access(folder.c_str(), X_OK) != 0)
            return "skip: the temporary folder is closed to other users";
        return "";
    };
    // Runs the steps in order and stops at the first that answers a text, which becomes the answer
    // of the whole. The order matters: a namespace before any mount, and a bind before it is made
    // read-only.
    auto mount_steps = [](std::initializer_list<std::function<std::string()>> steps) {
        for (const auto& step : steps)
            if (auto failed = step(); !failed.empty())
                return failed;
        return std::string();
    };
    auto read_only_folder = [&](const std::filesystem::path& folder, const std::filesystem::path&) {
        return mount_steps({own_mount_namespace, [&] { return bind(folder); }, [&] { return read_only(folder); }});
    };
    // The file stays writable through its own mount inside the read-only one.
    auto read_only_folder_writable_file = [&](const std::filesystem::path& folder, const std::filesystem::path& file) {
        // The file is bound first, then its folder with MS_REC, which carries the file's mount
        // into the new view of the folder. The read-only remount touches the folder's mount alone.
        // Without MS_REC the path would lead to the file inside the read-only mount.
        return mount_steps({own_mount_namespace, [&] { return bind(file); }, [&] { return bind(folder, MS_REC); },
                            [&] { return read_only(folder); }});
    };
    auto file_on_its_own_mount = [&](const std::filesystem::path&, const std::filesystem::path& file) {
        // The folder takes new files as usual, but a rename onto the mounted file fails, so the
        // save has to reach the file another way.
        return mount_steps({own_mount_namespace, [&] { return bind(file); }});
    };
    auto open = [](const std::filesystem::path&, const std::filesystem::path&) { return std::string(); };
    const Case cases[] = {
        {"a new file with a 255-byte name", long_name, false, open, "saved"},
        {"a file with a 255-byte name", long_name, true, open, "saved"},
        {"a writable file in a folder the user may not write", "main.py", true, not_writable, "saved"},
        {"a writable file in a read-only bind of its folder", "main.py", true, read_only_folder_writable_file,
         "saved"},
        {"a file mounted on its own", "main.py", true, file_on_its_own_mount, "saved"},
        {"a new file in a read-only folder", "main.py", false, read_only_folder,
         "error: Read-only file system (os error 30)"},
    };
    // Fixes the mode a new file gets: 0666 without the bits of 027 is 0640. An existing file is
    // set to 0604, which this mask would not produce, so a replacement that lost the old mode
    // shows up.
    mode_t previous_mask = ::umask(027);
    std::string skipped;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TempDir temporary;
        std::filesystem::path folder = temporary / "project";
        std::filesystem::path file = folder / test.name;
        std::filesystem::create_directories(folder);
        if (test.exists) {
            // Longer than the new text, so that a write in place that did not cut the file would
            // leave a tail for read_all to find.
            write_all(file, "old text that is longer than the new\n");
            ::chmod(file.c_str(), 0604);
        }
        std::string result = in_child([&] {
            if (auto closed = test.close(folder, file); !closed.empty())
                return closed;
            // Taken after close, because not_writable may itself hand the file to another user;
            // the owner to be kept is the one just before the save.
            struct stat before {};
            ::stat(file.c_str(), &before);
            std::string outcome = saved(file, "new\n");
            struct stat after {};
            ::stat(file.c_str(), &after);
            if (test.exists && after.st_uid != before.st_uid)
                outcome += " (the owner changed)";
            return outcome;
        });
        // The reason is noted without the 6 characters of "skip: ", and the remaining cases still
        // run.
        if (result.starts_with("skip: ")) {
            skipped += std::string(skipped.empty() ? "" : "; ") + test.what + ": " + result.substr(6);
            continue;
        }
        EXPECT_EQ(result, test.expected);
        if (test.expected == "saved") {
            EXPECT_EQ(read_all(file), "new\n");
            EXPECT_EQ(mode_of(file), test.exists ? 0604 : 0640);
            // Nothing is left beside the file, hidden or not.
            EXPECT_EQ(names_in(folder), std::vector<std::string>{test.name});
        } else {
            // The file did not exist before, so a refused save must leave the folder empty, with
            // no temporary file either.
            EXPECT_EQ(names_in(folder), std::vector<std::string>{});
        }
    }
    ::umask(previous_mask);
    // Comes last because it ends the test. A failure recorded by an earlier case still makes the
    // test fail.
    if (!skipped.empty())
        GTEST_SKIP() << "not tried here: " << skipped;
}

TEST(ReplaceFile, AKillDuringTheSaveLeavesTheOldTextAndNothingInTheTree) {
    TempDir folder;
    write_all(folder / "main.py", "old\n");
    // Killed at the worst moment: the whole new text is in the temporary file, not yet renamed.
    std::string result = in_child([&] {
        // The signal ends the child inside the flush, so the return only satisfies the function's
        // type. The hook of the test process stays as it was.
        platform::flush_to_disk = [](int) {
            ::kill(::getpid(), SIGKILL);
            return 0;
        };
        // 2 << 20 is 2097152 bytes, 2 MiB.
        return saved(folder / "main.py", std::string(2 << 20, 'x'));
    });
    EXPECT_EQ(result, "the child did not exit: status " + std::to_string(SIGKILL));
    EXPECT_EQ(read_all(folder / "main.py"), "old\n");
    // Asks the project listing and not names_in: the temporary file may still lie in the folder,
    // but the tree must not show it.
    EXPECT_EQ(listed(folder.path()), std::vector<std::string>{"main.py"});
}

TEST(ReplaceFile, TheNextSaveClearsWhatAKilledSaveLeft) {
    TempDir folder;
    write_all(folder / "main.py", "old\n");
    std::string result = in_child([&] {
        platform::flush_to_disk = [](int) {
            ::kill(::getpid(), SIGKILL);
            return 0;
        };
        return saved(folder / "main.py", "lost\n");
    });
    ASSERT_EQ(result, "the child did not exit: status " + std::to_string(SIGKILL));
    // main.py and the temporary file. If the killed save had left nothing, the clean-up checked
    // below would prove nothing, hence ASSERT.
    ASSERT_EQ(names_in(folder.path()).size(), 2u) << "the killed save left its temporary file";
    // Runs in the test process, where the hook was never replaced, so this save goes through to
    // its end.
    EXPECT_EQ(saved(folder / "main.py", "new\n"), "saved");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"main.py"});
    EXPECT_EQ(read_all(folder / "main.py"), "new\n");
}

// The folder another save cleans while this one flushes.
int cleaned_folder = -1;

TEST(ReplaceFile, ASaveInProgressKeepsItsTemporaryFileFromAnotherSavesCleanUp) {
    TempDir folder;
    write_all(folder / "main.py", "old\n");
    platform::UniqueFd fd(::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    cleaned_folder = fd.get();
    // Plays a second save's clean-up at the moment the first has its temporary file written but
    // not yet in place. The real fsync follows, so the save goes on as usual and would fail if its
    // file had been removed.
    FlushReplaced cleaning([](int file) {
        platform::remove_save_leftovers(cleaned_folder);
        return ::fsync(file);
    });
    EXPECT_EQ(saved(folder / "main.py", "new\n"), "saved");
    EXPECT_EQ(read_all(folder / "main.py"), "new\n");
}

TEST(ReplaceFile, AFailedFlushIsReportedAndKeepsTheOldFile) {
    TempDir folder;
    write_all(folder / "main.py", "old\n");
    // Fails the way fsync does, with -1 and errno set. EIO is 5 on Linux, and the expected message
    // carries both its text and that number.
    FlushReplaced failing([](int) {
        errno = EIO;
        return -1;
    });
    EXPECT_EQ(saved(folder / "main.py", "new\n"), "error: Input/output error (os error 5)");
    EXPECT_EQ(read_all(folder / "main.py"), "old\n");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"main.py"});
}

// A save reports success only once the file's new bytes were flushed, whichever way it was written.
TEST(ReplaceFile, TheSavedTextIsFlushedToDiskBeforeTheSaveSucceeds) {
    struct Case {
        const char* what;
        std::function<std::string(const std::filesystem::path& file)> prepare;
    };
    const Case cases[] = {
        {"replaced through a new file", [](const std::filesystem::path&) { return std::string(); }},
        // The file cannot be renamed over, so it is written in place.
        {"written in place", [](const std::filesystem::path& file) {
             // The bind makes main.py a mount point, which a rename can't replace. Its inode
             // therefore stays the same through the save.
             if (auto failed = own_mount_namespace(); !failed.empty())
                 return failed;
             return bind(file);
         }},
    };
    std::string skipped;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TempDir folder;
        const std::filesystem::path file = folder / "main.py";
        write_all(file, "old text that is longer than the new\n");
        const std::string content = "new\n";
        std::string result = in_child([&] {
            if (auto prepared = test.prepare(file); !prepared.empty())
                return prepared;
            // The file (inode) and its size at each flush.
            static std::vector<std::pair<ino_t, off_t>> flushes;
            // Records what is being flushed and answers success without touching the disk.
            platform::flush_to_disk = [](int fd) {
                struct stat status {};
                ::fstat(fd, &status);
                flushes.emplace_back(status.st_ino, status.st_size);
                return 0;
            };
            std::string outcome = saved(file, content);
            struct stat after {};
            ::stat(file.c_str(), &after);
            // Looks for a flush of the very file that now bears the name, at its final size of 4
            // bytes. A rename brings in the temporary file's inode; a write in place keeps the old
            // one. A flush made too early, with the file still at the old 37 bytes or already cut
            // to 0, does not match.
            bool flushed = std::find(flushes.begin(), flushes.end(),
                                     std::pair{after.st_ino, static_cast<off_t>(content.size())}) != flushes.end();
            return outcome + (flushed ? ", flushed" : ", never flushed as it now is");
        });
        if (result.starts_with("skip: ")) {
            skipped += std::string(skipped.empty() ? "" : "; ") + test.what + ": " + result.substr(6);
            continue;
        }
        EXPECT_EQ(result, "saved, flushed");
        EXPECT_EQ(read_all(file), content);
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not tried here: " << skipped;
}

TEST(ReadFile, RefusesWhatIsNotARegularFileOfAnEditableSize) {
    TempDir folder;
    // The link is followed to a device that never reaches an end, so reading until end of file
    // would not finish.
    std::filesystem::create_symlink("/dev/zero", folder / "zero.py");
    // Opening a FIFO to read normally waits for a writer, and none comes here; a reader that
    // blocked would hang the test.
    ASSERT_EQ(::mkfifo((folder / "pipe.py").c_str(), 0644), 0);
    std::filesystem::create_directories(folder / "package.py");
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (folder / "socket.py").string();
    // Strictly less, which leaves room for the terminating zero that strcpy writes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // The socket call of the system, not the mount helper above. It creates the socket's entry in
    // the folder.
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Sparse, so the sizes cost no disk.
    auto sized = [&](const char* name, std::size_t size) {
        write_all(folder / name, "");
        std::filesystem::resize_file(folder / name, size);
    };
    // The pair pins the limit from both sides: exactly MAX_READ_BYTES is read whole, one byte more
    // is refused.
    sized("largest.py", platform::MAX_READ_BYTES);
    sized("too_large.py", platform::MAX_READ_BYTES + 1);

    const std::pair<const char*, std::string> cases[] = {
        {"zero.py", "not a regular file (a character device)"},
        {"pipe.py", "not a regular file (a FIFO)"},
        {"socket.py", "not a regular file (a socket)"},
        {"package.py", "Is a directory (os error 21)"},
        {"too_large.py", "larger than 8 MiB, more than a source file to edit"},
        {"largest.py", "read " + std::to_string(platform::MAX_READ_BYTES) + " bytes"},
    };
    for (const auto& [name, expected] : cases) {
        auto content = platform::read_file(folder / name);
        EXPECT_EQ(content ? "read " + std::to_string(content->size()) + " bytes" : content.error(), expected) << name;
    }
    ::close(listening);
}

} // namespace
