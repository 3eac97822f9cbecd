#!/usr/bin/env python3
"""Draws the programs' icon (a padlock on a blue square) and writes it as a
32x32 and 16x16 .ico with 32-bit pixels. Run once; its output is committed:
    python3 cmake/resources/make_icon.py cmake/resources/strovo.ico
"""
import struct
import sys


def draw(n):
    px = [[(0, 0, 0, 0)] * n for _ in range(n)]
    s = n / 32.0
    blue = (0x9c, 0x4a, 0x1a, 0xff)  # BGRA
    gold = (0x2e, 0xb8, 0xf0, 0xff)
    dark = (0x20, 0x20, 0x20, 0xff)
    for y in range(n):
        for x in range(n):
            cx, cy = (x + 0.5) / s, (y + 0.5) / s
            # rounded square
            r = 5
            dx = max(r - cx, 0, cx - (32 - r))
            dy = max(r - cy, 0, cy - (32 - r))
            if dx * dx + dy * dy <= r * r:
                px[y][x] = blue
            # shackle: a ring above the body
            d = ((cx - 16) ** 2 + (cy - 13) ** 2) ** 0.5
            if 5 <= d <= 8 and cy <= 15:
                px[y][x] = gold
            # body
            if 8 <= cx <= 24 and 14 <= cy <= 27:
                px[y][x] = gold
            # keyhole
            if ((cx - 16) ** 2 + (cy - 19) ** 2) <= 4 or (15 <= cx <= 17 and 19 <= cy <= 24):
                px[y][x] = dark
    return px


def entry_bitmap(n):
    px = draw(n)
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b''.join(bytes(c for p in px[y] for c in p) for y in reversed(range(n)))
    mask_row = ((n + 31) // 32) * 4
    mask = bytes(mask_row * n)  # transparency comes from the alpha channel
    return header + rows + mask


def main(out):
    sizes = [32, 16]
    images = [entry_bitmap(n) for n in sizes]
    data = struct.pack('<HHH', 0, 1, len(images))
    off = 6 + 16 * len(images)
    for n, img in zip(sizes, images):
        data += struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(img), off)
        off += len(img)
    data += b''.join(images)
    with open(out, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main(sys.argv[1])
