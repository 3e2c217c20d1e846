// Shows dialog 102 with a procedure that records every message it receives,
// one line each, into the file named by argv[1]; then adds what the dialog
// calls report around the dialog's life (standard output is the dialog's). The procedure handles nothing but
// WM_INITDIALOG and IDCANCEL, so the dialog manager's own defaults show:
// WM_CLOSE left unhandled must come back as IDCANCEL, and the second IDCANCEL
// ends the dialog with 7.
#include <windows.h>

#include <cstdio>

namespace {

constexpr int LoggingBox = 1000;
constexpr int PdfBox = 1001;
constexpr LPARAM InitValue = 0x1234;

FILE *logFile = nullptr;
int cancelCount = 0;
HWND lastDialog = nullptr;

INT_PTR CALLBACK RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    lastDialog = dialog;
    const char *name = message == WM_INITDIALOG ? "init" : message == WM_COMMAND ? "command" : message == WM_CLOSE ? "close" : nullptr;
    if (!name) return FALSE;
    std::fprintf(logFile, "%s %u %u %s %s %u %u\n", name,
                 message == WM_COMMAND ? LOWORD(wParam) : 0, message == WM_COMMAND ? HIWORD(wParam) : 0,
                 message == WM_INITDIALOG ? (lParam == InitValue ? "init-value" : "wrong-value")
                                          : (lParam != 0 ? "from-control" : "no-control"),
                 wParam != 0 ? "w" : "-", IsDlgButtonChecked(dialog, LoggingBox),
                 IsDlgButtonChecked(dialog, PdfBox));
    std::fflush(logFile);
    if (message == WM_INITDIALOG) {
        // A two-state box has nothing beyond checked.
        CheckDlgButton(dialog, PdfBox, BST_INDETERMINATE);
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL && ++cancelCount == 2) EndDialog(dialog, 7);
    return message == WM_COMMAND;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !(logFile = std::fopen(argv[1], "w"))) return 2;
    INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(102), GetDesktopWindow(),
                                     RecordingProc, InitValue);
    DWORD error = result == -1 ? GetLastError() : 0;
    std::fprintf(logFile, "result %ld error %u\n", static_cast<long>(result), error);
    if (lastDialog) {
        SetLastError(0);
        BOOL stale = CheckDlgButton(lastDialog, LoggingBox, BST_CHECKED);
        std::fprintf(logFile, "ended dialog %d error %u\n", stale, GetLastError());
    }
    result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(999), nullptr, RecordingProc, 0);
    std::fprintf(logFile, "missing template %ld error %u\n", static_cast<long>(result), GetLastError());
    std::fclose(logFile);
    return 0;
}
