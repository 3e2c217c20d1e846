#!/usr/bin/env python3
"""Writes nerix.ico (icon group 101) from the two drawings below.

Run it by hand after changing a drawing and commit both this script and the
.ico: the build only reads the .ico.  Each image is 16 colours (4 bits per
pixel) in the standard Windows palette; a blank is transparent.
"""
import struct
import sys

# The standard 16-colour palette, in palette order, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

# Drawing letter -> palette index; a blank is transparent.
INK = {
    "k": 0,   # outline, black
    "d": 8,   # the ghost's body, dark grey
    "B": 12,  # the ghost's eyes, blue
    "l": 7,   # the folded corner, light grey
    "w": 15,  # the page, white
}

# A white page whose top-left corner is folded over, bearing the ghost.
PAGE_32 = [
    "                                ",
    "            kkkkkkkkkkkkkkkk    ",
    "           kkwwwwwwwwwwwwwwk    ",
    "          klkwwwwwwwwwwwwwwk    ",
    "         kllkwwwwwwwwwwwwwwk    ",
    "        klllkwwwwwwwwwwwwwwk    ",
    "       kllllkwwwwwwwwwwwwwwk    ",
    "      klllllkwwwwwwwwwwwwwwk    ",
    "     kllllllkwwwwwwwwwwwwwwk    ",
    "    kkkkkkkkkwwwwwwwwwwwwwwk    ",
    "    kwwwwwwwwwwwwwwwwwwwwwwk    ",
    "    kwwwwwwwwwkkkkkkwwwwwwwk    ",
    "    kwwwwwwwkkddddddkkwwwwwk    ",
    "    kwwwwwwkddddddddddkwwwwk    ",
    "    kwwwwwwkddddddddddkwwwwk    ",
    "    kwwwwwkddBBddddBBddkwwwk    ",
    "    kwwwwwkddBBddddBBddkwwwk    ",
    "    kwwwwwkddBBddddBBddkwwwk    ",
    "    kwwwwwkddddddddddddkwwwk    ",
    "    kwwwwwkddddddddddddkwwwk    ",
    "    kwwwwwkddddkkkkddddkwwwk    ",
    "    kwwwwwkddddddddddddkwwwk    ",
    "    kwwwwwkddddddddddddkwwwk    ",
    "    kwwwwwkddddddddddddkwwwk    ",
    "    kwwwwwkddkddkddkddkkwwwk    ",
    "    kwwwwwkdkwkdkwkdkwkdwwwk    ",
    "    kwwwwwkkwwkkwwkkwwkkwwwk    ",
    "    kwwwwwwwwwwwwwwwwwwwwwwk    ",
    "    kwwwwwwwwwwwwwwwwwwwwwwk    ",
    "    kwwwwwwwwwwwwwwwwwwwwwwk    ",
    "    kkkkkkkkkkkkkkkkkkkkkkkk    ",
    "                                ",
]

# The ghost alone.
GHOST_16 = [
    "                ",
    "     kkkkkk     ",
    "   kkddddddkk   ",
    "  kddddddddddk  ",
    "  kddddddddddk  ",
    " kddBBddddBBddk ",
    " kddBBddddBBddk ",
    " kddBBddddBBddk ",
    " kddddddddddddk ",
    " kddddkkkkddddk ",
    " kddddddddddddk ",
    " kddddddddddddk ",
    " kddkddkddkddkk ",
    " kdk kdk kdk kd ",
    " kk  kk  kk  kk ",
    "                ",
]


def row_bytes(bits_per_pixel, width):
    """A DIB row is padded to a multiple of 4 bytes."""
    return ((width * bits_per_pixel + 31) // 32) * 4


def icon_image(drawing):
    size = len(drawing)
    if any(len(line) != size for line in drawing):
        sys.exit("drawing of %d rows is not square" % size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    colour = bytearray()
    mask = bytearray()
    for line in reversed(drawing):  # DIB rows run bottom-up
        nibbles = [INK.get(c, 0) for c in line]
        packed = bytearray((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, size, 2))
        colour += packed.ljust(row_bytes(4, size), b"\0")
        bits = bytearray((size + 7) // 8)
        for x, c in enumerate(line):
            if c == " ":
                bits[x // 8] |= 0x80 >> (x % 8)
            elif c not in INK:
                sys.exit("unknown ink %r" % c)
        mask += bits.ljust(row_bytes(1, size), b"\0")
    return size, header + palette + bytes(colour) + bytes(mask)


def main(path):
    images = [icon_image(PAGE_32), icon_image(GHOST_16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "nerix.ico")
