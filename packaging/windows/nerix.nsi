; The Windows installer: nerix.exe, nerix-render.exe, Ghostscript's DLL and
; the client DLL in the folder the user picks, the C interface's header and
; import library beside them, the licences, notices and source offer, the
; documents and the C example. Built by packaging/windows/CMakeLists.txt from
; the trees `cmake --install` of the Windows builds stages:
;   makensis -DVERSION=2.3.0 -DSTAGE=<32-bit staged prefix>
;            [-DSTAGE64=<64-bit staged prefix>] -DOUTFILE=<setup.exe> nerix.nsi
; With STAGE64 the installer puts the 64-bit build in place on 64-bit
; Windows (gsdll64.dll for gsdll32.dll, in the 64-bit Program Files), and the
; 32-bit build everywhere else.
;
; "/S" installs silently, "/D=C:\Folder" (last on the command line, unquoted)
; picks the folder; without it a new version goes where the last one is
; (upgrade in place). The uninstaller takes "/S" too and then keeps the
; settings.
;
; The path is recorded by the installed nerix.exe itself in its setup mode
; ("-setup" skips the dialog), so that the registry holds exactly what the
; program records when a user runs it: one writer of "ExePath".
Unicode true
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "WinMessages.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif

!define PRODUCT "Nerix"
!define PUBLISHER "Velmora"
!define URL "https://www.velmora.example"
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
; A later install goes where the last one went, unless /D= says otherwise:
; an upgrade replaces the files in place instead of leaving the first install
; behind. The entry is in the 32-bit registry view, which this 32-bit
; installer reads, whichever build it installed.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
; The settings live under HKEY_LOCAL_MACHINE, and so does the uninstall entry.
RequestExecutionLevel admin
; zlib: the installer is made again whenever a program changes, and zlib
; packs it in a quarter of LZMA's time (4 s against 16 s) for 7 % more bytes.
SetCompressor zlib
ShowInstDetails show

; The installer's own version block.
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Velmora Nerix"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "Nerix ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) Velmora. Licensed under the GNU Affero General Public License, version 3 or later."

!define MUI_ABORTWARNING
; The AGPL asks nothing of whoever only runs the program, so the page informs
; and moves on with Next instead of asking for an agreement.
!define MUI_LICENSEPAGE_TEXT_TOP "Nerix and the Ghostscript interpreter are free software under the GNU Affero General Public License."
!define MUI_LICENSEPAGE_TEXT_BOTTOM "You need not accept this licence to use Nerix; it grants you the right to share and change it. The licences of every component are installed in the licenses folder."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licenses\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The program is installed for every user of the machine, and so are its
; shortcut and its settings.
Function .onInit
  SetShellVarContext all
  !ifdef STAGE64
    ; A first install on 64-bit Windows goes into the 64-bit Program Files;
    ; a folder given with /D= or from an earlier install stays.
    ${If} ${RunningX64}
      ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
      ${If} $0 == ""
      ${AndIf} $INSTDIR == "$PROGRAMFILES\${PRODUCT}"
        StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
      ${EndIf}
    ${EndIf}
  !endif
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

; The 64-bit nerix.exe reads its settings in the 64-bit registry view; the
; 32-bit one read them in the 32-bit view. Installed over a 32-bit build,
; the 64-bit build takes the settings along: each one the 64-bit view lacks is
; copied from the 32-bit view (the flags as numbers, the interpreter's
; arguments as text), so that an upgrade keeps what the user chose.
!ifdef STAGE64
  !macro CarryFlag NAME
    SetRegView 32
    ClearErrors
    ReadRegDWORD $1 HKLM "${SETTINGS_KEY}" "${NAME}"
    ${IfNot} ${Errors}
      SetRegView 64
      ClearErrors
      ReadRegDWORD $2 HKLM "${SETTINGS_KEY}" "${NAME}"
      ${If} ${Errors}
        WriteRegDWORD HKLM "${SETTINGS_KEY}" "${NAME}" $1
      ${EndIf}
    ${EndIf}
  !macroend
  !macro CarryText NAME
    SetRegView 32
    ClearErrors
    ReadRegStr $1 HKLM "${SETTINGS_KEY}" "${NAME}"
    ${IfNot} ${Errors}
      SetRegView 64
      ClearErrors
      ReadRegStr $2 HKLM "${SETTINGS_KEY}" "${NAME}"
      ${If} ${Errors}
        WriteRegStr HKLM "${SETTINGS_KEY}" "${NAME}" $1
      ${EndIf}
    ${EndIf}
  !macroend
  Function CarrySettingsTo64
    !insertmacro CarryFlag "EnableLogging"
    !insertmacro CarryFlag "Acrobat-PDF-1.3"
    !insertmacro CarryText "arg.1"
    !insertmacro CarryText "arg.2"
    !insertmacro CarryText "arg.3"
    SetRegView default
  FunctionEnd
!endif

; One architecture's staged tree into $INSTDIR.
!macro InstallBuild STAGE_DIR GSDLL
  SetOutPath "$INSTDIR"
  File "${STAGE_DIR}\bin\nerix.exe"
  ; A tree configured without the image libraries has no nerix-render.exe.
  !if /FileExists "${STAGE_DIR}\bin\nerix-render.exe"
    File "${STAGE_DIR}\bin\nerix-render.exe"
  !endif
  File "${STAGE_DIR}\bin\${GSDLL}"
  File "${STAGE_DIR}\bin\nerix-client.dll"
  SetOutPath "$INSTDIR\include\nerix"
  File "${STAGE_DIR}\include\nerix\*.h"
  SetOutPath "$INSTDIR\lib"
  File "${STAGE_DIR}\lib\libnerix-client.dll.a"
  File "${STAGE_DIR}\lib\nerix-client.def"
  SetOutPath "$INSTDIR\licenses"
  File /r "${STAGE_DIR}\licenses\*"
  SetOutPath "$INSTDIR\doc"
  File "${STAGE_DIR}\doc\*.md"
  SetOutPath "$INSTDIR\examples"
  File "${STAGE_DIR}\examples\render_pages.c"
!macroend

Section "Nerix"
  !ifdef STAGE64
    ${If} ${RunningX64}
      !insertmacro InstallBuild "${STAGE64}" gsdll64.dll
      ; An upgrade of a 32-bit install leaves no interpreter of the other kind.
      Delete "$INSTDIR\gsdll32.dll"
    ${Else}
      !insertmacro InstallBuild "${STAGE}" gsdll32.dll
      Delete "$INSTDIR\gsdll64.dll"
    ${EndIf}
  !else
    !insertmacro InstallBuild "${STAGE}" gsdll32.dll
    Delete "$INSTDIR\gsdll64.dll"
  !endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !ifdef STAGE64
    ${If} ${RunningX64}
      Call CarrySettingsTo64
    ${EndIf}
  !endif

  ; Setup mode records the quoted path of the installed program (a 64-bit
  ; nerix.exe in the 64-bit registry view, where it reads its settings).
  ExecWait '"$INSTDIR\nerix.exe" -setup' $0
  ${If} $0 != 0
    DetailPrint "nerix.exe -setup ended with $0"
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; Started with no argument, the program shows its settings dialog, which
  ; writes HKEY_LOCAL_MACHINE: the shortcut runs it as administrator (the
  ; link's SLDF_RUNAS_USER flag, bit 0x20 of its byte 0x15). nerix.exe itself
  ; asks for no rights (asInvoker), as client programs start it unelevated.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Nerix settings.lnk" "$INSTDIR\nerix.exe"
  ClearErrors
  FileOpen $0 "$SMPROGRAMS\${PRODUCT}\Nerix settings.lnk" a
  ${IfNot} ${Errors}
    FileSeek $0 0x15 SET
    FileReadByte $0 $1
    IntOp $1 $1 | 0x20
    FileSeek $0 0x15 SET
    FileWriteByte $0 $1
    FileClose $0
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nerix.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${URL}"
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
  ; In KiB, what "Apps and features" shows as the size.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\nerix.exe"
  Delete "$INSTDIR\nerix-render.exe"
  Delete "$INSTDIR\gsdll32.dll"
  Delete "$INSTDIR\gsdll64.dll"
  Delete "$INSTDIR\nerix-client.dll"
  Delete "$INSTDIR\include\nerix\*.h"
  RMDir "$INSTDIR\include\nerix"
  RMDir "$INSTDIR\include"
  Delete "$INSTDIR\lib\libnerix-client.dll.a"
  Delete "$INSTDIR\lib\nerix-client.def"
  RMDir "$INSTDIR\lib"
  ; The licences folder by its components' folders, not as a whole: a
  ; folder the user picked may hold other things.
  Delete "$INSTDIR\licenses\LICENSE.txt"
  Delete "$INSTDIR\licenses\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\licenses\SOURCE-OFFER.txt"
  !macro RemoveLicenseFolder FOLDER
    Delete "$INSTDIR\licenses\${FOLDER}\*"
    RMDir "$INSTDIR\licenses\${FOLDER}"
  !macroend
  ; One per component (build-gsdll.sh, build-mingw-libs.sh, the toolchain's
  ; runtimes in packaging/windows/CMakeLists.txt).
  !insertmacro RemoveLicenseFolder ghostscript
  !insertmacro RemoveLicenseFolder jbig2dec
  !insertmacro RemoveLicenseFolder freetype
  !insertmacro RemoveLicenseFolder lcms2
  !insertmacro RemoveLicenseFolder openjpeg
  !insertmacro RemoveLicenseFolder libjpeg-turbo
  !insertmacro RemoveLicenseFolder libpng
  !insertmacro RemoveLicenseFolder zlib
  !insertmacro RemoveLicenseFolder libtiff
  !insertmacro RemoveLicenseFolder mingw-w64
  !insertmacro RemoveLicenseFolder gcc
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\doc\README.md"
  Delete "$INSTDIR\doc\protocol.md"
  Delete "$INSTDIR\doc\wine.md"
  RMDir "$INSTDIR\doc"
  Delete "$INSTDIR\examples\render_pages.c"
  RMDir "$INSTDIR\examples"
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
  ; silent uninstall (/S) takes the default answer and keeps them. The 64-bit
  ; build keeps them in the 64-bit registry view.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Remove the Nerix settings (error logging, PDF level) as well?" /SD IDNO IDNO keep_settings
    !ifdef STAGE64
      ${If} ${RunningX64}
        SetRegView 64
      ${EndIf}
    !endif
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKLM "${SETTINGS_MAKER_KEY}"
    SetRegView default
  keep_settings:
SectionEnd
