# Opens one mailto: link in the Quillmar compose page of the default browser.
param([string]$Link = '')

$config = Join-Path $env:APPDATA 'Quillmar\mailto-helper.txt'
if (-not (Test-Path $config)) { exit 1 }
$address = (Get-Content -Path $config -TotalCount 1).Trim().TrimEnd('/')
if (-not ($address -match '^https?://')) { exit 1 }
# Only mailto links are handed on, and only as one query value.
if (-not ($Link -match '^(?i)mailto:')) { $Link = 'mailto:' }
Start-Process ($address + '/compose?mailto=' + [uri]::EscapeDataString($Link))
