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

typedef struct {
    DWORD process_id;
    const char *class_name; /* the class, or a prefix of its name for a child */
    HWND skip;              /* a window that does not count */
    HWND found;
} search;

static BOOL CALLBACK top_window(HWND window, LPARAM context) {
    search *s = (search *)context;
    DWORD owner = 0;
    char class_name[64];
    GetWindowThreadProcessId(window, &owner);
    if (owner != s->process_id || window == s->skip || !IsWindowVisible(window)) return TRUE;
    GetClassNameA(window, class_name, sizeof class_name);
    if (strcmp(class_name, s->class_name) != 0) return TRUE;
    s->found = window;
    return FALSE;
}

static BOOL CALLBACK child_window(HWND window, LPARAM context) {
    search *s = (search *)context;
    char class_name[64];
    GetClassNameA(window, class_name, sizeof class_name);
    if (!IsWindowVisible(window) || strncmp(class_name, s->class_name, strlen(s->class_name)) != 0) return TRUE;
    s->found = window;
    return FALSE;
}

/* The installer's visible top-level window of a class, waiting up to 30 s. */
static HWND wait_for_window(DWORD process_id, const char *class_name, HWND other_than) {
    int tries;
    for (tries = 0; tries < 300; ++tries) {
        search s = {process_id, class_name, other_than, NULL};
        EnumWindows(top_window, (LPARAM)&s);
        if (s.found != NULL) return s.found;
        Sleep(100);
    }
    return NULL;
}

/* A visible child of a class (a prefix of its name), waiting up to 30 s. */
static HWND wait_for_child(HWND parent, const char *class_name) {
    int tries;
    for (tries = 0; tries < 300; ++tries) {
        search s = {0, class_name, NULL, NULL};
        EnumChildWindows(parent, child_window, (LPARAM)&s);
        if (s.found != NULL) return s.found;
        Sleep(100);
    }
    return NULL;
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
    HWND wizard, page, question;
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
    /* NSIS's wizard is a dialog (#32770); its pages are inner dialogs. */
    wizard = wait_for_window(process.dwProcessId, "#32770", NULL);
    page = wizard != NULL ? wait_for_child(wizard, "RichEdit") : NULL;
    if (page == NULL) goto timed_out;
    Sleep(500); /* the page streams its text in after showing */
    window_text(page, text, sizeof text);
    length = strcspn(text, "\r\n");
    if (length >= sizeof first_line) length = sizeof first_line - 1;
    memcpy(first_line, text, length);
    first_line[length] = '\0';
    printf("license: %s|%s\n", first_line, strstr(text, "GNU AFFERO GENERAL PUBLIC LICENSE") != NULL ? "yes" : "no");

    SendMessageA(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(wizard, IDOK));
    /* The folder page: the one visible edit field, the folder offered. */
    {
        int tries;
        page = NULL;
        for (tries = 0; tries < 300 && page == NULL; ++tries) {
            HWND edit = wait_for_child(wizard, "Edit");
            if (edit != NULL) {
                window_text(edit, text, 1024);
                if (strchr(text, '\\') != NULL) page = edit;
            }
            if (page == NULL) Sleep(100);
        }
    }
    if (page == NULL) goto timed_out;
    printf("folder: %s\n", text);

    /* Cancel, and Yes to the question whether to quit. */
    PostMessageA(wizard, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(wizard, IDCANCEL));
    question = wait_for_window(process.dwProcessId, "#32770", wizard);
    if (question == NULL) goto timed_out;
    PostMessageA(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), (LPARAM)GetDlgItem(question, IDYES));
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) goto timed_out;
    GetExitCodeProcess(process.hProcess, &code);
    printf("ended: %lu\n", code);
    return 0;

timed_out:
    fprintf(stderr, "installer_pages: a page did not come; the installer is ended\n");
    TerminateProcess(process.hProcess, 1);
    return 1;
}
