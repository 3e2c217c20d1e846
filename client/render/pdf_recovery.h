// What the render engine tries when the interpreter's PDF reader cannot
// open a damaged PDF, or cannot find some of its pages: the interpreter's
// older PDF reader, which repairs a damaged file its own way and walks a
// damaged page tree on past the node it cannot read.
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

// Opens the PDF with the older reader, asks its page count and closes it
// again, all inside a save and `stopped`, so that nothing of it stays and
// none of its errors ends the document: the interpreter prints the count,
// or -1, on a line of its own after whatever it complains about.
std::string OlderReaderPageCountPostScript(const std::string &switches, const std::string &document);

// Opens the PDF with the older reader for the rest of the document, as
// PdfOpenPostScript opens it with the reader the interpreter starts with.
std::string OlderReaderOpenPostScript(const std::string &switches, const std::string &document);

// Draws the pages listed (ascending) with the older reader, each behind
// "<prefix>page N" and the last followed by "<prefix>pages-done", inside a
// save and `stopped` as above. Sent after the first reader's runpdfend.
std::string OlderReaderPagesPostScript(const std::string &switches, const std::string &document,
                                       const std::vector<int> &pages, const std::string &markerPrefix);

// The count the page-count PostScript above printed: the number on the
// last line of the text, -1 where there is none.
long OlderReaderCountFrom(const std::string &text);

}  // namespace Nerix::Render

#endif
