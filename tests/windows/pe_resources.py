#!/usr/bin/python3
"""Reads resources and imports of a Windows .exe with pefile, as Windows finds them.

Usage: pe_resources.py imports EXE
         One "DLL FUNCTION" line per imported function, delay-loaded ones included; a function
         imported by ordinal only is "DLL #ORDINAL".
       pe_resources.py version EXE
         One "NAME<TAB>VALUE" line each: fixed/FileVersion and fixed/ProductVersion (the fixed
         part's numbers, A.B.C.D), Translation (each language and code page, 8 hex digits:
         040904b0) and every string under its block (040904b0/ProductName).
       pe_resources.py manifest EXE
         The application manifest's bytes, when there is exactly one and its id is 1 (the one
         the loader of an .exe reads).
Exits 1, with the reason on standard error, when the resource is not there as described.
"""
import sys

import pefile

RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]


def load(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY[name] for name in (
        "IMAGE_DIRECTORY_ENTRY_RESOURCE", "IMAGE_DIRECTORY_ENTRY_IMPORT",
        "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT")])
    return pe


def imports(pe):
    for dll in (getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
                + getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])):
        for symbol in dll.imports:
            name = symbol.name.decode() if symbol.name else f"#{symbol.ordinal}"
            print(dll.dll.decode(), name)


def version(pe):
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        sys.exit("no version resource")
    fixed = pe.VS_FIXEDFILEINFO[0]
    for name in ("FileVersion", "ProductVersion"):
        high, low = getattr(fixed, name + "MS"), getattr(fixed, name + "LS")
        print(f"fixed/{name}\t{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}")
    for info in (entry for group in pe.FileInfo for entry in group):
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                for key, value in table.entries.items():
                    # Windows looks the block up whatever its case; pefile gives it in capitals.
                    print(f"{table.LangID.decode().lower()}/{key.decode()}\t{value.decode()}")
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                for language, code_page in (
                        pair.split() for pair in var.entry.values() if isinstance(pair, str)):
                    print(f"Translation\t{int(language, 16):04x}{int(code_page, 16):04x}")


def manifest(pe):
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    found = [(name.id, language.data.struct)
             for kind in (resources.entries if resources else [])
             if kind.id == RT_MANIFEST
             for name in kind.directory.entries
             for language in name.directory.entries]
    if len(found) != 1 or found[0][0] != 1:
        sys.exit(f"manifests (id, size): {[(i, d.Size) for i, d in found]}, expected one of id 1")
    data = found[0][1]
    sys.stdout.buffer.write(pe.get_data(data.OffsetToData, data.Size))


if __name__ == "__main__":
    parts = {"imports": imports, "version": version, "manifest": manifest}
    if len(sys.argv) != 3 or sys.argv[1] not in parts:
        sys.exit(__doc__)
    parts[sys.argv[1]](load(sys.argv[2]))
