// Whether the memory of a mapping that the server can reach is still what it
// was. On Linux the server may truncate the file behind the client's region
// or behind a raster it announced, and the client's next touch of the lost
// pages would end the client with SIGBUS; the guard puts zeros in their place
// instead (src/posix/shrink_guard.h) and the session ends as the server's
// failure. On Windows a section never shrinks: nothing is lost, nothing to ask.
#ifndef NERIX_CLIENT_MAPPING_GUARD_H
#define NERIX_CLIENT_MAPPING_GUARD_H

namespace nerix {
namespace detail {

// Once for the process, before the first session maps anything of a server's.
bool GuardServerMappings();
// Whether the view at `view` lost its memory to a shrink (it reads zeros now).
bool ViewShrank(const void *view);
// Whether any view of this process did so: a cheap test before the others.
bool AnyViewShrank();

}  // namespace detail
}  // namespace nerix

#endif
