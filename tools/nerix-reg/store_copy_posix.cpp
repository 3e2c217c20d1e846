// The store's copy on Linux: a key's directory tree copied beside the store,
// then exchanged with the key by renameat2(RENAME_EXCHANGE), which swaps two
// names in one step (across folders of one file system), so that every
// reader sees the old tree or the new one.
//
// Traps worked around here:
// - The root may be a symbolic link (the only link the store follows): the
//   copy goes beside the directory it names, on the same file system, and
//   that directory is exchanged, never the link.
// - Keys and values keep their modes, and their owners when run as root,
//   since the tree's permissions decide who may write what.
// - Two imports at once would each swap in their own copy and lose the
//   other's: the store's directory is locked (flock) for the whole import,
//   without waiting; the second one is refused with a message.
// - A copy left by an import that was killed (before or after the exchange)
//   is removed by the next import, once its flock shows nobody holds it.
// - The copy is synced (syncfs) before the exchange, so that after a crash
//   the store is whole, old or new.
#include "store_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "registry_store.h"

namespace Nerix::Reg {
namespace {

constexpr const char RootVariable[] = "NERIX_REGISTRY_ROOT";
constexpr const char CopyInfix[] = ".import-";
// Deeper than any key the tools let anybody make (512) and far from the stack's end.
constexpr int DepthLimit = 2048;

bool Skipped(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strncmp(name, ".tmp-", 5) == 0 ||
           std::strncmp(name, ".del-", 5) == 0;
}

void TakeOwnerAndMode(int fd, const struct stat &facts) {
    if (geteuid() == 0 && fchown(fd, facts.st_uid, facts.st_gid) != 0) {
        // Owners stay the importer's where they cannot be kept.
    }
    fchmod(fd, facts.st_mode & 07777);
}

bool CopyFile(int from, int into, const char *name, const struct stat &facts) {
    int in = openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = openat(into, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool copied = out >= 0;
    char buffer[65536];
    for (ssize_t got; copied && (got = read(in, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            copied = errno == EINTR;
            continue;
        }
        copied = write(out, buffer, static_cast<size_t>(got)) == got;
    }
    if (out >= 0) {
        TakeOwnerAndMode(out, facts);
        if (close(out) != 0) copied = false;
    }
    close(in);
    return copied;
}

bool CopyTree(int from, int into, int depth) {
    if (depth > DepthLimit) return false;
    int listing = dup(from);
    DIR *entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        return false;
    }
    bool copied = true;
    while (dirent *entry = readdir(entries)) {
        if (Skipped(entry->d_name)) continue;
        struct stat facts;
        if (fstatat(from, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISREG(facts.st_mode)) {
            copied = CopyFile(from, into, entry->d_name, facts) && copied;
        } else if (S_ISDIR(facts.st_mode)) {
            if (mkdirat(into, entry->d_name, 0700) != 0) {
                copied = false;
                continue;
            }
            int source = openat(from, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int target = openat(into, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            copied = source >= 0 && target >= 0 && CopyTree(source, target, depth + 1) && copied;
            if (target >= 0) TakeOwnerAndMode(target, facts);
            if (source >= 0) close(source);
            if (target >= 0) close(target);
        }
        // Links and anything else the store never made are not carried over.
    }
    closedir(entries);
    return copied;
}

bool RemovePath(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = Nerix::Posix::RemoveTree(fd, path.c_str() + slash + 1, DepthLimit);
    close(fd);
    return removed;
}

// Copies of imports that were killed: nobody holds their lock any more.
void RemoveLeftovers(const std::string &root) {
    size_t slash = root.rfind('/');
    std::string parent = slash == 0 ? "/" : root.substr(0, slash);
    std::string prefix = root.substr(slash + 1) + CopyInfix;
    DIR *entries = opendir(parent.c_str());
    if (entries == nullptr) return;
    std::vector<std::string> ended;
    while (dirent *entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string path = parent + "/" + entry->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat facts;
        bool ours = fstat(fd, &facts) == 0 && facts.st_uid == geteuid();
        if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0) ended.push_back(path);
        close(fd);
    }
    closedir(entries);
    for (const std::string &path : ended) RemovePath(path);
}

// The key names of a path ("A\\B" gives A and B).
std::vector<std::string> KeyNames(const std::string &path) {
    std::vector<std::string> names;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace

StoreCopy::~StoreCopy() {
    PointBack();
    if (!copy.empty()) RemovePath(copy);
    if (copyLock >= 0) close(copyLock);
    if (scopeParent >= 0) close(scopeParent);
    if (rootLock >= 0) close(rootLock);
}

std::string StoreCopy::Below(const std::string &path) const {
    std::vector<std::string> names = KeyNames(path);
    std::string below;
    for (size_t index = scopeDepth; index < names.size(); ++index) below += (below.empty() ? "" : "\\") + names[index];
    return below;
}

void StoreCopy::PointBack() {
    if (!pointed) return;
    Nerix::Posix::UsePrivateStore(false);
    if (hadVariable) setenv(RootVariable, variable.c_str(), 1);
    else unsetenv(RootVariable);
    pointed = false;
}

bool StoreCopy::Make(const std::string &scope, std::string &error) {
    // The store as every other call finds it, made when missing.
    Nerix::Posix::FileDescriptor opened;
    if (Nerix::Posix::OpenRoot(true, opened) != ERROR_SUCCESS) {
        error = "the registry's folder cannot be opened";
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(("/proc/self/fd/" + std::to_string(opened.Get())).c_str(), resolved) == nullptr || resolved[1] == '\0') {
        error = "the registry's folder cannot be found";
        return false;
    }
    root = resolved;
    rootLock = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootLock < 0 || flock(rootLock, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another import into the registry is running" : "the registry cannot be locked";
        return false;
    }
    RemoveLeftovers(root);
    // The key of the scope: what the import changes lies in it, and it alone
    // is copied. Where a key of its path is missing, that key is new: it is
    // built from nothing beside the store and added whole.
    Nerix::Posix::FileDescriptor scopeKey(dup(rootLock));
    for (const std::string &name : KeyNames(scope)) {
        std::string entry;
        Nerix::Posix::FileDescriptor subkey;
        LONG found = Nerix::Posix::FindSubkeyEntry(scopeKey.Get(), name, entry);
        if (found == ERROR_FILE_NOT_FOUND) {
            newKey = name;
            ++scopeDepth;
            break;
        }
        if (found != ERROR_SUCCESS || Nerix::Posix::OpenSubkey(scopeKey.Get(), name, subkey) != ERROR_SUCCESS) break;
        if (scopeParent >= 0) close(scopeParent);
        scopeParent = scopeKey.Release();
        scopeEntry = entry;
        scopeKey = std::move(subkey);
        ++scopeDepth;
    }
    const std::string candidate = root + CopyInfix + std::to_string(getpid());
    struct stat facts;
    if (!scopeKey.IsOpen() || fstat(scopeKey.Get(), &facts) != 0 || mkdir(candidate.c_str(), 0700) != 0) {
        error = errno == EACCES || errno == EPERM
                    ? "Access is denied (an import writes a copy of the registry beside " + root + ")"
                    : "no copy of the registry can be made beside " + root + " (" + std::strerror(errno) + ")";
        return false;
    }
    copy = candidate;
    copyLock = open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (copyLock < 0 || flock(copyLock, LOCK_EX) != 0 || (newKey.empty() && !CopyTree(scopeKey.Get(), copyLock, 0))) {
        error = "the registry could not be copied beside " + root;
        return false;
    }
    if (newKey.empty()) {
        TakeOwnerAndMode(copyLock, facts);
    } else {
        // The new key goes under the last key that exists.
        if (scopeParent >= 0) close(scopeParent);
        scopeParent = scopeKey.Release();
    }
    const char *current = std::getenv(RootVariable);
    hadVariable = current != nullptr;
    variable = hadVariable ? current : "";
    setenv(RootVariable, copy.c_str(), 1);
    Nerix::Posix::UsePrivateStore(true);
    pointed = true;
    return true;
}

bool StoreCopy::SwapIn(std::string &error) {
    PointBack();
    if (copy.empty()) return false;
    syncfs(copyLock);
    if (!newKey.empty()) {
        LONG placed = Nerix::Posix::PlaceNewSubkey(scopeParent, newKey, copy);
        if (placed != ERROR_SUCCESS) {
            error = placed == ERROR_ALREADY_EXISTS ? "the key " + newKey + " was made by another writer meanwhile"
                                                   : "the imported key " + newKey + " could not be added to " + root;
            return false;
        }
        copy.clear();
        return true;
    }
    const bool whole = scopeParent < 0;
    if (renameat2(AT_FDCWD, copy.c_str(), whole ? AT_FDCWD : scopeParent, whole ? root.c_str() : scopeEntry.c_str(),
                  RENAME_EXCHANGE) != 0) {
        error = "the imported registry could not take the place of " + (whole ? root : "its key in " + root) + " (" +
                std::strerror(errno) + ")";
        return false;
    }
    // The old tree now lies under the copy's name.
    RemovePath(copy);
    copy.clear();
    return true;
}

}  // namespace Nerix::Reg
