; The per-user Windows installer of Quenbrastile (NSIS 3, 64-bit Unicode stub).
; packaging/windows/make-installer.cmake runs makensis on it with these definitions:
;   VERSION          the version this installer carries (Semantic Versioning text)
;   VERSION_NUMERIC  the same as four numbers a.b.c.d for the file's version resource
;   PROGRAM          the program file to install as quenbrastile.exe
;   APP_ID           the application identifier, which names the uninstall entry
;   ICON             the installer's and uninstaller's icon
;   OUTFILE          where the installer is written
;
;   quenbrastile_<version>_x64-setup.exe                 install for this user, with questions
;   quenbrastile_<version>_x64-setup.exe /S              install for this user, silently
;   quenbrastile_<version>_x64-setup.exe /P /UPDATE /PID=<id>
;       what the running program starts to update itself: passive (progress only, no
;       questions); wait for process <id> to end, install, start the new version
;   uninstall.exe [/S]                                    remove the program; the user's data stays
;
; Layout, no administrator rights needed:
;   %LOCALAPPDATA%\Programs\Quenbrastile\quenbrastile.exe, uninstall.exe
;   Start menu (this user): Quenbrastile.lnk
;   HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\<APP_ID>: the uninstall entry
; The user's data (%APPDATA%\<APP_ID>: session, high-water record, window state, web data)
; belongs to the user and is never touched here.

!ifndef VERSION | VERSION_NUMERIC | PROGRAM | APP_ID | ICON | OUTFILE
  !error "installer.nsi needs VERSION, VERSION_NUMERIC, PROGRAM, APP_ID, ICON and OUTFILE"
!endif

Unicode true
; The default x86 stub does not run where only the 64-bit loader exists (wine64); the program
; itself is 64-bit only, so the installer is too.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!define PRODUCT "Quenbrastile"
!define PROGRAM_FILE "quenbrastile.exe"
!define UNINSTALLER_FILE "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; How long an update waits for the running program to end, in milliseconds.
!define WAIT_LIMIT_MS 60000
!define SYNCHRONIZE 0x00100000
!define WAIT_OBJECT_0 0

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update goes where the installed version is, also when the user chose another folder.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION_NUMERIC}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Quenbrastile"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var Passive
Var Update
Var WaitPid
Var BadPid

; Ends the run with an exit code. With questions the user sees why; passive and silent runs
; ask nothing, so nobody would be there to close a message box: only the exit code tells.
!macro Fail TEXT CODE
  ${If} $Passive != 1
    MessageBox MB_ICONSTOP "${TEXT}" /SD IDOK
  ${EndIf}
  SetErrorLevel ${CODE}
  Quit
!macroend

; Passive installations show the progress page alone.
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassiveMode
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_FILE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassiveMode
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function SkipInPassiveMode
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Reads the installer's own switches, each a whole word: "/P" (passive), "/UPDATE", and
; "/PID=<digits>". NSIS's GetOptions matches prefixes ("/P" would also find "/PID=1"), so the
; words are compared here one by one. Words NSIS itself reads (/S, /NCRC, /D=...) pass.
; A malformed "/PID=" sets $BadPid: waiting for the wrong process, or for none, would replace a
; program that is still running, so .onInit refuses the run.
Function ReadSwitches
  ${GetParameters} $R0
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $WaitPid ""
  StrCpy $BadPid 0
  ${Do}
    ; Skip blanks, then take the word up to the next blank.
    ${Do}
      StrCpy $R1 $R0 1
      ${If} $R1 != " "
        ${Break}
      ${EndIf}
      StrCpy $R0 $R0 "" 1
    ${Loop}
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    StrCpy $R2 0
    ${Do}
      StrCpy $R1 $R0 1 $R2
      ${If} $R1 == " "
      ${OrIf} $R1 == ""
        ${Break}
      ${EndIf}
      IntOp $R2 $R2 + 1
    ${Loop}
    StrCpy $R3 $R0 $R2
    StrCpy $R0 $R0 "" $R2

    ${If} $R3 == "/P"
      StrCpy $Passive 1
    ${ElseIf} $R3 == "/UPDATE"
      StrCpy $Update 1
    ${Else}
      StrCpy $R4 $R3 5
      ${If} $R4 == "/PID="
        StrCpy $WaitPid $R3 "" 5
        Push $WaitPid
        Call IsProcessId
        Pop $R4
        ${If} $R4 != 1
          StrCpy $BadPid 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${Loop}
FunctionEnd

; Answers 1 when the text on the stack is 1 to 10 decimal digits, else 0.
Function IsProcessId
  Exch $0
  Push $1
  Push $2
  StrLen $1 $0
  ${If} $1 < 1
  ${OrIf} $1 > 10
    StrCpy $0 0
  ${Else}
    ${Do}
      IntOp $1 $1 - 1
      ${If} $1 < 0
        StrCpy $0 1
        ${Break}
      ${EndIf}
      StrCpy $2 $0 1 $1
      Push $2
      Call IsDigit
      Pop $2
      ${If} $2 != 1
        StrCpy $0 0
        ${Break}
      ${EndIf}
    ${Loop}
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Answers 1 when the character on the stack is one of 0 to 9, else 0. (LogicLib's string
; order follows the locale's collation, which places other digit characters among these.)
Function IsDigit
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    StrCpy $2 "0123456789" 1 $1
    ${If} $2 == ""
      StrCpy $0 0
      ${Break}
    ${EndIf}
    ${If} $0 S== $2
      StrCpy $0 1
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Waits for the program that started this update to end. A process that is already gone (or a
; number that names none) needs no waiting. One that is still running after the limit leaves
; the installation as it is.
Function WaitForProgram
  ${If} $WaitPid == ""
    Return
  ${EndIf}
  System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i $WaitPid) p .r0'
  ${If} $0 == 0
    Return
  ${EndIf}
  System::Call 'kernel32::WaitForSingleObject(p r0, i ${WAIT_LIMIT_MS}) i .r1'
  System::Call 'kernel32::CloseHandle(p r0)'
  ${If} $1 != ${WAIT_OBJECT_0}
    !insertmacro Fail "${PRODUCT} is still running, so the update was not installed. Close ${PRODUCT} and try again." 3
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call ReadSwitches
  ${If} $Update == 1
    ; An update never asks: the user chose it in the program.
    StrCpy $Passive 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  ${If} $BadPid == 1
    !insertmacro Fail "${PRODUCT} setup: /PID= needs a process id (digits only)." 2
  ${EndIf}
  Call WaitForProgram
FunctionEnd

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; The new program goes in under a temporary name first and replaces the old one only when it
  ; is complete, so a failed copy (a full disk, a program still running) leaves the installed
  ; version whole.
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  ClearErrors
  File "/oname=${PROGRAM_FILE}.new" "${PROGRAM}"
  ${If} ${Errors}
    Delete "$INSTDIR\${PROGRAM_FILE}.new"
    !insertmacro Fail "${PRODUCT} could not be installed in $INSTDIR." 4
  ${EndIf}
  ClearErrors
  Delete "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    Delete "$INSTDIR\${PROGRAM_FILE}.new"
    !insertmacro Fail "${PRODUCT} is still running, so it was not replaced. Close ${PRODUCT} and try again." 3
  ${EndIf}
  Rename "$INSTDIR\${PROGRAM_FILE}.new" "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    !insertmacro Fail "${PRODUCT} could not be installed in $INSTDIR." 4
  ${EndIf}

  WriteUninstaller "$INSTDIR\${UNINSTALLER_FILE}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM_FILE}" "" "$INSTDIR\${PROGRAM_FILE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${PROGRAM_FILE}$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\${UNINSTALLER_FILE}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\${UNINSTALLER_FILE}$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Update == 1
    ; The new version starts as the user's own program, from its folder.
    SetOutPath "$INSTDIR"
    ClearErrors
    Exec '"$INSTDIR\${PROGRAM_FILE}"'
    ${If} ${Errors}
      SetErrorLevel 5
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Removes exactly what the installer put there: never the folder's other contents (the user
; may have chosen a folder that holds more) and never the user's data.
Section "Uninstall"
  SetShellVarContext current
  ClearErrors
  Delete "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    !insertmacro Fail "${PRODUCT} is still running. Close ${PRODUCT} and try again." 3
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${UNINSTALLER_FILE}"
  RMDir "$INSTDIR"
SectionEnd
