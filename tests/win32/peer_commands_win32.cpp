// The Windows peer has no commands beyond the shared ones (peer_commands.cpp).
#include "peer_commands.h"

namespace Nerix::Test {

bool RunPlatformPeerCommand(const std::string &, std::istringstream &, PeerObjects &) { return false; }

}  // namespace Nerix::Test
