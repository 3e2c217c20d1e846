#include "session_folder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "session_folder_platform.h"

namespace Nerix {
namespace {

namespace Platform = SessionFolderPlatform;

constexpr const char FolderPrefix[] = "nerix-session-";
constexpr int CreateAttempts = 16;
constexpr const char *InterpreterOverrides[] = {"GS_OPTIONS", "GS_LIB", "GS_FONTPATH"};

// "PID-START-" behind the prefix; the rest of the name is random.
bool ParseMaker(const std::string &name, uint32_t &processId, uint64_t &startTime) {
    const size_t prefixLength = sizeof FolderPrefix - 1;
    if (name.compare(0, prefixLength, FolderPrefix) != 0) return false;
    unsigned long pid = 0;
    unsigned long long start = 0;
    int consumed = 0;
    if (std::sscanf(name.c_str() + prefixLength, "%lu-%llu-%n", &pid, &start, &consumed) != 2 || consumed == 0)
        return false;
    processId = static_cast<uint32_t>(pid);
    startTime = start;
    return true;
}

// Folders whose maker has ended: a crashed session's, or one whose end was
// cut short.
void RemoveLeftovers(const std::string &base) {
    std::vector<std::string> ended;
    Platform::ListFolder(base, [&ended](const std::string &name) {
        uint32_t processId = 0;
        uint64_t startTime = 0;
        if (ParseMaker(name, processId, startTime) && !Platform::ProcessRuns(processId, startTime))
            ended.push_back(name);
    });
    for (const std::string &name : ended) {
        const std::string path = base + Platform::Separator() + name;
        // Another user's folder under our pattern is not ours to remove.
        if (Platform::IsPrivateFolder(path)) Platform::RemoveTree(path);
    }
}

}  // namespace

bool SessionFolder::Create() {
    const std::string base = Platform::TemporaryFolder();
    if (base.empty()) return false;
    RemoveLeftovers(base);
    const uint32_t self = Platform::CurrentProcessId();
    const std::string maker = std::string(FolderPrefix) + std::to_string(self) + "-" +
                              std::to_string(Platform::ProcessStartTime(self)) + "-";
    // Random, so that nobody can take the name first in a shared folder.
    std::random_device source;
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        char suffix[9];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(source()));
        const std::string candidate = base + Platform::Separator() + maker + suffix;
        if (Platform::MakePrivateFolder(candidate)) {
            path = candidate;
            made = true;
            return true;
        }
    }
    return false;
}

bool SessionFolder::Adopt() {
    const std::string named = Platform::ReadVariable(SessionFolderVariable);
    if (named.empty()) return false;
    for (const char *variable : Platform::TemporaryFolderVariables()) {
        if (Platform::ReadVariable(variable) != named) return false;
    }
    if (!Platform::IsPrivateFolder(named)) return false;
    path = named;
    made = false;
    return true;
}

bool SessionFolder::Remove() {
    if (path.empty()) return true;
    if (!Platform::RemoveTree(path)) return false;
    path.clear();
    made = false;
    return true;
}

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
