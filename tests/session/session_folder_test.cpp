// The session's private folder on Linux, against the real file system.
#include "session_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ended_process.h"

using Nerix::Test::EndedProcess;
using Nerix::Test::StartTimeOf;

namespace {

// A temporary folder of the test's own, set as TMPDIR for its duration.
class TemporaryBase {
public:
    // mkdtemp makes the folder and writes its real name over the X's, so the pattern has to be a
    // writable array and not a pointer to a literal.
    TemporaryBase() {
        char pattern[] = "/tmp/nerix-folder-test-XXXXXX";
        path = mkdtemp(pattern);
        const char *saved = std::getenv("TMPDIR");
        // The old value is copied before setenv below replaces it, because the pointer from getenv
        // need not survive that call. hadTmpdir keeps an unset variable apart from one set to an
        // empty text, so the destructor can restore either state.
        savedTmpdir = saved != nullptr ? saved : "";
        hadTmpdir = saved != nullptr;
        setenv("TMPDIR", path.c_str(), 1);
    }
    // Puts the environment back before deleting the tree. The session variable is cleared as well,
    // since a test may have set it in this process and the next one would inherit it.
    ~TemporaryBase() {
        if (hadTmpdir) setenv("TMPDIR", savedTmpdir.c_str(), 1);
        else unsetenv("TMPDIR");
        unsetenv(Nerix::SessionFolderVariable);
        std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;

private:
    std::string savedTmpdir;
    bool hadTmpdir = false;
};

// Where this user's session folders go in a temporary folder.
std::string OwnFolder(const std::string &temporary) { return temporary + "/nerix-" + std::to_string(geteuid()); }

// lstat looks at the entry itself, so a link counts as existing even when its target is gone.
bool Exists(const std::string &path) {
    struct stat facts;
    return lstat(path.c_str(), &facts) == 0;
}

// The stream is a temporary: the file is written and closed by the end of the statement. The
// parent folder must exist already, as a failed open goes unnoticed here.
void Touch(const std::string &path) { std::ofstream(path) << "x"; }

TEST(SessionFolder, IsAPrivateFolderInTheTemporaryFolderAndGoesWithRemove) {
    TemporaryBase base;
    Nerix::SessionFolder folder;
    ASSERT_TRUE(folder.Create());
    EXPECT_TRUE(folder.Made());
    EXPECT_EQ(folder.Path().rfind(OwnFolder(base.path) + "/nerix-session-" + std::to_string(getpid()) + "-", 0), 0u)
        << folder.Path();
    struct stat facts;
    ASSERT_EQ(lstat(OwnFolder(base.path).c_str(), &facts), 0);
    EXPECT_TRUE(S_ISDIR(facts.st_mode));
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(folder.Path().c_str(), &facts), 0);
    EXPECT_TRUE(S_ISDIR(facts.st_mode));
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    EXPECT_EQ(facts.st_uid, geteuid());

    // What a document leaves there goes too; links are removed, not followed.
    const std::string path = folder.Path();
    const std::string outside = base.path + "/outside";
    mkdir(outside.c_str(), 0700);
    Touch(outside + "/keep");
    mkdir((path + "/deep").c_str(), 0700);
    mkdir((path + "/deep/er").c_str(), 0700);
    Touch(path + "/deep/er/file");
    Touch(path + "/file");
    symlink(outside.c_str(), (path + "/link-to-folder").c_str());
    symlink((outside + "/keep").c_str(), (path + "/deep/link-to-file").c_str());
    EXPECT_TRUE(folder.Remove());
    EXPECT_FALSE(folder.Exists());
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(outside + "/keep")) << "removal followed a link out of the folder";
}

TEST(SessionFolder, LeftoversOfEndedMakersGoAtTheNextCreate) {
    TemporaryBase base;
    const std::string own = OwnFolder(base.path);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const std::string ended = own + "/nerix-session-" + std::to_string(EndedProcess()) + "-1-00000000";
    const std::string reused = own + "/nerix-session-" + std::to_string(getpid()) + "-1-00000000";
    const std::string live = own + "/nerix-session-1-" + StartTimeOf(1) + "-00000000";  // init runs
    const std::string unrelated = own + "/nerix-sessions-of-somebody";
    // The render tool's folders of pages for standard output, by the same rules.
    const std::string endedPages = own + "/nerix-render-" + std::to_string(EndedProcess()) + "-1-00000000";
    const std::string livePages = own + "/nerix-render-1-" + StartTimeOf(1) + "-00000000";
    for (const std::string &path : {ended, reused, live, unrelated, endedPages, livePages}) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        Touch(path + "/inside");
    }
    const std::string openToOthers = own + "/nerix-session-" + std::to_string(EndedProcess()) + "-1-00000001";
    ASSERT_EQ(mkdir(openToOthers.c_str(), 0755), 0);
    chmod(openToOthers.c_str(), 0755);

    Nerix::SessionFolder folder;
    ASSERT_TRUE(folder.Create());
    EXPECT_FALSE(Exists(ended)) << "its maker has ended";
    EXPECT_FALSE(Exists(reused)) << "its maker's pid now belongs to another process";
    EXPECT_TRUE(Exists(live)) << "its maker still runs";
    EXPECT_TRUE(Exists(unrelated));
    EXPECT_TRUE(Exists(openToOthers)) << "not a private folder of ours: not ours to remove";
    EXPECT_FALSE(Exists(endedPages)) << "pages of a run that has ended";
    EXPECT_TRUE(Exists(livePages + "/inside")) << "pages of a run that still runs";
    folder.Remove();

    Nerix::SessionFolder pages;
    ASSERT_TRUE(pages.Create(Nerix::FolderKind::Pages));
    EXPECT_EQ(pages.Path().rfind(own + "/nerix-render-" + std::to_string(getpid()) + "-", 0), 0u) << pages.Path();
    pages.Remove();
}

// A start reads only the user's own folder: whatever others plant in a shared
// temporary folder (names by the hundred thousand cost every start a look
// each), even names of what would be our leftovers, is never looked at.
// When another user holds the own folder's name, sessions are made in the
// temporary folder itself, and the plant stays as it is.
TEST(SessionFolder, AStartReadsOnlyTheUsersOwnFolder) {
    TemporaryBase base;
    const std::string planted = base.path + "/nerix-session-" + std::to_string(EndedProcess()) + "-1-0000000a";
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    Touch(planted + "/inside");
    Nerix::SessionFolder folder;
    ASSERT_TRUE(folder.Create());
    EXPECT_TRUE(Exists(planted + "/inside")) << "the shared temporary folder was read";
    folder.Remove();

    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
    };
    const std::string elsewhere = base.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::vector<Case> cases = {
        {"a file", [](const std::string &path) { Touch(path); }},
        {"a link to a folder of ours", [&](const std::string &path) { symlink(elsewhere.c_str(), path.c_str()); }},
        {"a folder of another user",
         [](const std::string &path) {
             mkdir(path.c_str(), 0777);
             chmod(path.c_str(), 0777);
             if (chown(path.c_str(), 65534, 65534) != 0) {
                 // Not root: the folder stays ours, and this case shows nothing.
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string own = OwnFolder(base.path);
        std::system(("rm -rf '" + own + "'").c_str());
        c.plant(own);
        struct stat before;
        ASSERT_EQ(lstat(own.c_str(), &before), 0);
        if (geteuid() != 0 && S_ISDIR(before.st_mode)) continue;
        Nerix::SessionFolder made;
        ASSERT_TRUE(made.Create());
        EXPECT_EQ(made.Path().rfind(base.path + "/nerix-session-", 0), 0u) << made.Path();
        struct stat after;
        ASSERT_EQ(lstat(own.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_TRUE(Exists(planted + "/inside")) << "the shared temporary folder was swept";
        made.Remove();
    }
    std::system(("rm -rf '" + OwnFolder(base.path) + "'").c_str());
}

// Adopt() as a server started by this process runs it: in a child.
bool AdoptedInAChild(const std::string &expectedPath) {
    // The child gets a copy of the environment as it stands now, so the variables must be set
    // before this call. The test process is then the child's parent, as a client is its server's.
    pid_t child = fork();
    if (child == 0) {
        Nerix::SessionFolder folder;
        // _exit leaves without running destructors or exit handlers, so the child's folder object
        // cannot clean up what the parent still checks. Status 0 needs all three conditions,
        // including that an adopted folder does not count as made.
        _exit(folder.Adopt() && folder.Path() == expectedPath && !folder.Made() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal counts as not adopted.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct AdoptCase {
    const char *title;
    std::string name;   // in the temporary folder; empty for this process's session folder
    bool nameIt;        // SessionFolderVariable names the folder
    bool asTemporary;   // TMPDIR names it too
    mode_t mode;
    bool adopted;
};

// A server takes only a session folder made by the client that started it:
// a server told to adopt any other private folder ($HOME, ~/.ssh) removed it
// with all it held once its client died.
TEST(SessionFolder, AServerTakesOnlyTheSessionFolderItsClientMade) {
    // Pid and true start time of this process, the part of the name that identifies the maker.
    // With it, the case with one character too many can fail only for its ending.
    const std::string self = std::to_string(getpid()) + "-" + StartTimeOf(getpid());
    const std::vector<AdoptCase> cases = {
        {"the client's, named twice", "", true, true, 0700, true},
        {"named, another temporary folder", "", true, false, 0700, false},
        {"only the temporary folder", "", false, true, 0700, false},
        {"open to others", "", true, true, 0755, false},
        {"a private folder that is no session folder", "given", true, true, 0700, false},
        {"the name with more behind it", "nerix-session-" + self + "-00000000x", true, true, 0700, false},
        {"made by another live process", "nerix-session-1-" + StartTimeOf(1) + "-00000000", true, true, 0700, false},
        {"the client's id with another start time", "nerix-session-" + std::to_string(getpid()) + "-1-00000000", true,
         true, 0700, false},
    };
    for (const AdoptCase &c : cases) {
        SCOPED_TRACE(c.title);
        TemporaryBase base;
        Nerix::SessionFolder made;
        std::string path;
        // An empty name takes a real folder from Create(). Any other is made by hand with a file
        // in it, whose survival is checked at the end.
        if (c.name.empty()) {
            ASSERT_TRUE(made.Create());
            path = made.Path();
        } else {
            path = base.path + "/" + c.name;
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            Touch(path + "/precious");
        }
        // Applies to both kinds of folder, so "open to others" turns a genuine session folder from
        // 0700 into 0755.
        chmod(path.c_str(), c.mode);
        if (c.nameIt) setenv(Nerix::SessionFolderVariable, path.c_str(), 1);
        // Set only after Create(), which places its folder by TMPDIR. Where this is skipped,
        // TMPDIR still names the base folder.
        if (c.asTemporary) setenv("TMPDIR", path.c_str(), 1);
        EXPECT_EQ(AdoptedInAChild(path), c.adopted);
        // The maker itself is no server of its own folder.
        Nerix::SessionFolder own;
        EXPECT_FALSE(own.Adopt());
        if (!c.name.empty()) {
            EXPECT_TRUE(Exists(path + "/precious"));
        }
    }
}

// A live session in another PID namespace sharing the temporary folder has
// a maker this process cannot see, so by its id it looks ended: its hold on
// the folder keeps it.
TEST(SessionFolder, AFolderHeldByALiveSessionIsNoLeftover) {
    TemporaryBase base;
    const std::string own = OwnFolder(base.path);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const std::string held = own + "/nerix-session-" + std::to_string(EndedProcess()) + "-1-00000002";
    const std::string unheld = own + "/nerix-session-" + std::to_string(EndedProcess()) + "-1-00000003";
    for (const std::string &path : {held, unheld}) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        Touch(path + "/inside");
    }
    int hold = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(hold, LOCK_SH), 0);
    Nerix::SessionFolder folder;
    ASSERT_TRUE(folder.Create());
    EXPECT_TRUE(Exists(held + "/inside")) << "a held folder was swept";
    EXPECT_FALSE(Exists(unheld)) << "a leftover nobody holds stays";
    close(hold);
    folder.Remove();
}

TEST(SessionFolder, ExportHandsTheFolderOnAndOverridesAreCleared) {
    TemporaryBase base;
    Nerix::SessionFolder folder;
    ASSERT_TRUE(folder.Create());
    const std::vector<std::string> entries = folder.EnvironmentEntries();
    EXPECT_EQ(entries, (std::vector<std::string>{"TMPDIR=" + folder.Path(),
                                                 std::string(Nerix::SessionFolderVariable) + "=" + folder.Path()}));
    // Export() has to put the entries into this process's own environment, since the child below
    // learns of the folder only by inheriting it.
    ASSERT_TRUE(folder.Export());
    EXPECT_TRUE(AdoptedInAChild(folder.Path()));

    setenv("GS_OPTIONS", "-dNOSAFER", 1);
    setenv("GS_LIB", "/somewhere", 1);
    setenv("GS_FONTPATH", "/elsewhere", 1);
    Nerix::ClearInterpreterOverrides();
    // A null pointer means the variable is gone, not merely set to an empty text.
    EXPECT_EQ(std::getenv("GS_OPTIONS"), nullptr);
    EXPECT_EQ(std::getenv("GS_LIB"), nullptr);
    EXPECT_EQ(std::getenv("GS_FONTPATH"), nullptr);
    folder.Remove();
}

}  // namespace
