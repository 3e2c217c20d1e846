// The guard of the Win32 subset's mappings, which knows every view and header
// the layer has mapped.
#include "mapping_guard.h"

#include "shrink_guard.h"

namespace nerix {
namespace detail {

bool GuardServerMappings() { return Nerix::Posix::GuardAgainstShrinking(); }

bool ViewShrank(const void *view) { return view != nullptr && Nerix::Posix::MappingShrank(view); }

bool AnyViewShrank() { return Nerix::Posix::MappingsShrunk() != 0; }

}  // namespace detail
}  // namespace nerix
