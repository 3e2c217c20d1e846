/*
 * Formats bytes and numbers as PostScript tokens; the two bytes "(a" become <2861>.
 */
#include "postscript_text.h"

#include <cstdio>

namespace Nerix::Render {

std::string PostScriptHexString(const std::string &text) {
    static const char Digits[] = "0123456789abcdef";
    std::string hex = "<";
    // Unsigned, so that bytes above 127 still give a digit index from 0 to 15.
    for (unsigned char c : text) {
        hex.push_back(Digits[c >> 4]);
        hex.push_back(Digits[c & 15]);
    }
    return hex + ">";
}

std::string PostScriptNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

}  // namespace Nerix::Render
