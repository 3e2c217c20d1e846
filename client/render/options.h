// The render options by name, as nerix-render's command line gives them.
#ifndef NERIX_RENDER_OPTIONS_H
#define NERIX_RENDER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_writers.h"
#include "nerix/render.h"

namespace Nerix::Render {

// Exit codes, as --help and the README give them.
enum ExitCode {
    ExitAllPages = 0,
    ExitInterpreterError = 1,  // a PostScript error, or no page at all
    ExitUsage = 2,
    ExitFileFault = 3,    // the input cannot be read or an output cannot be written
    ExitServerFault = 4,  // the server cannot start or ended early
    ExitCancelled = 5,    // the engine's own: Renderer::Cancel
    ExitTimeout = 6,      // the engine's own: the document's time ran out
};

using Options = nerix::RenderOptions;

// The smallest memory cap a server starts under: below it the loader cannot
// map the libraries, or the interpreter its start-up files (measured with
// Debian's interpreter: 62M of address space; a little more is kept).
constexpr uint64_t MinimumMemoryLimitBytes = 64ull << 20;

// One render option: its long name, its short letter (0: none), whether it
// takes a value, and the code TakeOption knows it by (the letter, else a
// number from 1000 on).
struct OptionEntry {
    const char *name;
    int shortName;
    bool takesValue;
    int code;
    bool engineOnly = false;  // not on nerix-render's command line
};

const OptionEntry *OptionTable(size_t *count);
const OptionEntry *OptionNamed(const std::string &name);

// Sets the option with this code from its value (never null); false with
// "--name: 'value' is not ..." in *error.
bool TakeOption(int code, const char *value, Options *options, std::string *error);

// Options that cannot go together.
bool CheckCombination(const Options &options, std::string *error);

// Worker threads for --jobs' default: the processors this process may run on.
int ProcessorsAvailable();

}  // namespace Nerix::Render

#endif
