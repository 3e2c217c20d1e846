// Runs a function and turns a processor fault raised inside it (an invalid
// memory access, an illegal instruction, an arithmetic trap) into a result the
// caller can treat like a caught exception. C++ exceptions pass through it
// unchanged.
#ifndef NERIX_GUARD_FAULT_GUARD_H
#define NERIX_GUARD_FAULT_GUARD_H

namespace Nerix {

enum class GuardResult { Completed, Faulted };

// Calls body(context). Returns Faulted when a fault interrupted it; the frames
// between the guard and the fault are abandoned without running destructors,
// so a guarded body keeps its own objects outside the guard.
GuardResult RunFaultGuarded(void (*body)(void *context), void *context);

}  // namespace Nerix

#endif
