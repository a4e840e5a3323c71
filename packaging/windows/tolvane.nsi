; Tolvane's Windows installer (NSIS 3): the dialog, the flasher and the package builder, for
; the current user or for every user of the machine, with a Start-menu entry and an
; uninstaller listed under the installed programs.
;   makensis -DVERSION=0.1.0 -DSTAGEDIR=<folder of the programs> -DOUTFILE=<setup.exe> tolvane.nsi
; scripts/package-windows.sh builds the programs and calls it so; the version is the build's.
;
; Install mode: an administrator installs for all users (C:\Program Files\Tolvane, HKLM)
; unless a per-user installation is there already; anyone else installs for themselves
; (%LOCALAPPDATA%\Programs\Tolvane, HKCU). /AllUsers or /CurrentUser on the command line
; chooses; /S installs silently, /D=<folder> (last, unquoted) sets the folder.

Unicode true
; The programs are 64-bit, and so is the installer: no file-system or registry redirection.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | STAGEDIR | OUTFILE
  !error "usage: makensis -DVERSION=x.y.z -DSTAGEDIR=<folder of the programs> -DOUTFILE=<setup.exe> tolvane.nsi"
!endif

!define PRODUCT "Tolvane"
!define PUBLISHER "Quarnel Pty Ltd"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvane"
!define SHORTCUT "$SMPROGRAMS\Tolvane.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

; A version resource of four numbers: 0.1.0 is 0.1.0.0.
!searchparse /noerrors "${VERSION}.0.0.0" "" V1 "." V2 "." V3 "." V4 "."
VIProductVersion "${V1}.${V2}.${V3}.${V4}"
VIFileVersion "${V1}.${V2}.${V3}.${V4}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "Tolvane"
; An earlier per-user installation makes per-user the default, for administrators too.
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_FUNCTION InstallModeChosen
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${__FILEDIR__}/../../app/win32/tolvane.ico"
!define MUI_UNICON "${__FILEDIR__}/../../app/win32/tolvane.ico"
!define MUI_ABORTWARNING

!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) ${PUBLISHER}"

; The folder given with /D=, which MultiUser's defaults must not replace.
Var CommandLineDir

Function .onInit
  StrCpy $CommandLineDir $INSTDIR
  !insertmacro MULTIUSER_INIT
FunctionEnd

; Called whenever the mode is set: an installation of this mode is updated where it is.
Function InstallModeChosen
  ${If} $CommandLineDir != ""
    StrCpy $INSTDIR $CommandLineDir
  ${Else}
    ReadRegStr $0 SHCTX "${UNINST_KEY}" "InstallLocation"
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Tolvane" SecPrograms
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGEDIR}/tolvane.exe"
  File "${STAGEDIR}/tolvane-flash.exe"
  File "${STAGEDIR}/tolvane-mkimage.exe"
  File "${STAGEDIR}/README.txt"
  ; The trusted signing keys the release ships.
  SetOutPath "$INSTDIR\keys"
  File "${STAGEDIR}/keys/README.txt"
  File /nonfatal "${STAGEDIR}/keys/*.pub"
  ; The release catalogue's trusted root the release ships.
  SetOutPath "$INSTDIR\catalogue"
  File "${STAGEDIR}/catalogue/README.txt"
  File /nonfatal "${STAGEDIR}/catalogue/root.json"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\tolvane.exe" "" "$INSTDIR\tolvane.exe" 0 \
      SW_SHOWNORMAL "" "Update the firmware of a Quarnel debug device"

  ; SHCTX is HKLM for all users, HKCU for one. The mode switch makes the uninstaller remove
  ; this installation even where both kinds exist.
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\tolvane.exe,0"
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  ; The entry that names this folder is this installation's, whatever the default or the
  ; switch said.
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
  ${AndIf} $1 != $INSTDIR
    Call un.MultiUser.InstallMode.CurrentUser
  ${ElseIf} $1 == $INSTDIR
  ${AndIf} $0 != $INSTDIR
    Call un.MultiUser.InstallMode.AllUsers
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; A running program cannot be deleted: stop before the entry goes, so uninstalling again
  ; later finishes the job.
  ClearErrors
  Delete "$INSTDIR\tolvane.exe"
  Delete "$INSTDIR\tolvane-flash.exe"
  Delete "$INSTDIR\tolvane-mkimage.exe"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "A Tolvane program is still running. Close it and uninstall again." /SD IDOK
    Abort "A Tolvane program is still running."
  ${EndIf}
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\keys\README.txt"
  Delete "$INSTDIR\keys\*.pub"
  RMDir "$INSTDIR\keys"
  Delete "$INSTDIR\catalogue\README.txt"
  Delete "$INSTDIR\catalogue\root.json"
  RMDir "$INSTDIR\catalogue"
  Delete "${SHORTCUT}"
  DeleteRegKey SHCTX "${UNINST_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: the folder may hold the user's own files.
  RMDir "$INSTDIR"
SectionEnd
