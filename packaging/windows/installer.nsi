; The per-user Windows installer of Quenbrastile (NSIS 3, 64-bit Unicode stub).
; packaging/windows/make-installer.cmake runs makensis on it with these definitions:
;   VERSION          the version this installer carries (Semantic Versioning text)
;   VERSION_NUMERIC  the same as four numbers a.b.c.d for the file's version resource
;   PROGRAM          the program file to install as quenbrastile.exe
;   LOADER           (optional) WebView2Loader.dll, installed beside the program
;   APP_ID           the application identifier, which names the uninstall entry and the
;                    user's data folder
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
;   %LOCALAPPDATA%\Programs\Quenbrastile\quenbrastile.exe, WebView2Loader.dll, uninstall.exe
;   Start menu (this user): Quenbrastile.lnk
;   HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\<APP_ID>: the uninstall entry
; The user's data (%APPDATA%\<APP_ID>: session, high-water record, window state, web data)
; belongs to the user and is never touched here, except for one file: when an update that the
; program started fails, the installer writes update-install-failure.json there and starts the
; version that was installed before, which reads the note and shows why (the Linux installer's
; update guard does the same).
;
; Exit status: 0 installed; 2 a malformed /PID=; 3 the program did not end in time or its files
; are held open by another program (nothing changed); 4 the files could not be written (nothing
; changed); 5 installed, but the new version could not be started; 6 another installation of
; Quenbrastile is running (nothing changed).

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
!define LOADER_FILE "WebView2Loader.dll"
!define FAILURE_NOTE "update-install-failure.json"
; How long an update waits for the running program to end, in milliseconds.
!define WAIT_LIMIT_MS 60000
!define SYNCHRONIZE 0x00100000
!define WAIT_OBJECT_0 0
!define ERROR_ALREADY_EXISTS 183
; MoveFileExW: MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
!define MOVEFILE_REPLACE_DURABLY 9
; The Microsoft Edge WebView2 Runtime's client key; its "pv" value is the installed version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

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

Var FailReason
Var ExeAside
!ifdef LOADER
Var LoaderAside
Var LoaderIn
!endif

; Ends the run with an exit code. With questions the user sees why; passive and silent runs
; ask nothing, so nobody would be there to close a message box: only the exit code tells.
; REASON is the word the failure note of an update records (see FailRun); "" writes none.
!macro Fail TEXT CODE REASON
  Push "${REASON}"
  Push "${TEXT}"
  Push ${CODE}
  Call FailRun
!macroend

; The uninstaller's failures: nothing to record, nothing to start.
!macro UnFail TEXT CODE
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

; Stack: the exit code, the sentence, the note's reason word. Shows the sentence (with
; questions only), and for an update that the program started also leaves the user with a
; program: the failure note for the version that was there, then that version is started again.
; The program has already ended when an update installs, so without this a refused update
; would leave nothing running and nothing said. Never returns.
Function FailRun
  Pop $R7
  Pop $R8
  Pop $R9
  ${If} $Passive != 1
    MessageBox MB_ICONSTOP "$R8" /SD IDOK
  ${EndIf}
  ${If} $Update == 1
  ${AndIf} $R9 != ""
    Push $R9
    Call WriteFailureNote
    Call StartInstalledVersion
  ${EndIf}
  SetErrorLevel $R7
  Quit
FunctionEnd

; Writes {"version":"<this installer's version>","reason":"<word on the stack>"} as
; %APPDATA%\<APP_ID>\update-install-failure.json, whole or not at all: a temporary file beside
; it named by this process's id, flushed, then moved over the note in one step.
Function WriteFailureNote
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 "$APPDATA\${APP_ID}"
  CreateDirectory "$1"
  System::Call 'kernel32::GetCurrentProcessId() i .r2'
  StrCpy $2 "$1\.${FAILURE_NOTE}.$2"
  ClearErrors
  FileOpen $3 "$2" w
  ${IfNot} ${Errors}
    FileWrite $3 '{"version":"${VERSION}","reason":"$0"}$\n'
    System::Call 'kernel32::FlushFileBuffers(p r3) i .r4'
    FileClose $3
    ${If} ${Errors}
    ${OrIf} $4 == 0
      Delete "$2"
    ${Else}
      System::Call 'kernel32::MoveFileExW(w r2, w "$1\${FAILURE_NOTE}", i ${MOVEFILE_REPLACE_DURABLY}) i .r4'
      ${If} $4 == 0
        Delete "$2"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Starts the installed program, if there is one, as the user would: from its folder, without
; arguments.
Function StartInstalledVersion
  ${If} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${PROGRAM_FILE}"'
  ${EndIf}
FunctionEnd

; One installation at a time for this user: a second one (an update the program started while
; the user runs an installer, or two updates) would replace the same files under the first.
; The mutex is held until this process ends.
Function TakeInstallLock
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Local\${APP_ID}.installer") p .r0 ?e'
  Pop $1
  ${If} $0 == 0
  ${OrIf} $1 == ${ERROR_ALREADY_EXISTS}
    !insertmacro Fail "Another installation of ${PRODUCT} is running. Wait for it to finish and try again." 6 "busy"
  ${EndIf}
FunctionEnd

; The program shows its web pages through the Microsoft Edge WebView2 Runtime, which most
; Windows computers have. Without it the program cannot start, so a person installing it is
; told so, and where to get it, before anything is installed; an installation without
; questions (silent, or the program's own passive update) is not held up: the program itself
; says the same when it starts without the runtime.
Function TellOfMissingWebView2
  ${If} $Passive == 1
  ${OrIf} ${Silent}
    Return
  ${EndIf}
  Call HasWebView2Runtime
  Pop $0
  ${If} $0 == 0
    MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime to show its windows, and it is not installed on this computer. Setup will install ${PRODUCT}; to start it, also install the runtime, free of charge from Microsoft:$\n${WEBVIEW2_PAGE}$\n$\nOpen that page now?" /SD IDNO IDNO +2
    ExecShell "open" "${WEBVIEW2_PAGE}"
  ${EndIf}
FunctionEnd

; Answers 1 when the Microsoft Edge WebView2 Runtime is installed, for all users (its 32-bit
; registry view, where the runtime registers itself on 64-bit Windows) or for this user; else 0.
; A missing "pv" value and "0.0.0.0" both mean the runtime is not there.
Function HasWebView2Runtime
  Push $0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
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
    !insertmacro Fail "${PRODUCT} is still running, so the update was not installed. Close ${PRODUCT} and try again." 3 "still-running"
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
    ; Only a person types a malformed /PID=: no program ended for this run, so nothing is
    ; recorded and nothing is started.
    !insertmacro Fail "${PRODUCT} setup: /PID= needs a process id (digits only)." 2 ""
  ${EndIf}
  Call TakeInstallLock
  Call WaitForProgram
  Call TellOfMissingWebView2
FunctionEnd

; Sets $FailReason to "no-space" when the drive of $INSTDIR has less room than this
; installation needs, else to "failed".
Function FindWriteFailureReason
  Push $0
  Push $1
  StrCpy $FailReason "failed"
  System::Call 'kernel32::GetDiskFreeSpaceExW(w "$INSTDIR", *l .r0, p 0, p 0) i .r1'
  ${If} $1 != 0
    SectionGetSize 0 $1
    System::Int64Op $1 * 1024
    Pop $1
    System::Int64Op $0 < $1
    Pop $1
    ${If} $1 == 1
      StrCpy $FailReason "no-space"
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Puts back what the swap below had changed: the new files go, the old ones return. (The
; program is renamed in last, so nothing fails after it.)
Function RollBack
  ${If} $ExeAside == 1
    Rename "$INSTDIR\${PROGRAM_FILE}.old" "$INSTDIR\${PROGRAM_FILE}"
  ${EndIf}
!ifdef LOADER
  ${If} $LoaderIn == 1
    Delete "$INSTDIR\${LOADER_FILE}"
  ${EndIf}
  ${If} $LoaderAside == 1
    Rename "$INSTDIR\${LOADER_FILE}.old" "$INSTDIR\${LOADER_FILE}"
  ${EndIf}
!endif
  Call RemoveStaged
FunctionEnd

Function RemoveStaged
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
!ifdef LOADER
  Delete "$INSTDIR\${LOADER_FILE}.new"
!endif
FunctionEnd

; Moves one installed file aside (<name>.old), answering 1 on the stack when it was moved, 0
; when there was none, and -1 when it is there but cannot be moved: a running program, or a
; virus scanner or Explorer holding it open without letting it be renamed.
Function SetAside
  Exch $0
  Push $1
  StrCpy $1 0
  ${If} ${FileExists} "$INSTDIR\$0"
    ClearErrors
    Rename "$INSTDIR\$0" "$INSTDIR\$0.old"
    ${If} ${Errors}
      StrCpy $1 -1
    ${Else}
      StrCpy $1 1
    ${EndIf}
  ${EndIf}
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

!define HELD_TEXT "${PRODUCT} could not be replaced because it is still running or another program is using its files. Close ${PRODUCT} and try again."
!define WRITE_TEXT "${PRODUCT} could not be installed in $INSTDIR."

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  StrCpy $ExeAside 0
!ifdef LOADER
  StrCpy $LoaderAside 0
  StrCpy $LoaderIn 0
!endif
  ; What an interrupted run may have left.
  Call RemoveStaged
  Delete "$INSTDIR\${PROGRAM_FILE}.old"
!ifdef LOADER
  Delete "$INSTDIR\${LOADER_FILE}.old"
!endif

  ; The new files go in under temporary names first, so a failed copy (a full disk) leaves the
  ; installed version whole.
  ClearErrors
  File "/oname=${PROGRAM_FILE}.new" "${PROGRAM}"
!ifdef LOADER
  File "/oname=${LOADER_FILE}.new" "${LOADER}"
!endif
  ${If} ${Errors}
    Call RemoveStaged
    Call FindWriteFailureReason
    !insertmacro Fail "${WRITE_TEXT}" 4 $FailReason
  ${EndIf}

  ; Then the swap, where every step can be undone: the old files are renamed aside, the new ones
  ; renamed in, and only then are the old ones deleted. Whatever step fails, the steps before it
  ; are rolled back, so the folder holds the old version or the new one, never neither. (Deleting
  ; the old program first would leave none when the rename after it fails.)
  Push "${PROGRAM_FILE}"
  Call SetAside
  Pop $ExeAside
  ${If} $ExeAside == -1
    StrCpy $ExeAside 0
    Call RollBack
    !insertmacro Fail "${HELD_TEXT}" 3 "failed"
  ${EndIf}
!ifdef LOADER
  Push "${LOADER_FILE}"
  Call SetAside
  Pop $LoaderAside
  ${If} $LoaderAside == -1
    StrCpy $LoaderAside 0
    Call RollBack
    !insertmacro Fail "${HELD_TEXT}" 3 "failed"
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${LOADER_FILE}.new" "$INSTDIR\${LOADER_FILE}"
  ${If} ${Errors}
    Call RollBack
    !insertmacro Fail "${WRITE_TEXT}" 4 "failed"
  ${EndIf}
  StrCpy $LoaderIn 1
!endif
  ClearErrors
  Rename "$INSTDIR\${PROGRAM_FILE}.new" "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    Call RollBack
    !insertmacro Fail "${WRITE_TEXT}" 4 "failed"
  ${EndIf}
  ; The new version is in place. An old file that cannot be deleted now (a scanner still reading
  ; it) is removed by the next installation or the uninstaller.
  Delete "$INSTDIR\${PROGRAM_FILE}.old"
!ifdef LOADER
  Delete "$INSTDIR\${LOADER_FILE}.old"
!endif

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
    !insertmacro UnFail "${PRODUCT} is still running. Close ${PRODUCT} and try again." 3
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$INSTDIR\${PROGRAM_FILE}.old"
  Delete "$INSTDIR\${LOADER_FILE}"
  Delete "$INSTDIR\${LOADER_FILE}.new"
  Delete "$INSTDIR\${LOADER_FILE}.old"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${UNINSTALLER_FILE}"
  RMDir "$INSTDIR"
SectionEnd
