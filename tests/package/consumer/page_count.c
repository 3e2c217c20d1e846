/* The C interface's counterpart of page_count.cpp. */
#include <nerix/client_c.h>

#include <stdio.h>
#include <stdlib.h>

/* Adds the page's inked bytes to the long behind user, which is main's own total. main registers
   this function before the start and reads the total only after closing the client. */
static void on_page(void *user, const nerix_page *page) {
    long inked = 0;
    int row, column;
    /* Rows begin stride bytes apart and hold three bytes per pixel, so a page 100 pixels wide has
       300 bytes looked at in each row; anything between there and the stride is left out. */
    for (row = 0; row < page->height; ++row)
        for (column = 0; column < page->width * 3; ++column)
            if (page->rgb[row * page->stride + column] != 0xff) ++inked;
    *(long *)user += inked;
    printf("page %d: %dx%d, %ld bytes inked\n", page->number, page->width, page->height, inked);
}

int main(int argc, char **argv) {
    char server[4096];
    char buffer[65536];
    long inked = 0;
    size_t length;
    int ok = 1;
    FILE *file;
    nerix_client *client;

    if (argc != 2) {
        fprintf(stderr, "usage: page_count_c FILE\n");
        return 2;
    }
    file = fopen(argv[1], "rb");
    if (file == NULL) {
        fprintf(stderr, "page_count_c: cannot read %s\n", argv[1]);
        return 1;
    }
    nerix_find_server(server, sizeof server);
    printf("server: %s\n", server);

    client = nerix_client_new();
    /* The chain stops at the first failure, so a null client reaches no setter. Options and
       callback come before the start because a running session refuses options. */
    if (client == NULL || !nerix_client_set_capture_pages(client, 1, 36) ||
        !nerix_client_set_page_callback(client, on_page, &inked) || !nerix_client_start(client)) {
        fprintf(stderr, "page_count_c: %s\n", client == NULL ? "out of memory" : nerix_client_last_error(client));
        nerix_client_free(client);
        fclose(file);
        return 1;
    }
    while (ok && (length = fread(buffer, 1, sizeof buffer, file)) > 0) ok = nerix_client_write(client, buffer, length);
    fclose(file);
    ok = ok && nerix_client_sync(client);
    nerix_client_close(client);
    if (!ok) fprintf(stderr, "page_count_c: %s\n", nerix_client_last_error(client));
    else printf("pages: %d\n", nerix_client_pages_captured(client));
    nerix_client_free(client);
    /* Success needs ink as well as a clean run: a document whose pages are all white exits with 1. */
    return ok && inked > 0 ? 0 : 1;
}
