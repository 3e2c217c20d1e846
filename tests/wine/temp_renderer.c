/* The render engine's C interface as a Windows program calls it, watched for
 * what it leaves in the temporary folder: one renderer renders a PDF several
 * times, a PostScript document into a PDF, and a PDF it cancels while it
 * runs; then it is freed.
 *
 *   temp_renderer.exe TEMP_FOLDER PDF POSTSCRIPT OUTPUT_FOLDER
 *
 * TEMP_FOLDER becomes the process's TEMP and TMP (Wine sets both from the
 * prefix's registry, whatever the Linux environment says). Prints one line
 * per render and, last, every entry left in TEMP_FOLDER; the exit code is the
 * number of failed renders plus the entries left.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <nerix/render_c.h>

static nerix_renderer *Renderer;

static DWORD WINAPI CancelSoon(LPVOID unused) {
    (void)unused;
    /* Until the server runs the document, then a little longer. */
    while (nerix_renderer_server_process_id(Renderer) == 0) Sleep(10);
    Sleep(200);
    nerix_renderer_cancel(Renderer);
    return 0;
}

static int Render(const char *what, const char *document, const nerix_render_options *options, const char *output,
                  int expected) {
    nerix_render_result result;
    memset(&result, 0, sizeof result);
    result.struct_size = sizeof result;
    nerix_renderer_render(Renderer, document, options, output, NULL, NULL, NULL, &result);
    printf("%s: status %d (%s)\n", what, result.status, result.status != NERIX_RENDER_OK ? result.message : "ok");
    return result.status != expected;
}

static int EntriesLeft(const char *folder) {
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA entry;
    HANDLE search;
    int left = 0;
    snprintf(pattern, sizeof pattern, "%s\\*", folder);
    search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
        printf("left: %s\n", entry.cFileName);
        ++left;
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return left;
}

int main(int argc, char **argv) {
    nerix_render_options *options;
    char output[MAX_PATH];
    int failed = 0;
    int round;
    HANDLE canceller;

    if (argc != 5) {
        fprintf(stderr, "usage: temp_renderer TEMP_FOLDER PDF POSTSCRIPT OUTPUT_FOLDER\n");
        return 100;
    }
    SetEnvironmentVariableA("TEMP", argv[1]);
    SetEnvironmentVariableA("TMP", argv[1]);
    options = nerix_render_options_new();
    Renderer = nerix_renderer_new();
    if (options == NULL || Renderer == NULL) return 100;
    nerix_render_options_set(options, "resolution", "30");
    nerix_render_options_set(options, "paper", "a4");
    for (round = 1; round <= 3; ++round) {
        snprintf(output, sizeof output, "%s\\pdf-%d-%%d.png", argv[4], round);
        failed += Render("PDF to PNG", argv[2], options, output, NERIX_RENDER_OK);
    }
    snprintf(output, sizeof output, "%s\\document.pdf", argv[4]);
    failed += Render("PostScript to PDF", argv[3], options, output, NERIX_RENDER_OK);
    /* A slow PDF: its run is cancelled while the interpreter is busy. */
    nerix_render_options_set(options, "resolution", "600");
    canceller = CreateThread(NULL, 0, CancelSoon, NULL, 0, NULL);
    snprintf(output, sizeof output, "%s\\cancelled-%%d.png", argv[4]);
    failed += Render("PDF cancelled", argv[2], options, output, NERIX_RENDER_CANCELLED);
    WaitForSingleObject(canceller, INFINITE);
    CloseHandle(canceller);
    nerix_renderer_free(Renderer);
    nerix_render_options_free(options);
    return failed + EntriesLeft(argv[1]);
}
