#!/usr/bin/python3
"""Checks the shipped image of the plugin DLL, as built, with the standard
library only: its one export, its imports, the loader's security marks, its
relocations and sections, the absence of debug data, and its version
resource. Optional further images (the user tools) are checked for the marks,
the absence of debug data and the version resource.

Usage: check_image.py PRODUCT_H IMPORT_LIST DLL [TOOL.exe ...]
Prints every failed property and exits 1 when there is one."""
import re
import struct
import sys

EXPORT = "_HosterPluginCreateContext@8"
DYNAMIC_BASE, NX_COMPAT, NO_SEH = 0x0040, 0x0100, 0x0400
# As chosen: the oldest Windows the product supports, 7 SP1 (6.1).
SUBSYSTEM_VERSION = (6, 1)
# EXECUTABLE_IMAGE, LINE_NUMS_STRIPPED, LOCAL_SYMS_STRIPPED, 32BIT_MACHINE;
# DLL for the plugin. Never RELOCS_STRIPPED (0x0001): the image must move.
CHARACTERISTICS = {"dll": 0x210E, "exe": 0x010E}
SCN_WRITE, SCN_EXECUTE = 0x80000000, 0x20000000
DIR_EXPORT, DIR_IMPORT, DIR_RESOURCE, DIR_BASERELOC, DIR_DEBUG = 0, 1, 2, 5, 6
RT_VERSION = 16
DEBUG_TYPE_CODEVIEW = 2


class Image:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not a PE image")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, self.symbol_table, self.symbols, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        if struct.unpack_from("<H", d, opt)[0] != 0x10B:
            raise ValueError("not a 32-bit image")
        self.os_version = struct.unpack_from("<HH", d, opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", d, opt + 48)
        self.dll_characteristics = struct.unpack_from("<H", d, opt + 70)[0]
        count = struct.unpack_from("<I", d, opt + 92)[0]
        self.directories = [struct.unpack_from("<II", d, opt + 96 + 8 * i) for i in range(count)]
        self.sections = []
        table = opt + optional_size
        strings = self.symbol_table + 18 * self.symbols
        for i in range(sections):
            raw_name, vsize, va, raw_size, raw_pointer = struct.unpack_from("<8sIIII", d, table + 40 * i)
            flags = struct.unpack_from("<I", d, table + 40 * i + 36)[0]
            name = raw_name.rstrip(b"\0").decode("ascii", "replace")
            if name.startswith("/") and self.symbol_table:  # a long name, in the string table
                start = strings + int(name[1:])
                name = d[start:d.index(b"\0", start)].decode("ascii", "replace")
            self.sections.append((name, va, max(vsize, raw_size), raw_pointer, flags))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, va, size, raw, _ in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("address 0x%x is in no section" % rva)

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def debug_entries(self):
        rva, size = self.directory(DIR_DEBUG)
        if not size:
            return []
        start = self.offset(rva)
        return [struct.unpack_from("<I", self.data, start + 28 * i + 12)[0] for i in range(size // 28)]

    def exports(self):
        rva, size = self.directory(DIR_EXPORT)
        if not size:
            return []
        names, table = struct.unpack_from("<I4xI", self.data, self.offset(rva) + 24)
        return [self.text(self.u32(table + 4 * i)) for i in range(names)]

    def imports(self):
        rva, size = self.directory(DIR_IMPORT)
        found = []
        while size:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if not name:
                break
            dll = self.text(name).lower()
            thunk = lookup or first
            while self.u32(thunk):
                entry = self.u32(thunk)
                found.append((dll, "#%d" % (entry & 0xFFFF) if entry & 0x80000000 else self.text(entry + 2)))
                thunk += 4
            rva += 20
        return found

    def version_resource(self):
        """The VS_FIXEDFILEINFO file version and the FileVersion string."""
        base, size = self.directory(DIR_RESOURCE)
        if not size:
            return None
        entries = self.resource_entries(base)
        if RT_VERSION not in entries:
            return None
        node = entries[RT_VERSION]
        while node & 0x80000000:  # the name level, then the language level: the first of each
            node = next(iter(self.resource_entries(base + (node & 0x7FFFFFFF)).values()))
        data_rva, data_size = struct.unpack_from("<II", self.data, self.offset(base + node))
        block = self.data[self.offset(data_rva):self.offset(data_rva) + data_size]
        fixed = block.find(struct.pack("<I", 0xFEEF04BD))
        if fixed < 0:
            return None
        ms, ls = struct.unpack_from("<II", block, fixed + 8)
        numbers = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        text = block.decode("utf-16-le", "replace")
        match = re.search("FileVersion\0+([^\0]*)", text)
        return numbers, match.group(1) if match else None

    def resource_entries(self, directory):
        """A resource directory's entries: id or name offset -> node (offsets
        from the resource section's start; the high bit marks a directory)."""
        named, ids = struct.unpack_from("<HH", self.data, self.offset(directory) + 12)
        return dict(struct.unpack_from("<II", self.data, self.offset(directory) + 16 + 8 * i)
                    for i in range(named + ids))


def product_version(product_h):
    text = open(product_h, encoding="utf-8").read()
    return tuple(int(re.search(r"#define KIVO_VERSION_%s (\d+)" % part, text).group(1))
                 for part in ("MAJOR", "MINOR", "PATCH"))


def check_common(image, kind, version, faults):
    def fault(message):
        faults.append("%s: %s" % (image.path, message))

    for mark, name in ((DYNAMIC_BASE, "DYNAMIC_BASE"), (NX_COMPAT, "NX_COMPAT"), (NO_SEH, "NO_SEH")):
        if not image.dll_characteristics & mark:
            fault("%s is not set (DllCharacteristics 0x%04x)" % (name, image.dll_characteristics))
    if image.characteristics != CHARACTERISTICS[kind]:
        fault("characteristics 0x%04x, expected 0x%04x" % (image.characteristics, CHARACTERISTICS[kind]))
    if image.subsystem_version != SUBSYSTEM_VERSION:
        fault("subsystem version %d.%d, expected %d.%d" % (image.subsystem_version + SUBSYSTEM_VERSION))
    if image.os_version != SUBSYSTEM_VERSION:
        fault("operating-system version %d.%d, expected %d.%d" % (image.os_version + SUBSYSTEM_VERSION))
    if image.symbols:
        fault("%d COFF symbols" % image.symbols)
    for name, _, _, _, flags in image.sections:
        if name.startswith((".debug", ".zdebug")) or name.startswith("/"):
            fault("debug section %s" % name)
        if flags & SCN_WRITE and flags & SCN_EXECUTE:
            fault("section %s is both writable and executable" % name)
    for kind in image.debug_entries():
        if kind != DEBUG_TYPE_CODEVIEW:  # a CodeView record only names the PDB beside the image
            fault("debug directory entry of type %d" % kind)
    if not image.directory(DIR_BASERELOC)[1]:
        fault("no relocation table")
    resource = image.version_resource()
    expected = ".".join(map(str, version))
    if not resource:
        fault("no version resource")
    elif resource != (version + (0,), expected):
        fault("version resource %s / %r, expected %s" % (".".join(map(str, resource[0])), resource[1], expected))


def main(argv):
    product_h, import_list, dll, tools = argv[1], argv[2], argv[3], argv[4:]
    version = product_version(product_h)
    allowed = {tuple(line.split()) for line in open(import_list, encoding="utf-8")
               if line.strip() and not line.startswith("#")}
    faults = []
    image = Image(dll)
    check_common(image, "dll", version, faults)
    exports = image.exports()
    if exports != [EXPORT]:
        faults.append("%s: exports %s, expected exactly %s" % (dll, exports, EXPORT))
    for dll_name, function in image.imports():
        if (dll_name, function) not in allowed:
            faults.append("%s: imports %s!%s, which is not on the reviewed Windows 7 SP1 list %s"
                          % (dll, dll_name, function, import_list))
    for tool in tools:
        check_common(Image(tool), "exe", version, faults)
    for line in faults:
        print(line)
    print("%d images checked, %d faults" % (1 + len(tools), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
