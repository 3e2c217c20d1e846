// The document reader on POSIX: descriptors, poll(2) on a silent pipe, and
// a hard link into the session folder where one is possible.
#include "document_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Nerix::Render {

namespace {

constexpr size_t ReadChunk = 64 * 1024;

}  // namespace

DocumentReader::~DocumentReader() {
    if (descriptor > STDIN_FILENO) close(descriptor);
}

bool DocumentReader::Open(const std::string &given, std::string *error) {
    path = given;
    name = path == "-" ? "standard input" : path;
    descriptor = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    head = ReadSome();
    if (failure != 0) {
        *error = "cannot read " + name + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

std::vector<unsigned char> DocumentReader::Next() {
    for (;;) {
        std::vector<unsigned char> piece;
        if (!headTaken) {
            headTaken = true;
            piece.swap(head);
        } else {
            piece = ReadSome();
        }
        if (piece.empty()) return piece;
        size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, piece.size()));
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(dropped));
        skip -= dropped;
        if (piece.size() > left) piece.resize(static_cast<size_t>(left));
        left -= piece.size();
        if (!piece.empty() || left == 0) return piece;
    }
}

bool DocumentReader::SaveTo(const std::string &target, std::string *error) {
    if (descriptor != STDIN_FILENO && link(path.c_str(), target.c_str()) == 0) return true;
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = "cannot create " + target + ": " + std::strerror(errno);
        return false;
    }
    bool written = true;
    for (std::vector<unsigned char> piece = Next(); !piece.empty() && written; piece = Next()) {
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
    }
    close(out);
    return written && CheckRead(error);
}

bool DocumentReader::CheckRead(std::string *error) const {
    if (failure == 0) return true;
    *error = "cannot read " + name + ": " + std::strerror(failure);
    return false;
}

std::vector<unsigned char> DocumentReader::ReadSome() {
    std::vector<unsigned char> piece(ReadChunk);
    if (ended) return {};
    // A pipe may stay silent: the reader looks up every 100 ms to see
    // whether the run has been interrupted.
    pollfd waiting = {descriptor, POLLIN, 0};
    while (poll(&waiting, 1, 100) == 0) {
        if (stopRequested && stopRequested()) {
            ended = true;
            return {};
        }
    }
    ssize_t count;
    do {
        count = read(descriptor, piece.data(), piece.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) failure = errno;
    if (count <= 0) {
        ended = true;
        return {};
    }
    piece.resize(static_cast<size_t>(count));
    return piece;
}

}  // namespace Nerix::Render
