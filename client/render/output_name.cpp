/*
 * Splits an output name pattern once into the text before and after its page number, then joins
 * those parts around a number for each page. Parse must succeed before ForPage is used, since a
 * rejected pattern leaves the object half filled. The extension helper works on a path alone and
 * shares no state with the class.
 */
#include "output_name.h"

#include <cctype>

#include "render_platform.h"

namespace Nerix::Render {

namespace {

// Wider numbers than this are surely a typing error, and no file system
// takes names that long anyway.
constexpr int WidestPageNumber = 32;

}  // namespace

bool OutputName::Parse(const std::string &text, std::string *error) {
    *this = OutputName();
    pattern = text;
    std::string *literal = &before;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            literal->push_back(text[i]);
            continue;
        }
        size_t at = i++;
        if (i < text.size() && text[i] == '%') {
            literal->push_back('%');
            continue;
        }
        bool zero = false;
        if (i < text.size() && text[i] == '0') {
            zero = true;
            ++i;
        }
        // Reading stops after three digits, so the width cannot pass 999 or overflow; a fourth
        // digit then fails the test for d. In %03d the 0 is the flag and 3 the width.
        int digits = 0;
        int fieldWidth = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 3) {
            fieldWidth = fieldWidth * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (i >= text.size() || text[i] != 'd' || fieldWidth > WidestPageNumber) {
            *error = "the output name pattern may hold only %d (with a width, as in %03d) and %%: '" +
                     text.substr(at, i + 1 - at) + "' in '" + text + "'";
            return false;
        }
        if (hasPageNumber) {
            *error = "the output name pattern may hold the page number only once: '" + text + "'";
            return false;
        }
        hasPageNumber = true;
        zeroPadded = zero;
        width = fieldWidth;
        literal = &after;
    }
    return true;
}

// Page 7 under p-%03d.png gives p-007.png and page 1234 gives p-1234.png, as the width pads but
// never cuts.
std::string OutputName::ForPage(int number) const {
    if (!hasPageNumber) return before;
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<size_t>(width) - digits.size(), zeroPadded ? '0' : ' ');
    return before + digits + after;
}

std::string LowerCaseExtension(const std::string &path) {
    size_t slash = LastPathSeparator(path);
    size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder: a.b/page has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

}  // namespace Nerix::Render
