; Installer for the Windows package: the files of the zip under Program
; Files, a start-menu entry and an uninstaller. scripts/windows.sh passes
; VERSION, STAGE (the unpacked package) and OUTFILE.
; A 64-bit installer for 64-bit programs: it writes the 64-bit registry
; view and runs where no 32-bit Windows layer is present.
Target amd64-unicode
!include "MUI2.nsh"

Name "Quorrin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorrin"
InstallDirRegKey HKLM "Software\Quorrin" "InstallDir"
RequestExecutionLevel admin

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorrin"

Section "Quorrin"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Quorrin"
  CreateShortCut "$SMPROGRAMS\Quorrin\Quorrin.lnk" "$INSTDIR\quorrin.exe"
  CreateShortCut "$SMPROGRAMS\Quorrin\卸载 Quorrin.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "Software\Quorrin" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quorrin"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorrin.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's own files in %APPDATA%\Quorrin stay.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Quorrin\Quorrin.lnk"
  Delete "$SMPROGRAMS\Quorrin\卸载 Quorrin.lnk"
  RMDir "$SMPROGRAMS\Quorrin"
  RMDir /r "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Quorrin"
SectionEnd
