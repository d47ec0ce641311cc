; An NSIS installer that installs fileop-hook.exe and runs it: "-i" once the files are in place,
; "-u" in the uninstaller before they go, each with ExecWait, checking its exit status (always 0:
; the hook prints nothing and swallows every failure). Build it in a folder that holds
; fileop-hook.exe:
;   makensis fileop.nsi
; ExecWait of a console program shows an empty console window while it runs; nsExec::Exec
; '"$INSTDIR\fileop-hook.exe" -i' (Pop $0 for the status) runs it without one. The hook waits up
; to 120 s per step while the server has not answered its handshake, then for the answer to
; QuitServer without limit. Run silently: fileop-setup.exe /S [/D=FOLDER]; the uninstaller
; copies itself away and returns at once unless run as uninstall.exe /S _?=FOLDER.
Unicode true
Name "oxcore file tools (example)"
OutFile "fileop-setup.exe"
InstallDir "$PROGRAMFILES\oxcore-fileop-example"
RequestExecutionLevel admin

Page directory
Page instfiles
UninstPage instfiles

Section "Install"
  SetOutPath "$INSTDIR"
  File "fileop-hook.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ClearErrors
  ExecWait '"$INSTDIR\fileop-hook.exe" -i' $0
  IfErrors failed
  IntCmp $0 0 done
failed:
  DetailPrint "fileop-hook -i failed ($0)"
  SetErrorLevel 2
  Abort
done:
SectionEnd

Section "Uninstall"
  ClearErrors
  ExecWait '"$INSTDIR\fileop-hook.exe" -u' $0
  IfErrors failed
  IntCmp $0 0 done
failed:
  DetailPrint "fileop-hook -u failed ($0)"
  SetErrorLevel 2
  Abort
done:
  Delete "$INSTDIR\fileop-hook.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
