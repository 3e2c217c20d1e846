/* The C interface's cases, written in C so that the headers and the calls
 * are those a C program sees; run by engine_tests.cpp. */
#ifndef NERIX_TESTS_RENDER_C_CASES_H
#define NERIX_TESTS_RENDER_C_CASES_H

#include <stddef.h>

#include "nerix/render_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pages as a C program collects them from the page callback. */
typedef struct c_collected_page {
    int number;
    int width;
    int height;
    unsigned char *data; /* malloc'd copy */
    size_t size;
} c_collected_page;

typedef struct c_collected {
    c_collected_page pages[16];
    int count;
    int stop_after; /* the callback returns 0 on this page's delivery (0: never) */
} c_collected;

void c_collected_free(c_collected *collected);

/* Renders path to the callback with the options given as name/value pairs
 * (names[i], values[i]; count of them); output NULL sends pages to the callback. */
int c_render(const char *path, const char *const *names, const char *const *values, int count, const char *output,
             c_collected *collected, nerix_render_result *result);

/* Renders path in one thread, cancels from another after delay_ms; returns
 * the milliseconds from the cancel to the render's return, and fills result. */
long c_render_cancelled_after(const char *path, const char *server, long delay_ms, nerix_render_result *result);

/* A session of the C client: writes "{} loop", blocks in nerix_client_sync
 * in a second thread and cancels from this one after delay_ms. Fills the
 * sync's result, the milliseconds it took to return after the cancel and
 * its last_error. Returns 0 when the session could not start. */
int c_session_cancel_unblocks_sync(const char *server, long delay_ms, int *sync_result, long *returned_after_ms,
                                   char *error, size_t error_size);

/* A session with error reports: writes "nosuchop", syncs; fills the error
 * callback's name and operator and the count of errors; then kills the
 * server and fills the text of the failed write. */
int c_session_errors_and_death(const char *server, char *name, char *op, size_t size, int *errors, char *death_text,
                               size_t death_size);

#ifdef __cplusplus
}
#endif

#endif
