// Says when the settings "arg.1" to "arg.3" replace the interpreter
// arguments the server passes of its own: a stored "-dSAFER" in "arg.1"
// drops "-dNODISPLAY", and the interpreter then looks for a display of its
// own (an X server) before the client's first byte.
#ifndef NERIX_RENDER_ARGUMENT_NOTE_H
#define NERIX_RENDER_ARGUMENT_NOTE_H

#include <string>

namespace Nerix::Render {

// One line for each setting stored with a value other than the server's
// own argument; empty when none is.
std::string ReplacedArgumentsNote();

}  // namespace Nerix::Render

#endif
