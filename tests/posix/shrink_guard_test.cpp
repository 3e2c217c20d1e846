// The shrink guard (src/posix/shrink_guard.h): a process that asked for it
// lives on when another truncates an object file under its view, and reads
// zeros there; every other SIGBUS ends it as it did before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <windows.h>

#include "handles.h"
#include "shrink_guard.h"

namespace Nerix::Test {
namespace {

constexpr int Lived = 0;

struct ShrinkCase {
    const char *title;
    std::function<int()> body;  // run in a child that asked for the guard
    bool killedBySigbus;        // else the child exits with Lived
};

int FileOf(HANDLE mapping) {
    DWORD access = 0;
    auto object = Posix::HandleTable::Instance().Find(mapping, Posix::ObjectKind::Mapping, &access);
    return object ? object->Descriptor() : -1;
}

// A view of a named mapping whose file another process cut to `fileBytes`;
// the child reads the whole view and says what it found.
int ReadShrunkView(off_t fileBytes, size_t payload) {
    std::string name = "shrink-guard-test-" + std::to_string(getpid());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(payload), name.c_str());
    if (mapping == nullptr) return 10;
    auto *view = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (view == nullptr) return 11;
    for (size_t i = 0; i < payload; ++i) view[i] = 1;
    pid_t other = fork();
    if (other == 0) _exit(ftruncate(FileOf(mapping), fileBytes) == 0 ? 0 : 1);
    int status = 0;
    waitpid(other, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 12;
    volatile unsigned char touched = 0;
    for (size_t i = 0; i < payload; ++i) touched = touched + view[i];
    // The first lost page put zeros in the place of the whole view.
    for (size_t i = 0; i < payload; ++i)
        if (view[i] != 0) return 13;
    if (!Posix::MappingShrank(view) || Posix::MappingsShrunk() != 1) return 14;
    // Let go as usual: the zeroed header and view are unmapped, the name removed.
    if (!UnmapViewOfFile(view) || !CloseHandle(mapping)) return 15;
    return Posix::MappingShrank(view) ? 16 : Lived;
}

// Memory that the layer never mapped: the guard leaves its fault alone.
int ReadShrunkForeignFile() {
    char path[] = "/dev/shm/shrink-guard-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 20;
    unlink(path);
    long page = sysconf(_SC_PAGESIZE);
    if (ftruncate(fd, 4 * page) != 0) return 21;
    auto *memory = static_cast<volatile unsigned char *>(mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0));
    if (memory == MAP_FAILED) return 22;
    if (ftruncate(fd, 0) != 0) return 23;
    return memory[2 * page] == 0 ? 24 : 25;  // reached only if the fault did not end the process
}

TEST(ShrinkGuard, ATruncatedObjectReadsZerosAndAnyOtherSigbusEndsTheProcess) {
    const size_t payload = 5 * 4096 + 100;
    const ShrinkCase cases[] = {
        {"an object file cut to nothing", [&] { return ReadShrunkView(0, payload); }, false},
        {"an object file cut inside its payload", [&] { return ReadShrunkView(2 * 4096, payload); }, false},
        {"a file of nobody's", ReadShrunkForeignFile, true},
        {"SIGBUS sent by a process", [] { return kill(getpid(), SIGBUS) == 0 ? 30 : 31; }, true},
    };
    for (const ShrinkCase &c : cases) {
        SCOPED_TRACE(c.title);
        pid_t child = fork();
        if (child == 0) _exit(Posix::GuardAgainstShrinking() ? c.body() : 2);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.killedBySigbus) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), SIGBUS);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), Lived);
        }
    }
}

}  // namespace
}  // namespace Nerix::Test
