#!/usr/bin/env python3
"""Makes one Windows icon file of the project's PNG pictures (8-bit RGBA).

Pictures up to 48 pixels are stored as 32-bit bitmaps, which every Windows
reader takes; the 256-pixel one stays PNG, as Windows stores it. A 16-pixel
picture is made from the 32-pixel one (each 2 x 2 block averaged) for title
bars and small lists.

    make-ico.py OUT.ico IN.png...
"""
import struct
import sys
import zlib


def read_png(data):
    """(width, height, rows of RGBA bytes) of a non-interlaced 8-bit RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError("only 8-bit RGBA pictures without interlacing")
    raw, stride, rows, prior = zlib.decompress(idat), 4 * width, [], bytearray(4 * width)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = prior[i], (prior[i - 4] if i >= 4 else 0)
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        prior = line
    return width, height, rows


def halve(width, height, rows):
    """Each 2 x 2 block of pixels averaged, colours weighted by their alpha."""
    out = []
    for y in range(0, height, 2):
        line = bytearray()
        for x in range(0, width, 2):
            block = [rows[y + dy][4 * (x + dx):4 * (x + dx) + 4] for dy in (0, 1) for dx in (0, 1)]
            alpha = sum(p[3] for p in block)
            for c in range(3):
                line.append(sum(p[c] * p[3] for p in block) // alpha if alpha else 0)
            line.append(alpha // 4)
        out.append(bytes(line))
    return width // 2, height // 2, out


def bitmap_entry(width, height, rows):
    """The icon's bitmap: BGRA rows bottom up, then an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(b for i in range(0, len(row), 4)
                            for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    mask = b"\0" * (((width + 31) // 32) * 4 * height)
    return header + pixels + mask


def main(out, inputs):
    images = []
    for name in inputs:
        with open(name, "rb") as f:
            data = f.read()
        width, height, rows = read_png(data)
        if width > 256 or height > 256:
            raise ValueError("%s: an icon is at most 256 x 256" % name)
        images.append((width, height, data if width > 48 else bitmap_entry(width, height, rows)))
        if width == 32:
            small = halve(width, height, rows)
            images.append((small[0], small[1], bitmap_entry(*small)))
    images.sort(key=lambda image: image[0])
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for width, height, data in images:
        # 256 is written as 0; 32 bits per pixel.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32,
                               len(data), offset + len(blobs))
        blobs += data
    with open(out, "wb") as f:
        f.write(header + entries + blobs)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
