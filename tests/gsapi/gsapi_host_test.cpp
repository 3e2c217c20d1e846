// The interpreter host against the scripted fake library (found through the
// library search path that ctest sets): the argument vector built from the
// settings, the start and shutdown sequences, the text and display callbacks,
// and the image mappings with their list and trace lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gsapi.h"
#include "files.h"
#include "mapped_libraries.h"
#include "peer_process.h"
#include "temporary_folder.h"
#include "channel.h"
#include "settings.h"

namespace Nerix::Test {
namespace {


// A fresh registry, call log and flag for every test.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.Path().empty());
        std::filesystem::create_directory(folder / "registry");
        setenv("NERIX_REGISTRY_ROOT", (folder / "registry").c_str(), 1);
        setenv("NERIX_FAKEGS_LOG", (folder / "calls.log").c_str(), 1);
        unsetenv("NERIX_FAKEGS_INIT_RESULT");
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
    }
    void TearDown() override {
        unsetenv("NERIX_FAKEGS_LOG");
        unsetenv("NERIX_FAKEGS_INIT_RESULT");
        unsetenv("NERIX_REGISTRY_ROOT");
        // Set by single tests and unset by them on success; a failed
        // assertion returns before that and must not carry them over.
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
        unsetenv(KeptRastersVariable);
        unsetenv(PageEventsVariable);
        unsetenv(RasterRingVariable);
    }

    // Stores a string value under the product key. An ASSERT in here leaves this helper and not
    // the calling test, which goes on and is merely marked as failed.
    static void StoreSetting(const char *name, const std::string &value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix", &key), ERROR_SUCCESS);
        // The size counts the terminator, so an empty value is stored as one byte. That keeps a
        // setting stored empty apart from a setting that is absent, a difference the argument
        // cases rely on.
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The log without the revision checks of BindLibrary.
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        // rfind with position 0 can match only at the start of the line, so it serves as a prefix
        // test throughout these tests.
        for (const std::string &line : ReadLines(folder / "calls.log"))
            if (line.rfind("revision ", 0) != 0) calls.push_back(line);
        return calls;
    }

    // The argument vector that the fake received, count first.
    std::vector<std::string> Arguments() const {
        // Collects the arguments of every start in the log, one after the other. A test that
        // starts more than one host has to remove the log in between, or the vectors run together.
        std::vector<std::string> arguments;
        for (const std::string &line : Calls()) {
            // Skips the 15 characters of "init_with_args ", so the entry reads "argc=8", the form
            // in which Vector() writes its count.
            if (line.rfind("init_with_args argc=", 0) == 0) arguments.push_back(line.substr(15));
            if (line.rfind("arg ", 0) == 0) arguments.push_back(line.substr(4));
        }
        return arguments;
    }

    // Built before SetUp and destroyed after TearDown, so it outlives every use of the variables
    // that point into it.
    TemporaryFolder folder{"host"};
};

// One row of the settings table: what is stored before the start, and the whole vector the
// interpreter must then receive.
struct ArgumentCase {
    const char *title;
    // A name missing from the map leaves the default in force, while a name mapped to an empty
    // string removes that argument.
    std::map<std::string, std::string> stored;
    // Picks the compatibility level of the default third argument, 1.2 for 0 and 1.3 for 1. It has
    // no effect once arg.3 is stored.
    unsigned char pdf13;
    std::vector<std::string> expected;  // "argc=N" then the arguments
};

// Builds the expected vector from the fixed arguments and the ones the settings decide. An empty
// directory stands for the root and gives "-I/gs".
std::vector<std::string> Vector(const std::string &directory, std::vector<std::string> settings) {
    std::vector<std::string> arguments = {"gs", "-I" + directory + "/gs", "-I" + directory + "/gs/fonts",
                                          "-dNOPROMPT", "-dNOPAUSE"};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    // The count is taken before its own entry goes in and includes "gs": five fixed arguments and
    // three defaults make "argc=8".
    arguments.insert(arguments.begin(), "argc=" + std::to_string(arguments.size()));
    return arguments;
}

const std::vector<std::string> Defaults12 = {"-dNODISPLAY", "-dQUIET", "-dCompatibilityLevel=1.2"};

// The folder of the running executable: where the resource folders are
// looked for when no absolute folder is recorded, never the working folder.
std::string ExecutableFolder() {
    std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    // Cuts at the last slash and drops it, the same form that a recorded absolute path yields.
    return path.substr(0, path.rfind('/'));
}

TEST_F(HostTest, ArgumentVectorFollowsTheSettings) {
    const std::string here = ExecutableFolder();
    // The rows fix the order of precedence: a stored argument replaces its default, an empty or
    // refused one is dropped without its default coming back, and "-sPAPERSIZE=a4" appears when
    // all three are gone. For the folder, "/nerix" leaves an empty but absolute directory, whereas
    // "nerix" and "./nerix" fall back to the executable's folder.
    const std::vector<ArgumentCase> cases = {
        {"nothing stored", {}, 0, Vector(here, Defaults12)},
        {"nothing stored, PDF 1.3", {}, 1, Vector(here, {"-dNODISPLAY", "-dQUIET", "-dCompatibilityLevel=1.3"})},
        {"quoted path", {{"ExePath", "\"/opt/nerix/bin/nerix\""}}, 0, Vector("/opt/nerix/bin", Defaults12)},
        {"unquoted path", {{"ExePath", "/opt/nerix/bin/nerix"}}, 0, Vector("/opt/nerix/bin", Defaults12)},
        {"blank in path", {{"ExePath", "\"/opt/my tools/nerix\""}}, 0, Vector("/opt/my tools", Defaults12)},
        {"bare name", {{"ExePath", "nerix"}}, 0, Vector(here, Defaults12)},
        {"relative path", {{"ExePath", "./nerix"}}, 0, Vector(here, Defaults12)},
        {"root folder", {{"ExePath", "/nerix"}}, 0, Vector("", Defaults12)},
        {"backslashes are names here", {{"ExePath", "C:\\Tools\\Srv\\server.exe"}}, 0, Vector(here, Defaults12)},
        {"stored arguments win over defaults",
         {{"arg.1", "-r144"}, {"arg.2", "-dTextAlphaBits=4"}, {"arg.3", "-dGraphicsAlphaBits=2"}},
         1,
         Vector(here, {"-r144", "-dTextAlphaBits=4", "-dGraphicsAlphaBits=2"})},
        {"empty arg.2 is left out", {{"arg.2", ""}}, 0, Vector(here, {"-dNODISPLAY", "-dCompatibilityLevel=1.2"})},
        {"all empty: the page size takes their place",
         {{"arg.1", ""}, {"arg.2", ""}, {"arg.3", ""}},
         1,
         Vector(here, {"-sPAPERSIZE=a4"})},
        {"empty arg.1 and arg.3 are left out", {{"arg.1", ""}, {"arg.3", ""}}, 0, Vector(here, {"-dQUIET"})},
        {"file protection stays on",
         {{"arg.1", "-dNOSAFER"}, {"arg.3", "--permit-file-read=/"}},
         0,
         Vector(here, {"-dQUIET"})},
    };
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.title);
        // Settings and log lines of the previous row would otherwise carry over: a stored arg.1
        // would hide the default, and Arguments() would return two vectors. Removing a log that
        // does not exist yet is no error.
        std::filesystem::remove_all(folder / "registry");
        std::filesystem::create_directory(folder / "registry");
        std::filesystem::remove(folder / "calls.log");
        for (const auto &[name, value] : c.stored) StoreSetting(name.c_str(), value);
        Settings settings;
        settings.pdf13 = c.pdf13;
        // Made after the settings are stored and destroyed at the end of the round, so each row
        // gets its own start and shutdown.
        GsHost host(settings);
        ASSERT_TRUE(host.BindLibrary());
        ASSERT_TRUE(host.Start());
        EXPECT_EQ(Arguments(), c.expected);
    }
}

// A setting that would turn file protection off is left out, and the trace
// (only the trace) says so, naming the setting.
TEST_F(HostTest, AnIgnoredSettingIsNamedInTheTrace) {
    // Both outer arguments are refused and arg.2 stays absent, so the default "-dQUIET" is the one
    // setting left in the expected vector.
    StoreSetting("arg.1", "-dNOSAFER");
    StoreSetting("arg.3", "@more-arguments");
    // The vector is checked in both rounds, because tracing may report a refused setting but must
    // not change what is passed on.
    for (bool tracing : {false, true}) {
        SCOPED_TRACE(tracing ? "tracing" : "not tracing");
        if (tracing) setenv("NERIX_DEBUG_FILE_MAPPING", "", 1);
        std::filesystem::remove(folder / "calls.log");
        // The results are asserted once the capture is released: a capture
        // left open by a failure would fail every later test that captures.
        bool bound = false, started = false;
        ::testing::internal::CaptureStderr();
        {
            // The inner block ends the host before the capture is read, so the host's shutdown is
            // captured as well.
            GsHost host;
            bound = host.BindLibrary();
            // The short circuit leaves started false when binding fails, and the assertions after
            // the capture then report the first cause.
            started = bound && host.Start();
        }
        std::string trace = ::testing::internal::GetCapturedStderr();
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
        ASSERT_TRUE(bound);
        ASSERT_TRUE(started);
        EXPECT_EQ(Arguments(), Vector(ExecutableFolder(), {"-dQUIET"}));
        std::string expected = tracing ? "gsapi: setting arg.1 ignored: it would turn off file protection\n"
                                         "gsapi: setting arg.3 ignored: it would turn off file protection\n"
                                       : "";
        // Tracing may print other lines as well, so only those with "ignored" are gathered and
        // compared, in the order they came.
        std::string ignored;
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);)
            if (line.find("ignored") != std::string::npos) ignored += line + "\n";
        EXPECT_EQ(ignored, expected) << trace;
    }
}

// Works on plain strings with the rules passed in, so the Windows rules are tested on any
// platform, without a host or a registry.
TEST(HostPaths, ResourceDirectoryFollowsThePlatformsRules) {
    struct Case {
        PathRules rules;
        const char *recorded;
        const char *directory;
    };
    // Under the Windows rules the cut is made at the last backslash, and slashes before it come
    // out as backslashes: "C:/Tools/Srv\server.exe" gives "C:\Tools\Srv", but with slashes alone
    // there is no place to cut and the result is ".". Under the POSIX rules a backslash is an
    // ordinary character and stays. An empty result means the root folder, which is not the same
    // as ".".
    const Case cases[] = {
        {WindowsPathRules, "\"C:\\Tools\\Srv\\server.exe\"", "C:\\Tools\\Srv"},
        {WindowsPathRules, "C:\\Tools\\Srv\\server.exe", "C:\\Tools\\Srv"},
        {WindowsPathRules, "C:/Tools/Srv\\server.exe", "C:\\Tools\\Srv"},
        {WindowsPathRules, "C:/Tools/Srv/server.exe", "."},
        {WindowsPathRules, "server.exe", "."},
        {WindowsPathRules, ".", "."},
        {WindowsPathRules, "\"", "."},
        {WindowsPathRules, "\\server.exe", ""},
        {PosixPathRules, "\"/opt/nerix/bin/nerix\"", "/opt/nerix/bin"},
        {PosixPathRules, "/opt/nerix/bin/nerix", "/opt/nerix/bin"},
        {PosixPathRules, "/opt/a\\b/nerix", "/opt/a\\b"},
        {PosixPathRules, "nerix", "."},
        {PosixPathRules, "", "."},
    };
    for (const Case &c : cases) {
        char directory[SettingBufferSize];
        // Filling the buffer first makes a missing terminator or an unwritten result show up in
        // the comparison, above all where the expected directory is empty.
        memset(directory, 'z', sizeof(directory));
        ResourceDirectory(c.recorded, directory, sizeof(directory), c.rules);
        EXPECT_STREQ(directory, c.directory) << c.recorded;
    }
    // Only a folder that does not depend on the working folder counts as absolute.
    const std::pair<PathRules, const char *> absolute[] = {
        {WindowsPathRules, "C:\\Tools"}, {WindowsPathRules, "c:"}, {WindowsPathRules, "\\\\host\\share"},
        {WindowsPathRules, ""},          {PosixPathRules, "/opt/nerix"}, {PosixPathRules, ""},
    };
    // An empty folder counts as absolute since it is what remains of "/nerix" after the cut, and
    // "c:" is what remains of a program directly under a drive.
    for (const auto &[rules, folder] : absolute) EXPECT_TRUE(IsAbsoluteFolder(folder, rules)) << folder;
    const std::pair<PathRules, const char *> relative[] = {
        {WindowsPathRules, "."}, {WindowsPathRules, "Tools\\Srv"}, {WindowsPathRules, "C:Tools"},
        {PosixPathRules, "."},   {PosixPathRules, "bin"},
    };
    // "C:Tools" has a drive but no separator after it, so Windows resolves it against that drive's
    // current folder.
    for (const auto &[rules, folder] : relative) EXPECT_FALSE(IsAbsoluteFolder(folder, rules)) << folder;

    // A directory longer than the buffer is cut, and still terminated.
    char small[8];
    // Eight bytes hold seven characters and the terminator, so "/opt/nerix/bin" is cut to
    // "/opt/ne".
    ResourceDirectory("/opt/nerix/bin/nerix", small, sizeof(small), PosixPathRules);
    EXPECT_STREQ(small, "/opt/ne");
}

TEST(HostArguments, SwitchesThatTurnOffFileProtection) {
    // The rows mark the limits of the match: "-D" counts like "-d", names are case-sensitive, and
    // a longer name such as SAFERX is a different one. SAFER itself is refused only with a value
    // that switches it off, here "false" or "0". An "@" argument is refused whole, since its
    // switches stand in a file and not in the argument.
    const std::pair<const char *, bool> cases[] = {
        {"-dNOSAFER", true},          {"-DNOSAFER", true},          {"-dNOSAFER=true", true},
        {"-sDELAYSAFER=1", true},     {"-dDELAYSAFER", true},       {"-dSAFER=false", true},
        {"-dSAFER=0", true},          {"--permit-file-all=/", true}, {"@switches.txt", true},
        {"-dSAFER", false},           {"-dSAFER=true", false},      {"-dSAFERX", false},
        {"-dnosafer", false},         {"-dQUIET", false},           {"-r300", false},
        {"", false},
    };
    for (const auto &[argument, refused] : cases) EXPECT_EQ(TurnsOffFileProtection(argument), refused) << argument;
}

// One scripted result of init_with_args, with the answer Start must give and the calls that must
// follow.
struct InitCase {
    const char *result;
    bool started;
    std::vector<std::string> calls;  // after init_with_args, to the end of the shutdown
};

TEST_F(HostTest, InitialisationResultDecidesStartAndShutdown) {
    // Only 0 counts as started and opens a string run; the positive result 1 fails just like -100.
    // After -110 the instance is deleted without a call to exit, while each other result here
    // requires exit first, even when the start failed.
    const InitCase cases[] = {
        {"-110", false, {"delete_instance ok"}},
        {"-100", false, {"exit", "delete_instance ok"}},
        {"1", false, {"exit", "delete_instance ok"}},
        {"0", true, {"run_string_begin user_errors=0", "exit", "delete_instance ok"}},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.result);
        std::filesystem::remove(folder / "calls.log");
        // Must be set before Start, which is when the fake answers init_with_args.
        setenv("NERIX_FAKEGS_INIT_RESULT", c.result, 1);
        {
            // The host's destructor runs the shutdown, so the block has to close before the log is
            // read or the last calls would be missing.
            GsHost host;
            ASSERT_TRUE(host.BindLibrary());
            EXPECT_EQ(host.Start(), c.started);
            // Initialised() tells whether exit is owed to the interpreter, not whether the start
            // succeeded: it is true for -100 and 1, where Start returns false.
            EXPECT_EQ(host.Initialised(), std::string(c.result) != "-110");
        }
        std::vector<std::string> calls;
        // The single arguments are left out, as ArgumentVectorFollowsTheSettings checks them; here
        // their count is enough.
        for (const std::string &line : Calls())
            if (line.rfind("arg ", 0) != 0) calls.push_back(line);
        std::vector<std::string> expected = {
            "new_instance", "set_stdio ok",
            "set_display_callback ok size=" + std::to_string(sizeof(DisplayCallbackRecord)) + " version=1.0",
            "init_with_args argc=8", "stdin returned=0 untouched=1"};
        // The start sequence is the same for every result, so the rows list only what comes after
        // it.
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(calls, expected);
        // Shutdown released the library.
        EXPECT_TRUE(MappedLibraries(GsLibraryFileName).empty());
    }
}

TEST_F(HostTest, StartsOnceAndOnlyWithALibrary) {
    {
        // Without a bound library Start must refuse before it reaches the interpreter: no instance
        // exists afterwards and the log stays empty.
        GsHost unbound;
        EXPECT_FALSE(unbound.Start());
        EXPECT_EQ(unbound.Instance(), nullptr);
    }
    EXPECT_TRUE(Calls().empty());

    GsHost host;
    ASSERT_TRUE(host.BindLibrary());
    ASSERT_TRUE(host.Start());
    void *instance = host.Instance();
    std::vector<std::string> before = Calls();
    // False here means that this call started nothing; the host goes on running. The unchanged
    // instance and log show that no second instance was made.
    EXPECT_FALSE(host.Start());
    EXPECT_EQ(host.Instance(), instance);
    EXPECT_EQ(Calls(), before);
}

TEST_F(HostTest, RunHandsOverTheSegmentAsItIs) {
    GsHost host;
    ASSERT_TRUE(host.BindLibrary());
    ASSERT_TRUE(host.Start());
    // The segment ends inside the buffer; what follows it must not be run.
    const char buffer[] = "@stdout first\n@stderr second\n@stdout never";
    // 14 and 15 characters, 29 in all. The buffer is terminated only after "never", so a host that
    // measured the text itself instead of using this length would run the third command too.
    DWORD length = static_cast<DWORD>(strlen("@stdout first\n@stderr second\n"));
    host.Run(buffer, length);
    // Uses the overload for unsigned bytes; "@open" and "@close" with their line ends are 6 and 7
    // characters, together 13.
    host.Run(reinterpret_cast<const unsigned char *>("@open\n@close\n"), 13);
    std::vector<std::string> calls = Calls();
    // The last seven lines are the two runs, three lines for the first and four for the second.
    // The lines before them belong to the start.
    std::vector<std::string> tail(calls.end() - 7, calls.end());
    // With no writer bound the text callbacks still count all text as written,
    // and the device callbacks answer 0.
    EXPECT_EQ(tail, (std::vector<std::string>{"run_string_continue length=" + std::to_string(length) + " user_errors=0",
                                              "stdout returned=6", "stderr returned=7",
                                              "run_string_continue length=13 user_errors=0",
                                              "display_open returned=0", "display_preclose returned=0",
                                              "display_close returned=0"}));
}

TEST_F(HostTest, APostScriptErrorStartsAFreshStringRun) {
    struct RunCase {
        const char *result;
        bool restarted;
    };
    // Ordinary errors restart the run; "needs more input", "quit" and "fatal" do not.
    const RunCase cases[] = {{"-21", true}, {"-1", true}, {"-99", true}, {"0", false},
                             {"-106", false}, {"-101", false}, {"-100", false}};
    // The log is not cleared between rounds, so each round compares only as many lines at the end
    // as it expects.
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.result);
        GsHost host;
        ASSERT_TRUE(host.BindLibrary());
        ASSERT_TRUE(host.Start());
        // The fake takes the result of this run from the text itself: "@result -21" and its line
        // end make a segment of 12 characters.
        std::string segment = std::string("@result ") + c.result + "\n";
        host.Run(segment.data(), static_cast<DWORD>(segment.size()));
        host.Run("@stdout next\n", 13);
        std::vector<std::string> expected = {"run_string_continue length=" + std::to_string(segment.size()) +
                                             " user_errors=0"};
        // The new run has to begin between the two segments, so that the text after an error goes
        // into an open run and is carried out.
        if (c.restarted) expected.push_back("run_string_begin user_errors=0");
        expected.push_back("run_string_continue length=13 user_errors=0");
        expected.push_back("stdout returned=5");
        std::vector<std::string> calls = Calls();
        // Guards the subtraction below, which would step before the beginning of a shorter log.
        ASSERT_GE(calls.size(), expected.size());
        EXPECT_EQ(expected, std::vector<std::string>(calls.end() - expected.size(), calls.end()));
    }
}

TEST(HostTimeout, ShutdownTimeoutReachesTheCurrentHostOnly) {
    // Holds only if the hosts of earlier tests in this process are gone, since the current host is
    // one variable for the whole process.
    ASSERT_EQ(CurrentHost, nullptr);
    SetShutdownTimeout();  // no host: nothing to change, nothing to crash
    GsHost host;
    // Constructing a host is enough to make it current; neither a library nor a start is needed.
    EXPECT_EQ(CurrentHost, &host);
    host.BindOutput(nullptr, INFINITE);
    EXPECT_EQ(host.TimeoutMs(), INFINITE);
    SetShutdownTimeout();
    // SetShutdownTimeout replaces even an unlimited wait by one second, so a shutdown cannot hang
    // on a client that no longer answers.
    EXPECT_EQ(host.TimeoutMs(), 1000u);
}

// Standard error is where the debugger output goes on Linux.
class StderrCapture {
public:
    // Redirects descriptor 2 itself and keeps a duplicate of the old one to restore. The flush
    // comes first, so that text already buffered still goes to the old destination.
    explicit StderrCapture(const std::string &path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 now holds the file open by itself, so the first descriptor can be closed at
        // once.
        dup2(file, 2);
        close(file);
    }
    // Restores standard error once and returns the captured text. The test and the destructor may
    // both call it, because saved_ becomes -1 after the first time.
    std::string Finish() {
        if (saved_ >= 0) {
            // Text still buffered belongs to the capture and must be written before descriptor 2
            // changes back.
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return ReadFile(path_);
    }
    // Gives standard error back when an assertion leaves the test before Finish was called.
    ~StderrCapture() { Finish(); }

private:
    std::string path_;
    // The duplicate of the old standard error, owned by this object; -1 once it has been restored.
    int saved_;
};

// The name a client opens a mapping by: number 7 in process 1234 gives "ghost-display-1234-7".
std::string MappingName(int32_t number) {
    return "ghost-display-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(number);
}

// The trace shows the low 32 bits of a handle as eight hex digits, so 0x2c becomes "0000002c".
std::string HandleText(HANDLE handle) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return text;
}

TEST_F(HostTest, ImageMappingCarriesItsHeaderAndName) {
    GsHost host;
    // A mapping takes the counter's value from before the increment, so it has to be read ahead of
    // the request.
    int32_t first = ImageCounter;
    // Wider than 32 bits on purpose: the header keeps the low half only, 0x55667788 here and
    // 0xddeeff00 for the device.
    void *handle = reinterpret_cast<void *>(static_cast<uintptr_t>(0x1122334455667788ull));
    void *device = reinterpret_cast<void *>(static_cast<uintptr_t>(0x99aabbccddeeff00ull));
    unsigned char *memory = static_cast<unsigned char *>(display_memalloc(handle, device, 500));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(ImageCounter, first + 1);
    EXPECT_EQ(host.Images().Count(), 1u);
    // The raster covers bytes 0 to 499, so its last byte belongs to the image and the one after it
    // to none.
    ASSERT_NE(host.Images().Holding(memory + 499), nullptr);
    EXPECT_EQ(host.Images().Holding(memory + 499)->data, memory);
    EXPECT_EQ(host.Images().Holding(memory + 500), nullptr);
    memset(memory, 0xa5, 500);

    // Another view of the mapping, opened by its name as the client does.
    std::string name = MappingName(first);
    HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr) << name;
    const unsigned char *view = static_cast<const unsigned char *>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    MEMORY_BASIC_INFORMATION information = {};
    ASSERT_NE(VirtualQuery(view, &information, sizeof(information)), 0u);
    // 256 bytes of header and 500 of raster make 756; the region may be larger because views are
    // rounded up to whole pages.
    EXPECT_GE(information.RegionSize, 756u);
    const ImageHeader *header = reinterpret_cast<const ImageHeader *>(view);
    EXPECT_EQ(header->imageSize, 500u);
    EXPECT_EQ(header->handle, 0x55667788u);
    EXPECT_EQ(header->device, 0xddeeff00u);
    EXPECT_EQ(std::string(header->mappingName), name);
    // The first and last raster bytes, at 256 and 256 + 499, as seen through the second view.
    EXPECT_EQ(view[256], 0xa5);
    EXPECT_EQ(view[755], 0xa5);
    // The test's own view and handle must go first. On Windows either one keeps the mapping alive,
    // and its name could still be opened after display_memfree.
    UnmapViewOfFile(view);
    CloseHandle(opened);

    EXPECT_EQ(display_memfree(nullptr, nullptr, memory), 0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
}

TEST_F(HostTest, EveryRequestUsesUpItsNumber) {
    GsHost host;
    int32_t first = ImageCounter;
    void *a = display_memalloc(nullptr, nullptr, 100);
    // Too large for the 32-bit size of the mapping together with its header.
    EXPECT_EQ(display_memalloc(nullptr, nullptr, 0xFFFFFFFFul - 255), nullptr);
    // Where unsigned long has 32 bits this size cannot be passed at all. Where it is wider,
    // cutting it to 32 bits would leave 0, so the request must fail before any such cut.
    if (sizeof(unsigned long) > 4) {
        EXPECT_EQ(display_memalloc(nullptr, nullptr, 0x100000000ul), nullptr);
    }
    void *b = display_memalloc(nullptr, nullptr, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    int32_t failures = sizeof(unsigned long) > 4 ? 2 : 1;
    EXPECT_EQ(ImageCounter, first + 2 + failures);
    // The raster address lies 256 bytes behind the start of its mapping, so stepping back that far
    // reaches the header.
    EXPECT_EQ(std::string(reinterpret_cast<const ImageHeader *>(static_cast<unsigned char *>(a) - 256)->mappingName),
              MappingName(first));
    // Failed requests take numbers as well: with two failures between them, a has first and b has
    // first + 3.
    EXPECT_EQ(std::string(reinterpret_cast<const ImageHeader *>(static_cast<unsigned char *>(b) - 256)->mappingName),
              MappingName(first + 1 + failures));
    // The failed requests left the registry alone.
    EXPECT_EQ(host.Images().Count(), 2u);
    display_memfree(nullptr, nullptr, a);
    display_memfree(nullptr, nullptr, b);
    EXPECT_EQ(host.Images().Count(), 0u);
}

TEST_F(HostTest, FreeingTracesInOrderAndIgnoresStrangers) {
    setenv("NERIX_DEBUG_FILE_MAPPING", "", 1);  // set, to any value, even empty
    StderrCapture capture(folder / "trace.txt");
    std::string expected;
    GsHost host;
    int32_t first = ImageCounter;
    void *memory[3];
    HANDLE mappings[3];
    for (int index = 0; index < 3; ++index) {
        memory[index] = display_memalloc(nullptr, nullptr, 64);
        ASSERT_NE(memory[index], nullptr);
        // Noted while the image is still listed, because the expected CloseHandle line needs it
        // after the image is gone.
        mappings[index] = host.Images().Holding(memory[index])->mapping;
        expected += "gsapi: CreateFileMapping " + MappingName(first + index) + " -> " + HandleText(mappings[index]) + "\n";
    }

    // An address the host did not hand out changes nothing and traces nothing.
    unsigned char stranger[8];
    EXPECT_EQ(display_memfree(nullptr, nullptr, stranger), 0);
    // The start of the mapping is not an address the host handed out; only the raster behind the
    // header is, so this must free nothing.
    EXPECT_EQ(display_memfree(nullptr, nullptr, static_cast<unsigned char *>(memory[1]) - 256), 0);
    EXPECT_EQ(host.Images().Count(), 3u);

    // This order takes an entry out between two others, then at one end, then as the last, so a
    // wrongly joined list would lose an image that is still in use.
    for (int index : {1, 2, 0}) {  // the middle, the newest, the only one left
        EXPECT_EQ(display_memfree(nullptr, nullptr, memory[index]), 0);
        expected += "gsapi: CloseHandle " + HandleText(mappings[index]) + "\n";
        EXPECT_EQ(host.Images().Holding(memory[index]), nullptr);
    }
    EXPECT_EQ(host.Images().Count(), 0u);
    EXPECT_EQ(display_memfree(nullptr, nullptr, memory[0]), 0);  // freed twice: ignored

    unsetenv("NERIX_DEBUG_FILE_MAPPING");
    // The variable is looked at when the mapping calls are made, not just when the host is
    // constructed: this pair must leave no line, though the host was made while tracing was on.
    void *quiet = display_memalloc(nullptr, nullptr, 64);
    display_memfree(nullptr, nullptr, quiet);
    EXPECT_EQ(capture.Finish(), expected);
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, MappingName(first + index).c_str()), nullptr);
}

// With kept rasters, a freed mapping serves the next request it can hold
// under its own name, and is let go only for a larger request or after
// several far smaller ones in a row.
TEST_F(HostTest, KeptRasterServesTheNextRequestThatFits) {
    setenv(KeptRastersVariable, "1", 1);
    GsHost host;
    ASSERT_TRUE(host.BindLibrary());
    ASSERT_TRUE(host.Start());
    // The host has taken the setting over by the end of Start, as the reuse below shows, so the
    // variable need not stay set.
    unsetenv(KeptRastersVariable);
    auto nameOf = [](void *memory) {
        return std::string(reinterpret_cast<const ImageHeader *>(static_cast<unsigned char *>(memory) - 256)->mappingName);
    };
    // The size in the header is that of the current request, not what the mapping could hold; a
    // client has to go by it after a reuse.
    auto sizeOf = [](void *memory) {
        return reinterpret_cast<const ImageHeader *>(static_cast<unsigned char *>(memory) - 256)->imageSize;
    };
    constexpr unsigned long Large = 4ul << 20;
    int32_t first = ImageCounter;
    void *page = display_memalloc(nullptr, nullptr, Large);
    ASSERT_NE(page, nullptr);
    memset(page, 0x5a, Large);
    EXPECT_EQ(display_memfree(nullptr, nullptr, page), 0);
    // Freed but kept: the client may still open it, the host no longer lends it.
    EXPECT_EQ(host.Images().Holding(page), nullptr);
    // The count includes the kept mapping, although Holding() no longer finds its raster.
    EXPECT_EQ(host.Images().Count(), 1u);

    // The same size again, then a smaller one: the same mapping, no new number.
    for (unsigned long size : {Large, Large / 2}) {
        void *again = display_memalloc(nullptr, nullptr, size);
        EXPECT_EQ(again, page);
        EXPECT_EQ(nameOf(again), MappingName(first));
        EXPECT_EQ(sizeOf(again), size);
        display_memfree(nullptr, nullptr, again);
    }
    // Two more requests were served without a new number, unlike fresh mappings, which take one
    // each.
    EXPECT_EQ(ImageCounter, first + 1);

    // Two rasters at once: the second needs a mapping of its own.
    void *one = display_memalloc(nullptr, nullptr, Large);
    void *two = display_memalloc(nullptr, nullptr, 4096);
    EXPECT_EQ(one, page);
    EXPECT_EQ(nameOf(two), MappingName(first + 1));
    // The small raster is freed first and the large one after it. The large mapping is the one
    // that stays, and the name of the small one can no longer be opened.
    display_memfree(nullptr, nullptr, two);
    display_memfree(nullptr, nullptr, one);
    EXPECT_EQ(host.Images().Count(), 1u) << "one freed mapping is kept at a time";
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, MappingName(first + 1).c_str()), nullptr);

    // A larger request: a new mapping, the kept one let go.
    void *larger = display_memalloc(nullptr, nullptr, Large + 1);
    ASSERT_NE(larger, nullptr);
    // Number first + 1 went to the second raster above, so this mapping is the third. One byte
    // more than the kept mapping was made for is enough to need it.
    EXPECT_EQ(nameOf(larger), MappingName(first + 2));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, MappingName(first).c_str()), nullptr);
    display_memfree(nullptr, nullptr, larger);

    // Far smaller requests: served by the kept mapping twice, then a mapping their size.
    std::vector<std::string> names;
    // 4096 bytes against a kept mapping of just over 4 MiB: rounds one and two reuse it as first +
    // 2, and the third gets first + 3.
    for (int round = 0; round < 3; ++round) {
        void *small = display_memalloc(nullptr, nullptr, 4096);
        ASSERT_NE(small, nullptr);
        names.push_back(nameOf(small));
        display_memfree(nullptr, nullptr, small);
    }
    EXPECT_EQ(names, (std::vector<std::string>{MappingName(first + 2), MappingName(first + 2), MappingName(first + 3)}));
    host.Shutdown();
}

TEST_F(HostTest, InterpreterDrawsIntoTheMappingItAskedFor) {
    GsHost host;
    ASSERT_TRUE(host.BindLibrary());
    ASSERT_TRUE(host.Start());
    int32_t first = ImageCounter;
    host.Run("@alloc 4096\n", 12);
    EXPECT_EQ(host.Images().Count(), 1u);
    std::string name = MappingName(first);
    HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    EXPECT_NE(opened, nullptr);
    // An open handle would keep the name alive, and the check after "@free" would then fail.
    if (opened != nullptr) CloseHandle(opened);
    host.Run("@free\n", 6);
    EXPECT_EQ(host.Images().Count(), 0u);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
}

// The fake interpreter's text and display events through a real writer to
// the peer process: exact message contents, and a client that stops answering.
TEST_F(HostTest, CallbacksReachTheClientThroughTheWriter) {
    // The process id keeps test runs at the same time from sharing a region.
    std::string region = "nerix-gsapi-fake-" + std::to_string(getpid());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({NERIX_GSAPI_PEER, region, folder.Path()}, "ready"));
    ChannelWriter writer(region.c_str(), 0);
    ASSERT_NE(writer.Block(), nullptr);
    int32_t number = ImageCounter;
    {
        // The host keeps using the writer until its shutdown, so it lives in an inner block and
        // ends before the writer does.
        GsHost host;
        ASSERT_TRUE(host.BindLibrary());
        host.BindOutput(&writer, INFINITE);
        ASSERT_TRUE(host.Start());
        auto run = [&host](const char *text) { host.Run(text, static_cast<DWORD>(strlen(text))); };
        run("@stdout to the client\n@stderr errors too\n@open\n@alloc 500\n@free\n@close\n");
        // The client stops answering; with the shutdown time-out the callbacks
        // give up and still report all text as written.
        run("@stdout NERIX-PEER-STALL\n");
        // Leaves the client time to read the stall line and stop; otherwise it might still take
        // the text that follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The host was bound with an unlimited wait, so without this call the next callbacks would
        // wait forever for the stalled client.
        SetShutdownTimeout();
        run("@fill 17000\n@open\n");
    }
    std::vector<std::string> calls = Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "fill returned=17000"), calls.end());
    // The shutdown ran to its end even though nobody was reading any more.
    EXPECT_EQ(calls.back(), "delete_instance ok");
    // The client is stopped before its files are read, so they no longer change.
    peer.Terminate();

    std::string text = ReadFile(folder / "text.bin");
    // Only the beginning is compared, since how much of the 17000 bytes still got through is left
    // open.
    EXPECT_EQ(text.rfind("to the client\nerrors too\nalloc 500 filled\nNERIX-PEER-STALL\n", 0), 0u)
        << text.substr(0, 200);
    std::string name = MappingName(number);
    // "stalled" is the last message: the "@open" sent after it must not arrive, although its
    // callback returned.
    std::vector<std::string> expected = {
        "device opened=1 device=00005eed",
        "image name=" + name + " size=500 device=00005eed header size=500 handle=0000d15d device=00005eed name=" +
            name + " view=756",
        "device opened=0 device=00005eed",
        "stalled",
    };
    std::vector<std::string> messages = ReadLines(folder / "messages.txt");
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
        if (expected[index].find(" view=") == std::string::npos) {
            EXPECT_EQ(messages[index], expected[index]);
            continue;
        }
        // A view may be rounded up to whole pages.
        std::string prefix = expected[index].substr(0, expected[index].find(" view=") + 6);
        EXPECT_EQ(messages[index].rfind(prefix, 0), 0u) << messages[index];
        // With pages of 4096 bytes, for example, the client reports 4096 for the 756 bytes in use.
        EXPECT_GE(std::stoul(messages[index].substr(prefix.size())), 756u) << messages[index];
    }
}

// The page events through a real writer: only when asked for, each naming
// the mapping that holds the raster and where in it the raster begins; once
// that mapping is freed, an event names none.
TEST_F(HostTest, PageEventsNameTheRastersMappingOnlyWhenAskedFor) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked for" : "not asked for");
        if (asked)
            setenv(PageEventsVariable, PageEventsRequested, 1);
        else
            unsetenv(PageEventsVariable);
        std::string region = "nerix-gsapi-events-" + std::to_string(getpid()) + (asked ? "-1" : "-0");
        // A folder for each round, so that the second round cannot read the messages of the first.
        std::string peerFolder = folder / (asked ? "asked" : "unasked");
        std::filesystem::create_directory(peerFolder);
        PeerProcess peer;
        ASSERT_TRUE(peer.Start({NERIX_GSAPI_PEER, region, peerFolder}, "ready"));
        ChannelWriter writer(region.c_str(), 0);
        ASSERT_NE(writer.Block(), nullptr);
        int32_t number = ImageCounter;
        {
            // The host has to be gone before the quit line is written, so that everything it sends
            // comes ahead of it.
            GsHost host;
            ASSERT_TRUE(host.BindLibrary());
            host.BindOutput(&writer, INFINITE);
            ASSERT_TRUE(host.Start());
            // "@size 10 4 32 100" describes four rows of 32 bytes from offset 100, which end at
            // 228 and so lie inside the 500-byte raster. It yields event 1, and each "@showpage"
            // yields event 2 with its copies and flush; the second comes after "@free" and
            // therefore has no name and offset 0.
            const char script[] = "@open\n@alloc 500\n@size 10 4 32 100\n@showpage 2 0\n@free\n@showpage 1 1\n@close\n";
            host.Run(script, static_cast<DWORD>(strlen(script)));
        }
        unsetenv(PageEventsVariable);
        const char quit[] = "\nNERIX-PEER-QUIT\n";
        // The leading line end puts the quit word on a line of its own, whatever text came before
        // it.
        EXPECT_TRUE(writer.WriteAll(quit, sizeof(quit) - 1, 10000));
        // Once the client has exited, its message file is complete and can be read.
        EXPECT_TRUE(peer.WaitForExit(std::chrono::seconds(30)));

        std::string name = MappingName(number);
        std::vector<std::string> events;
        for (const std::string &line : ReadLines(peerFolder + "/messages.txt"))
            if (line.rfind("page-event ", 0) == 0) events.push_back(line);
        // Stays empty when events were not asked for, so a single event line would fail that
        // round.
        std::vector<std::string> expected;
        if (asked)
            expected = {
                "page-event 1 name=" + name + " offset=100 width=10 height=4 raster=32 format=804 copies=0 flush=0",
                "page-event 2 name=" + name + " offset=100 width=10 height=4 raster=32 format=804 copies=2 flush=0",
                "page-event 2 name= offset=0 width=10 height=4 raster=32 format=804 copies=1 flush=1",
            };
        EXPECT_EQ(events, expected);
    }
}


// A ring of two through a real writer: a finished page is handed over and
// stays as drawn while the interpreter draws on at the same address; with
// both mappings held the next page waits for the client to give one back; a
// client that gives nothing back costs one bounded wait and then gets plain
// page events; a copypage is never handed over.
TEST_F(HostTest, RasterRingHandsPagesOverAndWaitsForOneBack) {
    setenv(PageEventsVariable, PageEventsRequested, 1);
    setenv(RasterRingVariable, "2", 1);
    std::string region = "nerix-gsapi-ring-" + std::to_string(getpid());
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({NERIX_GSAPI_PEER, region, folder.Path()}, "ready"));
    ChannelWriter writer(region.c_str(), 0);
    ASSERT_NE(writer.Block(), nullptr);
    int32_t number = ImageCounter;
    std::string first = MappingName(number), second = MappingName(number + 1);
    auto giveBack = [](const std::string &name) {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
        if (mapping == nullptr) return false;
        auto *header = static_cast<ImageHeader *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        bool held = header != nullptr && header->handedOver == 1;
        if (header != nullptr) {
            header->handedOver = 0;
            UnmapViewOfFile(header);
        }
        CloseHandle(mapping);
        return held;
    };
    auto firstBytes = [](const std::string &name) {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (mapping == nullptr) return std::string();
        auto *base = static_cast<const char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        std::string bytes = base == nullptr ? std::string() : std::string(base + 256, 4);
        if (base != nullptr) UnmapViewOfFile(base);
        CloseHandle(mapping);
        return bytes;
    };
    const std::string drawn("\x03\x0a\x11\x18", 4);  // the fake's fill
    {
        GsHost host;
        ASSERT_TRUE(host.BindLibrary());
        host.BindOutput(&writer, INFINITE);
        ASSERT_TRUE(host.Start());
        auto run = [&host](const char *text) { host.Run(text, static_cast<DWORD>(strlen(text))); };
        run("@open\n@alloc 500\n@size 10 4 32 100\n@showpage 1 1\n");
        // The page handed over keeps what was drawn; the interpreter has the spare.
        ASSERT_EQ(host.Images().Count(), 2u);
        EXPECT_EQ(firstBytes(first), drawn);

        std::atomic<bool> givenBack{false};
        std::thread client([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            givenBack = true;
            EXPECT_TRUE(giveBack(first));
        });
        run("@showpage 1 1\n");  // both held: waits for the first back
        EXPECT_TRUE(givenBack);
        client.join();

        // Nobody gives the second back: one wait, bounded, then plain events.
        SetShutdownTimeout();
        run("@showpage 1 1\n@showpage 1 1\n@showpage 2 0\n@free\n@close\n");
    }
    unsetenv(PageEventsVariable);
    unsetenv(RasterRingVariable);
    const char quit[] = "\nNERIX-PEER-QUIT\n";
    EXPECT_TRUE(writer.WriteAll(quit, sizeof(quit) - 1, 10000));
    EXPECT_TRUE(peer.WaitForExit(std::chrono::seconds(30)));

    std::vector<std::string> seen;
    for (const std::string &line : ReadLines(folder / "messages.txt")) {
        if (line.rfind("page-event ", 0) == 0) seen.push_back(line.substr(0, line.find(" offset=")));
        if (line.rfind("image ", 0) == 0) seen.push_back(line.substr(0, line.find(" size=")));
    }
    std::vector<std::string> expected = {
        "image name=" + first,
        "page-event 1 name=" + first,
        "image name=" + second,  // the spare the ring made
        "page-event 4 name=" + first,
        "page-event 4 name=" + second,
        "page-event 2 name=" + first,  // the wait ran out
        "page-event 2 name=" + first,  // no wait again
        "page-event 2 name=" + first,  // copypage
    };
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace Nerix::Test
