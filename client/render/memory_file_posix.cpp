// The memory file on Linux: memfd_create gives a real descriptor, which
// open_memstream does not (libtiff dups the stream's descriptor), and it
// needs no folder to write in.
#include "memory_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Nerix::Render {

// Gives the caller's writer a FILE * over an anonymous memfd, then copies the finished file into a
// vector. The copy starts only if the writer succeeded, and its length comes from fstat after a
// flush. A false result leaves a message from the failing step or from the writer itself; the
// vector may then be partly filled.
bool WriteIntoMemory(const std::function<bool(FILE *file, std::string *error)> &write,
                     std::vector<unsigned char> *bytes, std::string *error) {
    int descriptor = memfd_create("nerix-page", MFD_CLOEXEC);
    if (descriptor < 0) {
        *error = std::string("cannot make a memory file: ") + std::strerror(errno);
        return false;
    }
    FILE *file = fdopen(descriptor, "w+b");
    if (file == nullptr) {
        *error = std::string("cannot make a memory file: ") + std::strerror(errno);
        close(descriptor);
        return false;
    }
    bool written = write(file, error);
    // Bytes still in stdio's buffer are not in the descriptor yet; unflushed, they would be
    // missing from the size and the copy.
    if (written && std::fflush(file) != 0) {
        *error = std::string("cannot write a memory file: ") + std::strerror(errno);
        written = false;
    }
    struct stat info;
    if (written && fstat(descriptor, &info) != 0) {
        *error = std::string("cannot read a memory file: ") + std::strerror(errno);
        written = false;
    }
    if (written) {
        bytes->resize(static_cast<size_t>(info.st_size));
        for (size_t done = 0; done < bytes->size();) {
            // pread takes its own offset, so it doesn't matter where the writer left the file
            // position.
            ssize_t count = pread(descriptor, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                *error = std::string("cannot read a memory file: ") + (count < 0 ? std::strerror(errno) : "short");
                written = false;
                break;
            }
            done += static_cast<size_t>(count);
        }
    }
    // This closes the descriptor too, so close() is needed only where fdopen failed.
    std::fclose(file);
    return written;
}

}  // namespace Nerix::Render
