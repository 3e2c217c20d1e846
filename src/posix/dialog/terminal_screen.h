// The terminal a modal dialog is drawn on (ncurses), and the keys a person
// presses there, already translated into what a dialog manager acts on.
#ifndef NERIX_POSIX_DIALOG_TERMINAL_SCREEN_H
#define NERIX_POSIX_DIALOG_TERMINAL_SCREEN_H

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

    static void Draw(const DialogTemplate &dialog, const std::vector<ControlView> &controls,
                     const char *defaultButtonText);
    // Blocks until a key arrives.
    static DialogKey ReadKey();
    // After DialogKey::Click: the index of the control hit, or -1.
    static int ClickedControl();
};

}  // namespace Nerix::Posix

#endif
