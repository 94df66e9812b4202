#!/usr/bin/env python3
"""Writes the C++ table of Windows time-zone names to IANA zones.

Reads CLDR's windowsZones.xml (Debian's unicode-cldr-core) and keeps each
name's default mapping (territory 001). Usage: gen-windows-zones.py XML OUT.cpp
"""
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    xml_path, out_path = sys.argv[1], sys.argv[2]
    pairs = {}
    for zone in ET.parse(xml_path).getroot().iter("mapZone"):
        if zone.get("territory") != "001":
            continue
        name, iana = zone.get("other"), zone.get("type", "").split(" ")[0]
        if name and iana:
            pairs[name] = iana
    if len(pairs) < 100:
        print(f"gen-windows-zones: only {len(pairs)} zones in {xml_path}", file=sys.stderr)
        return 1
    def quote(s: str) -> str:
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = [
        "// Generated from CLDR windowsZones.xml by scripts/gen-windows-zones.py.",
        '#include "ics/windows_zones.h"',
        "",
        "namespace quillmar::ics {",
        "",
        "namespace {",
        "",
        "constexpr WindowsZone kTable[] = {",
    ]
    lines += [f"    {{{quote(k)}, {quote(v)}}}," for k, v in sorted(pairs.items())]
    lines += ["};", "", "}  // namespace", "",
              "const std::span<const WindowsZone> kCldrWindowsZones{kTable};", "",
              "}  // namespace quillmar::ics", ""]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
