// Output names: a pattern in which %d (with printf's width and zero flags,
// as in %03d) stands for the page number and %% for a percent sign. The
// pattern is expanded here and never handed to printf.
#ifndef NERIX_RENDER_OUTPUT_NAME_H
#define NERIX_RENDER_OUTPUT_NAME_H

#include <string>

namespace Nerix::Render {

class OutputName {
public:
    // False (with a reason) for any other conversion or more than one %d.
    bool Parse(const std::string &pattern, std::string *error);

    bool HasPageNumber() const { return hasPageNumber; }
    std::string ForPage(int number) const;
    const std::string &Pattern() const { return pattern; }

private:
    std::string pattern;
    std::string before;  // literal text before the page number (or all of it)
    std::string after;
    bool hasPageNumber = false;
    bool zeroPadded = false;
    int width = 0;
};

// The extension of a path's last component, in lower case, without the dot.
std::string LowerCaseExtension(const std::string &path);

}  // namespace Nerix::Render

#endif
