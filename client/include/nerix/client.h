// The reference client: starts a Nerix server for one session, feeds it
// PostScript and hands back what the interpreter produces (text, display
// device events, image mappings and, when asked for, finished pages).
//
// Threads: Start, Write, Sync, Abort and Close are called from one thread at
// a time. Cancel may be called from any thread at any time, also while
// another thread is blocked in Write or Sync: that call returns false with
// LastError "cancelled" within one slice of its wait (about 100 ms), every
// later Write and Sync does the same, and Cancel returns once the session
// has ended. The getters (Running, ExitStatus, ServerProcessId,
// PagesCaptured, Failures, InterpreterErrors, FirstInterpreterError,
// LastError, WaitForExit) may be called from any thread. The callbacks run
// on the client's own pump thread, never inside Write, so a caller that
// blocks in Write while the server waits for its output to be read cannot
// deadlock. A callback must not call Write, Sync, Abort, Cancel or Close.
//
// Every session has a private folder (SessionFolderPath): the interpreter's
// temporary folder, and under its file protection the only place a document
// may write, rename or delete in. It is made at Start and removed, with all
// it holds, at Close.
#ifndef NERIX_CLIENT_H
#define NERIX_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nerix {

struct ServerOptions {
    // Path of the nerix executable. Empty: the first of these that exists
    // (see FindServer):
    //   1. the installed server: bin/nerix of the prefix the client library
    //      was installed into, found from the library's own file (so a prefix
    //      moved as a whole still works);
    //   2. nerix in the folder of the client library (for a program linked
    //      with the static library, the program's folder);
    //   3. on Windows, the installed server the installer recorded: the
    //      settings' "ExePath" (HKLM\Software\Velmora\Nerix), then
    //      nerix.exe in the uninstall entry's InstallLocation (so a program
    //      with nerix-client.dll copied beside it finds the install);
    //   4. nerix in the first absolute entry of PATH that holds one. Relative
    //      and empty entries are skipped: the working directory never decides
    //      which server runs.
    // On Windows the file is nerix.exe, the PATH entries are separated by ';',
    // and step 1 is left out (the DLL is installed beside the server).
    std::string serverPath;
    // Bytes of each ring in use (2 to 16384).
    int32_t inputRingSize = 16384;
    int32_t outputRingSize = 16384;
    // Page capture: the client selects the display device (24-bit RGB, top row
    // first) at this resolution, asks the server for its page events and
    // reports every page the interpreter outputs through onPage.
    bool capturePages = false;
    int resolution = 72;
    // With capturePages: the paper the display device opens at, in points
    // (0: the interpreter's default, letter). A client that sets its
    // document's paper itself gives it here too, so that the first page is
    // drawn into the session's first raster instead of a second one made
    // when the paper changes.
    double pageWidth = 0;
    double pageHeight = 0;
    // Runs the session's PostScript inside an error handler of the client's
    // own, so that an error reports itself like the interpreter does and the
    // interpreter reads on with the next token.
    bool recoverFromErrors = true;
    // Asks the server to report every PostScript error (an extension, see
    // docs/protocol.md), through onError and InterpreterErrors. With
    // recoverFromErrors the client's handler prints the interpreter's usual
    // report and then hands the error on to the server instead of reading on:
    // the rest of the piece of input the server was running is dropped, and
    // what follows is run without the client's handler.
    bool reportErrors = false;
    // Asks the server to keep a freed raster's mapping and hand it out again
    // for the next raster it can hold (an extension, see docs/protocol.md):
    // onImage may then report a name again. A PDF sets its page device up
    // anew at every page, and a fresh mapping costs the kernel its clearing
    // and the page faults of both processes each time.
    bool keepRasters = false;
    // With capturePages: asks the server for a ring of this many rasters (2
    // to 8; 0 for none, an extension, see docs/protocol.md). A finished page
    // is then handed over instead of drawn over: onPage's Page carries a
    // hold, and a copy of it keeps the page's pixels valid after the callback
    // while the interpreter draws the next pages into the ring's other
    // rasters. The page goes back to the server when the last copy of its
    // hold ends; with every raster of the ring held, the server waits for one
    // (at most a few seconds, then it hands out pages valid only during the
    // callback, until one comes back).
    int rasterRing = 0;  // at most LargestRasterRing
    // With capturePages: a page whose raster would take at least this many
    // bytes is drawn in bands (an extension, see docs/protocol.md): it comes
    // to onBand, band by band from the top, instead of onPage. 0: never.
    // The server draws the bands into a ring of bandBuffers shared buffers
    // (2 to 8) of bandBufferBytes each (64 KiB to 256 MiB; larger when one
    // row needs more); a band's hold keeps its buffer the client's.
    uint64_t bandBytes = 0;
    int bandBuffers = 3;
    uint32_t bandBufferBytes = 4u << 20;
    // NAME=VALUE entries added to (or replacing in) the server's environment.
    // The session folder's variables (TMPDIR, or TEMP and TMP on Windows)
    // are the library's own and always name the session folder.
    std::vector<std::string> environment;
    // Caps the server's memory (its address space on Linux, its committed
    // memory on Windows); 0 leaves it unbounded. A document that needs more
    // ends with the interpreter's VMerror, and the server goes on.
    uint64_t memoryLimitBytes = 0;
    // How long Close gives the server to run what was written, answer the
    // abort and end, before the process is ended.
    uint32_t closeTimeoutMs = 5000;
    // The document's name, where the caller knows one: with the setting
    // "EnableLogging" on, the session's error reports are appended to the
    // user's error log under it ($XDG_STATE_HOME/nerix/errors.log, else
    // ~/.local/state/nerix/errors.log; %LOCALAPPDATA%\Nerix\errors.log).
    std::string documentName;
};

constexpr int LargestRasterRing = 8;

// A finished page, valid only during the onPage callback unless it carries a
// hold (ServerOptions::rasterRing): a copy of the hold keeps rgb valid until
// the copy ends.
struct Page {
    int number;     // from 1
    int width;      // pixels
    int height;     // pixels
    int stride;     // bytes from one row to the next
    const unsigned char *rgb;  // top row first, 3 bytes per pixel (red, green, blue)
    std::shared_ptr<const void> hold;  // empty unless the server handed the page over
};

// Rows of a page drawn in bands (ServerOptions::bandBytes): rows firstRow to
// firstRow + rows - 1 of page `page`. A page's bands come in order, top to
// bottom, the last one ending at its height. rgb is valid during onBand and,
// while a copy of hold lives, after it: the server draws the page's later
// bands into the ring's other buffers meanwhile, and waits (at most a few
// seconds, then gives the page up) when the client holds every one.
struct Band {
    int page;      // from 1, counted with the pages of onPage
    int width;     // the page's, pixels
    int height;    // the page's, rows
    int firstRow;
    int rows;
    int stride;    // bytes from one row to the next
    const unsigned char *rgb;  // row firstRow, 3 bytes per pixel (red, green, blue)
    std::shared_ptr<const void> hold;
    bool Last() const { return firstRow + rows == height; }
};

// An image mapping that the server announced and the client has mapped.
struct Image {
    std::string mappingName;
    uint32_t imageSize;  // bytes of image memory
    uint32_t device;
    const unsigned char *memory;  // the image memory (behind the mapping's header)
};

// A PostScript error the server reported (ServerOptions::reportErrors).
struct InterpreterError {
    int code = 0;          // the interpreter's return code (negative)
    std::string name;      // "undefined", "typecheck", ...
    std::string command;   // the operator that raised it; may be empty
};

struct ServerExit {
    bool ended = false;     // the process has ended
    bool exited = false;    // it ended by returning an exit code (else by a signal)
    int exitCode = 0;
    int signal = 0;         // the terminating signal (POSIX only)
    // Milliseconds on the client's monotonic clock (see MonotonicMilliseconds).
    uint64_t startedAtMs = 0;
    uint64_t endedAtMs = 0;
};

// Something the session lost without anybody asking: a page that ended
// without a raster to show for it, or the server's end.
enum class FailureKind {
    PageLost,     // the page ended, but its raster could not be had (the interpreter
                  // found no memory for it: over 4 GB, shared memory full or refused)
    EmptyPage,    // the page ended with a size of 0 pixels: a page of no size, or the
                  // interpreter's answer to a raster it could not allocate
    ServerEnded,  // the server ended while the session still ran (a fatal fault), or
                  // broke the channel (left a ring out of range, shrank the shared
                  // region or a raster) and the client ended it; detail says which
};

struct Failure {
    FailureKind kind;
    int page;            // pages ended so far, this one included (0 for ServerEnded)
    std::string detail;  // for people
};

struct Callbacks {
    std::function<void(const char *text, size_t length)> onText;
    std::function<void(uint32_t device, bool opened)> onDevice;
    std::function<void(const Image &image)> onImage;
    std::function<void(const Page &page)> onPage;
    // Each band of a page drawn in bands (ServerOptions::bandBytes).
    std::function<void(const Band &band)> onBand;
    // Runs once when the server process has ended, whoever ended the session.
    std::function<void(const ServerExit &exit)> onExit;
    // Runs for each failure, on the pump thread; see Failures() for the count.
    std::function<void(const Failure &failure)> onFailure;
    // Each PostScript error the server reports (ServerOptions::reportErrors).
    std::function<void(const InterpreterError &error)> onError;
};

class Client {
public:
    Client();
    ~Client();  // Close()
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Creates the shared region, its events and its alive event, starts
    // the server on them and writes the session's prologue. False (with
    // LastError) when anything fails; nothing is left behind then, and
    // ExitStatus tells whether a server had started and ended.
    bool Start(const ServerOptions &options, Callbacks callbacks);

    // Places PostScript in the server's input ring, waiting for room as long
    // as the server lives. False when the server has ended first or the
    // session was cancelled (LastError says which).
    bool Write(const void *data, size_t length);
    bool Write(const std::string &text) { return Write(text.data(), text.size()); }

    // Waits until the server has interpreted everything written so far and
    // its output up to that point has been delivered. The interpreter buffers
    // its standard output until PostScript flushes it (`flush`) or it exits.
    bool Sync();

    // Sends the abort command and waits up to AbortAnswerMs for the answer;
    // true when the server answered. The server answers only once it has run
    // everything written: a document that is still running leaves the abort
    // unanswered, and it is withdrawn unless the server was just taking it
    // (use Cancel to stop such a document).
    bool Abort();
    static constexpr uint32_t AbortAnswerMs = 2000;

    // Stops the session now: the abort, and if the server has not answered
    // and ended within AbortAnswerMs each, the process is ended (at once
    // when another thread's Write or Sync was blocked: the server is not
    // reading). Then as Close. True when the server ended on its own.
    bool Cancel();

    // Ends the session gracefully: the abort (unless one was answered), then
    // waits for the server to end while still reading its output, and
    // releases everything the client created, the session folder with all it
    // holds included. What was written runs first, for up to closeTimeoutMs
    // in all; a server still running then is ended. Call Sync first to let
    // a long document run to its end without a bound.
    void Close();

    // The document's name for the error log from now on (see
    // ServerOptions::documentName), for a session that runs one document
    // after another.
    void SetDocumentName(const std::string &name);

    // Waits up to timeoutMs for the server process to end.
    bool WaitForExit(uint32_t timeoutMs);

    bool Running() const;
    ServerExit ExitStatus() const;
    std::string RegionName() const;
    // The session's private folder (see above); empty before Start.
    std::string SessionFolderPath() const;
    // After Close: removes the session folder if Close could not, because
    // the caller still held a file in it open (Windows removes no folder
    // while a file in it is open); true when it is gone. The destructor
    // tries once more.
    bool RemoveSessionFolder();
    long ServerProcessId() const;
    int PagesCaptured() const;
    // Failures reported so far (see FailureKind).
    int Failures() const;
    // PostScript errors reported so far, and the first of them.
    int InterpreterErrors() const;
    InterpreterError FirstInterpreterError() const;
    std::string LastError() const;

    // Releases the client's alive event early, as a client that has gone
    // away would; the server ends within about two seconds, whatever it is
    // doing.
    void DropAlive();

    // The session's inner state, defined by the library.
    struct State;

private:
    std::unique_ptr<State> state;
};

// The server that an empty serverPath starts, by the order above; empty when
// none exists.
std::string FindServer();

// The client's clock for ServerExit times.
uint64_t MonotonicMilliseconds();

}  // namespace nerix

#endif
