#!/usr/bin/env python3
"""Both Windows programs carry Pendra's icon (the images of pendra.ico) and a version resource
with the project's version, read back with icoutils' wrestool and icotool as Windows would
show them (Explorer's Details tab).

    version-resources-test.py VERSION ICO EXE... [--installer SETUP_EXE]

The installer (made by NSIS) is checked for the same icon and version, but has no file names
of its own in its version resource.

$WRESTOOL and $ICOTOOL name the tools (default: found on the PATH).
"""
import os
import struct
import subprocess
import sys
import tempfile


WRESTOOL = os.environ.get("WRESTOOL", "wrestool")
ICOTOOL = os.environ.get("ICOTOOL", "icotool")


def fail(text):
    print(f"version-resources-test: {text}", file=sys.stderr)
    sys.exit(1)


def version_numbers(text):
    parts = [int(p) for p in text.split(".")] + [0, 0, 0]
    return tuple(parts[:4])


def blocks(data, offset, end):
    """The VS_VERSIONINFO blocks from offset to end: (key, value bytes, value type, children)."""
    while offset + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
        if length < 6 or offset + length > end:
            fail(f"a version block of length {length} at {offset} runs outside its parent")
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
            if key_end >= offset + length:
                fail("a version block's key has no end")
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        # Text values count UTF-16 units, binary ones bytes.
        value_size = value_length * 2 if value_type == 1 else value_length
        value = data[value_start:value_start + value_size]
        children_start = (value_start + value_size + 3) & ~3
        yield key, value, value_type, (children_start, offset + length)
        offset = (offset + length + 3) & ~3


def read_version(exe):
    data = subprocess.run([WRESTOOL, "-x", "--raw", "--type=16", exe], check=True,
                          capture_output=True).stdout
    if not data:
        fail(f"{exe} has no version resource")
    top = list(blocks(data, 0, len(data)))
    if len(top) != 1 or top[0][0] != "VS_VERSION_INFO":
        fail(f"{exe}: the version resource is no VS_VERSION_INFO")
    _, fixed, _, (start, end) = top[0]
    if len(fixed) != 52 or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        fail(f"{exe}: the version resource has no fixed file information")
    ms, ls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    numbers = lambda high, low: (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    strings = {}
    for key, _, _, (cstart, cend) in blocks(data, start, end):
        if key != "StringFileInfo":
            continue
        for table, _, _, (tstart, tend) in blocks(data, cstart, cend):
            for name, value, _, _ in blocks(data, tstart, tend):
                strings[(table, name)] = value.decode("utf-16-le").rstrip("\0")
    return numbers(ms, ls), numbers(pms, pls), strings


def icon_images(ico):
    listing = subprocess.run([ICOTOOL, "-l", ico], check=True, capture_output=True, text=True).stdout
    # "--icon --index=1 --width=32 --height=32 --bit-depth=32 --palette-size=0"
    return sorted(" ".join(p for p in line.split() if not p.startswith("--index=")) for line in listing.splitlines())


def main():
    version, ico, exes = sys.argv[1], sys.argv[2], sys.argv[3:]
    installers = []
    if "--installer" in exes:
        at = exes.index("--installer")
        exes, installers = exes[:at], exes[at + 1:]
    expected_numbers = version_numbers(version)
    expected_images = icon_images(ico)
    for exe in exes + installers:
        installer = exe in installers
        name = exe.replace("\\", "/").rsplit("/", 1)[-1]
        file_numbers, product_numbers, strings = read_version(exe)
        if file_numbers != expected_numbers or product_numbers != expected_numbers:
            fail(f"{name}: file version {file_numbers}, product version {product_numbers}, not {expected_numbers}")
        expected = {
            "CompanyName": "Pendra",
            "ProductName": "Pendra",
            "FileVersion": version,
            "ProductVersion": version,
        }
        if not installer:
            expected["OriginalFilename"] = name
            expected["InternalName"] = name.removesuffix(".exe")
        # U.S. English, Unicode: the table Windows reads first (NSIS writes U.S. English in
        # the Windows code page, 040904e4).
        table = "040904e4" if installer else "040904B0"
        for key, value in expected.items():
            got = strings.get((table, key))
            if got != value:
                fail(f"{name}: {key} is {got!r}, not {value!r} (tables {sorted({t for t, _ in strings})})")
        for key in ("FileDescription", "LegalCopyright"):
            if not strings.get((table, key)):
                fail(f"{name}: no {key}")
        with tempfile.NamedTemporaryFile(suffix=".ico") as extracted:
            subprocess.run([WRESTOOL, "-x", "--type=14", "-o", extracted.name, exe], check=True)
            images = icon_images(extracted.name) if extracted.read(1) else []
        if images != expected_images:
            fail(f"{name}: icon images {images}, not those of {ico}: {expected_images}")
    print("version-resources-test: passed")


main()
