/* Walks the installer's pages as a user does, and reports what each shows:
 * the licence page first (its text), Next, the folder page (the folder it
 * offers), then Cancel and Yes to the question whether to quit. Nothing is
 * installed. One line per page on standard output:
 *
 *   license: <the licence text's first line>|<found "GNU AFFERO GENERAL PUBLIC LICENSE": yes/no>
 *   folder: <the folder offered>
 *   ended: <the installer's exit code>
 *
 *   installer_pages.exe INSTALLER
 *
 * Exit code 0 when every page was found and the installer ended; 1 when a
 * page did not come within its time (the installer is then ended).
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* What a search looks for: a visible top-level window of the installer's
 * process, other than skip, with a visible descendant whose class begins
 * with child_class and, when needs_backslash, whose text holds a backslash
 * (a folder). */
typedef struct {
    DWORD process_id;
    HWND skip;
    const char *child_class;
    int needs_backslash;
    HWND top;
    HWND child;
} search;

static BOOL CALLBACK each_child(HWND window, LPARAM context) {
    search *s = (search *)context;
    char class_name[64], text[1024];
    GetClassNameA(window, class_name, sizeof class_name);
    if (!IsWindowVisible(window) || strncmp(class_name, s->child_class, strlen(s->child_class)) != 0) return TRUE;
    if (s->needs_backslash) {
        text[0] = '\0';
        SendMessageA(window, WM_GETTEXT, sizeof text, (LPARAM)text);
        if (strchr(text, '\\') == NULL) return TRUE;
    }
    s->child = window;
    return FALSE;
}

static BOOL CALLBACK each_top(HWND window, LPARAM context) {
    search *s = (search *)context;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != s->process_id || window == s->skip || !IsWindowVisible(window)) return TRUE;
    EnumChildWindows(window, each_child, context);
    if (s->child == NULL) return TRUE;
    s->top = window;
    return FALSE;
}

/* Waits up to 60 s for what the search describes (the installer may first
 * show other windows, such as its check of itself on a slow machine). */
static int wait_for(search *s) {
    int tries;
    for (tries = 0; tries < 600; ++tries) {
        s->top = s->child = NULL;
        EnumWindows(each_top, (LPARAM)s);
        if (s->top != NULL) return 1;
        Sleep(100);
    }
    return 0;
}

static void window_text(HWND window, char *text, size_t size) {
    text[0] = '\0';
    SendMessageA(window, WM_GETTEXT, (WPARAM)size, (LPARAM)text);
}

int main(int argc, char **argv) {
    static char text[200000];
    char command[MAX_PATH + 8], first_line[256];
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    HWND wizard, page;
    DWORD code = 0;
    size_t length;

    if (argc != 2) {
        fprintf(stderr, "usage: installer_pages INSTALLER\n");
        return 2;
    }
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    snprintf(command, sizeof command, "\"%s\"", argv[1]);
    if (!CreateProcessA(argv[1], command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "installer_pages: cannot start %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    /* NSIS's wizard is a dialog; its licence page holds a rich edit field. */
    {
        search licence = {process.dwProcessId, NULL, "RichEdit", 0, NULL, NULL};
        if (!wait_for(&licence)) goto timed_out;
        wizard = licence.top;
        page = licence.child;
    }
    {
        /* The page streams its text in after showing: up to 10 s for it. */
        int tries;
        for (tries = 0; tries < 100; ++tries) {
            window_text(page, text, sizeof text);
            if (strstr(text, "GNU AFFERO GENERAL PUBLIC LICENSE") != NULL) break;
            Sleep(100);
        }
    }
    length = strcspn(text, "\r\n");
    if (length >= sizeof first_line) length = sizeof first_line - 1;
    memcpy(first_line, text, length);
    first_line[length] = '\0';
    printf("license: %s|%s\n", first_line, strstr(text, "GNU AFFERO GENERAL PUBLIC LICENSE") != NULL ? "yes" : "no");

    /* Next; the folder page's edit field holds the folder offered. */
    SendMessageA(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(wizard, IDOK));
    {
        search folder = {process.dwProcessId, NULL, "Edit", 1, NULL, NULL};
        if (!wait_for(&folder)) goto timed_out;
        window_text(folder.child, text, 1024);
    }
    printf("folder: %s\n", text);

    /* Cancel, and Yes to the question whether to quit. */
    PostMessageA(wizard, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(wizard, IDCANCEL));
    {
        search question = {process.dwProcessId, wizard, "Button", 0, NULL, NULL};
        int tries;
        for (tries = 0; tries < 600; ++tries) {
            if (wait_for(&question) && GetDlgItem(question.top, IDYES) != NULL) break;
            Sleep(100);
        }
        if (tries == 600) goto timed_out;
        PostMessageA(question.top, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), (LPARAM)GetDlgItem(question.top, IDYES));
    }
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) goto timed_out;
    GetExitCodeProcess(process.hProcess, &code);
    printf("ended: %lu\n", code);
    return 0;

timed_out:
    fprintf(stderr, "installer_pages: a page did not come; the installer is ended\n");
    TerminateProcess(process.hProcess, 1);
    return 1;
}
