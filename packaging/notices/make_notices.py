#!/usr/bin/env python3
"""Writes the notices of the third-party code that a link really put into a program.

    make_notices.py --map LINK.map --link-dir DIR --own DIR [--origin ARCHIVE=PATH ...]
                    --program NAME --title TEXT --notices OUT.txt [--copyright OUT]

The linker's map file says which object files and which archive members went into the
program; shared libraries stay outside it and bring their own notices. Every input is traced
to the copyright file that Debian ships with its source:
  - inputs under an --own folder are this project's code, under its own licence;
  - an archive named by --origin was compiled here from PATH, and PATH's Debian package
    holds the notice (JUCE's modules, for example);
  - an archive in a prefix with an `origins` file (lines "lib/libz.a zlib") was built from
    that Debian source package, whose copyright file lies in PREFIX/share/doc/SOURCE/;
  - any other file belongs to an installed Debian package, whose copyright file is
    /usr/share/doc/PACKAGE/copyright.
An input that none of these explains stops the build: no code goes out without its notice.

--notices gets a plain text file: a list of the components, then each one's copyright file
verbatim. --copyright gets the same in Debian's machine-readable copyright format, for the
Debian package; there the paragraphs of a component in that format are kept only when they
match a source file that was linked.
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys
from pathlib import Path

MAP_MEMBERS_HEADING = "Archive member included to satisfy reference by file (symbol)"
MAP_MEMBERS_END = ("Discarded input sections", "Allocating common symbols", "Memory Configuration",
                   "Linker script and memory map")
DEP5_FORMAT = re.compile(r"^Format:\s*https?://www\.debian\.org/doc/packaging-manuals/copyright-format/1\.0/?\s*$")
SHARED_LIBRARY = re.compile(r"\.(so(\.\d+)*|dll)$")


class NoticeError(Exception):
    pass


#===================================================================================================
def linked_inputs(map_text, link_dir):
    """{path: set of archive members} for archives, {path: None} for whole object files."""
    inputs = {}
    lines = map_text.splitlines()

    in_members = False
    for line in lines:
        if line.startswith(MAP_MEMBERS_HEADING):
            in_members = True
            continue
        if in_members and line.startswith(MAP_MEMBERS_END):
            in_members = False
        if in_members and line and not line[0].isspace():
            match = re.match(r"^(.*)\(([^()]*)\)", line)
            if match:
                archive = os.path.normpath(os.path.join(link_dir, match.group(1)))
                inputs.setdefault(archive, set()).add(match.group(2))

    for line in lines:
        match = re.match(r"^LOAD (.+)$", line)
        if not match:
            continue
        path = match.group(1).strip()
        if path.startswith("-l"):
            continue
        if re.search(r"\.(o|obj)$", path):
            inputs[os.path.normpath(os.path.join(link_dir, path))] = None
    return inputs


#===================================================================================================
class Component:
    def __init__(self, name, version, copyright_file, source_files):
        self.name = name
        self.version = version
        self.copyright_file = copyright_file
        self.source_files = source_files      # installed source files of the package, or None
        self.inputs = []                       # (input path, members or None)

    def text(self):
        return Path(self.copyright_file).read_text(encoding="utf-8")

    def linked_sources(self):
        """The package's source files that the linked archive members were compiled from."""
        if not self.source_files:
            return None
        by_name = {}
        for path in self.source_files:
            by_name.setdefault(os.path.basename(path), []).append(path)
        found = []
        for _, members in self.inputs:
            for member in members or ():
                stem = re.sub(r"\.(o|obj)$", "", member)
                found += by_name.get(stem, [])
        return found or None


def dpkg(*arguments):
    result = subprocess.run(["dpkg-query", *arguments], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


def dpkg_all(*arguments):
    """dpkg-query's answers for several names: it fails when one is unknown, yet answers the rest."""
    return subprocess.run(["dpkg-query", *arguments], capture_output=True, text=True).stdout


def owning_packages(paths):
    """{path: the installed package that holds it, or None}. One query for all: each query reads
    the file lists of every installed package, a good part of a second."""
    candidates = {}
    for path in paths:
        real = os.path.realpath(path)
        # With a merged /usr, dpkg may know a file by its /lib, /bin or /sbin path only.
        candidates[path] = list(dict.fromkeys([path, real, re.sub(r"^/usr/(lib|bin|sbin)/", r"/\1/", real)]))
    wanted = {candidate for names in candidates.values() for candidate in names}
    owners = {}
    if wanted:
        # Lines read "package[:arch][, package...]: path"; a path dpkg does not know is left out.
        for line in dpkg_all("-S", *sorted(wanted)).splitlines():
            packages, separator, found = line.partition(": ")
            if separator and found in wanted and not line.startswith("diversion "):
                owners.setdefault(found, packages.split(":")[0].split(",")[0].strip())
    return {path: next((owners[c] for c in names if c in owners), None) for path, names in candidates.items()}


def package_component(package, with_sources):
    doc = Path("/usr/share/doc") / package / "copyright"
    if not doc.is_file():
        raise NoticeError(f"the package {package} has no copyright file at {doc}")
    version = (dpkg("-W", "-f", "${Version}", package) or "").strip()
    sources = None
    if with_sources:
        sources = [line for line in (dpkg("-L", package) or "").splitlines() if line]
    return Component(package, version, str(doc), sources)


def prefix_component(archive):
    """A component built from a Debian source package into a prefix that lists its origins."""
    for prefix in Path(archive).parents:
        origins = prefix / "origins"
        if not origins.is_file():
            continue
        relative = os.path.relpath(archive, prefix)
        for line in origins.read_text().splitlines():
            fields = line.split()
            if len(fields) >= 2 and fields[0] == relative:
                source, version = fields[1], fields[2] if len(fields) > 2 else ""
                doc = prefix / "share" / "doc" / source / "copyright"
                if not doc.is_file():
                    raise NoticeError(f"{archive} comes from {source}, but {doc} is missing")
                return Component(source, version, str(doc), None)
        return None
    return None


def components_of(inputs, own_dirs, origins):
    own_dirs = [os.path.realpath(d) + os.sep for d in own_dirs]
    components = {}
    unexplained = []

    def origin_of(path):
        if path in origins or os.path.basename(path) in origins:
            return origins.get(path) or origins[os.path.basename(path)]
        return None

    owners = owning_packages(origin_of(path) or path for path in inputs)

    for path in sorted(inputs):
        members = inputs[path]
        real = os.path.realpath(path)
        component = None

        source = origin_of(path)
        if source:
            package = owners[source]
            if not package:
                raise NoticeError(f"{path} is compiled from {source}, which no installed package holds")
            component = components.get(package) or package_component(package, with_sources=True)
        else:
            component = prefix_component(real)
            if component is None and any(real.startswith(d) for d in own_dirs):
                continue
            if component is None:
                package = owners[path]
                if package:
                    component = components.get(package) or package_component(package, with_sources=False)

        if component is None:
            unexplained.append(path)
            continue
        component = components.setdefault(component.name, component)
        component.inputs.append((path, members))

    if unexplained:
        raise NoticeError("no notice is known for these linked files: " + ", ".join(unexplained))
    return [components[name] for name in sorted(components)]


#===================================================================================================
def write_notices(components, program, title, output):
    lines = [
        f"{title}: notices for {program}",
        "",
        f"{program} is free software: you can redistribute it and/or modify it under the terms of",
        "the GNU General Public License as published by the Free Software Foundation, either",
        "version 3 of the License, or (at your option) any later version. The licence's text is in",
        "the file LICENSE beside this one.",
        "",
        f"{program} carries code of the following components, linked into it statically. Each",
        "one's copyright and licence notice follows, as Debian ships it with the component.",
        "",
    ]
    for component in components:
        names = sorted({os.path.basename(path) for path, _ in component.inputs})
        version = f" {component.version}" if component.version else ""
        lines.append(f"  - {component.name}{version}: {', '.join(names)}")
    for component in components:
        heading = f"{component.name} {component.version}".strip()
        lines += ["", "=" * 80, heading, "=" * 80, ""]
        lines.append(component.text().rstrip("\n"))
    Path(output).write_text("\n".join(lines) + "\n", encoding="utf-8")


#===================================================================================================
def paragraphs(text):
    return [p for p in re.split(r"\n\s*\n", text.strip("\n")) if p.strip()]


def raw_fields(paragraph):
    """The paragraph's fields in order, each as (name, its lines as written)."""
    result = []
    for line in paragraph.splitlines():
        if line[:1] in (" ", "\t") and result:
            result[-1][1].append(line)
        elif ":" in line:
            result.append((line.split(":", 1)[0], [line]))
    return result


def fields(paragraph):
    return {name: "\n".join(lines).split(":", 1)[1].strip() for name, lines in raw_fields(paragraph)}


def license_name(value):
    return value.split("\n", 1)[0].strip()


def indent(text):
    return "\n".join(" " + line if line.strip() else " ." for line in text.rstrip("\n").splitlines())


def dep5_paragraphs(component):
    """The component's Files paragraphs that cover what was linked, and its License paragraphs."""
    text = component.text()
    parts = paragraphs(text)
    note = f"Comment: Linked into the program from the Debian package {component.name} {component.version}".rstrip()

    if not DEP5_FORMAT.match(parts[0].splitlines()[0]):
        name = f"{component.name}-notice"
        files = f"Files: {component.name}/*\nCopyright: see the notice in the License paragraph {name}\nLicense: {name}\n{note}"
        return [files], {name: f"License: {name}\n{indent(text)}"}

    sources = component.linked_sources()
    kept, licenses = [], {}
    for paragraph in parts[1:]:
        values = fields(paragraph)
        if "Files" in values:
            patterns = values["Files"].split()
            if any(p.startswith("debian/") for p in patterns):
                continue
            if sources is not None and not any(
                    fnmatch.fnmatchcase(suffix, pattern)
                    for pattern in patterns for source in sources
                    for suffix in path_suffixes(source)):
                continue
            prefixed = "\n".join(f" {component.name}/{p}" for p in patterns)
            body = "\n".join(line for name, lines in raw_fields(paragraph)
                             if name not in ("Files", "Comment") for line in lines)
            kept.append(f"Files:\n{prefixed}\n{body}\n{note}")
        elif "License" in values:
            licenses[license_name(values["License"])] = paragraph
    used = {license_name(fields(p)["License"]) for p in kept}
    return kept, {name: p for name, p in licenses.items() if name in used}


def rename_license(paragraph, old, new):
    """The paragraph with the licence name OLD in its License field replaced by NEW."""
    lines = paragraph.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("License:"):
            lines[index] = re.sub(rf"(?<![\w.+-]){re.escape(old)}(?![\w.+-])", new, line)
    return "\n".join(lines)


def path_suffixes(path):
    parts = Path(path).parts
    return ["/".join(parts[i:]) for i in range(1, len(parts))]


def write_copyright(components, program, contact, own_copyright, output):
    header = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
              f"Upstream-Name: {program}\n"
              f"Upstream-Contact: {contact}\n"
              f"Comment: {program} is linked with code of other Debian packages; their paragraphs\n"
              " below keep the package's paths, under the package's name.")
    own = ("Files: *\n"
           f"Copyright: {own_copyright}\n"
           "License: GPL-3+")
    licenses = {"GPL-3+": "License: GPL-3+\n" + indent(
        "This program is free software: you can redistribute it and/or modify it under the terms\n"
        "of the GNU General Public License as published by the Free Software Foundation, either\n"
        "version 3 of the License, or (at your option) any later version.\n"
        "\n"
        "On Debian systems, the complete text of the GNU General Public License version 3 can be\n"
        "found in \"/usr/share/common-licenses/GPL-3\".")}
    files = [own]
    for component in components:
        kept, component_licenses = dep5_paragraphs(component)
        for name, paragraph in component_licenses.items():
            if name in licenses and fields(licenses[name])["License"] != fields(paragraph)["License"]:
                # The same short name with another text (another holder in a BSD licence, say):
                # this component's paragraphs get a name of their own.
                own_name = f"{name}-{component.name}"
                kept = [rename_license(p, name, own_name) for p in kept]
                name, paragraph = own_name, rename_license(paragraph, name, own_name)
            licenses.setdefault(name, paragraph)
        files += kept
    blocks = [header] + files + [licenses[name] for name in sorted(licenses)]
    Path(output).write_text("\n\n".join(blocks) + "\n", encoding="utf-8")


#===================================================================================================
def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--map", required=True)
    parser.add_argument("--link-dir", required=True)
    parser.add_argument("--own", action="append", default=[])
    parser.add_argument("--origin", action="append", default=[])
    parser.add_argument("--program", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--notices", required=True)
    parser.add_argument("--copyright")
    parser.add_argument("--contact", default="")
    parser.add_argument("--own-copyright", default="")
    arguments = parser.parse_args()

    origins = dict(entry.split("=", 1) for entry in arguments.origin)
    for output in filter(None, (arguments.notices, arguments.copyright)):
        Path(output).parent.mkdir(parents=True, exist_ok=True)
    try:
        inputs = linked_inputs(Path(arguments.map).read_text(errors="replace"), arguments.link_dir)
        components = components_of(inputs, arguments.own, origins)
        write_notices(components, arguments.program, arguments.title, arguments.notices)
        if arguments.copyright:
            write_copyright(components, arguments.program, arguments.contact, arguments.own_copyright,
                            arguments.copyright)
    except (NoticeError, OSError) as error:
        sys.exit(f"make_notices: {error}")


if __name__ == "__main__":
    main()
