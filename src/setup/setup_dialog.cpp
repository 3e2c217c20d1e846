// The flags change only when OK ends the dialog; closing it by its close box
// leaves them as they were read at start, and Escape does nothing at all.
#include "setup_dialog.h"

#include "resource.h"
#include "settings.h"

namespace Nerix {

namespace {

unsigned char IsBoxTicked(HWND dialog, int box) {
    return IsDlgButtonChecked(dialog, box) != BST_UNCHECKED ? 1 : 0;
}

}  // namespace

INT_PTR CALLBACK SetupDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        CheckDlgButton(dialog, IDC_ENABLE_LOGGING, EnableLoggingFlag);
        CheckDlgButton(dialog, IDC_PDF13, Pdf13Flag);
        return TRUE;  // the focus goes to the first tab stop, the OK button
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK) {
            EnableLoggingFlag = IsBoxTicked(dialog, IDC_ENABLE_LOGGING);
            Pdf13Flag = IsBoxTicked(dialog, IDC_PDF13);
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
