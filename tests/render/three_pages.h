// The render tests' document of three pages: each of a size and a colour of
// its own, with a line of text, so that pages mixed up, cut or scaled wrong
// show in the files.
#ifndef NERIX_TEST_THREE_PAGES_H
#define NERIX_TEST_THREE_PAGES_H

namespace Nerix::Test {

inline const char *const ThreePages =
    "%!PS\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "1 0 0 setrgbcolor 10 10 200 100 rectfill 0 setgray 20 150 moveto (First page) show showpage\n"
    "<< /PageSize [300 500] >> setpagedevice\n"
    "0 0.5 0 setrgbcolor 30 30 100 300 rectfill 0 setgray 20 450 moveto (Second) show showpage\n"
    "<< /PageSize [842 595] >> setpagedevice\n"
    "0 0 1 setrgbcolor 0 0 842 20 rectfill 0 setgray 40 300 moveto (Third, landscape) show showpage\n";

}  // namespace Nerix::Test

#endif
