// Shared by the tests of the server, the client, the renderer and the
// package: real server processes, a private registry root, and checks that
// nothing of a session is left behind.
#ifndef NERIX_TESTS_SESSION_SUPPORT_H
#define NERIX_TESTS_SESSION_SUPPORT_H

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nerix/client.h"
#include "object_directory.h"

#include "files.h"
#include "folder_entries.h"
#include "run_program.h"
#include "temporary_folder.h"

namespace Nerix::Test {

inline std::string ServerPath() { return NERIX_SERVER; }

// True when some key or value below `root` has `part` in its name, compared
// without regard to case as the registry compares names.
inline bool RegistryHolds(const std::string &root, const std::string &part) {
    std::string command = "find '" + root + "' -iname '*" + part + "*' | grep -q .";
    return std::system(command.c_str()) == 0;
}

// Every test process gets a registry of its own, and adopts orphaned
// servers so that their exit status can still be collected.
class Environment {
public:
    Environment() : registry("registry") {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        setenv("NERIX_REGISTRY_ROOT", registry.Path().c_str(), 1);
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
    }
    TemporaryFolder registry;
};

// The one Environment of the test process, made by the first test that runs.
inline Environment &TestEnvironment() {
    static Environment environment;
    return environment;
}

// A test against real servers: the process's Environment is in place.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { TestEnvironment(); }
};

// Runs a program to its end with standard output and error in files; the
// child gets a session of its own, so it never has a terminal to talk to.
inline ProcessResult RunProgram(const std::vector<std::string> &arguments, const std::string &stdoutPath,
                                const std::string &stderrPath, const std::string &stdinPath = "/dev/null") {
    ProgramOptions options;
    options.stdoutPath = stdoutPath;
    options.stderrPath = stderrPath;
    options.stdinPath = stdinPath;
    options.newSession = true;
    options.limit = std::chrono::minutes(5);
    return RunProgram(arguments, options);
}

// Collects a session's text on the pump thread.
class TextSink {
public:
    void Append(const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        collected.append(text, length);
    }
    std::string Text() {
        std::lock_guard<std::mutex> guard(lock);
        return collected;
    }

private:
    std::mutex lock;
    std::string collected;
};

inline nerix::ServerOptions DefaultOptions() {
    nerix::ServerOptions options;
    options.serverPath = ServerPath();
    return options;
}

}  // namespace Nerix::Test

#endif
