/* The render engine for C and for other languages' foreign-function
 * interfaces: documents in, pages out, as nerix-render writes them (the same
 * engine as nerix/render.h, behind opaque handles).
 *
 * Functions returning int return 1 on success and 0 on failure unless said
 * otherwise. Structs that the library fills begin with struct_size, so that
 * fields added at their end later keep older callers working.
 *
 * Threads: a renderer renders one document at a time, on the calling thread;
 * nerix_renderer_cancel and nerix_renderer_server_process_id may be called
 * from any thread meanwhile. Options are not shared between threads while
 * one of them sets them. Callbacks run on the engine's threads, one at a
 * time, and must not call into the same renderer.
 *
 * The server is found as nerix/client_c.h says (the "server" option names
 * one). Paths are in the process's ANSI code page on Windows, as in
 * nerix/client_c.h (nerix-render.exe itself runs with UTF-8 and takes any
 * name); a document's and an output's path may be longer than 260
 * characters. Nothing is left in the temporary folder once a render has
 * returned.
 */
#ifndef NERIX_RENDER_C_H
#define NERIX_RENDER_C_H
#include <stddef.h>
#include <stdint.h>

#include "nerix/api.h"
#ifdef __cplusplus
extern "C" {
#endif

typedef struct nerix_renderer nerix_renderer;           /* one engine: keeps one server across documents */
typedef struct nerix_render_options nerix_render_options;

/* Result classes. 0..4 equal nerix-render's exit codes. */
enum {
    NERIX_RENDER_OK = 0,               /* every page delivered */
    NERIX_RENDER_POSTSCRIPT_ERROR = 1, /* a PostScript error, a page too big, or no page at all */
    NERIX_RENDER_USAGE = 2,            /* bad option value, more pages than the output name holds */
    NERIX_RENDER_FILE_FAULT = 3,       /* input unreadable / output unwritable */
    NERIX_RENDER_SERVER_FAULT = 4,     /* the server could not start or ended early (died) */
    NERIX_RENDER_CANCELLED = 5,        /* nerix_renderer_cancel, or the page callback returned 0 */
    NERIX_RENDER_TIMEOUT = 6           /* the "timeout" option ran out; the server was ended */
};

NERIX_API nerix_render_options *nerix_render_options_new(void);             /* NULL when out of memory */
NERIX_API void nerix_render_options_free(nerix_render_options *options);     /* NULL accepted */
NERIX_API nerix_render_options *nerix_render_options_copy(const nerix_render_options *options);
/* One option by nerix-render's long option name without the leading dashes and
 * with the value as written on its command line; value NULL (or "") for a flag.
 * Every option of nerix-render that is about the document and its pages is
 * accepted: "resolution", "scale-to", "first", "last", "paper", "anti-alias",
 * "text-alpha-bits", "graphics-alpha-bits", "eps-crop", "format", "single-file",
 * "jpeg-quality", "png-level", "jobs", "buffer", "memory-limit", "keep-going",
 * "server", plus options later added to nerix-render (nerix_render_option_info
 * lists them all). Engine-only options: "timeout" (milliseconds for one
 * document, 0 = none), "close-timeout" (milliseconds), "keep-server" and
 * "progress". Format "raw" (engine only) delivers the display raster.
 * 0 for an unknown name or a bad value; nerix_render_options_last_error says why. */
NERIX_API int nerix_render_options_set(nerix_render_options *options, const char *name, const char *value);
NERIX_API const char *nerix_render_options_last_error(const nerix_render_options *options);

/* The options that nerix_render_options_set takes, from the engine's own
 * table: the same list as nerix-render's --help, with what a front end
 * needs to offer them (Python's keyword arguments, nerix-batch's). The
 * strings are the library's, valid while it is loaded; "" where a field
 * has nothing to say. */
typedef struct nerix_render_option {
    uint32_t struct_size;        /* the caller sets sizeof(nerix_render_option) before the call */
    const char *name;            /* "resolution": the long option, without its dashes */
    int short_name;              /* nerix-render's letter ('r'), or 0 */
    int takes_value;             /* 0 for a flag (set with value NULL) */
    int engine_only;             /* 1: not on nerix-render's command line ("timeout", ...) */
    const char *type;            /* "flag", "integer", "number", "size", "text" or "choice" */
    const char *group;           /* "output", "pages", "running" or "engine" */
    const char *value_name;      /* the value's word in help ("DPI", "N") */
    const char *default_value;   /* the default as a value is written ("72"), "" when none is given */
    const char *choices;         /* a choice's values, separated by blanks */
    const char *help;            /* one paragraph for people */
    const char *gs_name;         /* gs's switch for it ("-dFirstPage"), blank-separated if several */
    const char *pdftoppm_name;   /* pdftoppm's word ("-cropbox"), blank-separated if several */
} nerix_render_option;

/* How many options there are; index them from 0 to that less 1. */
NERIX_API int nerix_render_option_count(void);
/* Fills *info (whose struct_size the caller set) for option index; 0 for an
 * index out of range or a struct_size too small. */
NERIX_API int nerix_render_option_info(int index, nerix_render_option *info);

/* What a document is, as the engine tells it from its first bytes (and as
 * nerix-render chooses how to draw it): a PDF's header within the first
 * kilobyte and before any PostScript header, an MS-DOS EPS file's binary
 * header, an EPS file's first line; else PostScript. */
enum {
    NERIX_DOCUMENT_POSTSCRIPT = 0,
    NERIX_DOCUMENT_EPS = 1,
    NERIX_DOCUMENT_DOS_EPS = 2,
    NERIX_DOCUMENT_PDF = 3
};
/* The kind of a document that begins with these bytes; its first kilobyte
 * is enough, and fewer bytes are taken as the whole document. */
NERIX_API int nerix_render_document_kind(const unsigned char *head, size_t length);
/* The kind of the document at path, from its first kilobyte; -1 when it
 * cannot be read. */
NERIX_API int nerix_render_document_kind_of_file(const char *path);

/* The file that the output name `pattern` (nerix-render's -o: %d, with
 * printf's zero flag and width as in %03d, the page number; %% a percent
 * sign) gives page `number`, copied into buffer as nerix_find_server's path
 * (always terminated when size > 0). Returns the name's length, 0 for a
 * pattern the engine refuses (any other conversion, the page number twice)
 * or an empty one; a result of size or more means the buffer was too small. */
NERIX_API size_t nerix_render_output_name(const char *pattern, int number, char *buffer, size_t size);

/* The format that an output name's extension stands for, as nerix-render
 * takes it from -o without -F ("x.TIF": "tiff", "x.jpg": "jpeg"); NULL when
 * the extension names no format written here. The string is the library's. */
NERIX_API const char *nerix_render_format_of_name(const char *name);
/* The extension (without its dot) of a format's default output name
 * ("png-gray": "png", "jpeg": "jpg"); NULL for a format not written here. */
NERIX_API const char *nerix_render_format_extension(const char *format);

typedef struct nerix_render_page {
    uint32_t struct_size;        /* sizeof(nerix_render_page) as the library knows it */
    int number;                  /* the document's own page number, from 1 */
    int width;                   /* pixels */
    int height;                  /* pixels */
    const char *format;          /* "png", "png-gray", ..., or "raw" */
    const unsigned char *data;   /* the encoded file's bytes (byte-identical to nerix-render's file);
                                    for "raw": rows top first, 3 bytes a pixel (RGB) */
    size_t size;                 /* bytes at data */
    int stride;                  /* "raw": bytes from one row to the next; else 0 */
} nerix_render_page;

/* Runs on a thread of the engine; page and its data are valid only during the
 * call. Return 1 to go on, 0 to stop the document (result NERIX_RENDER_CANCELLED). */
typedef int (*nerix_render_page_callback)(void *user, const nerix_render_page *page);
/* The interpreter's text (standard output), as it comes. May be NULL. */
typedef void (*nerix_render_text_callback)(void *user, const char *text, size_t length);

typedef struct nerix_render_result {
    uint32_t struct_size;       /* the caller sets sizeof(nerix_render_result) before the call */
    int status;                 /* NERIX_RENDER_... */
    int pages;                  /* pages delivered (written or handed to the callback) */
    int page_count;             /* the document's pages when known (PDF, DSC), else 0 */
    int server_exit_code;       /* when the server ended by exiting, else -1 */
    int server_signal;          /* when it ended by a signal, else 0 */
    int error_page;             /* page on which the first PostScript error came (the document's number), 0 if none */
    char error_name[64];        /* "undefined", ... ("" if none) */
    char error_operator[256];   /* "nosuchop", ... ("" if none or unknown) */
    char message[1024];         /* for people; never empty when status != NERIX_RENDER_OK */
    int missing_count;          /* pages asked for that the interpreter did not draw (a damaged PDF's), 0 if none */
    char missing_pages[256];    /* those pages as "3, 7-9" ("" if none; a list too long ends in "...") */
} nerix_render_result;

NERIX_API nerix_renderer *nerix_renderer_new(void);           /* starts no server yet; NULL when out of memory */
NERIX_API void nerix_renderer_free(nerix_renderer *renderer);  /* ends its server; NULL accepted */

/* Renders the document at path ("-": standard input). output: NULL sends every
 * page to page_callback (encoded in the options' format); else a file name as
 * nerix-render's -o (with %d), and page_callback (may be NULL) is told of each
 * page written, with data NULL and size 0. Returns result->status. Each
 * document runs on an interpreter that no earlier document has touched (a
 * fresh server, started ahead from the renderer's second document on),
 * unless the options set "keep-server": then one server serves document
 * after document of one trust domain, and only local memory is undone
 * between them (see nerix/render.h). */
NERIX_API int nerix_renderer_render(nerix_renderer *renderer, const char *path, const nerix_render_options *options,
                          const char *output, nerix_render_page_callback page_callback,
                          nerix_render_text_callback text_callback, void *user,
                          nerix_render_result *result);

/* The document's page count (-1 with result filled when it cannot be told). */
NERIX_API int nerix_renderer_page_count(nerix_renderer *renderer, const char *path,
                              const nerix_render_options *options, nerix_render_result *result);

/* Any thread, any time: the render running in another thread returns
 * NERIX_RENDER_CANCELLED within a bounded time (about a second), its server
 * ended if it does not stop at once; nothing left behind. No effect when idle. */
NERIX_API void nerix_renderer_cancel(nerix_renderer *renderer);

/* The server's pid while one runs, else 0 (for tests and watchdogs). */
NERIX_API long nerix_renderer_server_process_id(const nerix_renderer *renderer);

#ifdef __cplusplus
}
#endif
#endif
