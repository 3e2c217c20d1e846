// The terminal a modal dialog is drawn on (ncurses), and the keys a person
// presses there, already translated into what a dialog manager acts on.
#ifndef NERIX_POSIX_DIALOG_TERMINAL_SCREEN_H
#define NERIX_POSIX_DIALOG_TERMINAL_SCREEN_H

#include <string>
#include <vector>

#include "dialog_template.h"

namespace Nerix::Posix {

enum class DialogKey {
    None,      // nothing a dialog acts on (or the screen was redrawn)
    Next,      // Tab
    Previous,  // Shift+Tab
    Press,     // Space: press the focused button or toggle the focused box
    Default,   // Enter: the default button
    Cancel,    // Escape
    Close,     // Ctrl+Q, F4 or Ctrl+C: the caption's close box
    Click,     // a mouse click on a control; see ClickedControl()
};

// One entry of the key line: a key and what pressing it does now. The screen
// names the keys; the action may be a button's text with its mnemonic mark.
struct KeyHint {
    DialogKey key;
    std::string action;
};

struct ControlView {
    const ControlTemplate *control;
    UINT check;
    bool focused;
};

class TerminalScreen {
public:
    // False when standard input or output is no terminal, or the terminal's
    // type is unknown; the error is then set as GetLastError reports it.
    // Nested dialogs share one open screen.
    static bool Open();
    static void Close();

    // Draws the dialog with the key line below it, or, when the terminal is
    // too small to show all of it, a message that says so instead; returns
    // whether the dialog is shown. It is drawn again at the next call once
    // the terminal has grown.
    static bool Draw(const DialogTemplate &dialog, const std::vector<ControlView> &controls,
                     const std::vector<KeyHint> &keyHints);
    // Blocks until a key arrives.
    static DialogKey ReadKey();
    // After DialogKey::Click: the index of the control hit, or -1.
    static int ClickedControl();
};

}  // namespace Nerix::Posix

#endif
