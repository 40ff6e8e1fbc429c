; The Windows installer of Pendra: both programs in Program Files\Pendra, a Start-menu entry
; for the window, an uninstaller and its entry in the system's list of programs.
;
;   makensis -DVERSION=1.03 -DSOURCE=<folder with pendra.exe and pendra-sync.exe> -DOUTFILE=<setup.exe> pendra.nsi
Target amd64-unicode
!include "MUI2.nsh"

Name "Pendra ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Pendra"
InstallDirRegKey HKLM "Software\Pendra" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pendra"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Pendra"
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File "${SOURCE}\pendra.exe"
    File "${SOURCE}\pendra-sync.exe"
    File "${SOURCE}\README.txt"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateDirectory "$SMPROGRAMS\Pendra"
    CreateShortcut "$SMPROGRAMS\Pendra\Pendra.lnk" "$INSTDIR\pendra.exe"
    CreateShortcut "$SMPROGRAMS\Pendra\Uninstall Pendra.lnk" "$INSTDIR\Uninstall.exe"
    WriteRegStr HKLM "Software\Pendra" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Pendra"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pendra.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    Delete "$SMPROGRAMS\Pendra\Pendra.lnk"
    Delete "$SMPROGRAMS\Pendra\Uninstall Pendra.lnk"
    RMDir "$SMPROGRAMS\Pendra"
    Delete "$INSTDIR\pendra.exe"
    Delete "$INSTDIR\pendra-sync.exe"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "Software\Pendra"
SectionEnd
