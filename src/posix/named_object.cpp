// Named objects: naming, atomic creation, holder bookkeeping and lifetime.
// The files live in this user's object directory (object_directory.cpp).
//
// Traps worked around here:
// - A name is only ever a single file name: the object name is percent-escaped
//   (every byte outside [A-Za-z0-9._-]), so "../x" and "a/b" stay inside the
//   object directory; one whose escaped form is too long for a file name is
//   cut and given its digest (MakeObjectFileName). A backslash is Windows'
//   separator of object folders: the prefixes "Local\" and "Global\" name
//   this user's one namespace, and any other backslash is refused
//   (ObjectNameWithin).
// - Creation must never expose a half-initialised header: the file is made
//   unnamed with O_TMPFILE, sized, filled in, and only then linked under its
//   name with linkat() through /proc/self/fd/N (linkat with AT_EMPTY_PATH would
//   need CAP_DAC_READ_SEARCH). A creator that loses the race gets EEXIST and
//   opens the winner's object instead.
// - O_TMPFILE's mode is filtered by the umask; fchmod() makes it exactly 0600.
// - The directory is checked before every use and worked on through its
//   descriptor (*at() calls), so an operation never lands in another folder.
// - Files are opened with O_NOFOLLOW and checked for owner and mode. Nobody but
//   root can add an entry to our directory; an entry that is not one of our
//   objects (a symlink, a directory, another user's file, a file that is no
//   object) is refused by an opener, never followed, and removed by a creator,
//   so that it never blocks a name of ours. One that cannot be removed (a
//   directory with entries, perhaps another user's, planted while the
//   directory was open to others) is renamed aside to a hidden name instead;
//   a rename within one directory needs no right on the entry itself.
// - tmpfs files are sparse: a page that cannot be allocated when first touched
//   raises SIGBUS in whoever touches it. fallocate() claims the pages up front,
//   so a full file system fails CreateFileMappingA instead, as a commit failure
//   does on Windows.
// - Any process of ours may truncate an object file under the mappings of
//   another: every mapping of one is noted for the shrink guard
//   (shrink_guard.h), which a process may ask for.
// - Liveness of a holder is its pid plus the process start time
//   (process_identity.h): a pid alone may have been reused, and a zombie has
//   ended. A holder whose state cannot be read is taken for alive. Processes
//   sharing objects must share a pid namespace, or they see each other as
//   dead; the start-up sweep, which may meet the objects of sessions in
//   other namespaces in a shared directory, also asks the file's flock,
//   which every holder keeps while it has the file open.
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
#include "object_directory.h"
#include "process_identity_posix.h"
#include "shrink_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Nerix::Posix {
namespace {

constexpr size_t MaxFileName = NAME_MAX;
// The ANSI calls of Windows convert a name into MAX_PATH characters, its
// terminator included, and refuse a longer one.
constexpr size_t MaxAnsiName = 259;
// How much of an escaped name too long for a file name its file keeps.
constexpr size_t DigestedStart = 200;
static_assert(DigestedStart + 1 + 32 <= MaxFileName, "a digested name is one file name");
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
    if (Process::ReadProcessStat(pid, state, start) != Process::StatRead::Read) {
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
    return Process::LivenessOf(static_cast<uint32_t>(holder.pid), holder.startTime) != Process::Liveness::Ended;
}

// Header mappings are noted for the shrink guard (shrink_guard.h): another
// process may truncate the file under them.
void *MapHeader(int fd, size_t headerBytes) {
    void *address = mmap(nullptr, headerBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address != MAP_FAILED) NoteMapping(address, headerBytes, PROT_READ | PROT_WRITE);
    return address;
}

void UnmapHeader(void *address, size_t headerBytes) {
    ForgetMapping(address);
    munmap(address, headerBytes);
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

// Windows keeps a session's names in a folder of objects, in which "Local\"
// names that folder itself and "Global\" the one all sessions share, and
// any other backslash a folder that does not exist. A user's objects here
// are one namespace, which both prefixes name, as under Wine. Null with the
// error Windows gives when the rest is no name of that folder.
const char *ObjectNameWithin(const char *name, DWORD &error) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const char *prefix : {"Local\\", "Global\\"}) {
            size_t length = std::strlen(prefix);
            if (std::strncmp(name, prefix, length) == 0) {
                name += length;
                stripped = true;
            }
        }
    }
    if (name[0] == '\0') {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    if (name[0] == '\\') {
        error = ERROR_BAD_PATHNAME;
        return nullptr;
    }
    if (std::strchr(name, '\\') != nullptr) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    return name;
}

// 128 bits of the name, from two 64-bit hashes of its bytes (FNV-1a and a
// multiply-xorshift), as 32 hexadecimal digits.
std::string NameDigest(const char *name) {
    uint64_t fnv = 0xcbf29ce484222325ull, mixed = 0x9e3779b97f4a7c15ull;
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(name); *byte; ++byte) {
        fnv = (fnv ^ *byte) * 0x100000001b3ull;
        mixed = (mixed ^ *byte) * 0xff51afd7ed558ccdull;
        mixed ^= mixed >> 33;
    }
    char digits[33];
    std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(fnv),
                  static_cast<unsigned long long>(mixed));
    return digits;
}

// Events and mappings share one namespace, as on Windows: the file name holds
// no kind, the header does. Windows takes names of up to MaxAnsiName
// characters, whose escaped form may exceed a file name's NAME_MAX bytes: such
// a name's file is its escaped start, '~' and the name's digest. No escaped
// name holds a '~' (it is escaped), so the two forms never meet.
bool MakeObjectFileName(const char *name, std::string &fileName, DWORD &error) {
    static const char hex[] = "0123456789ABCDEF";
    fileName.clear();
    if (std::strlen(name) > MaxAnsiName) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    name = ObjectNameWithin(name, error);
    if (name == nullptr) return false;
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
    }
    if (fileName.size() > MaxFileName) fileName = fileName.substr(0, DigestedStart) + "~" + NameDigest(name);
    return true;
}

// The object directory's descriptor for one operation.
class DirectoryHandle {
public:
    DirectoryHandle() = default;
    DirectoryHandle(bool makeMissing, DWORD &error) : fd_(OpenObjectDirectory(makeMissing, error)) {}
    ~DirectoryHandle() {
        if (fd_ >= 0) close(fd_);
    }
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    int Get() const { return fd_; }

private:
    int fd_ = -1;
};

// An entry under one of our names that is not one of our objects. Only root
// can have put it in our directory; removing it never follows it.
bool IsForeignEntry(int openError) { return openError == ELOOP || openError == EISDIR; }
bool IsForeignObject(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_DATA; }

// A foreign entry that cannot simply be removed (a directory with entries,
// planted while the object directory was open to others) is moved aside
// under a hidden name nobody asks for, so that it never blocks the name.
bool MoveForeignEntryAside(int directoryFd, const std::string &fileName) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        char aside[64];
        std::snprintf(aside, sizeof aside, ".foreign-%d-%u-%08x", static_cast<int>(getpid()), counter++,
                      static_cast<unsigned>(random()));
        if (renameat2(directoryFd, fileName.c_str(), directoryFd, aside, RENAME_NOREPLACE) == 0) {
            std::fprintf(stderr, "nerix: moved a foreign entry under the name of an object out of the way: %s/%s\n",
                         ObjectDirectoryPath().c_str(), aside);
            return true;
        }
        if (errno == ENOENT) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool RemoveForeignEntry(int directoryFd, const std::string &fileName) {
    if (unlinkat(directoryFd, fileName.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR && unlinkat(directoryFd, fileName.c_str(), AT_REMOVEDIR) == 0) return true;
    if (errno == ENOENT) return true;
    return MoveForeignEntryAside(directoryFd, fileName);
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
    void *address = MapHeader(fd, headerBytes);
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
        UnmapHeader(address, headerBytes);
        error = ERROR_INVALID_DATA;
        return nullptr;
    }
    return header;
}

enum class Outcome { Done, Retry, Failed };

// Joins the object behind an opened name. Retry when it turned out to be dead
// or on its way out (its name is then gone).
Outcome JoinExisting(int fd, ObjectKind kind, int directoryFd, const std::string &fileName,
                     ObjectHeader *&header, DWORD &error) {
    header = MapExisting(fd, error);
    if (!header) return Outcome::Failed;
    // Before the mutex, as the sweep takes them, so that neither waits on
    // the other while holding the second.
    Process::HoldFile(fd);
    if (!LockHeader(header)) {
        UnmapHeader(header, ObjectPageSize());
        error = ERROR_INVALID_DATA;
        return Outcome::Failed;
    }
    Outcome outcome = Outcome::Done;
    if (header->unlinked) {
        outcome = Outcome::Retry;
    } else {
        PruneDeadHolders(header);
        if (header->holderCount == 0) {
            RemoveName(header, fd, directoryFd, fileName.c_str());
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
    if (outcome != Outcome::Done) UnmapHeader(header, ObjectPageSize());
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

// Room for the file where it is made: the object directory for a named
// object. A memfd lives on the kernel's own tmpfs, which has no bound of its
// own; /dev/shm's free space stands in for it. Without this check an unnamed
// mapping of terabytes would reach fallocate(), which on a tmpfs as large as
// memory fills memory until the OOM killer starts ending processes.
bool RoomFor(int directoryFd, uint64_t fileBytes) {
    struct statvfs space;
    int status = directoryFd >= 0 ? fstatvfs(directoryFd, &space) : statvfs("/dev/shm", &space);
    if (status != 0) return true;  // let fallocate decide
    return fileBytes <= static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

// A fresh object file that has no name yet: in the object directory when it
// is to be named (directoryFd), else a memfd only this process can reach.
int MakeUnnamedFile(int directoryFd, uint64_t fileBytes, DWORD &error) {
    bool forName = directoryFd >= 0;
    int fd = forName ? openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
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
    std::string fileName;
    if (named) {
        if (!MakeObjectFileName(name, fileName, error) || !KnowSelf(error)) return nullptr;
        SweepOnce();
    }
    DirectoryHandle directory = named ? DirectoryHandle(true, error) : DirectoryHandle();
    if (named && !directory.IsOpen()) return nullptr;
    if (!RoomFor(directory.Get(), fileBytes)) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        if (named) {
            int fd = openat(directory.Get(), fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ObjectHeader *header = nullptr;
                Outcome outcome = JoinExisting(fd, kind, directory.Get(), fileName, header, error);
                if (outcome == Outcome::Done) {
                    EnsureExitRelease();
                    error = ERROR_ALREADY_EXISTS;
                    return std::shared_ptr<SharedObject>(
                        new SharedObject(kind, fd, header, headerBytes, fileName));
                }
                close(fd);
                if (outcome == Outcome::Failed) {
                    if (!IsForeignObject(error) || !RemoveForeignEntry(directory.Get(), fileName)) return nullptr;
                }
                continue;
            }
            if (IsForeignEntry(errno)) {
                if (!RemoveForeignEntry(directory.Get(), fileName)) {
                    error = ERROR_ACCESS_DENIED;
                    return nullptr;
                }
                continue;
            }
            if (errno != ENOENT) {
                error = Win32FromErrno(errno);
                return nullptr;
            }
        }
        int fd = MakeUnnamedFile(directory.Get(), fileBytes, error);
        if (fd < 0) return nullptr;
        void *address = MapHeader(fd, headerBytes);
        if (address == MAP_FAILED) {
            error = Win32FromErrno(errno);
            close(fd);
            return nullptr;
        }
        auto *header = static_cast<ObjectHeader *>(address);
        InitialiseHeader(header, kind, payloadSize, manualReset, initialState, named);
        if (named) {
            Process::HoldFile(fd);
            char source[64];
            std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
            if (linkat(AT_FDCWD, source, directory.Get(), fileName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                int cause = errno;
                UnmapHeader(address, headerBytes);
                close(fd);
                if (cause == EEXIST) continue;  // another process created it first
                error = Win32FromErrno(cause);
                return nullptr;
            }
            EnsureExitRelease();
        }
        error = ERROR_SUCCESS;
        return std::shared_ptr<SharedObject>(new SharedObject(kind, fd, header, headerBytes, fileName));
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
    std::string fileName;
    if (!MakeObjectFileName(name, fileName, error) || !KnowSelf(error)) return nullptr;
    SweepOnce();
    // Opening makes nothing: without the directory there is no object.
    DirectoryHandle directory(false, error);
    if (!directory.IsOpen()) return nullptr;
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        int fd = openat(directory.Get(), fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            error = Win32FromErrno(errno);
            return nullptr;
        }
        ObjectHeader *header = nullptr;
        Outcome outcome = JoinExisting(fd, kind, directory.Get(), fileName, header, error);
        if (outcome == Outcome::Done) {
            EnsureExitRelease();
            error = ERROR_SUCCESS;
            return std::shared_ptr<SharedObject>(
                new SharedObject(kind, fd, header, ObjectPageSize(), fileName));
        }
        close(fd);
        if (outcome == Outcome::Failed) return nullptr;
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

SharedObject::~SharedObject() {
    UnmapHeader(header_, headerBytes_);
    close(fd_);
}

void SharedObject::ReleaseReference(pid_t owner) {
    DWORD error = 0;
    if (fileName_.empty() || owner != getpid() || !KnowSelf(error)) return;
    if (!LockHeader(header_)) return;
    if (ObjectHolder *own = FindOwnHolder(header_)) {
        if (own->references > 0) --own->references;
    }
    PruneDeadHolders(header_);
    if (header_->holderCount == 0 && !header_->unlinked) {
        // Without the directory the object is still marked gone; the next
        // creator of the name finds the file dead and replaces it.
        DirectoryHandle directory(false, error);
        RemoveName(header_, fd_, directory.Get(), fileName_.c_str());
    }
    UnlockHeader(header_);
}

void SweepDeadObjects() {
    DWORD error = 0;
    if (!KnowSelf(error)) return;
    int directoryFd = OpenObjectDirectory(false, error);
    if (directoryFd < 0) return;
    DIR *directory = fdopendir(directoryFd);
    if (!directory) {
        close(directoryFd);
        return;
    }
    size_t headerBytes = ObjectPageSize();
    while (dirent *item = readdir(directory)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
        int fd = openat(directoryFd, item->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (Process::HeldByAnyone(fd)) {
            close(fd);
            continue;
        }
        DWORD error = 0;
        ObjectHeader *header = MapExisting(fd, error);
        if (header && LockHeader(header)) {
            // A file already marked gone is swept too: its remover may have
            // died between marking it and removing the name (or found no
            // directory then), and nobody else would ever remove it.
            PruneDeadHolders(header);
            if (header->holderCount == 0) RemoveName(header, fd, directoryFd, item->d_name);
            UnlockHeader(header);
        }
        if (header) UnmapHeader(header, headerBytes);
        close(fd);
    }
    closedir(directory);
}

}  // namespace Nerix::Posix
