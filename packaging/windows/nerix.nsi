; The Windows installer: nerix.exe, nerix-render.exe, Ghostscript's DLL and
; the client DLL in the folder the user picks, the C interface's header and
; import library beside them. Built by packaging/windows/CMakeLists.txt from
; the tree `cmake --install` of the Windows build stages:
;   makensis -DVERSION=2.3.0 -DSTAGE=<staged prefix> -DOUTFILE=<setup.exe> nerix.nsi
;
; "/S" installs silently, "/D=C:\Folder" (last on the command line, unquoted)
; picks the folder; the uninstaller takes "/S" too and then keeps the settings.
;
; The path is recorded by the installed nerix.exe itself in its setup mode
; ("-setup" skips the dialog), so that the registry holds exactly what the
; program records when a user runs it: one writer of "ExePath".
Unicode true
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "WinMessages.nsh"

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif

!define PRODUCT "Nerix"
!define SETTINGS_MAKER_KEY "Software\Velmora"
!define SETTINGS_KEY "${SETTINGS_MAKER_KEY}\Nerix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nerix"
; The machine's PATH, which a new console reads: "nerix-render" is found by
; name. App Paths serves the Run box and "start".
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define APP_PATHS_KEY "Software\Microsoft\Windows\CurrentVersion\App Paths\nerix-render.exe"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
; The settings live under HKEY_LOCAL_MACHINE, and so does the uninstall entry.
RequestExecutionLevel admin
; zlib: the installer is made again whenever a program changes, and zlib
; packs it in a quarter of LZMA's time (4 s against 16 s) for 7 % more bytes.
SetCompressor zlib
ShowInstDetails show

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The program is installed for every user of the machine, and so are its
; shortcut and its settings.
Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Nerix"
  SetOutPath "$INSTDIR"
  File "${STAGE}\bin\nerix.exe"
  ; A tree configured without the image libraries has no nerix-render.exe.
  !if /FileExists "${STAGE}\bin\nerix-render.exe"
    File "${STAGE}\bin\nerix-render.exe"
  !endif
  File "${STAGE}\bin\gsdll32.dll"
  File "${STAGE}\bin\nerix-client.dll"
  SetOutPath "$INSTDIR\include\nerix"
  File "${STAGE}\include\nerix\*.h"
  SetOutPath "$INSTDIR\lib"
  File "${STAGE}\lib\libnerix-client.dll.a"
  File "${STAGE}\lib\nerix-client.def"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Setup mode records the quoted path of the installed program.
  ExecWait '"$INSTDIR\nerix.exe" -setup' $0
  ${If} $0 != 0
    DetailPrint "nerix.exe -setup ended with $0"
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; Started with no argument, the program shows its settings dialog.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Nerix settings.lnk" "$INSTDIR\nerix.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nerix.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  WriteRegStr HKLM "${APP_PATHS_KEY}" "" "$INSTDIR\nerix-render.exe"
  WriteRegStr HKLM "${APP_PATHS_KEY}" "Path" "$INSTDIR"
  ; The folder goes at the end of the machine's PATH, once. NSIS strings
  ; hold ${NSIS_MAX_STRLEN} characters: a PATH that could not be read whole
  ; is never written back (it would be cut), only reported.
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  StrLen $1 "$0$INSTDIR"
  ${If} ${Errors}
  ${OrIf} $1 >= 1000
    DetailPrint "PATH left alone (too long to edit here): add $INSTDIR to it to run nerix-render by name"
  ${Else}
    ${WordReplace} "$0" ";$INSTDIR" "" "+" $1
    ${If} $1 == $0
    ${AndIf} $0 != "$INSTDIR"
      ${If} $0 == ""
        WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$INSTDIR"
      ${Else}
        WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$0;$INSTDIR"
      ${EndIf}
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\nerix.exe"
  Delete "$INSTDIR\nerix-render.exe"
  Delete "$INSTDIR\gsdll32.dll"
  Delete "$INSTDIR\nerix-client.dll"
  Delete "$INSTDIR\include\nerix\*.h"
  RMDir "$INSTDIR\include\nerix"
  RMDir "$INSTDIR\include"
  Delete "$INSTDIR\lib\libnerix-client.dll.a"
  Delete "$INSTDIR\lib\nerix-client.def"
  RMDir "$INSTDIR\lib"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: a file the user put there stays, and so does the folder.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\Nerix settings.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${APP_PATHS_KEY}"
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${IfNot} ${Errors}
    ${WordReplace} "$0" ";$INSTDIR" "" "+" $1
    ${If} $0 == "$INSTDIR"
      StrCpy $1 ""
    ${EndIf}
    ${If} $1 != $0
      WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$1"
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}

  ; The settings outlive the program unless the user says otherwise; a
  ; silent uninstall (/S) takes the default answer and keeps them.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Remove the Nerix settings (error logging, PDF level) as well?" /SD IDNO IDNO keep_settings
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKLM "${SETTINGS_MAKER_KEY}"
  keep_settings:
SectionEnd
