// A PDF's way into the interpreter. The interpreter needs random access to
// a PDF, which the ring cannot give: the file goes into the session's
// folder, the one place its file protection lets it read, is opened and
// counted there, and is drawn page by page, each page behind a marker
// naming it, so that a page the interpreter cannot draw is known by its
// number. A PDF the reader finds no page in, and pages it loses, are tried
// the other ways in turn (pdf_recovery.h).
#ifndef NERIX_RENDER_PDF_FEED_H
#define NERIX_RENDER_PDF_FEED_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "document_reader.h"
#include "nerix/client.h"
#include "options.h"
#include "page_setup.h"
#include "pdf_recovery.h"
#include "progress.h"
#include "text_tap.h"

namespace Nerix::Render {

// How feeding a document to the interpreter ended.
enum class Feed { Done, ServerLost, ReadFailed, NotPdf, Encrypted };

// The interpreter's own lines of complaint ("   **** ...") in its text, each
// added on a line of its own after the engine's words in *error.
void AppendInterpreterReason(const std::string &text, std::string *error);

// The "page N" markers before a PDF's pages: which page the next page that
// comes is, and the pages asked for that never came.
class PdfPageMarks {
public:
    // On the pump thread: a marker of the engine's ("page N", "pages-done"),
    // with the interpreter's complaint since the marker before.
    void Take(const std::string &marker, const std::string &complaint, bool capturing);
    // On the pump thread: the document's number of the page that came now;
    // 0 when no marker names it.
    int PageCame();
    // The pages still missing, taken out, with the first reason given.
    std::vector<int> TakeMissing(std::string *reason);
    // The pages missing after a recovery went through `tried` of them in order:
    // those it named missing, and those after it stopped.
    std::vector<int> AfterRetry(const std::vector<int> &tried, size_t reached);
    void SetMissing(std::vector<int> pages, const std::string &reason);
    std::vector<int> Missing(std::string *reason) const;
    size_t MissingCount() const;

private:
    int markedPage = 0;        // the PDF page being drawn, from its marker
    bool markedDrawn = false;  // a page came since that marker
    mutable std::mutex lock;
    std::vector<int> missing;  // asked for, not drawn
    std::string reason;        // the interpreter's complaint on the first of them
};

// What the PDF's feeding uses of the run.
struct PdfFeedParts {
    nerix::Client *client = nullptr;
    const Options *options = nullptr;
    const PageSetup *setup = nullptr;
    DocumentReader *reader = nullptr;
    TextTap *textTap = nullptr;
    Progress *progress = nullptr;
    std::string markerPrefix;
    std::string sessionFolder;
    std::string fit;          // the PostScript that fits each page, when asked
    bool capturing = false;   // the pages come to the engine, each counted as it comes
    bool counting = false;    // only the pages' count is wanted
    const std::atomic<bool> *cancelled = nullptr;
    const std::atomic<int> *pagesSeen = nullptr;
    const std::atomic<int> *pagesLost = nullptr;
    int *pageOffset = nullptr;  // set to the first page asked for, less 1, before pages come
};

class PdfFeed {
public:
    Feed Run(const PdfFeedParts &given, std::string *error);

    int Pages() const { return pages; }  // the PDF's page count, once known; else -1
    // The interpreter's text as it opened the PDF, for the reason it gave no page.
    const std::string &OpeningText() const { return openingText; }
    // The PDF put into the session folder, if any.
    const std::string &DocumentInFolder() const { return document; }
    PdfPageMarks &Marks() { return marks; }
    const PdfPageMarks &Marks() const { return marks; }

private:
    Feed Open(std::string *error, long *count);
    Feed OpeningLost(const std::string &opening, std::string *error) const;
    Feed RecoverWholeFile(long *count);
    Feed EndReader();
    Feed DrawPages();
    Feed RetryLostPages(std::vector<int> lost, const std::string &reason);
    // The options the interpreter's PDF reader takes from the names it finds
    // defined (as gs's -s and -d switches define them).
    std::string Switches() const;

    PdfFeedParts parts;
    int pages = -1;
    std::string openingText;
    std::string document;
    PdfPageMarks marks;
    // The reader's state: the other ways to read the file and how many were
    // tried, and the copy a recovery reads from.
    std::vector<PdfRecovery> recoveries;
    size_t used = 0;
    bool open = true;
    std::string recoveredFrom;
    PdfRecovery recoveredBy = PdfRecovery::Rebuilt;
};

}  // namespace Nerix::Render

#endif
