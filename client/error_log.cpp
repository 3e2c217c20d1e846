// The error log: finding the reports in a session's text and writing them.
// The file operations are in error_log_posix.cpp and error_log_win32.cpp.
#include "error_log.h"

#include <cstdio>

#include <cstring>

#include "settings.h"

namespace nerix {
namespace detail {
namespace {

// Turns a session's text into entries of the error log. SessionErrorLog hands each piece to its
// scanner, which joins the pieces into lines and runs a state machine over them; the reports
// completed on the way come back in a vector, are formatted under the current document name and
// appended to the file. The unfinished line and the open report stay in the scanner between calls.
// So Begin must run before the first piece, as logging is off until then, and End after the last,
// or a report still open is not written.
constexpr const char *CutNote = "(the rest of this report is left out)";
constexpr const char *UnnamedDocument = "(document not named)";

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The length test must come first: for a text shorter than the suffix the unsigned subtraction
// would wrap, and compare would throw std::out_of_range.
bool EndsWith(const std::string &text, const char *suffix) {
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The lines handleerror prints between the first one and the tail: the
// stack headings, the stacks' contents (indented), the empty lines between
// them, and what it adds for some errors.
bool IsReportBodyLine(const std::string &text) {
    return text.empty() || text[0] == ' ' || text[0] == '\t' || text == "Operand stack:" ||
           text == "Execution stack:" || text == "Backtrace:" || text == "Dictionary stack:" ||
           StartsWith(text, "Additional information: ") || StartsWith(text, "VM status:");
}

}  // namespace

void ErrorReportScanner::Take(const char *text, size_t length, std::time_t now, std::vector<ErrorReport> &reports) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\n') {
            line.push_back(text[i]);
            // A line too long for a report is not needed whole to be told apart.
            if (line.size() > ErrorReportLimitBytes) line.resize(ErrorReportLimitBytes);
            continue;
        }
        // A "\r\n" split between two pieces is handled too, because the '\r' waits in `line` until
        // the '\n' arrives.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        TakeLine(line, now, reports);
        line.clear();
    }
}

void ErrorReportScanner::Finish(std::time_t now, std::vector<ErrorReport> &reports) {
    // The last line may lack its line break. It goes through TakeLine before the state is looked
    // at, since it can itself begin or end a report.
    if (!line.empty()) TakeLine(line, now, reports);
    line.clear();
    if (state != State::Text) Complete(reports);
}

// A return means the line was used up by the open report. A break means the report ended before
// it, so the line still reaches the tests at the bottom: a second "Error: /" line closes the first
// report and opens the next.
void ErrorReportScanner::TakeLine(const std::string &text, std::time_t now, std::vector<ErrorReport> &reports) {
    switch (state) {
    case State::LongReport:
        // From here on stack lines no longer belong to the report; in the tail even an empty line
        // ends it.
        if (StartsWith(text, "Current allocation mode is ") || StartsWith(text, "Last OS error: ")) {
            Add(text);
            state = State::LongReportTail;
            return;
        }
        if (StartsWith(text, "Current file position is ")) {
            Add(text);
            Complete(reports);
            return;
        }
        if (IsReportBodyLine(text)) {
            Add(text);
            return;
        }
        // Text of the document's own: the report ended before it.
        Complete(reports);
        break;
    case State::LongReportTail:
        if (StartsWith(text, "Last OS error: ")) {
            Add(text);
            return;
        }
        if (StartsWith(text, "Current file position is ")) {
            Add(text);
            Complete(reports);
            return;
        }
        Complete(reports);
        break;
    case State::ShortReport:
        // Lines of any content are taken until one ends with "]%%" or the session's text ends.
        Add(text);
        if (EndsWith(text, "]%%")) Complete(reports);
        return;
    case State::Text:
        break;
    }
    if (StartsWith(text, "Error: /")) {
        Begin(State::LongReport, text, now);
    } else if (StartsWith(text, "%%[ Error: ")) {
        Begin(State::ShortReport, text, now);
        if (EndsWith(text, "]%%")) Complete(reports);
    }
}

void ErrorReportScanner::Begin(State next, const std::string &text, std::time_t now) {
    state = next;
    report = ErrorReport{now, std::string()};
    cut = false;
    Add(text);
}

void ErrorReportScanner::Add(const std::string &text) {
    if (cut) return;
    // The 1 stands for the line break. Lines go in whole or not at all: with 16000 bytes held, a
    // line of 383 still fits and one of 384 sets `cut`, after which shorter lines are dropped too,
    // so the kept text has no gaps.
    if (report.text.size() + text.size() + 1 > ErrorReportLimitBytes) {
        cut = true;
        return;
    }
    if (!report.text.empty()) report.text += '\n';
    report.text += text;
}

void ErrorReportScanner::Complete(std::vector<ErrorReport> &reports) {
    // The note comes on top of the limit, so a cut report can be slightly longer than
    // ErrorReportLimitBytes.
    if (cut) report.text += std::string("\n") + CutNote;
    reports.push_back(report);
    report = ErrorReport();
    cut = false;
    state = State::Text;
}

std::string ErrorLogEntry(const std::string &documentName, const ErrorReport &report) {
    char stamp[32] = "";
    std::tm parts{};
#ifdef _WIN32
    bool converted = gmtime_s(&parts, &report.when) == 0;
#else
    bool converted = gmtime_r(&report.when, &parts) != nullptr;
#endif
    if (!converted || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        std::strcpy(stamp, "(time unknown)");
    std::string entry = std::string(stamp) + "  " + (documentName.empty() ? UnnamedDocument : documentName) + "\n";
    size_t start = 0;
    for (;;) {
        size_t end = report.text.find('\n', start);
        std::string text = report.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty lines get no indent: "A\n\nB" becomes "  A\n\n  B\n".
        entry += text.empty() ? "\n" : "  " + text + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return entry + "\n";
}

void SessionErrorLog::Begin(const std::string &name, const std::string &logPath) {
    enabled = Nerix::ReadSettingFlag(Nerix::EnableLoggingSetting);
    documentName = name;
    path = logPath.empty() ? ErrorLogPath() : logPath;
    failureTold = false;
    // Without a path logging is simply off, and Take and End then return true rather than report a
    // failure.
    if (path.empty()) enabled = false;
    scanner = ErrorReportScanner();
}

bool SessionErrorLog::Take(const char *text, size_t length) {
    if (!enabled) return true;
    std::vector<ErrorReport> reports;
    scanner.Take(text, length, std::time(nullptr), reports);
    return Write(reports);
}

bool SessionErrorLog::End() {
    if (!enabled) return true;
    std::vector<ErrorReport> reports;
    scanner.Finish(std::time(nullptr), reports);
    return Write(reports);
}

bool SessionErrorLog::Write(const std::vector<ErrorReport> &reports) {
    bool written = true;
    for (const ErrorReport &report : reports) {
        // After one failure the rest of the session's entries are skipped,
        // so that a log that waits on its lock delays a session once at most.
        if (failureTold) return false;
        std::string problem;
        if (AppendToErrorLog(path, ErrorLogEntry(documentName, report), ErrorLogLimitBytes, &problem)) continue;
        written = false;
        std::fprintf(stderr, "nerix: the error log %s could not be written (%s); "
                                 "its entries of this session are skipped\n", path.c_str(), problem.c_str());
        failureTold = true;
    }
    return written;
}

}  // namespace detail
}  // namespace nerix
