// The document reader's platform-neutral part: the head, the section an
// MS-DOS EPS file restricts it to, and the read failure. The descriptors, the
// wait on a silent pipe and the copy into the session folder are in
// document_reader_posix.cpp and document_reader_win32.cpp.
#include "document_reader.h"

#include <algorithm>
#include <cstring>

namespace Nerix::Render {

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

bool DocumentReader::CheckRead(std::string *error) const {
    if (failure == 0) return true;
    *error = "cannot read " + name + ": " + std::strerror(failure);
    return false;
}

}  // namespace Nerix::Render
