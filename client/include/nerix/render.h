// The render engine: a document (PostScript, EPS or PDF, told by its
// content) and render options in, pages out, as nerix-render writes them.
// nerix-render is a command line over this class, so the files a Renderer
// writes are byte for byte the tool's for the same options.
//
// Every document on an interpreter of its own: by default each document a
// Renderer draws gets a server that no earlier document has touched, so
// nothing one document defines, hooks or leaves running (in local or global
// memory, in the interpreter's settings, a `currentfile` loop reading past
// its end) reaches the next. From its second document on, a Renderer starts
// the next document's server ahead, while the current one draws, and closes
// each used server in the background, so a run of small documents pays for
// a server start only where the machine has no core to spare for it.
//
// keepServer (the engine's "keep-server") asks for one server for many
// documents instead: faster, and only for documents of one trust domain.
// Each document then runs inside a `save` that is undone (`restore`, after
// `clear cleardictstack`) when it ends, which removes what it defined in
// local memory (userdict, `/showpage { } def`), the page device it set up
// and the graphics state. It does NOT undo anything in global memory
// (definitions in globaldict or after `true setglobal`, global fonts and
// procedures, hooks a document installs there to read or change later
// documents), nor the interpreter's settings outside the save (user
// parameters, `startjob`). Even then the server is not kept after a
// document with a PostScript error or a page too big to draw, one that did
// not hand control back at its end (an open string or procedure, a loop on
// its own input), one stopped early (a last page before the end of
// PostScript, Cancel, the page sink's refusal), one that timed out or whose
// server ended, PDF output and pages drawn by the interpreter's own device
// (in bands, or halftoned mono), and when the server options change
// (server, memory limit, resolution, keepGoing, closeTimeoutMs).
//
// Threads: Render and PageCount run on the caller's thread, one at a time
// for one Renderer. Cancel may be called from any thread at any time. The
// sink's calls come from the engine's own threads (the session's pump
// thread, an encoder thread), one at a time, never inside Cancel.
#ifndef NERIX_RENDER_H
#define NERIX_RENDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerix {

// The result classes; Ok to ServerFault are nerix-render's exit codes.
enum class RenderStatus {
    Ok = 0,               // every page delivered
    PostScriptError = 1,  // a PostScript error (an input ending inside a string or procedure is
                          // /syntaxerror), a page too big to draw or not drawn, or no page at all
    Usage = 2,            // a bad option, or more pages than the output name holds
    FileFault = 3,        // the input could not be read or an output could not be written
    ServerFault = 4,      // the server could not start or ended early
    Cancelled = 5,        // Cancel, or the sink asked to stop
    Timeout = 6,          // RenderOptions::timeoutMs ran out; the server was ended
};

struct RenderOptions {
    // The nerix server to start; empty: the library's search (see FindServer
    // in nerix/client.h).
    std::string server;
    // "png", "png-gray", "png-mono", "png-alpha", "ppm", "pgm", "pbm",
    // "pnm", "pam", "jpeg", "tiff", "tiff-cmyk", "tiff-mono", "pdf"; empty: from the output name's extension, else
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
    // A PDF's pages split across this many servers at once, each drawing one
    // run of consecutive pages, with the same files, text and outcome as one
    // (Render with an output name that holds %d, and not PDF output). 0: as
    // drawing pays, one server but for an anti-aliased PDF, up to 4 (one a
    // CPU, 8 pages a server at least); 1 keeps one.
    int servers = 0;

    // Sets one option by nerix-render's long option name (without the
    // dashes) and its value as written on its command line (null or "" for
    // a flag), with the same code as the tool's command line; also the
    // engine's own "timeout" and "close-timeout" (milliseconds) and format
    // "raw". False, with the reason in *error, for an unknown name or a bad
    // value.
    bool Set(const std::string &name, const char *value, std::string *error);
    // Options that cannot go together (--resolution and --scale-to, a last
    // page before the first); Render refuses them too.
    bool Check(std::string *error) const;
};

// A page delivered to a sink.
struct RenderedPage {
    int number = 0;  // the document's own page number, from 1
    int width = 0;   // pixels
    int height = 0;
    const char *format = "";  // the format's name
    // The encoded file's bytes (RenderToSink; byte for byte the file Render
    // writes), or the raster for "raw"; valid only during the call.
    const unsigned char *data = nullptr;
    size_t size = 0;
    int stride = 0;  // "raw": bytes from one row to the next; else 0
    // The file written (Render), else empty.
    std::string path;
};

// Receives what a render produces. Every call is optional.
class PageSink {
public:
    virtual ~PageSink() = default;
    // The interpreter's text (its standard output), as it comes.
    virtual void Text(const char *text, size_t length);
    // A page written or encoded, in page order; false stops the document
    // (RenderStatus::Cancelled).
    virtual bool Page(const RenderedPage &page);
};

struct RenderResult {
    RenderStatus status = RenderStatus::Ok;
    int pages = 0;            // pages delivered
    int pageCount = 0;        // the document's pages when known (PDF), else 0
    // Pages asked for that the interpreter did not draw (a PDF's damaged or
    // lost pages), in order; the status is then PostScriptError and message
    // names them with the interpreter's reason. The pages drawn are kept.
    std::vector<int> missingPages;
    std::string missingReason;  // the interpreter's reason for the first of them, as it gave it
    int serverExitCode = -1;  // when the server ended by exiting
    int serverSignal = 0;     // when it ended by a signal
    // The first PostScript error: its name, operator and the document's
    // page it came on (0 when none).
    int errorPage = 0;
    std::string errorName;
    std::string errorOperator;
    // For people, one line for each thing to say; never empty unless Ok
    // (and then it may hold a warning, such as pages too big with keepGoing).
    std::string message;
    // Usage, refused from the options alone before anything ran.
    bool optionsRefused = false;
};

class Renderer {
public:
    Renderer();
    ~Renderer();
    Renderer(const Renderer &) = delete;
    Renderer &operator=(const Renderer &) = delete;

    // Renders the document at path ("-": standard input) into files named
    // by output as nerix-render's -o (%d the page number; empty:
    // page-%d and the format's extension). The sink may be null.
    RenderResult Render(const std::string &path, const RenderOptions &options, const std::string &output,
                        PageSink *sink);

    // Renders the document with every page handed to the sink, encoded in
    // the options' format (for "pdf" the whole file once, as page 1), and
    // no file written. singleFile is refused (Usage). A page that the
    // interpreter's own device draws (in bands, or halftoned mono) comes
    // with width and height 0.
    RenderResult RenderToSink(const std::string &path, const RenderOptions &options, PageSink *sink);

    // The document's page count: a PDF's from the interpreter, PostScript's
    // from its %%Pages comment, an EPS file's 1; -1 when it cannot be told
    // (*result says why; result may be null).
    int PageCount(const std::string &path, const RenderOptions &options, RenderResult *result);

    // Stops the render running in another thread: it returns Cancelled
    // soon, its server ended if it does not stop by itself; no effect when
    // no render runs.
    void Cancel();

    // The server's pid while one runs, else 0.
    long ServerProcessId() const;

    struct State;

private:
    std::unique_ptr<State> state;
};

}  // namespace nerix

#endif
