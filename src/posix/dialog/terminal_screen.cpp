// A dialog template drawn on a character terminal with ncurses.
//
// Dialog units become character cells: a cell is 3 units wide and 8 units
// tall. Eight vertical units are one line of the dialog font by definition;
// four horizontal units are one *average* character, but proportional text is
// narrower than that average, so at four units a line that fits on Windows
// would wrap here. Three units keep the template's lines on one row each and
// the whole dialog inside 80 x 24.
//
// Platform traps worked around here:
// - initscr() ends the process when the terminal's type is unknown; newterm()
//   returns null instead, so the dialog can fail the Win32 way.
// - ncurses waits a full second after Escape (ESCDELAY) to tell it from the
//   start of a function key; a dialog must react to Escape at once.
// - Ctrl+Q is the terminal's XON character and never reaches the program
//   while flow control (IXON) is on; it is switched off, and ncurses' program
//   mode is saved again so that a later refresh does not switch it back.
// - Ctrl+C would raise SIGINT, on which ncurses restores the terminal and ends
//   the process with 1, before setup mode has stored anything; its character
//   is taken from the terminal instead and closes the dialog like Ctrl+Q.
//   The other signal keys keep working (cbreak, not raw): Ctrl+Z suspends.
// - A process that ends inside the dialog (exit() from a dialog procedure)
//   must not leave the terminal in program mode: an atexit handler ends it.
#include "terminal_screen.h"

#include <curses.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Nerix::Posix {
namespace {

constexpr int DialogUnitsPerColumn = 3;
constexpr int DialogUnitsPerRow = 8;
constexpr int EscapeDelayMilliseconds = 25;
constexpr int ControlQ = 'Q' & 0x1F;
constexpr int ControlC = 'C' & 0x1F;
constexpr short EyePair = 1;
constexpr const char *CloseKeysText = "Ctrl+Q/F4";

// The icon, as far as three rows of seven cells can show it: the ghost.
const char *const IconRows[] = {" .---. ", " |o o| ", " |vvv| "};

SCREEN *screen = nullptr;
int openCount = 0;
bool exitHandlerInstalled = false;

struct CellRect {
    int top, left, rows, columns;
};
std::vector<CellRect> lastControlRects;
int lastClicked = -1;

int ToColumns(int units) { return units / DialogUnitsPerColumn; }
int ToRows(int units) { return units / DialogUnitsPerRow; }

CellRect ControlCells(const ControlTemplate &control) {
    CellRect rect;
    rect.left = ToColumns(control.x);
    rect.top = ToRows(control.y);
    rect.columns = std::max(1, ToColumns(control.x + control.cx) - rect.left);
    rect.rows = std::max(1, ToRows(control.y + control.cy) - rect.top);
    return rect;
}

void EndAtExit() {
    if (screen) {
        endwin();
        delscreen(screen);
        screen = nullptr;
    }
}

void DisableFlowControl() {
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) == 0) {
        mode.c_iflag &= ~(IXON | IXOFF);
        mode.c_cc[VINTR] = _POSIX_VDISABLE;
        tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    }
    def_prog_mode();
}

// Writes text at a cell, clipped to the clip rectangle (and so to the screen).
void Put(int row, int column, const std::string &text, attr_t attributes, const CellRect &clip) {
    if (row < clip.top || row >= clip.top + clip.rows || row < 0 || row >= LINES) return;
    int first = std::max({column, clip.left, 0});
    int end = std::min({column + static_cast<int>(text.size()), clip.left + clip.columns, COLS});
    if (first >= end) return;
    attron(attributes);
    mvaddnstr(row, first, text.c_str() + (first - column), end - first);
    attroff(attributes);
}

bool IsButton(const ControlTemplate &control) { return strcasecmp(control.className, "Button") == 0; }

DWORD ButtonType(const ControlTemplate &control) { return control.style & BS_TYPEMASK; }

bool IsCheckBox(const ControlTemplate &control) {
    return IsButton(control) &&
           (ButtonType(control) == BS_CHECKBOX || ButtonType(control) == BS_AUTOCHECKBOX);
}

// "&x" marks a mnemonic and "&&" is a literal ampersand; the terminal shows no
// underline, so only the text remains.
std::string WithoutMnemonics(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '&' && p[1] != '\0') ++p;
        out += *p;
    }
    return out;
}

// Word-wraps one paragraph at a width, as a static control does.
void WrapParagraph(const std::string &paragraph, int width, std::vector<std::string> &lines) {
    if (paragraph.empty()) {
        lines.push_back("");
        return;
    }
    size_t start = 0;
    while (start < paragraph.size()) {
        size_t remaining = paragraph.size() - start;
        if (static_cast<int>(remaining) <= width) {
            lines.push_back(paragraph.substr(start));
            return;
        }
        size_t cut = paragraph.rfind(' ', start + width);
        if (cut == std::string::npos || cut <= start) cut = start + width;
        lines.push_back(paragraph.substr(start, cut - start));
        start = cut;
        while (start < paragraph.size() && paragraph[start] == ' ') ++start;
    }
}

void DrawStatic(const ControlTemplate &control, int top, int left, const CellRect &client) {
    CellRect rect = ControlCells(control);
    CellRect clip = {top + rect.top, left + rect.left, rect.rows, rect.columns};
    clip.columns = std::min(clip.columns, client.left + client.columns - clip.left);
    clip.rows = std::min(clip.rows, client.top + client.rows - clip.top);
    DWORD type = control.style & SS_TYPEMASK;
    if (type == SS_ICON) {
        for (int i = 0; i < 3; ++i) {
            Put(clip.top + i, clip.left, IconRows[i], 0, clip);
            if (i == 1 && has_colors()) {
                Put(clip.top + 1, clip.left + 2, "o", COLOR_PAIR(EyePair) | A_BOLD, clip);
                Put(clip.top + 1, clip.left + 4, "o", COLOR_PAIR(EyePair) | A_BOLD, clip);
            }
        }
        return;
    }
    if (!control.text) return;
    std::vector<std::string> lines;
    std::string text = WithoutMnemonics(control.text);
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        WrapParagraph(text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                      rect.columns, lines);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    int row = clip.top;
    if ((control.style & SS_CENTERIMAGE) && lines.size() == 1) row += (rect.rows - 1) / 2;
    for (const std::string &line : lines) {
        int column = clip.left;
        int slack = rect.columns - static_cast<int>(line.size());
        if (type == SS_CENTER && slack > 0) column += slack / 2;
        if (type == SS_RIGHT && slack > 0) column += slack;
        Put(row++, column, line, 0, clip);
    }
}

void DrawButton(const ControlView &view, int top, int left, const CellRect &client) {
    const ControlTemplate &control = *view.control;
    CellRect rect = ControlCells(control);
    int row = top + rect.top + (rect.rows - 1) / 2;
    int column = left + rect.left;
    attr_t focus = view.focused ? A_REVERSE : 0;
    std::string text = control.text ? WithoutMnemonics(control.text) : "";
    if (IsCheckBox(control)) {
        const char *mark = view.check == BST_CHECKED ? "[X]" : view.check == BST_INDETERMINATE ? "[-]" : "[ ]";
        Put(row, column, mark, 0, client);
        Put(row, column + 4, text, focus, client);
        if (view.focused) move(row, column + 1);
        return;
    }
    int width = std::max(rect.columns, static_cast<int>(text.size()) + 4);
    std::string face(width, ' ');
    face[0] = ButtonType(control) == BS_DEFPUSHBUTTON ? '<' : '[';
    face[width - 1] = ButtonType(control) == BS_DEFPUSHBUTTON ? '>' : ']';
    face.replace((width - text.size()) / 2, text.size(), text);
    Put(row, column, face, focus | (ButtonType(control) == BS_DEFPUSHBUTTON ? A_BOLD : 0), client);
    if (view.focused) move(row, column + (width - static_cast<int>(text.size())) / 2);
}

// What the key line calls the keys that ReadKey turns into each DialogKey.
const char *KeyName(DialogKey key) {
    switch (key) {
    case DialogKey::Next: return "Tab";
    case DialogKey::Previous: return "Shift+Tab";
    case DialogKey::Press: return "Space";
    case DialogKey::Default: return "Enter";
    case DialogKey::Cancel: return "Esc";
    case DialogKey::Close: return CloseKeysText;
    case DialogKey::Click:
    case DialogKey::None: break;
    }
    return nullptr;
}

// "Tab: next  Space: tick/clear  Enter: OK  ..."
std::string KeyLine(const std::vector<KeyHint> &hints) {
    std::string line;
    for (const KeyHint &hint : hints) {
        const char *name = KeyName(hint.key);
        if (!name) continue;
        if (!line.empty()) line += "  ";
        line += std::string(name) + ": " + WithoutMnemonics(hint.action.c_str());
    }
    return line;
}

// In place of a dialog that would be cut off, and whose buttons might then
// be out of reach, a message that says why and how to go on; the dialog
// comes back as soon as the terminal is large enough.
void DrawTooSmall(const DialogTemplate &dialog, int neededColumns, int neededRows) {
    std::string caption = dialog.caption && *dialog.caption ? std::string(" \"") + dialog.caption + "\"" : "";
    std::string message = "This terminal is " + std::to_string(COLS) + " x " + std::to_string(LINES) +
                          " characters; the dialog" + caption + " needs " + std::to_string(neededColumns) + " x " +
                          std::to_string(neededRows) + ". Enlarge the terminal to see it, or press Ctrl+Q or F4 to close it.";
    std::vector<std::string> lines;
    WrapParagraph(message, std::max(1, COLS), lines);
    CellRect screenRect = {0, 0, LINES, COLS};
    for (size_t i = 0; i < lines.size(); ++i) Put(static_cast<int>(i), 0, lines[i], 0, screenRect);
    move(0, 0);
    refresh();
}

}  // namespace

bool TerminalScreen::Open() {
    if (openCount > 0) {
        ++openCount;
        return true;
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    screen = newterm(nullptr, stdout, stdin);
    if (!screen) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (!exitHandlerInstalled) {
        std::atexit(EndAtExit);
        exitHandlerInstalled = true;
    }
    set_escdelay(EscapeDelayMilliseconds);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    DisableFlowControl();
    mousemask(BUTTON1_CLICKED, nullptr);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(EyePair, COLOR_BLUE, -1);
    }
    openCount = 1;
    return true;
}

void TerminalScreen::Close() {
    if (openCount == 0 || --openCount > 0) return;
    EndAtExit();
}

bool TerminalScreen::Draw(const DialogTemplate &dialog, const std::vector<ControlView> &controls,
                          const std::vector<KeyHint> &keyHints) {
    erase();
    lastControlRects.clear();
    int clientRows = ToRows(dialog.cy);
    int clientColumns = ToColumns(dialog.cx);
    bool centred = dialog.style & DS_CENTER;
    std::string keyLine = KeyLine(keyHints);
    int neededRows = (centred ? 0 : ToRows(dialog.y)) + clientRows + 2 + 1;  // frame, key line
    int neededColumns = std::max((centred ? 0 : ToColumns(dialog.x)) + clientColumns + 2,
                                 static_cast<int>(keyLine.size()));
    if (LINES < neededRows || COLS < neededColumns) {
        DrawTooSmall(dialog, neededColumns, neededRows);
        return false;
    }
    int usableRows = LINES - 1;  // the key line
    int top, left;
    if (centred) {
        top = (usableRows - (clientRows + 2)) / 2;
        left = (COLS - (clientColumns + 2)) / 2;
    } else {
        top = ToRows(dialog.y);
        left = ToColumns(dialog.x);
    }
    CellRect screenRect = {0, 0, usableRows, COLS};
    // The frame, with the caption in its top edge.
    std::string edge(clientColumns, '-');
    Put(top, left, "+" + edge + "+", 0, screenRect);
    for (int row = 1; row <= clientRows; ++row) {
        Put(top + row, left, "|", 0, screenRect);
        Put(top + row, left + clientColumns + 1, "|", 0, screenRect);
    }
    Put(top + clientRows + 1, left, "+" + edge + "+", 0, screenRect);
    if (dialog.caption && *dialog.caption)
        Put(top, left + 2, std::string(" ") + dialog.caption + " ", A_BOLD, screenRect);

    CellRect client = {top + 1, left + 1, clientRows, clientColumns};
    int cursorRow = -1, cursorColumn = -1;
    for (const ControlView &view : controls) {
        CellRect rect = ControlCells(*view.control);
        lastControlRects.push_back({client.top + rect.top, client.left + rect.left, rect.rows, rect.columns});
        if (!(view.control->style & WS_VISIBLE)) continue;
        if (IsButton(*view.control))
            DrawButton(view, client.top, client.left, client);
        else
            DrawStatic(*view.control, client.top, client.left, client);
        if (view.focused) getyx(stdscr, cursorRow, cursorColumn);
    }
    CellRect keyLineRect = {LINES - 1, 0, 1, COLS};
    Put(LINES - 1, 0, keyLine, A_REVERSE, keyLineRect);
    if (cursorRow >= 0) move(cursorRow, cursorColumn);
    refresh();
    return true;
}

DialogKey TerminalScreen::ReadKey() {
    int key = getch();
    switch (key) {
    case '\t':
        return DialogKey::Next;
    case KEY_BTAB:
        return DialogKey::Previous;
    case ' ':
        return DialogKey::Press;
    case '\n':
    case '\r':
    case KEY_ENTER:
        return DialogKey::Default;
    case 27:
        return DialogKey::Cancel;
    case ControlQ:
    case ControlC:
    case KEY_F(4):
        return DialogKey::Close;
    case KEY_MOUSE: {
        MEVENT event;
        lastClicked = -1;
        if (getmouse(&event) != OK) return DialogKey::None;
        for (size_t i = 0; i < lastControlRects.size(); ++i) {
            const CellRect &r = lastControlRects[i];
            if (event.y >= r.top && event.y < r.top + r.rows && event.x >= r.left &&
                event.x < r.left + r.columns) {
                lastClicked = static_cast<int>(i);  // the first child lies on top
                break;
            }
        }
        return lastClicked >= 0 ? DialogKey::Click : DialogKey::None;
    }
    default:
        return DialogKey::None;  // KEY_RESIZE among others: the caller redraws
    }
}

int TerminalScreen::ClickedControl() { return lastClicked; }

}  // namespace Nerix::Posix
