// Runs a program to its end, as the tests run the server, its tools and the
// programs they need (tmux, groff): one way for every test, so that a child
// is always ended by its pid and never outlives a test that gave up on it.
//
// Traps:
// - A program may leave a child of its own behind that holds the output pipe
//   (tmux starts its server that way), so the output is read until the
//   program itself has ended, never until the pipe's end.
// - A program that does not end in time is killed by its pid and reported as
//   timed out (with newSession, its whole process group, whose id is that
//   pid); the limit is generous, since ctest runs many tests at once on a
//   loaded machine.
#ifndef NERIX_TESTS_SUPPORT_RUN_PROGRAM_H
#define NERIX_TESTS_SUPPORT_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace Nerix::Test {

struct ProgramOptions {
    // Changes to this process's environment; an empty value removes the variable.
    std::map<std::string, std::string> environment;
    std::string stdinPath = "/dev/null";
    std::string stdoutPath = {};  // empty: captured in ProcessResult::output
    std::string stderrPath = {};  // empty: where standard output goes, unless errorsApart
    bool errorsApart = false;  // standard error captured in ProcessResult::errors
    bool newSession = false;  // a session of its own, so no terminal to talk to
    std::chrono::milliseconds limit{30000};
};

struct ProcessResult {
    bool exited = false;
    int exitCode = -1;  // -1 unless the program exited
    int signal = 0;
    bool timedOut = false;
    std::string output;
    std::string errors;
    double seconds = 0;
};

inline std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string> &changes) {
    std::map<std::string, std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto &[name, value] : changes) {
        if (value.empty())
            environment.erase(name);
        else
            environment[name] = value;
    }
    std::vector<std::string> texts;
    for (const auto &[name, value] : environment) texts.push_back(name + "=" + value);
    return texts;
}

// Runs arguments[0] (looked up on PATH when it holds no '/').
inline ProcessResult RunProgram(const std::vector<std::string> &arguments, const ProgramOptions &options = {}) {
    ProcessResult result;
    if (arguments.empty()) return result;
    std::vector<std::string> environmentTexts = EnvironmentWith(options.environment);
    std::vector<char *> envp;
    for (std::string &text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argumentTexts = arguments;
    std::vector<char *> argv;
    for (std::string &text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    int errorEnds[2] = {-1, -1};
    bool capture = options.stdoutPath.empty() || (options.stderrPath.empty() && !options.errorsApart);
    if (capture && pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
    if (options.errorsApart && pipe2(errorEnds, O_CLOEXEC) != 0) {
        if (capture) {
            close(pipeEnds[0]);
            close(pipeEnds[1]);
        }
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    if (options.stdoutPath.empty())
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options.errorsApart)
        posix_spawn_file_actions_adddup2(&actions, errorEnds[1], 2);
    else if (!options.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else if (options.stdoutPath.empty())
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    else
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.newSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (capture) close(pipeEnds[1]);
    if (options.errorsApart) close(errorEnds[1]);
    if (spawned != 0) {
        if (capture) close(pipeEnds[0]);
        if (options.errorsApart) close(errorEnds[0]);
        return result;
    }

    auto drainInto = [](int fd, std::string &text) {
        char buffer[4096];
        ssize_t count;
        while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
    };
    auto drain = [&] {
        if (capture) drainInto(pipeEnds[0], result.output);
        if (options.errorsApart) drainInto(errorEnds[0], result.errors);
    };
    if (capture) fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    if (options.errorsApart) fcntl(errorEnds[0], F_SETFL, O_NONBLOCK);
    auto deadline = start + options.limit;
    int status = 0;
    for (;;) {
        pollfd readable[2] = {{pipeEnds[0], POLLIN, 0}, {errorEnds[0], POLLIN, 0}};
        if (capture || options.errorsApart)
            poll(readable, 2, 20);  // a negative descriptor is left out
        else
            usleep(10000);
        drain();
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // A program in a session of its own leads its process group
            // (the group's id is its pid): the children it started go too.
            kill(options.newSession ? -child : child, SIGKILL);
            waitpid(child, &status, 0);
            result.timedOut = true;
            break;
        }
    }
    drain();
    if (capture) close(pipeEnds[0]);
    if (options.errorsApart) close(errorEnds[0]);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exited = !result.timedOut && WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace Nerix::Test

#endif
