// What the tests of the Win32 subset share: an object peer (a second process
// that opens, waits on and closes named objects on command, through the layer
// under test) and names unique to this test process.
#ifndef NERIX_TESTS_POSIX_OBJECT_PEER_DRIVER_H
#define NERIX_TESTS_POSIX_OBJECT_PEER_DRIVER_H

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "folder_entries.h"
#include "peer_commands.h"
#include "peer_process.h"

namespace Nerix::Test {

// object_peer, started at once; its answers are numbers: the call's value,
// the last error and, for waits, the time.
class ObjectPeer : public PeerProcess {
public:
    ObjectPeer() {
        if (!Start({NERIX_OBJECT_PEER})) std::abort();
    }
    // object_peer started through a launcher (its path and arguments first).
    explicit ObjectPeer(const std::vector<std::string> &launcher) {
        std::vector<std::string> arguments = launcher;
        arguments.push_back(NERIX_OBJECT_PEER);
        if (!Start(arguments)) std::abort();
    }

    static std::vector<double> Numbers(const std::string &answer) {
        std::istringstream words(answer);
        std::vector<double> numbers;
        double number;
        while (words >> number) numbers.push_back(number);
        return numbers;
    }
    // The value of the answer to line; -99 when there is none.
    long long Value(const std::string &line) {
        std::vector<double> numbers = Numbers(Ask(line));
        return numbers.empty() ? -99 : static_cast<long long>(numbers[0]);
    }
};

inline std::string TestTag() { return "nxt" + std::to_string(getpid()); }

// A name no other test process uses.
inline std::string UniqueName(const std::string &what) {
    static int counter = 0;
    return TestTag() + "-" + what + "-" + std::to_string(++counter);
}

inline double MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace Nerix::Test

#endif
