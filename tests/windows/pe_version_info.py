#!/usr/bin/env python3
"""Reads the version resource (VS_VERSIONINFO) of a PE file as Windows finds it: through the
resource directory to the first RT_VERSION entry, then its fixed part and its strings.

Usage: pe_version_info.py EXE
Prints one "NAME<TAB>VALUE" line each:
  fixed/FileVersion, fixed/ProductVersion    the fixed part's numbers, as A.B.C.D
  Translation                    each language and code page, as 8 hex digits (040904b0)
  BLOCK/KEY                      each string, under its StringFileInfo block (040904b0/ProductName)
Exits 1, with the reason on standard error, when there is no well-formed version resource.
"""
import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class Malformed(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def version_resource(data):
    """The bytes of the first RT_VERSION resource."""
    if data[:2] != b"MZ":
        raise Malformed("no MZ signature")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise Malformed("no PE signature")
    sections = u16(data, pe + 6)
    optional = pe + 24
    magic = u16(data, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1)
    if directories < optional:
        raise Malformed(f"unknown optional header magic {magic:#x}")
    resource_rva = u32(data, directories + 2 * 8)  # data directory 2: resources

    section_table = optional + u16(data, pe + 20)
    spans = []
    for i in range(sections):
        entry = section_table + 40 * i
        virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
        spans.append((rva, max(virtual_size, raw_size), raw_offset))

    def file_offset(address):
        for rva, size, raw_offset in spans:
            if rva <= address < rva + size:
                return address - rva + raw_offset
        raise Malformed(f"address {address:#x} is in no section")

    if resource_rva == 0:
        raise Malformed("no resource directory")
    root = file_offset(resource_rva)

    def entries(directory):
        named, numbered = u16(data, directory + 12), u16(data, directory + 14)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            yield name, target

    def first_leaf(target):
        while target & 0x80000000:  # a subdirectory: take its first entry (name, then language)
            children = list(entries(root + (target & 0x7FFFFFFF)))
            if not children:
                raise Malformed("empty resource directory")
            target = children[0][1]
        address, size = struct.unpack_from("<II", data, root + target)
        offset = file_offset(address)
        return data[offset:offset + size]

    for name, target in entries(root):
        if not name & 0x80000000 and name == RT_VERSION:
            return first_leaf(target)
    raise Malformed("no version resource (RT_VERSION)")


def align4(offset):
    return (offset + 3) & ~3


def parse_node(block, offset):
    """One node (wLength, wValueLength, wType, szKey, value, children) at offset: returns
    (key, value, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", block, offset)
    end = offset + length
    if length < 6 or end > len(block):
        raise Malformed(f"node at {offset} has length {length}")
    key_start = offset + 6
    key_end = key_start
    while u16(block, key_end) != 0:
        key_end += 2
    key = block[key_start:key_end].decode("utf-16-le")
    position = align4(key_end + 2)
    if value_type == 1:  # text, counted in characters
        raw = block[position:position + 2 * value_length]
        value = raw.decode("utf-16-le").split("\0", 1)[0]
        position += 2 * value_length
    else:
        value = block[position:position + value_length]
        position += value_length
    children = []
    position = align4(position)
    while position < end:
        child = parse_node(block, position)
        children.append(child)
        position = align4(child[3])
    return key, value, children, end


def version_info(data):
    key, fixed, children, _ = parse_node(version_resource(data), 0)
    if key != "VS_VERSION_INFO":
        raise Malformed(f"root key is {key!r}")
    if len(fixed) != 52 or u32(fixed, 0) != FIXED_SIGNATURE:
        raise Malformed("no VS_FIXEDFILEINFO")
    fields = []
    for name, at in (("FileVersion", 8), ("ProductVersion", 16)):
        high, low = u32(fixed, at), u32(fixed, at + 4)
        fields.append((f"fixed/{name}", f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"))
    for key, _, blocks, _ in children:
        if key == "StringFileInfo":
            for block, _, strings, _ in blocks:
                fields += [(f"{block.lower()}/{name}", value) for name, value, _, _ in strings]
        elif key == "VarFileInfo":
            for name, value, _, _ in blocks:
                if name == "Translation":
                    for at in range(0, len(value) - 3, 4):
                        language, codepage = struct.unpack_from("<HH", value, at)
                        fields.append(("Translation", f"{language:04x}{codepage:04x}"))
    return fields


def main():
    with open(sys.argv[1], "rb") as exe:
        data = exe.read()
    try:
        fields = version_info(data)
    except (Malformed, struct.error, UnicodeDecodeError) as error:
        print(f"{sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    for name, value in fields:
        print(f"{name}\t{value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
