// The settings store under HKEY_LOCAL_MACHINE\Software\Velmora\Nerix.
//
// Each operation opens its key path afresh and closes every key it opened on
// every path, so nothing is cached between calls and no registry error goes
// further than the operation's result. Only RegisterExePath creates keys.
#include "settings.h"

#include <string.h>

#include "executable_name.h"

namespace Nerix {

namespace {

const char *const SoftwareKeyName = "Software";
const char *const MakerKeyName = "Velmora";
const char *const ProductKeyName = "Nerix";
// "-setup=NAME" records the path under the sibling key NAME instead.
const char *const SetupKeyPrefix = "-setup=";
const size_t SetupKeyPrefixLength = 7;
// Holds a path of at most 299 characters and its terminator.
const size_t ExePathBufferSize = 300;
const DWORD FlagSize = 4;

// Opens, never creates. Null when the maker key or the product key is missing.
HKEY OpenProductKey() {
    HKEY software = NULL;
    // Not tested: when it fails, the next open fails on the null key.
    RegOpenKeyA(HKEY_LOCAL_MACHINE, SoftwareKeyName, &software);
    HKEY maker = NULL;
    LONG status = RegOpenKeyA(software, MakerKeyName, &maker);
    if (software != NULL) RegCloseKey(software);
    if (status != ERROR_SUCCESS) return NULL;
    HKEY product = NULL;
    status = RegOpenKeyA(maker, ProductKeyName, &product);
    RegCloseKey(maker);
    return status == ERROR_SUCCESS ? product : NULL;
}

void CopyDefault(char *buffer, int capacity, const char *defaultText) {
    strncpy(buffer, defaultText != NULL ? defaultText : "", static_cast<size_t>(capacity));
    buffer[capacity - 1] = '\0';
}

// An empty name after the prefix names no sibling, so the product key
// receives the path, as for "-setup" (rather than the maker key itself).
const char *RegistrationKeyName(const char *argumentString) {
    if (argumentString != NULL && strncmp(argumentString, SetupKeyPrefix, SetupKeyPrefixLength) == 0 &&
        argumentString[SetupKeyPrefixLength] != '\0')
        return argumentString + SetupKeyPrefixLength;
    return ProductKeyName;
}

}  // namespace

bool ReadSettingString(const char *valueName, char *buffer, int capacity, const char *defaultText) {
    if (buffer == NULL || capacity < 1) return false;
    CopyDefault(buffer, capacity, defaultText);
    HKEY product = OpenProductKey();
    if (product == NULL) return false;
    // The type is not looked at: the raw data are taken as characters.
    DWORD size = static_cast<DWORD>(capacity);
    LONG status = RegQueryValueExA(product, valueName, NULL, NULL, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(product);
    // A value that does not fit, or fills the buffer with no terminator, would
    // be cut short; the default stands in for it (the failed query may have
    // written over the buffer).
    bool fits = status == ERROR_SUCCESS && (size < static_cast<DWORD>(capacity) || buffer[capacity - 1] == '\0');
    if (!fits) {
        CopyDefault(buffer, capacity, defaultText);
        return false;
    }
    // A string stored without its terminator still reads as a string.
    if (size < static_cast<DWORD>(capacity)) buffer[size] = '\0';
    return true;
}

bool ReadSettingFlag(const char *valueName) {
    HKEY product = OpenProductKey();
    if (product == NULL) return false;
    BYTE data[FlagSize] = {0, 0, 0, 0};
    DWORD size = FlagSize;
    LONG status = RegQueryValueExA(product, valueName, NULL, NULL, data, &size);
    RegCloseKey(product);
    // Data longer than a flag read as clear; shorter data count from the low byte.
    if (status != ERROR_SUCCESS) return false;
    return (data[0] | data[1] | data[2] | data[3]) != 0;
}

void WriteSettingFlag(const char *valueName, bool flag) {
    HKEY product = OpenProductKey();
    if (product == NULL) return;
    // A 32-bit little-endian 1 or 0, written byte by byte.
    const BYTE data[FlagSize] = {static_cast<BYTE>(flag ? 1 : 0), 0, 0, 0};
    RegSetValueExA(product, valueName, 0, REG_DWORD, data, FlagSize);
    RegCloseKey(product);
}

Settings ReadSettings() {
    Settings settings;
    settings.enableLogging = ReadSettingFlag(EnableLoggingSetting);
    settings.pdf13 = ReadSettingFlag(Pdf13Setting);
    return settings;
}

void WriteSettings(const Settings &settings) {
    WriteSettingFlag(EnableLoggingSetting, settings.enableLogging);
    WriteSettingFlag(Pdf13Setting, settings.pdf13);
}

bool RegisterExePath(const char *commandLine, const char *argumentString) {
    char path[ExePathBufferSize] = "";
    HKEY software = NULL;
    // Not tested: when it fails, creating the maker key fails on the null key.
    RegOpenKeyA(HKEY_LOCAL_MACHINE, SoftwareKeyName, &software);
    HKEY maker = NULL;
    LONG status = RegCreateKeyA(software, MakerKeyName, &maker);
    if (software != NULL) RegCloseKey(software);
    if (status != ERROR_SUCCESS) return false;
    HKEY subkey = NULL;
    status = RegCreateKeyA(maker, RegistrationKeyName(argumentString), &subkey);
    RegCloseKey(maker);
    if (status != ERROR_SUCCESS) return false;

    bool result = true;
    size_t length = commandLine != NULL ? RecordedExecutablePath(commandLine, path, ExePathBufferSize) : 0;
    if (length >= ExePathBufferSize) {
        // Too long for the recorded path: a cut path would point elsewhere.
        result = false;
    } else if (length > 0) {
        status = RegSetValueExA(subkey, ExePathSetting, 0, REG_SZ, reinterpret_cast<const BYTE *>(path),
                                static_cast<DWORD>(length + 1));
        result = status == ERROR_SUCCESS;
    }
    RegCloseKey(subkey);
    return result;
}

}  // namespace Nerix
