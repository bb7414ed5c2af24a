#!/usr/bin/env python3
"""The macOS bundle's Info.plist, made on this machine by the same JUCE tool and from the same
configuration record that a macOS build uses:

    macos_bundle_test.py JUCEAIDE INFO_FILE VERSION

The identifier must be one that macOS accepts (letters, digits, hyphens and dots only, in
reverse-DNS form), and the names, the version and the category must be the updater's.
"""

import plistlib
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    juceaide, info_file, version = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        plist_path = Path(work) / "Info.plist"
        subprocess.run([juceaide, "plist", "App", info_file, str(plist_path)], check=True)
        plist = plistlib.loads(plist_path.read_bytes())

    expected = {
        "CFBundleExecutable": "ZQ-4 Firmware Updater",
        "CFBundleName": "ZQ-4 Firmware Updater",
        "CFBundleDisplayName": "ZQ-4 Firmware Updater",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSApplicationCategoryType": "public.app-category.utilities",
        "NSHighResolutionCapable": True,
    }
    failures = [f"{key} is {plist.get(key)!r}, expected {value!r}"
                for key, value in expected.items() if plist.get(key) != value]

    identifier = plist.get("CFBundleIdentifier", "")
    if not re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+){2,}", identifier):
        failures.append(f"CFBundleIdentifier {identifier!r} is not a valid reverse-DNS bundle identifier")

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    print("Info.plist:", {key: plist.get(key) for key in sorted(plist)})
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
