// nerix-render's --help for its options, written from the engine's option
// table (and the tool's own rows), so that an option added to the table is
// in --help without a line written here.
#ifndef NERIX_RENDER_OPTION_HELP_H
#define NERIX_RENDER_OPTION_HELP_H

#include <cstddef>
#include <string>

#include "nerix/render_c.h"

namespace Nerix::RenderTool {

// The sections "Output:", "Pages:" and "Running:" for these rows, in their
// order within each section; rows of the "engine" group are left out. Each
// row's help is wrapped at 80 columns, beside "  -r, --resolution=DPI".
std::string OptionHelp(const nerix_render_option *rows, size_t count);

}  // namespace Nerix::RenderTool

#endif
