#!/usr/bin/env python3
"""Draws the program's icons from the maker's mark (web/public/fav_icon.png) into config/icons:

    32x32.png, 128x128.png, 128x128@2x.png (256 px)   the desktop's hicolor icons
    icon.ico    32, 16, 24, 48, 64 and 256 px, in that order; the first image (32 x 32,
                32-bit BGRA) is the default window icon the build embeds
    icon.icns   16 to 512 px as PNG entries

Run by hand when the mark changes (needs ImageMagick's convert); the outputs are committed.
"""
import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCE = ROOT / "web" / "public" / "fav_icon.png"
OUT = ROOT / "config" / "icons"

ICO_SIZES = (32, 16, 24, 48, 64, 256)
# ICNS entry types with PNG data, by pixel size.
ICNS_TYPES = ((b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512))


def resized(size, fmt):
    """The mark at `size` x `size` as PNG bytes or raw RGBA bytes (fmt "png" or "rgba")."""
    return subprocess.run(
        ["convert", str(SOURCE), "-background", "none", "-resize", f"{size}x{size}", "-depth", "8",
         "-strip", f"{fmt}:-"],
        check=True, capture_output=True).stdout


def dib(size):
    """A 32-bit icon bitmap: header, BGRA rows bottom to top, then an all-clear AND mask."""
    rgba = resized(size, "rgba")
    row = size * 4
    pixels = b"".join(
        bytes(b for i in range(0, row, 4) for b in (line[i + 2], line[i + 1], line[i], line[i + 3]))
        for line in (rgba[y * row:(y + 1) * row] for y in reversed(range(size))))
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def ico():
    images = [resized(s, "png") if s >= 256 else dib(s) for s in ICO_SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(ICO_SIZES, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns():
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png
                    for kind, png in ((k, resized(s, "png")) for k, s in ICNS_TYPES))
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        (OUT / name).write_bytes(resized(size, "png"))
    (OUT / "icon.ico").write_bytes(ico())
    (OUT / "icon.icns").write_bytes(icns())
    return 0


if __name__ == "__main__":
    sys.exit(main())
