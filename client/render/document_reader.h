// The document, read in pieces as they come (a pipe gives what it has, so
// that a writer that waits for our output is not kept waiting); the first
// piece is read early to tell what the document is.
#ifndef NERIX_RENDER_DOCUMENT_READER_H
#define NERIX_RENDER_DOCUMENT_READER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Nerix::Render {

class DocumentReader {
public:
    DocumentReader() = default;
    ~DocumentReader();
    DocumentReader(const DocumentReader &) = delete;
    DocumentReader &operator=(const DocumentReader &) = delete;

    // path "-" is standard input; any other must name a regular file or a
    // FIFO, which is opened once, here.
    bool Open(const std::string &given, std::string *error);

    const std::vector<unsigned char> &Head() const { return head; }

    // Asked while the input has nothing to give, from Open on.
    void StopWhen(std::function<bool()> predicate) { stopRequested = std::move(predicate); }

    // Only this part of the document is passed on (an MS-DOS EPS file's
    // PostScript section).
    void Restrict(uint64_t offset, uint64_t length) {
        skip = offset;
        left = length;
    }

    // The next piece; empty at the end or on failure (see CheckRead).
    std::vector<unsigned char> Next();

    // Puts the whole document at `target` (a new name): a hard link to the
    // opened file when it is a regular file on the same file system, else a
    // copy, refused when it would leave the folder nearly full.
    bool SaveTo(const std::string &target, std::string *error);

    bool CheckRead(std::string *error) const;

private:
    std::vector<unsigned char> ReadSome();

    std::string path;
    std::string name;
    int descriptor = -1;
    bool regularFile = false;
    std::function<bool()> stopRequested;
    std::vector<unsigned char> head;
    bool headTaken = false;
    bool ended = false;
    int failure = 0;  // errno of a failed read
    uint64_t skip = 0;
    uint64_t left = ~0ull;
};

}  // namespace Nerix::Render

#endif
