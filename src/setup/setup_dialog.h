// The setup dialog's procedure (template IDD_SETUP): shows and edits the two
// stored flags, in the Settings that DialogBoxParamA's last argument points to.
#ifndef NERIX_SETUP_SETUP_DIALOG_H
#define NERIX_SETUP_SETUP_DIALOG_H

#include <windows.h>

namespace Nerix {

INT_PTR CALLBACK SetupDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace Nerix

#endif
