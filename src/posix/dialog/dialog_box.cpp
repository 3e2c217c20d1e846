// Modal dialogs: DialogBoxParamA and the calls a dialog procedure makes on
// its dialog, with the dialog manager's behaviour that procedures rely on.
//
// The dialog procedure receives what Windows sends it:
// - WM_INITDIALOG with the first tab-stop control as wParam and the caller's
//   value as lParam, before the dialog is drawn; returning TRUE leaves the
//   focus on that control.
// - WM_COMMAND MAKEWPARAM(id, BN_CLICKED) when a button is pressed (Space on
//   the focused button, or a mouse click). An auto check box toggles itself
//   first.
// - Enter presses the default button whichever control has the focus, unless
//   the focus is on another push button, which then acts as the default.
// - Escape sends WM_COMMAND MAKEWPARAM(IDCANCEL, BN_CLICKED).
// - The key line under the dialog says what each key does with the focus
//   where it is. A terminal too small for the whole dialog shows a message
//   in its place and takes only the close keys until it has grown.
// - Ctrl+Q, F4 or Ctrl+C (the caption's close box) sends WM_CLOSE; a procedure that
//   does not handle it gets IDCANCEL, as from the default dialog procedure.
// EndDialog only marks the dialog; DialogBoxParamA returns its result once
// the message being handled is done.
//
// Platform differences: a dialog needs a terminal on standard input and
// output (Windows needs a desktop); without one DialogBoxParamA fails at once
// with -1 and ERROR_NOT_SUPPORTED, before any message is sent. Templates come
// from the table generated out of res/nerix.rc; the instance handle is not
// looked at, since this executable has only that one resource script.
//
// Window handles are small numbers, never pointers: the desktop, then each
// dialog by a running number with its controls just above it, so a stale
// handle of an ended dialog is recognised and fails.
#include <windows.h>

#include <strings.h>

#include <string>
#include <vector>

#include "dialog_template.h"
#include "terminal_screen.h"

#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif

namespace Nerix::Posix {

const DialogTemplate *FindDialogTemplate(LPCSTR templateName) {
    if (!IS_INTRESOURCE(templateName)) return nullptr;
    int id = static_cast<int>(reinterpret_cast<ULONG_PTR>(templateName));
    for (int i = 0; i < DialogTemplateCount; ++i)
        if (DialogTemplates[i].id == id) return &DialogTemplates[i];
    return nullptr;
}

namespace {

constexpr ULONG_PTR DesktopHandle = 0x10000;
constexpr ULONG_PTR HandleSpacing = 0x400;  // room for 255 controls
constexpr ULONG_PTR HandleStep = 4;

bool IsButtonClass(const ControlTemplate &control) {
    return strcasecmp(control.className, "Button") == 0;
}

DWORD ButtonType(const ControlTemplate &control) { return control.style & BS_TYPEMASK; }

bool IsCheckBox(const ControlTemplate &control) {
    return IsButtonClass(control) &&
           (ButtonType(control) == BS_CHECKBOX || ButtonType(control) == BS_AUTOCHECKBOX);
}

bool IsPushButton(const ControlTemplate &control) {
    return IsButtonClass(control) &&
           (ButtonType(control) == BS_PUSHBUTTON || ButtonType(control) == BS_DEFPUSHBUTTON);
}

bool IsTabStop(const ControlTemplate &control) {
    return (control.style & WS_TABSTOP) && (control.style & WS_VISIBLE) &&
           !(control.style & WS_DISABLED);
}

class ModalDialog {
public:
    ModalDialog(const DialogTemplate &dialog, DLGPROC procedure, ULONG_PTR serial)
        : dialog(dialog), procedure(procedure),
          handle(DesktopHandle + HandleSpacing * serial), checks(dialog.controlCount, BST_UNCHECKED) {}

    HWND Handle() const { return reinterpret_cast<HWND>(handle); }
    bool Ended() const { return ended; }
    INT_PTR Result() const { return result; }

    void End(INT_PTR value) {
        ended = true;
        result = value;
    }

    INT_PTR Send(UINT message, WPARAM wParam, LPARAM lParam) {
        return procedure ? procedure(Handle(), message, wParam, lParam) : FALSE;
    }

    void Initialise(LPARAM initParam) {
        focus = NextTabStop(-1, +1);
        HWND first = focus >= 0 ? ControlHandle(focus) : nullptr;
        Send(WM_INITDIALOG, reinterpret_cast<WPARAM>(first), initParam);
    }

    void RunUntilEnded() {
        while (!ended) {
            bool shown = Draw();
            DialogKey key = TerminalScreen::ReadKey();
            // A dialog the person cannot see takes no input but the close
            // keys, which the message in its place names.
            if (shown || key == DialogKey::Close) Act(key);
        }
    }

    // The first control with the id, as GetDlgItem finds it; -1 when none.
    int ControlIndex(int id) const {
        for (int i = 0; i < dialog.controlCount; ++i)
            if (dialog.controls[i].id == id) return i;
        return -1;
    }

    void SetCheck(int index, UINT check) {
        const ControlTemplate &control = dialog.controls[index];
        if (!IsCheckBox(control)) return;  // other controls ignore BM_SETCHECK
        // A two-state box has nothing beyond checked.
        checks[index] = check == BST_UNCHECKED ? BST_UNCHECKED : BST_CHECKED;
    }

    UINT Check(int index) const { return IsCheckBox(dialog.controls[index]) ? checks[index] : BST_UNCHECKED; }

private:
    HWND ControlHandle(int index) const {
        return reinterpret_cast<HWND>(handle + HandleStep * (index + 1));
    }

    int NextTabStop(int from, int direction) const {
        int count = dialog.controlCount;
        for (int step = 1; step <= count; ++step) {
            int index = ((from + direction * step) % count + count) % count;
            if (IsTabStop(dialog.controls[index])) return index;
        }
        return -1;
    }

    int DefaultButton() const {
        for (int i = 0; i < dialog.controlCount; ++i)
            if (IsButtonClass(dialog.controls[i]) && ButtonType(dialog.controls[i]) == BS_DEFPUSHBUTTON)
                return i;
        return -1;
    }

    void Click(int index) {
        const ControlTemplate &control = dialog.controls[index];
        if (!IsButtonClass(control) || (control.style & WS_DISABLED)) return;
        if (ButtonType(control) == BS_AUTOCHECKBOX)
            checks[index] = checks[index] == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        Send(WM_COMMAND, MAKEWPARAM(control.id, BN_CLICKED),
             reinterpret_cast<LPARAM>(ControlHandle(index)));
    }

    void Command(int id) {
        int index = ControlIndex(id);
        LPARAM from = index >= 0 ? reinterpret_cast<LPARAM>(ControlHandle(index)) : 0;
        Send(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), from);
    }

    void Act(DialogKey key) {
        switch (key) {
        case DialogKey::Next:
        case DialogKey::Previous:
            if (focus >= 0) focus = NextTabStop(focus, key == DialogKey::Next ? +1 : -1);
            break;
        case DialogKey::Press:
            if (focus >= 0) Click(focus);
            break;
        case DialogKey::Default: {
            int button = EnterButton();
            Command(button >= 0 ? dialog.controls[button].id : IDOK);
            break;
        }
        case DialogKey::Cancel:
            Command(IDCANCEL);
            break;
        case DialogKey::Close:
            if (!Send(WM_CLOSE, 0, 0) && !ended) Command(IDCANCEL);
            break;
        case DialogKey::Click: {
            int index = TerminalScreen::ClickedControl();
            if (index >= 0 && IsTabStop(dialog.controls[index])) focus = index;
            if (index >= 0) Click(index);
            break;
        }
        case DialogKey::None:
            break;
        }
    }

    // The push button that Enter presses now.
    int EnterButton() const {
        return focus >= 0 && IsPushButton(dialog.controls[focus]) ? focus : DefaultButton();
    }

    static std::string TextOf(const ControlTemplate &control) { return control.text ? control.text : ""; }

    // What each key does with the focus where it is: Space and Enter name the
    // button they press; Escape is named only where a button stands for it
    // (a Cancel button, id IDCANCEL), since what IDCANCEL does otherwise is up
    // to the dialog procedure, and many (the setup dialog's) ignore it.
    std::vector<KeyHint> KeyHints() const {
        std::vector<KeyHint> hints;
        if (focus >= 0 && NextTabStop(focus, +1) != focus) hints.push_back({DialogKey::Next, "next"});
        if (focus >= 0 && IsCheckBox(dialog.controls[focus]))
            hints.push_back({DialogKey::Press, "tick/clear"});
        else if (focus >= 0 && IsPushButton(dialog.controls[focus]))
            hints.push_back({DialogKey::Press, TextOf(dialog.controls[focus])});
        int enter = EnterButton();
        std::string enterText = enter >= 0 ? TextOf(dialog.controls[enter]) : "";
        hints.push_back({DialogKey::Default, enterText.empty() ? "OK" : enterText});
        int cancel = ControlIndex(IDCANCEL);
        if (cancel >= 0 && IsPushButton(dialog.controls[cancel]) && !TextOf(dialog.controls[cancel]).empty())
            hints.push_back({DialogKey::Cancel, TextOf(dialog.controls[cancel])});
        hints.push_back({DialogKey::Close, "close"});
        return hints;
    }

    bool Draw() const {
        std::vector<ControlView> views;
        for (int i = 0; i < dialog.controlCount; ++i)
            views.push_back({&dialog.controls[i], checks[i], i == focus});
        return TerminalScreen::Draw(dialog, views, KeyHints());
    }

    const DialogTemplate &dialog;
    DLGPROC procedure;
    ULONG_PTR handle;
    std::vector<UINT> checks;
    int focus = -1;
    bool ended = false;
    INT_PTR result = 0;
};

std::vector<ModalDialog *> activeDialogs;  // the innermost last
ULONG_PTR nextSerial = 1;

ModalDialog *FindDialog(HWND window) {
    for (ModalDialog *dialog : activeDialogs)
        if (dialog->Handle() == window) return dialog;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

}  // namespace
}  // namespace Nerix::Posix

using namespace Nerix::Posix;

extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR templateName, HWND, DLGPROC dialogProc,
                                          LPARAM initParam) {
    const DialogTemplate *dialog = FindDialogTemplate(templateName);
    if (!dialog) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    if (!TerminalScreen::Open()) return -1;
    ModalDialog modal(*dialog, dialogProc, nextSerial++);
    activeDialogs.push_back(&modal);
    modal.Initialise(initParam);
    modal.RunUntilEnded();
    activeDialogs.pop_back();
    TerminalScreen::Close();
    return modal.Result();
}

extern "C" HWND WINAPI GetDesktopWindow(void) { return reinterpret_cast<HWND>(DesktopHandle); }

extern "C" BOOL WINAPI CheckDlgButton(HWND window, int buttonId, UINT check) {
    ModalDialog *dialog = FindDialog(window);
    if (!dialog) return FALSE;
    int index = dialog->ControlIndex(buttonId);
    if (index < 0) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return FALSE;
    }
    dialog->SetCheck(index, check);
    return TRUE;
}

extern "C" UINT WINAPI IsDlgButtonChecked(HWND window, int buttonId) {
    ModalDialog *dialog = FindDialog(window);
    if (!dialog) return BST_UNCHECKED;
    int index = dialog->ControlIndex(buttonId);
    if (index < 0) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return BST_UNCHECKED;
    }
    return dialog->Check(index);
}

extern "C" BOOL WINAPI EndDialog(HWND window, INT_PTR result) {
    ModalDialog *dialog = FindDialog(window);
    if (!dialog) return FALSE;
    dialog->End(result);
    return TRUE;
}
