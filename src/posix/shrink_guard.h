// Keeping a process alive when an object file shrinks under its mappings.
//
// Any process of the same user may truncate an object file, and the memory of
// a MAP_SHARED mapping past the file's new end raises SIGBUS at its next
// touch: one process could kill another by what it does to a file they share
// (a broken or hostile server to its client, say). Windows has no such fault,
// since a section never changes its size.
//
// The layer notes every mapping it makes of an object file (headers and
// views). A process that asks for the guard (GuardAgainstShrinking) has a
// SIGBUS inside a noted mapping answered by putting private zero-filled memory
// of the mapping's size at its address: the access goes on and reads zeros,
// the mapping is marked, and its owner learns it from MappingShrank and may
// end its business with whoever did it. Any other SIGBUS goes to the handler
// that was there before, or ends the process as it would have ended.
//
// The server never asks: a client that truncates the server's region takes the
// server's fault path, as it always did.
#ifndef NERIX_POSIX_SHRINK_GUARD_H
#define NERIX_POSIX_SHRINK_GUARD_H

#include <cstddef>
#include <cstdint>

namespace Nerix::Posix {

// Called by the layer around each mmap and munmap of an object file.
void NoteMapping(void *base, size_t length, int protection);
void ForgetMapping(void *base);

// Installs the SIGBUS handler once for the process; true when it is in place.
// A handler installed later by somebody else takes the signal first.
bool GuardAgainstShrinking();

// Whether the noted mapping that holds `address` has lost part of its file
// and is now private zeros.
bool MappingShrank(const void *address);
// How many mappings have been replaced so far in this process: a cheap test
// before asking about each.
uint64_t MappingsShrunk();

}  // namespace Nerix::Posix

#endif
