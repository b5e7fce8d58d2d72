#!/usr/bin/env python3
"""Draws the window's pictures (the logo and the three language flags) as PNG files beside this script.

Every picture is drawn from simple shapes with 4x4 supersampling, so the output is the same on every
machine; run it again after changing a shape and commit the PNGs.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel along each axis


def write_png(path, width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) or None for a sample point in picture coordinates; averaged per pixel."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is None:
                        continue
                    a = c[3] / 255.0
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                            round(alpha * 255)))
        rows.append(row)
    return rows


BLUE = (34, 110, 170, 255)
DARK = (40, 48, 60, 255)
WHITE = (255, 255, 255, 255)
BORDER = (110, 110, 110, 255)


def flag(name, interior):
    """A 16 x 16 icon: a 16 x 12 flag with a grey one-pixel border, centred vertically."""
    def shade(x, y):
        if y < 2 or y >= 14:
            return None
        if x < 1 or x >= 15 or y < 3 or y >= 13:
            return BORDER
        return interior((x - 1) / 14.0, (y - 3) / 10.0)

    write_png(os.path.join(HERE, name), 16, 16, render(16, 16, shade))


def german(u, v):
    return (0, 0, 0, 255) if v < 1 / 3 else (221, 0, 0, 255) if v < 2 / 3 else (255, 206, 0, 255)


def french(u, v):
    return (0, 85, 164, 255) if u < 1 / 3 else WHITE if u < 2 / 3 else (239, 65, 53, 255)


def british(u, v):
    # Union flag on a 60 x 30 grid: blue field, white and red saltires, white and red cross.
    x, y = u * 60.0, v * 30.0
    red = (200, 16, 46, 255)
    dx, dy = x - 30.0, y - 15.0
    if abs(dy) < 3.0 or abs(dx) < 3.0:
        return red
    if abs(dy) < 5.0 or abs(dx) < 5.0:
        return WHITE
    d1 = abs(dx * 30 - dy * 60) / math.hypot(30, 60)
    d2 = abs(dx * 30 + dy * 60) / math.hypot(30, 60)
    if min(d1, d2) < 1.2:
        return red
    if min(d1, d2) < 3.2:
        return WHITE
    return (1, 33, 105, 255)


def logo():
    """193 x 95: a ring with a tail (the family's Q) and three rising measurement bars under a wave."""
    cx, cy, r_out, r_in = 50.0, 47.5, 38.0, 27.0

    def shade(x, y):
        d = math.hypot(x - cx, y - cy)
        if r_in <= d <= r_out:
            return BLUE
        # The tail of the Q: a slanted bar from inside the ring out to the lower right.
        t = ((x - 62.0) * 0.7071 + (y - 60.0) * 0.7071)
        n = abs((x - 62.0) * 0.7071 - (y - 60.0) * 0.7071)
        if -4.0 <= t <= 34.0 and n <= 5.0:
            return BLUE
        # A dot in the centre of the ring.
        if d <= 8.0:
            return DARK
        # Three bars rising to the right, standing on a common base line.
        base = 84.0
        for i, h in enumerate((26.0, 42.0, 58.0)):
            left = 110.0 + i * 26.0
            if left <= x <= left + 16.0 and base - h <= y <= base:
                return BLUE if i == 2 else DARK
        # A wave over the bars.
        wave = 18.0 + 7.0 * math.sin((x - 104.0) / 86.0 * 2.0 * math.pi)
        if 104.0 <= x <= 190.0 and abs(y - wave) <= 2.2:
            return BLUE
        return None

    write_png(os.path.join(HERE, "logo.png"), 193, 95, render(193, 95, shade))


if __name__ == "__main__":
    flag("flag_de.png", german)
    flag("flag_en.png", british)
    flag("flag_fr.png", french)
    logo()
