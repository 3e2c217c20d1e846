// The interpreter library's programming interface as the host binds it: the
// calling convention, the type of every entry point and the one table of the
// twelve entry points, from which the binding's fields and its resolution are
// both generated, so that the list cannot disagree with itself.
//
// Traps:
// - The published Windows library (gsdll32.dll) exports its entry points and
//   calls the text callbacks with __stdcall. The library's own header switches
//   the entry points to cdecl when compiled by mingw, which would not match the
//   binary, so the host declares the convention itself. The display callbacks
//   are cdecl on every platform, as the display device declares them.
// - Three entry points (gsapi_set_poll, gsapi_run_string_end and
//   gsapi_run_string_with_length) are never called, yet a library without them
//   is refused: all twelve together are the interface of the revisions the
//   host was written against, and a library that lacks one of them is a
//   partial or foreign build whose other entry points cannot be trusted
//   either. The string run that Start begins ends with gsapi_exit, so
//   gsapi_run_string_end has no caller.
#ifndef NERIX_GSAPI_ENTRY_POINTS_H
#define NERIX_GSAPI_ENTRY_POINTS_H

// The library's headers use size_t without declaring it.
#include <cstddef>
#include <cstdint>

#include <gdevdsp.h>
#include <iapi.h>

#ifdef _WIN32
#define NERIX_GSAPI_CALL __stdcall
#else
#define NERIX_GSAPI_CALL
#endif

namespace Nerix {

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

// The twelve entry points in the order they are bound: field, type, export
// name. gsapi_revision comes first because it decides whether the rest of the
// library is looked at.
#define NERIX_GSAPI_ENTRY_POINTS(ENTRY)                                           \
    ENTRY(revision, GsRevisionEntry, "gsapi_revision")                             \
    ENTRY(newInstance, GsNewInstanceEntry, "gsapi_new_instance")                   \
    ENTRY(deleteInstance, GsDeleteInstanceEntry, "gsapi_delete_instance")          \
    ENTRY(setStdio, GsSetStdioEntry, "gsapi_set_stdio")                            \
    ENTRY(setPoll, GsSetPollEntry, "gsapi_set_poll")                               \
    ENTRY(setDisplayCallback, GsSetDisplayCallbackEntry, "gsapi_set_display_callback") \
    ENTRY(initWithArgs, GsInitWithArgsEntry, "gsapi_init_with_args")               \
    ENTRY(runStringBegin, GsRunStringBeginEntry, "gsapi_run_string_begin")         \
    ENTRY(runStringContinue, GsRunStringContinueEntry, "gsapi_run_string_continue") \
    ENTRY(runStringEnd, GsRunStringEndEntry, "gsapi_run_string_end")               \
    ENTRY(runStringWithLength, GsRunStringWithLengthEntry, "gsapi_run_string_with_length") \
    ENTRY(exitInterpreter, GsExitEntry, "gsapi_exit")

// One pointer per entry point; all null while no library is bound.
struct GsEntryPoints {
#define NERIX_GSAPI_ENTRY_FIELD(field, type, exportName) type field = nullptr;
    NERIX_GSAPI_ENTRY_POINTS(NERIX_GSAPI_ENTRY_FIELD)
#undef NERIX_GSAPI_ENTRY_FIELD
};

constexpr int32_t GsMinimumRevision = 662;

}  // namespace Nerix

#endif
