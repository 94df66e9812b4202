@echo off
rem Registers the Quillmar mailto helper for the current user (no admin rights).
setlocal EnableExtensions
set "HELPER=%~dp0open-mailto.ps1"
set "CONFIG=%APPDATA%\Quillmar"

set "ADDRESS="
set /p "ADDRESS=Address of your Quillmar (for example https://mail.example.com): "
if "%ADDRESS%"=="" (
  echo No address given; nothing was installed.
  exit /b 1
)
if not exist "%CONFIG%" mkdir "%CONFIG%"
> "%CONFIG%\mailto-helper.txt" echo %ADDRESS%

set "COMMAND=powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"%HELPER%\" \"%%1\""
set "KEY=HKCU\Software\Classes\QuillmarMailto"
reg add "%KEY%" /ve /d "URL:MailTo Protocol (Quillmar)" /f >nul || goto :failed
reg add "%KEY%" /v "URL Protocol" /d "" /f >nul || goto :failed
reg add "%KEY%\shell\open\command" /ve /d "%COMMAND%" /f >nul || goto :failed

set "APP=HKCU\Software\Quillmar\MailtoHelper\Capabilities"
reg add "%APP%" /v ApplicationName /d "Quillmar" /f >nul || goto :failed
reg add "%APP%" /v ApplicationDescription /d "Opens mailto: links in Quillmar" /f >nul || goto :failed
reg add "%APP%\URLAssociations" /v mailto /d QuillmarMailto /f >nul || goto :failed
reg add "HKCU\Software\RegisteredApplications" /v Quillmar /d "Software\Quillmar\MailtoHelper\Capabilities" /f >nul || goto :failed

echo Installed. Choose "Quillmar" for MAILTO in the window that opens.
start "" ms-settings:defaultapps
exit /b 0

:failed
echo Registration failed.
exit /b 1
