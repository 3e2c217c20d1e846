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
// The option "keep-server" asks for one server for many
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
// (server, memory limit, resolution, keep-going, close-timeout).
//
// Threads: Render and PageCount run on the caller's thread, one at a time
// for one Renderer. Cancel may be called from any thread at any time. The
// sink's calls come from the engine's own threads (the session's pump
// thread, an encoder thread), one at a time, never inside Cancel.
#ifndef NERIX_RENDER_H
#define NERIX_RENDER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    Timeout = 6,          // the option "timeout" ran out; the server was ended
};

class RenderOptions;
class RenderResult;

namespace detail {
// The values themselves, whose layout only the engine knows
// (client/render/options.h, client/render/render_result.h), so that an
// option or a result's field added to it leaves these classes, and so
// every program built against the library, as they are.
struct RenderFields;
RenderFields &FieldsOf(RenderOptions &options);
const RenderFields &FieldsOf(const RenderOptions &options);
struct RenderResultFields;
RenderResultFields &FieldsOf(RenderResult &result);
const RenderResultFields &FieldsOf(const RenderResult &result);
}  // namespace detail

// The options of one render, each set by its name (nerix_render_option_info
// in nerix/render_c.h lists them, with their defaults and help); a default
// constructed one renders as nerix-render without options does.
class RenderOptions {
public:
    RenderOptions();
    ~RenderOptions();
    RenderOptions(const RenderOptions &other);
    RenderOptions &operator=(const RenderOptions &other);
    RenderOptions(RenderOptions &&other) noexcept;
    RenderOptions &operator=(RenderOptions &&other) noexcept;

    // Sets one option by nerix-render's long option name (without the
    // dashes) and its value as written on its command line (null or "" for
    // a flag), with the same code as the tool's command line; also the
    // engine's own options ("timeout" and "close-timeout" in milliseconds,
    // "keep-server", "progress") and format "raw", which hands the display
    // raster itself to the sink (rows top first, 3 bytes a pixel, RGB).
    // False, with the reason in *error, for an unknown name or a bad value.
    bool Set(const std::string &name, const char *value, std::string *error);
    // Options that cannot go together (--resolution and --scale-to, a last
    // page before the first); Render refuses them too.
    bool Check(std::string *error) const;

    // What was set, for a front end that completes options of its own.
    std::string Format() const;      // empty: from the output name's extension, else png
    bool SingleFile() const;
    double ResolutionX() const;      // dots per inch; 0: not given (72)
    double ResolutionY() const;      // 0: as ResolutionX
    int FirstPage() const;
    std::string Server() const;      // empty: the library's search (FindServer)

private:
    friend detail::RenderFields &detail::FieldsOf(RenderOptions &options);
    friend const detail::RenderFields &detail::FieldsOf(const RenderOptions &options);
    std::unique_ptr<detail::RenderFields> fields_;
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

// What a render (or a page count) came to. The values live behind one
// pointer, as RenderOptions' do, so that what a result says can grow
// without changing this class.
class RenderResult {
public:
    RenderResult();
    ~RenderResult();
    RenderResult(const RenderResult &other);
    RenderResult &operator=(const RenderResult &other);
    RenderResult(RenderResult &&other) noexcept;
    RenderResult &operator=(RenderResult &&other) noexcept;

    RenderStatus Status() const;
    int Pages() const;      // pages delivered
    int PageCount() const;  // the document's pages when known (PDF), else 0
    // Pages asked for that the interpreter did not draw (a PDF's damaged or
    // lost pages), in order; the status is then PostScriptError and Message
    // names them with the interpreter's reason. The pages drawn are kept.
    const std::vector<int> &MissingPages() const;
    // The interpreter's reason for the first of them, as it gave it.
    const std::string &MissingReason() const;
    int ServerExitCode() const;  // when the server ended by exiting, else -1
    int ServerSignal() const;    // when it ended by a signal, else 0
    // The first PostScript error: the document's page it came on (0 when
    // none), its name and its operator.
    int ErrorPage() const;
    const std::string &ErrorName() const;
    const std::string &ErrorOperator() const;
    // For people, one line for each thing to say; never empty unless Ok
    // (and then it may hold a warning, such as pages too big with keep-going).
    const std::string &Message() const;
    // Usage, refused from the options alone before anything ran.
    bool OptionsRefused() const;

private:
    friend detail::RenderResultFields &detail::FieldsOf(RenderResult &result);
    friend const detail::RenderResultFields &detail::FieldsOf(const RenderResult &result);
    std::unique_ptr<detail::RenderResultFields> fields_;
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

// For a front end that writes pages to a stream (nerix-render's -o -).

// The stream writes bytes unchanged (Windows' C runtime writes LF as CR LF
// in text mode); nothing to do elsewhere.
void WriteBinary(FILE *stream);

// Notes the process's file creation mask, which the files the engine writes
// follow. Called once before the program starts a thread (reading the mask
// sets it for a moment); without it the engine reads the mask where the
// system tells it unchanged (Linux 4.7 on), else takes 022.
void NoteFileCreationMask();

// A folder for files made only to be copied to a stream: a TIFF of every
// page, whose directory comes at its end, cannot be written to a pipe as it
// is drawn. The folder is the user's own, made, held and swept as a
// session's folder, so that a run killed before its end leaves nothing for
// good; it goes, with all it holds, when the spool ends.
class PageSpool {
public:
    PageSpool();
    ~PageSpool();
    PageSpool(const PageSpool &) = delete;
    PageSpool &operator=(const PageSpool &) = delete;

    // Makes the folder in the temporary folder; false with the reason.
    bool Create(std::string *error);
    // The folder, empty before Create.
    const std::string &Folder() const;
    // Copies the files in the folder, by name, one after the other to the
    // stream, which it makes write bytes unchanged; false with the reason
    // ("cannot write NAME: ...", NAME as given).
    bool CopyTo(FILE *stream, const std::string &name, std::string *error) const;

    struct State;

private:
    std::unique_ptr<State> state;
};

}  // namespace nerix

#endif
