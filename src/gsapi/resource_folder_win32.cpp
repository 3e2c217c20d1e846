// The resource folder check on Windows. The installer ships no resource
// folder (the interpreter DLL carries its own files), and an install outside
// Program Files (/D=C:\Nerix, say) lies where any user may create folders:
// whoever made "gs" there would own it. A folder is trusted when its owner is
// the owner of the running executable or the system's (Administrators,
// SYSTEM, TrustedInstaller), and no one else may add, remove or change its
// entries or its permissions. Traps worked around:
// - A junction or symbolic link named like the folder leads wherever its
//   maker chose: a reparse point is never trusted.
// - A missing DACL grants everyone everything.
// - Inherit-only entries (CREATOR OWNER's, say) grant nothing on the folder
//   itself; they are skipped.
#include <windows.h>
#include <aclapi.h>

#include "resource_folder.h"

namespace Nerix {
namespace {

// What would let someone put or replace a file in the folder, or give
// themselves that right.
constexpr ACCESS_MASK ChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_EA |
                                       DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct SecurityOf {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool read = false;

    explicit SecurityOf(const char *path) {
        read = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
    }
    ~SecurityOf() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
    SecurityOf(const SecurityOf &) = delete;
    SecurityOf &operator=(const SecurityOf &) = delete;
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

bool IsTrustedInstaller(PSID sid) {
    // NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
    static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID installer = nullptr;
    if (!AllocateAndInitializeSid(&nt, 6, 80, 956008885, 3418522649u, 1831038044, 1853292631, 2271478464u, 0, 0,
                                  &installer))
        return false;
    bool same = EqualSid(sid, installer) != FALSE;
    FreeSid(installer);
    return same;
}

bool MayChange(PSID sid, PSID executableOwner) {
    return EqualSid(sid, executableOwner) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinCreatorOwnerRightsSid) ||
           IsTrustedInstaller(sid);
}

}  // namespace

bool ResourceFolderTrusted(const char *folder) {
    DWORD attributes = GetFileAttributesA(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    char executable[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, executable, sizeof executable);
    if (length == 0 || length >= sizeof executable) return false;
    SecurityOf program(executable);
    SecurityOf resources(folder);
    if (!program.read || !resources.read || program.owner == nullptr || resources.owner == nullptr) return false;
    if (!MayChange(resources.owner, program.owner) || resources.dacl == nullptr) return false;
    for (DWORD index = 0; index < resources.dacl->AceCount; ++index) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(resources.dacl, index, reinterpret_cast<void **>(&header))) return false;
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        if ((allowed->Mask & ChangingRights) == 0) continue;
        if (!MayChange(reinterpret_cast<PSID>(&allowed->SidStart), program.owner)) return false;
    }
    return true;
}

}  // namespace Nerix
