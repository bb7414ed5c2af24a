"""The Windows program's PE file read back with pefile, apart from the tools that wrote it:
    pe_file_test.py PROGRAM LOGO_PNG
The version record, the manifest, the icon, the loader's protections (address space layout
randomisation, no execution of data), and imports of DLLs every Windows has (7 and later) only,
so that the program runs without anything installed beside it; and of those, only known DLLs
that Windows always takes from System32 are loaded with the program, every other one later, at
its first call. Runs with Debian's Python, which has python3-pefile.
"""

import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile

PROGRAM = Path(sys.argv[1])
LOGO = Path(sys.argv[2])

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]

# In System32 of every Windows from 7 on. The MinGW runtime (libstdc++-6, libgcc_s_seh-1,
# libwinpthread-1) and the libraries built for the program (zlib1, libpng16, libjpeg,
# libusb-1.0) must not appear: they are linked in. shcore.dll is missing here on purpose:
# Windows 7 lacks it, and JUCE only looks it up at run time.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "cfgmgr32.dll", "comctl32.dll", "comdlg32.dll",
    "crypt32.dll", "d2d1.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll",
    "imm32.dll", "kernel32.dll", "msimg32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "opengl32.dll", "rpcrt4.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "usp10.dll", "uxtheme.dll", "version.dll", "winmm.dll",
    "wininet.dll", "winusb.dll", "ws2_32.dll", "wsock32.dll",
}

# Loaded with the program, before any of its code runs: known DLLs on every Windows from 7 on
# (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs), whose own imports Wine's
# builtins do not pull from the program's folder either.
LOADED_AT_START = {"kernel32.dll", "msvcrt.dll"}

# Not known DLLs: a file of one of these names beside the program would be loaded in its place
# if the program imported it in the usual way.
NOT_KNOWN_DLLS = {"version.dll", "winmm.dll", "wininet.dll", "dxgi.dll", "wsock32.dll"}

DLL_CHARACTERISTICS = ("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
                       "IMAGE_DLLCHARACTERISTICS_NX_COMPAT")

MANIFEST_V1 = "{urn:schemas-microsoft-com:asm.v1}"
MANIFEST_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"


def resources_of_type(pe, type_id):
    """[(id, bytes)] of every resource of one type, in the order the file lists them."""
    found = []
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id != type_id:
            continue
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found.append((name_entry.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def delay_loaded_dlls(pe):
    """The DLLs named by the delay-load descriptors in the code section, found by their shape:
    GNU ld leaves the header's delay-import directory empty, so pefile does not list them."""
    text = next(section for section in pe.sections if section.Name.rstrip(b"\0") == b".text")
    data = text.get_data()
    image_size = pe.OPTIONAL_HEADER.SizeOfImage
    names = set()
    for offset in range(0, len(data) - 32, 16):
        attributes, name, module, iat, int_, bound, unload, stamp = struct.unpack_from("<8I", data, offset)
        if attributes != 1 or bound or unload or stamp or not all(0 < rva < image_size for rva in (name, module, iat, int_)):
            continue
        text_of_name = pe.get_string_at_rva(name, 260)
        if text_of_name.lower().endswith(b".dll"):
            names.add(text_of_name.decode().lower())
    return names


def version_text(most, least):
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True)


class PEFileTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(str(PROGRAM))

    def test_a_64_bit_windows_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        # A console program would open a console window beside the updater's.
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_version_record(self):
        # One record only: a second one (JUCE writes its own) would make the values depend on
        # which one Windows reads.
        self.assertEqual(len(resources_of_type(self.pe, RT_VERSION)), 1)

        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(version_text(fixed.FileVersionMS, fixed.FileVersionLS), "1.0.1.0")
        self.assertEqual(version_text(fixed.ProductVersionMS, fixed.ProductVersionLS), "0.0.0.0")

        strings = {}
        for file_info in self.pe.FileInfo[0]:
            if file_info.Key == b"StringFileInfo":
                for table in file_info.StringTable:
                    strings.update({key.decode(): value.decode() for key, value in table.entries.items()})

        expected = {
            "CompanyName": "Tarvex",
            "FileDescription": "Tarvex",
            "ProductName": "Tarvex",
            "FileVersion": "1.0.1",
            "ProductVersion": "1.0.1",
            "OriginalFilename": "zq4-updater.exe",
        }
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertEqual(strings.get(key), value)

    def test_manifest(self):
        manifests = resources_of_type(self.pe, RT_MANIFEST)
        # Windows reads the manifest of a program from resource 1, and only from there.
        self.assertEqual([resource_id for resource_id, _ in manifests], [1])
        root = ElementTree.fromstring(manifests[0][1])

        level = root.find(f".//{MANIFEST_V3}requestedExecutionLevel")
        self.assertIsNotNone(level)
        self.assertEqual(level.get("level"), "asInvoker")
        self.assertEqual(level.get("uiAccess"), "false")

        self.assertEqual(root.findtext(f".//{SETTINGS_2016}dpiAwareness").replace(" ", "").split(",")[0], "PerMonitorV2")
        self.assertEqual(root.findtext(f".//{SETTINGS_2005}dpiAware"), "true/pm")

        dependencies = [identity.attrib for identity in
                        root.findall(f".//{MANIFEST_V1}dependentAssembly/{MANIFEST_V1}assemblyIdentity")]
        self.assertIn("Microsoft.Windows.Common-Controls", [d.get("name") for d in dependencies])
        controls = next(d for d in dependencies if d.get("name") == "Microsoft.Windows.Common-Controls")
        self.assertEqual(controls.get("version"), "6.0.0.0")
        self.assertEqual(controls.get("publicKeyToken"), "6595b64144ccf1df")

    def test_icon_is_the_logo(self):
        groups = resources_of_type(self.pe, RT_GROUP_ICON)
        # Explorer and JUCE's window class show the first icon group of the file.
        self.assertGreaterEqual(len(groups), 1)
        group = groups[0][1]
        images = dict(resources_of_type(self.pe, RT_ICON))

        _, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual(kind, 1)
        entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
        sizes = sorted(entry[0] or 256 for entry in entries)
        self.assertEqual(sizes, [16, 32, 48, 256])

        # The group and its images rebuilt as an .ico file, for ImageMagick to decode.
        header = struct.pack("<HHH", 0, 1, count)
        directory = b""
        data = b""
        offset = len(header) + 16 * count
        for width, height, colours, reserved, planes, bits, _, image_id in entries:
            self.assertIn(image_id, images)
            image = images[image_id]
            directory += struct.pack("<BBBBHHII", width, height, colours, reserved, planes, bits,
                                     len(image), offset + len(data))
            data += image
        largest = max(range(count), key=lambda i: entries[i][0] or 256)

        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "icon.ico").write_bytes(header + directory + data)
            run("convert", f"ico:{folder / 'icon.ico'}[{largest}]", f"png:{folder / 'icon.png'}")
            self.assertEqual(run("identify", "-format", "%wx%h", str(folder / "icon.png")).stdout, "256x256")

            # Seen on black, the bright shape of the icon is the logo's, whatever it sits on
            # and however it is scaled.
            for name, source in (("icon", folder / "icon.png"), ("logo", LOGO)):
                run("convert", str(source), "-background", "black", "-alpha", "remove",
                    "-colorspace", "gray", "-threshold", "50%", "-trim", "+repage",
                    "-resize", "64x64!", str(folder / f"{name}-shape.png"))
            comparison = subprocess.run(["compare", "-metric", "NCC", str(folder / "icon-shape.png"),
                                         str(folder / "logo-shape.png"), "null:"],
                                        capture_output=True, text=True)
            similarity = float(comparison.stderr.split()[0])
            self.assertGreater(similarity, 0.9, "the icon does not show the logo")

    def test_loader_protections(self):
        for flag in DLL_CHARACTERISTICS:
            with self.subTest(flag=flag):
                self.assertTrue(self.pe.OPTIONAL_HEADER.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag])
        # Without relocations the loader cannot move the program, whatever the flags say.
        relocations = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        self.assertGreater(relocations.Size, 0)
        self.assertFalse(self.pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"])

    def test_imports_only_system_dlls(self):
        at_start = {entry.dll.decode().lower() for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])}
        delayed = delay_loaded_dlls(self.pe)
        delayed |= {entry.dll.decode().lower() for entry in getattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}

        self.assertEqual(sorted(at_start), sorted(LOADED_AT_START))
        self.assertEqual(sorted((at_start | delayed) - SYSTEM_DLLS), [])
        # Those the program does use are among the delay-loaded ones, so the search finds them.
        self.assertEqual(sorted(NOT_KNOWN_DLLS - delayed), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
