#!/usr/bin/env python3
"""Writes one C++ source holding the given files as string literals.

Usage: embed_files.py MANIFEST OUTPUT MTIME
MANIFEST has one "name<TAB>path" line per file; MTIME is the modification
time (seconds since the epoch) that every embedded file reports, fixed so
that the same inputs always give the same program.
"""

import hashlib
import sys

# Printable ASCII goes in as is; everything else as a three-digit octal
# escape, which cannot swallow the character after it. '?' is escaped so no
# two of them start a trigraph warning.
_PLAIN = {c for c in range(0x20, 0x7F)} - {ord('"'), ord('\\'), ord('?')}
_CHUNK = 100  # output columns per literal, roughly


def _literal_lines(data: bytes):
    line = []
    width = 0
    for b in data:
        if b in _PLAIN:
            piece = chr(b)
        elif b == 0x0A:
            piece = "\\n"
        elif b == 0x09:
            piece = "\\t"
        elif b == ord('"'):
            piece = '\\"'
        elif b == ord('\\'):
            piece = "\\\\"
        else:
            piece = "\\%03o" % b
        line.append(piece)
        width += len(piece)
        if b == 0x0A or width >= _CHUNK:
            yield '"' + "".join(line) + '"'
            line = []
            width = 0
    if line or not data:
        yield '"' + "".join(line) + '"'


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main() -> int:
    manifest, output, mtime = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files = {}
    with open(manifest, encoding="utf-8") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if not raw:
                continue
            name, path = raw.split("\t", 1)
            if name in files:
                print(f"embed_files: {name} is given twice", file=sys.stderr)
                return 1
            files[name] = path

    out = [
        "// Generated from the files under web/ and the front-end build; do not edit.",
        '#include "web/embedded.h"',
        "",
        "namespace quillmar::web::detail {",
        "namespace {",
        "",
    ]
    entries = []
    for i, name in enumerate(sorted(files)):
        with open(files[name], "rb") as f:
            data = f.read()
        # The quoted start of the content's SHA-256; its first eight digits
        # are also the version pages name the file by (web::assetURL).
        etag = '"' + hashlib.sha256(data).hexdigest()[:20] + '"'
        out.append(f"// {name}")
        out.append(f"constexpr char file{i}[] =")
        out.extend("    " + lit for lit in _literal_lines(data))
        out[-1] += ";"
        out.append("")
        entries.append(f"    {{{_quote(name)}, {{file{i}, {len(data)}}}, {_quote(etag)}}},")

    if entries:
        out.append("constexpr EmbeddedEntry entries[] = {")
        out.extend(entries)
        out.append("};")
        out.append("")
        out.append("}  // namespace")
        out.append("")
        out.append("const std::span<const EmbeddedEntry> embeddedEntries{entries};")
    else:
        out.append("}  // namespace")
        out.append("")
        out.append("const std::span<const EmbeddedEntry> embeddedEntries{};")
    out.append(f"const std::int64_t embeddedModifiedSeconds = {mtime};")
    out.append("")
    out.append("}  // namespace quillmar::web::detail")
    out.append("")

    text = "\n".join(out)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
