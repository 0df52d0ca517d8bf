#!/usr/bin/python3
"""Checks the macOS Info.plist template of the bundle, which only a Mac reads.

Usage: check_info_plist.py TEMPLATE BUNDLE_SOURCE BUNDLE_ID VERSION

The template is filled as CMake fills it for a BUNDLE target, then read as a
property list: it must describe a loadable bundle whose executable and
principal class are the exporter's and whose identifier is both BUNDLE_ID and
the export queue's label in BUNDLE_SOURCE.
"""
import plistlib
import re
import sys


def main(template, source, bundle_id, version):
    values = {
        "MACOSX_BUNDLE_EXECUTABLE_NAME": "ZVArtboardExporter",
        "MACOSX_BUNDLE_GUI_IDENTIFIER": bundle_id,
        "MACOSX_BUNDLE_BUNDLE_NAME": "ZVArtboardExporter",
        "MACOSX_BUNDLE_SHORT_VERSION_STRING": version,
        "MACOSX_BUNDLE_BUNDLE_VERSION": version,
    }
    text = open(template, encoding="utf-8").read()
    unknown = sorted(set(re.findall(r"\$\{(\w+)\}", text)) - set(values))
    if unknown:
        return f"{template}: CMake does not fill {', '.join(unknown)} for a bundle"
    for name, value in values.items():
        text = text.replace("${" + name + "}", value)
    try:
        info = plistlib.loads(text.encode("utf-8"))
    except Exception as e:  # the parser's own errors vary by version
        return f"{template}: not a property list: {e}"

    label = re.search(r'kExportQueueLabel\[\]\s*=\s*"([^"]+)"', open(source, encoding="utf-8").read())
    if not label:
        return f"{source}: no kExportQueueLabel"
    want = {
        "CFBundleExecutable": "ZVArtboardExporter",
        "CFBundleIdentifier": label.group(1),
        "CFBundlePackageType": "BNDL",
        "NSPrincipalClass": "ZVArtboardExporter",
        "CFBundleShortVersionString": version,
    }
    wrong = [f"{k} = {info.get(k)!r}, want {v!r}" for k, v in want.items() if info.get(k) != v]
    if bundle_id != label.group(1):
        wrong.append(f"bundle identifier {bundle_id!r} differs from the queue label {label.group(1)!r}")
    if wrong:
        return "\n".join(wrong)
    print("Info.plist.in: a loadable bundle,", info["CFBundleIdentifier"])
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
