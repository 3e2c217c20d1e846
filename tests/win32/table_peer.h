// A second process for the cases that need one: this same executable started
// with --peer, driven line by line through its standard input and output.
// Starting and ending it is the one thing the Win32 subset has no call for,
// so that part has one file per platform.
#ifndef NERIX_TESTS_WIN32_TABLE_PEER_H
#define NERIX_TESTS_WIN32_TABLE_PEER_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Nerix::Test {

// The platform's side: the started process and the ends of its pipes.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual FILE *Input() = 0;
    virtual FILE *Output() = 0;
    // True once the process has exited; waits at most `milliseconds`.
    virtual bool WaitForExit(unsigned milliseconds) = 0;
    // The code it exited with; -1 while it runs, and after Kill().
    virtual long long ExitCode() const = 0;
    // Ends the process at once and waits until it is gone.
    virtual void Kill() = 0;
    // Starts this executable with the one argument `argument`; null on failure.
    static std::unique_ptr<ChildProcess> StartSelf(const std::string &argument);
};

class TablePeer {
public:
    TablePeer();
    // Ends the peer also when a case failed half-way: input closed, and if it
    // has not exited after a while (blocked in a wait), killed.
    ~TablePeer();
    TablePeer(const TablePeer &) = delete;
    TablePeer &operator=(const TablePeer &) = delete;

    bool Started() const { return child_ != nullptr; }
    void Send(const std::string &line);
    std::string ReadLine();
    std::string Ask(const std::string &line) {
        Send(line);
        return ReadLine();
    }
    // The numbers of an answer: the value, then the last error.
    static std::vector<long long> Numbers(const std::string &answer);
    long long Value(const std::string &line);
    // The value of the next answer, -99 when there is none.
    long long ReadValue();

    // A normal exit: input closed, the peer returns from main.
    void Finish();
    // Waits at most `milliseconds` for the peer to end by itself (its input
    // stays open); its exit code, or -1 when it still runs.
    long long ExitCode(unsigned milliseconds);
    void Kill();

private:
    void CloseInput();
    std::unique_ptr<ChildProcess> child_;
    bool inputOpen_ = false;
};

}  // namespace Nerix::Test

#endif
