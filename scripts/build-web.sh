#!/usr/bin/env bash
# Builds the generated browser files into OUT (default build/web-gen):
# OUT/static/js/{htmx,marked}.min.js and purify.js copied from the npm packages and
# OUT/static/css/tailwind.css compiled from web/static/css/tailwind-source.css.
# Runs `npm ci` first when node_modules is missing or older than the lock
# file; after that nothing here needs the network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/web-gen}
case $out in /*) ;; *) out=$PWD/$out ;; esac
cd "$root"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-web: $tool not found; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done

# Several build folders may run this at once: one at a time, so that no npm ci
# replaces node_modules under a running stylesheet build.
exec 9<package-lock.json
flock 9
stamp=node_modules/.qm-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules || ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  echo "build-web: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi


# Writes to a temporary file and replaces the target only when the bytes
# differ, so an unchanged result does not trigger a rebuild of what embeds it.
install_if_changed() {
  local tmp=$1 dest=$2
  if [[ -f $dest ]] && cmp -s "$tmp" "$dest"; then
    rm -f "$tmp"
    touch "$dest"
  else
    mv -f "$tmp" "$dest"
  fi
}

mkdir -p "$out/static/js" "$out/static/css"
copy_vendor() {
  local src=$1 name=$2
  cp "$src" "$out/static/js/$name.tmp"
  install_if_changed "$out/static/js/$name.tmp" "$out/static/js/$name"
}
copy_vendor node_modules/htmx.org/dist/htmx.min.js htmx.min.js
copy_vendor node_modules/marked/marked.min.js marked.min.js
# DOMPurify's plain build: Chromium runs the package's minified one about
# three times slower over a long note, with the same output.
copy_vendor node_modules/dompurify/dist/purify.js purify.js

css_tmp=$out/static/css/tailwind.css.tmp
BROWSERSLIST_IGNORE_OLD_DATA=1 node_modules/.bin/tailwindcss \
  -c tailwind.config.js -i web/static/css/tailwind-source.css -o "$css_tmp" --minify 2>"$out/tailwind.log" || {
  cat "$out/tailwind.log" >&2
  exit 1
}
install_if_changed "$css_tmp" "$out/static/css/tailwind.css"
