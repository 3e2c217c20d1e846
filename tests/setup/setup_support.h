// What the setup tests share: a private registry root read and seeded through
// the registry calls.
#ifndef NERIX_TESTS_SETUP_SUPPORT_H
#define NERIX_TESTS_SETUP_SUPPORT_H

#include <windows.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "run_program.h"
#include "temporary_registry.h"
#include "terminal_session.h"

namespace Nerix::Test {

// A private registry root (TemporaryRegistry: readable by every user, so that
// a process without the right to write can still reach it) with the product
// keys read and seeded through the registry calls, and the right to write
// taken away or given back. The registry calls of this process look there too.
class PrivateRegistry : public TemporaryRegistry {
public:
    ~PrivateRegistry() { SetWritable(true); }
    // The folder around the root, for the test's other files.
    const std::filesystem::path &Folder() const { return Sandbox(); }

    static std::string KeyPath(const std::string &key) { return "Software\\Velmora\\" + key; }

    bool SetDword(const std::string &key, const char *name, DWORD value) {
        HKEY handle;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), &handle) != ERROR_SUCCESS) return false;
        LONG status = RegSetValueExA(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                                     sizeof value);
        RegCloseKey(handle);
        return status == ERROR_SUCCESS;
    }

    bool KeyExists(const std::string &key) {
        HKEY handle;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), &handle) != ERROR_SUCCESS) return false;
        RegCloseKey(handle);
        return true;
    }

    // "missing", "dword N", "sz TEXT", or "type T size S" for anything else.
    std::string Value(const std::string &key, const char *name) {
        HKEY handle;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), &handle) != ERROR_SUCCESS) return "missing";
        BYTE data[1024];
        DWORD type = 0, size = sizeof data;
        LONG status = RegQueryValueExA(handle, name, nullptr, &type, data, &size);
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) return "missing";
        if (type == REG_DWORD && size == 4) {
            DWORD value;
            std::memcpy(&value, data, 4);
            return "dword " + std::to_string(value);
        }
        if (type == REG_SZ && size > 0 && data[size - 1] == '\0')
            return "sz " + std::string(reinterpret_cast<char *>(data));
        return "type " + std::to_string(type) + " size " + std::to_string(size);
    }

    // Takes the right to write away from everyone but root (who is kept out
    // by running as another user), or gives it back.
    void SetWritable(bool writable) {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(Root(), ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            chmod(it->path().c_str(), Mode(it->is_directory(), writable));
        chmod(Root().c_str(), Mode(true, writable));
    }

private:
    static mode_t Mode(bool directory, bool writable) {
        return directory ? (writable ? 0755 : 0555) : (writable ? 0644 : 0444);
    }
};

}  // namespace Nerix::Test

#endif
