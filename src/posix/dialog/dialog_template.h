// Dialog templates as the terminal dialog reads them: one table entry per
// DIALOGEX of res/nerix.rc, generated at build time by rc_dialog_table
// (tools/build).
#ifndef NERIX_POSIX_DIALOG_TEMPLATE_H
#define NERIX_POSIX_DIALOG_TEMPLATE_H

#include <windows.h>

// The window and control styles that resource scripts use, with Win32's
// values, so that the generated table compiles the script's own expressions.
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_CENTER 0x0800u
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_TYPEMASK 0xFu
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_ICON 0x3u
#define SS_TYPEMASK 0x1Fu
#define SS_CENTERIMAGE 0x200u

namespace Nerix::Posix {

struct ControlTemplate {
    const char *text;  // null when the control names a resource by number
    int textOrdinal;   // that number (an icon for SS_ICON)
    int id;
    const char *className;
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
    int id;
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;  // dialog units
    const char *caption;
    const char *fontName;
    int fontPointSize;
    const ControlTemplate *controls;
    int controlCount;
};

extern const DialogTemplate DialogTemplates[];
extern const int DialogTemplateCount;

// Null for a template name that is a string, or a number with no template.
const DialogTemplate *FindDialogTemplate(LPCSTR templateName);

}  // namespace Nerix::Posix

#endif
