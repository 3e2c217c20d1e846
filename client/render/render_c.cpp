// The render engine's C interface: handles that own a nerix::Renderer and a
// nerix::RenderOptions, and a sink that turns the engine's pages into the C
// callbacks.
#include "nerix/render_c.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nerix/render.h"
#include "document_kind.h"
#include "document_reader.h"
#include "image_writers.h"
#include "options.h"
#include "output_name.h"
#include "page_list.h"
#include "render_result.h"

// Holds the values to render with and the text of the latest failed set.
// nerix_render_options_last_error hands out a pointer into lastError, so that string has to live
// in the handle and not in a call.
struct nerix_render_options {
    nerix::RenderOptions options;
    std::string lastError;
};

struct nerix_renderer {
    nerix::Renderer renderer;
};

namespace {

// Cuts the text to fit and ends it with a NUL whenever size is above 0. With size 4, "page" has no
// room for its terminator, so 3 bytes are copied and the buffer holds "pag"; "pdf" fits whole.
void CopyText(const std::string &text, char *buffer, size_t size) {
    if (size == 0) return;
    size_t copied = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
}

// The caller's struct may be older (shorter) than ours: only what it has is written.
void FillResult(const nerix::RenderResult &given, nerix_render_result *to) {
    // The caller sets struct_size before the call. A value below 4 does not even cover that field,
    // so nothing is written.
    if (to == nullptr || to->struct_size < sizeof(uint32_t)) return;
    const nerix::detail::RenderResultFields &from = nerix::detail::FieldsOf(given);
    nerix_render_result full;
    // The struct goes out as raw bytes below, so padding and the unused tail of each text array
    // are cleared first.
    std::memset(&full, 0, sizeof full);
    // The caller's own size is put back, because the final copy overwrites this field too.
    full.struct_size = to->struct_size;
    full.status = static_cast<int>(from.status);
    full.pages = from.pages;
    full.page_count = from.pageCount;
    full.server_exit_code = from.serverExitCode;
    full.server_signal = from.serverSignal;
    full.error_page = from.errorPage;
    CopyText(from.errorName, full.error_name, sizeof full.error_name);
    CopyText(from.errorOperator, full.error_operator, sizeof full.error_operator);
    CopyText(from.message, full.message, sizeof full.message);
    full.missing_count = static_cast<int>(from.missingPages.size());
    CopyText(Nerix::Render::PageListText(from.missingPages, sizeof full.missing_pages), full.missing_pages, sizeof full.missing_pages);
    // The smaller size wins: a caller that gives 64 gets the first 64 bytes, and one whose struct
    // is longer than ours keeps its extra bytes untouched.
    size_t size = to->struct_size < sizeof full ? to->struct_size : sizeof full;
    std::memcpy(to, &full, size);
}

// Gives a call turned away before it reaches the engine the same kind of result as a render, so
// that FillResult reports both in one way.
nerix::RenderResult Refused(const std::string &why) {
    nerix::RenderResult result;
    nerix::detail::FieldsOf(result).status = nerix::RenderStatus::Usage;
    nerix::detail::FieldsOf(result).message = why;
    return result;
}

// Borrows the callbacks and the user pointer. Either callback may be null, and the object lives on
// the stack of nerix_renderer_render, so it is gone when that call returns.
class CallbackSink : public nerix::PageSink {
public:
    CallbackSink(nerix_render_page_callback page, nerix_render_text_callback text, void *user)
        : onPage(page), onText(text), user(user) {}

    void Text(const char *text, size_t length) override {
        if (onText != nullptr) onText(user, text, length);
    }

    bool Page(const nerix::RenderedPage &page) override {
        // Without a page callback every page counts as accepted; returning false here would turn
        // pages down for a caller who only wants files.
        if (onPage == nullptr) return true;
        // The struct is a local and data is the engine's own pointer, so a callback that needs the
        // page later has to copy the bytes before it returns.
        nerix_render_page out;
        out.struct_size = sizeof out;
        out.number = page.number;
        out.width = page.width;
        out.height = page.height;
        out.format = page.format;
        out.data = page.data;
        out.size = page.size;
        out.stride = page.stride;
        return onPage(user, &out) != 0;
    }

private:
    nerix_render_page_callback onPage;
    nerix_render_text_callback onText;
    void *user;
};

}  // namespace

extern "C" {

// The options' values live behind RenderOptions' own allocation: a failure
// of either is NULL, as the header promises.
nerix_render_options *nerix_render_options_new(void) {
    try {
        return new nerix_render_options();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Null is allowed. Text obtained from nerix_render_options_last_error dies with the handle.
void nerix_render_options_free(nerix_render_options *options) { delete options; }

nerix_render_options *nerix_render_options_copy(const nerix_render_options *options) {
    if (options == nullptr) return nullptr;
    try {
        // The last error text is copied along with the values, and the new handle needs its own
        // nerix_render_options_free.
        return new nerix_render_options(*options);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int nerix_render_options_set(nerix_render_options *options, const char *name, const char *value) {
    if (options == nullptr) return 0;
    if (name == nullptr) {
        options->lastError = "no option name";
        return 0;
    }
    std::string error;
    if (!options->options.Set(name, value, &error)) {
        options->lastError = error;
        return 0;
    }
    // Success clears the text, so the last error tells of the latest set and not of an earlier
    // failure.
    options->lastError.clear();
    return 1;
}

const char *nerix_render_options_last_error(const nerix_render_options *options) {
    // The pointer stays the handle's: the next set or the free may invalidate it. It is an empty
    // string when nothing has failed, and a constant text for a null handle.
    return options == nullptr ? "no options" : options->lastError.c_str();
}

int nerix_render_option_count(void) {
    size_t count = 0;
    Nerix::Render::OptionTable(&count);
    return static_cast<int>(count);
}

int nerix_render_option_info(int index, nerix_render_option *info) {
    size_t count = 0;
    const Nerix::Render::OptionEntry *table = Nerix::Render::OptionTable(&count);
    // Null is ruled out before struct_size is read, and a negative index before the cast makes it
    // a huge unsigned number. The struct must reach at least to the end of pdftoppm_name.
    if (info == nullptr || index < 0 || static_cast<size_t>(index) >= count ||
        info->struct_size < offsetof(nerix_render_option, pdftoppm_name) + sizeof info->pdftoppm_name)
        return 0;
    const Nerix::Render::OptionEntry &entry = table[index];
    // Only the fields this caller's struct has: one built against an older
    // header gives a smaller struct_size.
    nerix_render_option filled = {};
    // Unlike FillResult, this lowers the size a newer caller gave to ours, which tells it how many
    // bytes were filled in.
    filled.struct_size = info->struct_size < sizeof filled ? info->struct_size : static_cast<uint32_t>(sizeof filled);
    // These are the table's own pointers, not copies, so the caller must not free them.
    filled.name = entry.name;
    filled.short_name = entry.shortName;
    filled.takes_value = entry.takesValue ? 1 : 0;
    filled.engine_only = entry.engineOnly ? 1 : 0;
    filled.type = entry.type;
    filled.group = entry.group;
    filled.value_name = entry.valueName;
    filled.default_value = entry.defaultText;
    filled.choices = entry.choices;
    filled.help = entry.help;
    filled.gs_name = entry.gsName;
    filled.pdftoppm_name = entry.pdftoppmName;
    std::memcpy(info, &filled, filled.struct_size);
    return 1;
}

int nerix_render_document_kind(const unsigned char *head, size_t length) {
    using Nerix::Render::DocumentKind;
    // A null head is given length 0 whatever the caller passed, so no byte is read through it.
    switch (Nerix::Render::KindOf(head, head == nullptr ? 0 : length)) {
        case DocumentKind::PostScript: return NERIX_DOCUMENT_POSTSCRIPT;
        case DocumentKind::Eps: return NERIX_DOCUMENT_EPS;
        case DocumentKind::DosEps: return NERIX_DOCUMENT_DOS_EPS;
        case DocumentKind::Pdf: return NERIX_DOCUMENT_PDF;
    }
    return NERIX_DOCUMENT_POSTSCRIPT;
}

int nerix_render_document_kind_of_file(const char *path) {
    // Standard input is the engine's to read, once.
    if (path == nullptr || std::strcmp(path, "-") == 0) return -1;
    // Opened and read as the engine opens a document it renders.
    Nerix::Render::DocumentReader reader;
    std::string error;
    // CheckRead follows Open so that a read error gives -1 instead of a kind judged from a partial
    // head. The error text is dropped, as this call has nowhere to put it.
    if (!reader.Open(path, &error) || !reader.CheckRead(&error)) return -1;
    const std::vector<unsigned char> &head = reader.Head();
    return nerix_render_document_kind(head.data(), head.size());
}

// Returns the whole name's length without the NUL, even when the buffer got less. For "page-3.png"
// it returns 10: a buffer of 8 receives "page-3.", and 11 bytes hold it all. Size 0 only measures,
// and then buffer may be null. A null or refused pattern gives 0 and an empty string.
size_t nerix_render_output_name(const char *pattern, int number, char *buffer, size_t size) {
    Nerix::Render::OutputName name;
    std::string error;
    std::string file = pattern != nullptr && name.Parse(pattern, &error) ? name.ForPage(number) : std::string();
    if (size > 0) CopyText(file, buffer, size);
    return file.size();
}

const char *nerix_render_format_of_name(const char *name) {
    if (name == nullptr) return nullptr;
    // The extension is lowered first, so "A.PNG" and "a.png" look up the same format.
    const Nerix::Render::FormatInfo *info =
        Nerix::Render::FormatForExtension(Nerix::Render::LowerCaseExtension(name));
    return info == nullptr ? nullptr : info->name;
}

const char *nerix_render_format_extension(const char *format) {
    const Nerix::Render::FormatInfo *info = format == nullptr ? nullptr : Nerix::Render::FormatNamed(format);
    return info == nullptr ? nullptr : info->extension;
}

nerix_renderer *nerix_renderer_new(void) { return new (std::nothrow) nerix_renderer(); }

void nerix_renderer_free(nerix_renderer *renderer) { delete renderer; }

int nerix_renderer_render(nerix_renderer *renderer, const char *path, const nerix_render_options *options,
                          const char *output, nerix_render_page_callback page_callback,
                          nerix_render_text_callback text_callback, void *user, nerix_render_result *result) {
    nerix::RenderResult rendered;
    if (renderer == nullptr || path == nullptr) {
        rendered = Refused(renderer == nullptr ? "no renderer" : "no document path");
    } else {
        // Declared outside the choice below, so that the reference bound to it lasts through the
        // render.
        nerix::RenderOptions defaults;
        const nerix::RenderOptions &chosen = options != nullptr ? options->options : defaults;
        CallbackSink sink(page_callback, text_callback, user);
        // A null output sends the pages to the sink alone; otherwise the engine gets the file name
        // and the sink together.
        rendered = output == nullptr ? renderer->renderer.RenderToSink(path, chosen, &sink)
                                     : renderer->renderer.Render(path, chosen, output, &sink);
    }
    // Refused and rendered calls both end here. A null result is skipped, and the status is still
    // returned.
    FillResult(rendered, result);
    return static_cast<int>(rendered.Status());
}

int nerix_renderer_page_count(nerix_renderer *renderer, const char *path, const nerix_render_options *options,
                              nerix_render_result *result) {
    if (renderer == nullptr || path == nullptr) {
        FillResult(Refused(renderer == nullptr ? "no renderer" : "no document path"), result);
        return -1;
    }
    nerix::RenderOptions defaults;
    nerix::RenderResult counted;
    // PageCount gives -1 for any status but Ok, matching the refusal above; the cause is in the
    // result.
    int pages = renderer->renderer.PageCount(path, options != nullptr ? options->options : defaults, &counted);
    FillResult(counted, result);
    return pages;
}

void nerix_renderer_cancel(nerix_renderer *renderer) {
    // Meant to be called from another thread while a render blocks its own. With none under way it
    // does nothing, and it is not remembered for the next render.
    if (renderer != nullptr) renderer->renderer.Cancel();
}

long nerix_renderer_server_process_id(const nerix_renderer *renderer) {
    return renderer == nullptr ? 0 : renderer->renderer.ServerProcessId();
}

}  // extern "C"
