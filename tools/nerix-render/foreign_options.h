// The words gs and pdftoppm users type, taken as those programs take them:
// pdftoppm's options of several letters after one dash (-png, -gray, -rx
// 150, -singlefile, ...) and gs's -d and -s switches that mean something
// here (-dUseTrimBox, -sPageList=1,3,5-7, -sDEVICE=pnggray, ...). They become
// our own options before getopt reads the line, which would take "-png" for
// -p ng; the rest of gs's switches are refused with the equivalent named.
#ifndef NERIX_RENDER_FOREIGN_OPTIONS_H
#define NERIX_RENDER_FOREIGN_OPTIONS_H

#include <string>
#include <vector>

#include "command_line.h"

namespace Nerix::RenderTool {

// What only the whole line settles: pdftoppm's -gray and -mono pick the gray
// or mono form of the format, -singlefile the first page under a name
// without a number, -rx and -ry one side's resolution.
struct ForeignWords {
    bool gray = false;
    bool mono = false;
    bool singleFile = false;
    std::string resolutionX, resolutionY;
    std::string deviceWidthPoints, deviceHeightPoints;  // gs's -dDEVICEWIDTHPOINTS, -dDEVICEHEIGHTPOINTS
};

// The arguments with the foreign words turned into ours (argv[0] first);
// false, with the reason in *error, for a gs switch without a meaning here.
bool TranslateForeignWords(int argc, char **argv, std::vector<std::string> *arguments, ForeignWords *words,
                           std::string *error);

// Applies the words to the parsed line; false with the reason in *error.
bool ApplyForeignWords(const ForeignWords &words, CommandLine *line, std::string *error);

}  // namespace Nerix::RenderTool

#endif
