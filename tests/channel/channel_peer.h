// The channel's test peer (tests/fixtures/peer), the client's stand-in, run
// as a real second process and driven one line at a time; and region names
// that no other test and no earlier run uses.
#ifndef NERIX_TESTS_SERVICE_CHANNEL_PEER_H
#define NERIX_TESTS_SERVICE_CHANNEL_PEER_H

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "peer_process.h"

namespace Nerix::Test {

inline std::string UniqueRegionName(const std::string &what) {
    static std::atomic<int> counter{0};
    return "nerix-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

class ChannelPeer : public PeerProcess {
public:
    // Starts the peer on region `name` and waits until it has prepared
    // everything; false when it could not (FirstLine() says why).
    bool Start(const std::string &name, const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments = {NERIX_TEST_PEER_PATH, name};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return PeerProcess::Start(arguments, "ready");
    }
};

}  // namespace Nerix::Test

#endif
