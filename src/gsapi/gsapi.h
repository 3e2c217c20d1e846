// The interpreter host: loads the Ghostscript library at run time, owns the
// one interpreter instance of a server run, sends the interpreter's text to
// the client's output ring and shares the display device's raster with the
// client through named mappings.
#ifndef NERIX_GSAPI_GSAPI_H
#define NERIX_GSAPI_GSAPI_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include <gdevdsp.h>
#include <iapi.h>

#include "display_messages.h"
#include "service.h"

using Nerix::DeviceMessage;
using Nerix::DeviceMessageType;
using Nerix::ImageHeader;
using Nerix::ImageHeaderSize;
using Nerix::ImageMessage;
using Nerix::ImageMessageType;

// The published Windows library (gsdll32.dll) exports its entry points and
// calls the text callbacks with __stdcall. The library's own header switches
// the entry points to cdecl when compiled by mingw, which would not match the
// binary, so the host declares the convention itself. The display callbacks
// are cdecl on every platform, as the display device declares them.
#ifdef _WIN32
#define NERIX_GSAPI_CALL __stdcall
#else
#define NERIX_GSAPI_CALL
#endif

typedef int(NERIX_GSAPI_CALL *GsStdinFunction)(void *callerHandle, char *buffer, int length);
typedef int(NERIX_GSAPI_CALL *GsOutputFunction)(void *callerHandle, const char *text, int length);
typedef int(NERIX_GSAPI_CALL *GsPollFunction)(void *callerHandle);

typedef int(NERIX_GSAPI_CALL *GsRevisionEntry)(gsapi_revision_t *record, int length);
typedef int(NERIX_GSAPI_CALL *GsNewInstanceEntry)(void **instance, void *callerHandle);
typedef void(NERIX_GSAPI_CALL *GsDeleteInstanceEntry)(void *instance);
typedef int(NERIX_GSAPI_CALL *GsSetStdioEntry)(void *instance, GsStdinFunction stdinFunction,
                                              GsOutputFunction stdoutFunction,
                                              GsOutputFunction stderrFunction);
typedef int(NERIX_GSAPI_CALL *GsSetPollEntry)(void *instance, GsPollFunction pollFunction);
typedef int(NERIX_GSAPI_CALL *GsSetDisplayCallbackEntry)(void *instance, display_callback *callback);
typedef int(NERIX_GSAPI_CALL *GsInitWithArgsEntry)(void *instance, int argc, char **argv);
typedef int(NERIX_GSAPI_CALL *GsRunStringBeginEntry)(void *instance, int userErrors, int *exitCode);
typedef int(NERIX_GSAPI_CALL *GsRunStringContinueEntry)(void *instance, const char *text,
                                                       unsigned int length, int userErrors,
                                                       int *exitCode);
typedef int(NERIX_GSAPI_CALL *GsRunStringEndEntry)(void *instance, int userErrors, int *exitCode);
typedef int(NERIX_GSAPI_CALL *GsRunStringWithLengthEntry)(void *instance, const char *text,
                                                         unsigned int length, int userErrors,
                                                         int *exitCode);
typedef int(NERIX_GSAPI_CALL *GsExitEntry)(void *instance);

// The display callback record the host hands to the interpreter: the first
// layout of the record (version 1.0, ten callbacks). Later versions only
// append members, and the interpreter recognises the version by size.
typedef struct display_callback_v1_s DisplayCallbackRecord;

constexpr int32_t GsMinimumRevision = 662;
constexpr int GsInfoResult = -110;  // e_Info: the interpreter only printed usage text
// PostScript's own errors (undefined, typecheck, ...) are -1 to -99; from -100
// on the codes say the interpreter is done (fatal, quit) or wants more input.
constexpr bool IsPostScriptError(int result) { return result < 0 && result > -100; }
constexpr DWORD ShutdownTimeoutMs = 1000;
constexpr int SettingBufferSize = 250;
constexpr int TraceLineLimit = 250;

// One live image mapping; the host's list owns the nodes, newest first.
struct SharedImage {
    SharedImage *next;  // next older node
    SharedImage *prev;  // next newer node
    HANDLE mapping;
    unsigned char *data;  // view base + ImageHeaderSize, as handed to the interpreter
};

class GsHost {
public:
    GsHost();
    ~GsHost();
    GsHost(const GsHost &) = delete;
    GsHost &operator=(const GsHost &) = delete;

    bool BindLibrary();
    bool BindOutput(ServiceWriter *outputWriter, DWORD outputTimeoutMs);
    bool Start();
    bool Run(const unsigned char *data, DWORD length);
    bool Run(const char *data, DWORD length);
    void Shutdown();

    // The library binding.
    HMODULE module;
    GsRevisionEntry revision;
    GsNewInstanceEntry newInstance;
    GsDeleteInstanceEntry deleteInstance;
    GsSetStdioEntry setStdio;
    GsSetPollEntry setPoll;
    GsSetDisplayCallbackEntry setDisplayCallback;
    GsInitWithArgsEntry initWithArgs;
    GsRunStringBeginEntry runStringBegin;
    GsRunStringContinueEntry runStringContinue;
    GsRunStringEndEntry runStringEnd;
    GsRunStringWithLengthEntry runStringWithLength;
    GsExitEntry exitInterpreter;

    // The interpreter instance and its output.
    bool initialised;
    void *instance;
    DisplayCallbackRecord displayCallback;
    ServiceWriter *writer;
    DWORD timeoutMs;
    SharedImage *imageHead;
    SharedImage *imageTail;

    // The texts of the argument vector. The interpreter may keep pointers to
    // its arguments (search paths among them) beyond initialisation, so they
    // live as long as the host.
    char includeArgument[SettingBufferSize + 16];
    char fontIncludeArgument[SettingBufferSize + 24];
    char settingArguments[3][SettingBufferSize];

private:
    void UnbindLibrary();
    bool TryCandidate(const char *libraryPath);
    void FillDisplayCallback();
    void BuildIncludeArguments();
    int BuildArgumentVector(char **argv);
};
static_assert(sizeof(bool) == 1, "initialised is a one-byte flag");

extern GsHost *CurrentHost;
extern int32_t ImageCounter;

// Bounds every later wait of the host for the client to ShutdownTimeoutMs.
void SetShutdownTimeout();

// The interpreter's standard streams.
int NERIX_GSAPI_CALL HostStdin(void *callerHandle, char *buffer, int length);
int NERIX_GSAPI_CALL HostStdout(void *callerHandle, const char *text, int length);
int NERIX_GSAPI_CALL HostStderr(void *callerHandle, const char *text, int length);

// The display device's callbacks. They reach the host through CurrentHost.
int display_open(void *handle, void *device);
int display_preclose(void *handle, void *device);
int display_close(void *handle, void *device);
int display_presize(void *handle, void *device, int width, int height, int raster,
                    unsigned int format);
int display_size(void *handle, void *device, int width, int height, int raster,
                 unsigned int format, unsigned char *image);
int display_sync(void *handle, void *device);
int display_page(void *handle, void *device, int copies, int flush);
int display_update(void *handle, void *device, int x, int y, int w, int h);
void *display_memalloc(void *handle, void *device, unsigned long size);
int display_memfree(void *handle, void *device, void *memory);

// How a platform writes the folders of a path.
struct PathRules {
    char separator;
    bool unifySlashes;  // forward slashes in a recorded path become separators
};
constexpr PathRules WindowsPathRules = {'\\', true};
constexpr PathRules PosixPathRules = {'/', false};
#ifdef _WIN32
constexpr PathRules HostPathRules = WindowsPathRules;
#else
constexpr PathRules HostPathRules = PosixPathRules;
#endif

// The folder holding the interpreter's resource folders, from the recorded
// executable path (the setting "ExePath"): everything before the path's last
// separator, a leading double quote dropped. A path with no separator names
// the current folder, ".".
void ResourceDirectory(const char *recordedPath, char *directory, int capacity, PathRules rules);
// True for an argument that would switch off the interpreter's file protection.
bool TurnsOffFileProtection(const char *argument);

#endif
