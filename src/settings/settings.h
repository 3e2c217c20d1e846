// The settings store: a few named values under the product's registry key.
// Every operation opens its keys afresh and closes every handle it opened.
#ifndef NERIX_SETTINGS_SETTINGS_H
#define NERIX_SETTINGS_SETTINGS_H

#include <windows.h>

namespace Nerix {

// The names of the values under the product key, in one place.
constexpr const char ExePathSetting[] = "ExePath";
constexpr const char EnableLoggingSetting[] = "EnableLogging";
constexpr const char Pdf13Setting[] = "Acrobat-PDF-1.3";
constexpr int ArgumentSettingCount = 3;
constexpr const char *const ArgumentSettings[ArgumentSettingCount] = {"arg.1", "arg.2", "arg.3"};
// The interpreter argument the server passes for an argument setting that
// is not stored; the third follows the "Acrobat-PDF-1.3" flag. The client
// library reads them too, to say when stored values replace them.
inline const char *ArgumentSettingDefault(int index, bool pdf13) {
    if (index == 0) return "-dNODISPLAY";
    if (index == 1) return "-dQUIET";
    return pdf13 ? "-dCompatibilityLevel=1.3" : "-dCompatibilityLevel=1.2";
}

// The two stored flags. The process reads them once at start and hands them
// down: setup mode edits and stores them, the interpreter host starts the
// interpreter by pdf13.
struct Settings {
    bool enableLogging = false;
    bool pdf13 = false;
};

// Each flag is clear when its value is missing or unreadable.
Settings ReadSettings();
// Stores both flags when the product key exists; never creates it.
void WriteSettings(const Settings &settings);

// Leaves the stored string, or defaultText, NUL-terminated inside buffer;
// true only when the value was read from the product key.
bool ReadSettingString(const char *valueName, char *buffer, int capacity, const char *defaultText);
// True when the value exists and its data are nonzero.
bool ReadSettingFlag(const char *valueName);
// Stores REG_DWORD 1 or 0 when the product key exists; never creates it.
void WriteSettingFlag(const char *valueName, bool flag);
// Records where the executable lives under the product key, or under the key
// named after "-setup=" in argumentString.
bool RegisterExePath(const char *commandLine, const char *argumentString);

}  // namespace Nerix

#endif
