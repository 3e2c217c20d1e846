/*
 * Searches a file's raw bytes for the key, one buffer at a time and without parsing the PDF, and
 * stops at the first match. A file that cannot be opened gives false.
 */
#include "pdf_encryption.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Nerix::Render {

bool PdfNamesEncryption(const std::string &path) {
    static const char Key[] = "/Encrypt";
    constexpr size_t KeyLength = sizeof Key - 1;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    // Pieces overlap by the key's length less one, so that a key across two
    // pieces is seen.
    std::vector<char> buffer(1 << 20);
    size_t kept = 0;
    bool found = false;
    while (!found) {
        size_t count = std::fread(buffer.data() + kept, 1, buffer.size() - kept, file);
        if (count == 0) break;
        size_t filled = kept + count;
        for (size_t at = 0; at + KeyLength <= filled && !found; ++at)
            found = buffer[at] == '/' && std::memcmp(buffer.data() + at, Key, KeyLength) == 0;
        // The key has 8 bytes, so the last 7 move to the front: too few to match alone, enough to
        // complete a split key.
        kept = std::min(filled, KeyLength - 1);
        std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
    }
    std::fclose(file);
    return found;
}

}  // namespace Nerix::Render
