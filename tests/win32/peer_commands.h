// The second process's commands (peer_commands.cpp), shared by the Win32 case
// tables (win32_tables --peer) and the Linux layer's own tests (the object
// peer), so that both drive one peer. What only one platform can do lives in
// peer_commands_posix.cpp / peer_commands_win32.cpp.
#ifndef NERIX_TESTS_WIN32_PEER_COMMANDS_H
#define NERIX_TESTS_WIN32_PEER_COMMANDS_H

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

namespace Nerix::Test {

// One answer line: "<value> <last error>".
void AnswerPeer(long long value, DWORD error);

// The objects the peer holds, named by their index.
struct PeerObjects {
    std::vector<HANDLE> handles;
    std::vector<char *> views;
    HANDLE Handle(size_t index) const { return index < handles.size() ? handles[index] : nullptr; }
    char *View(size_t index) const { return index < views.size() ? views[index] : nullptr; }
};

// A name as one word of a command, whatever bytes it holds: "hex:" and its
// bytes in hexadecimal.
inline std::string PeerNameWord(const std::string &name) {
    static const char hex[] = "0123456789abcdef";
    std::string word = "hex:";
    for (unsigned char c : name) {
        word += hex[c >> 4];
        word += hex[c & 15];
    }
    return word;
}

// Runs a command only this platform has; false for one it does not know.
bool RunPlatformPeerCommand(const std::string &command, std::istringstream &words, PeerObjects &objects);

}  // namespace Nerix::Test

#endif
