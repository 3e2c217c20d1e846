/* Renders a PostScript or PDF document into PNG files with the render engine
 * of the client library: the smallest whole program of the C interface.
 *
 *   render_pages DOCUMENT OUTPUT_NAME [RESOLUTION]
 *
 * OUTPUT_NAME holds one %d (or %03d, ...) for the page number, as
 * nerix-render's -o does: "page-%03d.png". The exit code is the result's
 * status (0: every page written; see NERIX_RENDER_... in nerix/render_c.h).
 *
 * Windows, with mingw-w64, from the install folder (the library finds
 * nerix.exe beside itself, so the folder must be on PATH when it runs):
 *   gcc -I"C:\Program Files\Nerix\include" render_pages.c
 *       "C:\Program Files\Nerix\lib\libnerix-client.dll.a" -o render_pages.exe
 * MSVC: lib /def:nerix-client.def /out:nerix-client.lib, then
 *   cl /I"C:\Program Files\Nerix\include" render_pages.c nerix-client.lib
 * Linux: cc render_pages.c $(pkg-config --cflags --libs nerix-client)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nerix/render_c.h>

/* Told of each page once its file is written. */
static int page_written(void *user, const nerix_render_page *page) {
    (void)user;
    printf("page %d: %d x %d pixels\n", page->number, page->width, page->height);
    return 1; /* 0 would stop the document */
}

int main(int argc, char **argv) {
    nerix_render_options *options;
    nerix_renderer *renderer;
    nerix_render_result result;

    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: render_pages DOCUMENT OUTPUT_NAME [RESOLUTION]\n");
        return NERIX_RENDER_USAGE;
    }
    options = nerix_render_options_new();
    renderer = nerix_renderer_new();
    if (options == NULL || renderer == NULL) {
        fprintf(stderr, "render_pages: out of memory\n");
        return NERIX_RENDER_SERVER_FAULT;
    }
    /* Options take nerix-render's long names and values. */
    if (!nerix_render_options_set(options, "format", "png") ||
        (argc == 4 && !nerix_render_options_set(options, "resolution", argv[3]))) {
        fprintf(stderr, "render_pages: %s\n", nerix_render_options_last_error(options));
        nerix_renderer_free(renderer);
        nerix_render_options_free(options);
        return NERIX_RENDER_USAGE;
    }

    memset(&result, 0, sizeof result);
    result.struct_size = sizeof result; /* the library fills only what it knows */
    nerix_renderer_render(renderer, argv[1], options, argv[2], page_written, NULL, NULL, &result);
    if (result.status != NERIX_RENDER_OK)
        fprintf(stderr, "render_pages: %s\n", result.message);
    else
        printf("%d page(s) written\n", result.pages);

    nerix_renderer_free(renderer); /* ends the server it started */
    nerix_render_options_free(options);
    return result.status;
}
