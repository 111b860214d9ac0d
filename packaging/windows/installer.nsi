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
; A malformed "/PID=" refuses the run: waiting for the wrong process, or for none, would
; replace a program that is still running.
Function ReadSwitches
  ${GetParameters} $R0
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $WaitPid ""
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
        StrCpy $R4 $R3 "" 5
        Call CheckDigits
        StrCpy $WaitPid $R4
      ${EndIf}
    ${EndIf}
  ${Loop}
FunctionEnd

; $R4 must be 1 to 10 decimal digits.
Function CheckDigits
  StrLen $R5 $R4
  ${If} $R5 < 1
  ${OrIf} $R5 > 10
    Goto bad
  ${EndIf}
  StrCpy $R6 0
  ${Do}
    ${If} $R6 >= $R5
      Return
    ${EndIf}
    StrCpy $R7 $R4 1 $R6
    Push $R7
    Call IsDigit
    Pop $R9
    ${If} $R9 != 1
      Goto bad
    ${EndIf}
    IntOp $R6 $R6 + 1
  ${Loop}
  bad:
  MessageBox MB_ICONSTOP "${PRODUCT} setup: /PID= needs a process id (digits only)." /SD IDOK
  SetErrorLevel 2
  Quit
FunctionEnd

; Answers 1 when the character on the stack is a decimal digit, else 0.
Function IsDigit
  Exch $0
  ${If} $0 == "0"
  ${OrIf} $0 == "1"
  ${OrIf} $0 == "2"
  ${OrIf} $0 == "3"
  ${OrIf} $0 == "4"
  ${OrIf} $0 == "5"
  ${OrIf} $0 == "6"
  ${OrIf} $0 == "7"
  ${OrIf} $0 == "8"
  ${OrIf} $0 == "9"
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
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
    MessageBox MB_ICONSTOP "${PRODUCT} is still running, so the update was not installed. Close ${PRODUCT} and try again." /SD IDOK
    SetErrorLevel 3
    Quit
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
    MessageBox MB_ICONSTOP "${PRODUCT} could not be installed in $INSTDIR." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  ClearErrors
  Delete "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    Delete "$INSTDIR\${PROGRAM_FILE}.new"
    MessageBox MB_ICONSTOP "${PRODUCT} is still running, so it was not replaced. Close ${PRODUCT} and try again." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Rename "$INSTDIR\${PROGRAM_FILE}.new" "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "${PRODUCT} could not be installed in $INSTDIR." /SD IDOK
    SetErrorLevel 4
    Quit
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
    MessageBox MB_ICONSTOP "${PRODUCT} is still running. Close ${PRODUCT} and try again." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${UNINSTALLER_FILE}"
  RMDir "$INSTDIR"
SectionEnd
