"""The Windows executable's version resource and application manifest, read
from the built file's bytes the way the system finds them.

    windows_resource_test.py --binary build/windows/linesort.exe \\
        --version 0.1.0 --description TEXT --copyright TEXT
"""

import argparse
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

OPTIONS = None

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resources(image):
    """{(type, id): bytes} of a PE32+ file, the first language of each."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header:header + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, header + 6)
    optional = header + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    directory_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", image, table + 40 * i) for i in range(sections)]

    def offset_of(rva):
        for virtual_size, address, raw_size, raw in spans:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} is in no section")

    base = offset_of(directory_rva)

    def entries(at):
        named, numbered = struct.unpack_from("<12xHH", image, base + at)
        for i in range(named + numbered):
            yield struct.unpack_from("<II", image, base + at + 16 + 8 * i)

    found = {}
    for kind, types in entries(0):
        for name, names in entries(types & 0x7FFFFFFF):
            _, leaf = next(entries(names & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", image, base + leaf)
            found[(kind, name)] = image[offset_of(rva):offset_of(rva) + size]
    return found


def version_node(data, at=0):
    """One node of a VS_VERSIONINFO tree: (key, value, children)."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, at)
    end = at + 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    key = data[at + 6:end].decode("utf-16-le")
    align = lambda position: (position + 3) & ~3
    position = align(end + 2)
    size = value_length * 2 if is_text else value_length
    value = data[position:position + size]
    if is_text:
        value = value.decode("utf-16-le").rstrip("\0")
    position = align(position + size)
    children = []
    while position < at + length:
        child_length = struct.unpack_from("<H", data, position)[0]
        children.append(version_node(data, position))
        position = align(position + child_length)
    return key, value, children


class WindowsResourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(OPTIONS.binary, "rb") as handle:
            cls.resources = resources(handle.read())

    def test_version_resource(self):
        key, fixed, blocks = version_node(self.resources[(RT_VERSION, 1)])
        self.assertEqual(key, "VS_VERSION_INFO")
        fields = struct.unpack("<13I", fixed)
        major, minor, patch = (int(part) for part in OPTIONS.version.split("."))
        numbers = ((major << 16) | minor, patch << 16)
        self.assertEqual(fields[0], 0xFEEF04BD)
        self.assertEqual(fields[2:4], numbers, "file version")
        self.assertEqual(fields[4:6], numbers, "product version")
        self.assertEqual(fields[9], 1, "an application (VFT_APP)")

        children = {child[0]: child[2] for child in blocks}
        [(language, _, strings)] = children["StringFileInfo"]
        [(_, translation, _)] = children["VarFileInfo"]
        # Explorer shows the strings of the language the translation names.
        self.assertEqual(language, "%04X%04X" % struct.unpack("<HH", translation))
        self.assertEqual(
            {name: value for name, value, _ in strings},
            {
                "CompanyName": "The linesort authors",
                "FileDescription": OPTIONS.description,
                "FileVersion": OPTIONS.version,
                "InternalName": "linesort",
                "LegalCopyright": OPTIONS.copyright,
                "OriginalFilename": os.path.basename(OPTIONS.binary),
                "ProductName": "linesort",
                "ProductVersion": OPTIONS.version,
            },
        )

    def test_manifest(self):
        manifest = ElementTree.fromstring(self.resources[(RT_MANIFEST, 1)])
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
        settings = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        identity = manifest.find(v1 + "assemblyIdentity")
        self.assertEqual(identity.get("version"), OPTIONS.version + ".0")
        privileges = f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
        level = manifest.find(privileges + v3 + "requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        systems = manifest.findall(
            f"{compatibility}compatibility/{compatibility}application/{compatibility}supportedOS")
        self.assertEqual([system.get("Id") for system in systems], [WINDOWS_10_AND_11])
        aware = manifest.find(f"{v3}application/{v3}windowsSettings/{settings}longPathAware")
        self.assertEqual(aware.text, "true")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    for name in ("--binary", "--version", "--description", "--copyright"):
        parser.add_argument(name, required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
