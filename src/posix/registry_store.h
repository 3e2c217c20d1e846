// The registry's file tree, below the handle layer of registry.cpp.
//
// HKEY_LOCAL_MACHINE is a directory (the root); each key is a directory inside
// its parent key, each value a regular file inside its key holding a 4-byte
// little-endian type followed by the raw data bytes. Everything here works on
// directory file descriptors and *at() calls, never on path strings, so a key
// that is renamed or deleted under an open handle can never make an operation
// land somewhere else.
#ifndef NERIX_POSIX_REGISTRY_STORE_H
#define NERIX_POSIX_REGISTRY_STORE_H

#include <windows.h>

#include <string>
#include <vector>

namespace Nerix::Posix {

// Owns one file descriptor; -1 when empty.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.Release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    ~FileDescriptor();

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    int Release();

private:
    int fd_ = -1;
};

// What a name in the tree is for: a key directory or a value file.
enum class EntryKind { Key, Value };

// The directory entry name that holds `name`, escaped so that no name Windows
// allows can reach outside its key or collide with the store's own files.
std::string StoredEntryName(EntryKind kind, const std::string &name);
// The registry name behind a directory entry, or false when the entry is not
// of that kind (the store's own files, other kinds, foreign files).
bool RegistryNameOf(EntryKind kind, const char *entryName, std::string &name);

// Whether two names are one, without regard to the case of ASCII letters.
// Windows folds the other letters of its code page as well; names here are
// bytes with no code page behind them, and the program's own names are ASCII.
bool SameRegistryName(const std::string &left, const std::string &right);

// Win32 status for an errno value of a failed file operation.
LONG StatusFromErrno(int error);

// The registry root for this operation: NERIX_REGISTRY_ROOT, else the
// system-wide default. createMissing makes the root (and its parents).
LONG OpenRoot(bool createMissing, FileDescriptor &root);

// One component below `parent`: found without regard to ASCII case.
LONG OpenSubkey(int parent, const std::string &name, FileDescriptor &subkey);
// The directory entry that holds the subkey `name` of `parent`, found as
// OpenSubkey finds it: for an operation on the key's directory itself.
LONG FindSubkeyEntry(int parent, const std::string &name, std::string &entryName);
// Puts the folder `from` (a key's tree built outside the store, on its file
// system) under `parent` as its new subkey `name` in one rename, under the
// parent's lock, with the permission bits a new key takes from its parent.
// ERROR_ALREADY_EXISTS when a key of that name (in any case) is there by then.
LONG PlaceNewSubkey(int parent, const std::string &name, const std::string &from);
// As OpenSubkey, but makes the key (stored as written) when there is none.
LONG CreateSubkey(int parent, const std::string &name, FileDescriptor &subkey);
// Removes a key that has no subkeys, with its values.
LONG DeleteSubkey(int parent, const std::string &name);
// The same for the key `key` itself, found in its parent by its inode: a
// key's descriptor knows its directory, not its name.
LONG DeleteKey(int key);

struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

LONG ReadValue(int key, const std::string &name, StoredValue &value);
// Replaces the value as one atomic step: readers see the old or the new data.
LONG WriteValue(int key, const std::string &name, DWORD type, const BYTE *data, DWORD size);
LONG DeleteValue(int key, const std::string &name);

// Tells the store that this process alone writes it from now on (the copy an
// import writes into, before it takes the store's place): names are found
// through an index kept here, and values are not synced one by one. False
// puts the store back to its shared use.
void UsePrivateStore(bool isPrivate);

// The names of a key's subkeys or values, in a stable order (sorted without
// regard to ASCII case), as first written.
LONG ListNames(int key, EntryKind kind, std::vector<std::string> &names);

// Empties and removes the directory `name` in `parent`, one that is already
// out of the namespace, going no more than `depthLimit` levels down; true
// when it is gone.
bool RemoveTree(int parent, const char *name, int depthLimit, int depth = 0);

}  // namespace Nerix::Posix

#endif
