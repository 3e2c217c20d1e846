// nerix-render's command line.
#ifndef NERIX_RENDER_OPTIONS_H
#define NERIX_RENDER_OPTIONS_H

#include <cstdint>
#include <string>

#include "image_writers.h"

namespace Nerix::Render {

// Exit codes, as --help and the README give them.
enum ExitCode {
    ExitAllPages = 0,
    ExitInterpreterError = 1,  // a PostScript error, or no page at all
    ExitUsage = 2,
    ExitFileFault = 3,    // the input cannot be read or an output cannot be written
    ExitServerFault = 4,  // the server cannot start or ended early
};

struct Options {
    std::string server;
    std::string output;  // empty: page-%d with the format's extension
    const FormatInfo *format = nullptr;  // null: from the output name, else PNG
    bool singleFile = false;
    bool monoThreshold = false;  // mono by a threshold, not the interpreter's halftone
    int resolution = 0;  // 0: not given
    int scaleTo = 0;     // pixels wide; 0: not given
    int firstPage = 1;
    int lastPage = 0;  // 0: to the end
    int textAlphaBits = 1;
    int graphicsAlphaBits = 1;
    std::string paper;  // empty: the system's
    bool epsCrop = false;
    int jpegQuality = 75;
    int pngLevel = 0;  // 0: run lengths
    int jobs = -1;  // -1: one per CPU
    uint64_t bufferBytes = 256ull << 20;
    uint64_t memoryLimitBytes = 0;  // 0: the server's memory is not capped
    bool keepGoing = false;
    bool quiet = false;
    std::string input;
};

enum class ParseOutcome { Run, ExitSuccess, UsageError };

// Reports usage errors on standard error, and --help and --version on
// standard output.
ParseOutcome ParseCommandLine(int argc, char **argv, Options *options);

// The line that follows every usage error.
void PrintUsageHint();

// Worker threads for --jobs' default: the processors this process may run on.
int ProcessorsAvailable();

}  // namespace Nerix::Render

#endif
