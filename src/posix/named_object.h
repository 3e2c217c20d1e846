// One kernel-style object (a file mapping or an event) as this process sees it:
// a file whose first page is a shared header and whose payload follows.
//
// Named objects live in this user's object directory (object_directory.h),
// one file each, and keep their name while a live process holds a handle to them (a view keeps only the memory it maps, as
// on Windows); unnamed ones live in a memfd that only this process can reach.
#ifndef NERIX_POSIX_NAMED_OBJECT_H
#define NERIX_POSIX_NAMED_OBJECT_H

#include <windows.h>

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Nerix::Posix {

// A thread's object is always unnamed: a manual-reset event that is set once
// the thread has returned, so that its handle can be waited on.
enum class ObjectKind : uint32_t { Mapping = 1, Event = 2, Thread = 3 };

struct ObjectHolder {
    int32_t pid;
    uint32_t references;  // handles held by that process
    uint64_t startTime;   // clock ticks since boot, tells a reused pid apart
};

constexpr uint64_t ObjectMagic = 0x314a424f5852454eull;  // "NERXOBJ1"
constexpr uint32_t MaxHolders = 240;

// The shared first page of every object file. Every process maps it read-write;
// `mutex` guards the holder table and `unlinked`; the event words are touched
// only with atomic operations and never under the mutex.
struct ObjectHeader {
    uint64_t magic;
    uint32_t kind;
    uint32_t manualReset;
    uint64_t payloadSize;    // as asked for; the file holds it rounded up to a page
    uint64_t payloadOffset;  // where the payload starts: the header's own size
    uint32_t unlinked;       // set, under the mutex, by whoever removes the name
    uint32_t reserved0;
    // Event state. `seq` is the futex word: it changes on every SetEvent.
    alignas(64) uint32_t signaled;
    uint32_t seq;
    uint32_t waiters;  // threads inside a wait; lets SetEvent skip the wake call
    uint32_t reserved1;
    alignas(64) pthread_mutex_t mutex;
    uint32_t holderCount;
    uint32_t reserved2;
    ObjectHolder holders[MaxHolders];
};
static_assert(sizeof(ObjectHeader) <= 4096, "the header must fit the smallest page");

class SharedObject {
public:
    // On success `error` is ERROR_SUCCESS for a new object and ERROR_ALREADY_EXISTS
    // when the name was live; the caller holds one reference either way.
    // A null or empty name makes a private, unnamed object.
    static std::shared_ptr<SharedObject> Create(ObjectKind kind, const char *name,
                                                uint64_t payloadSize, bool manualReset,
                                                bool initialState, DWORD &error);
    static std::shared_ptr<SharedObject> Open(ObjectKind kind, const char *name, DWORD &error);

    ~SharedObject();
    SharedObject(const SharedObject &) = delete;
    SharedObject &operator=(const SharedObject &) = delete;

    ObjectKind Kind() const { return kind_; }
    bool Named() const { return !fileName_.empty(); }
    ObjectHeader *Header() const { return header_; }
    int Descriptor() const { return fd_; }
    uint64_t PayloadSize() const { return header_->payloadSize; }
    uint64_t PayloadOffset() const { return header_->payloadOffset; }

    // Drops one reference taken by process `owner`; the last one out removes the
    // name. References taken by another process (copied by fork) are left alone.
    void ReleaseReference(pid_t owner);

private:
    SharedObject(ObjectKind kind, int fd, ObjectHeader *header, size_t headerBytes,
                 std::string fileName)
        : kind_(kind), fd_(fd), header_(header), headerBytes_(headerBytes),
          fileName_(std::move(fileName)) {}

    ObjectKind kind_;
    int fd_;
    ObjectHeader *header_;
    size_t headerBytes_;
    std::string fileName_;  // in the object directory; empty for an unnamed object
};

// The page size every object file is laid out with.
size_t ObjectPageSize();

// Removes this user's object files whose holders are all dead. Runs once per
// process, at its first named-object call; safe to call again.
void SweepDeadObjects();

}  // namespace Nerix::Posix

#endif
