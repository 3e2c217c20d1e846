/*
 * Finds out the name and operator of a PostScript error by running a short query in the
 * interpreter and catching what it prints. Describe switches capturing on around the query alone,
 * and Capture, which is offered the interpreter's output, keeps the text during that time. The
 * answer is then split at its first newline; without one, the name comes from the table by error
 * code.
 */
#include "error_query.h"

#include <cstring>

namespace Nerix {

namespace {

// The interpreter's PostScript error codes, -1 to -30, in order.
const char *const ErrorNames[] = {
    "unknownerror",     "dictfull",        "dictstackoverflow", "dictstackunderflow", "execstackoverflow",
    "interrupt",        "invalidaccess",   "invalidexit",       "invalidfileaccess",  "invalidfont",
    "invalidrestore",   "ioerror",         "limitcheck",        "nocurrentpoint",     "rangecheck",
    "stackoverflow",    "stackunderflow",  "syntaxerror",       "timeout",            "typecheck",
    "undefined",        "undefinedfilename", "undefinedresult", "unmatchedmark",      "VMerror",
    "configurationerror", "undefinedresource", "unregistered",  "invalidcontext",     "invalidid",
};

// Pending output of the document first, so that only the answer is kept;
// then the error's name and operator, a newline between them, and the error
// marked as read.
const char FlushFirst[] = "flush\n";
// The doubled backslash leaves \n for PostScript to turn into a newline. If newerror is already
// false nothing is printed, and Describe falls back on the code.
const char Query[] =
    "$error /newerror get { $error /errorname get =only (\\n) print $error /command get =only "
    "$error /newerror false put } if flush\n";

// The capacity must be at least 1, since one byte is kept for the terminator.
void CopyBounded(char *target, size_t capacity, const char *source, size_t length) {
    if (length > capacity - 1) length = capacity - 1;
    memcpy(target, source, length);
    target[length] = '\0';
}

}  // namespace

void ErrorQuery::ReadRequest() {
    requested = ClientRequested(ErrorMessagesVariable);
}

// Text that no longer fits is dropped but still counts as taken, so it does not reach the client.
// With 150 bytes held, the room is 160 - 1 - 150 = 9, and a text of 20 bytes adds 9.
bool ErrorQuery::Capture(const char *text, int length) {
    if (!capturing) return false;
    int room = static_cast<int>(sizeof(captured)) - 1 - capturedLength;
    int taken = length < room ? length : room;
    if (taken > 0) {
        memcpy(captured + capturedLength, text, static_cast<size_t>(taken));
        capturedLength += taken;
    }
    return true;
}

void ErrorQuery::Describe(int code, RunFunction run, void *context, ErrorMessage *message) {
    memset(message, 0, sizeof(*message));
    message->type = PageEventMessageType;
    message->event = ErrorMessageEvent;
    message->code = code;
    run(context, FlushFirst);
    capturing = true;
    capturedLength = 0;
    run(context, Query);
    capturing = false;
    captured[capturedLength] = '\0';
    const char *newline = static_cast<const char *>(memchr(captured, '\n', static_cast<size_t>(capturedLength)));
    if (newline == nullptr) {
        const char *name = NameOfCode(code);
        CopyBounded(message->errorName, sizeof(message->errorName), name, strlen(name));
        return;
    }
    // For "typecheck\nadd" the newline is at 9 of 13 bytes, which gives the name "typecheck" and a
    // command of 13 - 10 = 3 bytes.
    CopyBounded(message->errorName, sizeof(message->errorName), captured, static_cast<size_t>(newline - captured));
    CopyBounded(message->command, sizeof(message->command), newline + 1,
                static_cast<size_t>(captured + capturedLength - (newline + 1)));
}

const char *ErrorQuery::NameOfCode(int code) {
    // Code -20 gives index 19, "typecheck"; code 0 gives -1 and falls outside the table.
    int index = -code - 1;
    if (index < 0 || index >= static_cast<int>(sizeof(ErrorNames) / sizeof(ErrorNames[0]))) return "unknownerror";
    return ErrorNames[index];
}

}  // namespace Nerix
