// The render options by nerix-render's option names: one table that both
// the tool's command line and RenderOptions::Set read, so that an option
// added here is the tool's and the engine's at once.
#include "options.h"

#include "page_list.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "png_writer.h"

namespace Nerix::Render {

namespace {

// Reads a whole decimal number that must fill the text to its end and lie from `low` to `high`,
// both included. `*value` is written on success alone, so a caller's variable keeps what it held
// when the text is refused. Null and empty text are refused before strtol sees them.
bool ParseWhole(const char *text, long low, long high, long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    // strtol reports a number too big for a long through errno alone and does not clear an older
    // error, so errno is zeroed first; without that, a failure somewhere earlier would make a good
    // number look bad.
    errno = 0;
    // Base 10 is fixed, so "010" is ten, and "0x10" stops at the x and is refused by the test for
    // the end of the text.
    long parsed = std::strtol(text, &end, 10);
    // `*end` covers two cases: "12x" stops at the x, and text without digits leaves `end` at its
    // first character, which cannot be the terminator since empty text has been turned away.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// A resolution: a number, fractional as well, from 0.01 to 10000.
bool ParseResolution(const std::string &text, double *value) {
    // strtod by itself would also take signs, leading blanks, exponents, hexadecimal, "inf" and
    // "nan". Letting through digits and dots alone leaves plain decimals such as "72.5".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char *end = nullptr;
    errno = 0;
    double parsed = std::strtod(text.c_str(), &end);
    // The character test still lets "." and "1.2.3" through; strtod stops at a dot it cannot use,
    // so `*end` refuses both. The range is written as a negated "inside" test, which a value that
    // compares false with everything would fail too. As 0 lies outside the range, callers can keep
    // 0 for "not given".
    if (errno != 0 || *end != '\0' || !(parsed >= 0.01 && parsed <= 10000)) return false;
    *value = parsed;
    return true;
}

// Reads a byte count with an optional K, M or G, in either case, as powers of 1024: "256M" is 256
// shifted left by 20, or 268435456. The text must not be null, unlike ParseWhole's;
// RenderOptions::Set sees to that by passing an empty string instead.
bool ParseSize(const char *text, uint64_t *bytes) {
    char *end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // `end == text` means that no digit was found, which covers empty text and a bare "M". A minus
    // in front is refused because strtoull accepts one and wraps the result round to a huge
    // unsigned number.
    if (errno != 0 || end == text || text[0] == '-') return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    else if (*end == 'M' || *end == 'm') shift = 20;
    else if (*end == 'G' || *end == 'g') shift = 30;
    // Just one suffix letter is stepped over, so "64MB" leaves the B behind and is refused by the
    // next test.
    if (shift != 0) ++end;
    // The limit is tested before the shift, since bits shifted out of an unsigned number vanish
    // without a sign. With G the shift is 30, and the largest count that still fits is
    // 17179869183.
    if (*end != '\0' || parsed > (~0ull >> shift)) return false;
    *bytes = parsed << shift;
    return true;
}

// Codes for options without a short letter. They start at 1000, above the character codes that
// serve options with a letter, so both kinds can share one `code` field and one switch. Each code
// needs a row in Table and a case in one of the Take functions below.
enum LongOnly {
    OptSingleFile = 1000,
    OptJpegQuality,
    OptPngLevel,
    OptScaleTo,
    OptScaleToX,
    OptScaleToY,
    OptEpsCrop,
    OptTextAlpha,
    OptGraphicsAlpha,
    OptBuffer,
    OptKeepGoing,
    OptMemoryLimit,
    OptServer,
    OptMonoThreshold,
    OptPassword,
    OptCropBox,
    OptHideAnnotations,
    OptTimeout,
    OptCloseTimeout,
    OptKeepServer,
    OptRasterRing,
    OptBandBytes,
    OptServers,
    OptPages,
    OptPageBox,
    OptOverprint,
    OptTiffCompression,
    OptIccProfile,
    OptProgress,
    OptPngStrips,
#ifdef NERIX_TEST_OPTION_ROW
    OptTestRow,
#endif
};

// pdftoppm's letters for the region.
enum Region { OptRegionX = 'x', OptRegionY = 'y', OptRegionWidth = 'W', OptRegionHeight = 'H' };

#ifdef _WIN32
// Pasted between the string literals of the paper row's help, so it has to stay a string literal.
// It is help text: changing it changes what the user is told, not which paper is chosen.
#define NERIX_DEFAULT_PAPER                                                                          \
    "the user's locale's: Letter, Legal, A3 or A4, else Letter; the names of Debian's libpaper: a4, " \
    "letter, legal, a3, b5, ..."
// Joined to the server row's help in the same way, inside its closing parenthesis, so it ends
// without a full stop.
#define NERIX_DEFAULT_SERVER                                                                     \
    "nerix.exe beside nerix-client.dll or this program, else the path the installer recorded " \
    "(ExePath), else nerix.exe in PATH"
#else
// The wording for other systems. Both branches must define the same two names, or the table does
// not compile on one of the platforms.
#define NERIX_DEFAULT_PAPER \
    "the system's, as the interpreter takes it: PAPERSIZE, PAPERCONF, /etc/papersize; names as `paperconf -a` lists them"
#define NERIX_DEFAULT_SERVER "the installed one, else the one beside us, else nerix in PATH"
#endif

// Rows stay one a option, in --help's order within each group.
const OptionEntry Table[] = {
    {.name = "format", .shortName = 'F', .takesValue = true, .code = 'F', .type = "choice", .group = "output",
     .valueName = "TYPE", .choices = "png png-gray png-mono png-alpha ppm pgm pbm pnm pam jpeg tiff tiff-cmyk tiff-mono pdf",
     .help = "png (24-bit RGB), png-gray, png-mono, png-alpha (RGBA on a transparent background, by the "
             "interpreter's pngalpha device), ppm, pgm, pbm, pnm (as ppm), pam (RGB), jpeg, tiff (24-bit RGB), tiff-cmyk (by the interpreter's tiff32nc device), tiff-mono "
              "(halftoned, by its tiffg4 device), pdf "
             "(by the interpreter's PDF writer, at the compatibility level the server starts it with: 1.3 with the "
             "setting \"PDF for Acrobat 4.0\" (\"Acrobat-PDF-1.3\" in the settings store), else 1.2; at either level "
             "transparency is flattened into images); default from the output name's extension, else png. png-gray "
             "and pgm are drawn by the interpreter's gray devices (bmpgray, whose pixels are pnggray's, and pgmraw), "
             "which convert colours to gray through its colour management: the same gray as gs -sDEVICE=pnggray "
             "and pgmraw",
     .gsName = "-sDEVICE"},
    {.name = "mono-threshold", .shortName = 0, .takesValue = false, .code = OptMonoThreshold, .type = "flag",
     .group = "output",
     .help = "png-mono and pbm black where a pixel is darker than half gray; by default they are halftoned as the "
             "interpreter's pngmono and pbmraw devices draw them (as gs does), by those devices, at their speed (a "
             "paper bigger than --buffer is halftoned still)"},
    {.name = "single-file", .shortName = 0, .takesValue = false, .code = OptSingleFile, .type = "flag",
     .group = "output", .help = "every page in one file (tiff; a pdf always is)"},
    {.name = "jpeg-quality", .shortName = 0, .takesValue = true, .code = OptJpegQuality, .type = "integer",
     .group = "output", .valueName = "N", .defaultText = "75",
     .help = "0 to 100 (default 75, as the interpreter's jpeg device)", .gsName = "-dJPEGQ"},
    {.name = "tiff-compression", .shortName = 0, .takesValue = true, .code = OptTiffCompression, .type = "choice",
     .group = "output", .valueName = "C", .choices = "deflate none lzw packbits g4",
     .help = "deflate (tiff's default), none, lzw, packbits, or g4 (tiff-mono's default; none is tiff-cmyk's and the "
             "interpreter's, which draws a paper bigger than --buffer and writes no deflate)",
     .pdftoppmName = "-tiffcompression"},
    {.name = "icc-profile", .shortName = 0, .takesValue = false, .code = OptIccProfile, .type = "flag",
     .group = "output",
     .help = "jpeg and tiff drawn by the interpreter's jpeg and tiff24nc devices, which embed its sRGB ICC profile "
             "(as gs does), at their speed"},
    {.name = "png-level", .shortName = 0, .takesValue = true, .code = OptPngLevel, .type = "text", .group = "output",
     .valueName = "N",
     .help = "zlib's level 1 to 9 instead of run lengths, or another deflater: libdeflate:1 to 12, isal:0 to 3 "
             "(where the build has them; nerix-render --help compares them)"},
    {.name = "png-strips", .shortName = 0, .takesValue = true, .code = OptPngStrips, .type = "integer",
     .group = "output", .valueName = "N", .defaultText = "0",
     .help = "a png page's rows deflated in strips on up to N threads at once, 2 to 64, joined into one stream: "
             "the same pixels in other bytes, a little larger, sooner (zlib and isa-l; 0 or 1, the default: one "
             "stream, libpng's bytes)"},
    {.name = "resolution", .shortName = 'r', .takesValue = true, .code = 'r', .type = "number", .group = "pages",
     .valueName = "DPI", .defaultText = "72",
     .help = "dots per inch, 0.01 to 10000, fractional too (default 72); XxY for X across and Y down (gs's -rXxY, "
             "pdftoppm's -rx and -ry)"},
    {.name = "scale-to", .shortName = 0, .takesValue = true, .code = OptScaleTo, .type = "integer", .group = "pages",
     .valueName = "N",
     .help = "each page fits N x N pixels, its longer side N (pdftoppm's -scale-to): a PDF page by its own box (the "
             "crop box with --crop-box), turned by /Rotate; PostScript, whose pages are not known in advance, by "
             "the paper (the EPS bounding box with --eps-crop)",
     .pdftoppmName = "-scale-to"},
    {.name = "scale-to-x", .shortName = 0, .takesValue = true, .code = OptScaleToX, .type = "integer",
     .group = "pages", .valueName = "N",
     .help = "each page N pixels wide, its height by its proportions, or as --scale-to-y gives it; the width of the "
             "page as shown, turned by /Rotate (pdftoppm's -scale-to-x N with -scale-to-y -1 and "
             "-scale-dimension-before-rotation; without them it draws the other side at 150 dpi and takes the "
             "width before the turn)",
     .pdftoppmName = "-scale-to-x"},
    {.name = "scale-to-y", .shortName = 0, .takesValue = true, .code = OptScaleToY, .type = "integer",
     .group = "pages", .valueName = "N", .help = "each page N pixels high, as --scale-to-x",
     .pdftoppmName = "-scale-to-y"},
    {.name = "first", .shortName = 'f', .takesValue = true, .code = 'f', .type = "integer", .group = "pages",
     .valueName = "N", .defaultText = "1", .help = "first page to write (default 1)", .gsName = "-dFirstPage"},
    {.name = "last", .shortName = 'l', .takesValue = true, .code = 'l', .type = "integer", .group = "pages",
     .valueName = "N", .help = "last page to write (default, or 0, the last); reading stops after it",
     .gsName = "-dLastPage"},
    {.name = "pages", .shortName = 0, .takesValue = true, .code = OptPages, .type = "text", .group = "pages",
     .valueName = "LIST",
     .help = "only these pages: 1,3,5-7, 9- (to the end), odd, even (gs's -sPageList; pdftoppm's -odd, -even)",
     .gsName = "-sPageList"},
    {.name = "paper", .shortName = 'p', .takesValue = true, .code = 'p', .type = "text", .group = "pages",
     .valueName = "NAME",
     .help = "paper for pages that set no size of their own (default " NERIX_DEFAULT_PAPER
             "), or WIDTHxHEIGHT in whole points (gs's -dDEVICEWIDTHPOINTS and -dDEVICEHEIGHTPOINTS)",
     .gsName = "-sPAPERSIZE"},
    {.name = "eps-crop", .shortName = 0, .takesValue = false, .code = OptEpsCrop, .type = "flag", .group = "pages",
     .help = "an EPS page is the size of its bounding box", .gsName = "-dEPSCrop"},
    {.name = "region-x", .shortName = 'x', .takesValue = true, .code = OptRegionX, .type = "integer",
     .group = "pages", .valueName = "X",
     .help = "only a region of each page, from X pixels from its left edge, with --region-y, --region-width and "
             "--region-height, as pdftoppm's -x -y -W -H (a width or height of 0 reaches the page's edge; a region "
             "wholly outside a page is refused); for pages drawn whole and gray ones (not png-alpha, halftoned "
             "mono, pdf, or a paper bigger than --buffer)"},
    {.name = "region-y", .shortName = 'y', .takesValue = true, .code = OptRegionY, .type = "integer",
     .group = "pages", .valueName = "Y", .help = "the region's top, in pixels from the page's top edge"},
    {.name = "region-width", .shortName = 'W', .takesValue = true, .code = OptRegionWidth, .type = "integer",
     .group = "pages", .valueName = "W", .help = "the region's width in pixels (0: to the page's right edge)"},
    {.name = "region-height", .shortName = 'H', .takesValue = true, .code = OptRegionHeight, .type = "integer",
     .group = "pages", .valueName = "H", .help = "the region's height in pixels (0: to the page's bottom edge)"},
    {.name = "crop-box", .shortName = 0, .takesValue = false, .code = OptCropBox, .type = "flag", .group = "pages",
     .help = "a PDF page is its crop box, not its media box (pdftoppm's -cropbox, gs's -dUseCropBox)",
     .gsName = "-dUseCropBox", .pdftoppmName = "-cropbox"},
    {.name = "box", .shortName = 0, .takesValue = true, .code = OptPageBox, .type = "choice", .group = "pages",
     .valueName = "BOX", .choices = "media crop trim bleed art",
     .help = "a PDF page is its crop, trim, bleed or art box where it has one (gs's -dUseTrimBox, ...), or media"},
    {.name = "overprint", .shortName = 0, .takesValue = false, .code = OptOverprint, .type = "flag",
     .group = "pages", .help = "a PDF's overprinting simulated (pdftoppm's -overprint, gs's -dOverprint=/simulate)",
     .pdftoppmName = "-overprint"},
    {.name = "hide-annotations", .shortName = 0, .takesValue = false, .code = OptHideAnnotations, .type = "flag",
     .group = "pages",
     .help = "a PDF page without its annotations (pdftoppm's -hide-annotations, gs's -dShowAnnots=false)",
     .pdftoppmName = "-hide-annotations"},
    {.name = "password", .shortName = 0, .takesValue = true, .code = OptPassword, .type = "text", .group = "pages",
     .valueName = "PASSWORD",
     .help = "opens an encrypted PDF; pdftoppm's -upw and -opw are the same option: the interpreter tries the "
             "password as the user's and as the owner's",
     .gsName = "-sPDFPassword", .pdftoppmName = "-upw -opw"},
    {.name = "text-alpha-bits", .shortName = 0, .takesValue = true, .code = OptTextAlpha, .type = "choice",
     .group = "pages", .valueName = "N", .defaultText = "1", .choices = "1 2 4",
     .help = "anti-aliasing of text: 1 (none), 2 or 4", .gsName = "-dTextAlphaBits"},
    {.name = "graphics-alpha-bits", .shortName = 0, .takesValue = true, .code = OptGraphicsAlpha, .type = "choice",
     .group = "pages", .valueName = "N", .defaultText = "1", .choices = "1 2 4",
     .help = "anti-aliasing of graphics: 1 (none), 2 or 4", .gsName = "-dGraphicsAlphaBits"},
    {.name = "anti-alias", .shortName = 'a', .takesValue = false, .code = 'a', .type = "flag", .group = "pages",
     .help = "text and graphics anti-aliased, both alpha bits at 4"},
    {.name = "keep-going", .shortName = 0, .takesValue = false, .code = OptKeepGoing, .type = "flag",
     .group = "running",
     .help = "read on after a PostScript error (the interpreter's report stays in its text, the exit status ignores "
             "it); by default the first error stops the run and the pages before it are kept"},
    {.name = "jobs", .shortName = 'j', .takesValue = true, .code = 'j', .type = "integer", .group = "running",
     .valueName = "N",
     .help = "threads that encode pages while the server draws the next (default one per CPU; 0 encodes each page "
             "before the server draws on); the files are the same whatever N is"},
    {.name = "buffer", .shortName = 0, .takesValue = true, .code = OptBuffer, .type = "size", .group = "running",
     .valueName = "SIZE", .defaultText = "256M",
     .help = "bytes of page copies waiting for those threads (default 256M; K, M, G suffixes); png, ppm, pnm, pam "
             "and thresholded pbm pages of 32M of raster or more are drawn in bands into shared buffers instead of "
             "copied; in the other formats a paper whose raster is bigger is drawn in bands by the interpreter's own "
             "file device (png16m, bmpgray, pbmraw, ppmraw, pgmraw, jpeg, tiff24nc), within bounded memory but at its "
             "speed; png-gray and pgm are always drawn so"},
    {.name = "memory-limit", .shortName = 0, .takesValue = true, .code = OptMemoryLimit, .type = "size",
     .group = "running", .valueName = "SIZE",
     .help = "caps the server's memory (its address space, 64M at the least, which it needs to start); a document "
             "that needs more fails with VMerror, or the server ends early, \"at the memory cap\""},
    {.name = "servers", .shortName = 0, .takesValue = true, .code = OptServers, .type = "integer",
     .group = "running", .valueName = "N", .defaultText = "0",
     .help = "a PDF's pages split across N servers at once, each drawing a run of consecutive pages; the same "
             "files as one server. Default: one, but an anti-aliased PDF, whose drawing dominates, up to 4 (one a "
             "CPU, 8 pages a server at least). Not for standard input, PDF output, --single-file or a name without "
             "%d, which take one server"},
    {.name = "server", .shortName = 0, .takesValue = true, .code = OptServer, .type = "text", .group = "running",
     .valueName = "PATH", .help = "the nerix server to start (default: " NERIX_DEFAULT_SERVER ")"},
    // The engine's own: a command line has its own ways to stop a run.
    {.name = "timeout", .shortName = 0, .takesValue = true, .code = OptTimeout, .engineOnly = true,
     .type = "integer", .group = "engine", .valueName = "MS", .defaultText = "0",
     .help = "milliseconds one document may take, server start included (0: no bound); then the server is ended"},
    {.name = "close-timeout", .shortName = 0, .takesValue = true, .code = OptCloseTimeout, .engineOnly = true,
     .type = "integer", .group = "engine", .valueName = "MS", .defaultText = "5000",
     .help = "milliseconds the end of a session waits for the server"},
    {.name = "keep-server", .shortName = 0, .takesValue = false, .code = OptKeepServer, .engineOnly = true,
     .type = "flag", .group = "engine",
     .help = "one server for many documents of one trust domain (only local memory is undone between them); by "
             "default every document gets a fresh one"},
    {.name = "raster-ring", .shortName = 0, .takesValue = false, .code = OptRasterRing, .engineOnly = true,
     .type = "flag", .group = "engine",
     .help = "captured pages handed over by the server in a ring of rasters and encoded in place, without a copy "
             "(faster for many small pages, slower at high resolutions; off by default)"},
    {.name = "band-bytes", .shortName = 0, .takesValue = true, .code = OptBandBytes, .engineOnly = true,
     .type = "size", .group = "engine", .valueName = "SIZE", .defaultText = "32M",
     .help = "pages whose raster takes this many bytes or more (or more than --buffer) are drawn in bands into "
             "shared buffers and written as the bands come, for png, ppm, pnm, pam and a thresholded pbm; 0: never"},
    {.name = "progress", .shortName = 0, .takesValue = false, .code = OptProgress, .engineOnly = true,
     .type = "flag", .group = "engine",
     .help = "the one-line progress display on standard error, shown only when it is a terminal"},
#ifdef NERIX_TEST_OPTION_ROW
    // A row that only the option table's test build has: it shows that one
    // row reaches every front end.
    {.name = "test-row", .shortName = 0, .takesValue = true, .code = OptTestRow, .type = "integer",
     .group = "running", .valueName = "N", .defaultText = "3", .help = "a row of the option table's test build",
     .gsName = "-dTestRow"},
#endif
};

// The option as the user wrote it, for messages.
std::string OptionName(int code) {
    // The code is looked up, not the spelling, so a message gives the long name even if the short
    // letter was typed: 'r' comes out as "--resolution" and 'x' as "--region-x".
    for (const OptionEntry &entry : Table)
        if (entry.code == code) return std::string("--") + entry.name;
    // A code without a row is taken for a short letter, so 'q' would come out as "-q". That makes
    // sense for character codes; the codes from 1000 up count on having a row.
    return "-" + std::string(1, static_cast<char>(code));
}

// Builds the refusal in one form: a bad quality of 200 gives "--jpeg-quality: '200' is not a whole
// number from 0 to 100". `expected` must therefore read on after "is not". The result is false
// every time, so that a case can set the message and refuse the option in one return statement.
bool Bad(int code, const char *value, const char *expected, std::string *error) {
    *error = OptionName(code) + ": '" + (value == nullptr ? "" : value) + "' is not " + expected;
    return false;
}

}  // namespace

// Hands the table to code outside this file, which cannot name it because it sits in an unnamed
// namespace. The count follows from the array's size, so a new row is counted without further
// change. The rows are static: the pointer stays valid for the whole run and is not to be freed.
const OptionEntry *OptionTable(size_t *count) {
    *count = sizeof Table / sizeof Table[0];
    return Table;
}

// Finds a row by its long name, without the dashes, in full and in the same case; short letters
// and shortened names are not matched. Rows marked `engineOnly` are found as well, so a front end
// that must not offer them has to look at that mark itself.
const OptionEntry *OptionNamed(const std::string &name) {
    for (const OptionEntry &entry : Table)
        if (name == entry.name) return &entry;
    // No such option: RenderOptions::Set turns this null into its "no option" message.
    return nullptr;
}

namespace {

// The output's format and encoding; nullopt: not one of them.
std::optional<bool> TakeOutputOption(int code, const char *value, Options *options, std::string *error) {
    long number = 0;
    // Each of the four Take functions gives one of three answers: true when the option was stored,
    // false when it is theirs but the value was refused and `*error` says why, and nullopt when
    // the code belongs to another function. TakeOption relies on the difference between the last
    // two.
    switch (code) {
        case 'F':
            if (FormatNamed(value == nullptr ? "" : value) == nullptr)
                return Bad(code, value, "one of png, png-gray, png-mono, png-alpha, ppm, pgm, pbm, pnm, pam, jpeg, tiff, tiff-cmyk, tiff-mono, pdf", error);
            // FormatNamed serves here as a test; what is kept is the name as given, and whoever
            // needs the format's details looks it up again.
            options->format = value;
            return true;
        case OptSingleFile:
            // A flag's `value` is not looked at: the option being there is what switches it on.
            // RenderOptions::Set refuses a value for a flag before the call gets this far.
            options->singleFile = true;
            return true;
        case OptMonoThreshold:
            options->monoThreshold = true;
            return true;
        case OptJpegQuality:
            if (!ParseWhole(value, 0, 100, &number)) return Bad(code, value, "a whole number from 0 to 100", error);
            options->jpegQuality = static_cast<int>(number);
            return true;
        case OptTiffCompression: {
            TiffCompression compression;
            // The compression found is dropped once it has shown the name to be good, and the text
            // is stored. Whether it suits the chosen format, as g4 does tiff-mono, is not tested
            // at this point, because the format may be given later.
            if (!TiffCompressionNamed(value == nullptr ? "" : value, &compression))
                return Bad(code, value, "one of deflate, none, lzw, packbits, g4 (tiff-mono)", error);
            options->tiffCompression = value;
            return true;
        }
        case OptIccProfile:
            options->iccProfile = true;
            return true;
        case OptPngStrips:
            // 0 and 1 are both accepted and, as the option's help says, both mean one stream;
            // splitting starts at 2.
            if (!ParseWhole(value, 0, 64, &number)) return Bad(code, value, "a whole number from 0 to 64", error);
            options->pngStrips = static_cast<int>(number);
            return true;
        case OptPngLevel: {
            // N (zlib's), libdeflate:N or isal:N.
            std::string text = value == nullptr ? "" : value;
            // The order of these rows matters. The empty prefix matches any text, so it must come
            // last; placed first, it would claim "libdeflate:6" and refuse it as no number. `base`
            // is added to the level so that one int carries both the deflater and its level:
            // "isal:2" becomes PngIsal + 2, and a plain "6" stays 6.
            static const struct {
                const char *prefix;
                int base, lowest, highest;
            } Deflaters[] = {{"libdeflate:", PngLibdeflate, 1, 12}, {"isal:", PngIsal, 0, 3}, {"", 0, 1, 9}};
            for (const auto &deflater : Deflaters) {
                size_t length = std::strlen(deflater.prefix);
                // A text shorter than the prefix does not match: "isal" without its colon passes
                // by the first two rows, reaches the empty prefix and is refused there as no
                // number from 1 to 9.
                if (text.compare(0, length, deflater.prefix) != 0) continue;
                // A matching prefix settles which deflater is meant, so a bad level leaves the
                // loop instead of trying the next row: "libdeflate:13" goes straight to the
                // message below.
                if (!ParseWhole(text.c_str() + length, deflater.lowest, deflater.highest, &number))
                    break;
                options->pngLevel = deflater.base + static_cast<int>(number);
                // A well-formed level may still name a deflater this build was made without, which
                // gets a message of its own. The message cuts the colon off, "libdeflate:"
                // becoming "libdeflate", so it needs a prefix that is not empty:
                // PngDeflaterBuiltIn has to hold for the plain levels 1 to 9.
                if (!PngDeflaterBuiltIn(options->pngLevel)) {
                    *error = OptionName(code) + ": '" + text + "': this build has no " +
                             std::string(deflater.prefix, length - 1);
                    return false;
                }
                return true;
            }
            // Since the empty prefix matches whatever the others do not, the loop ends in a return
            // or in the break for a bad level, and the break is what leads here.
            return Bad(code, value, "a whole number from 1 to 9 (zlib's level), libdeflate:1 to 12 or isal:0 to 3",
                       error);
        }
    }
    return std::nullopt;
}

// Which pages and how they are drawn; nullopt: not one of them.
std::optional<bool> TakePageOption(int code, const char *value, Options *options, std::string *error) {
    long number = 0;
    switch (code) {
        case 'r': {
            // DPI, or XxY as pdftoppm's -rx and -ry and gs's -rXxY; fractional as both take it.
            std::string text = value == nullptr ? "" : value;
            // Without an x, `cross` is npos and the first substr below is the whole text.
            // "300x150" splits into 300 and 150; "300x" and "x150" leave an empty half, which
            // ParseResolution refuses, and in "1x2x3" the second half still holds an x and is
            // refused too.
            size_t cross = text.find('x');
            double across = 0, down = 0;
            if (!ParseResolution(text.substr(0, cross), &across) ||
                (cross != std::string::npos && !ParseResolution(text.substr(cross + 1), &down)))
                return Bad(code, value, "a number from 0.01 to 10000 (72.5, say), or two as XxY", error);
            options->resolution = across;
            // With a single number this stores 0, which stands for "no separate resolution down"
            // and also wipes the Y of an earlier XxY. No given resolution can be mistaken for it,
            // as the smallest one accepted is 0.01.
            options->resolutionY = down;
            return true;
        }
        case OptScaleTo:
        case OptScaleToX:
        case OptScaleToY:
            // The least value is 1 because 0 means "not given" to CheckCombination and to
            // FitPagePostScript, which works out the missing side from the page's proportions.
            // pdftoppm's -1 for that side is refused; the option is left out instead.
            if (!ParseWhole(value, 1, 1000000, &number)) return Bad(code, value, "a number of pixels from 1", error);
            (code == OptScaleTo ? options->scaleTo : code == OptScaleToX ? options->scaleToX : options->scaleToY) =
                static_cast<int>(number);
            return true;
        case 'f':
            // With INT_MAX as the upper bound the cast to int loses nothing where long has 64
            // bits. Where long has 32, a larger number is caught by ParseWhole through errno.
            if (!ParseWhole(value, 1, INT_MAX, &number)) return Bad(code, value, "a page number from 1", error);
            options->firstPage = static_cast<int>(number);
            return true;
        case 'l':
            // 0 as pdftoppm takes it: to the last page.
            if (!ParseWhole(value, 0, INT_MAX, &number))
                return Bad(code, value, "a page number from 1 (0: the last)", error);
            // That the last page does not lie before the first is left to CheckCombination, as the
            // two options may come in either order.
            options->lastPage = static_cast<int>(number);
            return true;
        case 'p':
            // Stored as it stands, without a look at the name. `value` must not be null here, nor
            // for the server and the password, because a std::string cannot be assigned from a
            // null pointer.
            options->paper = value;
            return true;
        case OptEpsCrop:
            options->epsCrop = true;
            return true;
        case OptTextAlpha:
        case OptGraphicsAlpha:
            // The range test alone would let 3 through, which is not among the choices, so it is
            // taken out by hand.
            if (!ParseWhole(value, 1, 4, &number) || number == 3) return Bad(code, value, "1, 2 or 4", error);
            (code == OptTextAlpha ? options->textAlphaBits : options->graphicsAlphaBits) = static_cast<int>(number);
            return true;
        case 'a':
            // This is plain assignment, so the later option wins: anti-alias followed by
            // text-alpha-bits 1 leaves text at 1 and graphics at 4, while the other way round both
            // end at 4.
            options->textAlphaBits = options->graphicsAlphaBits = 4;
            return true;
    }
    return std::nullopt;
}

// The run's servers, memory and buffers; nullopt: not one of them.
std::optional<bool> TakeRunOption(int code, const char *value, Options *options, std::string *error) {
    long number = 0;
    switch (code) {
        case 'j':
            // 0 is a value in its own right and not "unset": by the option's help, each page is
            // then encoded before the server draws on.
            if (!ParseWhole(value, 0, 1024, &number)) return Bad(code, value, "a whole number from 0 to 1024", error);
            options->jobs = static_cast<int>(number);
            return true;
        case OptBuffer:
            // ParseSize writes straight into the field. No lower bound is set here, so 0 is
            // accepted, unlike for the memory limit.
            if (!ParseSize(value, &options->bufferBytes)) return Bad(code, value, "a size such as 64M", error);
            return true;
        case OptKeepGoing:
            options->keepGoing = true;
            return true;
        case OptMemoryLimit:
            // Unreadable text and 0 share the message about the form of a size. A size that reads
            // well but is too small gets the other message, which names the minimum.
            if (!ParseSize(value, &options->memoryLimitBytes) || options->memoryLimitBytes == 0)
                return Bad(code, value, "a size such as 512M", error);
            // The shift by 20 turns the minimum from bytes into the M that the user writes, so the
            // message follows the constant if that changes.
            if (options->memoryLimitBytes < MinimumMemoryLimitBytes) {
                *error = OptionName(code) + ": '" + value + "' is below the " +
                         std::to_string(MinimumMemoryLimitBytes >> 20) + "M the server needs to start";
                return false;
            }
            return true;
        case OptServer:
            // Whether a program exists at this path is not tested here; the text is merely kept.
            options->server = value;
            return true;
    }
    return std::nullopt;
}

// A PDF's reading and the region cut, the engine's own switches; nullopt: not one of them.
std::optional<bool> TakeDocumentOption(int code, const char *value, Options *options, std::string *error) {
    long number = 0;
    switch (code) {
        case OptPassword:
            // Kept without any test, so no message built here repeats the password.
            options->password = value;
            return true;
        case OptCropBox:
            options->cropBox = true;
            return true;
        case OptHideAnnotations:
            options->hideAnnotations = true;
            return true;
        case OptPages: {
            PageList list;
            std::string why;
            // The list is parsed to find mistakes while the option's name is at hand, then
            // dropped; the text is what is stored. PageList gives its own reason in `why`, which
            // says more than Bad's fixed form could.
            if (!list.Parse(value == nullptr ? "" : value, &why)) {
                *error = OptionName(code) + ": " + why;
                return false;
            }
            options->pages = value;
            return true;
        }
        case OptPageBox: {
            std::string box = value == nullptr ? "" : value;
            if (box != "media" && box != "crop" && box != "trim" && box != "bleed" && box != "art")
                return Bad(code, value, "one of media, crop, trim, bleed, art", error);
            // The media box is stored as an empty name, so code that reads `pageBox` need not know
            // the word "media".
            options->pageBox = box == "media" ? std::string() : box;
            // Asking for the media box also takes back an earlier crop-box, so the later of the
            // two options wins. The other boxes leave `cropBox` as it was.
            if (box == "media") options->cropBox = false;
            return true;
        }
        case OptOverprint:
            options->overprint = true;
            return true;
        case OptRegionX:
        case OptRegionY:
        case OptRegionWidth:
        case OptRegionHeight: {
            // 0 is allowed for all four: as an offset it is the page's edge, and as a width or
            // height it reaches to the far edge, as the help says. Negative numbers are refused.
            if (!ParseWhole(value, 0, INT_MAX, &number)) return Bad(code, value, "a number of pixels from 0", error);
            // The last arm takes whatever code is left, which the case labels above limit to the
            // height. A label added there needs an arm of its own here, or its number would land
            // in `regionHeight`.
            int *field = code == OptRegionX   ? &options->regionX
                         : code == OptRegionY ? &options->regionY
                         : code == OptRegionWidth ? &options->regionWidth
                                                  : &options->regionHeight;
            *field = static_cast<int>(number);
            return true;
        }
        case OptServers:
            // 0 leaves the number of servers to be chosen, which is why the message offers it
            // beside 1 to 64.
            if (!ParseWhole(value, 0, 64, &number)) return Bad(code, value, "a number of servers from 1 to 64, or 0 for as drawing pays", error);
            options->servers = static_cast<int>(number);
            return true;
        case OptKeepServer:
            options->keepServer = true;
            return true;
        case OptRasterRing:
            options->rasterRing = true;
            return true;
        case OptBandBytes:
            // 0 passes as a size and, by the option's help, turns drawing in bands off.
            if (!ParseSize(value, &options->bandBytes)) return Bad(code, value, "a size such as 32M, or 0", error);
            return true;
        case OptProgress:
            options->showProgress = true;
            return true;
#ifdef NERIX_TEST_OPTION_ROW
        case OptTestRow:
            // Bad runs only if ParseWhole fails, and its false is then the result. The number is
            // not stored: the row exists to show that it arrives.
            return ParseWhole(value, 0, 9, &number) || Bad(code, value, "a whole number from 0 to 9", error);
#endif
        case OptTimeout:
        case OptCloseTimeout:
            // The bound is the largest signed 32-bit number, 2147483647 milliseconds or nearly 25
            // days, so it fits a long on every platform and the cast to uint32_t keeps its value.
            if (!ParseWhole(value, 0, 0x7FFFFFFF, &number)) return Bad(code, value, "milliseconds from 0", error);
            (code == OptTimeout ? options->timeoutMs : options->closeTimeoutMs) = static_cast<uint32_t>(number);
            return true;
    }
    return std::nullopt;
}

}  // namespace

// The single way from an option's code to its field, for the command line and for
// RenderOptions::Set. It handles one option at a time and knows nothing of the others already
// given, so CheckCombination has to follow once all are in. `value` must not be null for options
// that take one.
bool TakeOption(int code, const char *value, Options *options, std::string *error) {
    // The four functions are asked in turn, and the first that knows the code decides. The `if`
    // tests whether there is an answer, not what it is: a refused value is an optional holding
    // false, which ends the search as well. They must keep one signature, or the type of this list
    // cannot be deduced.
    for (auto take : {TakeOutputOption, TakePageOption, TakeRunOption, TakeDocumentOption})
        if (std::optional<bool> taken = take(code, value, options, error)) return *taken;
    // None of the four knew the code, and `*error` is left as it was. A new row in Table therefore
    // needs its case in one of them.
    return false;
}

// The rules that span several options, which can be judged only when all have been set. Nothing is
// changed, and the first rule broken is the one reported.
bool CheckCombination(const Options &options, std::string *error) {
    // Scaling works out a resolution for itself, from the pixels wanted and the page's size, so a
    // given one would contradict it. The test relies on `resolution` staying 0 until the user sets
    // it: a default of 72 placed in the field would make every scaling option fail here.
    if (options.resolution != 0 && (options.scaleTo != 0 || options.scaleToX != 0 || options.scaleToY != 0)) {
        *error = "give --resolution or --scale-to (-x, -y), not both";
        return false;
    }
    // scale-to-x and scale-to-y may be given together, one for each side. scale-to settles both
    // sides at once, and FitPagePostScript, which looks at it first, would ignore the other two.
    if (options.scaleTo != 0 && (options.scaleToX != 0 || options.scaleToY != 0)) {
        *error = "give --scale-to or --scale-to-x and --scale-to-y, not both";
        return false;
    }
    // A last page of 0 means "to the end" and passes with any first page. Equal numbers give one
    // page, while first 5 with last 3 is refused.
    if (options.lastPage != 0 && options.lastPage < options.firstPage) {
        *error = "the last page (" + std::to_string(options.lastPage) + ") lies before the first (" +
                 std::to_string(options.firstPage) + ")";
        return false;
    }
    return true;
}

}  // namespace Nerix::Render

namespace nerix {

namespace detail {

// Gives the engine's own code the fields behind the public class. The reference points into the
// object the unique_ptr owns: it survives a copy assignment, which overwrites the values in place,
// but after a move those fields belong to the other RenderOptions.
RenderFields &FieldsOf(RenderOptions &options) { return *options.fields_; }
// A unique_ptr does not pass its own constness on to what it points to, so it is this overload's
// return type that keeps the fields of a const RenderOptions from being changed.
const RenderFields &FieldsOf(const RenderOptions &options) { return *options.fields_; }

}  // namespace detail

// Every constructor allocates the fields and moves merely swap them, so `fields_` is not null in a
// live object, and the methods below use it without a test.
RenderOptions::RenderOptions() : fields_(std::make_unique<detail::RenderFields>()) {}
// Defined here and not in the class because deleting through the unique_ptr needs the full type of
// RenderFields.
RenderOptions::~RenderOptions() = default;
// Copies the values into fields of its own, so that a later Set on one object does not show in the
// other.
RenderOptions::RenderOptions(const RenderOptions &other)
    : fields_(std::make_unique<detail::RenderFields>(*other.fields_)) {}
RenderOptions &RenderOptions::operator=(const RenderOptions &other) {
    // The values are copied into the fields already there, so nothing is allocated for the struct
    // itself and references from FieldsOf stay good. Assigning an object to itself is skipped as
    // needless work.
    if (this != &other) *fields_ = *other.fields_;
    return *this;
}
// A moved-from RenderOptions keeps values (the defaults), so that using it
// again is no fault.
RenderOptions::RenderOptions(RenderOptions &&other) noexcept : fields_(std::make_unique<detail::RenderFields>()) {
    // The fresh fields made above go to `other` in exchange for its own.
    fields_.swap(other.fields_);
}
RenderOptions &RenderOptions::operator=(RenderOptions &&other) noexcept {
    // Here `other` receives the values this object held until now, not the defaults, and can still
    // be used. Moving an object onto itself swaps the pointer with itself and changes nothing.
    fields_.swap(other.fields_);
    return *this;
}

// Takes one option by its long name without the dashes, the engine's own included, finds its row
// and passes the row's code to TakeOption, so a value meets the same tests as on the command line.
// False comes with the reason in `*error`. Conflicts between options are left to Check.
bool RenderOptions::Set(const std::string &name, const char *value, std::string *error) {
    const Nerix::Render::OptionEntry *option = Nerix::Render::OptionNamed(name);
    if (option == nullptr) {
        *error = "no option --" + name;
        return false;
    }
    // The raster itself is no file format: only an engine's sink takes it.
    if (name == "format" && value != nullptr && std::strcmp(value, "raw") == 0) {
        // Stored past TakeOption, so "raw" does not go through FormatNamed; Format can therefore
        // return a name that the command line's list of formats does not have.
        fields_->format = value;
        return true;
    }
    // Null and empty text both count as no value. Anything else is refused for a flag, "0" and
    // "false" included, so that nobody takes them to switch it off.
    if (!option->takesValue && value != nullptr && *value != '\0') {
        *error = "--" + name + " takes no value";
        return false;
    }
    // Null becomes empty text because ParseSize and the assignments to strings cannot take a null
    // pointer. Options that want a number then refuse the empty text with their usual message,
    // while paper, server and password are set to empty.
    return Nerix::Render::TakeOption(option->code, value == nullptr ? "" : value, fields_.get(), error);
}

// To be called after the last Set: a first page of 5 may be set before or after a last page of 3,
// and it is here that the pair is refused.
bool RenderOptions::Check(std::string *error) const { return Nerix::Render::CheckCombination(*fields_, error); }

// Returned as a copy, which a later Set does not change. The text is the name as it was given.
std::string RenderOptions::Format() const { return fields_->format; }
bool RenderOptions::SingleFile() const { return fields_->singleFile; }
double RenderOptions::ResolutionX() const { return fields_->resolution; }
// After a single number such as "300" this is 0 while ResolutionX is 300; a caller has to read the
// 0 as "the same as across".
double RenderOptions::ResolutionY() const { return fields_->resolutionY; }
int RenderOptions::FirstPage() const { return fields_->firstPage; }
std::string RenderOptions::Server() const { return fields_->server; }

}  // namespace nerix
