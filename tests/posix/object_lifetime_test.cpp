// Lifetime, naming and privacy of named objects, across real processes.
#include "at_scope_exit.h"
#include "named_object.h"
#include "object_peer_driver.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace Nerix::Test {
namespace {

// No test may leave a file of ours behind in the object directory.
class NoLeftoversEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_EQ(SharedObjectsNamed(TestTag()).size(), 0u) << "object files left behind";
    }
};
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new NoLeftoversEnvironment);

enum class Ending { CloseHandle, NormalExit, Kill, KillUnreaped, Terminate };

struct LifetimeCase {
    const char *title;
    bool mapping;
    Ending ending;
};

bool OpenByName(bool mapping, const std::string &name, DWORD &error) {
    HANDLE handle = mapping ? OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str())
                            : OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    error = GetLastError();
    if (handle) CloseHandle(handle);
    return handle != nullptr;
}

// That the name goes with its last holder, however the holder ends, is in the
// Win32 case tables (tests/win32, group handles). Here: its file goes too, and
// a holder killed but not yet reaped, a zombie, holds nothing any more.
TEST(NamedObjects, TheFileGoesWithTheLastHolderAndAZombieHoldsNothing) {
    const LifetimeCase cases[] = {
        {"event, handle closed", false, Ending::CloseHandle},
        {"event, holder exits", false, Ending::NormalExit},
        {"event, holder killed", false, Ending::Kill},
        {"event, holder killed and still a zombie", false, Ending::KillUnreaped},
        {"event, holder terminates itself from a thread", false, Ending::Terminate},
        {"mapping, handle closed", true, Ending::CloseHandle},
        {"mapping, holder exits", true, Ending::NormalExit},
        {"mapping, holder killed", true, Ending::Kill},
        {"mapping, holder killed and still a zombie", true, Ending::KillUnreaped},
        {"mapping, holder terminates itself from a thread", true, Ending::Terminate},
    };
    for (const LifetimeCase &c : cases) {
        SCOPED_TRACE(c.title);
        std::string name = UniqueName("life");
        ObjectPeer peer;
        std::string create = c.mapping ? "create-mapping " + name + " 4096"
                                       : "create-event " + name + " 1 0";
        ASSERT_EQ(peer.Value(create), 0);
        if (c.mapping) {
            ASSERT_EQ(peer.Value("map 0"), 0);
        }
        EXPECT_EQ(SharedObjectsNamed(name).size(), 1u);

        switch (c.ending) {
        case Ending::CloseHandle: EXPECT_EQ(peer.Value("close 0"), 1); break;
        case Ending::NormalExit: peer.Finish(); break;
        case Ending::Kill: peer.Kill(); break;
        case Ending::KillUnreaped: peer.Kill(false); break;
        case Ending::Terminate:
            // TerminateProcess leaves with _exit: no exit hook gives the holds back.
            peer.Send("terminate-from-thread 0");
            EXPECT_TRUE(peer.WaitForExit(std::chrono::seconds(10))) << "the process did not end with exit code 0";
            break;
        }
        // Nobody removes a killed holder's file until a call meets its name:
        // this open, which must take a zombie for dead as well.
        DWORD error = 0;
        bool opened = OpenByName(c.mapping, name, error);
        if (c.ending == Ending::KillUnreaped) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
        EXPECT_EQ(SharedObjectsNamed(name).size(), 0u);
        peer.Reap();
    }
}

// fork() copies handles and views, not the parent's holds: a child that closes,
// unmaps and exits must leave the parent's objects alone.
TEST(NamedObjects, AForkedChildDoesNotGiveBackItsParentsHolds) {
    std::string name = UniqueName("fork");
    std::string mappingName = name + ".map";  // events and mappings share one namespace
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        mappingName.c_str());
    char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(event && mapping && view);
    pid_t child = fork();
    if (child == 0) {
        // The copies still work in the child...
        bool fine = SetEvent(event) && std::strcpy(view, "child") && UnmapViewOfFile(view) &&
                    CloseHandle(mapping);
        std::exit(fine ? 0 : 1);  // ...and its exit hook runs here
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_STREQ(view, "child");
    DWORD error = 0;
    EXPECT_TRUE(OpenByName(false, name, error)) << error;
    EXPECT_TRUE(OpenByName(true, mappingName, error)) << error;
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(OpenByName(true, mappingName, error));
}

TEST(NamedObjects, AKilledHoldersFileIsSweptByTheNextProcessToStart) {
    std::string name = UniqueName("swept");
    ObjectPeer holder;
    ASSERT_EQ(holder.Value("create-mapping " + name + " 4096"), 0);
    holder.Kill();
    // A new process that touches any other name clears the dead one's file.
    ObjectPeer next;
    ASSERT_EQ(next.Value("create-event " + UniqueName("other") + " 1 0"), 0);
    EXPECT_EQ(SharedObjectsNamed(name).size(), 0u);
}

// A remover that dies after marking an object gone but before removing its
// name (or that found no directory then) leaves a file no holder will ever
// close again: the next start-up sweep removes it.
TEST(NamedObjects, AFileMarkedGoneButStillNamedIsSweptByTheNextProcessToStart) {
    std::string name = UniqueName("marked");
    ObjectPeer holder;
    ASSERT_EQ(holder.Value("create-mapping " + name + " 4096"), 0);
    std::vector<std::string> files = SharedObjectsNamed(name);
    ASSERT_EQ(files.size(), 1u);
    std::string path = Posix::ObjectDirectoryPath() + "/" + files[0];
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *header = mmap(nullptr, sizeof(Posix::ObjectHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(header, MAP_FAILED);
    static_cast<Posix::ObjectHeader *>(header)->unlinked = 1;
    munmap(header, sizeof(Posix::ObjectHeader));
    holder.Kill();
    ObjectPeer next;  // its first named call sweeps
    ASSERT_EQ(next.Value("create-event " + UniqueName("other") + " 1 0"), 0);
    EXPECT_EQ(SharedObjectsNamed(name).size(), 0u) << "a file marked gone stays under its name";
}

// A holder in another PID namespace that shares the object directory has an
// id this process cannot see, so by its id it looks dead; the hold it keeps
// on the file tells the start-up sweep otherwise. Once it has ended, the
// next sweep removes the file.
TEST(NamedObjects, TheSweepLeavesTheObjectsOfALiveHolderInAnotherPidNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process in a PID namespace of its own";
    if (std::system("unshare --pid --fork --mount-proc true 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine lets no process make a PID namespace (unshare --pid failed)";
    const std::string name = UniqueName("namespaced");
    ObjectPeer elsewhere({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    ASSERT_EQ(elsewhere.Value("create-mapping " + name + " 4096"), 0);
    {
        ObjectPeer next;  // its first named call sweeps
        ASSERT_EQ(next.Value("create-event " + UniqueName("other") + " 1 0"), 0);
    }
    EXPECT_EQ(SharedObjectsNamed(name).size(), 1u) << "the sweep removed a live holder's object";
    elsewhere.Kill();  // and with the launcher the peer it started
    bool swept = false;
    for (int attempt = 0; attempt < 100 && !swept; ++attempt) {
        ObjectPeer after;
        ASSERT_EQ(after.Value("create-event " + UniqueName("other") + " 1 0"), 0);
        swept = SharedObjectsNamed(name).empty();
        if (!swept) usleep(50 * 1000);
    }
    EXPECT_TRUE(swept) << "an ended holder's object stays";
}

TEST(NamedObjects, AHolderKilledInsideTheObjectsLockDoesNotWedgeIt) {
    for (const char *kind : {"event", "mapping"}) {
        SCOPED_TRACE(kind);
        bool mapping = std::string(kind) == "mapping";
        std::string name = UniqueName("wedge");
        ObjectPeer first, second;
        ASSERT_EQ(first.Value(mapping ? "create-mapping " + name + " 4096"
                                      : "create-event " + name + " 1 0"),
                  0);
        ASSERT_EQ(second.Value(mapping ? "open-mapping " + name : "open-event " + name), 0);
        second.Send(std::string("crash-holding-lock 0 ") + kind);
        int status = second.Finish();  // it reads the command before end of input
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        DWORD error = 0;
        EXPECT_TRUE(OpenByName(mapping, name, error)) << error;  // the lock is recovered
        first.Finish();
        EXPECT_FALSE(OpenByName(mapping, name, error));  // and the dead holder was pruned
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

// A process with one descriptor left can open the object file but not read
// /proc; it must not take the live holder for dead and remove its object.
TEST(NamedObjects, AProcessOutOfDescriptorsRemovesNothing) {
    std::string name = UniqueName("starved");
    ObjectPeer holder, starved;
    ASSERT_EQ(holder.Value("create-event " + name + " 1 0"), 0);
    ASSERT_EQ(starved.Value("create-event " + UniqueName("warm") + " 1 0"), 0);
    ASSERT_EQ(starved.Value("starve-fds"), 0);
    starved.Ask("open-event " + name);  // may succeed or fail, but removes nothing
    DWORD error = 0;
    EXPECT_TRUE(OpenByName(false, name, error)) << error;
    EXPECT_EQ(SharedObjectsNamed(name).size(), 1u);
}

// Only root can put an entry into our object directory. Whatever it is, an
// opener refuses it and never follows it, and a creator replaces it.
TEST(NamedObjects, AnEntryThatIsNotOursUnderOurNameIsRefusedAndReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    // The entries a creator moved aside go also when an assertion ends the test early.
    AtScopeExit removeForeign([] {
        std::system(("rm -rf '" + Nerix::Posix::ObjectDirectoryPath() + "'/.foreign-" + std::to_string(getpid()) +
                     "-*")
                        .c_str());
    });
    std::string target = "/tmp/" + UniqueName("target");
    struct Plant {
        const char *title;
        std::function<bool(const std::string &)> plant;
        DWORD error;
    } plants[] = {
        {"a symlink", [&](const std::string &path) { return symlink(target.c_str(), path.c_str()) == 0; },
         ERROR_ACCESS_DENIED},
        {"a file others may read",
         [](const std::string &path) {
             int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
             return fd >= 0 && fchmod(fd, 0644) == 0 && close(fd) == 0;
         },
         ERROR_ACCESS_DENIED},
        {"another user's file",
         [](const std::string &path) {
             int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             return fd >= 0 && fchown(fd, 65534, 65534) == 0 && close(fd) == 0;
         },
         ERROR_ACCESS_DENIED},
        {"a file that is no object",
         [](const std::string &path) {
             int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             std::string garbage(8192, 'g');
             return fd >= 0 && write(fd, garbage.data(), garbage.size()) == 8192 && close(fd) == 0;
         },
         ERROR_INVALID_DATA},
        {"a directory", [](const std::string &path) { return mkdir(path.c_str(), 0700) == 0; },
         ERROR_ACCESS_DENIED},
        // Planted while the directory was open to others: no remove can take it.
        {"another user's directory with entries",
         [](const std::string &path) {
             if (mkdir(path.c_str(), 0755) != 0 || mkdir((path + "/inner").c_str(), 0755) != 0) return false;
             int fd = open((path + "/inner/file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
             return fd >= 0 && close(fd) == 0 && chown((path + "/inner/file").c_str(), 65534, 65534) == 0 &&
                    chown((path + "/inner").c_str(), 65534, 65534) == 0 && chown(path.c_str(), 65534, 65534) == 0;
         },
         ERROR_ACCESS_DENIED},
    };
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, UniqueName("directory").c_str());
    ASSERT_NE(made, nullptr) << GetLastError();  // the directory exists from here on
    CloseHandle(made);
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.title);
        std::string name = UniqueName("planted");
        std::string path = Nerix::Posix::ObjectDirectoryPath() + "/" + name;
        ASSERT_TRUE(p.plant(path));
        SetLastError(0);
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), p.error);
        struct stat facts;
        EXPECT_EQ(lstat(path.c_str(), &facts), 0);  // an opener leaves it where it was

        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(event, nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(lstat(path.c_str(), &facts), 0);
        EXPECT_TRUE(S_ISREG(facts.st_mode));
        EXPECT_EQ(facts.st_uid, geteuid());
        EXPECT_NE(access(target.c_str(), F_OK), 0);  // the symlink was not followed
        ObjectPeer peer;  // and the new object is the one others find
        EXPECT_EQ(peer.Value("open-event " + name), 0);
        EXPECT_TRUE(CloseHandle(event));
    }
}

// Where the objects live: a directory of ours that nobody else may enter, in
// the runtime directory when that is a private memory-backed one of ours.
TEST(NamedObjects, LiveInAPrivateDirectoryOfTheirOwn) {
    const std::string shared = "/dev/shm/nerix-" + std::to_string(geteuid());
    const std::string inMemory = "/dev/shm/" + UniqueName("runtime");
    const std::string onDisk = "/var/tmp/" + UniqueName("runtime");
    const char *saved = getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved ? saved : "";
    struct Case {
        const char *title;
        std::string runtime;  // made for the case; empty: the variable is unset
        mode_t mode;
        uid_t owner;
        std::string variable;
        std::string expected;
    } cases[] = {
        {"no runtime directory", "", 0700, geteuid(), "", shared},
        {"a private runtime directory", inMemory, 0700, geteuid(), inMemory, inMemory + "/nerix"},
        {"a runtime directory others may enter", inMemory, 0755, geteuid(), inMemory, shared},
        {"another user's runtime directory", inMemory, 0700, 65534, inMemory, shared},
        {"a relative runtime directory", inMemory, 0700, geteuid(), "relative", shared},
        {"a runtime directory on disk", onDisk, 0700, geteuid(), onDisk, shared},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        if (c.owner != geteuid() && geteuid() != 0) continue;
        if (c.runtime.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            ASSERT_EQ(mkdir(c.runtime.c_str(), c.mode), 0);
            ASSERT_EQ(chmod(c.runtime.c_str(), c.mode), 0);
            ASSERT_EQ(chown(c.runtime.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
            setenv("XDG_RUNTIME_DIR", c.variable.c_str(), 1);
        }
        EXPECT_EQ(Nerix::Posix::ObjectDirectoryPath(), c.expected);
        std::string name = UniqueName("where");
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(event, nullptr) << GetLastError();
        struct stat facts;
        ASSERT_EQ(lstat(c.expected.c_str(), &facts), 0);
        EXPECT_TRUE(S_ISDIR(facts.st_mode));
        EXPECT_EQ(facts.st_mode & 0777, 0700u);
        EXPECT_EQ(facts.st_uid, geteuid());
        EXPECT_EQ(access((c.expected + "/" + name).c_str(), F_OK), 0);
        {
            ObjectPeer peer;  // a process started with the same environment finds it
            EXPECT_EQ(peer.Value("open-event " + name), 0);
        }
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_NE(access((c.expected + "/" + name).c_str(), F_OK), 0);
        if (c.expected != shared) rmdir(c.expected.c_str());
        if (!c.runtime.empty()) rmdir(c.runtime.c_str());
    }
    if (saved) {
        setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

// Another user who makes our directory's name first in /dev/shm gets nothing
// of ours: it is never followed nor entered. Only root can remove it, so the
// objects live in a folder of the user's own instead (its cache folder here),
// and the message names the plant and the way out; without such a folder the
// objects are refused with the same message. The victim is a user of the
// test's own, so no other test is disturbed.
TEST(NamedObjects, ASquattedDirectoryIsNeverUsedAndTheUsersOwnFolderStandsIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    const uid_t victim = 40000 + static_cast<uid_t>(getpid() % 20000);
    const std::string directory = "/dev/shm/nerix-" + std::to_string(victim);
    const std::string target = "/tmp/" + UniqueName("squat-target");
    const std::string home = "/tmp/" + UniqueName("victim-home");
    // Each round removes its plant and home at its end; an assertion that ends
    // the test before then must not leave them on the machine.
    AtScopeExit removePlants([&] {
        std::error_code ignored;
        for (const std::string &path : {directory, target, home}) std::filesystem::remove_all(path, ignored);
    });
    struct Squat {
        const char *title;
        std::function<bool()> plant;
    } squats[] = {
        {"a directory of another user",
         [&] { return mkdir(directory.c_str(), 0777) == 0 && chown(directory.c_str(), 65534, 65534) == 0; }},
        {"a symlink to a directory",
         [&] { return mkdir(target.c_str(), 0777) == 0 && symlink(target.c_str(), directory.c_str()) == 0; }},
        {"a file", [&] {
             int fd = open(directory.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
             return fd >= 0 && close(fd) == 0;
         }},
    };
    for (const Squat &s : squats) {
        for (bool ownHome : {true, false}) {
            SCOPED_TRACE(std::string(s.title) + (ownHome ? ", with a home of the user's own" : ", without"));
            ASSERT_TRUE(s.plant());
            ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
            ASSERT_EQ(chown(home.c_str(), victim, victim), 0);
            int errors[2];
            ASSERT_EQ(pipe(errors), 0);
            pid_t child = fork();
            if (child == 0) {
                // Exit codes: 0 as expected; otherwise the step that went wrong.
                dup2(errors[1], 2);
                unsetenv("XDG_RUNTIME_DIR");
                unsetenv("XDG_CACHE_HOME");
                setenv("HOME", ownHome ? home.c_str() : "/", 1);
                if (setgid(victim) != 0 || setuid(victim) != 0) _exit(10);
                SetLastError(0);
                HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "squatted");
                if (!ownHome) {
                    if (event != nullptr) _exit(1);
                    if (GetLastError() != ERROR_ACCESS_DENIED) _exit(2);
                    if (CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "squatted")) _exit(3);
                    if (OpenEventA(EVENT_ALL_ACCESS, FALSE, "squatted") != nullptr) _exit(4);
                    _exit(0);
                }
                if (event == nullptr) _exit(5);
                if (Nerix::Posix::ObjectDirectoryPath() != home + "/.cache/nerix/objects") _exit(6);
                if (access((home + "/.cache/nerix/objects/squatted").c_str(), F_OK) != 0) _exit(7);
                HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, "squatted");
                if (again == nullptr) _exit(8);
                _exit(0);
            }
            close(errors[1]);
            std::string message;
            char buffer[512];
            for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
            close(errors[0]);
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_NE(message.find(directory), std::string::npos) << message;
            EXPECT_NE(message.find("As root, remove " + directory), std::string::npos) << message;
            struct stat facts;
            if (lstat(target.c_str(), &facts) == 0) {
                EXPECT_EQ(rmdir(target.c_str()), 0) << "something was made through the symlink";
            }
            if (lstat(directory.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) {
                EXPECT_EQ(rmdir(directory.c_str()), 0) << "something was made in the squatted directory";
            } else {
                unlink(directory.c_str());
            }
            std::system(("rm -rf '" + home + "'").c_str());
        }
    }
}

// That no racer sees a half-made object is in the Win32 case tables
// (tests/win32, group handles); here, that the race leaves no file behind.
TEST(NamedObjects, RacingCreatorsAndOpenersLeaveNoFileBehind) {
    std::string name = UniqueName("hammer");
    constexpr int Peers = 6;
    ObjectPeer peers[Peers];
    for (ObjectPeer &peer : peers) peer.Send("hammer " + name + " 600");
    for (ObjectPeer &peer : peers) peer.ReadLine();  // each has closed everything by its answer
    EXPECT_EQ(SharedObjectsNamed(name).size(), 0u);
}

// Names of any bytes, each an object of its own that another process finds,
// are in the Win32 case tables (tests/win32, group handles). Here: each stays
// one private file inside the object directory.
TEST(NamedObjects, NamesStayOneFileInsideTheObjectDirectoryAndPrivate) {
    const std::string tag = UniqueName("name");
    const std::string names[] = {
        tag + "../x", tag + "/a/b", "Global\\" + tag + "x", tag + "%41", tag + "A", tag + " \t\xff",
        tag + std::string(199 - tag.size(), 'n'),
    };
    const std::string directory = Nerix::Posix::ObjectDirectoryPath();
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(event, nullptr) << GetLastError();
        std::vector<std::string> files = SharedObjectsNamed(tag);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].find('/'), std::string::npos);
        struct stat facts;
        ASSERT_EQ(lstat((directory + "/" + files[0]).c_str(), &facts), 0);
        EXPECT_TRUE(S_ISREG(facts.st_mode));
        EXPECT_EQ(facts.st_mode & 0777, 0600u);
        EXPECT_EQ(facts.st_uid, geteuid());
        EXPECT_TRUE(CloseHandle(event));
    }
    EXPECT_EQ(SharedObjectsNamed(tag).size(), 0u);
}

// Names up to MAX_PATH are taken and a longer one refused as on Windows (the
// Win32 case tables, groups handles and bad-input). These escape to more than
// a file name holds; each still gets one file of its own, its escaped start
// and a digest of the whole name.
TEST(NamedObjects, ANameTooLongForOneFileNameGetsAFileOfItsOwn) {
    const std::string tag = UniqueName("long");
    const std::string names[] = {
        tag + std::string(258 - tag.size(), 'x') + "1",
        tag + std::string(258 - tag.size(), 'x') + "2",  // alike up to its last byte
        tag + std::string(90, '%'),
    };
    std::vector<HANDLE> made;
    for (const std::string &name : names) {
        made.push_back(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
        ASSERT_NE(made.back(), nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "two names share a file";
    }
    std::vector<std::string> files = SharedObjectsNamed(tag);
    EXPECT_EQ(files.size(), 3u);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        EXPECT_LE(file.size(), size_t{NAME_MAX});
        EXPECT_EQ(file.rfind(tag, 0), 0u);
        EXPECT_NE(file.find('~'), std::string::npos);
    }
    for (HANDLE event : made) EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(SharedObjectsNamed(tag).size(), 0u);
}

TEST(NamedObjects, AnotherUserCannotOpenThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    std::string name = UniqueName("private");
    std::string mappingName = name + ".map";
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        mappingName.c_str());
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mapping, nullptr);
    std::vector<std::string> files = SharedObjectsNamed(name);
    ASSERT_EQ(files.size(), 2u);
    const std::string directory = Nerix::Posix::ObjectDirectoryPath();

    pid_t child = fork();
    if (child == 0) {
        // Exit codes: 0 all refused; otherwise which step let the other user in.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        if (OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str())) _exit(1);
        if (OpenFileMappingA(FILE_MAP_READ, FALSE, mappingName.c_str())) _exit(2);
        for (const std::string &file : files) {
            if (open((directory + "/" + file).c_str(), O_RDONLY) >= 0) _exit(3);
            if (open(directory.c_str(), O_RDONLY | O_DIRECTORY) >= 0) _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(mapping));
}

}  // namespace
}  // namespace Nerix::Test
