/*
 * Loads the interpreter library at run time, runs one instance of it and carries its text and page
 * images to the client. The calls build on each other: BindLibrary finds the entry points,
 * BindOutput sets the writer, Start creates the instance and opens a string run, Run feeds that
 * run, and Shutdown undoes it all in reverse. While the interpreter works it calls back into the
 * functions at the end, which find the host through the caller handle or CurrentHost. Images live
 * in named shared memory, so only their names and sizes go through the writer.
 */
#include "gsapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "settings.h"

#ifndef NERIX_GS_LIBRARY_NAME
#define NERIX_GS_LIBRARY_NAME "gsdll32.dll"
#endif

// The size is checked only where pointers have 4 bytes; other builds pass through the first half
// of the condition.
static_assert(sizeof(void *) != 4 || sizeof(DisplayCallbackRecord) == 52,
              "the version 1.0 display record holds ten callbacks");

// The way from the display callbacks to the host. The constructor sets it, so the host created
// last receives the display events.
GsHost *CurrentHost = nullptr;
// Numbers the image mappings within the process. It also advances for requests that fail, so a
// number is not used again for the next attempt.
int32_t ImageCounter = 0;

namespace {

constexpr char PathSeparator = HostPathRules.separator;
constexpr const char *LibraryFileName = NERIX_GS_LIBRARY_NAME;
constexpr int ExecutablePathSize = 200;
// Leaves room for the longest folder kept, 199 bytes, and the library's file name behind it.
constexpr int LibraryPathSize = 300;
constexpr const char *TraceVariable = "NERIX_DEBUG_FILE_MAPPING";
// Keeps the sum of image and header within 32 bits. A larger request would wrap around to a small
// mapping, and the interpreter would write past its end.
constexpr DWORD LargestImageRequest = 0xFFFFFFFFu - ImageHeaderSize;

// The folder named by a recorded path with no separator: the current one.
constexpr const char *CurrentDirectory = ".";

// Only the presence of the variable counts; its value is not looked at.
bool TraceEnabled() { return getenv(TraceVariable) != nullptr; }

// _snprintf leaves no terminator when the text fills the buffer, so the last
// byte is reserved for one.
void TraceCreate(const char *name, HANDLE mapping) {
    if (!TraceEnabled()) return;
    char line[TraceLineLimit + 1];
    _snprintf(line, TraceLineLimit, "gsapi: CreateFileMapping %s -> %08x\n", name,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapping)));
    line[TraceLineLimit] = '\0';
    OutputDebugStringA(line);
}

void TraceClose(HANDLE mapping) {
    if (!TraceEnabled()) return;
    char line[TraceLineLimit + 1];
    _snprintf(line, TraceLineLimit, "gsapi: CloseHandle %08x\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapping)));
    line[TraceLineLimit] = '\0';
    OutputDebugStringA(line);
}

// The wire records carry handles and devices in 32 bits; on a 64-bit build
// only the low half travels.
uint32_t WireValue(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Copies at most capacity - 1 bytes and always terminates.
void CopyText(char *target, int capacity, const char *source) {
    int length = 0;
    while (length < capacity - 1 && source[length] != '\0') {
        target[length] = source[length];
        ++length;
    }
    target[length] = '\0';
}

// A target with no terminator within its capacity is left as it is. With "abc" in a buffer of 8,
// CopyText gets the remaining 5 bytes and adds at most 4 characters.
void AppendText(char *target, int capacity, const char *source) {
    int used = static_cast<int>(strnlen(target, static_cast<size_t>(capacity)));
    if (used >= capacity) return;
    CopyText(target + used, capacity - used, source);
}

// Tells the client that a device was opened (1) or closed (0). Without a host or a writer the
// message is dropped, and the callback still succeeds.
void SendDeviceMessage(void *device, uint8_t opened) {
    // Unused bytes are cleared so that nothing of the server's stack reaches the client.
    DeviceMessage message;
    memset(&message, 0, sizeof(message));
    message.type = DeviceMessageType;
    message.device = WireValue(device);
    message.opened = opened;
    GsHost *host = CurrentHost;
    if (host != nullptr && host->writer != nullptr)
        host->writer->Notify(&message, sizeof(message), host->timeoutMs);
}

// GetProcAddress hands out a generic function pointer; the entry's real type
// comes from the library's interface.
template <typename Entry>
Entry Resolve(HMODULE module, const char *exportName) {
    // A missing export gives null, which TryCandidate checks before it accepts the library.
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, exportName)));
}

}  // namespace

// Decides from the text of one argument whether it may be passed on. "-dNOSAFER" and
// "-dSAFER=false" give true; "-dSAFER", "-dSAFER=true" and an empty argument give false.
bool TurnsOffFileProtection(const char *argument) {
    // Argument files could carry any switch, so they are refused as well.
    if (argument[0] == '@') return true;
    // These switches widen the set of files that the interpreter may reach while its protection is
    // on.
    if (strncmp(argument, "--permit-", 9) == 0) return true;
    if (argument[0] != '-') return false;
    char kind = argument[1];
    if (kind != 'd' && kind != 'D' && kind != 's' && kind != 'S') return false;
    const char *name = argument + 2;
    // The interpreter accepts both = and # between name and value, so the name ends at either. In
    // "-dSAFER#false" it is the 5 characters of SAFER, and the value starts one character after
    // them.
    size_t nameLength = strcspn(name, "=#");
    auto is = [&](const char *switchName) {
        return nameLength == strlen(switchName) && strncmp(name, switchName, nameLength) == 0;
    };
    if (is("NOSAFER") || is("DELAYSAFER")) return true;
    // SAFER with a value other than true defines it false.
    if (is("SAFER") && name[nameLength] != '\0') return strcmp(name + nameLength + 1, "true") != 0;
    return false;
}

// Reduces a recorded program path to its folder, without a separator at the end. With a backslash
// as separator, "C:\nx\app.exe" gives "C:\nx". An opening quote is skipped, and a closing one goes
// away with the file name. A folder too long for the buffer is cut short.
void ResourceDirectory(const char *recordedPath, char *directory, int capacity, PathRules rules) {
    const char *value = recordedPath;
    if (value[0] == '"') ++value;
    // Only the platform's own separator counts for the cut.
    const char *cut = strrchr(value, rules.separator);
    if (cut == nullptr) {
        CopyText(directory, capacity, CurrentDirectory);
        return;
    }
    int length = static_cast<int>(cut - value);
    if (length > capacity - 1) length = capacity - 1;
    memcpy(directory, value, static_cast<size_t>(length));
    directory[length] = '\0';
    // Slashes are changed only after the cut, so they have no say in where the folder ends:
    // "C:/nx\app.exe" becomes "C:\nx", but "C:/nx/app.exe" has no backslash and gives the current
    // directory.
    if (rules.unifySlashes) {
        for (char *c = directory; *c != '\0'; ++c)
            if (*c == '/') *c = rules.separator;
    }
}

GsHost::GsHost()
    : module(nullptr),
      revision(nullptr),
      newInstance(nullptr),
      deleteInstance(nullptr),
      setStdio(nullptr),
      setPoll(nullptr),
      setDisplayCallback(nullptr),
      initWithArgs(nullptr),
      runStringBegin(nullptr),
      runStringContinue(nullptr),
      runStringEnd(nullptr),
      runStringWithLength(nullptr),
      exitInterpreter(nullptr),
      initialised(false),
      instance(nullptr),
      writer(nullptr),
      timeoutMs(0),
      imageHead(nullptr),
      imageTail(nullptr) {
    includeArgument[0] = '\0';
    fontIncludeArgument[0] = '\0';
    for (auto &argument : settingArguments) argument[0] = '\0';
    CurrentHost = this;
}

GsHost::~GsHost() {
    // Runs while CurrentHost still points here, because the interpreter can close its device and
    // free images through the display callbacks as it exits.
    Shutdown();
    // A destroyed host must not be reached through CurrentHost any more.
    if (CurrentHost == this) CurrentHost = nullptr;
}

// Loads one library and keeps it only if it is new enough and has all the entry points. Otherwise
// UnbindLibrary clears everything, so afterwards a module that is not null means an accepted
// library, which BindLibrary relies on.
bool GsHost::TryCandidate(const char *libraryPath) {
    module = LoadLibraryA(libraryPath);
    if (module == nullptr) return false;

    bool accepted = false;
    revision = Resolve<GsRevisionEntry>(module, "gsapi_revision");
    if (revision != nullptr) {
        gsapi_revision_t record;
        memset(&record, 0, sizeof(record));
        // The library returns a value other than 0 if the record is too small for it, and the
        // revision number is then not read.
        if (revision(&record, static_cast<int>(sizeof(record))) == 0 &&
            record.revision >= GsMinimumRevision) {
            newInstance = Resolve<GsNewInstanceEntry>(module, "gsapi_new_instance");
            deleteInstance =
                Resolve<GsDeleteInstanceEntry>(module, "gsapi_delete_instance");
            setStdio = Resolve<GsSetStdioEntry>(module, "gsapi_set_stdio");
            setPoll = Resolve<GsSetPollEntry>(module, "gsapi_set_poll");
            setDisplayCallback = Resolve<GsSetDisplayCallbackEntry>(module, "gsapi_set_display_callback");
            initWithArgs = Resolve<GsInitWithArgsEntry>(module, "gsapi_init_with_args");
            runStringBegin =
                Resolve<GsRunStringBeginEntry>(module, "gsapi_run_string_begin");
            runStringContinue =
                Resolve<GsRunStringContinueEntry>(module, "gsapi_run_string_continue");
            runStringEnd = Resolve<GsRunStringEndEntry>(module, "gsapi_run_string_end");
            runStringWithLength = Resolve<GsRunStringWithLengthEntry>(module, "gsapi_run_string_with_length");
            exitInterpreter = Resolve<GsExitEntry>(module, "gsapi_exit");
            accepted = newInstance != nullptr && deleteInstance != nullptr && setStdio != nullptr &&
                       setPoll != nullptr && setDisplayCallback != nullptr && initWithArgs != nullptr &&
                       runStringBegin != nullptr && runStringContinue != nullptr && runStringEnd != nullptr &&
                       runStringWithLength != nullptr && exitInterpreter != nullptr;
        }
    }
    if (!accepted) UnbindLibrary();
    return accepted;
}

// Tries the program's own folder first, then the bare file name. Once a library is bound, further
// calls return true without a search.
bool GsHost::BindLibrary() {
    if (module != nullptr) return true;

    char executablePath[ExecutablePathSize];
    // When the path does not fit, the call returns the full buffer size, so only a result below
    // 200 is a whole path.
    DWORD pathLength =
        GetModuleFileNameA(GetModuleHandleA(nullptr), executablePath, static_cast<DWORD>(sizeof(executablePath)));
    // A path that did not fit names no trustworthy folder: a truncated path
    // could name a different one. Only the platform's search is left then.
    bool haveDirectory = pathLength > 0 && pathLength < sizeof(executablePath);
    if (haveDirectory) {
        executablePath[pathLength] = '\0';
        // The separator stays, so the file name can be appended directly: "C:\nx\app.exe" becomes
        // "C:\nx\" and then "C:\nx\gsdll32.dll".
        char *cut = strrchr(executablePath, PathSeparator);
        if (cut != nullptr)
            cut[1] = '\0';
        else
            executablePath[0] = '\0';
    }

    // The empty folder leaves just the file name, for which LoadLibraryA goes through the system's
    // search order.
    const char *candidates[2] = {haveDirectory ? executablePath : nullptr, ""};
    for (const char *directory : candidates) {
        if (directory == nullptr) continue;
        char libraryPath[LibraryPathSize];
        CopyText(libraryPath, sizeof(libraryPath), directory);
        AppendText(libraryPath, sizeof(libraryPath), LibraryFileName);
        if (TryCandidate(libraryPath)) break;
    }
    return module != nullptr;
}

// Must come after the instance is deleted, since freeing the library also removes the code that
// would delete it. With the pointers cleared, Start refuses to run until a library is bound again.
void GsHost::UnbindLibrary() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
    revision = nullptr;
    newInstance = nullptr;
    deleteInstance = nullptr;
    setStdio = nullptr;
    setPoll = nullptr;
    setDisplayCallback = nullptr;
    initWithArgs = nullptr;
    runStringBegin = nullptr;
    runStringContinue = nullptr;
    runStringEnd = nullptr;
    runStringWithLength = nullptr;
    exitInterpreter = nullptr;
}

// The host keeps the pointer and does not free the writer, which must therefore last as long as
// the interpreter can produce output. With a null writer, text and messages are dropped.
bool GsHost::BindOutput(ServiceWriter *outputWriter, DWORD outputTimeoutMs) {
    writer = outputWriter;
    timeoutMs = outputTimeoutMs;
    return true;
}

void GsHost::FillDisplayCallback() {
    memset(&displayCallback, 0, sizeof(displayCallback));
    displayCallback.size = static_cast<int>(sizeof(displayCallback));
    displayCallback.version_major = DISPLAY_VERSION_MAJOR_V1;
    displayCallback.version_minor = DISPLAY_VERSION_MINOR_V1;
    displayCallback.display_open = display_open;
    displayCallback.display_preclose = display_preclose;
    displayCallback.display_close = display_close;
    displayCallback.display_presize = display_presize;
    displayCallback.display_size = display_size;
    displayCallback.display_sync = display_sync;
    displayCallback.display_page = display_page;
    displayCallback.display_update = display_update;
    displayCallback.display_memalloc = display_memalloc;
    displayCallback.display_memfree = display_memfree;
}

// Builds the two search paths for the interpreter's own files. A recorded "C:\nx\app.exe" gives
// "-IC:\nx\gs" and "-IC:\nx\gs\fonts". The results are members because the argument vector points
// to them.
void GsHost::BuildIncludeArguments() {
    char recordedPath[SettingBufferSize];
    ReadSettingString("ExePath", recordedPath, SettingBufferSize, CurrentDirectory);
    recordedPath[SettingBufferSize - 1] = '\0';

    char directory[SettingBufferSize];
    ResourceDirectory(recordedPath, directory, SettingBufferSize, HostPathRules);

    const char separator[2] = {PathSeparator, '\0'};
    CopyText(includeArgument, sizeof(includeArgument), "-I");
    AppendText(includeArgument, sizeof(includeArgument), directory);
    AppendText(includeArgument, sizeof(includeArgument), separator);
    AppendText(includeArgument, sizeof(includeArgument), "gs");
    CopyText(fontIncludeArgument, sizeof(fontIncludeArgument), includeArgument);
    AppendText(fontIncludeArgument, sizeof(fontIncludeArgument), separator);
    AppendText(fontIncludeArgument, sizeof(fontIncludeArgument), "fonts");
}

// Fills argv and returns the count. Empty setting values are left out and
// the rest keep their order; with none of the three left, the page size
// takes their place so that the interpreter still starts with a known page.
// A value that would switch off the interpreter's file protection counts as
// empty.
int GsHost::BuildArgumentVector(char **argv) {
    static const char *const SettingNames[3] = {"arg.1", "arg.2", "arg.3"};
    const char *defaults[3] = {"-dNODISPLAY", "-dQUIET",
                               Pdf13Flag ? "-dCompatibilityLevel=1.3" : "-dCompatibilityLevel=1.2"};
    // The buffers are members as well, since argv holds their addresses, not copies. An emptied
    // buffer marks a setting that is to be left out.
    for (int index = 0; index < 3; ++index) {
        ReadSettingString(SettingNames[index], settingArguments[index], SettingBufferSize, defaults[index]);
        settingArguments[index][SettingBufferSize - 1] = '\0';
        if (TurnsOffFileProtection(settingArguments[index])) settingArguments[index][0] = '\0';
    }

    int count = 0;
    // The interpreter takes the first argument as the program name and does not read it as a
    // switch.
    argv[count++] = const_cast<char *>("gs");
    argv[count++] = includeArgument;
    argv[count++] = fontIncludeArgument;
    argv[count++] = const_cast<char *>("-dNOPROMPT");
    argv[count++] = const_cast<char *>("-dNOPAUSE");
    int settingsPassed = 0;
    for (auto &argument : settingArguments) {
        if (argument[0] == '\0') continue;
        argv[count++] = argument;
        ++settingsPassed;
    }
    // Stands behind the arguments in the vector, passed only in place of all three settings.
    argv[count] = const_cast<char *>("-sPAPERSIZE=a4");
    argv[count + 1] = nullptr;
    // With no settings the page size sits at index 5 and the count becomes 6. With all three it
    // sits at index 8, just outside the count of 8, so the vector's end is given by the count and
    // not by the null.
    if (settingsPassed == 0) ++count;
    return count;
}

// Creates the instance and brings it to the point where Run can feed it. If initialisation fails
// the instance stays, and another Start is refused until Shutdown has removed it.
bool GsHost::Start() {
    if (instance != nullptr) return false;
    if (newInstance == nullptr) return false;
    // The host passes itself as caller handle, which is how HostStdout gets back to it.
    if (newInstance(&instance, this) < 0) {
        instance = nullptr;
        return false;
    }
    setStdio(instance, HostStdin, HostStdout, HostStderr);
    // Streams and display callbacks have to be in place before initWithArgs, which may already
    // print text and open the device. The record is a member, so its address stays valid after
    // Start returns.
    FillDisplayCallback();
    setDisplayCallback(instance, reinterpret_cast<display_callback *>(&displayCallback));

    BuildIncludeArguments();
    // Exactly enough for the fullest case: five fixed arguments, three settings, the page size and
    // the closing null.
    char *argv[10];
    int argc = BuildArgumentVector(argv);

    int result = initWithArgs(instance, argc, argv);
    // This result leaves initialised false, so Shutdown deletes the instance without calling
    // gsapi_exit. Any other result, even a failure, sets it and makes that call necessary.
    if (result == GsInfoResult) return false;
    initialised = true;
    if (result != 0) return false;

    int exitCode = 0;
    runStringBegin(instance, 0, &exitCode);
    return true;
}

bool GsHost::Run(const unsigned char *data, DWORD length) {
    return Run(reinterpret_cast<const char *>(data), length);
}

// Feeds one segment of the document into the open string run. It returns true in every case: data
// without an instance is dropped, and an error in the PostScript does not stop the caller from
// sending more.
bool GsHost::Run(const char *data, DWORD length) {
    if (instance == nullptr || runStringContinue == nullptr) return true;
    int exitCode = 0;
    int result = runStringContinue(instance, data, length, 0, &exitCode);
    // The library ends its string run at the first PostScript error, and every
    // later segment would then fail without being interpreted. A fresh run lets
    // the next segment run, as the server promises its client.
    if (IsPostScriptError(result)) runStringBegin(instance, 0, &exitCode);
    return true;
}

// Exit, delete and unload must follow in this order, because each needs what the next one removes.
// Every step checks its own state, so the function also fits a Start that stopped halfway, and a
// second call does nothing.
void GsHost::Shutdown() {
    if (initialised) {
        exitInterpreter(instance);
        initialised = false;
    }
    if (instance != nullptr) {
        deleteInstance(instance);
        instance = nullptr;
    }
    if (module != nullptr) UnbindLibrary();
}

// Applies to every write that begins afterwards, as the timeout is read from the host each time.
// To shorten the waits for output during Shutdown, it has to be called before it.
void SetShutdownTimeout() {
    if (CurrentHost != nullptr) CurrentHost->timeoutMs = ShutdownTimeoutMs;
}

int NERIX_GSAPI_CALL HostStdin(void *, char *, int) { return 0; }

int NERIX_GSAPI_CALL HostStdout(void *callerHandle, const char *text, int length) {
    GsHost *host = static_cast<GsHost *>(callerHandle);
    // A negative length must not reach the cast: -1 would become a count of 4294967295 bytes.
    if (host != nullptr && host->writer != nullptr && length > 0)
        host->writer->WriteAll(text, static_cast<DWORD>(length), host->timeoutMs);
    return length;
}

int NERIX_GSAPI_CALL HostStderr(void *callerHandle, const char *text, int length) {
    return HostStdout(callerHandle, text, length);
}

int display_open(void *, void *device) {
    SendDeviceMessage(device, 1);
    return 0;
}

// This and the other callbacks that send nothing still return 0, since a negative value would make
// the device's operation fail.
int display_preclose(void *, void *) { return 0; }

int display_close(void *, void *device) {
    SendDeviceMessage(device, 0);
    return 0;
}

int display_presize(void *, void *, int, int, int, unsigned int) { return 0; }

int display_size(void *, void *, int, int, int, unsigned int, unsigned char *) { return 0; }

int display_sync(void *, void *) { return 0; }

int display_page(void *, void *, int, int) { return 0; }

int display_update(void *, void *, int, int, int, int) { return 0; }

// Gives the interpreter image memory that the client can open by name. The mapping holds a header
// followed by the pixels, and the interpreter gets only the address behind the header. On failure
// everything acquired so far is released and null is returned.
void *display_memalloc(void *handle, void *device, unsigned long size) {
    int32_t number = ImageCounter++;
    GsHost *host = CurrentHost;
    if (host == nullptr) return nullptr;
    // The header and the mapping's size travel in 32 bits.
    if (size > LargestImageRequest) return nullptr;
    DWORD imageSize = static_cast<DWORD>(size);

    // The longest name is 14 + 11 + 1 + 11 = 37 characters, both numbers being printed as signed
    // 32-bit values, so it fits with its terminator.
    char name[40];
    _snprintf(name, sizeof(name) - 1, "ghost-display-%d-%d", static_cast<int>(GetCurrentProcessId()),
              static_cast<int>(number));
    name[sizeof(name) - 1] = '\0';

    // The invalid handle asks for memory backed by the paging file instead of a file on disk.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        imageSize + ImageHeaderSize, name);
    if (mapping == nullptr) return nullptr;
    TraceCreate(name, mapping);

    unsigned char *base = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (base == nullptr) {
        CloseHandle(mapping);
        return nullptr;
    }

    ImageHeader *header = reinterpret_cast<ImageHeader *>(base);
    header->imageSize = imageSize;
    header->handle = WireValue(handle);
    header->device = WireValue(device);
    CopyText(header->mappingName, sizeof(header->mappingName), name);

    // The caller is a C library that an exception must not pass through, so a failed allocation
    // has to come back as null.
    SharedImage *image = new (std::nothrow) SharedImage;
    if (image == nullptr) {
        UnmapViewOfFile(base);
        CloseHandle(mapping);
        return nullptr;
    }
    image->mapping = mapping;
    image->data = base + ImageHeaderSize;
    // New images go to the front of the list. The first one has no neighbour and becomes both head
    // and tail.
    image->next = host->imageHead;
    image->prev = nullptr;
    if (host->imageHead != nullptr)
        host->imageHead->prev = image;
    else
        host->imageTail = image;
    host->imageHead = image;

    // Sent last, when the header is complete and the image is in the list, so a client that opens
    // the mapping at once finds it described.
    ImageMessage message;
    memset(&message, 0, sizeof(message));
    message.type = ImageMessageType;
    CopyText(message.mappingName, sizeof(message.mappingName), name);
    message.imageSize = imageSize;
    message.device = WireValue(device);
    if (host->writer != nullptr) host->writer->Notify(&message, sizeof(message), host->timeoutMs);

    return image->data;
}

// Finds the image by the address display_memalloc returned and releases it. An address that is not
// in the list changes nothing and still returns 0.
int display_memfree(void *, void *, void *memory) {
    GsHost *host = CurrentHost;
    if (host == nullptr) return 0;
    SharedImage *image = host->imageHead;
    while (image != nullptr && image->data != memory) image = image->next;
    if (image == nullptr) return 0;

    TraceClose(image->mapping);
    // The view has to be released by its start address, which lies one header before the pixels. A
    // client that still has the mapping open keeps the memory until it closes it too.
    UnmapViewOfFile(image->data - ImageHeaderSize);
    CloseHandle(image->mapping);

    // A missing neighbour means the image was at that end of the list, so the head or tail moves
    // instead. Removing the only image sets both to null.
    if (image->prev != nullptr)
        image->prev->next = image->next;
    else
        host->imageHead = image->next;
    if (image->next != nullptr)
        image->next->prev = image->prev;
    else
        host->imageTail = image->prev;
    delete image;
    return 0;
}
