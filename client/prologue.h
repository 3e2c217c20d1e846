// The client's own PostScript, sent before the session's first byte: the
// display device for page capture, with an EndPage procedure that reports
// each page, and the error handler that keeps the interpreter reading.
#ifndef NERIX_CLIENT_PROLOGUE_H
#define NERIX_CLIENT_PROLOGUE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "nerix/client.h"

namespace nerix::detail {

// Red, green, blue bytes (8 bits a component), red first, top row first,
// every row starting on an 8-byte boundary, the same on 32- and 64-bit hosts.
constexpr uint32_t PageDisplayFormat = 0x4 | 0x800 | (0u << 16) | (0u << 17) | (4u << 20);
constexpr int PageRowAlignment = 8;

// Bytes that EndPage prints behind each page's tag. At least the output
// ring's capacity: the server cannot finish printing them, and so cannot
// leave EndPage and touch the raster, before the client has consumed the
// segment in which it found the tag.
constexpr size_t PageFillerLength = 16384;

inline int PageRowStride(int width) {
    return (width * 3 + PageRowAlignment - 1) / PageRowAlignment * PageRowAlignment;
}

// The tag that begins a page report in the output: a byte that text rarely
// holds, then a name unique to the session.
std::string NewPageToken(uint64_t randomBits);

std::string SessionPrologue(const ServerOptions &options, const std::string &pageToken);

}  // namespace nerix::detail

#endif
