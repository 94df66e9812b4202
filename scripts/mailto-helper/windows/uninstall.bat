@echo off
rem Removes what install.bat registered for the current user.
setlocal EnableExtensions
reg delete "HKCU\Software\Classes\QuillmarMailto" /f >nul 2>&1
reg delete "HKCU\Software\Quillmar\MailtoHelper" /f >nul 2>&1
reg delete "HKCU\Software\RegisteredApplications" /v Quillmar /f >nul 2>&1
del "%APPDATA%\Quillmar\mailto-helper.txt" >nul 2>&1
echo The Quillmar mailto helper is removed.
exit /b 0
