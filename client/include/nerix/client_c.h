/* The reference client for C and for other languages' foreign-function
 * interfaces: the same library as nerix/client.h, behind an opaque handle.
 *
 * A session: nerix_client_new, the nerix_client_set_* calls, nerix_client_start,
 * nerix_client_write and nerix_client_sync as often as needed, then
 * nerix_client_close and nerix_client_free. Functions that can fail return 1
 * on success and 0 on failure; nerix_client_last_error then says why.
 *
 * Callbacks run on the client's own pump thread, as in nerix/client.h, and
 * get back the user pointer given with them. A callback must not call into
 * the same client. Strings and pages handed to a callback are valid only
 * during the call.
 *
 * Threads, as in nerix/client.h: nerix_client_start, _write, _sync, _abort
 * and _close from one thread at a time; nerix_client_cancel from any thread
 * at any time (a _write or _sync blocked in another thread then returns 0
 * with last_error "cancelled" within about 100 ms); the read-only calls
 * (_running, _exit_status, _server_process_id, _pages_captured, _failures,
 * _interpreter_errors, _wait_for_exit, _last_error) from any thread.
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

/* Something the session lost without anybody asking (nerix::FailureKind). */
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

/* Options, read by nerix_client_start; the meanings are those of
 * nerix::ServerOptions. A NULL or empty server path means "find the server"
 * in the order that nerix/client.h gives. */
NERIX_API int nerix_client_set_server_path(nerix_client *client, const char *path);
NERIX_API int nerix_client_set_ring_sizes(nerix_client *client, int32_t input_ring_size, int32_t output_ring_size);
NERIX_API int nerix_client_set_capture_pages(nerix_client *client, int capture, int resolution);
NERIX_API int nerix_client_set_recover_from_errors(nerix_client *client, int recover);
/* NAME=VALUE, added to (or replacing in) the server's environment. */
NERIX_API int nerix_client_add_environment(nerix_client *client, const char *entry);
/* 0 leaves the server's memory unbounded. */
NERIX_API int nerix_client_set_memory_limit(nerix_client *client, uint64_t bytes);
NERIX_API int nerix_client_set_close_timeout(nerix_client *client, uint32_t timeout_ms);

NERIX_API int nerix_client_set_text_callback(nerix_client *client, nerix_text_callback callback, void *user);
NERIX_API int nerix_client_set_device_callback(nerix_client *client, nerix_device_callback callback, void *user);
NERIX_API int nerix_client_set_image_callback(nerix_client *client, nerix_image_callback callback, void *user);
NERIX_API int nerix_client_set_page_callback(nerix_client *client, nerix_page_callback callback, void *user);
NERIX_API int nerix_client_set_exit_callback(nerix_client *client, nerix_exit_callback callback, void *user);
NERIX_API int nerix_client_set_failure_callback(nerix_client *client, nerix_failure_callback callback, void *user);

NERIX_API int nerix_client_start(nerix_client *client);
NERIX_API int nerix_client_write(nerix_client *client, const void *data, size_t length);
NERIX_API int nerix_client_sync(nerix_client *client);
NERIX_API int nerix_client_abort(nerix_client *client);
/* Stops the session now; 1 when the server ended on its own. */
NERIX_API int nerix_client_cancel(nerix_client *client);
NERIX_API void nerix_client_close(nerix_client *client);
NERIX_API int nerix_client_wait_for_exit(nerix_client *client, uint32_t timeout_ms);

NERIX_API int nerix_client_running(const nerix_client *client);
/* Fills *status with what is known so far. */
NERIX_API int nerix_client_exit_status(const nerix_client *client, nerix_server_exit *status);
NERIX_API long nerix_client_server_process_id(const nerix_client *client);
NERIX_API int nerix_client_pages_captured(const nerix_client *client);
NERIX_API int nerix_client_failures(const nerix_client *client);
/* The session's private folder (see nerix/client.h): where the client puts a
 * file for the interpreter to read. Copied like nerix_find_server's path;
 * 0 before the session has started. */
NERIX_API size_t nerix_client_session_folder(const nerix_client *client, char *buffer, size_t size);
/* The last failure's text ("" when none, never "" after a failure: for a
 * server that died, "the server died (signal 9)" or its exit code; for a
 * cancelled call, "cancelled"); valid until the calling thread's next call
 * of nerix_client_last_error. */
NERIX_API const char *nerix_client_last_error(nerix_client *client);

/* Error reports (nerix::ServerOptions::reportErrors): every PostScript
 * error reaches the error callback and is counted. */
NERIX_API int nerix_client_set_report_errors(nerix_client *client, int report);
/* The document's name for the error log (nerix::ServerOptions::documentName). */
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
