/* The render engine's C interface from the installed DLL, as a Windows user's
 * program calls it: compiled by the installer test against the installed
 * include folder and import library only.
 *
 *   installed_renderer.exe DOCUMENT OUTPUT_NAME [NAME=VALUE...]
 *
 * Renders DOCUMENT into OUTPUT_NAME (with %d) with the options given as
 * nerix-render's long names; the exit code is the result's status.
 */
#include <stdio.h>
#include <string.h>

#include <nerix/render_c.h>

int main(int argc, char **argv) {
    nerix_render_options *options;
    nerix_renderer *renderer;
    nerix_render_result result;
    int argument;

    if (argc < 3) {
        fprintf(stderr, "usage: installed_renderer DOCUMENT OUTPUT_NAME [NAME=VALUE...]\n");
        return 2;
    }
    options = nerix_render_options_new();
    renderer = nerix_renderer_new();
    if (options == NULL || renderer == NULL) return 4;
    for (argument = 3; argument < argc; ++argument) {
        char name[64];
        const char *equals = strchr(argv[argument], '=');
        size_t length = equals != NULL ? (size_t)(equals - argv[argument]) : strlen(argv[argument]);
        if (length >= sizeof name) return 2;
        memcpy(name, argv[argument], length);
        name[length] = '\0';
        if (!nerix_render_options_set(options, name, equals != NULL ? equals + 1 : NULL)) {
            fprintf(stderr, "installed_renderer: %s\n", nerix_render_options_last_error(options));
            return 2;
        }
    }
    memset(&result, 0, sizeof result);
    result.struct_size = sizeof result;
    nerix_renderer_render(renderer, argv[1], options, argv[2], NULL, NULL, NULL, &result);
    fprintf(stderr, "installed_renderer: status %d, %d page(s)%s%s\n", result.status, result.pages,
            result.status != NERIX_RENDER_OK ? ": " : "", result.status != NERIX_RENDER_OK ? result.message : "");
    nerix_renderer_free(renderer);
    nerix_render_options_free(options);
    return result.status;
}
