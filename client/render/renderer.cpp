// The render engine: streams a PostScript or EPS document through a Nerix
// server (a PDF is run from the session folder), hands the interpreter's
// text to the sink and writes the pages as image files.
#include "nerix/render.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "document_kind.h"
#include "document_reader.h"
#include "image_writers.h"
#include "interpreter_postscript.h"
#include "nerix/client.h"
#include "../prologue.h"
#include "options.h"
#include "page_list.h"
#include "output_file.h"
#include "page_output.h"
#include "page_planner.h"
#include "pdf_feed.h"
#include "page_setup.h"
#include "paper_size.h"
#include "pdf_encryption.h"
#include "raster_limit.h"
#include "render_result.h"
#include "argument_note.h"
#include "postscript_text.h"
#include "progress.h"
#include "render_platform.h"
#include "run_control.h"
#include "session_pool.h"
#include "split_render.h"
#include "text_tap.h"

namespace Nerix::Render {

namespace {

class RenderRun {
public:
    enum class Mode { Files, Sink, CountPages };

    RenderRun(Mode runMode, const std::string &path, const Options &given, const std::string &outputName,
              nerix::PageSink *pageSink, CancelControl *cancelControl, SessionPool *sessionPool)
        : pool(sessionPool),
          mode(runMode),
          options(given),
          input(path),
          output(outputName),
          sink(pageSink),
          control(cancelControl),
          progress(given.showProgress),
          textTap(pageSink) {}

    int PagesDelivered() const { return pagesDelivered; }
    int PdfPages() const { return pdfPages; }

    // The result's status and pages are filled in by the caller.
    int Run(nerix::detail::RenderResultFields *result) {
        this->result = result;
        std::string error;
        if (!Nerix::Render::CheckCombination(options, &error) || !TakePageList(&error)) {
            Complain(error);
            result->optionsRefused = true;
            return ExitUsage;
        }
        // A cancel ends the wait for a silent input too, from the first read on.
        CancelControl *cancel = control;
        reader.StopWhen([cancel] { return cancel->cancelled.load(); });
        if (!reader.Open(input, &error)) {
            Complain(error);
            return ExitFileFault;
        }
        if (control->cancelled) {
            control->Retire();
            Complain("cancelled");
            return ExitCancelled;
        }
        const std::vector<unsigned char> &head = reader.Head();
        kind = KindOf(head.data(), head.size());
        if (kind == DocumentKind::DosEps) {
            DosEpsSection section;
            if (!ReadDosEpsHeader(head.data(), head.size(), &section)) {
                Complain("the MS-DOS EPS header of " + input + " is damaged");
                return ExitInterpreterError;
            }
            reader.Restrict(section.offset, section.length);
        }
        if (mode == Mode::CountPages && kind != DocumentKind::Pdf) return CountFromComments();
        PagePlanner planner(options, kind, mode == Mode::Files  ? PlanMode::Files
                                           : mode == Mode::Sink ? PlanMode::Sink
                                                                : PlanMode::CountPages);
        int status = planner.PlanPages(head, &pagePlan, &error);
        if (status == ExitAllPages) status = planner.PlanOutput(output, &pagePlan, &error);
        if (status != ExitAllPages) {
            Complain(error);
            result->optionsRefused = status == ExitUsage;
            return status;
        }
        if (sink != nullptr) {
            nerix::PageSink *target = sink;
            const char *named = formatName;
            plan.delivered = [target, named](const DeliveredPage &page) { return ToSink(target, named, page); };
        }
        return Render();
    }

private:
    // PostScript tells its pages only by drawing them, or in its %%Pages
    // comment (the last one counts: "(atend)" defers it to the trailer).
    int CountFromComments() {
        if (kind == DocumentKind::Eps || kind == DocumentKind::DosEps) {
            pdfPages = 1;
            return ExitAllPages;
        }
        int found = -1;
        std::string line;
        for (std::vector<unsigned char> piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
            for (unsigned char c : piece) {
                if (c != '\n' && c != '\r') {
                    if (line.size() < 256) line += static_cast<char>(c);
                    continue;
                }
                TakePagesComment(line, &found);
                line.clear();
            }
        }
        TakePagesComment(line, &found);
        std::string error;
        if (!reader.CheckRead(&error)) {
            Complain(error);
            return ExitFileFault;
        }
        if (found < 0) {
            Complain("the document's pages cannot be told without drawing it: it has no %%Pages comment");
            return ExitInterpreterError;
        }
        pdfPages = found;
        return ExitAllPages;
    }

    static void TakePagesComment(const std::string &line, int *found) {
        static const char Comment[] = "%%Pages:";
        if (line.compare(0, sizeof Comment - 1, Comment) != 0) return;
        const char *text = line.c_str() + sizeof Comment - 1;
        char *end = nullptr;
        long count = std::strtol(text, &end, 10);
        if (end != text && count >= 0 && count <= 0x7FFFFFFF) *found = static_cast<int>(count);
    }

    // A page list narrows the pages from the first to the last asked for to
    // the span it can hold; within it, each page is looked up in it.
    bool TakePageList(std::string *error) {
        if (options.pages.empty()) return true;
        if (!pageList.Parse(options.pages, error)) return false;
        options.firstPage = std::max(options.firstPage, pageList.First());
        if (pageList.Last() != 0)
            options.lastPage = options.lastPage == 0 ? pageList.Last() : std::min(options.lastPage, pageList.Last());
        if (options.lastPage != 0 && options.lastPage < options.firstPage) {
            *error = "--pages: '" + options.pages + "' holds no page from " + std::to_string(options.firstPage);
            return false;
        }
        return true;
    }

    bool Wanted(int number) const {
        return number >= options.firstPage && (options.lastPage == 0 || number <= options.lastPage) &&
               (options.pages.empty() || pageList.Contains(number));
    }

    // The last page asked for is drawn, or, from a file device, begun: the
    // next page begun would be past it.
    bool PastLastPage(const nerix::Client &client) const {
        // A PDF draws only the pages asked for, and its session may be kept.
        if (options.lastPage == 0 || kind == DocumentKind::Pdf) return false;
        if (runOutput != nullptr && runOutput->PageBegun() >= 0) return runOutput->PageBegun() > options.lastPage;
        return client.PagesCaptured() - capturedBefore + pagesLost.load() + pageOffset >= options.lastPage;
    }

    // What a run knows once its session is over, for its outcome.
    struct RunEnd {
        Feed fed = Feed::Done;
        std::string error;          // the reader's, or the PDF's opening
        bool early = false;         // stopped before the document's end
        bool closedLater = false;   // its session ended in the background or serves on
        bool cancelled = false;
        RouteEnd output;            // how the pages' route ended
    };

    int Render() {
        int jobs = options.jobs < 0 ? ProcessorsAvailable() : options.jobs;
        std::unique_ptr<PageOutput> output = MakePageOutput(RouteOfRun(jobs));
        runOutput = output.get();
        // PastLastPage asks it until the run ends.
        struct OutputHeld {
            const PageOutput *&slot;
            ~OutputHeld() { slot = nullptr; }
        } held{runOutput};
        nerix::ServerOptions serverOptions = ServerOptionsOfRun(jobs, *output);
        // A cancelled run stops reading, drops the pages not yet written
        // and ends the session as usual (see CancelControl).
        control->SetOutput(output.get());
        DocumentTimer timer(options.timeoutMs, control);

        std::string replaced = ReplacedArgumentsNote();
        if (!replaced.empty()) Complain(replaced);

        std::unique_ptr<nerix::Client> failed;
        nerix::Client *session = pool->Acquire(serverOptions, options.keepServer, &failed);
        if (session == nullptr) {
            control->SetOutput(nullptr);
            ReportServerEnd(*failed, true);
            return ExitServerFault;
        }
        nerix::Client &client = *session;
        // However the run ends, the pool has the session back once nothing
        // here looks at it any more.
        struct PoolRelease {
            SessionPool *pool;
            bool keepForNext = false;
            ~PoolRelease() { pool->Release(keepForNext); }
        } release{pool};
        // Pages count from 1 for each document, in a session that may have had others.
        capturedBefore = client.PagesCaptured();
        textTap.WatchMarkers(markerPrefix, [this](const std::string &marker, const std::string &complaint) {
            TakeMarker(marker, complaint);
        });
        pool->Route(CallbacksOfRun(*output));
        control->serverPid = client.ServerProcessId();
        // A cancel that came while the server started found no pid to end.
        if (control->cancelled) EndProcessNow(client.ServerProcessId());
        sessionFolder = client.SessionFolderPath();
        output->Open(sessionFolder);

        RunEnd end;
        end.fed = FeedDocument(client, *output, &end.error);
        end.early = StoppedEarly(client, *output);
        // A kept server serves on after a document cut short at its last
        // page, once what was written of it has handed control back.
        if (end.early && end.fed == Feed::Done && StoppedOnlyAtLastPage(client, *output) && HandsBackNow(client))
            end.early = false;
        control->feedingStopped = true;
        output->BeforeSessionEnd();
        end.closedLater = EndSession(client, *output, end);
        release.keepForNext = end.closedLater && options.keepServer;
        control->SetOutput(nullptr);
        output->Drain();
        progress.Finish();
        // Past this point a run is no longer cancelled: what it has is delivered.
        end.cancelled = control->Retire();
        timer.Stop();
        end.output = output->Finish();
        // Windows refused to remove the folder at Close while the route's
        // files were open.
        if (!end.closedLater) client.RemoveSessionFolder();
        // A session that ends in the background (or serves on) has no end
        // of its own to report yet, however soon it ends.
        if (!end.closedLater) FillServerEnd(client);
        pagesDelivered = output->PagesWritten();
        return Outcome(client, *output, end);
    }

    RouteContext RouteOfRun(int jobs) {
        RouteContext context;
        context.plan = &pagePlan;
        context.options = &options;
        context.kind = kind;
        context.pageList = &pageList;
        context.sink = sink;
        context.toSink = mode == Mode::Sink;
        context.countOnly = mode == Mode::CountPages;
        context.jobs = jobs;
        context.progress = &progress;
        return context;
    }

    nerix::ServerOptions ServerOptionsOfRun(int jobs, const PageOutput &route) {
        nerix::ServerOptions serverOptions;
        serverOptions.serverPath = options.server;
        serverOptions.capturePages = route.CapturesPages();
        capturing = serverOptions.capturePages;
        serverOptions.closeTimeoutMs = options.closeTimeoutMs;
        serverOptions.resolution = std::max(1, static_cast<int>(std::lround(setup.resolution)));
        // The device opens at the paper the document's setup sets: a
        // PostScript page then draws into the session's first raster, where
        // the device's default paper cost a raster reserved and cleared for
        // nothing. The paper is no part of a session's key: a session opened
        // at another one serves as well, at the cost of that raster.
        if (!setup.pagesSizeThemselves) {
            serverOptions.pageWidth = setup.width;
            serverOptions.pageHeight = setup.height;
        }
        // Stopping at the first error needs to hear of it; reading on after
        // errors is the client's own handler's work.
        serverOptions.reportErrors = !options.keepGoing;
        serverOptions.keepRasters = serverOptions.capturePages;
        // Asked for, the workers encode pages in place, as many as the buffer
        // allows; the ring only bounds them further. One size for every run,
        // so that the sessions of a split document and the kept spares serve
        // each other: the server makes a ring's mappings only as pages are
        // held. Off by default: at high resolutions the copy, two pages at a
        // time, is faster (bench/README.md).
        if (options.rasterRing && serverOptions.capturePages && jobs > 0)
            serverOptions.rasterRing = nerix::LargestRasterRing;
        // Large pages come in bands to the band route, where the format streams.
        if (serverOptions.capturePages) serverOptions.bandBytes = pagePlan.bandBytes;
        serverOptions.memoryLimitBytes = options.memoryLimitBytes;
        if (input != "-") serverOptions.documentName = input;
        return serverOptions;
    }

    // The session's callbacks, all on its pump thread.
    nerix::Callbacks CallbacksOfRun(PageOutput &route) {
        nerix::Callbacks callbacks;
        callbacks.onText = [this](const char *text, size_t length) { textTap.Deliver(text, length); };
        callbacks.onError = [this, &route](const nerix::InterpreterError &) {
            // The page the error came on: the document's number of the page being drawn.
            if (!stoppedByError)
                errorPage = route.PageBegun() >= 0 ? std::max(1, route.PageBegun())
                                                   : pagesSeen.load() + pagesLost.load() + pageOffset + 1;
            stoppedByError = true;
        };
        // The library's name for a page whose raster could not be had.
        callbacks.onFailure = [this](const nerix::Failure &failure) {
            if (failure.kind == nerix::FailureKind::PageLost || failure.kind == nerix::FailureKind::EmptyPage)
                ++pagesLost;
        };
        callbacks.onPage = [this, &route](const nerix::Page &page) { TakePage(page, route); };
        callbacks.onBand = [this, &route](const nerix::Band &band) { TakeBand(band, route); };
        return callbacks;
    }

    // The document's number of a page the session captured as its `captured`th.
    int CapturedPageNumber(int captured) {
        ++pagesSeen;
        int number = captured - capturedBefore + pageOffset;
        // A PDF's pages are named by the engine's marker before each: a
        // page the interpreter could not draw leaves no gap in a count.
        int marked = pdfFeed.Marks().PageCame();
        return marked > 0 ? marked : number;
    }

    void TakePage(const nerix::Page &page, PageOutput &route) {
        int number = CapturedPageNumber(page.number);
        // None after an error is kept.
        if (!Wanted(number) || stoppedByError) return;
        route.TakePage(page, number);
    }

    // A page's number is settled at its first band, and so is whether it is kept.
    void TakeBand(const nerix::Band &band, PageOutput &route) {
        if (band.firstRow == 0) {
            bandPage = CapturedPageNumber(band.page);
            bandPageWanted = Wanted(bandPage) && !stoppedByError;
        }
        if (bandPageWanted) route.TakeBand(band, bandPage);
    }

    bool StoppedEarly(const nerix::Client &client, const PageOutput &route) const {
        return control->cancelled || route.Halted() || client.InterpreterErrors() > 0 || PastLastPage(client) ||
               (!options.keepGoing && pagesLost > 0);
    }

    // The engine's setup, the document, and what shows that it ran to its
    // end, unless the run stops early.
    Feed FeedDocument(nerix::Client &client, const PageOutput &route, std::string *error) {
        // In a kept server, whatever the document does to the interpreter's
        // state in local memory (definitions, the page device) is undone
        // when it ends (see FinishDocument); the engine's setup is part of
        // the document. A fresh server needs no undoing.
        if (options.keepServer && !client.Write(DocumentSavePostScript)) return Feed::ServerLost;
        if (!client.Write(route.DevicePostScript(setup))) return Feed::ServerLost;
        Feed fed = kind == DocumentKind::Pdf ? FeedPdf(client, error) : FeedPostScript(client, route);
        if (kind == DocumentKind::Pdf) pdfPages = pdfFeed.Pages();
        if (fed == Feed::Done && kind != DocumentKind::Pdf && !reader.CheckRead(error)) fed = Feed::ReadFailed;
        auto early = [&] { return StoppedEarly(client, route); };
        // PostScript must hand control back where its input ends: one that
        // ends inside a string or procedure, or reads its own input past its
        // end, would take whatever comes next as its own.
        if (fed == Feed::Done && kind != DocumentKind::Pdf && !early()) fed = CheckEndOfInput(client);
        // An EPS file need not show its page: the interpreter's own EPS handling shows it then.
        bool eps = kind == DocumentKind::Eps || kind == DocumentKind::DosEps;
        if (fed == Feed::Done && eps && !early() && client.Sync() && !early() &&
            client.PagesCaptured() == capturedBefore && !client.Write("showpage\n"))
            fed = Feed::ServerLost;
        // What was written runs to its end, unless the run stops early.
        if (fed == Feed::Done && !early() && !client.Sync() && !early()) fed = Feed::ServerLost;
        return fed;
    }

    // A run stopped early ends its session now, and so does a cancelled
    // one: it has nothing to wait for. A session that gave the document all
    // it has ends in the pool's background (or serves on, kept): true. Any
    // other ends here, so that its end is known and its files complete.
    bool EndSession(nerix::Client &client, const PageOutput &route, const RunEnd &end) {
        if (control->cancelled) control->EndServer();
        bool pinnedLink = OpenFilesPinTheirLinks && !pdfFeed.DocumentInFolder().empty() && !options.keepServer;
        bool closedLater = !end.early && !route.CompletedBySessionEnd() && end.fed == Feed::Done && !inputLeftOpen &&
                           FinishDocument(client) && !pinnedLink;
        if (end.early || inputLeftOpen) client.Cancel();
        else if (!closedLater) client.Close();
        // A session closed in the background begins its end now: the
        // server's end (the interpreter's and its library's) then runs while
        // the last pages are encoded instead of after them. Pages held in
        // place by a raster ring stay the server's until they are written.
        else if (!options.keepServer && !options.rasterRing) client.Abort();
        textTap.FlushPending();
        pool->Route({});
        return closedLater;
    }

    // The outcome of a run, in the order the causes are told: what stopped
    // it from outside, the server, the input, the interpreter, the output.
    int Outcome(const nerix::Client &client, const PageOutput &route, const RunEnd &end) {
        if (control->timedOut) {
            Complain("timeout: the document ran longer than " + std::to_string(options.timeoutMs) +
                     " ms, and its server was ended");
            return ExitTimeout;
        }
        if (end.cancelled) {
            Complain("cancelled");
            return ExitCancelled;
        }
        if (route.RefusedByDelivery()) {
            Complain("stopped by the page callback");
            return ExitCancelled;
        }
        bool counting = mode == Mode::CountPages;
        if (inputLeftOpen) {
            result->errorName = "syntaxerror";
            Complain("PostScript error /syntaxerror: the input ended inside a string or procedure, or the document "
                     "reads its own input past its end; stopped after " + PagesText(pagesDelivered) + " written");
            return ExitInterpreterError;
        }
        // A session stopped early may have been ended by force: its end tells nothing.
        nerix::ServerExit exit = client.ExitStatus();
        if (end.fed == Feed::ServerLost ||
            (!counting && end.fed != Feed::Encrypted && !end.early && !end.closedLater &&
             (!exit.exited || exit.exitCode != 0))) {
            ReportServerEnd(client, end.fed == Feed::ServerLost);
            return ExitServerFault;
        }
        if (end.fed == Feed::ReadFailed) {
            Complain(end.error);
            return ExitFileFault;
        }
        if (client.InterpreterErrors() > 0) return InterpreterErrorOutcome(client, end);
        if (counting) {
            if (end.fed != Feed::NotPdf && pdfPages >= 0) return ExitAllPages;
            Complain(end.error.empty() ? std::string("the interpreter found no pages in the PDF") : end.error);
            return ExitInterpreterError;
        }
        if (pagesLost.load() > 0) {
            Complain(std::to_string(pagesLost.load()) +
                     (pagesLost.load() == 1 ? " page was" : " pages were") +
                     " too big to draw: " + SharedRasterLimit(LargestRaster).text +
                     "; a --buffer smaller than the paper's raster (--buffer=1M) draws every page in bands, in "
                     "bounded memory");
            if (!options.keepGoing) return ExitInterpreterError;
        }
        if (end.fed == Feed::NotPdf || end.fed == Feed::Encrypted) {
            Complain(end.error);
            return ExitInterpreterError;
        }
        if (end.output.status != ExitAllPages) {
            Complain(end.output.error);
            return end.output.status;
        }
        std::string missingReason;
        std::vector<int> missingPages = pdfFeed.Marks().Missing(&missingReason);
        if (!missingPages.empty()) {
            result->missingPages = missingPages;
            result->missingReason = missingReason;
            Complain(MissingPagesText(missingPages, missingReason, pagesDelivered));
            return ExitInterpreterError;
        }
        if (pagesDelivered == 0) return NoPageOutcome(client);
        return ExitAllPages;
    }

    int InterpreterErrorOutcome(const nerix::Client &client, const RunEnd &end) {
        nerix::InterpreterError first = client.FirstInterpreterError();
        result->errorName = first.name;
        result->errorOperator = first.command;
        std::string where = first.command.empty() ? std::string() : " in " + first.command;
        if (mode == Mode::CountPages) {
            Complain("PostScript error /" + first.name + where + ": the PDF's pages cannot be counted");
            return ExitInterpreterError;
        }
        result->errorPage = errorPage;
        Complain("PostScript error /" + first.name + where + ": stopped after " + PagesText(pagesDelivered) +
                 " written (--keep-going reads on)");
        if (end.output.fileFault) {
            Complain(end.output.error);
            return ExitFileFault;
        }
        return ExitInterpreterError;
    }

    int NoPageOutcome(const nerix::Client &client) {
        int pages = pdfPages >= 0 ? pdfPages : client.PagesCaptured() - capturedBefore;
        if (pages == 0) {
            std::string reason = "the document gave no page";
            AppendInterpreterReason(pdfFeed.OpeningText(), &reason);
            Complain(reason);
        } else {
            Complain("no page in the range asked for: the document has " + PagesText(pages));
        }
        return ExitInterpreterError;
    }


    Feed FeedPostScript(nerix::Client &client, const PageOutput &route) {
        while (!route.Halted() && !PastLastPage(client) && client.InterpreterErrors() == 0 &&
               (options.keepGoing || pagesLost.load() == 0)) {
            std::vector<unsigned char> piece = reader.Next();
            if (piece.empty()) break;
            if (!client.Write(piece.data(), piece.size())) return Feed::ServerLost;
        }
        return Feed::Done;
    }

    Feed FeedPdf(nerix::Client &client, std::string *error) {
        PdfFeedParts parts;
        parts.client = &client;
        parts.options = &options;
        parts.setup = &setup;
        parts.reader = &reader;
        parts.textTap = &textTap;
        parts.progress = &progress;
        parts.markerPrefix = markerPrefix;
        parts.sessionFolder = sessionFolder;
        parts.fit = FitPostScriptIfAsked();
        parts.capturing = capturing;
        parts.counting = mode == Mode::CountPages;
        parts.cancelled = &control->cancelled;
        parts.pagesSeen = &pagesSeen;
        parts.pagesLost = &pagesLost;
        parts.pageOffset = &pageOffset;
        return pdfFeed.Run(parts, error);
    }

    std::string FitPostScriptIfAsked() const {
        return Fitting(options) && plan.settings.format != ImageFormat::Pdf
                   ? FitPagePostScript(options.scaleTo, options.scaleToX, options.scaleToY)
                   : std::string();
    }

    // After a document that ran to its end: what the interpreter holds of
    // its text goes to its sink (a session ends later, or never when kept:
    // it is flushed here). A kept session is undone for the next document,
    // when that went well and the session folder holds nothing of it.
    bool FinishDocument(nerix::Client &client) {
        if (client.InterpreterErrors() > 0 || pagesLost > 0 || !client.Running()) return false;
        if (!options.keepServer) {
            bool flushed = client.Write(FlushPostScript) && client.Sync();
            // The PDF's link goes now, while its server has closed it and no
            // other holds the file: on Windows a link cannot be deleted while
            // any process has its file open without delete sharing (the next
            // document's server may open the same file), and the session's
            // folder would outlive its background close.
            if (!pdfFeed.DocumentInFolder().empty()) unlink(pdfFeed.DocumentInFolder().c_str());
            return flushed;
        }
        if (!client.Write(DocumentUndoPostScript) || !client.Sync() || client.InterpreterErrors() > 0) return false;
        if (!pdfFeed.DocumentInFolder().empty()) unlink(pdfFeed.DocumentInFolder().c_str());
        return FolderIsEmpty(sessionFolder);
    }

    // Has the interpreter print a marker after the document's last byte:
    // a document that left a string or procedure open, or that reads its
    // own input, takes the marker in and never prints it.
    Feed CheckEndOfInput(nerix::Client &client) {
        if (!client.Write(EndOfInputPostScript(markerPrefix)) || !client.Sync()) return Feed::ServerLost;
        if (!handedBack && client.InterpreterErrors() == 0) inputLeftOpen = true;
        return Feed::Done;
    }

    // Only the last page asked for stopped the feeding, in a kept server.
    bool StoppedOnlyAtLastPage(const nerix::Client &client, const PageOutput &route) const {
        return options.keepServer && kind != DocumentKind::Pdf && PastLastPage(client) && !control->cancelled &&
               !route.Halted() && client.InterpreterErrors() == 0 && (options.keepGoing || pagesLost.load() == 0);
    }

    // What was written of a document cut short has run, and the interpreter
    // waits for input at the top again (the marker came): true.
    bool HandsBackNow(nerix::Client &client) {
        return client.Write(EndOfInputPostScript(markerPrefix)) && client.Sync() && handedBack &&
               client.InterpreterErrors() == 0;
    }

    // The engine's markers in the interpreter's text, on the pump thread.
    void TakeMarker(const std::string &marker, const std::string &complaint) {
        if (marker == "end") {
            handedBack = true;
            return;
        }
        pdfFeed.Marks().Take(marker, complaint, capturing);
    }

    static bool FolderIsEmpty(const std::string &path) {
        DIR *folder = opendir(path.c_str());
        if (folder == nullptr) return false;
        bool empty = true;
        while (dirent *entry = readdir(folder))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
        closedir(folder);
        return empty;
    }


    void FillServerEnd(const nerix::Client &client) {
        nerix::ServerExit end = client.ExitStatus();
        if (end.ended && end.exited) result->serverExitCode = end.exitCode;
        if (end.ended && !end.exited) result->serverSignal = end.signal;
    }

    void ReportServerEnd(const nerix::Client &client, bool early) {
        FillServerEnd(client);
        nerix::ServerExit end = client.ExitStatus();
        // Under a cap too small to start in, the server dies however the
        // loader or the interpreter happen to fail first.
        const uint64_t startBytes = Nerix::Render::MinimumMemoryLimitBytes;
        const bool capTooSmall = options.memoryLimitBytes != 0 && options.memoryLimitBytes < startBytes;
        // A server that broke the channel was ended for it: that is the cause.
        std::string broke = client.LastError();
        bool brokeChannel = broke.rfind("the server left", 0) == 0 || broke.rfind("the server shrank", 0) == 0;
        if (!end.ended || brokeChannel) Complain(broke);
        else if (early && capTooSmall)
            Complain("the memory cap (--memory-limit " + SizeText(options.memoryLimitBytes) + ") is below the " +
                     SizeText(startBytes) + " the server needs to start; give it more, or none");
        else if (!end.exited) Complain("the server died (signal " + std::to_string(end.signal) + ")");
        // A server that cannot have memory ends as it ends for any other
        // failure, with exit code 0: under a cap, the cap is the likely cause.
        else if (early && end.exitCode == 0 && options.memoryLimitBytes != 0)
            Complain("the server ended early: it reached the memory cap (--memory-limit " +
                     SizeText(options.memoryLimitBytes) + "); give it more, or none");
        else if (early) Complain("the server died: it ended early with exit code " + std::to_string(end.exitCode));
        else Complain("the server ended with exit code " + std::to_string(end.exitCode));
    }

    static std::string SizeText(uint64_t bytes) {
        if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + "G";
        if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + "M";
        if (bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + "K";
        return std::to_string(bytes);
    }

    void Complain(const std::string &text) {
        if (!result->message.empty()) result->message += '\n';
        result->message += text;
    }

    SessionPool *pool;
    int capturedBefore = 0;   // the session's pages before this document's
    Mode mode;
    Options options;
    std::string input;
    std::string output;
    nerix::PageSink *sink;
    CancelControl *control;
    nerix::detail::RenderResultFields *result = nullptr;
    Progress progress;
    DocumentReader reader;
    DocumentKind kind = DocumentKind::PostScript;
    PagePlan pagePlan;
    PageSetup &setup = pagePlan.setup;
    OutputPlan &plan = pagePlan.output;
    const char *&formatName = pagePlan.formatName;
    TextTap textTap;
    std::string sessionFolder;  // the library's, once the session has started
    std::atomic<int> pagesLost{0};
    std::string markerPrefix = FreshMarkerPrefix();
    bool handedBack = false;     // the document's input ended where it should
    bool inputLeftOpen = false;  // it did not: the marker after it was taken in
    bool capturing = false;      // the pages come to the engine (not drawn by a device into files)
    PageList pageList;              // --pages, when given
    PdfFeed pdfFeed;                // a PDF's way in, and its pages' markers
    std::atomic<int> pagesSeen{0};  // pages captured, wanted or not
    int errorPage = 0;      // the document's page of the first PostScript error
    bool stoppedByError = false;  // on the pump thread: no page after the error is kept
    int pagesDelivered = 0;
    int pageOffset = 0;  // document page number of captured page 1, less 1
    int pdfPages = -1;   // the PDF's page count, once known
    const PageOutput *runOutput = nullptr;  // while the run has one
    int bandPage = 0;             // on the pump thread: the page coming in bands
    bool bandPageWanted = false;  // ... and whether it is kept
};

}  // namespace

}  // namespace Nerix::Render

namespace nerix {

void PageSink::Text(const char *, size_t) {}
bool PageSink::Page(const RenderedPage &) { return true; }

struct Renderer::State {
    mutable std::mutex lock;
    std::shared_ptr<Nerix::Render::CancelControl> running;  // the render under way, if any
    std::shared_ptr<Nerix::Render::SplitRender> splitting;  // the split render under way, if any
    // The server kept between documents; used by the rendering thread.
    Nerix::Render::SessionPool pool;

    RenderResult Run(Nerix::Render::RenderRun::Mode mode, const std::string &path, const RenderOptions &options,
                     const std::string &output, PageSink *sink);
};

Renderer::Renderer() : state(std::make_unique<State>()) {}

Renderer::~Renderer() = default;

RenderResult Renderer::State::Run(Nerix::Render::RenderRun::Mode mode, const std::string &path,
                                  const RenderOptions &options, const std::string &output, PageSink *sink) {
    using namespace Nerix::Render;
    auto control = std::make_shared<CancelControl>();
    {
        std::lock_guard<std::mutex> guard(lock);
        running = control;
    }
    RenderResult rendered;
    detail::RenderResultFields &result = detail::FieldsOf(rendered);
    RenderRun run(mode, path, nerix::detail::FieldsOf(options), output, sink, control.get(), &pool);
    result.status = static_cast<RenderStatus>(run.Run(&result));
    result.pages = run.PagesDelivered();
    if (run.PdfPages() >= 0) result.pageCount = run.PdfPages();
    // Every failure says what it was.
    if (result.status != RenderStatus::Ok && result.message.empty())
        result.message = "the render failed (status " + std::to_string(static_cast<int>(result.status)) + ")";
    {
        std::lock_guard<std::mutex> guard(lock);
        running.reset();
    }
    return rendered;
}

RenderResult Renderer::Render(const std::string &path, const RenderOptions &options, const std::string &output,
                              PageSink *sink) {
    if (Nerix::Render::CanSplit(path, options, output)) {
        auto split = std::make_shared<Nerix::Render::SplitRender>();
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->splitting = split;
        }
        RenderResult result = split->Run(path, options, output, sink);
        std::lock_guard<std::mutex> guard(state->lock);
        state->splitting.reset();
        return result;
    }
    return state->Run(Nerix::Render::RenderRun::Mode::Files, path, options, output, sink);
}

RenderResult Renderer::RenderToSink(const std::string &path, const RenderOptions &options, PageSink *sink) {
    return state->Run(Nerix::Render::RenderRun::Mode::Sink, path, options, std::string(), sink);
}

int Renderer::PageCount(const std::string &path, const RenderOptions &options, RenderResult *result) {
    RenderResult counted = state->Run(Nerix::Render::RenderRun::Mode::CountPages, path, options, std::string(), nullptr);
    int pages = counted.Status() == RenderStatus::Ok ? counted.PageCount() : -1;
    if (result != nullptr) *result = counted;
    return pages;
}

void Renderer::Cancel() {
    std::shared_ptr<Nerix::Render::CancelControl> control;
    std::shared_ptr<Nerix::Render::SplitRender> split;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        control = state->running;
        split = state->splitting;
    }
    if (control != nullptr) control->Cancel();
    if (split != nullptr) split->Cancel();
}

long Renderer::ServerProcessId() const {
    std::lock_guard<std::mutex> guard(state->lock);
    long pid = state->running != nullptr ? state->running->serverPid.load() : state->pool.ServerProcessId();
    return pid > 0 ? pid : 0;
}

}  // namespace nerix
