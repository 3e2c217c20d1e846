/* A C program of the kind a Windows user writes against the installed client
 * DLL: it is compiled by the installer test with nothing but the installed
 * include folder and import library, and renders a PostScript document
 * through the server that the DLL finds beside itself.
 *
 *   installed_client.exe RESOLUTION DOCUMENT OUTPUT_PREFIX
 *
 * Pages go to OUTPUT_PREFIX-N.ppm (N from 1). Exit code 0 when the server ran
 * the whole document, ended with exit code 0, and every page was written.
 */
#include <stdio.h>
#include <stdlib.h>

#include <nerix/client_c.h>

static int pages_written = 1;

static void write_page(void *user, const nerix_page *page) {
    char path[1024];
    FILE *file;
    int row;
    snprintf(path, sizeof path, "%s-%d.ppm", (const char *)user, page->number);
    file = fopen(path, "wb");
    if (file == NULL) {
        pages_written = 0;
        return;
    }
    if (fprintf(file, "P6\n%d %d\n255\n", page->width, page->height) <= 0) pages_written = 0;
    for (row = 0; row < page->height; ++row)
        if (fwrite(page->rgb + (size_t)row * page->stride, 3, page->width, file) != (size_t)page->width)
            pages_written = 0;
    if (fclose(file) != 0) pages_written = 0;
}

int main(int argc, char **argv) {
    static char chunk[65536];
    nerix_client *client;
    nerix_server_exit status;
    FILE *document;
    size_t count;
    int sent = 1, aborted;

    if (argc != 4) {
        fprintf(stderr, "usage: installed_client RESOLUTION DOCUMENT OUTPUT_PREFIX\n");
        return 2;
    }
    document = fopen(argv[2], "rb");
    if (document == NULL) {
        fprintf(stderr, "installed_client: cannot read %s\n", argv[2]);
        return 1;
    }
    client = nerix_client_new();
    if (client == NULL || !nerix_client_set_capture_pages(client, 1, atoi(argv[1])) ||
        !nerix_client_set_page_callback(client, write_page, argv[3]) || !nerix_client_start(client)) {
        fprintf(stderr, "installed_client: %s\n", client != NULL ? nerix_client_last_error(client) : "no memory");
        return 1;
    }
    while (sent && (count = fread(chunk, 1, sizeof chunk, document)) > 0) sent = nerix_client_write(client, chunk, count);
    fclose(document);
    /* The abort is answered once the server has run everything written. */
    aborted = sent && nerix_client_abort(client);
    nerix_client_close(client);
    nerix_client_exit_status(client, &status);
    fprintf(stderr, "installed_client: %d page(s)\n", nerix_client_pages_captured(client));
    nerix_client_free(client);
    if (!aborted || !status.exited || status.exit_code != 0) {
        fprintf(stderr, "installed_client: the server did not run the whole document (exit code %d)\n",
                status.exit_code);
        return 1;
    }
    if (!pages_written) {
        fprintf(stderr, "installed_client: a page could not be written\n");
        return 1;
    }
    return 0;
}
