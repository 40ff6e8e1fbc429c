; The Windows installer of Pendra (Modern UI): a welcome page, the choice between an install
; for all users (Program Files\Pendra, administrator) and one for the current user only
; (%LOCALAPPDATA%\Programs\Pendra, no administrator), the folder, the progress and a finish
; page that can start Pendra. It installs both programs and the README, a Start-menu entry, an
; uninstaller and its entry in the system's list of programs (HKLM or HKCU as installed).
;
;   makensis -DVERSION=1.03 -DSOURCE=<folder with pendra.exe and pendra-sync.exe>
;            -DICON=<pendra.ico> -DOUTFILE=<setup.exe> pendra.nsi
;
; Silent use: setup.exe /S [/CurrentUser | /AllUsers] [/D=folder]; the uninstaller takes
; /S too. Installing over an earlier version replaces the programs only: the settings files
; and the download archive (archive.db), wherever they are kept, stay as they are.
Target amd64-unicode
Unicode true

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pendra"
!define PENDRA_KEY "Software\Pendra"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "Pendra"
; An earlier install's folder and mode are found again (the key the first installers wrote).
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${PENDRA_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallDir"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${PENDRA_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallDir"
!include "MultiUser.nsh"
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

Name "Pendra ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "Pendra ${VERSION}"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\pendra.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Run Pendra"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "Pendra"
VIAddVersionKey "CompanyName" "Pendra"
VIAddVersionKey "FileDescription" "Pendra ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright 2026 the Pendra maintainers"

; Replacing or removing a program that runs fails half-way (its file is locked), so neither
; the install nor the uninstall starts while either program of this folder runs: the user is
; asked to close it and try again; a silent run gives up with exit status 2.
!macro PENDRA_WAIT_UNTIL_CLOSED UN
Function ${UN}WaitUntilClosed
    ${Do}
        StrCpy $R1 ""
        ${If} ${FileExists} "$INSTDIR\pendra.exe"
            ClearErrors
            FileOpen $R0 "$INSTDIR\pendra.exe" a
            ${If} ${Errors}
                StrCpy $R1 "pendra.exe"
            ${Else}
                FileClose $R0
            ${EndIf}
        ${EndIf}
        ${If} $R1 == ""
        ${AndIf} ${FileExists} "$INSTDIR\pendra-sync.exe"
            ClearErrors
            FileOpen $R0 "$INSTDIR\pendra-sync.exe" a
            ${If} ${Errors}
                StrCpy $R1 "pendra-sync.exe"
            ${Else}
                FileClose $R0
            ${EndIf}
        ${EndIf}
        ${If} $R1 == ""
            Return
        ${EndIf}
        DetailPrint "$R1 is running in $INSTDIR"
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "Pendra is running ($INSTDIR\$R1).$\r$\n$\r$\nClose it, then choose Retry." \
            /SD IDCANCEL IDRETRY again
        SetErrorLevel 2
        Quit
        again:
    ${Loop}
FunctionEnd
!macroend
!insertmacro PENDRA_WAIT_UNTIL_CLOSED ""
!insertmacro PENDRA_WAIT_UNTIL_CLOSED "un."

; MultiUser sets the folder of the chosen mode (or of the earlier install); a folder given
; with /D= comes first.
Var GivenFolder
Function .onInit
    StrCpy $GivenFolder $INSTDIR
    !insertmacro MULTIUSER_INIT
    ${If} $GivenFolder != ""
        StrCpy $INSTDIR $GivenFolder
    ${EndIf}
FunctionEnd

Section "Pendra"
    Call WaitUntilClosed
    SetOutPath "$INSTDIR"
    ; Only the programs and the README: the settings files and archive.db of an earlier
    ; version in this folder or in %APPDATA%\Pendra are left alone.
    File "${SOURCE}\pendra.exe"
    File "${SOURCE}\pendra-sync.exe"
    File "${SOURCE}\README.txt"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateDirectory "$SMPROGRAMS\Pendra"
    CreateShortcut "$SMPROGRAMS\Pendra\Pendra.lnk" "$INSTDIR\pendra.exe"
    CreateShortcut "$SMPROGRAMS\Pendra\Uninstall Pendra.lnk" "$INSTDIR\Uninstall.exe" "/$MultiUser.InstallMode"

    ; SHCTX is HKLM for all users, HKCU for the current user (MultiUser sets the context).
    WriteRegStr SHCTX "${PENDRA_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Pendra"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Pendra"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pendra.exe,0"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe" /$MultiUser.InstallMode'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /$MultiUser.InstallMode /S'
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
    ; In KiB: the installed files (not the settings or the archive beside them).
    SectionGetSize 0 $0
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The uninstaller removes the copy it belongs to: its own folder, with the registry of the
; install (all users or current user) whose InstallDir is that folder. Without such an
; install (a copied uninstaller) it keeps MultiUser's choice but never another folder.
Var OwnFolder
Function un.onInit
    StrCpy $OwnFolder $INSTDIR
    !insertmacro MULTIUSER_UNINIT
    ReadRegStr $0 HKCU "${PENDRA_KEY}" "InstallDir"
    ReadRegStr $1 HKLM "${PENDRA_KEY}" "InstallDir"
    ${If} $0 == $OwnFolder
        Call un.MultiUser.InstallMode.CurrentUser
    ${ElseIf} $1 == $OwnFolder
        Call un.MultiUser.InstallMode.AllUsers
    ${EndIf}
    StrCpy $INSTDIR $OwnFolder
FunctionEnd

Section "Uninstall"
    Call un.WaitUntilClosed
    Delete "$SMPROGRAMS\Pendra\Pendra.lnk"
    Delete "$SMPROGRAMS\Pendra\Uninstall Pendra.lnk"
    RMDir "$SMPROGRAMS\Pendra"
    Delete "$INSTDIR\pendra.exe"
    Delete "$INSTDIR\pendra-sync.exe"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\Uninstall.exe"
    ; Not removed when it still holds the user's files.
    RMDir "$INSTDIR"
    ; The registry of this install only: another install (the other mode) keeps its own.
    ReadRegStr $0 SHCTX "${PENDRA_KEY}" "InstallDir"
    ${If} $0 == $INSTDIR
        DeleteRegKey SHCTX "${UNINSTALL_KEY}"
        DeleteRegValue SHCTX "${PENDRA_KEY}" "InstallDir"
        DeleteRegKey /ifempty SHCTX "${PENDRA_KEY}"
    ${EndIf}
SectionEnd
