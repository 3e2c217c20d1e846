// The private folder of one session: the interpreter's temporary folder, and
// under file protection the only place a document may write, rename or
// delete in. The client makes it and starts the server with it as the
// temporary folder; a server started without one makes its own.
//
// A folder is "nerix-session-PID-START-XXXXXXXX" (PID and START the maker's
// process id and start time, eight random hexadecimal digits), mode 0700
// where modes exist, in a folder of the user's own in the user's temporary
// folder ("nerix-UID" on Linux; the temporary folder itself on Windows, where
// it is the user's own already): another user can plant names in a shared
// /tmp, but not there, so what a start reads is bounded. Its maker, and a
// server that adopts it, hold it while they live. Whoever makes one first
// removes those that are provably leftovers (maker ended, held by nobody),
// so a crashed session's folder goes at the next start. The render tool's
// folder of pages for standard output ("nerix-render-PID-START-XXXXXXXX") is
// made, held and swept by the same rules.
//
// A server adopts only a session folder made by the process that started
// it: anything else it was told to take (a home folder, ~/.ssh) could be
// removed at its end.
#ifndef NERIX_SESSION_SESSION_FOLDER_H
#define NERIX_SESSION_SESSION_FOLDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace Nerix {

// Names the session's folder to the server, beside the temporary folder's
// own variables; a server takes the folder only when both agree.
constexpr const char SessionFolderVariable[] = "NERIX_SESSION_FOLDER";

// What a folder is for, which its name says.
enum class FolderKind {
    Session,  // a session's: the interpreter's temporary folder
    Pages,    // the pages nerix-render copies to standard output
};

class SessionFolder {
public:
    SessionFolder() = default;
    ~SessionFolder();
    SessionFolder(const SessionFolder &) = delete;
    SessionFolder &operator=(const SessionFolder &) = delete;

    // Makes a new folder in the user's own folder of the temporary folder,
    // after removing the leftovers (of both kinds) of makers that have ended.
    // False when none could be made.
    bool Create(FolderKind kind = FolderKind::Session);
    // Takes the folder this process was started with: SessionFolderVariable
    // and the temporary folder's variables name it, its name is a session
    // folder's whose maker is this process's parent (id and start time), and
    // it is a private folder of this user. False otherwise; nothing changes
    // then.
    bool Adopt();
    // Removes the folder and everything in it, never following a link out
    // of it. True when it is gone (or there was none).
    bool Remove();

    bool Exists() const { return !path.empty(); }
    // Made by this process (not adopted).
    bool Made() const { return made; }
    const std::string &Path() const { return path; }

    // NAME=VALUE entries that hand the folder to a child process as its
    // temporary folder: TMPDIR on Linux, TEMP and TMP on Windows, and
    // SessionFolderVariable.
    std::vector<std::string> EnvironmentEntries() const;
    // Sets the same in this process's own environment, for the interpreter
    // it runs.
    bool Export() const;

private:
    std::string path;
    bool made = false;
    intptr_t hold = -1;  // the platform's FolderHold while the folder is ours
};

// Removes from this process's environment what would change how the
// interpreter starts behind its host's back: GS_OPTIONS (options such as
// -dNOSAFER), GS_LIB and GS_FONTPATH (where it reads its initialisation
// and fonts from).
void ClearInterpreterOverrides();

}  // namespace Nerix

#endif
