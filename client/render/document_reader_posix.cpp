// The document reader on POSIX: descriptors, poll(2) on a silent pipe, and
// a hard link into the session folder where one is possible.
//
// Traps worked around here:
// - The document is opened once and everything after works on that
//   descriptor. link() by name links a symbolic link itself, whose relative
//   target then resolves from the session folder's parent: another file
//   (planted there by anybody) was rendered. The link is made through
//   /proc/self/fd with AT_SYMLINK_FOLLOW, which needs no privilege and
//   links exactly the file that was opened.
// - open() of a FIFO waits for a writer, where no signal's flag is looked at:
//   the FIFO is opened with O_NONBLOCK, and the wait happens in poll(2),
//   which looks at the stop predicate every slice. On Linux a FIFO read end
//   reports no hang-up before a first writer has come, so poll waits for it;
//   read() then gives EAGAIN rather than waiting, and is polled again.
// - Only a regular file or a FIFO is read from a name: a folder, a device
//   or a socket is refused with a message.
// - A copy (standard input, or another file system) is bounded by the free
//   space of the folder it goes to, and says so, instead of filling it.
#include "document_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Nerix::Render {

namespace {

constexpr size_t ReadChunk = 64 * 1024;
// Left free when a copy fills the folder it goes to: the interpreter and
// the page files need room of their own.
constexpr uint64_t CopyReserveSize = 16 * 1024 * 1024;

uint64_t FreeSpace(int descriptor) {
    struct statvfs space;
    if (fstatvfs(descriptor, &space) != 0) return ~0ull;
    return static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

std::string Mebibytes(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

DocumentReader::~DocumentReader() {
    if (descriptor > STDIN_FILENO) close(descriptor);
}

bool DocumentReader::Open(const std::string &given, std::string *error) {
    path = given;
    name = path == "-" ? "standard input" : path;
    descriptor = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    struct stat facts;
    if (fstat(descriptor, &facts) != 0) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    regularFile = S_ISREG(facts.st_mode);
    if (descriptor != STDIN_FILENO && !regularFile && !S_ISFIFO(facts.st_mode)) {
        *error = "cannot read " + name + ": not a regular file or a pipe";
        return false;
    }
    head = ReadSome();
    if (failure != 0) {
        *error = "cannot read " + name + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

bool DocumentReader::SaveTo(const std::string &target, std::string *error) {
    if (regularFile) {
        char opened[64];
        std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", descriptor);
        if (linkat(AT_FDCWD, opened, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    }
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = "cannot create " + target + ": " + std::strerror(errno);
        return false;
    }
    bool written = true;
    uint64_t copied = 0;
    for (std::vector<unsigned char> piece = Next(); !piece.empty() && written; piece = Next()) {
        const uint64_t free = FreeSpace(out);
        if (free < piece.size() + CopyReserveSize) {
            *error = "cannot copy " + name + " into the session's folder: it holds more than the " +
                     Mebibytes(copied + free) + " free there (" + Mebibytes(CopyReserveSize) +
                     " kept for the run; the folder is in TMPDIR)";
            written = false;
            break;
        }
        for (size_t done = 0; done < piece.size();) {
            ssize_t count = write(out, piece.data() + done, piece.size() - done);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                *error = "cannot write " + target + ": " + std::strerror(errno);
                written = false;
                break;
            }
            done += static_cast<size_t>(count);
        }
        copied += piece.size();
    }
    close(out);
    if (!written) unlink(target.c_str());
    return written && CheckRead(error);
}

std::vector<unsigned char> DocumentReader::ReadSome() {
    if (ended) return {};
    // A pipe may stay silent: the reader looks up every 100 ms to see
    // whether the run has been interrupted (false then).
    pollfd waiting = {descriptor, POLLIN, 0};
    auto awaitInput = [&] {
        while (poll(&waiting, 1, 100) == 0)
            if (stopRequested && stopRequested()) return false;
        return true;
    };
    if (!awaitInput()) {
        ended = true;
        return {};
    }
    std::vector<unsigned char> piece(ReadChunk);
    ssize_t count;
    for (;;) {
        count = read(descriptor, piece.data(), piece.size());
        if (count >= 0) break;
        if (errno == EINTR) continue;
        // A FIFO opened without waiting: nothing yet, poll again.
        if (errno != EAGAIN) break;
        if (!awaitInput()) {
            ended = true;
            return {};
        }
    }
    if (count < 0) failure = errno;
    if (count <= 0) {
        ended = true;
        return {};
    }
    piece.resize(static_cast<size_t>(count));
    return piece;
}

}  // namespace Nerix::Render
