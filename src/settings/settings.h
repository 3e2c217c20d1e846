// The settings store: a few named values under the product's registry key.
// Every operation opens its keys afresh and closes every handle it opened.
#ifndef NERIX_SETTINGS_SETTINGS_H
#define NERIX_SETTINGS_SETTINGS_H

#include <windows.h>

namespace Nerix {

// The process-wide flags (one byte each, 0 or 1): the entry reads them from
// "EnableLogging" and "Acrobat-PDF-1.3" at start, setup mode edits and stores
// them, the interpreter host reads Pdf13Flag.
extern unsigned char EnableLoggingFlag;
extern unsigned char Pdf13Flag;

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
