#!/usr/bin/env python3
"""Builds the Debian package with CPack from a finished build tree and inspects it.

    deb_test.py CPACK BUILD_DIR WORK_DIR VERSION DEBIAN_SCRIPTS_DIR

Checks the control fields and the runtime dependencies, the files and their modes, the
maintainer scripts, the desktop entry with its icon, the udev rule, the documents Debian asks
for (copyright, changelog, manual page) and the AppStream metadata, lets Debian's own checkers
judge the package (lintian, desktop-file-validate, appstreamcli, hardening-check), and finally
runs the packaged program in the X server given by DISPLAY (run it inside tests/support/with-x.sh):
every shared library and font the running program has mapped must come from a package that
the package depends on, directly or through the dependencies of those.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

# Which installed package holds a file: asked of dpkg as the notices are.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "packaging" / "notices"))
from make_notices import owning_packages  # noqa: E402

PRODUCT = "ZQ-4 Firmware Updater"
PROGRAM = "zq4-updater"

# Every file the package holds, with its mode.
EXPECTED_FILES = {
    "usr/bin/zq4-updater": "-rwxr-xr-x",
    "usr/share/applications/zq4-updater.desktop": "-rw-r--r--",
    "usr/share/icons/hicolor/64x64/apps/zq4-updater.png": "-rw-r--r--",
    "usr/lib/udev/rules.d/70-zq4-updater.rules": "-rw-r--r--",
    "usr/share/doc/zq4-updater/copyright": "-rw-r--r--",
    "usr/share/doc/zq4-updater/changelog.gz": "-rw-r--r--",
    "usr/share/man/man1/zq4-updater.1.gz": "-rw-r--r--",
    "usr/share/metainfo/com.tarvex.zq4-updater.metainfo.xml": "-rw-r--r--",
}
METAINFO = "usr/share/metainfo/com.tarvex.zq4-updater.metainfo.xml"

# Packages the dependencies must name: USB, the X libraries (linked or loaded by JUCE at run
# time), the font renderer, and fontconfig's configuration, where JUCE finds its fonts.
EXPECTED_DEPENDS = [
    "libusb-1.0-0", "libx11-6", "libxext6", "libxcursor1", "libxinerama1", "libxrandr2",
    "libfreetype6", "fontconfig-config", "libc6", "libstdc++6",
]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


def parse_depends(field):
    """A Depends field as a list of alternatives, each a list of (name, version constraint)."""
    groups = []
    for group in filter(None, (g.strip() for g in field.split(","))):
        alternatives = []
        for alternative in group.split("|"):
            match = re.match(r"\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9-]+)?\s*(?:\((.*)\))?", alternative)
            alternatives.append((match.group(1), match.group(2)))
        groups.append(alternatives)
    return groups


#===================================================================================================
def build_package(cpack, build_dir, work):
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    result = subprocess.run([cpack, "-G", "DEB", "--config", str(build_dir / "CPackConfig.cmake"),
                             "-B", str(work)], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("FAIL: cpack failed:\n" + result.stdout + result.stderr)
    packages = list(work.glob("*.deb"))
    if len(packages) != 1:
        sys.exit(f"FAIL: expected one .deb in {work}, found {packages}")
    return packages[0]


def check_control(package, version):
    fields = {name: run("dpkg-deb", "-f", str(package), name).strip()
              for name in ("Package", "Version", "Architecture", "Maintainer", "Section",
                           "Description", "Depends")}
    architecture = run("dpkg", "--print-architecture").strip()

    check(fields["Package"] == PROGRAM, f"Package is {fields['Package']!r}")
    check(fields["Version"] == version, f"Version is {fields['Version']!r}, expected {version}")
    check(fields["Architecture"] == architecture, f"Architecture is {fields['Architecture']!r}")
    check(package.name == f"{PROGRAM}_{version}_{architecture}.deb", f"file name {package.name}")
    check(re.match(r".+ <[^>]+@[^>]+>$", fields["Maintainer"]), f"Maintainer {fields['Maintainer']!r}")
    check(fields["Section"] == "utils", f"Section {fields['Section']!r}")
    check("ZQ-4" in fields["Description"], "the description does not name the ZQ-4")
    for line in fields["Description"].splitlines()[1:]:
        check(not line.strip().startswith(";"), f"a description line begins with ';': {line!r}")

    depends = parse_depends(fields["Depends"])
    named = {name: constraint for group in depends for name, constraint in group}
    for name in EXPECTED_DEPENDS:
        check(name in named, f"Depends lacks {name}: {fields['Depends']}")
    # Versions come only from dpkg-shlibdeps, so these show that it read the program.
    for name in ("libc6", "libusb-1.0-0"):
        check(named.get(name), f"Depends names {name} without the version dpkg-shlibdeps adds")
    print("Depends:", fields["Depends"])
    return depends


def check_files(package):
    listed = {}
    for line in run("dpkg-deb", "-c", str(package)).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0].removeprefix("./").rstrip("/")
        check(owner == "root/root", f"{path} belongs to {owner}")
        if not mode.startswith("d"):
            listed[path] = mode

    for path, mode in EXPECTED_FILES.items():
        if check(path in listed, f"the package lacks {path}"):
            check(listed[path] == mode, f"{path} has mode {listed[path]}, expected {mode}")
    for path in sorted(set(listed) - set(EXPECTED_FILES)):
        check(False, f"unexpected file in the package: {path}")


def check_maintainer_scripts(package, work, scripts_dir):
    control = work / "control"
    run("dpkg-deb", "-e", str(package), str(control))
    for script in ("postinst", "postrm"):
        packaged = control / script
        if check(packaged.exists(), f"the package has no {script}"):
            check(packaged.read_bytes() == (scripts_dir / script).read_bytes(),
                  f"the packaged {script} differs from {scripts_dir / script}")
            check(packaged.stat().st_mode & 0o777 == 0o755, f"{script} is not mode 755")
    check((control / "md5sums").exists(), "the package has no md5sums")


#===================================================================================================
def read_desktop_entry(path):
    entry = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            entry[key] = value
    return entry


def check_desktop_entry(root):
    path = root / "usr/share/applications/zq4-updater.desktop"
    result = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
    check(result.returncode == 0 and not result.stdout.strip(),
          "desktop-file-validate: " + result.stdout + result.stderr)

    entry = read_desktop_entry(path)
    check(entry.get("Name") == PRODUCT, f"the desktop entry's Name is {entry.get('Name')!r}")
    check(entry.get("Terminal") == "false", "the desktop entry would open a terminal")

    program = root / "usr/bin" / entry.get("Exec", "").split(" ")[0]
    check(program.is_file() and os.access(program, os.X_OK),
          f"Exec={entry.get('Exec')} names no program in /usr/bin")

    icon_name = entry.get("Icon", "")
    icons = list(root.glob(f"usr/share/icons/hicolor/*/apps/{icon_name}.png"))
    if check(len(icons) == 1, f"Icon={icon_name} is not in the hicolor theme"):
        width, height, kind = run("identify", "-format", "%w %h %m", str(icons[0])).split()
        check(kind == "PNG", f"the icon is {kind}, not PNG")
        check(icons[0].parent.parent.name == f"{width}x{height}",
              f"a {width}x{height} icon sits in the {icons[0].parent.parent.name} folder")
    return entry


def check_udev_rule(root):
    rules = list((root / "usr/lib/udev/rules.d").glob("*.rules"))
    if not check(len(rules) == 1, f"expected one udev rules file, found {rules}"):
        return
    # systemd-logind's 73-seat-late.rules acts on the uaccess tag; the tag must be set before.
    check(int(rules[0].name.split("-")[0]) < 73, f"{rules[0].name} sorts after 73-seat-late.rules")

    matching = []
    for line in rules[0].read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            keys = dict(re.findall(r'([A-Z]+(?:\{\w+\})?)\s*(?:==|\+=)\s*"([^"]*)"', line))
            if keys.get("ATTR{idVendor}") == "0483" and keys.get("ATTR{idProduct}") == "df11":
                matching.append((line, keys))

    if check(len(matching) == 1, "expected one rule for 0483:df11"):
        line, keys = matching[0]
        check(keys.get("SUBSYSTEM") == "usb", f"the rule is not limited to USB: {line}")
        check('TAG+="uaccess"' in line, f"the rule does not add the uaccess tag: {line}")


#===================================================================================================
def installed_package_graph():
    """Each installed package's dependency names, and which packages provide a virtual name."""
    output = run("dpkg-query", "-W", "-f", "${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n")
    depends, providers = {}, {}
    for line in output.splitlines():
        package, requirements, provides = line.split("\t")
        depends[package] = [name for group in parse_depends(requirements) for name, _ in group]
        for name, _ in (a for group in parse_depends(provides) for a in group):
            providers.setdefault(name, []).append(package)
    return depends, providers


def dependency_closure(depends):
    graph, providers = installed_package_graph()
    closure = set()
    pending = [name for group in depends for name, _ in group]
    while pending:
        name = pending.pop()
        if name in closure:
            continue
        closure.add(name)
        pending.extend(graph.get(name, []))
        pending.extend(providers.get(name, []))
    return closure


def wait_for_window(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", f"^{PRODUCT}$"],
                               capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.1)
    return None


def check_running_program(root, depends, desktop_entry):
    program = subprocess.Popen([str(root / "usr/bin" / PROGRAM)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = wait_for_window(program.pid)
        if not check(window, "the packaged program showed no window"):
            return
        time.sleep(0.5)   # the first paint has loaded the font by now
        mapped = {line.split(None, 5)[5] for line in Path(f"/proc/{program.pid}/maps").read_text().splitlines()
                  if len(line.split(None, 5)) == 6}
        window_class = run("xprop", "-id", window, "WM_CLASS")
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()

    # WM_CLASS holds the instance name, then the class, which the desktop matches entries by.
    class_name = (re.findall(r'"([^"]*)"', window_class) or [""])[-1]
    check(class_name == desktop_entry.get("StartupWMClass"),
          f"the window's class {class_name!r} differs from the desktop entry's "
          f"StartupWMClass={desktop_entry.get('StartupWMClass')}")

    closure = dependency_closure(depends)
    runtime_files = sorted(path for path in mapped
                           if re.search(r"\.so(\.\d+)*$", path) or re.search(r"\.(ttf|otf|pfb)$", path))
    check(any(path.endswith((".ttf", ".otf", ".pfb")) for path in runtime_files),
          "the program mapped no font file")
    owners = owning_packages(runtime_files)
    for path in runtime_files:
        package = owners[path]
        if check(package, f"the program maps {path}, which no installed package holds"):
            check(package in closure, f"the program maps {path} from {package}, which the package "
                                      "does not depend on, directly or indirectly")
            print(f"runtime: {path} ({package})")


#===================================================================================================
def check_documents(root, version):
    doc = root / "usr/share/doc/zq4-updater"
    copyright_text = (doc / "copyright").read_text()
    check(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
          "the copyright file is not in Debian's machine-readable format")
    check(re.search(r"^Files: \*\nCopyright: .+\nLicense: GPL-3\+$", copyright_text, re.M),
          "the copyright file does not license the program's own files under GPL-3+")
    # JUCE is compiled into the program; its Debian copyright paragraphs must come along.
    check("Raw Material Software" in copyright_text, "the copyright file lacks JUCE's notice")

    changelog = run("zcat", str(doc / "changelog.gz"))
    check(changelog.startswith(f"zq4-updater ({version}) "), f"the changelog starts {changelog[:40]!r}")
    manual = run("zcat", str(root / "usr/share/man/man1/zq4-updater.1.gz"))
    rendered = subprocess.run(["man", "-l", "-"], input=manual, capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "80"}).stdout
    for expected in ("EXIT STATUS", "updates.log", "70-zq4-updater.rules", "no arguments"):
        check(expected in " ".join(rendered.split()), f"the manual page does not mention {expected!r}")


def check_with_debian_tools(package, root):
    lintian = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", str(package)],
                             capture_output=True, text=True)
    print("lintian:", lintian.stdout.strip() or "no tags")
    check(lintian.returncode == 0, "lintian finds errors or warnings:\n" + lintian.stdout + lintian.stderr)

    # The features dpkg-buildflags turns on: PIE, stack protector, _FORTIFY_SOURCE, read-only
    # relocations bound at start-up. Control-flow protection is not among them on bookworm.
    hardening = subprocess.run(["hardening-check", "--nocfprotection", str(root / "usr/bin" / PROGRAM)],
                               capture_output=True, text=True)
    print("hardening-check:", hardening.stdout.strip())
    check(hardening.returncode == 0, "hardening-check finds a feature missing:\n" + hardening.stdout + hardening.stderr)

    metainfo = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", str(root / METAINFO)],
                              capture_output=True, text=True)
    print("appstreamcli:", metainfo.stdout.strip())
    check(metainfo.returncode == 0, "appstreamcli validate: " + metainfo.stdout + metainfo.stderr)
    text = (root / METAINFO).read_text()
    for expected in ("<id>com.tarvex.zq4-updater</id>", "<modalias>usb:v0483pDF11d*</modalias>",
                     "<launchable type=\"desktop-id\">zq4-updater.desktop</launchable>", "<screenshot"):
        check(expected in text, f"the AppStream metadata lacks {expected}")


#===================================================================================================
def main():
    cpack, build_dir, work, version, scripts_dir = sys.argv[1:6]
    build_dir, work, scripts_dir = Path(build_dir), Path(work), Path(scripts_dir)

    package = build_package(cpack, build_dir, work)
    print("built", package)

    depends = check_control(package, version)
    check_files(package)
    check_maintainer_scripts(package, work, scripts_dir)

    root = work / "root"
    run("dpkg-deb", "-x", str(package), str(root))
    desktop_entry = check_desktop_entry(root)
    check_udev_rule(root)
    check_documents(root, version)
    check_with_debian_tools(package, root)
    check_running_program(root, depends, desktop_entry)

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
