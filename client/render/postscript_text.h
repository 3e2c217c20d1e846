// Values written into PostScript that nerix-render sends: never the user's
// text as PostScript syntax.
#ifndef NERIX_RENDER_POSTSCRIPT_TEXT_H
#define NERIX_RENDER_POSTSCRIPT_TEXT_H

#include <string>

namespace Nerix::Render {

// Any bytes (a path) as a PostScript hexadecimal string: no byte of it can
// end the string or mean anything else to the interpreter.
std::string PostScriptHexString(const std::string &text);

// A number as PostScript reads it back.
std::string PostScriptNumber(double value);

}  // namespace Nerix::Render

#endif
