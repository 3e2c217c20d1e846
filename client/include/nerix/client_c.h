/* The reference client for C and for other languages' foreign-function
 * interfaces: starts a Nerix server for one session, feeds it PostScript and
 * hands back what the interpreter produces (text, display device events,
 * image mappings and, when asked for, finished pages). This header says all
 * a C program needs; the library's C++ interface (nerix/client.h, on Linux)
 * is the same library.
 *
 * A session: nerix_client_new, the nerix_client_set_* calls, nerix_client_start,
 * nerix_client_write and nerix_client_sync as often as needed, then
 * nerix_client_close and nerix_client_free. Functions that can fail return 1
 * on success and 0 on failure; nerix_client_last_error then says why.
 *
 * Callbacks run on the client's own pump thread and get back the user
 * pointer given with them, never inside nerix_client_write, so a caller
 * blocked in a write while the server waits for its output to be read cannot
 * deadlock. A callback must not call into the same client. Strings and pages
 * handed to a callback are valid only during the call.
 *
 * Threads: nerix_client_start, _write, _sync, _abort and _close from one
 * thread at a time; nerix_client_cancel from any thread at any time (a
 * _write or _sync blocked in another thread then returns 0 with last_error
 * "cancelled" within about 100 ms); the read-only calls (_running,
 * _exit_status, _server_process_id, _pages_captured, _failures,
 * _interpreter_errors, _wait_for_exit, _last_error) from any thread.
 *
 * The server (a NULL or empty server path): the first of these that exists
 *   1. on Linux, bin/nerix of the prefix the library was installed into;
 *   2. nerix.exe (nerix on Linux) in the folder of the client library, for a
 *      program linked with the static library the program's folder;
 *   3. on Windows, the installed server the installer recorded: the settings'
 *      "ExePath" (HKLM\Software\Velmora\Nerix), then nerix.exe in the
 *      uninstall entry's InstallLocation, so a program with nerix-client.dll
 *      copied beside it finds the install;
 *   4. the server in the first absolute entry of PATH that holds one
 *      (relative and empty entries are skipped: the working folder never
 *      decides which server runs).
 * nerix_find_server tells which one that is.
 *
 * Every session has a private folder (nerix_client_session_folder): the
 * interpreter's temporary folder (TEMP and TMP of the server) and, under its
 * file protection, the only place a document may write, rename or delete in.
 * It is made at start and removed with all it holds at close.
 *
 * Page size: a session's pages are the interpreter's default until its
 * PostScript sets one (setpagedevice): on Windows US Letter whatever the
 * locale (the interpreter DLL reads no paper configuration), on Linux the
 * system's paper (/etc/papersize).
 *
 * Paths and other strings are char strings in the process's ANSI code page
 * on Windows (the system's ...A calls): a name the code page cannot spell
 * cannot be given, unless the program's manifest selects UTF-8 as its active
 * code page (Windows 10 1903 and later), which makes them UTF-8.
 */
#ifndef NERIX_CLIENT_C_H
#define NERIX_CLIENT_C_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nerix_client nerix_client;

typedef struct nerix_page {
    int number; /* from 1 */
    int width;  /* pixels */
    int height; /* pixels */
    int stride; /* bytes from one row to the next */
    const unsigned char *rgb; /* top row first, 3 bytes per pixel (red, green, blue) */
} nerix_page;

typedef struct nerix_server_exit {
    int ended;     /* the process has ended */
    int exited;    /* it ended by returning an exit code (else by a signal) */
    int exit_code;
    int signal;    /* the terminating signal (POSIX only) */
    uint64_t started_at_ms;
    uint64_t ended_at_ms;
} nerix_server_exit;

/* Something the session lost without anybody asking. */
enum {
    NERIX_FAILURE_PAGE_LOST = 1,    /* a page ended without a raster to show for it */
    NERIX_FAILURE_EMPTY_PAGE = 2,   /* a page ended with a size of 0 pixels */
    NERIX_FAILURE_SERVER_ENDED = 3  /* the server ended while the session still ran, or broke the
                                       channel and was ended (the detail says which) */
};

typedef struct nerix_failure {
    int kind;           /* NERIX_FAILURE_... */
    int page;           /* pages ended so far, this one included (0 for SERVER_ENDED) */
    const char *detail; /* for people */
} nerix_failure;

typedef void (*nerix_text_callback)(void *user, const char *text, size_t length);
typedef void (*nerix_device_callback)(void *user, uint32_t device, int opened);
typedef void (*nerix_image_callback)(void *user, const char *mapping_name, uint32_t device,
                                     const unsigned char *memory, uint32_t image_size);
typedef void (*nerix_page_callback)(void *user, const nerix_page *page);
typedef void (*nerix_exit_callback)(void *user, const nerix_server_exit *status);
typedef void (*nerix_failure_callback)(void *user, const nerix_failure *failure);
/* A PostScript error the server reported (nerix_client_set_report_errors):
 * the interpreter's code (negative), the error's name ("undefined") and the
 * operator that raised it ("" when unknown). */
typedef void (*nerix_error_callback)(void *user, int code, const char *name, const char *op);

/* NULL when out of memory. */
NERIX_API nerix_client *nerix_client_new(void);
/* Closes a running session first. NULL is accepted. */
NERIX_API void nerix_client_free(nerix_client *client);

/* Options, read by nerix_client_start. */
/* The server to start; NULL or empty (the default): found in the order above. */
NERIX_API int nerix_client_set_server_path(nerix_client *client, const char *path);
/* Bytes of each ring in use, 2 to 16384 (the default). */
NERIX_API int nerix_client_set_ring_sizes(nerix_client *client, int32_t input_ring_size, int32_t output_ring_size);
/* Page capture (default off, 72 dpi): the client selects the display device
 * (24-bit RGB, top row first) at this resolution in dots per inch, asks the
 * server for its page events and hands every page the interpreter outputs
 * to the page callback. */
NERIX_API int nerix_client_set_capture_pages(nerix_client *client, int capture, int resolution);
/* On by default: the session's PostScript runs inside an error handler of
 * the client's own, so that an error reports itself as the interpreter does
 * (on the text callback) and the interpreter reads on with the next token.
 * Off: the interpreter's own handling applies: it reports the error and
 * drops the rest of the piece of input it was running then. */
NERIX_API int nerix_client_set_recover_from_errors(nerix_client *client, int recover);
/* NAME=VALUE, added to (or replacing in) the server's environment. TEMP and
 * TMP (TMPDIR on Linux) are the library's own: they name the session folder. */
NERIX_API int nerix_client_add_environment(nerix_client *client, const char *entry);
/* Caps the server's memory (its committed memory on Windows, its address
 * space on Linux); 0 (the default) leaves it unbounded. A document that needs
 * more ends with the interpreter's VMerror, and the server goes on. */
NERIX_API int nerix_client_set_memory_limit(nerix_client *client, uint64_t bytes);
/* How long nerix_client_close gives the server to run what was written,
 * answer the abort and end before its process is ended: 5000 ms unless set. */
NERIX_API int nerix_client_set_close_timeout(nerix_client *client, uint32_t timeout_ms);

NERIX_API int nerix_client_set_text_callback(nerix_client *client, nerix_text_callback callback, void *user);
NERIX_API int nerix_client_set_device_callback(nerix_client *client, nerix_device_callback callback, void *user);
NERIX_API int nerix_client_set_image_callback(nerix_client *client, nerix_image_callback callback, void *user);
NERIX_API int nerix_client_set_page_callback(nerix_client *client, nerix_page_callback callback, void *user);
NERIX_API int nerix_client_set_exit_callback(nerix_client *client, nerix_exit_callback callback, void *user);
NERIX_API int nerix_client_set_failure_callback(nerix_client *client, nerix_failure_callback callback, void *user);

/* Makes the shared region and its events, starts the server on them and
 * writes the session's prologue; 0 (with last_error) when anything fails, and
 * nothing is left behind then. */
NERIX_API int nerix_client_start(nerix_client *client);
/* Places PostScript in the server's input ring, waiting for room as long as
 * the server lives; 0 when the server ended first or the session was
 * cancelled. */
NERIX_API int nerix_client_write(nerix_client *client, const void *data, size_t length);
/* Waits until the server has run everything written so far and its output
 * up to there has been delivered. The interpreter holds its standard output
 * until PostScript flushes it (`flush`) or it ends: write "flush\n" before
 * the sync to see a document's text at once. */
NERIX_API int nerix_client_sync(nerix_client *client);
/* Sends the abort command and waits up to 2000 ms for the answer; 1 when the
 * server answered. The server answers only once it has run everything
 * written: to stop a document that still runs, use nerix_client_cancel. */
NERIX_API int nerix_client_abort(nerix_client *client);
/* Stops the session now: the abort, and if the server has not answered and
 * ended within 2000 ms each, its process is ended. Then as close. 1 when the
 * server ended on its own. */
NERIX_API int nerix_client_cancel(nerix_client *client);
/* Ends the session gracefully: the abort, then waits for the server to end
 * while still reading its output, for up to the close timeout (5000 ms by
 * default) in all, what was written running first; a server still running
 * then is ended. Releases everything the client made, the session folder
 * with all it holds included. Sync first to let a long document run to its
 * end without a bound. */
NERIX_API void nerix_client_close(nerix_client *client);
/* Waits up to timeout_ms for the server process to end; 1 when it has. */
NERIX_API int nerix_client_wait_for_exit(nerix_client *client, uint32_t timeout_ms);

NERIX_API int nerix_client_running(const nerix_client *client);
/* Fills *status with what is known so far. */
NERIX_API int nerix_client_exit_status(const nerix_client *client, nerix_server_exit *status);
NERIX_API long nerix_client_server_process_id(const nerix_client *client);
NERIX_API int nerix_client_pages_captured(const nerix_client *client);
NERIX_API int nerix_client_failures(const nerix_client *client);
/* The session's private folder (see above): where the client puts a
 * file for the interpreter to read. Copied like nerix_find_server's path;
 * 0 before the session has started. */
NERIX_API size_t nerix_client_session_folder(const nerix_client *client, char *buffer, size_t size);
/* The last failure's text ("" when none, never "" after a failure: for a
 * server that died, "the server died (signal 9)" or its exit code; for a
 * cancelled call, "cancelled"); valid until the calling thread's next call
 * of nerix_client_last_error. */
NERIX_API const char *nerix_client_last_error(nerix_client *client);

/* Error reports (default off; an extension of the protocol the server
 * speaks): every PostScript error reaches the error callback and is counted.
 * With recovery from errors on (the default), the client's handler prints
 * the interpreter's usual report and then hands the error on to the server
 * instead of reading on: the rest of the piece of input the server was
 * running (the bytes it took from the ring at once: part of one write, or
 * several) is dropped, and what follows runs without the client's handler. */
NERIX_API int nerix_client_set_report_errors(nerix_client *client, int report);
/* The document's name, where the caller knows one: with the setting
 * "EnableLogging" on, the session's error reports are appended to the user's
 * error log under it (%LOCALAPPDATA%\Nerix\errors.log on Windows,
 * $XDG_STATE_HOME/nerix/errors.log, else ~/.local/state/nerix/errors.log, on
 * Linux). */
NERIX_API int nerix_client_set_document_name(nerix_client *client, const char *name);
NERIX_API int nerix_client_set_error_callback(nerix_client *client, nerix_error_callback callback, void *user);
/* PostScript errors reported so far. */
NERIX_API int nerix_client_interpreter_errors(const nerix_client *client);

/* The server that an empty server path starts, copied into buffer (always
 * terminated when size > 0). Returns the path's length, 0 when none exists;
 * a result of size or more means the buffer was too small. */
NERIX_API size_t nerix_find_server(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
