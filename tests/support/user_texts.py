#!/usr/bin/env python3
"""The user's texts for the test scripts and CMake tables, read from the one place the product
keeps them: engine/UserTexts.h (every `inline constexpr char name[] = "...";` line) and the
firmware version in engine/Updater.cpp.
    user_texts.py SOURCE_DIR OUT_SH OUT_CMAKE
OUT_SH sets text_<name> and firmware_version for bash ($'...' strings keep the C escapes);
OUT_CMAKE sets ZQ4_TEXT_<name> and ZQ4_FIRMWARE_VERSION, and for a text of several lines
ZQ4_TEXT_LINES_<name>, a list of them. Composed texts (heading, updated) are made here the way
the header makes them."""
import pathlib
import re
import sys

source, out_sh, out_cmake = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
header = (source / "engine/UserTexts.h").read_text()
texts = dict(re.findall(r'inline constexpr char (\w+)\[\]\s*=\s*"((?:[^"\\]|\\.)*)";', header))
version = re.search(r'Updater::firmwareVersion\s*=\s*"([^"]*)"', (source / "engine/Updater.cpp").read_text())
if not texts or not version:
    sys.exit("user_texts.py: no texts or no firmware version found")
version = version.group(1)

def unescaped(c_text):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), c_text)

values = {name: unescaped(text) for name, text in texts.items()}
values["heading"] = values["headingStart"] + version
values["updated"] = values["updatedStart"] + version + values["updatedEnd"]

def bash(value):
    return "$'" + value.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace("\t", "\\t") + "'"

def cmake(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;") \
                      .replace("\n", "\\n").replace("\t", "\\t") + '"'

with open(out_sh, "w") as sh:
    sh.write("# Made by tests/support/user_texts.py from engine/UserTexts.h; do not edit.\n")
    sh.write(f"firmware_version={bash(version)}\n")
    for name, value in values.items():
        sh.write(f"text_{name}={bash(value)}\n")

with open(out_cmake, "w") as cm:
    cm.write("# Made by tests/support/user_texts.py from engine/UserTexts.h; do not edit.\n")
    cm.write(f"set (ZQ4_FIRMWARE_VERSION {cmake(version)})\n")
    for name, value in values.items():
        cm.write(f"set (ZQ4_TEXT_{name} {cmake(value)})\n")
        lines = [line.strip() for line in value.split("\n") if line.strip()]
        if len(lines) > 1:
            cm.write(f"set (ZQ4_TEXT_LINES_{name} {' '.join(cmake(line) for line in lines)})\n")
