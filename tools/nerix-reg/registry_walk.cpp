// The registry walk; see registry_walk.h.
#include "registry_walk.h"

namespace Nerix::Reg {

LONG ReadValue(HKEY key, const char *name, DWORD &type, std::vector<BYTE> &data) {
    DWORD size = 0;
    // With no buffer the call only reports the size, so a missing value ends here with its status
    // and the loop never runs.
    LONG status = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; ask again when it did.
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 8; ++attempt) {
        data.resize(size);
        DWORD got = size;
        status = RegQueryValueExA(key, name, nullptr, &type, data.empty() ? nullptr : data.data(), &got);
        if (status == ERROR_MORE_DATA) {
            // On ERROR_MORE_DATA the call leaves the size it needs in got. A value that grew from
            // 4 to 10 bytes gives got = 10, and the next pass reads into 10; status is reset
            // because the loop runs only while it is ERROR_SUCCESS.
            size = got;
            status = ERROR_SUCCESS;
            continue;
        }
        // The value may also have shrunk: 10 bytes reserved and 6 read leaves data at 6.
        if (status == ERROR_SUCCESS) data.resize(got);
        return status;
    }
    return status;
}

LONG ListValueNames(HKEY key, std::vector<std::string> &names) {
    names.clear();
    std::vector<char> name(NameCapacity);
    for (DWORD index = 0;; ++index) {
        // The call overwrites nameSize with the length of the name it found, so it is set again on
        // each pass; otherwise a 3-letter name would leave too little room for a longer one after
        // it.
        DWORD nameSize = NameCapacity;
        LONG status = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return status;
        names.emplace_back(name.data());
    }
}

LONG ListSubkeyNames(HKEY key, std::vector<std::string> &names) {
    names.clear();
    std::vector<char> name(NameCapacity);
    for (DWORD index = 0;; ++index) {
        LONG status = RegEnumKeyA(key, index, name.data(), NameCapacity);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return status;
        names.emplace_back(name.data());
    }
}

LONG ReadValues(HKEY key, const std::vector<std::string> &names, const ValueUse &use) {
    for (const std::string &name : names) {
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        LONG status = ReadValue(key, name.c_str(), type, data);
        if (status == ERROR_FILE_NOT_FOUND) continue;
        // A status from use ends the loop whatever it is: ERROR_FILE_NOT_FOUND skips a value only
        // when it comes from ReadValue.
        if (status == ERROR_SUCCESS) status = use(name, type, data);
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

LONG VisitTree(HKEY key, const std::string &keyName, const KeyVisit &visit) {
    // The visit comes before the listing, so subkeys that visit creates under this key are walked
    // too.
    LONG status = visit(key, keyName);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::string> subkeys;
    status = ListSubkeyNames(key, subkeys);
    for (size_t i = 0; status == ERROR_SUCCESS && i < subkeys.size(); ++i) {
        HKEY subkey = nullptr;
        status = RegOpenKeyA(key, subkeys[i].c_str(), &subkey);
        // A key deleted since it was listed is no longer part of the tree.
        if (status == ERROR_FILE_NOT_FOUND) {
            status = ERROR_SUCCESS;
            continue;
        }
        if (status != ERROR_SUCCESS) break;
        // The subkey's handle is open only for this call, so visit must not keep it or close it.
        status = VisitTree(subkey, keyName + "\\" + subkeys[i], visit);
        RegCloseKey(subkey);
    }
    return status;
}

namespace {

// Empties `key` of its subkeys, deepest first, each through the handle of
// its parent: one open and one listing a key, so the work grows with the
// tree, never with its depth times its size.
LONG DeleteSubkeys(HKEY key, bool *changed) {
    std::vector<std::string> names;
    // All names are gathered before the first deletion, since deleting while enumerating by index
    // shifts the rest: with A, B and C, removing A at 0 puts C at 1, and B would be missed.
    LONG status = ListSubkeyNames(key, names);
    for (size_t i = 0; status == ERROR_SUCCESS && i < names.size(); ++i) {
        HKEY subkey = nullptr;
        status = RegOpenKeyA(key, names[i].c_str(), &subkey);
        if (status == ERROR_FILE_NOT_FOUND) {  // gone since it was listed
            status = ERROR_SUCCESS;
            continue;
        }
        if (status != ERROR_SUCCESS) break;
        status = DeleteSubkeys(subkey, changed);
        RegCloseKey(subkey);
        if (status == ERROR_SUCCESS) status = RegDeleteKeyA(key, names[i].c_str());
        // A subkey that something else removed counts as done but leaves *changed alone.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
        else if (status == ERROR_SUCCESS && changed) *changed = true;
    }
    return status;
}

}  // namespace

LONG DeleteTree(HKEY parent, const std::string &path, bool *changed) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyA(parent, path.c_str(), &key);
    // Unlike a subkey that vanishes during the walk, a missing path is reported to the caller.
    if (status != ERROR_SUCCESS) return status;
    status = DeleteSubkeys(key, changed);
    RegCloseKey(key);
    // Subkeys may already be gone at this point, which the caller learns from *changed; it is only
    // ever set to true here, so the caller must start it at false.
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteKeyA(parent, path.c_str());
    if (status == ERROR_SUCCESS && changed) *changed = true;
    return status;
}

}  // namespace Nerix::Reg
