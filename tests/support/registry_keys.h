// An opened registry key that closes itself, and the names under a key read
// through the registry walk that nerix-reg uses (which stops at the first
// failure of the enumeration). Header-only and free of POSIX, so that the
// Windows build of the case tables includes it too.
#ifndef NERIX_TESTS_SUPPORT_REGISTRY_KEYS_H
#define NERIX_TESTS_SUPPORT_REGISTRY_KEYS_H

#include <windows.h>

#include <string>
#include <vector>

#include "registry_walk.h"

namespace Nerix::Test {

class OpenedKey {
public:
    explicit OpenedKey(HKEY key = nullptr) : key_(key) {}
    ~OpenedKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    OpenedKey(const OpenedKey &) = delete;
    OpenedKey &operator=(const OpenedKey &) = delete;
    HKEY Get() const { return key_; }
    HKEY *Out() { return &key_; }

private:
    HKEY key_;
};

inline std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    Nerix::Reg::ListSubkeyNames(key, names);
    return names;
}

inline std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    Nerix::Reg::ListValueNames(key, names);
    return names;
}

}  // namespace Nerix::Test

#endif
