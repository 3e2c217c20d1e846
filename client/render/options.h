// The render options by name, as nerix-render's command line gives them.
#ifndef NERIX_RENDER_OPTIONS_H
#define NERIX_RENDER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_writers.h"
#include "nerix/render.h"

namespace nerix::detail {

// RenderOptions' values. Only the engine sees this layout: a field added
// here changes no program built against the library.
struct RenderFields {
    // The nerix server to start; empty: the library's search (see FindServer
    // in nerix/client.h).
    std::string server;
    // "png", "png-gray", "png-mono", "png-alpha", "ppm", "pgm", "pbm",
    // "pnm", "pam", "jpeg", "tiff", "tiff-cmyk", "tiff-mono", "pdf"; empty:
    // from the output name's extension, else
    // png. "raw" (the engine's own, with RenderToSink) hands the display
    // raster itself to the sink: rows top first, 3 bytes a pixel (RGB).
    std::string format;
    bool singleFile = false;  // every page in one file (tiff)
    // png-mono and pbm black where darker than half gray; by default they
    // are halftoned as the interpreter's own mono devices draw them.
    bool monoThreshold = false;
    double resolution = 0;    // dots per inch, fractional as well; 0: not given (72)
    double resolutionY = 0;   // down the page, when -r XxY gives another; 0: as resolution
    int scaleTo = 0;          // each page fits N x N pixels; 0: not given
    int scaleToX = 0;         // each page N pixels wide; 0: not given
    int scaleToY = 0;         // each page N pixels high; 0: not given
    int firstPage = 1;        // by the document's own numbers
    int lastPage = 0;         // 0: to the end
    // Only these of the pages from firstPage to lastPage: "1,3,5-7", "9-",
    // "odd", "even" (gs's -sPageList); empty: all of them.
    std::string pages;
    int textAlphaBits = 1;
    int graphicsAlphaBits = 1;
    std::string paper;  // empty: the system's (PAPERSIZE, PAPERCONF, /etc/papersize)
    bool epsCrop = false;
    int jpegQuality = 75;
    // A TIFF's compression: "deflate", "none", "lzw", "packbits", "g4"
    // (tiff-mono only); empty: deflate for tiff drawn whole, the device's
    // own (none; G4 for tiff-mono) for TIFF the interpreter draws.
    std::string tiffCompression;
    // JPEG and TIFF drawn by the interpreter's own devices, which embed its
    // sRGB ICC profile in every file, as gs's jpeg and tiff24nc do.
    bool iccProfile = false;
    // 0: zlib's run-length strategy; 1 to 9: zlib's level; 101 to 112:
    // libdeflate's level 1 to 12; 200 to 203: isa-l's level 0 to 3 (Set
    // takes "N", "libdeflate:N", "isal:N", as --png-level does).
    int pngLevel = 0;
    // A png page's rows deflated in strips on up to this many threads at
    // once (0 or 1: one stream, libpng's bytes).
    int pngStrips = 0;
    int jobs = -1;     // encoder threads; -1: one per CPU
    uint64_t bufferBytes = 256ull << 20;
    uint64_t memoryLimitBytes = 0;  // 0: the server's memory is not capped
    bool keepGoing = false;         // read on after a PostScript error
    // A PDF's password (the interpreter tries it as the owner's and as the
    // user's); empty: none.
    std::string password;
    bool cropBox = false;          // a PDF page is its crop box, not its media box
    // A PDF page is this box of its own where it has one: "crop", "trim",
    // "bleed" or "art" (gs's -dUseTrimBox ...); empty: as cropBox says.
    std::string pageBox;
    bool overprint = false;        // a PDF's overprint simulated (pdftoppm's -overprint)
    bool hideAnnotations = false;  // a PDF page without its annotations
    // A region of each page, in pixels from its top left corner (pdftoppm's
    // -x, -y, -W, -H); a width or height of 0 reaches the page's edge.
    int regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
    // The one-line progress display on standard error, shown only when it
    // is a terminal (nerix-render's, unless -q).
    bool showProgress = false;
    // Milliseconds one document may take, server start included; 0: no
    // bound. When it runs out the server is ended (RenderStatus::Timeout).
    uint32_t timeoutMs = 0;
    // How long the end of a session waits for the server (ServerOptions::closeTimeoutMs).
    uint32_t closeTimeoutMs = 5000;
    // One server for many documents of one trust domain (see above); by
    // default every document gets a fresh one.
    bool keepServer = false;
    // Captured pages handed over in a ring of rasters and encoded in place
    // (ServerOptions::rasterRing); off: each page copied as it comes.
    bool rasterRing = false;
    // Pages whose raster takes at least this many bytes (or more than
    // bufferBytes) are drawn in bands into shared buffers and written as the
    // bands come, where the format's writer streams; 0: never.
    uint64_t bandBytes = 32ull << 20;
    // A PDF's pages split across this many servers at once, each drawing one
    // run of consecutive pages, with the same files, text and outcome as one
    // (Render with an output name that holds %d, and not PDF output). 0: as
    // drawing pays, one server but for an anti-aliased PDF, up to 4 (one a
    // CPU, 8 pages a server at least); 1 keeps one.
    int servers = 0;

};

}  // namespace nerix::detail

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

using Options = nerix::detail::RenderFields;

// The smallest memory cap a server starts under: below it the loader cannot
// map the libraries, or the interpreter its start-up files (measured with
// Debian's interpreter: 62M of address space; a little more is kept).
constexpr uint64_t MinimumMemoryLimitBytes = 64ull << 20;

// One render option, the single place that names it: its long name, its
// short letter (0: none), whether it takes a value, the code TakeOption
// knows it by (the letter, else a number from 1000 on), and what --help,
// the C interface's list (nerix_render_option_info), Python's keywords,
// nerix-batch and the completion show of it. A new option is one row here
// and its case in TakeOption.
struct OptionEntry {
    const char *name;
    int shortName;
    bool takesValue;
    int code;
    bool engineOnly = false;  // not on nerix-render's command line
    const char *type = "";       // "flag", "integer", "number", "size", "text" or "choice"
    const char *group = "";      // "output", "pages", "running" or "engine": the --help section
    const char *valueName = "";  // --help's word for the value ("N", "DPI"); "" for a flag
    const char *defaultText = "";  // the default as its value is written; "" when none is given
    const char *choices = "";    // a choice's values, blank-separated
    const char *help = "";       // one paragraph; --help wraps it
    // The other programs' spellings of the same option, taken as they are
    // (blank-separated where there are several): gs's switch ("-dFirstPage",
    // taking "=VALUE"), pdftoppm's word ("-cropbox", its value the next word).
    const char *gsName = "";
    const char *pdftoppmName = "";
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
