// The client library as other programs use it: the order in which an empty
// server path is filled, and the C interface over the same library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nerix/client.h"
#include "nerix/client_c.h"
#include "server_path.h"
#include "session_support.h"

namespace {

using nerix::detail::SearchServer;
using nerix::detail::ServerSearchPlaces;
using Nerix::Test::TemporaryFolder;

// ASSERT_EQ only returns from the function it stands in, so a failure here marks the test as
// failed but the caller carries on. mkdir makes one level and refuses a path that exists, so the
// parent has to come first and each folder can be made only once.
void MakeFolder(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// The mode is set by chmod after the file is written, so the umask has no say in it and 0700 or
// 0600 is exactly what the search meets.
void MakeFile(const std::string &path, mode_t mode) {
    Nerix::Test::WriteFile(path, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A prefix with lib/ and bin/, a PATH folder, each may hold a server.
struct Layout {
    // Has to stay the first member: the paths below are initialised from it in declaration order.
    TemporaryFolder root{"layout"};
    std::string lib = root.Path() + "/lib";
    std::string bin = root.Path() + "/bin";
    std::string onPath = root.Path() + "/on-path";
    std::string recorded = root.Path() + "/recorded";
    Layout() {
        MakeFolder(lib);
        MakeFolder(bin);
        MakeFolder(onPath);
        MakeFolder(recorded);
    }
    // The library file named here is never created; only its folder matters. It yields two
    // candidates, nerix in lib/../bin and nerix in lib itself. recordedServers stays at its
    // default, so a test that wants recorded places adds them to the result.
    ServerSearchPlaces Places(const std::string &searchPath) const {
        ServerSearchPlaces places;
        places.libraryFile = lib + "/libnerix-client.so.2";
        places.installedRelative = "../bin";
        places.searchPath = searchPath;
        places.haveSearchPath = true;
        return places;
    }
};

// All four servers exist at the start. Each unlink removes the current winner, so the next search
// has to fall through to the following place, which proves the order one step at a time.
TEST(ServerSearch, TakesTheFirstThatExistsInstalledThenBesideTheLibraryThenRecordedThenPath) {
    Layout layout;
    MakeFile(layout.bin + "/nerix", 0700);
    MakeFile(layout.lib + "/nerix", 0700);
    MakeFile(layout.recorded + "/nerix", 0700);
    MakeFile(layout.onPath + "/nerix", 0700);
    ServerSearchPlaces places = layout.Places(layout.onPath);
    // What an installation recorded (Windows fills these): a relative one is
    // never used, a missing one is passed over.
    places.recordedServers = {"recorded/nerix", layout.recorded + "/missing", layout.recorded + "/nerix"};
    // The server in the installed place is reported with its folder resolved, without the
    // "/lib/../bin" detour, so the expected path goes through realpath too. The other places are
    // expected just as they were spelled. With a null buffer realpath allocates the result, hence
    // the free.
    char *resolved = realpath(layout.bin.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    std::string resolvedBin = resolved;
    free(resolved);

    EXPECT_EQ(SearchServer(places).found, resolvedBin + "/nerix");
    ASSERT_EQ(unlink((layout.bin + "/nerix").c_str()), 0);
    EXPECT_EQ(SearchServer(places).found, layout.lib + "/nerix");
    ASSERT_EQ(unlink((layout.lib + "/nerix").c_str()), 0);
    EXPECT_EQ(SearchServer(places).found, layout.recorded + "/nerix");
    // The relative recorded entry is not counted, and neither is the PATH folder, because the
    // search stops at its first hit.
    EXPECT_EQ(SearchServer(places).looked.size(), 4u);  // bin, lib, the missing one, the recorded one
    ASSERT_EQ(unlink((layout.recorded + "/nerix").c_str()), 0);
    EXPECT_EQ(SearchServer(places).found, layout.onPath + "/nerix");
}

// The working folder is baited: an empty entry or "." would find its nerix, and "relative" would
// find the one in the subfolder. A search that used any of these would return a path other than
// the one in onPath.
TEST(ServerSearch, PathEntriesThatAreNotAbsoluteAreNeverUsed) {
    Layout layout;
    TemporaryFolder working{"working"};
    MakeFile(working.Path() + "/nerix", 0700);
    MakeFolder(working.Path() + "/relative");
    MakeFile(working.Path() + "/relative/nerix", 0700);
    MakeFile(layout.onPath + "/nerix", 0700);
    char *current = get_current_dir_name();
    ASSERT_NE(current, nullptr);
    std::string previous = current;
    free(current);
    // The working directory belongs to the whole process. Both searches run before it is put back
    // and their results are checked only afterwards, so no failing assertion can return in between
    // and leave later tests in this folder.
    ASSERT_EQ(chdir(working.Path().c_str()), 0);

    // Empty entries (at the start, in the middle, at the end) mean the working
    // directory to a shell; here they mean nothing.
    ServerSearchPlaces places = layout.Places(":.:relative::" + layout.onPath + ":");
    nerix::detail::ServerSearch search = SearchServer(places);
    // The same kinds of entries without the absolute one, so there is nothing left to find.
    ServerSearchPlaces onlyRelative = layout.Places(":.:relative:");
    nerix::detail::ServerSearch none = SearchServer(onlyRelative);
    ASSERT_EQ(chdir(previous.c_str()), 0);

    EXPECT_EQ(search.found, layout.onPath + "/nerix");
    EXPECT_EQ(none.found, "");
    for (const std::string &candidate : none.looked) EXPECT_EQ(candidate[0], '/') << candidate;
}

// Four candidates are tried in turn: a file without execute permission in bin, a folder named
// nerix in lib, nothing at all in onPath, and at last a server that can run in the second PATH
// folder.
TEST(ServerSearch, SkipsWhatCannotRunAndAnUnknownLibraryPlace) {
    Layout layout;
    MakeFile(layout.bin + "/nerix", 0600);  // not executable
    MakeFolder(layout.lib + "/nerix");      // a folder
    TemporaryFolder second{"second"};
    MakeFile(second.Path() + "/nerix", 0700);
    ServerSearchPlaces places = layout.Places(layout.onPath + ":" + second.Path());
    nerix::detail::ServerSearch search = SearchServer(places);
    EXPECT_EQ(search.found, second.Path() + "/nerix");
    // Rejected candidates are listed along with the hit. This is an ASSERT because the indexed
    // reads below need the entries to be there.
    ASSERT_EQ(search.looked.size(), 4u);
    EXPECT_EQ(search.looked[1], layout.lib + "/nerix");
    EXPECT_EQ(search.looked[2], layout.onPath + "/nerix");

    // A library loaded through a relative path tells nothing.
    places.libraryFile = "lib/libnerix-client.so.2";
    places.searchPath = second.Path();
    search = SearchServer(places);
    EXPECT_EQ(search.found, second.Path() + "/nerix");
    // Neither the installed place nor the one beside the library is derived from a relative
    // library path, so the single PATH entry is the whole list.
    EXPECT_EQ(search.looked.size(), 1u);

    // searchPath still names a folder with a server that runs, so the flag alone switches PATH
    // off.
    places.haveSearchPath = false;
    EXPECT_EQ(SearchServer(places).found, "");
}

// Sets PATH for one test and puts it back.
class ScopedSearchPath {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    explicit ScopedSearchPath(const std::string &value) {
        const char *old = std::getenv("PATH");
        hadOld = old != nullptr;
        if (hadOld) previous = old;
        setenv("PATH", value.c_str(), 1);
    }
    // Runs as well when an ASSERT leaves the test early.
    ~ScopedSearchPath() {
        if (hadOld) setenv("PATH", previous.c_str(), 1);
        else unsetenv("PATH");
    }

private:
    // Tells an unset PATH from an empty one, so that the destructor restores the right one of the
    // two.
    bool hadOld = false;
    std::string previous;
};

// This test program lies in no folder with a server and has no installed
// prefix, so PATH decides: a link to the real server is found and runs.
TEST(ServerSearch, AnEmptyServerPathStartsTheServerFoundOnPath) {
    Nerix::Test::TestEnvironment();
    TemporaryFolder folder{"folder"};
    ASSERT_EQ(symlink(Nerix::Test::ServerPath().c_str(), (folder.Path() + "/nerix").c_str()), 0);
    ScopedSearchPath path(folder.Path());
    // The link is reported under its own path, not that of the server it points to.
    EXPECT_EQ(nerix::FindServer(), folder.Path() + "/nerix");

    std::string text;
    nerix::Callbacks callbacks;
    // The callback writes to text by reference, so text is declared before the client and outlives
    // it.
    callbacks.onText = [&text](const char *data, size_t length) { text.append(data, length); };
    nerix::Client client;
    ASSERT_TRUE(client.Start(nerix::ServerOptions(), callbacks)) << client.LastError();
    EXPECT_TRUE(client.Write("(found on PATH) print flush\n"));
    EXPECT_TRUE(client.Sync());
    client.Close();
    EXPECT_EQ(text, "found on PATH");
    EXPECT_TRUE(client.ExitStatus().exited);
    EXPECT_EQ(client.ExitStatus().exitCode, 0);
}

// PATH leads to an empty folder. The candidate that failed there must appear in the error text,
// and the client must look as if it had never been started.
TEST(ServerSearch, NoServerFoundFailsTheStartAndNamesWhereItLooked) {
    TemporaryFolder folder{"folder"};
    ScopedSearchPath path(folder.Path());
    nerix::Client client;
    EXPECT_FALSE(client.Start(nerix::ServerOptions(), nerix::Callbacks()));
    EXPECT_NE(client.LastError().find(folder.Path() + "/nerix"), std::string::npos) << client.LastError();
    EXPECT_EQ(client.ServerProcessId(), -1);
    EXPECT_FALSE(client.Running());
}

// The target of the user pointer that all three callbacks receive. It has to live until the
// session is closed.
struct CollectedSession {
    std::string text;
    std::vector<nerix_page> pages;
    int exits = 0;
    nerix_server_exit exit{};
};

// A handle on the tree's server, freed (which closes its session) after the test.
class CInterfaceSession : public Nerix::Test::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        client = nerix_client_new();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(nerix_client_set_server_path(client, Nerix::Test::ServerPath().c_str()));
    }
    // Also runs when SetUp failed, in which case client may still be null; nerix_client_free
    // accepts that.
    void TearDown() override { nerix_client_free(client); }
    nerix_client *client = nullptr;
};

TEST_F(CInterfaceSession, RunsASessionWithPlainCallbacksAndTheirUserPointer) {
    CollectedSession collected;
    // At 18 pixels per inch the page of 144 by 72 points, which is 2 by 1 inches, becomes 36 by 18
    // pixels, the size checked below.
    ASSERT_TRUE(nerix_client_set_capture_pages(client, 1, 18));
    // A lambda without captures converts to a plain C function pointer, so its state has to travel
    // through the user pointer.
    ASSERT_TRUE(nerix_client_set_text_callback(
        client,
        [](void *user, const char *text, size_t length) {
            static_cast<CollectedSession *>(user)->text.append(text, length);
        },
        &collected));
    ASSERT_TRUE(nerix_client_set_page_callback(
        client,
        [](void *user, const nerix_page *page) {
            nerix_page copy = *page;
            copy.rgb = nullptr;  // valid only during the call
            static_cast<CollectedSession *>(user)->pages.push_back(copy);
        },
        &collected));
    ASSERT_TRUE(nerix_client_set_exit_callback(
        client,
        [](void *user, const nerix_server_exit *exit) {
            static_cast<CollectedSession *>(user)->exits++;
            static_cast<CollectedSession *>(user)->exit = *exit;
        },
        &collected));
    ASSERT_TRUE(nerix_client_start(client)) << nerix_client_last_error(client);
    EXPECT_GT(nerix_client_server_process_id(client), 0);
    EXPECT_TRUE(nerix_client_running(client));

    const char document[] = "<< /PageSize [144 72] >> setpagedevice (one) print showpage (two) print showpage flush\n";
    // The terminating null of the array is not part of the document.
    EXPECT_TRUE(nerix_client_write(client, document, sizeof document - 1));
    EXPECT_TRUE(nerix_client_sync(client));
    // Closing here ends the session while collected still exists; TearDown frees the client only
    // after the locals of the test body are gone.
    nerix_client_close(client);

    EXPECT_EQ(collected.text, "onetwo");
    ASSERT_EQ(collected.pages.size(), 2u);
    EXPECT_EQ(collected.pages[1].number, 2);
    EXPECT_EQ(collected.pages[0].width, 36);
    EXPECT_EQ(collected.pages[0].height, 18);
    EXPECT_EQ(nerix_client_pages_captured(client), 2);
    // A count rather than a flag, so a second exit report would show.
    EXPECT_EQ(collected.exits, 1);
    EXPECT_TRUE(collected.exit.ended);
    nerix_server_exit exit;
    ASSERT_TRUE(nerix_client_exit_status(client, &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_FALSE(nerix_client_running(client));
}

TEST(CInterface, FailuresAreResultsWithTheirText) {
    nerix_client *client = nerix_client_new();
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(nerix_client_last_error(client), "");
    EXPECT_FALSE(nerix_client_add_environment(client, "NO_EQUALS_SIGN"));
    EXPECT_NE(std::string(nerix_client_last_error(client)).find("NAME=VALUE"), std::string::npos);

    // The setter accepts a path that does not exist; the start is what fails, and its text names
    // the path.
    ASSERT_TRUE(nerix_client_set_server_path(client, "/nonexistent/nerix"));
    EXPECT_FALSE(nerix_client_start(client));
    EXPECT_NE(std::string(nerix_client_last_error(client)).find("/nonexistent/nerix"), std::string::npos);
    EXPECT_FALSE(nerix_client_write(client, "x", 1));
    EXPECT_FALSE(nerix_client_sync(client));

    // After a failed start the options can be changed again. The bad server path is still set, yet
    // the new error speaks of the ring sizes.
    ASSERT_TRUE(nerix_client_set_ring_sizes(client, 1, 16384));
    EXPECT_FALSE(nerix_client_start(client));
    EXPECT_NE(std::string(nerix_client_last_error(client)).find("ring sizes"), std::string::npos);
    nerix_client_free(client);

    EXPECT_FALSE(nerix_client_start(nullptr));
    EXPECT_EQ(nerix_client_server_process_id(nullptr), -1);
    nerix_client_free(nullptr);
}

// Options set once the session runs would not be true of it.
TEST_F(CInterfaceSession, OptionsAreRefusedOnceTheSessionRuns) {
    ASSERT_TRUE(nerix_client_start(client)) << nerix_client_last_error(client);
    EXPECT_FALSE(nerix_client_set_capture_pages(client, 1, 72));
    EXPECT_NE(std::string(nerix_client_last_error(client)).find("before nerix_client_start"), std::string::npos);
    // A call that succeeds clears the text left by the refused one.
    EXPECT_TRUE(nerix_client_sync(client));
    EXPECT_STREQ(nerix_client_last_error(client), "");
}

// False for a missing path as well as for something that is not a folder.
bool IsFolder(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TEST_F(CInterfaceSession, CancelStopsARunningDocumentAndTheSessionFolderGoesWithTheSession) {
    // Before the start there is no session folder, and the length is 0.
    EXPECT_EQ(nerix_client_session_folder(client, nullptr, 0), 0u);
    ASSERT_TRUE(nerix_client_set_memory_limit(client, 1024ull * 1024 * 1024));
    ASSERT_TRUE(nerix_client_start(client)) << nerix_client_last_error(client);
    char folder[4096];
    size_t length = nerix_client_session_folder(client, folder, sizeof folder);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof folder);
    EXPECT_TRUE(IsFolder(folder)) << folder;

    // This document never finishes by itself, so the session can end only through the cancel.
    const char endless[] = "{ } loop\n";
    ASSERT_TRUE(nerix_client_write(client, endless, sizeof endless - 1));
    EXPECT_FALSE(nerix_client_cancel(client));  // it did not end on its own
    nerix_server_exit status;
    ASSERT_TRUE(nerix_client_exit_status(client, &status));
    EXPECT_TRUE(status.ended);
    EXPECT_FALSE(nerix_client_running(client));
    // The folder is gone when the cancel returns, with no close needed; the name was copied out
    // beforehand.
    EXPECT_FALSE(IsFolder(folder)) << folder;
}

// The text is kept apart because the detail pointer inside a copied nerix_failure must not be read
// after the callback.
struct CollectedFailures {
    std::vector<nerix_failure> failures;
    std::string detail;
};

TEST_F(CInterfaceSession, AServerThatEndsUnaskedReachesTheFailureCallback) {
    CollectedFailures collected;
    ASSERT_TRUE(nerix_client_set_failure_callback(
        client,
        [](void *user, const nerix_failure *failure) {
            CollectedFailures *collected = static_cast<CollectedFailures *>(user);
            collected->failures.push_back(*failure);
            collected->detail = failure->detail;  // valid only during the call
        },
        &collected));
    ASSERT_TRUE(nerix_client_start(client)) << nerix_client_last_error(client);
    // The start has to be asserted first: without a server the process id is -1, and kill would
    // take that as every process it may signal. SIGKILL cannot be caught, so the server gets no
    // chance to end in an orderly way.
    ASSERT_EQ(kill(static_cast<pid_t>(nerix_client_server_process_id(client)), SIGKILL), 0);
    ASSERT_TRUE(nerix_client_wait_for_exit(client, 20000));
    nerix_client_close(client);
    ASSERT_EQ(collected.failures.size(), 1u);
    EXPECT_EQ(collected.failures[0].kind, NERIX_FAILURE_SERVER_ENDED);
    EXPECT_EQ(collected.failures[0].page, 0);
    // 9 is the number of SIGKILL.
    EXPECT_NE(collected.detail.find("signal 9"), std::string::npos) << collected.detail;
    EXPECT_EQ(nerix_client_failures(client), 1);
}

TEST(CInterface, FindServerCopiesThePathOrSaysHowLongItIs) {
    TemporaryFolder folder{"folder"};
    MakeFile(folder.Path() + "/nerix", 0700);
    ScopedSearchPath path(folder.Path());
    std::string expected = folder.Path() + "/nerix";
    // A null buffer of size 0 asks for the length alone, which does not count the terminating
    // null.
    EXPECT_EQ(nerix_find_server(nullptr, 0), expected.size());
    char small[8];
    // Eight bytes hold the first seven characters and the null, while the result is still the full
    // length. A caller can tell a cut path by a result that is not below the buffer size.
    EXPECT_EQ(nerix_find_server(small, sizeof small), expected.size());
    EXPECT_EQ(std::string(small), expected.substr(0, sizeof small - 1));
    char buffer[4096];
    EXPECT_EQ(nerix_find_server(buffer, sizeof buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
}

}  // namespace
