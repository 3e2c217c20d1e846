// The error log of the reference client: with the setting "EnableLogging" on,
// the interpreter's error reports of each session are appended to a file in
// the user's state folder, each with the time and the document's name.
//
// The server never writes it: it only keeps the setting. The client reads
// the setting when a session starts, so a change takes effect with the next
// session.
#ifndef NERIX_CLIENT_ERROR_LOG_H
#define NERIX_CLIENT_ERROR_LOG_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace nerix {
namespace detail {

// The file grows to at most this many bytes; the entry that would pass it
// first moves the file to ErrorLogPath() + ".1", replacing an older one.
constexpr uint64_t ErrorLogLimitBytes = 1024 * 1024;
// Longer reports are cut, so that one report cannot fill the log.
constexpr size_t ErrorReportLimitBytes = 16 * 1024;

// $XDG_STATE_HOME/nerix/errors.log (when that is an absolute path), else
// $HOME/.local/state/nerix/errors.log; on Windows %LOCALAPPDATA%\Nerix\errors.log.
// Empty when the variables that name those folders are not set.
std::string ErrorLogPath();

// Appends one entry to the log at `path`, creating its folder when missing
// and rotating the file first when the entry would take it past
// `limitBytes`; an entry longer than that is cut to it. Concurrent sessions
// append whole entries. False, at once or after a short bounded wait for
// the lock, when the file cannot be written: it is not a regular file (a
// FIFO, a link, a folder), something other than a file stands in the way of
// its rotation, the disk is full, or another writer holds the lock too long;
// *problem (when given) then names the cause.
bool AppendToErrorLog(const std::string &path, const std::string &entry, uint64_t limitBytes,
                      std::string *problem = nullptr);

struct ErrorReport {
    std::time_t when = 0;  // when its first line arrived
    std::string text;      // its lines, without the last line break
};

// Finds the interpreter's error reports in a session's text as it arrives,
// in pieces of any size. A report is what the interpreter's handleerror
// prints: from "Error: /name in command" through the stacks to the
// "Current allocation mode", "Last OS error" and "Current file position"
// lines, or one "%%[ Error: ... ]%%" line when SHORTERRORS is set.
class ErrorReportScanner {
public:
    // Complete reports found in the text go to `reports`; `now` is the time
    // the text arrived.
    void Take(const char *text, size_t length, std::time_t now, std::vector<ErrorReport> &reports);
    // At the end of the session's text: a report still open is complete.
    void Finish(std::time_t now, std::vector<ErrorReport> &reports);

private:
    enum class State { Text, LongReport, LongReportTail, ShortReport };

    void TakeLine(const std::string &text, std::time_t now, std::vector<ErrorReport> &reports);
    void Begin(State next, const std::string &text, std::time_t now);
    void Add(const std::string &text);
    void Complete(std::vector<ErrorReport> &reports);

    State state = State::Text;
    std::string line;  // the text since the last line break
    ErrorReport report;  // the open one
    bool cut = false;    // the open report has passed ErrorReportLimitBytes
};

// One entry of the log: "2026-12-20T09:30:00Z  NAME" and then the report's
// lines, indented by two blanks, and an empty line.
std::string ErrorLogEntry(const std::string &documentName, const ErrorReport &report);

// A session's part in the log: off unless the setting is on when it begins.
class SessionErrorLog {
public:
    // Reads the setting; `path` empty for ErrorLogPath().
    void Begin(const std::string &documentName, const std::string &path = std::string());
    // The session's text, as it arrives. False when a report found in it
    // could not be written to the log.
    bool Take(const char *text, size_t length);
    // Reports from now on are logged under this name.
    void Rename(const std::string &name) { documentName = name; }
    // At the end of the session; false as for Take.
    bool End();
    bool Enabled() const { return enabled; }

private:
    bool Write(const std::vector<ErrorReport> &reports);

    bool enabled = false;
    bool failureTold = false;  // standard error has heard of a failed write
    std::string documentName;
    std::string path;
    ErrorReportScanner scanner;
};

}  // namespace detail
}  // namespace nerix

#endif
