// A terminal for programs that need one: a detached tmux session of fixed
// size on a private tmux server, which a test types into and reads from.
//
// Traps:
// - Each session has a tmux server of its own (a socket named after the test
//   process), so that parallel tests never share one, and the destructor ends
//   that server.
// - The command's exit status lands in a file, written whole by a rename, so
//   that a test never reads half a number.
#ifndef NERIX_TESTS_SUPPORT_TERMINAL_SESSION_H
#define NERIX_TESTS_SUPPORT_TERMINAL_SESSION_H

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "run_program.h"

namespace Nerix::Test {

// Generous: ctest runs many tests at once on a loaded machine.
constexpr auto PatientWait = std::chrono::seconds(30);

inline std::string ShellQuoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A detached tmux session of fixed size on a private server, running one
// shell command; the command's exit status lands in a file.
class TerminalSession {
public:
    explicit TerminalSession(const std::filesystem::path &folder) {
        static int serial = 0;
        socket = "nerix-setup-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        statusFile = folder / (socket + ".status");
    }
    ~TerminalSession() { RunProgram({"tmux", "-L", socket, "kill-server"}); }

    static bool Available() { return RunProgram({"tmux", "-V"}).exitCode == 0; }

    bool Start(const std::string &command, int columns = 100, int rows = 30) {
        std::string status = ShellQuoted(statusFile.string());
        std::string line = command + "; echo $? > " + status + ".tmp && mv " + status + ".tmp " + status;
        return RunProgram({"tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x",
                           std::to_string(columns), "-y", std::to_string(rows), line})
                   .exitCode == 0;
    }

    // As a person drags the terminal's window larger or smaller.
    bool Resize(int columns, int rows) {
        return RunProgram({"tmux", "-L", socket, "resize-window", "-x", std::to_string(columns), "-y",
                           std::to_string(rows)})
                   .exitCode == 0;
    }

    std::string Screen() {
        return RunProgram({"tmux", "-L", socket, "capture-pane", "-p"}).output;
    }

    // The bottom row without its trailing blanks.
    std::string BottomLine() {
        std::string screen = Screen();  // one line per row
        if (!screen.empty() && screen.back() == '\n') screen.pop_back();
        size_t start = screen.rfind('\n');
        std::string line = start == std::string::npos ? screen : screen.substr(start + 1);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }

    bool WaitForText(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + PatientWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Screen().find(text) != std::string::npos) return true;
            if (Ended()) return Screen().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The screen is drawn in pieces that the terminal may show one at a time:
    // a text above the bottom row can be there before the row itself is.
    bool WaitForBottomLine(const std::string &line) {
        auto deadline = std::chrono::steady_clock::now() + PatientWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (BottomLine() == line) return true;
            if (Ended()) return BottomLine() == line;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool Keys(const std::vector<std::string> &keys) {
        std::vector<std::string> argv = {"tmux", "-L", socket, "send-keys"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        return RunProgram(argv).exitCode == 0;
    }

    bool Ended() const { return std::filesystem::exists(statusFile); }

    // The command's exit status, or -1 when it did not end in time.
    int WaitForExit() {
        auto deadline = std::chrono::steady_clock::now() + PatientWait;
        while (!Ended()) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::atoi(ReadFile(statusFile.string()).c_str());
    }

private:
    std::string socket;
    std::filesystem::path statusFile;
};

}  // namespace Nerix::Test

#endif
