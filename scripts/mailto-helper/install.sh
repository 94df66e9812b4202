#!/usr/bin/env bash
# macOS: copies the Quillmar mailto helper into ~/Applications and registers
# it with Launch Services; then choose it as the default mail reader
# (System Settings → General → Default Mail Reader, or Mail → Settings → General).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
app="Quillmar Mailto Helper.app"
dest="$HOME/Applications"
mkdir -p "$dest"
rm -rf "${dest:?}/$app"
cp -R "$here/$app" "$dest/"
chmod 755 "$dest/$app/Contents/MacOS/quillmar-mailto-helper"
lsregister=/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister
[[ -x $lsregister ]] && "$lsregister" -f "$dest/$app"
echo "Installed $dest/$app. Set it as the default mail reader to open mailto: links in Quillmar."
