// Error messages (an opt-in extension, docs/protocol.md): after a run of the
// interpreter has ended in a PostScript error, the host reads the error's
// name and operator from $error, with the interpreter's output kept from the
// client while it does, and sends them in an error message.
#ifndef NERIX_GSAPI_ERROR_QUERY_H
#define NERIX_GSAPI_ERROR_QUERY_H

#include "display_messages.h"

namespace Nerix {

class ErrorQuery {
public:
    // Runs PostScript in the interpreter's current run; returns its result code.
    typedef int (*RunFunction)(void *context, const char *postScript);

    // Asked for by the client through the server's environment.
    void ReadRequest();
    bool Requested() const { return requested; }

    // Takes the interpreter's output while a query runs; false otherwise.
    bool Capture(const char *text, int length);

    // Fills the message for a run that ended with `code`: runs the query
    // through `run` (a fresh run, which it leaves ready for the next input).
    void Describe(int code, RunFunction run, void *context, ErrorMessage *message);

    // The name of a PostScript error code, "unknownerror" for codes without one.
    static const char *NameOfCode(int code);

private:
    bool requested = false;
    bool capturing = false;
    char captured[160] = {};
    int capturedLength = 0;
};

}  // namespace Nerix

#endif
