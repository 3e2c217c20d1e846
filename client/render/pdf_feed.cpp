#include "pdf_feed.h"

#include <algorithm>
#include <cstdlib>

#include "interpreter_postscript.h"
#include "page_planner.h"
#include "pdf_encryption.h"
#include "postscript_text.h"

namespace Nerix::Render {

void AppendInterpreterReason(const std::string &text, std::string *error) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t stars = line.find("****");
        if (stars == std::string::npos) continue;
        size_t from = line.find_first_not_of(" *", stars);
        if (from != std::string::npos) *error += "\nthe interpreter: " + line.substr(from);
    }
}

void PdfPageMarks::Take(const std::string &marker, const std::string &complaint, bool capturing) {
    // "page N" before each PDF page is drawn, "pages-done" after the last.
    if (markedPage > 0 && !markedDrawn && capturing) {
        std::lock_guard<std::mutex> guard(lock);
        missing.push_back(markedPage);
        if (reason.empty()) reason = complaint;
    }
    markedDrawn = false;
    markedPage = marker.rfind("page ", 0) == 0 ? std::atoi(marker.c_str() + 5) : 0;
}

int PdfPageMarks::PageCame() {
    if (markedPage <= 0) return 0;
    markedDrawn = true;
    return markedPage;
}

std::vector<int> PdfPageMarks::TakeMissing(std::string *taken) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<int> out;
    out.swap(missing);
    taken->clear();
    taken->swap(reason);
    return out;
}

std::vector<int> PdfPageMarks::AfterRetry(const std::vector<int> &tried, size_t pagesCame) {
    std::lock_guard<std::mutex> guard(lock);
    // Pages after one the reader stopped at have no marker.
    size_t reached = pagesCame + missing.size();
    for (size_t index = reached; index < tried.size(); ++index) missing.push_back(tried[index]);
    std::vector<int> out;
    out.swap(missing);
    return out;
}

void PdfPageMarks::SetMissing(std::vector<int> pages, const std::string &given) {
    std::lock_guard<std::mutex> guard(lock);
    missing = std::move(pages);
    if (!missing.empty()) reason = given;
}

std::vector<int> PdfPageMarks::Missing(std::string *given) const {
    std::lock_guard<std::mutex> guard(lock);
    *given = reason;
    return missing;
}

size_t PdfPageMarks::MissingCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return missing.size();
}

Feed PdfFeed::Run(const PdfFeedParts &given, std::string *error) {
    parts = given;
    nerix::Client &client = *parts.client;
    const Options &options = *parts.options;
    long count = -1;
    Feed opened = Open(error, &count);
    if (opened != Feed::Done || client.InterpreterErrors() > 0) return opened;
    // A PDF the reader finds no page in may give pages another way
    // (see pdf_recovery.h); the first that finds any reads all of it.
    recoveries = PdfRecoveries(options.cropBox || Fitting(options));
    if (count <= 0) {
        if (!client.Write(UnopenedReaderEndPostScript)) return Feed::ServerLost;
        open = false;
        Feed recovered = RecoverWholeFile(&count);
        if (recovered != Feed::Done || client.InterpreterErrors() > 0) return recovered;
    }
    if (count < 0) {
        *error = "the interpreter found no pages in the PDF";
        AppendInterpreterReason(openingText, error);
        return Feed::NotPdf;
    }
    pages = static_cast<int>(count);
    if (parts.counting) return EndReader();
    return DrawPages();
}

// Puts the PDF into the session folder, has the interpreter open it and
// count its pages: *count, -1 when it could not.
Feed PdfFeed::Open(std::string *error, long *count) {
    nerix::Client &client = *parts.client;
    TextTap &textTap = *parts.textTap;
    document = parts.sessionFolder + "/document.pdf";
    if (!parts.reader->SaveTo(document, error)) return Feed::ReadFailed;
    // The interpreter's text while it opens the file is kept too, for
    // its reason should the PDF give no page.
    textTap.Capture();
    bool opened = client.Write(PdfOpenPostScript(Switches(), document)) && client.Sync();
    std::string opening = textTap.Release();
    openingText = opening;
    textTap.Deliver(opening.data(), opening.size());
    if (!opened) return OpeningLost(opening, error);
    if (client.InterpreterErrors() > 0) return Feed::Done;
    textTap.Capture();
    bool asked = client.Write(PdfPageCountPostScript) && client.Sync();
    std::string answer = textTap.Release();
    if (!asked) return Feed::ServerLost;
    if (client.InterpreterErrors() > 0) return Feed::Done;
    char *end = nullptr;
    long found = std::strtol(answer.c_str(), &end, 10);
    *count = end != answer.c_str() && *end == '\n' && found >= 0 ? found : -1;
    if (*count <= 0 && PdfNamesEncryption(document)) {
        *error = parts.options->password.empty()
                     ? "the PDF is encrypted: it opens only with its password (--password, -upw or -opw)"
                     : "the password given does not open the encrypted PDF";
        AppendInterpreterReason(opening, error);
        return Feed::Encrypted;
    }
    return Feed::Done;
}

// The interpreter ended while it opened the PDF. Its AES-256 decryption
// ends it so on a wrong password (a password it cannot use): an encrypted
// PDF says that, as a wrong RC4 password does; under a memory cap the cap
// is the likelier cause, which the server's end reports.
Feed PdfFeed::OpeningLost(const std::string &opening, std::string *error) const {
    const Options &options = *parts.options;
    if (options.memoryLimitBytes != 0 || !PdfNamesEncryption(document)) return Feed::ServerLost;
    *error = options.password.empty()
                 ? "the PDF is encrypted: it opens only with its password (--password, -upw or -opw); "
                   "the interpreter ended while it opened it"
                 : "the password given does not open the encrypted PDF: the interpreter ended while it tried it";
    AppendInterpreterReason(opening, error);
    return Feed::Encrypted;
}

// The other ways, in turn, until one finds pages: that one reads the
// document from then on (*count its pages, else left as it was).
Feed PdfFeed::RecoverWholeFile(long *count) {
    nerix::Client &client = *parts.client;
    TextTap &textTap = *parts.textTap;
    while (!open && used < recoveries.size()) {
        PdfRecovery recovery = recoveries[used++];
        std::string from = RecoveryDocument(recovery, document);
        if (from.empty()) continue;
        textTap.Capture();
        bool probed = client.Write(RecoveryPageCountPostScript(recovery, Switches(), from)) && client.Sync();
        long found = RecoveryCountFrom(textTap.Release());
        if (!probed) return Feed::ServerLost;
        if (found <= 0) {
            RemoveRecoveryCopy(recovery, from);
            continue;
        }
        textTap.Capture();
        bool reopened =
            client.Write(RecoveryOpenPostScript(recovery, Switches(), from) + PdfPageCountPostScript) && client.Sync();
        std::string answer = textTap.Release();
        if (!reopened) return Feed::ServerLost;
        if (client.InterpreterErrors() > 0) return Feed::Done;
        *count = RecoveryCountFrom(answer);
        open = true;
        recoveredFrom = from;
        recoveredBy = recovery;
    }
    return Feed::Done;
}

// Ends the reader; a recovery's copy goes once the reader has closed it
// (Windows deletes no open file).
Feed PdfFeed::EndReader() {
    nerix::Client &client = *parts.client;
    if (!open) return Feed::Done;
    open = false;
    if (!client.Write(PdfEndPostScript)) return Feed::ServerLost;
    if (recoveredFrom.empty()) return Feed::Done;
    bool closed = client.Sync();
    RemoveRecoveryCopy(recoveredBy, recoveredFrom);
    return closed ? Feed::Done : Feed::ServerLost;
}

Feed PdfFeed::DrawPages() {
    nerix::Client &client = *parts.client;
    const Options &options = *parts.options;
    int last = options.lastPage == 0 ? pages : std::min(options.lastPage, pages);
    // Defined in the reader's own dictionary, which the document's end takes away.
    if (!parts.fit.empty() && !client.Write(parts.fit)) return Feed::ServerLost;
    if (options.firstPage > last) return EndReader();
    parts.progress->SetTotal(last - options.firstPage + 1);
    // Captured pages count from 1 for the first page drawn.
    *parts.pageOffset = options.firstPage - 1;
    // One page at a time, each behind a marker naming it, so that a page
    // the interpreter cannot draw is known by its number.
    if (!client.Write(PdfPagesPostScript(options.firstPage, last, parts.markerPrefix))) return Feed::ServerLost;
    // Pages the reader could not find may be found another way, each
    // drawn under its own number.
    if (!parts.capturing || used >= recoveries.size()) return EndReader();
    if (!client.Sync()) return Feed::ServerLost;
    std::vector<int> lost;
    std::string reason;
    if (client.InterpreterErrors() == 0 && !parts.cancelled->load() &&
        (options.keepGoing || parts.pagesLost->load() == 0))
        lost = marks.TakeMissing(&reason);
    if (lost.empty()) return EndReader();
    if (EndReader() != Feed::Done) return Feed::ServerLost;
    return RetryLostPages(lost, reason);
}

// The pages lost, drawn again the other ways in turn; those still lost
// are missing, with the first reason given for them.
Feed PdfFeed::RetryLostPages(std::vector<int> lost, const std::string &reason) {
    nerix::Client &client = *parts.client;
    for (; used < recoveries.size() && !lost.empty(); ++used) {
        PdfRecovery recovery = recoveries[used];
        std::string from = RecoveryDocument(recovery, document);
        if (from.empty()) continue;
        int seenBefore = parts.pagesSeen->load();
        if (!client.Write(RecoveryPagesPostScript(recovery, Switches(), from, parts.fit, lost, parts.markerPrefix)) ||
            !client.Sync())
            return Feed::ServerLost;
        RemoveRecoveryCopy(recovery, from);
        lost = marks.AfterRetry(lost, static_cast<size_t>(parts.pagesSeen->load() - seenBefore));
    }
    marks.SetMissing(lost, reason);
    return Feed::Done;
}

std::string PdfFeed::Switches() const {
    const Options &options = *parts.options;
    const PageSetup &setup = *parts.setup;
    // A page without a (valid) media box is drawn on the current page
    // size, which the engine leaves alone before a PDF (see PageSetup):
    // the paper stands in for it, as for a document that sets no size.
    std::string text = "systemdict /newpdf_get_media_box known {\n"
                       "  /newpdf_get_media_box {\n"
                       "    //systemdict /newpdf_get_media_box get exec\n"
                       "    dup not { exch pop [0 0 " + PostScriptNumber(setup.width) + " " +
                       PostScriptNumber(setup.height) + "] exch } if\n"
                       "  } bind def\n"
                       "} if\n";
    if (!options.password.empty()) text += "/PDFPassword " + PostScriptHexString(options.password) + " def\n";
    std::string box = !options.pageBox.empty() ? options.pageBox : options.cropBox ? "crop" : "";
    if (!box.empty()) {
        std::string name = std::string(1, static_cast<char>(box[0] - 'a' + 'A')) + box.substr(1) + "Box";
        std::string procedure = CropBoxPostScript;
        for (size_t at = procedure.find("CropBox"); at != std::string::npos; at = procedure.find("CropBox", at))
            procedure.replace(at, 7, name), at += name.size();
        text += procedure;
    }
    // As gs's -dOverprint=/simulate: an RGB or gray page shows what
    // overprinting inks would print.
    if (options.overprint) text += "/Overprint /simulate def\n";
    if (options.hideAnnotations) text += "/ShowAnnots false def\n";
    return text;
}

}  // namespace Nerix::Render
