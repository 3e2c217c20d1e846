// The reference client: starts a Nerix server for one session, feeds it
// PostScript and hands back what the interpreter produces (text, display
// device events, image mappings and, when asked for, finished pages).
//
// Threads: Write, Sync, Abort and Close may be called from any one thread at a
// time. The callbacks run on the client's own pump thread, never inside Write,
// so a caller that blocks in Write while the server waits for its output to be
// read cannot deadlock. A callback must not call Write, Sync, Abort or Close.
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
    // Path of the nerix executable.
    std::string serverPath;
    // Bytes of each ring in use (2 to 16384).
    int32_t inputRingSize = 16384;
    int32_t outputRingSize = 16384;
    // Page capture: the client selects the display device (24-bit RGB, top row
    // first) at this resolution and reports every page through onPage.
    bool capturePages = false;
    int resolution = 72;
    // Runs the session's PostScript inside an error handler of the client's
    // own, so that an error reports itself like the interpreter does and the
    // interpreter reads on with the next token.
    bool recoverFromErrors = true;
    // NAME=VALUE entries added to (or replacing in) the server's environment.
    std::vector<std::string> environment;
};

// A finished page, valid only during the onPage callback.
struct Page {
    int number;     // from 1
    int width;      // pixels
    int height;     // pixels
    int stride;     // bytes from one row to the next
    const unsigned char *rgb;  // top row first, 3 bytes per pixel (red, green, blue)
};

// An image mapping that the server announced and the client has mapped.
struct Image {
    std::string mappingName;
    uint32_t imageSize;  // bytes of image memory
    uint32_t device;
    const unsigned char *memory;  // the image memory (behind the mapping's header)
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

struct Callbacks {
    std::function<void(const char *text, size_t length)> onText;
    std::function<void(uint32_t device, bool opened)> onDevice;
    std::function<void(const Image &image)> onImage;
    std::function<void(const Page &page)> onPage;
    // Runs once when the server process has ended, whoever ended the session.
    std::function<void(const ServerExit &exit)> onExit;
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
    // as the server lives. False when the server has ended first.
    bool Write(const void *data, size_t length);
    bool Write(const std::string &text) { return Write(text.data(), text.size()); }

    // Waits until the server has interpreted everything written so far and
    // its output up to that point has been delivered. The interpreter buffers
    // its standard output until PostScript flushes it (`flush`) or it exits.
    bool Sync();

    // Sends the abort command; true when the server answered it.
    bool Abort();

    // Ends the session: aborts a running server, waits for it to end while
    // still reading its output, and releases everything the client created.
    // The server answers the abort once it has run everything written; one
    // that has not answered and ended within 30 s each is killed.
    void Close();

    // Waits up to timeoutMs for the server process to end.
    bool WaitForExit(uint32_t timeoutMs);

    bool Running() const;
    ServerExit ExitStatus() const;
    std::string RegionName() const;
    long ServerProcessId() const;
    int PagesCaptured() const;
    std::string LastError() const;

    // Releases the client's alive event early, as a client that has gone
    // away would; the server notices within about a second.
    void DropAlive();

    // The session's inner state, defined by the library.
    struct State;

private:
    std::unique_ptr<State> state;
};

// The client's clock for ServerExit times.
uint64_t MonotonicMilliseconds();

}  // namespace nerix

#endif
