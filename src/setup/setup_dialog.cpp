// The flags change only when OK ends the dialog; closing it by its close box
// leaves them as they were read at start, and Escape does nothing at all.
#include "setup_dialog.h"

#include "resource.h"
#include "settings.h"

namespace Nerix {

namespace {

bool IsBoxTicked(HWND dialog, int box) { return IsDlgButtonChecked(dialog, box) != BST_UNCHECKED; }

// The settings the dialog edits, handed over by WM_INITDIALOG. A modal dialog
// shown once per process needs no window data of its own (and the Win32
// subset of the Linux build keeps none).
Settings *edited = nullptr;

}  // namespace

INT_PTR CALLBACK SetupDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        edited = reinterpret_cast<Settings *>(lParam);
        if (edited == nullptr) return TRUE;
        CheckDlgButton(dialog, IDC_ENABLE_LOGGING, edited->enableLogging ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(dialog, IDC_PDF13, edited->pdf13 ? BST_CHECKED : BST_UNCHECKED);
        return TRUE;  // the focus goes to the first tab stop, the OK button
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK && edited != nullptr) {
            edited->enableLogging = IsBoxTicked(dialog, IDC_ENABLE_LOGGING);
            edited->pdf13 = IsBoxTicked(dialog, IDC_PDF13);
            EndDialog(dialog, 0);
        }
        return TRUE;  // every other command, IDCANCEL included, keeps it open
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace Nerix
