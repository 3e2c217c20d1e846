// The registry's file tree: one directory per key, one file per value.
//
// Platform traps this file works around:
//
// - Windows compares key and value names without regard to case and keeps them
//   as first written; Linux file names are case-sensitive. Names are therefore
//   found by scanning the key's directory and comparing ASCII-case-folded, and
//   a new entry is made only under the key's lock, after a second scan, so two
//   writers racing with "Foo" and "FOO" still make one entry.
// - Windows allows '/', '.', "..", control characters and a leading '=' in
//   names; here they would reach outside the key or clash with the store's own
//   files. Every name is percent-escaped into its directory entry (see
//   StoredEntryName), so any such name round-trips and none escapes its key.
//   A key entry never begins with '.' or '='; a value entry always begins with
//   '='; the store's own files (".lock", ".tmp-*", ".del-*") begin with '.'.
// - flock() on a directory would let anyone who can read the tree block all
//   writers. The key's lock is an open-file-description lock on its ".lock"
//   file, which must be opened for writing, so only those who may write the
//   key can take it; readers never lock, since every value is replaced with
//   rename() and is always whole.
// - Symbolic links inside the tree are never followed (O_NOFOLLOW on every
//   component); only the root itself may be a link.
// - mkdir() and open() apply the umask, which could leave a key unreadable to
//   the server when setup ran under a tight umask. New keys and values take
//   their parent key's permission bits instead, much as keys inherit their
//   parent's access rights on Windows.
// - Finding a name by a scan of its key makes an import of n names cost n
//   scans of up to n entries. A store that one process has to itself (the
//   copy an import writes into) keeps an index of each key's names instead,
//   and skips the sync of each value, which the import does once at the end.
// - rmdir() of a key can race with a writer that still holds the key open. A
//   key is deleted by renaming it out of the namespace first (atomic for every
//   reader), then emptying and removing the renamed directory.
#include "registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace Nerix::Posix {

namespace {

constexpr const char *DefaultRoot = "/var/lib/nerix/registry";
constexpr const char *RootVariable = "NERIX_REGISTRY_ROOT";
constexpr const char *LockFileName = ".lock";
constexpr const char *TemporaryPrefix = ".tmp-";
constexpr const char *GraveyardPrefix = ".del-";
constexpr char ValueMark = '=';
// Windows limits a key name to 255 characters; a directory entry holds at
// most NAME_MAX bytes, which also bounds an escaped value name.
constexpr size_t KeyNameLimit = 255;
constexpr size_t EntryNameLimit = NAME_MAX;
constexpr size_t ValueHeaderSize = 4;

std::atomic<unsigned> uniqueCounter{0};

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%' || c == '/'; }

void AppendEscaped(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The exact inverse of the escaping; anything we would not have written fails.
bool Unescape(const char *text, std::string &out) {
    out.clear();
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        int high = HexDigit(p[1]);
        int low = high < 0 ? -1 : HexDigit(p[2]);
        if (low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        p += 2;
    }
    return true;
}

std::string UniqueName(const char *prefix) {
    return std::string(prefix) + std::to_string(getpid()) + "-" +
           std::to_string(uniqueCounter.fetch_add(1));
}

mode_t ModeOf(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return 0755;
    return info.st_mode;
}

mode_t DirectoryModeFor(int parent) { return ModeOf(parent) & 03777; }
mode_t FileModeFor(int parent) { return ModeOf(parent) & 0666; }

bool IsKindOf(int dir, const struct dirent *entry, EntryKind kind) {
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    return kind == EntryKind::Key ? type == DT_DIR : type == DT_REG;
}

// Calls visit(entryName, registryName) for each entry of that kind; stops
// early when visit returns false.
template <typename Visit> LONG ScanEntries(int key, EntryKind kind, Visit visit) {
    int fd = openat(key, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno);
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        close(fd);
        return StatusFromErrno(error);
    }
    std::string name;
    while (struct dirent *entry = readdir(dir)) {
        if (!RegistryNameOf(kind, entry->d_name, name)) continue;
        if (!IsKindOf(dirfd(dir), entry, kind)) continue;
        if (!visit(entry->d_name, name)) break;
    }
    closedir(dir);
    return ERROR_SUCCESS;
}

std::string Folded(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The store of one process alone (a copy an import writes into): every
// key's names are scanned once into an index that this process keeps up to
// date itself, so that an import of n names costs n lookups, not n scans.
bool privateStore = false;

struct IndexId {
    dev_t device;
    ino_t inode;
    EntryKind kind;
    bool operator<(const IndexId &other) const {
        if (device != other.device) return device < other.device;
        if (inode != other.inode) return inode < other.inode;
        return kind < other.kind;
    }
};
std::map<IndexId, std::unordered_map<std::string, std::string>> indexes;  // folded name -> entry

bool IdOf(int key, EntryKind kind, IndexId &id) {
    struct stat facts;
    if (fstat(key, &facts) != 0) return false;
    id = IndexId{facts.st_dev, facts.st_ino, kind};
    return true;
}

// The key's index, built when first asked for; null unless the store is private.
std::unordered_map<std::string, std::string> *IndexOf(int key, EntryKind kind, LONG &status) {
    status = ERROR_SUCCESS;
    IndexId id;
    if (!privateStore || !IdOf(key, kind, id)) return nullptr;
    auto found = indexes.find(id);
    if (found != indexes.end()) return &found->second;
    std::unordered_map<std::string, std::string> built;
    status = ScanEntries(key, kind, [&](const char *entry, const std::string &stored) {
        built.emplace(Folded(stored), entry);
        return true;
    });
    if (status != ERROR_SUCCESS) return nullptr;
    return &indexes.emplace(id, std::move(built)).first->second;
}

void NoteEntry(int key, EntryKind kind, const std::string &name, const std::string &entry) {
    LONG status;
    if (auto *index = IndexOf(key, kind, status)) (*index)[Folded(name)] = entry;
}

void ForgetEntry(int key, EntryKind kind, const std::string &name) {
    LONG status;
    if (auto *index = IndexOf(key, kind, status)) index->erase(Folded(name));
}

// A removed key's directory may give its inode to a new one.
void ForgetKey(int key) {
    IndexId id;
    for (EntryKind kind : {EntryKind::Key, EntryKind::Value})
        if (IdOf(key, kind, id)) indexes.erase(id);
}

LONG FindEntry(int key, EntryKind kind, const std::string &name, std::string &entryName) {
    LONG status;
    if (auto *index = IndexOf(key, kind, status)) {
        auto found = index->find(Folded(name));
        if (found == index->end()) return ERROR_FILE_NOT_FOUND;
        entryName = found->second;
        return ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) return status;
    bool found = false;
    status = ScanEntries(key, kind, [&](const char *entry, const std::string &stored) {
        if (!SameRegistryName(stored, name)) return true;
        entryName = entry;
        found = true;
        return false;
    });
    if (status != ERROR_SUCCESS) return status;
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG CheckKeyName(const std::string &name) {
    if (name.empty() || name.size() > KeyNameLimit) return ERROR_INVALID_PARAMETER;
    if (StoredEntryName(EntryKind::Key, name).size() > EntryNameLimit) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

bool ValueNameFits(const std::string &name) {
    return StoredEntryName(EntryKind::Value, name).size() <= EntryNameLimit;
}

// Held while a key's entries change.
class KeyLock {
public:
    LONG Acquire(int key) {
        int fd = openat(key, LockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileModeFor(key));
        if (fd < 0) return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
        file_ = FileDescriptor(fd);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        while (fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
            if (errno != EINTR) return StatusFromErrno(errno);
        }
        return ERROR_SUCCESS;
    }

private:
    FileDescriptor file_;  // closing it releases the lock
};

bool WriteAll(int fd, const BYTE *data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// A writer that held a removed key open may still add to it, hence the few
// rounds.
bool RemoveTree(int parent, const char *name, int depthLimit, int depth) {
    if (depth > depthLimit) return false;
    for (int round = 0; round < 4; ++round) {
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return false;
        }
        while (struct dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) continue;
            if (errno == EISDIR || errno == EPERM) RemoveTree(dirfd(dir), entry->d_name, depthLimit, depth + 1);
        }
        closedir(dir);
        if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
    }
    return false;
}

namespace {

// The root is made readable to all, whatever the umask, as HKLM is on Windows;
// the keys below then inherit that.
bool MakeDirectories(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        bool made = !prefix.empty() && mkdir(prefix.c_str(), 0755) == 0;
        if (!made && !prefix.empty() && errno != EEXIST) return false;
        if (slash == std::string::npos) return !made || chmod(path.c_str(), 0755) == 0;
    }
}

}  // namespace

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
}

int FileDescriptor::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string StoredEntryName(EntryKind kind, const std::string &name) {
    std::string out;
    if (kind == EntryKind::Value) out += ValueMark;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool leading = kind == EntryKind::Key && i == 0 && (c == '.' || c == ValueMark);
        if (NeedsEscape(c) || leading)
            AppendEscaped(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

bool RegistryNameOf(EntryKind kind, const char *entryName, std::string &name) {
    if (kind == EntryKind::Value) return entryName[0] == ValueMark && Unescape(entryName + 1, name);
    if (entryName[0] == '.' || entryName[0] == ValueMark || entryName[0] == '\0') return false;
    return Unescape(entryName, name);
}

bool SameRegistryName(const std::string &left, const std::string &right) {
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(left[i]);
        unsigned char b = static_cast<unsigned char>(right[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

LONG StatusFromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTEMPTY:
    case EEXIST:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_OUTOFMEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

LONG OpenRoot(bool createMissing, FileDescriptor &root) {
    const char *variable = std::getenv(RootVariable);
    std::string path = variable != nullptr && variable[0] != '\0' ? variable : DefaultRoot;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && createMissing) {
        if (!MakeDirectories(path)) return StatusFromErrno(errno);
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return StatusFromErrno(errno);
    root = FileDescriptor(fd);
    return ERROR_SUCCESS;
}

LONG OpenSubkey(int parent, const std::string &name, FileDescriptor &subkey) {
    LONG status = CheckKeyName(name);
    if (status != ERROR_SUCCESS) return status;
    std::string entry;
    status = FindEntry(parent, EntryKind::Key, name, entry);
    if (status != ERROR_SUCCESS) return status;
    int fd = openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno);
    subkey = FileDescriptor(fd);
    return ERROR_SUCCESS;
}

LONG FindSubkeyEntry(int parent, const std::string &name, std::string &entryName) {
    LONG status = CheckKeyName(name);
    if (status != ERROR_SUCCESS) return status;
    return FindEntry(parent, EntryKind::Key, name, entryName);
}

LONG CreateSubkey(int parent, const std::string &name, FileDescriptor &subkey) {
    LONG status = OpenSubkey(parent, name, subkey);
    if (status != ERROR_FILE_NOT_FOUND) return status;
    KeyLock lock;
    status = lock.Acquire(parent);
    if (status != ERROR_SUCCESS) return status;
    // Another writer may have made it (in any case) while we waited.
    status = OpenSubkey(parent, name, subkey);
    if (status != ERROR_FILE_NOT_FOUND) return status;
    std::string entry = StoredEntryName(EntryKind::Key, name);
    if (mkdirat(parent, entry.c_str(), 0700) != 0) return StatusFromErrno(errno);
    NoteEntry(parent, EntryKind::Key, name, entry);
    int fd = openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno);
    subkey = FileDescriptor(fd);
    if (fchmod(fd, DirectoryModeFor(parent)) != 0) return StatusFromErrno(errno);
    return ERROR_SUCCESS;
}

LONG PlaceNewSubkey(int parent, const std::string &name, const std::string &from) {
    LONG status = CheckKeyName(name);
    if (status != ERROR_SUCCESS) return status;
    KeyLock lock;
    status = lock.Acquire(parent);
    if (status != ERROR_SUCCESS) return status;
    std::string existing;
    status = FindEntry(parent, EntryKind::Key, name, existing);
    if (status == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
    if (status != ERROR_FILE_NOT_FOUND) return status;
    if (chmod(from.c_str(), DirectoryModeFor(parent)) != 0) return StatusFromErrno(errno);
    const std::string entry = StoredEntryName(EntryKind::Key, name);
    if (renameat2(AT_FDCWD, from.c_str(), parent, entry.c_str(), RENAME_NOREPLACE) != 0) return StatusFromErrno(errno);
    NoteEntry(parent, EntryKind::Key, name, entry);
    return ERROR_SUCCESS;
}

namespace {

// Deletes the key behind `entry` of `parent`, whose lock the caller holds.
LONG DeleteKeyEntry(int parent, const std::string &entry, const std::string &name) {
    FileDescriptor subkey(openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!subkey.IsOpen()) return StatusFromErrno(errno);
    KeyLock subkeyLock;
    LONG status = subkeyLock.Acquire(subkey.Get());
    if (status != ERROR_SUCCESS) return status;
    // As on Windows, a key that still has subkeys is not deleted.
    std::vector<std::string> children;
    status = ListNames(subkey.Get(), EntryKind::Key, children);
    if (status != ERROR_SUCCESS) return status;
    if (!children.empty()) return ERROR_ACCESS_DENIED;
    if (faccessat(subkey.Get(), ".", W_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
    std::string graveyard = UniqueName(GraveyardPrefix);
    if (renameat(parent, entry.c_str(), parent, graveyard.c_str()) != 0) return StatusFromErrno(errno);
    ForgetEntry(parent, EntryKind::Key, name);
    ForgetKey(subkey.Get());
    // The key is gone for everyone now; what is left is tidying up.
    RemoveTree(parent, graveyard.c_str(), 64);
    return ERROR_SUCCESS;
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LONG DeleteSubkey(int parent, const std::string &name) {
    LONG status = CheckKeyName(name);
    if (status != ERROR_SUCCESS) return status;
    KeyLock parentLock;
    status = parentLock.Acquire(parent);
    if (status != ERROR_SUCCESS) return status;
    std::string entry;
    status = FindEntry(parent, EntryKind::Key, name, entry);
    if (status != ERROR_SUCCESS) return status;
    return DeleteKeyEntry(parent, entry, name);
}

LONG DeleteKey(int key) {
    struct stat self {};
    if (fstat(key, &self) != 0) return StatusFromErrno(errno);
    if (self.st_nlink == 0) return ERROR_KEY_DELETED;
    // The root is no key's subkey; its parent lies outside the store.
    FileDescriptor root;
    struct stat rootInfo {};
    if (OpenRoot(false, root) == ERROR_SUCCESS && fstat(root.Get(), &rootInfo) == 0 && SameFile(self, rootInfo))
        return ERROR_ACCESS_DENIED;
    FileDescriptor parent(openat(key, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.IsOpen()) return StatusFromErrno(errno);
    KeyLock parentLock;
    LONG status = parentLock.Acquire(parent.Get());
    if (status != ERROR_SUCCESS) return status;
    // Under the parent's lock no other deleter can move the entry while it is
    // looked for and removed. A key already moved out for deletion has no
    // entry of a key kind left.
    std::string entry, name;
    status = ScanEntries(parent.Get(), EntryKind::Key, [&](const char *candidate, const std::string &stored) {
        struct stat info {};
        if (fstatat(parent.Get(), candidate, &info, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(info, self)) return true;
        entry = candidate;
        name = stored;
        return false;
    });
    if (status != ERROR_SUCCESS) return status;
    if (entry.empty()) return ERROR_KEY_DELETED;
    return DeleteKeyEntry(parent.Get(), entry, name);
}

LONG ReadValue(int key, const std::string &name, StoredValue &value) {
    if (!ValueNameFits(name)) return ERROR_FILE_NOT_FOUND;
    std::string entry;
    LONG status = FindEntry(key, EntryKind::Value, name, entry);
    // A deleted key's directory is out of the tree and has no links left.
    struct stat keyInfo {};
    if (status == ERROR_FILE_NOT_FOUND && fstat(key, &keyInfo) == 0 && keyInfo.st_nlink == 0)
        return ERROR_KEY_DELETED;
    if (status != ERROR_SUCCESS) return status;
    FileDescriptor file(openat(key, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen()) return StatusFromErrno(errno);
    struct stat info {};
    if (fstat(file.Get(), &info) != 0) return StatusFromErrno(errno);
    if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(ValueHeaderSize) ||
        info.st_size - ValueHeaderSize > 0xFFFFFFFFu)
        return ERROR_INVALID_DATA;
    std::vector<BYTE> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = read(file.Get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return ERROR_INVALID_DATA;
        done += static_cast<size_t>(got);
    }
    value.type = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                 static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    value.data.assign(bytes.begin() + ValueHeaderSize, bytes.end());
    return ERROR_SUCCESS;
}

LONG WriteValue(int key, const std::string &name, DWORD type, const BYTE *data, DWORD size) {
    if (!ValueNameFits(name)) return ERROR_INVALID_PARAMETER;
    KeyLock lock;
    LONG status = lock.Acquire(key);
    if (status != ERROR_SUCCESS) return status;
    std::string entry;
    status = FindEntry(key, EntryKind::Value, name, entry);
    if (status == ERROR_FILE_NOT_FOUND)
        entry = StoredEntryName(EntryKind::Value, name);
    else if (status != ERROR_SUCCESS)
        return status;

    std::string temporary = UniqueName(TemporaryPrefix);
    FileDescriptor file(openat(key, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen()) return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
    BYTE header[ValueHeaderSize] = {static_cast<BYTE>(type), static_cast<BYTE>(type >> 8),
                                    static_cast<BYTE>(type >> 16), static_cast<BYTE>(type >> 24)};
    // fsync before rename: after a crash the value is the old one or the new
    // one, never an empty file.
    // A private store is synced once, when it takes the store's place.
    bool written = fchmod(file.Get(), FileModeFor(key)) == 0 && WriteAll(file.Get(), header, sizeof header) &&
                   WriteAll(file.Get(), data, size) && (privateStore || fsync(file.Get()) == 0);
    int error = errno;
    if (written && renameat(key, temporary.c_str(), key, entry.c_str()) == 0) {
        NoteEntry(key, EntryKind::Value, name, entry);
        return ERROR_SUCCESS;
    }
    if (written) error = errno;
    unlinkat(key, temporary.c_str(), 0);
    return StatusFromErrno(error);
}

LONG DeleteValue(int key, const std::string &name) {
    if (!ValueNameFits(name)) return ERROR_FILE_NOT_FOUND;
    KeyLock lock;
    LONG status = lock.Acquire(key);
    if (status != ERROR_SUCCESS) return status;
    std::string entry;
    status = FindEntry(key, EntryKind::Value, name, entry);
    if (status != ERROR_SUCCESS) return status;
    if (unlinkat(key, entry.c_str(), 0) != 0) return StatusFromErrno(errno);
    ForgetEntry(key, EntryKind::Value, name);
    return ERROR_SUCCESS;
}

void UsePrivateStore(bool isPrivate) {
    privateStore = isPrivate;
    indexes.clear();
}

LONG ListNames(int key, EntryKind kind, std::vector<std::string> &names) {
    names.clear();
    LONG status = ScanEntries(key, kind, [&](const char *, const std::string &name) {
        names.push_back(name);
        return true;
    });
    if (status != ERROR_SUCCESS) return status;
    auto folded = [](const std::string &text) {
        std::string out = text;
        for (char &c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    };
    std::sort(names.begin(), names.end(), [&](const std::string &a, const std::string &b) {
        std::string fa = folded(a), fb = folded(b);
        return fa != fb ? fa < fb : a < b;
    });
    return ERROR_SUCCESS;
}

}  // namespace Nerix::Posix
