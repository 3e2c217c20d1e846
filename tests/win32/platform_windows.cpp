// What the tables need beyond their calls, on Windows: starting and ending the
// peer (CreateProcessA with two pipes as its standard input and output), and
// telling Wine apart.
#include "table_peer.h"
#include "table.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace Nerix::Test {
namespace {

class WindowsChild : public ChildProcess {
public:
    WindowsChild(HANDLE process, FILE *input, FILE *output) : process_(process), input_(input), output_(output) {}
    // Kill needs the process handle, so it runs before CloseHandle; for a child that has already
    // ended it returns at once.
    ~WindowsChild() override {
        Kill();
        CloseHandle(process_);
        std::fclose(output_);
    }
    FILE *Input() override { return input_; }
    FILE *Output() override { return output_; }

    bool WaitForExit(unsigned milliseconds) override {
        return WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
    }
    // -1 stands for no exit code of the child's own: still running, or ended by Kill, whose 99 is
    // thereby never reported.
    long long ExitCode() const override {
        DWORD code = 0;
        if (killed_ || WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code))
            return -1;
        return code;
    }
    // A child that has already ended keeps its real exit code, because killed_ stays false.
    // TerminateProcess only starts the end, so the wait makes sure the process is gone on return.
    void Kill() override {
        if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, INFINITE);
        killed_ = true;
    }

private:
    HANDLE process_;
    bool killed_ = false;
    FILE *input_;
    FILE *output_;
};

// The descriptor takes over the pipe handle and the stream takes over the descriptor: fclose
// closes all three, and CloseHandle must not be called on the pipe as well.
FILE *StreamOf(HANDLE pipe, int mode, const char *fopenMode) {
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(pipe), mode);
    return descriptor < 0 ? nullptr : _fdopen(descriptor, fopenMode);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::StartSelf(const std::string &argument) {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    // A path that is cut short returns the buffer's size, so a length equal to it is a failure
    // too.
    if (length == 0 || length >= sizeof self) return nullptr;
    // The child's ends are inheritable, ours are not.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childInput, toChild, fromChild, childOutput;
    if (!CreatePipe(&childInput, &toChild, &inherit, 0)) return nullptr;
    if (!CreatePipe(&fromChild, &childOutput, &inherit, 0)) {
        CloseHandle(childInput);
        CloseHandle(toChild);
        return nullptr;
    }
    // If the child inherited toChild, it would hold the writing end of its own input and never see
    // its end when we close ours.
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Quoted because the path may contain spaces. CreateProcessA wants a writable buffer, hence
    // the named string and &commandLine[0].
    std::string commandLine = "\"" + std::string(self) + "\" " + argument;
    PROCESS_INFORMATION started{};
    BOOL made = CreateProcessA(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &started);
    // Our copies of the child's ends go whether or not it started: while childOutput stayed open
    // here, reading fromChild could not reach the end of file.
    CloseHandle(childInput);
    CloseHandle(childOutput);
    if (!made) {
        CloseHandle(toChild);
        CloseHandle(fromChild);
        return nullptr;
    }
    CloseHandle(started.hThread);
    return std::make_unique<WindowsChild>(started.hProcess, StreamOf(toChild, _O_WRONLY | _O_TEXT, "w"),
                                          StreamOf(fromChild, _O_RDONLY | _O_TEXT, "r"));
}

}  // namespace Nerix::Test

namespace Nerix::Test {

// Wine's ntdll exports wine_get_version and that of Windows does not, so looking up the name is
// enough; it is not called.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace Nerix::Test
