// The client's own PostScript, sent before the session's first byte: the
// display device for page capture, and the error handler that keeps the
// interpreter reading. Pages themselves come from the server's page events.
#ifndef NERIX_CLIENT_PROLOGUE_H
#define NERIX_CLIENT_PROLOGUE_H

#include <cstdint>
#include <string>

#include "nerix/client.h"

namespace nerix::detail {

// Red, green, blue bytes (8 bits a component), red first, top row first,
// every row starting on an 8-byte boundary, the same on 32- and 64-bit hosts.
constexpr uint32_t PageDisplayFormat = 0x4 | 0x800 | (0u << 16) | (0u << 17) | (4u << 20);

// Started with -dNODISPLAY, the interpreter chose its halftone screen,
// transfer and stroke adjustment for its 72 dpi null device, and keeps them
// when a page device of another resolution is set: at 150 dpi and more,
// where `gs -r` would start with a fine screen and no stroke adjustment,
// thin rules and glyph edges came out a pixel off. Sent after every
// setpagedevice that sets the resolution, this makes the choice again for
// the device now installed, as the interpreter's start-up makes it.
constexpr const char *InitialScreenPostScript = "/.setdefaultscreen where { pop .setdefaultscreen } if\n";

std::string SessionPrologue(const ServerOptions &options);

}  // namespace nerix::detail

#endif
