// Keys and values put into and read out of the registry through the registry
// calls, to arrange and inspect what the settings operations and nerix-reg see.
#ifndef NERIX_TESTS_SUPPORT_REGISTRY_VALUES_H
#define NERIX_TESTS_SUPPORT_REGISTRY_VALUES_H

#include <windows.h>

#include <dirent.h>

#include <ostream>
#include <string>
#include <vector>

namespace Nerix::Test {

// Both paths are relative to HKEY_LOCAL_MACHINE, where the helpers below open the paths they are
// given.
constexpr const char *MakerPath = "Software\\Velmora";
constexpr const char *ProductPath = "Software\\Velmora\\Nerix";

// Also true when the key was there before, since RegCreateKeyA opens an existing key.
inline bool MakeKey(const std::string &path) {
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

inline bool KeyExists(const std::string &path) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Stores exactly `bytes`: the guard byte after them keeps RegSetValueExA from
// counting a terminator that follows a string, as it does on Windows.
inline bool Put(const std::string &path, const std::string &name, DWORD type, const std::string &bytes) {
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
    std::string guarded = bytes + '#';
    // The size is that of `bytes`, not of `guarded`, so the '#' is never stored.
    LONG status = RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(guarded.data()),
                                 static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// False when either the key or the value is missing; unlike Put, it does not create the key.
inline bool RemoveValue(const std::string &path, const std::string &name) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
    LONG status = RegDeleteValueA(key, name.c_str());
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// Equality compares all three members, so the same bytes under another type do not match.
struct StoredValue {
    bool found = false;
    DWORD type = REG_NONE;
    std::string bytes;
    bool operator==(const StoredValue &) const = default;
};

inline StoredValue Get(const std::string &path, const std::string &name) {
    StoredValue value;
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return value;
    char data[4096];
    DWORD size = sizeof data;
    // `size` goes in as the buffer's capacity and comes back as the stored length. A value longer
    // than 4096 bytes fails the query and reads as not found.
    value.found = RegQueryValueExA(key, name.c_str(), nullptr, &value.type, reinterpret_cast<BYTE *>(data), &size) ==
                  ERROR_SUCCESS;
    // The explicit length keeps zero bytes, a string's stored terminator among them.
    if (value.found) value.bytes.assign(data, size);
    RegCloseKey(key);
    return value;
}

inline void PrintTo(const StoredValue &value, std::ostream *out) {
    if (!value.found) {
        *out << "(no value)";
        return;
    }
    *out << "type " << value.type << ", " << value.bytes.size() << " bytes [";
    for (char c : value.bytes) {
        // Bytes outside printable ASCII are shown in hex; the mask drops the sign extension, so
        // 0xE9 prints as \xe9 and not \xffffffe9.
        if (c >= 0x20 && c < 0x7F)
            *out << c;
        else
            *out << "\\x" << std::hex << (static_cast<unsigned>(c) & 0xFF) << std::dec;
    }
    *out << "]";
}

// The expected side of a comparison with what Get returns.
inline StoredValue Stored(DWORD type, const std::string &bytes) { return StoredValue{true, type, bytes}; }

// Lowest byte first, as REG_DWORD data is laid out: 258 becomes 02 01 00 00.
inline std::string Dword(uint32_t number) {
    return std::string{static_cast<char>(number), static_cast<char>(number >> 8), static_cast<char>(number >> 16),
                       static_cast<char>(number >> 24)};
}

// Every descriptor the process holds; an HKEY left open holds one.
inline int OpenDescriptorCount() {
    int count = 0;
    // The count takes in "." and ".." and the descriptor opendir itself uses, so compare two
    // counts rather than read one alone. It is 0 when the folder cannot be opened.
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace Nerix::Test

#endif
