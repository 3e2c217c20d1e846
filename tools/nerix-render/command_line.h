// nerix-render's command line: the engine's render options (one table the
// library keeps, shared with RenderOptions::Set) plus the tool's own.
#ifndef NERIX_RENDER_COMMAND_LINE_H
#define NERIX_RENDER_COMMAND_LINE_H

#include <string>

#include "nerix/render.h"

namespace Nerix::RenderTool {

struct CommandLine {
    nerix::RenderOptions render;
    std::string output;  // empty: page-%d with the format's extension
    bool quiet = false;
    std::string input;
};

enum class ParseOutcome { Run, ExitSuccess, UsageError };

// Reports usage errors on standard error, and --help and --version on
// standard output.
ParseOutcome ParseCommandLine(int argc, char **argv, CommandLine *line);

// The line that follows every usage error.
void PrintUsageHint();

}  // namespace Nerix::RenderTool

#endif
