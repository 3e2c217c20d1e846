// Named objects in /dev/shm: naming, atomic creation, holder bookkeeping and
// lifetime.
//
// Traps worked around here:
// - A name is only ever a single file name: the object name is percent-escaped
//   (every byte outside [A-Za-z0-9._-]), so "../x", "a/b" and backslashes stay
//   inside /dev/shm, and the prefix carries the effective uid, so one user never
//   reaches another user's objects by name.
// - Creation must never expose a half-initialised header: the file is made
//   unnamed with O_TMPFILE, sized, filled in, and only then linked under its
//   name with linkat() through /proc/self/fd/N (linkat with AT_EMPTY_PATH would
//   need CAP_DAC_READ_SEARCH). A creator that loses the race gets EEXIST and
//   opens the winner's object instead.
// - O_TMPFILE's mode is filtered by the umask; fchmod() makes it exactly 0600.
// - Files are opened with O_NOFOLLOW and checked for owner and mode, because
//   /dev/shm is world-writable: another user could plant a symlink or a
//   readable file under one of our names. Such a file is refused, never used.
// - tmpfs files are sparse: a page that cannot be allocated when first touched
//   raises SIGBUS in whoever touches it. fallocate() claims the pages up front,
//   so a full /dev/shm fails CreateFileMappingA instead, as a commit failure
//   does on Windows.
// - Liveness of a holder is its pid plus the process start time from
//   /proc/<pid>/stat: a pid alone may have been reused. A zombie (state Z or X)
//   counts as dead, since a killed child stays a zombie until its parent reaps
//   it. The comm field may hold blanks and parentheses, so the fields are
//   counted from the last ')'. Processes sharing /dev/shm must share a pid
//   namespace, or they see each other as dead.
// - The header's mutex is robust and process-shared: a holder killed while it
//   held the mutex hands the next locker EOWNERDEAD, and the table it was
//   changing is repaired by pruning dead holders, which every locker does.
// - Whoever removes a name sets `unlinked` under the mutex first; an opener
//   that opened the file just before the removal sees the flag and starts over.
// - exec() keeps pid and start time, so a process that execs while holding
//   objects still looks alive until it exits. fork() copies handles and views
//   but not holder entries: only the process that took a reference gives it back.
#include "named_object.h"

#include "handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Nerix::Posix {
namespace {

constexpr const char ObjectDirectory[] = "/dev/shm";
constexpr size_t MaxFileName = NAME_MAX;
// Far above any mapping this program makes, low enough that rounding and the
// header never overflow 64 bits.
constexpr uint64_t MaxPayload = 1ull << 46;
constexpr int MaxAttempts = 1000;

DWORD Win32FromErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
    case EFBIG: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_INVALID_PARAMETER;
    }
}

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

std::string UserPrefix() { return "nerix-" + std::to_string(geteuid()) + "-"; }

enum class StatRead { Read, Gone, Unknown };

// Reads state and start time of `pid` from /proc/<pid>/stat. Unknown when the
// file could not be read for another reason than the process being gone (this
// process out of descriptors, say): such a holder must not be taken for dead,
// or one starved process would remove objects others still use.
StatRead ReadProcessStat(pid_t pid, char &state, uint64_t &startTime) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? StatRead::Gone : StatRead::Unknown;
    char buffer[1024];
    ssize_t length = read(fd, buffer, sizeof buffer - 1);
    int readError = errno;
    close(fd);
    if (length < 0) return readError == ESRCH ? StatRead::Gone : StatRead::Unknown;
    if (length == 0) return StatRead::Gone;
    buffer[length] = '\0';
    char *cursor = std::strrchr(buffer, ')');
    if (!cursor || cursor[1] == '\0') return StatRead::Unknown;
    // After ") ": field 3 is the state, field 22 the start time.
    cursor += 2;
    state = *cursor;
    for (int field = 3; field < 22; ++field) {
        cursor = std::strchr(cursor, ' ');
        if (!cursor) return StatRead::Unknown;
        ++cursor;
    }
    startTime = std::strtoull(cursor, nullptr, 10);
    return StatRead::Read;
}

struct ProcessIdentity {
    pid_t pid;
    uint64_t startTime;
};

thread_local ProcessIdentity cachedSelf{0, 0};

// Learns this process's identity; recomputed after fork(), since the child has
// a pid and a start time of its own. Every named-object call starts here and
// fails when the start time cannot be read: a holder entry with a wrong start
// time would look dead to everyone else.
bool KnowSelf(DWORD &error) {
    pid_t pid = getpid();
    if (cachedSelf.pid == pid) return true;
    char state;
    uint64_t start = 0;
    if (ReadProcessStat(pid, state, start) != StatRead::Read) {
        error = errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_SUPPORTED;
        return false;
    }
    cachedSelf = ProcessIdentity{pid, start};
    return true;
}

// Only after KnowSelf() succeeded on this thread in this process.
ProcessIdentity Self() { return cachedSelf; }

bool HolderAlive(const ObjectHolder &holder) {
    ProcessIdentity self = Self();
    if (holder.pid == self.pid) return holder.startTime == self.startTime;
    char state;
    uint64_t start;
    StatRead read = ReadProcessStat(holder.pid, state, start);
    if (read != StatRead::Read) return read == StatRead::Unknown;
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    return start == holder.startTime;
}

bool LockHeader(ObjectHeader *header) {
    int result = pthread_mutex_lock(&header->mutex);
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(&header->mutex);
        return true;
    }
    return result == 0;
}

void UnlockHeader(ObjectHeader *header) { pthread_mutex_unlock(&header->mutex); }

// Under the mutex.
void PruneDeadHolders(ObjectHeader *header) {
    uint32_t count = header->holderCount > MaxHolders ? MaxHolders : header->holderCount;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ObjectHolder holder = header->holders[i];
        if (holder.references == 0 || !HolderAlive(holder)) continue;
        header->holders[kept++] = holder;
    }
    header->holderCount = kept;
}

ObjectHolder *FindOwnHolder(ObjectHeader *header) {
    ProcessIdentity self = Self();
    for (uint32_t i = 0; i < header->holderCount && i < MaxHolders; ++i) {
        ObjectHolder &holder = header->holders[i];
        if (holder.pid == self.pid && holder.startTime == self.startTime) return &holder;
    }
    return nullptr;
}

// Under the mutex.
bool AddOwnReference(ObjectHeader *header) {
    if (ObjectHolder *own = FindOwnHolder(header)) {
        ++own->references;
        return true;
    }
    if (header->holderCount >= MaxHolders) return false;
    ProcessIdentity self = Self();
    header->holders[header->holderCount] = ObjectHolder{self.pid, 1, self.startTime};
    ++header->holderCount;
    return true;
}

// Under the mutex, with `unlinked` still clear: the name is ours to remove. The
// inode check guards against someone outside this protocol having replaced it.
void RemoveName(ObjectHeader *header, int fd, int directoryFd, const char *fileName) {
    header->unlinked = 1;
    struct stat ours, named;
    if (fstat(fd, &ours) != 0) return;
    if (fstatat(directoryFd, fileName, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
        unlinkat(directoryFd, fileName, 0);
    }
}

// Events and mappings share one namespace, as on Windows: the file name holds
// no kind, the header does.
bool MakeObjectPath(const char *name, std::string &path, DWORD &error) {
    static const char hex[] = "0123456789ABCDEF";
    std::string fileName = UserPrefix();
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(name); *byte;
         ++byte) {
        unsigned char c = *byte;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (plain) {
            fileName += static_cast<char>(c);
        } else {
            fileName += '%';
            fileName += hex[c >> 4];
            fileName += hex[c & 15];
        }
        if (fileName.size() > MaxFileName) {
            error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
    }
    path = std::string(ObjectDirectory) + "/" + fileName;
    return true;
}

// Checks that `fd` is one of our object files and maps its header.
ObjectHeader *MapExisting(int fd, DWORD &error) {
    struct stat facts;
    if (fstat(fd, &facts) != 0) {
        error = Win32FromErrno(errno);
        return nullptr;
    }
    size_t headerBytes = ObjectPageSize();
    if (!S_ISREG(facts.st_mode) || facts.st_uid != geteuid() || (facts.st_mode & 077) != 0) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (static_cast<uint64_t>(facts.st_size) < headerBytes) {
        error = ERROR_INVALID_DATA;
        return nullptr;
    }
    void *address = mmap(nullptr, headerBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        error = Win32FromErrno(errno);
        return nullptr;
    }
    auto *header = static_cast<ObjectHeader *>(address);
    bool sound = header->magic == ObjectMagic && header->payloadOffset == headerBytes &&
                 header->payloadSize <= MaxPayload &&
                 static_cast<uint64_t>(facts.st_size) >=
                     headerBytes + RoundUp(header->payloadSize, headerBytes);
    if (!sound) {
        munmap(address, headerBytes);
        error = ERROR_INVALID_DATA;
        return nullptr;
    }
    return header;
}

enum class Outcome { Done, Retry, Failed };

// Joins the object behind an opened name. Retry when it turned out to be dead
// or on its way out (its name is then gone).
Outcome JoinExisting(int fd, ObjectKind kind, const std::string &path, ObjectHeader *&header,
                     DWORD &error) {
    header = MapExisting(fd, error);
    if (!header) return Outcome::Failed;
    if (!LockHeader(header)) {
        munmap(header, ObjectPageSize());
        error = ERROR_INVALID_DATA;
        return Outcome::Failed;
    }
    Outcome outcome = Outcome::Done;
    if (header->unlinked) {
        outcome = Outcome::Retry;
    } else {
        PruneDeadHolders(header);
        if (header->holderCount == 0) {
            RemoveName(header, fd, AT_FDCWD, path.c_str());
            outcome = Outcome::Retry;
        } else if (header->kind != static_cast<uint32_t>(kind)) {
            error = ERROR_INVALID_HANDLE;  // what Windows answers for a name of another type
            outcome = Outcome::Failed;
        } else if (!AddOwnReference(header)) {
            error = ERROR_NO_SYSTEM_RESOURCES;
            outcome = Outcome::Failed;
        }
    }
    UnlockHeader(header);
    if (outcome != Outcome::Done) munmap(header, ObjectPageSize());
    return outcome;
}

void InitialiseHeader(ObjectHeader *header, ObjectKind kind, uint64_t payloadSize,
                      bool manualReset, bool initialState, bool named) {
    header->kind = static_cast<uint32_t>(kind);
    header->manualReset = manualReset ? 1 : 0;
    header->payloadSize = payloadSize;
    header->payloadOffset = ObjectPageSize();
    header->signaled = initialState ? 1 : 0;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&header->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (named) {
        ProcessIdentity self = Self();
        header->holders[0] = ObjectHolder{self.pid, 1, self.startTime};
        header->holderCount = 1;
    }
    header->magic = ObjectMagic;
}

bool RoomFor(uint64_t fileBytes) {
    struct statvfs space;
    if (statvfs(ObjectDirectory, &space) != 0) return true;  // let fallocate decide
    return fileBytes <= static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

// A fresh, fully initialised object file that has no name yet.
int MakeUnnamedFile(bool forName, uint64_t fileBytes, DWORD &error) {
    int fd = forName ? open(ObjectDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                     : memfd_create("nerix-object", MFD_CLOEXEC);
    if (fd < 0) {
        error = Win32FromErrno(errno);
        return -1;
    }
    if ((forName && fchmod(fd, 0600) != 0) || ftruncate(fd, static_cast<off_t>(fileBytes)) != 0) {
        error = Win32FromErrno(errno);
        close(fd);
        return -1;
    }
    int claimed = fallocate(fd, 0, 0, static_cast<off_t>(fileBytes));
    if (claimed != 0 && errno != EOPNOTSUPP) {
        error = Win32FromErrno(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void SweepOnce() {
    static std::once_flag once;
    std::call_once(once, SweepDeadObjects);
}

}  // namespace

size_t ObjectPageSize() {
    static const size_t size = [] {
        long page = sysconf(_SC_PAGESIZE);
        return page > 4096 ? static_cast<size_t>(page) : size_t{4096};
    }();
    return size;
}

std::shared_ptr<SharedObject> SharedObject::Create(ObjectKind kind, const char *name,
                                                   uint64_t payloadSize, bool manualReset,
                                                   bool initialState, DWORD &error) {
    bool named = name != nullptr && name[0] != '\0';
    size_t headerBytes = ObjectPageSize();
    if (payloadSize > MaxPayload) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    uint64_t fileBytes = headerBytes + RoundUp(payloadSize, headerBytes);
    if (!RoomFor(fileBytes)) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    std::string path;
    if (named) {
        if (!MakeObjectPath(name, path, error) || !KnowSelf(error)) return nullptr;
        SweepOnce();
    }
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        if (named) {
            int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ObjectHeader *header = nullptr;
                Outcome outcome = JoinExisting(fd, kind, path, header, error);
                if (outcome == Outcome::Done) {
                    EnsureExitRelease();
                    error = ERROR_ALREADY_EXISTS;
                    return std::shared_ptr<SharedObject>(
                        new SharedObject(kind, fd, header, headerBytes, path));
                }
                close(fd);
                if (outcome == Outcome::Failed) return nullptr;
                continue;
            }
            if (errno != ENOENT) {
                error = Win32FromErrno(errno);
                return nullptr;
            }
        }
        int fd = MakeUnnamedFile(named, fileBytes, error);
        if (fd < 0) return nullptr;
        void *address = mmap(nullptr, headerBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            error = Win32FromErrno(errno);
            close(fd);
            return nullptr;
        }
        auto *header = static_cast<ObjectHeader *>(address);
        InitialiseHeader(header, kind, payloadSize, manualReset, initialState, named);
        if (named) {
            char source[64];
            std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
            if (linkat(AT_FDCWD, source, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                int cause = errno;
                munmap(address, headerBytes);
                close(fd);
                if (cause == EEXIST) continue;  // another process created it first
                error = Win32FromErrno(cause);
                return nullptr;
            }
            EnsureExitRelease();
        }
        error = ERROR_SUCCESS;
        return std::shared_ptr<SharedObject>(new SharedObject(kind, fd, header, headerBytes, path));
    }
    error = ERROR_NO_SYSTEM_RESOURCES;
    return nullptr;
}

std::shared_ptr<SharedObject> SharedObject::Open(ObjectKind kind, const char *name,
                                                 DWORD &error) {
    if (name == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (name[0] == '\0') {
        // Windows opens the folder of named objects itself, which is of another type.
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    std::string path;
    if (!MakeObjectPath(name, path, error) || !KnowSelf(error)) return nullptr;
    SweepOnce();
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            error = Win32FromErrno(errno);
            return nullptr;
        }
        ObjectHeader *header = nullptr;
        Outcome outcome = JoinExisting(fd, kind, path, header, error);
        if (outcome == Outcome::Done) {
            EnsureExitRelease();
            error = ERROR_SUCCESS;
            return std::shared_ptr<SharedObject>(
                new SharedObject(kind, fd, header, ObjectPageSize(), path));
        }
        close(fd);
        if (outcome == Outcome::Failed) return nullptr;
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

SharedObject::~SharedObject() {
    munmap(header_, headerBytes_);
    close(fd_);
}

void SharedObject::ReleaseReference(pid_t owner) {
    DWORD error = 0;
    if (path_.empty() || owner != getpid() || !KnowSelf(error)) return;
    if (!LockHeader(header_)) return;
    if (ObjectHolder *own = FindOwnHolder(header_)) {
        if (own->references > 0) --own->references;
    }
    PruneDeadHolders(header_);
    if (header_->holderCount == 0 && !header_->unlinked) {
        RemoveName(header_, fd_, AT_FDCWD, path_.c_str());
    }
    UnlockHeader(header_);
}

void SweepDeadObjects() {
    DWORD error = 0;
    if (!KnowSelf(error)) return;
    int directoryFd = open(ObjectDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) return;
    DIR *directory = fdopendir(directoryFd);
    if (!directory) {
        close(directoryFd);
        return;
    }
    std::string prefix = UserPrefix();
    size_t headerBytes = ObjectPageSize();
    while (dirent *item = readdir(directory)) {
        if (std::strncmp(item->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        int fd = openat(directoryFd, item->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        DWORD error = 0;
        ObjectHeader *header = MapExisting(fd, error);
        if (header && LockHeader(header)) {
            if (!header->unlinked) {
                PruneDeadHolders(header);
                if (header->holderCount == 0) RemoveName(header, fd, directoryFd, item->d_name);
            }
            UnlockHeader(header);
        }
        if (header) munmap(header, headerBytes);
        close(fd);
    }
    closedir(directory);
}

}  // namespace Nerix::Posix
