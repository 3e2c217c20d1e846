// Walking the registry through the Win32 calls alone, so that it works on the
// store of the Linux build and on Windows alike: nerix-reg's verbs and the
// registry tests list, read, visit and delete keys with these.
#ifndef NERIX_REG_REGISTRY_WALK_H
#define NERIX_REG_REGISTRY_WALK_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace Nerix::Reg {

// The longest value or key name Windows allows, with its terminator.
constexpr DWORD NameCapacity = 16384;

// One value's type and bytes, read whole even when it grows between the
// size query and the read.
LONG ReadValue(HKEY key, const char *name, DWORD &type, std::vector<BYTE> &data);

// The names of a key's values, or of its subkeys, as first written, in the
// store's order.
LONG ListValueNames(HKEY key, std::vector<std::string> &names);
LONG ListSubkeyNames(HKEY key, std::vector<std::string> &names);

typedef std::function<LONG(const std::string &name, DWORD type, const std::vector<BYTE> &data)> ValueUse;

// Reads each named value of `key` and hands it to `use`, skipping one deleted
// since it was listed; stops at the first failure.
LONG ReadValues(HKEY key, const std::vector<std::string> &names, const ValueUse &use);

typedef std::function<LONG(HKEY key, const std::string &keyName)> KeyVisit;

// Calls visit(key, keyName) for `key` and then for every key below it, depth
// first, each parent before its subkeys (named keyName\sub...); a key deleted
// since it was listed is skipped; stops at the first failure.
LONG VisitTree(HKEY key, const std::string &keyName, const KeyVisit &visit);

// Removes the key at `path` below `parent` with everything in it, deepest
// first, since RegDeleteKeyA removes no key that has subkeys; *changed
// becomes true once any key of it is gone.
LONG DeleteTree(HKEY parent, const std::string &path, bool *changed = nullptr);

}  // namespace Nerix::Reg

#endif
