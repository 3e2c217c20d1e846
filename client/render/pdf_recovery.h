// What the render engine tries when the interpreter's PDF reader cannot
// open a damaged PDF, or cannot find some of its pages: the same reader
// made to rebuild the file's cross-reference table from the objects it
// finds in it (a table that looks sound may still send it to the wrong
// place or leave an object out), then the interpreter's older PDF reader,
// which repairs a file its own way and walks a damaged page tree on.
//
// Written for Ghostscript 10.0, whose Resource/Init/pdf_main.ps chooses its
// reader by the name NEWPDF (found where runpdfbegin looks first, userdict)
// and whose older reader finds a page by pdffindpage?. The render tests'
// damaged files show at once when another version differs.
#ifndef NERIX_RENDER_PDF_RECOVERY_H
#define NERIX_RENDER_PDF_RECOVERY_H

#include <string>
#include <vector>

namespace Nerix::Render {

enum class PdfRecovery {
    Rebuilt,  // the interpreter's reader, on a copy whose startxref points nowhere
    Older,    // the interpreter's older reader
};

// The ways to try, in order, for a document read with these options: the
// older reader is not told of the crop box or of a size to fit.
std::vector<PdfRecovery> PdfRecoveries(bool cropBoxOrFit);

// Where the interpreter reads `document` from for the recovery, made
// (beside it) where the recovery needs a copy of its own; empty when the
// copy cannot be written. RemoveRecoveryCopy takes it away again.
std::string RecoveryDocument(PdfRecovery recovery, const std::string &document);
void RemoveRecoveryCopy(PdfRecovery recovery, const std::string &copy);

// Opens the PDF the recovery's way, asks its page count and closes it
// again, all inside a save and `stopped`, so that nothing of it stays and
// none of its errors ends the document: the interpreter prints the count,
// or -1, on a line of its own after whatever it complains about.
std::string RecoveryPageCountPostScript(PdfRecovery recovery, const std::string &switches, const std::string &document);

// Opens the PDF the recovery's way for the rest of the document, as
// PdfOpenPostScript opens it.
std::string RecoveryOpenPostScript(PdfRecovery recovery, const std::string &switches, const std::string &document);

// Draws the pages listed (ascending) the recovery's way, each behind
// "<prefix>page N" and the last followed by "<prefix>pages-done", inside a
// save and `stopped` as above, `afterOpen` sent once the reader is open
// (the page fit, which lives in the reader's dictionary). Sent once no
// reader is open.
std::string RecoveryPagesPostScript(PdfRecovery recovery, const std::string &switches, const std::string &document,
                                    const std::string &afterOpen, const std::vector<int> &pages,
                                    const std::string &markerPrefix);

// Ends a reader that may not have opened the file: what its end fails at
// leaves nothing behind, and no error.
extern const char *const UnopenedReaderEndPostScript;

// The count the page-count PostScript printed: the number on the last
// line of the text, -1 where there is none.
long RecoveryCountFrom(const std::string &text);

}  // namespace Nerix::Render

#endif
