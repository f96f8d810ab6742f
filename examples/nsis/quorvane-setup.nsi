; A setup program that fetches its payload with quorvane-fetch.exe: what the README's integration
; section asks of a setup program, with plain Win32 calls through the System plug-in.
;
;   makensis -DPAYLOAD_SHA256=<digest> -DRELEASE_URL=<url> -DFETCH_EXE=<quorvane-fetch.exe>
;            -DOUTFILE=<setup.exe> quorvane-setup.nsi
;
; PAYLOAD_SHA256 is the digest of the payload this setup program installs (lowercase hex): it
; names the cache directory, %ProgramData%\Quorvane\InstallerCache\<digest>. RELEASE_URL is the
; payload's address, https://<host>/releases/Quorvane/<version>/<digest>.7z: the embedded program
; must have been built for exactly that one, which --validate-url-only tells before anything else.
; FETCH_EXE is embedded and runs from the installer's private plug-ins folder.
;
; Flow: the download page creates the cancel event, starts quorvane-fetch.exe hidden in a job
; that ends it with the installer, and follows status.txt until the program ends; Cancel on that
; page signals the event and waits for the program's last record. status.txt is read only once
; the program has printed on its stdout (a pipe of ours, drained on every poll): before that the
; file may be an earlier run's, or not the program's at all. Its stderr goes to a file of ours:
; the one line that names what failed. The section then acts on the exit status: 0 copies
; payload.7z into the install folder and runs --cleanup; 2 and 3 keep the partial download, so the
; next start resumes it (3 also offers to try again at once); 4 runs --cleanup; 5 shows the
; program's own reason; 6 means the embedded program was built for another release. A silent
; install (/S) runs the same steps from the section, and never retries.
;
; Options for tests only (a real setup program has no need of them):
;   /TEST-CANCEL-AT=BYTES
;       signal the cancel event once status.txt shows "downloading" with at least BYTES done, as
;       a user pressing Cancel would
;   /TEST-FIRST-EVENT-NAME=NAME
;       try NAME as the cancel event's first name, as if someone else had taken the random one
;   /TEST-RETRIES=N
;       in a silent run, answer the first N offers to try again after a network failure with
;       Retry, as a user would
;   /TEST-RESULT=FILE
;       write the outcome to FILE: "exit=", "record=" and "message=" lines (the program's exit
;       status, the last record of this run, the message the installer showed or, in a silent
;       run, would have shown)

Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin

!ifndef PAYLOAD_SHA256 | RELEASE_URL | FETCH_EXE | OUTFILE
!error "define PAYLOAD_SHA256, RELEASE_URL, FETCH_EXE and OUTFILE (makensis -D...)"
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include TextFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh

Name "Quorvane"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorvane"
ShowInstDetails show

; Win32 constants by their names; the values are the SDK's.
!define /ifndef GENERIC_READ 0x80000000
!define /ifndef GENERIC_WRITE 0x40000000
!define FILE_SHARE_ALL 7  ; FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
!define /ifndef FILE_SHARE_READ 1
!define /ifndef OPEN_EXISTING 3
!define /ifndef CREATE_ALWAYS 2
!define /ifndef FILE_ATTRIBUTE_NORMAL 0x80
!define /ifndef FILE_ATTRIBUTE_DIRECTORY 0x10
!define /ifndef FILE_ATTRIBUTE_REPARSE_POINT 0x400
!define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
!define FILE_TYPE_DISK 1
!define HANDLE_FLAG_INHERIT 1
!define STARTF_USESTDHANDLES 0x100
!define CREATE_NO_WINDOW 0x08000000
!define CREATE_SUSPENDED 4
!define JobObjectExtendedLimitInformation 9
!define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x2000
!define CREATE_NEW_PROCESS_GROUP 0x200
!define ERROR_ALREADY_EXISTS 183
!define SDDL_REVISION_1 1
!define BCRYPT_USE_SYSTEM_PREFERRED_RNG 2
!define WM_NOTIFY_OUTER_NEXT 0x408
!define /ifndef WAIT_TIMEOUT 258

; Only SYSTEM and Administrators may open or signal the cancel event.
!define CANCEL_EVENT_SDDL "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)"
!define CANCEL_EVENT_PREFIX "Local\QuorvaneDownloadCancel-"
; A random name that someone else created first is theirs; a few fresh names, then give up.
!define CANCEL_EVENT_TRIES 5
!define POLL_MS 100

Var Fetch          ; quorvane-fetch.exe, extracted into $PLUGINSDIR
Var CacheDir
Var StatusPath
Var StderrPath     ; the program's stderr: its one line on a failed run
Var Event
Var EventName
Var Process
Var Job            ; holds the program: closing it, or the installer's end, ends the program
Var StdoutRead     ; our end of the program's stdout, drained on every poll
Var Running        ; 1 while the program runs
Var SeenOutput     ; 1 once this run printed: status.txt then holds this run's records
Var Record         ; the last record of this run
Var Phase
Var Done
Var Total
Var Code
Var ExitStatus     ; empty until the program ended; "start" when it could not be started
Var StartError
Var ReleaseChecked ; 1 once the program said it downloads RELEASE_URL
Var Reason         ; the program's stderr line
Var Message
Var Failed         ; 1 when the install cannot go on
Var CancelSent
Var TestCancelAt
Var TestFirstEventName
Var TestRetries
Var TestResult
Var Bar
Var Label

Page directory
Page custom DownloadPageCreate
Page instfiles

Function .onInit
    SetShellVarContext all
    ; %ProgramData% as the known folder, not the environment variable a caller may have changed.
    StrCpy $CacheDir "$APPDATA\Quorvane\InstallerCache\${PAYLOAD_SHA256}"
    StrCpy $StatusPath "$CacheDir\status.txt"
    StrCpy $Running 0
    StrCpy $ExitStatus ""
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/TEST-CANCEL-AT=" $TestCancelAt
    ${If} ${Errors}
        StrCpy $TestCancelAt ""
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/TEST-FIRST-EVENT-NAME=" $TestFirstEventName
    ${If} ${Errors}
        StrCpy $TestFirstEventName ""
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/TEST-RETRIES=" $TestRetries
    ${If} ${Errors}
        StrCpy $TestRetries 0
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/TEST-RESULT=" $TestResult
    ${If} ${Errors}
        StrCpy $TestResult ""
    ${EndIf}
    ; The cache directory is for SYSTEM and Administrators only: without those rights the
    ; program could only fail with exit status 5.
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "admin"
        StrCpy $Message "This setup program must be run as an administrator."
        Call WriteResult
        MessageBox MB_ICONSTOP "$Message" /SD IDOK
        SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
        Quit
    ${EndIf}
    ; The program runs from the installer's own temporary folder, which only this user can write,
    ; and is deleted with it.
    InitPluginsDir
    File "/oname=$PLUGINSDIR\quorvane-fetch.exe" "${FETCH_EXE}"
    StrCpy $Fetch "$PLUGINSDIR\quorvane-fetch.exe"
FunctionEnd

; A new random name in $0: the prefix and 32 hexadecimal digits from the system's generator.
; Uses only $R0-$R6, which its caller does not hold.
Function RandomEventName
    System::Call "*(l 0, l 0) p .R0"
    System::Call "bcrypt::BCryptGenRandom(p 0, p R0, i 16, i ${BCRYPT_USE_SYSTEM_PREFERRED_RNG}) i .R1"
    System::Call "*$R0(i .R2, i .R3, i .R4, i .R5)"
    System::Free $R0
    StrCpy $0 ""
    ${If} $R1 <> 0
        Return
    ${EndIf}
    StrCpy $0 "${CANCEL_EVENT_PREFIX}"
    ${ForEach} $R1 2 5 + 1
        ${Select} $R1
        ${Case} 2
            StrCpy $R0 $R2
        ${Case} 3
            StrCpy $R0 $R3
        ${Case} 4
            StrCpy $R0 $R4
        ${CaseElse}
            StrCpy $R0 $R5
        ${EndSelect}
        ; Each 32-bit word as two 16-bit halves, so that its sign never reaches the digits.
        IntOp $R6 $R0 >> 16
        IntOp $R6 $R6 & 0xFFFF
        IntOp $R0 $R0 & 0xFFFF
        IntFmt $R6 "%04x" $R6
        IntFmt $R0 "%04x" $R0
        StrCpy $0 "$0$R6$R0"
    ${Next}
FunctionEnd

; Creates the cancel event, manual-reset and not signalled, in $Event; empty with $StartError set
; when that fails.
Function CreateCancelEvent
    StrCpy $Event ""
    System::Call "advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w '${CANCEL_EVENT_SDDL}', i ${SDDL_REVISION_1}, *p .r6, p 0) i .r0 ?e"
    Pop $1
    ${If} $0 = 0
        StrCpy $StartError "cannot build the cancel event's security descriptor (error $1)"
        Return
    ${EndIf}
    ; SECURITY_ATTRIBUTES, laid out for 64-bit: nLength, padding, the descriptor, not inherited.
    System::Call "*(i 24, i 0, p r6, i 0, i 0) p .r7"
    ${For} $8 1 ${CANCEL_EVENT_TRIES}
        Call RandomEventName
        ${If} $8 = 1
        ${AndIf} $TestFirstEventName != ""
            StrCpy $0 $TestFirstEventName
        ${EndIf}
        ${If} $0 == ""
            StrCpy $StartError "no random bytes for the cancel event's name"
            ${Break}
        ${EndIf}
        StrCpy $9 $0
        System::Call "kernel32::CreateEventW(p r7, i 1, i 0, w r9) p .r0 ?e"
        Pop $1
        ${If} $0 = 0
            StrCpy $StartError "cannot create the cancel event (error $1)"
            ${Break}
        ${EndIf}
        ${If} $1 = ${ERROR_ALREADY_EXISTS}
            ; Someone else's event, which they could signal or watch: never ours to use.
            System::Call "kernel32::CloseHandle(p r0)"
            StrCpy $StartError "every cancel event name tried already existed"
            ${Continue}
        ${EndIf}
        StrCpy $Event $0
        StrCpy $StartError ""
        ${Break}
    ${Next}
    System::Free $7
    System::Call "kernel32::LocalFree(p r6)"
    ${If} $Event != ""
        StrCpy $EventName $9
    ${EndIf}
FunctionEnd

; Starts quorvane-fetch.exe without a window: stdout into a pipe of ours, stderr into a file of
; ours. Sets $Running, or $ExitStatus "start" with $StartError.
Function StartFetch
    StrCpy $Record ""
    StrCpy $Phase ""
    StrCpy $Code ""
    StrCpy $Reason ""
    StrCpy $SeenOutput 0
    StrCpy $CancelSent 0
    StrCpy $ExitStatus ""
    ; A program built for another payload would be turned away from this cache directory with a
    ; local failure (code 161); asked first, it says plainly that it is the wrong build.
    ${If} $ReleaseChecked != 1
        nsExec::Exec '"$Fetch" --validate-url-only ${RELEASE_URL}'
        Pop $0
        ${If} $0 == 6
            StrCpy $ExitStatus 6
            Return
        ${ElseIf} $0 != 0
            StrCpy $StartError "cannot run $Fetch ($0)"
            StrCpy $ExitStatus "start"
            Return
        ${EndIf}
        StrCpy $ReleaseChecked 1
    ${EndIf}
    Call CreateCancelEvent
    ${If} $Event == ""
        StrCpy $ExitStatus "start"
        Return
    ${EndIf}
    StrCpy $StderrPath "$PLUGINSDIR\fetch-stderr.txt"
    ; Inheritable handles for the child's stdout and stderr; our end of the pipe is not.
    System::Call "*(i 24, i 0, p 0, i 1, i 0) p .r9"
    System::Call "kernel32::CreatePipe(*p .r1, *p .r2, p r9, i 65536) i .r0 ?e"
    Pop $3
    ${If} $0 = 0
        System::Free $9
        StrCpy $StartError "cannot create a pipe for the program's output (error $3)"
        Goto failed
    ${EndIf}
    System::Call "kernel32::SetHandleInformation(p r1, i ${HANDLE_FLAG_INHERIT}, i 0)"
    StrCpy $StdoutRead $1
    StrCpy $5 $StderrPath
    System::Call "kernel32::CreateFileW(w r5, i ${GENERIC_WRITE}, i ${FILE_SHARE_READ}, p r9, i ${CREATE_ALWAYS}, i ${FILE_ATTRIBUTE_NORMAL}, p 0) p .r3 ?e"
    Pop $4
    System::Free $9
    ${If} $3 = -1
        System::Call "kernel32::CloseHandle(p r2)"
        StrCpy $StartError "cannot create $StderrPath (error $4)"
        Goto failed
    ${EndIf}
    ; STARTUPINFOW for 64-bit: cb, padding, three strings, eight DWORDs (dwFlags last), two
    ; WORDs, padding, lpReserved2, then the standard handles (no input).
    System::Call "*(i 104, i 0, p 0, p 0, p 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0, i ${STARTF_USESTDHANDLES}, &i2 0, &i2 0, i 0, p 0, p 0, p r2, p r3) p .r4"
    ; PROCESS_INFORMATION: hProcess, hThread, the two ids.
    System::Call "*(p 0, p 0, i 0, i 0) p .r5"
    StrCpy $6 '"$Fetch" --cache-dir "$CacheDir" --status "$StatusPath" --cancel-event $EventName'
    ; A setup program that is torn down takes the download with it (its files stay for a resume),
    ; rather than leave it running unseen to turn the next start away as a second instance.
    System::Call "kernel32::CreateJobObjectW(p 0, p 0) p .r7"
    StrCpy $Job $7
    ; JOBOBJECT_EXTENDED_LIMIT_INFORMATION for 64-bit, 144 bytes: LimitFlags at offset 16.
    System::Call "*(l 0, l 0, i ${JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE}, i 0, l 0, l 0, i 0, i 0, l 0, i 0, i 0, l 0, l 0, l 0, l 0, l 0, l 0, l 0, l 0, l 0, l 0) p .r9"
    System::Call "kernel32::SetInformationJobObject(p r7, i ${JobObjectExtendedLimitInformation}, p r9, i 144) i .r0 ?e"
    Pop $8
    System::Free $9
    ${If} $7 = 0
    ${OrIf} $0 = 0
        System::Call "kernel32::CloseHandle(p r2)"
        System::Call "kernel32::CloseHandle(p r3)"
        System::Free $4
        System::Free $5
        StrCpy $StartError "cannot create a job for the program (error $8)"
        Goto failed
    ${EndIf}
    ; Its own process group and no window; it only ends early through the event. Suspended
    ; until it is in the job.
    StrCpy $8 $Fetch
    System::Call "kernel32::CreateProcessW(w r8, w r6, p 0, p 0, i 1, i ${CREATE_NO_WINDOW}|${CREATE_NEW_PROCESS_GROUP}|${CREATE_SUSPENDED}, p 0, p 0, p r4, p r5) i .r0 ?e"
    Pop $7
    ; The child holds its own copies; ours would keep the pipe open after it ends.
    System::Call "kernel32::CloseHandle(p r2)"
    System::Call "kernel32::CloseHandle(p r3)"
    System::Call "*$5(p .r1, p .r2)"
    System::Free $4
    System::Free $5
    ${If} $0 = 0
        StrCpy $StartError "cannot start $Fetch (error $7)"
        Goto failed
    ${EndIf}
    StrCpy $Process $1
    System::Call "kernel32::AssignProcessToJobObject(p $Job, p r1) i .r0 ?e"
    Pop $7
    ${If} $0 = 0
        System::Call "kernel32::TerminateProcess(p r1, i 1)"
        System::Call "kernel32::CloseHandle(p r2)"
        StrCpy $StartError "cannot put the program into its job (error $7)"
        Goto failed
    ${EndIf}
    System::Call "kernel32::ResumeThread(p r2)"
    System::Call "kernel32::CloseHandle(p r2)"
    StrCpy $Running 1
    Return
failed:
    Call CloseFetchHandles
    StrCpy $ExitStatus "start"
FunctionEnd

Function CloseFetchHandles
    ${If} $StdoutRead != ""
        System::Call "kernel32::CloseHandle(p $StdoutRead)"
        StrCpy $StdoutRead ""
    ${EndIf}
    ${If} $Process != ""
        System::Call "kernel32::CloseHandle(p $Process)"
        StrCpy $Process ""
    ${EndIf}
    ${If} $Job != ""
    ${AndIf} $Job != 0
        System::Call "kernel32::CloseHandle(p $Job)"
    ${EndIf}
    StrCpy $Job ""
    ; Kept until the program has ended: the name must not become free for someone else to take
    ; while the program may still open it.
    ${If} $Event != ""
        System::Call "kernel32::CloseHandle(p $Event)"
        StrCpy $Event ""
    ${EndIf}
FunctionEnd

; Reads whatever the program printed, without blocking. stdout carries status records only, so
; any byte means the program holds the cache directory and writes status.txt for this run.
Function DrainStdout
    ${If} $StdoutRead == ""
        Return
    ${EndIf}
    System::Alloc 4096
    Pop $1
    ${Do}
        System::Call "kernel32::PeekNamedPipe(p $StdoutRead, p 0, i 0, p 0, *i 0 r2, p 0) i .r0"
        ${If} $0 = 0
        ${OrIf} $2 = 0
            ${Break}
        ${EndIf}
        ${If} $2 > 4096
            StrCpy $2 4096
        ${EndIf}
        System::Call "kernel32::ReadFile(p $StdoutRead, p r1, i r2, *i 0 r3, p 0) i .r0"
        ${If} $0 = 0
        ${OrIf} $3 = 0
            ${Break}
        ${EndIf}
        StrCpy $SeenOutput 1
    ${Loop}
    System::Free $1
FunctionEnd

; The record in status.txt into $Record, $Phase, $Done, $Total and $Code. The file is replaced by a
; rename: opened with full sharing and closed at once, so the rename never waits for us; not
; through a link, and only a plain file is read.
Function ReadStatusFile
    StrCpy $6 $StatusPath
    System::Call "kernel32::CreateFileW(w r6, i ${GENERIC_READ}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i ${FILE_FLAG_OPEN_REPARSE_POINT}, p 0) p .r0"
    ${If} $0 = -1
        Return
    ${EndIf}
    StrCpy $4 ""
    System::Call "kernel32::GetFileType(p r0) i .r1"
    ; BY_HANDLE_FILE_INFORMATION is 52 bytes; its attributes come first.
    System::Call "*(&v52) p .r2"
    System::Call "kernel32::GetFileInformationByHandle(p r0, p r2) i .r3"
    System::Call "*$2(i .r5)"
    System::Free $2
    IntOp $6 $5 & ${FILE_ATTRIBUTE_DIRECTORY}
    IntOp $5 $5 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    IntOp $5 $5 | $6
    ${If} $1 = ${FILE_TYPE_DISK}
    ${AndIf} $3 <> 0
    ${AndIf} $5 = 0
        ; A record is one short line; a zeroed buffer keeps what was read terminated.
        System::Call "*(&v256) p .r2"
        System::Call "kernel32::ReadFile(p r0, p r2, i 255, *i 0 r3, p 0) i .r1"
        System::Call "*$2(&m256 .r4)"
        System::Free $2
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r0)"
    ${TrimNewLines} $4 $4
    ${WordFind} $4 "|" "#" $1
    StrCpy $2 $4 13
    ${If} $2 != "FAC_PROGRESS|"
    ${OrIf} $1 != 7
        Return
    ${EndIf}
    StrCpy $Record $4
    ${WordFind} $4 "|" "+2" $Phase
    ${WordFind} $4 "|" "+3" $Done
    ${WordFind} $4 "|" "+4" $Total
    ${WordFind} $4 "|" "+7" $Code
FunctionEnd

; One look at the running program: its output, its record, the test's cancel, its end.
Function PollFetch
    Call DrainStdout
    ${If} $SeenOutput = 1
        Call ReadStatusFile
    ${EndIf}
    ${If} $TestCancelAt != ""
    ${AndIf} $CancelSent = 0
    ${AndIf} $Phase == "downloading"
        System::Int64Op $Done >= $TestCancelAt
        Pop $0
        ${If} $0 = 1
            Call RequestCancel
        ${EndIf}
    ${EndIf}
    System::Call "kernel32::WaitForSingleObject(p $Process, i 0) i .r0"
    ${If} $0 = ${WAIT_TIMEOUT}
        Return
    ${EndIf}
    System::Call "kernel32::GetExitCodeProcess(p $Process, *i 0 r1) i .r0"
    StrCpy $ExitStatus $1
    Call DrainStdout
    ${If} $SeenOutput = 1
        Call ReadStatusFile
    ${EndIf}
    Call CloseFetchHandles
    ClearErrors
    FileOpen $0 $StderrPath r
    ${IfNot} ${Errors}
        FileRead $0 $Reason
        FileClose $0
        ${TrimNewLines} $Reason $Reason
    ${EndIf}
    StrCpy $Running 0
FunctionEnd

Function RequestCancel
    System::Call "kernel32::SetEvent(p $Event)"
    StrCpy $CancelSent 1
FunctionEnd

; After the program ended: a network failure may be tried again at once, if the user wants.
; Restarts the program (and sets $Running) when so.
Function OfferRetry
    ${If} $ExitStatus != 3
        Return
    ${EndIf}
    ${If} ${Silent}
    ${AndIf} $TestRetries > 0
        IntOp $TestRetries $TestRetries - 1
        Call StartFetch
        Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The download failed (network, code $Code).$\r$\nWhat has been downloaded is kept. Try again now?" /SD IDCANCEL IDCANCEL done
    Call StartFetch
done:
FunctionEnd

Function ShowProgress
    ${If} $Total != ""
    ${AndIf} $Total != 0
        System::Int64Op $Done * 100
        Pop $0
        System::Int64Op $0 / $Total
        Pop $0
        SendMessage $Bar ${PBM_SETPOS} $0 0
        System::Int64Op $Done / 1048576
        Pop $1
        System::Int64Op $Total / 1048576
        Pop $2
        ${NSD_SetText} $Label "$Phase: $1 of $2 MiB ($0%)"
    ${EndIf}
FunctionEnd

Function DownloadPageCreate
    ${If} $ExitStatus != ""
        Abort  ; already downloaded (or failed): on Back and Next again, nothing more to do
    ${EndIf}
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0u 0u 100% 12u "Starting the download..."
    Pop $Label
    ${NSD_CreateProgressBar} 0u 16u 100% 12u ""
    Pop $Bar
    SendMessage $Bar ${PBM_SETRANGE32} 0 100
    ; Back and Next wait for the program's end; Cancel stays, and cancels through the event.
    GetDlgItem $0 $HWNDPARENT 1
    EnableWindow $0 0
    GetDlgItem $0 $HWNDPARENT 3
    EnableWindow $0 0
    Call StartFetch
    ${NSD_CreateTimer} DownloadPageTimer ${POLL_MS}
    nsDialogs::Show
FunctionEnd

Function DownloadPageTimer
    ${If} $Running = 1
        Call PollFetch
        Call ShowProgress
    ${EndIf}
    ${If} $Running = 0
        Call OfferRetry
    ${EndIf}
    ${If} $Running = 0
        ${NSD_KillTimer} DownloadPageTimer
        GetDlgItem $0 $HWNDPARENT 1
        EnableWindow $0 1
        SendMessage $HWNDPARENT ${WM_NOTIFY_OUTER_NEXT} 1 0
    ${EndIf}
FunctionEnd

Function .onUserAbort
    ${If} $Running = 1
        MessageBox MB_YESNO|MB_ICONQUESTION "Stop the download? What has been downloaded is kept for the next start." IDYES +2
        Abort
        Call RequestCancel
        ${NSD_SetText} $Label "Cancelling..."
        ; The page stays until the program has written its last record and ended.
        Abort
    ${EndIf}
FunctionEnd

; The outcome for the test that asked for it.
Function WriteResult
    ${If} $TestResult == ""
        Return
    ${EndIf}
    FileOpen $0 $TestResult w
    FileWrite $0 "exit=$ExitStatus$\r$\n"
    FileWrite $0 "record=$Record$\r$\n"
    FileWrite $0 "message=$Message$\r$\n"
    FileClose $0
FunctionEnd

Function Cleanup
    nsExec::ExecToStack '"$Fetch" --cleanup "$CacheDir"'
    Pop $0
    Pop $1
    ${If} $0 != 0
        DetailPrint "The download cache stays at $CacheDir: --cleanup ended with $0 $1"
    ${EndIf}
FunctionEnd

Section "Payload"
    ${If} ${Silent}
        Call StartFetch
        ${DoWhile} $Running = 1
            Sleep ${POLL_MS}
            Call PollFetch
            ${If} $Running = 0
                Call OfferRetry
            ${EndIf}
        ${Loop}
    ${EndIf}

    StrCpy $Failed 1
    ${Select} $ExitStatus
    ${Case} 0
        SetOutPath $INSTDIR
        ClearErrors
        CopyFiles /SILENT "$CacheDir\payload.7z" "$INSTDIR\payload.7z"
        ${If} ${Errors}
            StrCpy $Message "Cannot copy $CacheDir\payload.7z to $INSTDIR."
        ${Else}
            StrCpy $Failed 0
            StrCpy $Message "The payload is downloaded and verified: $INSTDIR\payload.7z."
            Call Cleanup
        ${EndIf}
    ${Case} 2
        StrCpy $Message "The download was cancelled. What has been downloaded is kept: the next start of this setup program goes on from there."
    ${Case} 3
        StrCpy $Message "The download failed: the network or the release host (code $Code). What has been downloaded is kept: the next start goes on from there."
    ${Case} 4
        ; What came does not verify: start the next attempt from nothing.
        StrCpy $Message "The downloaded payload does not verify (code $Code) and has been removed. Please start the setup program again."
        Call Cleanup
    ${Case} 5
        ${If} $Reason == ""
            StrCpy $Reason "exit status 5"
            ${If} $Code != ""
                StrCpy $Reason "exit status 5, code $Code"
            ${EndIf}
        ${EndIf}
        StrCpy $Message "The download cannot run on this computer: $Reason"
    ${Case} 6
        StrCpy $Message "This setup program carries a download program built for another release: it does not download ${RELEASE_URL} (exit status 6)."
    ${Case} start
        StrCpy $Message "The download cannot start: $StartError."
    ${CaseElse}
        StrCpy $Message "The download program ended unexpectedly (exit status $ExitStatus)."
    ${EndSelect}

    DetailPrint $Message
    Call WriteResult
    ${If} $Failed = 1
        ${If} $ExitStatus == 2
            MessageBox MB_ICONINFORMATION $Message /SD IDOK
        ${Else}
            MessageBox MB_ICONSTOP $Message /SD IDOK
        ${EndIf}
        Abort
    ${EndIf}
SectionEnd
