// Every piece of PostScript the render engine sends the interpreter of its
// own, in one place. What reaches into the interpreter's internals is marked
// with the interpreter it was written for: Ghostscript 10.0's PDF reader
// (Resource/Init/pdf_main.ps), whose procedures newpdf_get_any_box,
// pdfshowpage_setpage and dopdfpages it names. Another interpreter version
// may name them otherwise; the render tests show it at once.
#ifndef NERIX_RENDER_INTERPRETER_POSTSCRIPT_H
#define NERIX_RENDER_INTERPRETER_POSTSCRIPT_H

#include <string>

#include "page_setup.h"

namespace Nerix::Render {

// Sent after the session's prologue, before the document: the raster
// device's settings, or the PDF writer, writing into `pdfFile`, with the
// compatibility level the server started the interpreter with, if any.
std::string DeviceSetupPostScript(const PageSetup &setup, const std::string &pdfFile);

// A kept server's document runs inside this save, undone by the undo line
// (which also flushes what the document printed); a fresh server's document
// needs only the flush.
extern const char *const DocumentSavePostScript;
extern const char *const DocumentUndoPostScript;
extern const char *const FlushPostScript;

// Has the interpreter print "<prefix>end": a document that left a string or
// procedure open, or reads its own input, takes it in and never prints it.
std::string EndOfInputPostScript(const std::string &markerPrefix);

// Opens the PDF in the session folder, and asks for its page count.
std::string PdfOpenPostScript(const std::string &switches, const std::string &document);
extern const char *const PdfPageCountPostScript;
extern const char *const PdfEndPostScript;

// Pages first to last, one at a time, each behind "<prefix>page N" and the
// last followed by "<prefix>pages-done", so that a page the interpreter
// cannot draw is known by its number (Ghostscript 10.0: dopdfpages).
std::string PdfPagesPostScript(int first, int last, const std::string &markerPrefix);

// Ghostscript 10.0's PDF reader: its page size from the crop box, as gs's
// -dUseCropBox gives it (newpdf_get_any_box).
extern const char *const CropBoxPostScript;

// Ghostscript 10.0's PDF reader: each page's device set to the size that
// fits the pixels asked for (newpdf_get_any_box, pdfshowpage_setpage).
std::string FitPagePostScript(int scaleTo, int scaleToX, int scaleToY);

}  // namespace Nerix::Render

#endif
