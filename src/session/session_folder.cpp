#include "session_folder.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "process_identity.h"
#include "session_folder_platform.h"

namespace Nerix {
namespace {

namespace Platform = SessionFolderPlatform;

constexpr const char FolderPrefix[] = "nerix-session-";
constexpr const char PagesPrefix[] = "nerix-render-";
constexpr size_t SuffixLength = 8;  // hexadecimal digits
constexpr int CreateAttempts = 16;
constexpr const char *InterpreterOverrides[] = {"GS_OPTIONS", "GS_LIB", "GS_FONTPATH"};

const char *PrefixOf(FolderKind kind) { return kind == FolderKind::Pages ? PagesPrefix : FolderPrefix; }

// "PID-START-" behind the prefix, then SuffixLength hexadecimal digits:
// the name of a folder of that kind, and nothing else.
bool ParseMaker(const std::string &name, uint32_t &processId, uint64_t &startTime,
                FolderKind kind = FolderKind::Session) {
    const char *prefix = PrefixOf(kind);
    const size_t prefixLength = std::strlen(prefix);
    if (name.compare(0, prefixLength, prefix) != 0) return false;
    size_t cursor = prefixLength;
    uint64_t maker = 0;
    if (!Process::ReadMakerStamp(name, cursor, maker, startTime)) return false;
    if (name.size() - cursor != SuffixLength) return false;
    for (; cursor < name.size(); ++cursor)
        if (!std::isxdigit(static_cast<unsigned char>(name[cursor]))) return false;
    if (maker == 0 || maker > UINT32_MAX) return false;
    processId = static_cast<uint32_t>(maker);
    return true;
}

// Folders that are provably leftovers: of this user, closed to others, their
// maker ended, and held by nobody (a live session elsewhere, in another PID
// namespace say, holds its folder). The owner is looked at first, as it costs
// no more than the name: a folder full of planted entries must not cost a
// look into /proc each.
void RemoveLeftovers(const std::string &base) {
    struct Candidate {
        std::string name;
        uint32_t processId;
        uint64_t startTime;
    };
    std::vector<Candidate> ended;
    Platform::ListFolder(base, [&ended](const std::string &name) {
        Candidate candidate{name, 0, 0};
        if (ParseMaker(name, candidate.processId, candidate.startTime, FolderKind::Session) ||
            ParseMaker(name, candidate.processId, candidate.startTime, FolderKind::Pages))
            ended.push_back(std::move(candidate));
    });
    for (const Candidate &candidate : ended) {
        const std::string path = base + Platform::Separator() + candidate.name;
        if (!Platform::IsPrivateFolder(path) ||
            Process::LivenessOf(candidate.processId, candidate.startTime) != Process::Liveness::Ended ||
            Platform::FolderHeld(path))
            continue;
        Platform::RemoveTree(path);
    }
}

std::string LastComponent(const std::string &path) {
    const size_t separator = path.rfind(Platform::Separator());
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The user's own folder for session folders, or the temporary folder itself
// (told once) when another user holds its name: only root can remove that,
// and sessions must not stop for it. Nothing is swept there then.
std::string FolderBase(bool &ownFolder) {
    const std::string temporary = Platform::TemporaryFolder();
    if (temporary.empty()) return "";
    std::string plant;
    std::string own = Platform::UsersFolderIn(temporary, &plant);
    ownFolder = !own.empty();
    if (ownFolder) return own;
    static std::once_flag told;
    std::call_once(told, [&] {
        std::fprintf(stderr,
                     "nerix: the folder for this user's session folders in %s %s; they are made in %s itself, "
                     "where crashed sessions' folders are not swept. As root, remove it to use it again\n",
                     temporary.c_str(), plant.c_str(), temporary.c_str());
    });
    return temporary;
}

}  // namespace

bool SessionFolder::Create(FolderKind kind) {
    bool ownFolder = false;
    const std::string base = FolderBase(ownFolder);
    if (base.empty()) return false;
    if (ownFolder) RemoveLeftovers(base);
    const std::string maker = PrefixOf(kind) + Process::OwnMakerStamp();
    // Random, so that nobody can take the name first in a shared folder.
    std::random_device source;
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        char suffix[9];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(source()));
        const std::string candidate = base + Platform::Separator() + maker + suffix;
        if (Platform::MakePrivateFolder(candidate)) {
            path = candidate;
            made = true;
            hold = Platform::HoldFolder(path);
            return true;
        }
    }
    return false;
}

bool SessionFolder::Adopt() {
    const std::string named = Platform::ReadVariable(SessionFolderVariable);
    if (named.empty() || !path.empty()) return false;
    for (const char *variable : Platform::TemporaryFolderVariables()) {
        if (Platform::ReadVariable(variable) != named) return false;
    }
    // A session folder, made by the client that started this server.
    uint32_t maker = 0;
    uint64_t makerStart = 0;
    if (!ParseMaker(LastComponent(named), maker, makerStart)) return false;
    if (maker != Process::ParentProcessId() || makerStart == 0 || Process::StartTime(maker) != makerStart)
        return false;
    if (!Platform::IsPrivateFolder(named)) return false;
    const Platform::FolderHold taken = Platform::HoldFolder(named);
    if (taken == Platform::NoHold) return false;
    path = named;
    made = false;
    hold = taken;
    return true;
}

bool SessionFolder::Remove() {
    if (path.empty()) return true;
    if (!Platform::RemoveTree(path)) return false;
    Platform::ReleaseFolder(hold);
    hold = Platform::NoHold;
    path.clear();
    made = false;
    return true;
}

SessionFolder::~SessionFolder() { Platform::ReleaseFolder(hold); }

std::vector<std::string> SessionFolder::EnvironmentEntries() const {
    std::vector<std::string> entries;
    if (path.empty()) return entries;
    for (const char *variable : Platform::TemporaryFolderVariables()) entries.push_back(std::string(variable) + "=" + path);
    entries.push_back(std::string(SessionFolderVariable) + "=" + path);
    return entries;
}

bool SessionFolder::Export() const {
    if (path.empty()) return false;
    bool exported = true;
    for (const char *variable : Platform::TemporaryFolderVariables())
        exported = Platform::SetVariable(variable, path.c_str()) && exported;
    return Platform::SetVariable(SessionFolderVariable, path.c_str()) && exported;
}

void ClearInterpreterOverrides() {
    for (const char *variable : InterpreterOverrides) Platform::SetVariable(variable, nullptr);
}

}  // namespace Nerix
