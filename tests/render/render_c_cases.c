/* The C interface's cases, in C (see render_c_cases.h). */
#include "render_c_cases.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "nerix/client_c.h"

/* Exercises the C interface and hands what happened back as plain values and copied text. One path
   renders a document and gathers its pages through a callback, which can also end the run. Two
   others put a blocking call in a second thread, cancel it from the first and compare clock
   readings taken on both sides. The last provokes an interpreter error, then kills the server to
   see how a write fails. Jobs shared between threads live on the starter's stack, so each thread
   is joined before its job is read or its handles are freed. */
static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Cuts text to fit and always terminates it: with size 4, "hello" becomes "hel". A size of 0 must
   return early, since size - 1 would wrap around. */
static void copy_text(char *to, size_t size, const char *from) {
    if (size == 0) return;
    strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

/* Pages beyond the array's 16 are counted but not kept, so count may exceed the number of stored
   entries. */
static int collect_page(void *user, const nerix_render_page *page) {
    c_collected *collected = (c_collected *)user;
    if (collected->count < (int)(sizeof collected->pages / sizeof collected->pages[0])) {
        c_collected_page *kept = &collected->pages[collected->count];
        kept->number = page->number;
        kept->width = page->width;
        kept->height = page->height;
        kept->size = page->size;
        /* Stays NULL for a page without data, which free accepts later. */
        kept->data = NULL;
        if (page->data != NULL && page->size > 0) {
            kept->data = (unsigned char *)malloc(page->size);
            memcpy(kept->data, page->data, page->size);
        }
    }
    ++collected->count;
    /* count already includes this page: with stop_after 2 the first delivery returns 1 and the
       second 0. */
    return collected->stop_after == 0 || collected->count < collected->stop_after;
}

/* Frees only stored entries: a count of 20 still means 16. With count back at 0, a second call
   frees nothing. */
void c_collected_free(c_collected *collected) {
    int kept = collected->count < 16 ? collected->count : 16;
    for (int i = 0; i < kept; ++i) free(collected->pages[i].data);
    collected->count = 0;
}

/* Returns -1 with only the message filled when an option is refused; otherwise returns the
   render's own status. */
int c_render(const char *path, const char *const *names, const char *const *values, int count, const char *output,
             c_collected *collected, nerix_render_result *result) {
    nerix_render_options *options = nerix_render_options_new();
    for (int i = 0; i < count; ++i) {
        if (!nerix_render_options_set(options, names[i], values[i])) {
            /* Copied before the options are freed, because the text is obtained from them. */
            copy_text(result->message, sizeof result->message, nerix_render_options_last_error(options));
            nerix_render_options_free(options);
            return -1;
        }
    }
    nerix_renderer *renderer = nerix_renderer_new();
    result->struct_size = sizeof *result;
    int status = nerix_renderer_render(renderer, path, options, output, collect_page, NULL, collected, result);
    nerix_renderer_free(renderer);
    nerix_render_options_free(options);
    return status;
}

typedef struct render_job {
    nerix_renderer *renderer;
    const char *path;
    nerix_render_options *options;
    nerix_render_result *result;
    long returned_at;
} render_job;

static void *run_render(void *argument) {
    render_job *job = (render_job *)argument;
    nerix_renderer_render(job->renderer, job->path, job->options, NULL, NULL, NULL, NULL, job->result);
    /* Stamped in this thread as soon as the render returns, so the join's own delay is not
       measured. */
    job->returned_at = now_ms();
    return NULL;
}

/* The result is negative if the render finished before the cancel, so delay_ms has to be shorter
   than the render. */
long c_render_cancelled_after(const char *path, const char *server, long delay_ms, nerix_render_result *result) {
    nerix_render_options *options = nerix_render_options_new();
    nerix_render_options_set(options, "server", server);
    result->struct_size = sizeof *result;
    render_job job = {nerix_renderer_new(), path, options, result, 0};
    pthread_t thread;
    pthread_create(&thread, NULL, run_render, &job);
    usleep((useconds_t)delay_ms * 1000);
    /* Read before the cancel, so the time spent inside that call counts too. */
    long cancelled_at = now_ms();
    nerix_renderer_cancel(job.renderer);
    pthread_join(thread, NULL);
    nerix_renderer_free(job.renderer);
    nerix_render_options_free(options);
    return job.returned_at - cancelled_at;
}

typedef struct sync_job {
    nerix_client *client;
    int result;
    long returned_at;
} sync_job;

static void *run_sync(void *argument) {
    sync_job *job = (sync_job *)argument;
    job->result = nerix_client_sync(job->client);
    job->returned_at = now_ms();
    return NULL;
}

int c_session_cancel_unblocks_sync(const char *server, long delay_ms, int *sync_result, long *returned_after_ms,
                                   char *error, size_t error_size) {
    nerix_client *client = nerix_client_new();
    nerix_client_set_server_path(client, server);
    if (!nerix_client_start(client)) {
        nerix_client_free(client);
        return 0;
    }
    static const char loop[] = "{} loop\n";
    /* sizeof counts the terminating NUL, which must not be sent. */
    nerix_client_write(client, loop, sizeof loop - 1);
    sync_job job = {client, -1, 0};
    pthread_t thread;
    pthread_create(&thread, NULL, run_sync, &job);
    usleep((useconds_t)delay_ms * 1000);
    long cancelled_at = now_ms();
    nerix_client_cancel(client);
    pthread_join(thread, NULL);
    *sync_result = job.result;
    *returned_after_ms = job.returned_at - cancelled_at;
    copy_text(error, error_size, nerix_client_last_error(client));
    nerix_client_free(client);
    return 1;
}

typedef struct error_seen {
    char name[64];
    char op[64];
} error_seen;

static void on_error(void *user, int code, const char *name, const char *op) {
    error_seen *seen = (error_seen *)user;
    (void)code;
    /* Keeps the first error only; an empty name marks the record as unused, which relies on the
       caller zeroing it. */
    if (seen->name[0] != '\0') return;
    copy_text(seen->name, sizeof seen->name, name);
    copy_text(seen->op, sizeof seen->op, op);
}

int c_session_errors_and_death(const char *server, char *name, char *op, size_t size, int *errors, char *death_text,
                               size_t death_size) {
    error_seen seen;
    memset(&seen, 0, sizeof seen);
    nerix_client *client = nerix_client_new();
    nerix_client_set_server_path(client, server);
    nerix_client_set_report_errors(client, 1);
    nerix_client_set_document_name(client, "errors.ps");
    nerix_client_set_error_callback(client, on_error, &seen);
    if (!nerix_client_start(client)) {
        nerix_client_free(client);
        return 0;
    }
    static const char bad[] = "nosuchop\n";
    nerix_client_write(client, bad, sizeof bad - 1);
    /* Comes before the error count and the callback's record are read, so that the bad operator
       has been dealt with by then. */
    nerix_client_sync(client);
    *errors = nerix_client_interpreter_errors(client);
    copy_text(name, size, seen.name);
    copy_text(op, size, seen.op);
    kill((pid_t)nerix_client_server_process_id(client), SIGKILL);
    /* Waits for the killed server to be gone, so that the next write meets a dead server rather
       than one still ending. */
    nerix_client_wait_for_exit(client, 10000);
    static const char more[] = "showpage\n";
    int written = nerix_client_write(client, more, sizeof more - 1);
    /* The placeholder text lets the caller tell an unexpected success from a real error message. */
    copy_text(death_text, death_size, written ? "(the write succeeded)" : nerix_client_last_error(client));
    nerix_client_close(client);
    nerix_client_free(client);
    return 1;
}
