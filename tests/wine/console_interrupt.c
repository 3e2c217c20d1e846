/* Ctrl+C in a console, as a user presses it: starts a program in this
 * console, waits until its session folder holds the document, and sends
 * CTRL_C_EVENT to every process of the console (this one keeps running).
 *
 *   console_interrupt.exe TEMP_FOLDER PROGRAM [ARGUMENT...]
 *
 * TEMP_FOLDER becomes the TEMP and TMP of the program (Wine sets both from the
 * prefix's registry). Prints the program's exit code; the exit code is 0 when
 * the event was sent and the program ended within 60 s, else 1. Needs a
 * console: under Wine, a terminal (`script`) gives one.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static BOOL WINAPI KeepRunning(DWORD event) {
    (void)event;
    return TRUE;
}

/* True once a nerix-session-* folder in the temporary folder holds the
 * document (a PDF is run from there). */
static int DocumentInSessionFolder(const char *temp) {
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA folder;
    HANDLE search;
    int found = 0;
    snprintf(pattern, sizeof pattern, "%s\\nerix-session-*", temp);
    search = FindFirstFileA(pattern, &folder);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        char document[MAX_PATH];
        snprintf(document, sizeof document, "%s\\%s\\document.pdf", temp, folder.cFileName);
        if (GetFileAttributesA(document) != INVALID_FILE_ATTRIBUTES) found = 1;
    } while (!found && FindNextFileA(search, &folder));
    FindClose(search);
    return found;
}

int main(int argc, char **argv) {
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    char *command;
    DWORD code = 0;
    int waited;

    if (argc < 3) {
        fprintf(stderr, "usage: console_interrupt TEMP_FOLDER PROGRAM [ARGUMENT...]\n");
        return 1;
    }
    /* The rest of this program's own command line, as it was written. */
    command = strstr(GetCommandLineA(), argv[1]);
    if (command == NULL) return 1;
    command += strlen(argv[1]);
    while (*command == ' ' || *command == '"') ++command;
    if (command[-1] == '"') --command;
    SetEnvironmentVariableA("TEMP", argv[1]);
    SetEnvironmentVariableA("TMP", argv[1]);
    SetConsoleCtrlHandler(KeepRunning, TRUE);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        printf("cannot start the program: %lu\n", GetLastError());
        return 1;
    }
    for (waited = 0; waited < 30000 && !DocumentInSessionFolder(argv[1]); waited += 20) {
        if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) break;
    }
    /* The interpreter is at work on the document by now. */
    Sleep(300);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        printf("cannot send Ctrl+C: %lu\n", GetLastError());
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        printf("the program did not end\n");
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit code %lu\n", code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
