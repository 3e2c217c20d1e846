// Traps worked around here:
// - The temporary name must fit the file-name limit whenever the final name
//   does: it is not built from the final name ("." + name + ".part-XXXXXX"
//   failed a valid 250-byte name) but from the maker, with a length of its
//   own: "nerix-render-PID-START-XXXXXX.part", in the final file's folder (a
//   rename never crosses file systems).
// - A run killed outright (SIGKILL, a crash) leaves its temporary file. The
//   name says what it is and whose it was; the next run that writes into the
//   same folder removes those of runs that have provably ended (the sweep
//   of src/process: the maker has ended, and nobody holds the file, which
//   each writer holds from its creation on).
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "leftover_sweep.h"
#include "process_identity_posix.h"

namespace Nerix::Render {

namespace {

// -1 unless noted. A program that embeds the engine does not call
// NoteCreationMask: reading the mask with umask(2) would change it for a
// moment under its other threads' files, so it is read, as it stands at each
// file, from /proc/self/status (Linux 4.7 and later), else taken as 022.
std::atomic<int> CreationMask{-1};

mode_t KnownCreationMask() {
    int mask = CreationMask.load();
    if (mask >= 0) return static_cast<mode_t>(mask);
    mask = 022;
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<int>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return static_cast<mode_t>(mask);
}

constexpr const char TemporaryPrefix[] = "nerix-render-";
constexpr const char TemporarySuffix[] = ".part";
constexpr size_t RandomLength = 6;  // mkstemps's XXXXXX

// "PID-START-XXXXXX.part" behind the prefix.
bool ParseTemporaryName(const std::string &name, uint64_t &maker, uint64_t &startTime) {
    const size_t prefixLength = sizeof TemporaryPrefix - 1, suffixLength = sizeof TemporarySuffix - 1;
    if (name.size() <= prefixLength + suffixLength + RandomLength ||
        name.compare(0, prefixLength, TemporaryPrefix) != 0 ||
        name.compare(name.size() - suffixLength, suffixLength, TemporarySuffix) != 0)
        return false;
    size_t cursor = prefixLength;
    return Process::ReadMakerStamp(name, cursor, maker, startTime) && name.size() - cursor == RandomLength + suffixLength;
}

// Once a process for each folder written into.
void RemoveLeftoversOnce(const std::string &folder) {
    static std::mutex lock;
    static std::set<std::string> swept;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!swept.insert(folder).second) return;
    }
    Process::RemoveLeftoverFiles(folder, ParseTemporaryName);
}

std::string TemporaryPattern(const std::string &folder) {
    return folder + TemporaryPrefix + Process::OwnMakerStamp() + std::string(RandomLength, 'X') + TemporarySuffix;
}

}  // namespace

void OutputFile::NoteCreationMask() {
    mode_t mask = umask(0);
    umask(mask);
    CreationMask.store(static_cast<int>(mask));
}

bool OutputFile::Create(const std::string &path, std::string *error) {
    finalPath = path;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    RemoveLeftoversOnce(folder);
    std::string pattern = TemporaryPattern(folder);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int descriptor = mkostemps(name.data(), sizeof TemporarySuffix - 1, O_CLOEXEC);
    if (descriptor < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    temporaryPath = name.data();
    // Proof of life for the sweep of leftovers above, for as long as it is open.
    Process::HoldFile(descriptor);
    // mkstemp makes the file private; the final file gets what any new file gets.
    fchmod(descriptor, 0666 & ~KnownCreationMask());
    stream = fdopen(descriptor, "wb");
    if (stream == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        close(descriptor);
        unlink(temporaryPath.c_str());
        temporaryPath.clear();
        return false;
    }
    return true;
}

}  // namespace Nerix::Render
