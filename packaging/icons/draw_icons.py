#!/usr/bin/env python3
"""Draws the program's icon (the logo's Q with its rising bars on a tile) as an SVG and as PNGs per size.

The SVG and every PNG come from the same shapes below, so the menu, the task bar and the window show one
picture; PNGs use the supersampled renderer of resources/images/draw_pictures.py and are the same on every
machine. Run again after changing a shape and commit the output under hicolor/.
"""
import math
import os
import sys

sys.dont_write_bytecode = True  # nothing beside the committed pictures

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "resources", "images"))
import draw_pictures  # noqa: E402  (the logo's renderer and colours)

ICON_ID = "org.example.quentaris.TqUpdate"
SIZES = (16, 24, 32, 48, 64, 128, 256)
UNIT = 256.0  # the shapes are laid out on a 256 x 256 canvas

TILE = (8.0, 8.0, 240.0, 240.0, 40.0)  # x, y, width, height, corner radius
TILE_FILL = (255, 255, 255, 255)
TILE_EDGE = (184, 196, 207, 255)
TILE_EDGE_WIDTH = 6.0
RING = (116.0, 116.0, 60.0, 84.0)  # centre x, centre y, inner and outer radius
# The tail leaves the ring towards the lower right at 45 degrees, as in the logo, scaled to the ring; it starts
# at the ring so that it stays clear of the bars inside.
TAIL_START = (142.5, 143.6)
TAIL_RANGE = (18.0, 75.0)
TAIL_HALF_WIDTH = 11.0
BARS = ((81.0, 26.0), (107.0, 44.0), (133.0, 62.0))  # left edge and height of each bar
BAR_WIDTH = 18.0
BAR_BASE = 146.0


def rgb(colour):
    return "#%02x%02x%02x" % colour[:3]


def in_rounded_rect(x, y, inset):
    left, top, width, height, radius = TILE
    left += inset
    top += inset
    width -= 2 * inset
    height -= 2 * inset
    radius = max(radius - inset, 0.0)
    if not (left <= x <= left + width and top <= y <= top + height):
        return False
    cx = min(max(x, left + radius), left + width - radius)
    cy = min(max(y, top + radius), top + height - radius)
    return math.hypot(x - cx, y - cy) <= radius


def shade(x, y):
    """Colour at a point of the 256-unit canvas, or None outside the tile."""
    if not in_rounded_rect(x, y, 0.0):
        return None
    cx, cy, r_in, r_out = RING
    d = math.hypot(x - cx, y - cy)
    if r_in <= d <= r_out:
        return draw_pictures.BLUE
    tx, ty = x - TAIL_START[0], y - TAIL_START[1]
    along = (tx + ty) * math.sqrt(0.5)
    across = abs(tx - ty) * math.sqrt(0.5)
    if TAIL_RANGE[0] <= along <= TAIL_RANGE[1] and across <= TAIL_HALF_WIDTH:
        return draw_pictures.BLUE
    for i, (left, height) in enumerate(BARS):
        if left <= x <= left + BAR_WIDTH and BAR_BASE - height <= y <= BAR_BASE:
            return draw_pictures.BLUE if i == len(BARS) - 1 else draw_pictures.DARK
    if not in_rounded_rect(x, y, TILE_EDGE_WIDTH):
        return TILE_EDGE
    return TILE_FILL


def svg():
    left, top, width, height, radius = TILE
    cx, cy, r_in, r_out = RING
    half = TILE_EDGE_WIDTH / 2
    # The tail as a polygon: its four corners along and across the 45-degree direction.
    ux, uy = math.sqrt(0.5), math.sqrt(0.5)
    nx, ny = math.sqrt(0.5), -math.sqrt(0.5)
    corners = []
    for a, n in ((TAIL_RANGE[0], -TAIL_HALF_WIDTH), (TAIL_RANGE[1], -TAIL_HALF_WIDTH),
                 (TAIL_RANGE[1], TAIL_HALF_WIDTH), (TAIL_RANGE[0], TAIL_HALF_WIDTH)):
        corners.append("%.2f,%.2f" % (TAIL_START[0] + a * ux + n * nx, TAIL_START[1] + a * uy + n * ny))
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        "<!-- The program's icon, written by packaging/icons/draw_icons.py: change the script, not this file. -->",
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">',
        '  <title>QUENTARIS TQ Update</title>',
        '  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s" stroke="%s" stroke-width="%g"/>'
        % (left + half, top + half, width - 2 * half, height - 2 * half, radius - half, rgb(TILE_FILL),
           rgb(TILE_EDGE), TILE_EDGE_WIDTH),
        '  <circle cx="%g" cy="%g" r="%g" fill="none" stroke="%s" stroke-width="%g"/>'
        % (cx, cy, (r_in + r_out) / 2, rgb(draw_pictures.BLUE), r_out - r_in),
        '  <polygon points="%s" fill="%s"/>' % (" ".join(corners), rgb(draw_pictures.BLUE)),
    ]
    for i, (bar_left, bar_height) in enumerate(BARS):
        colour = draw_pictures.BLUE if i == len(BARS) - 1 else draw_pictures.DARK
        lines.append('  <rect x="%g" y="%g" width="%g" height="%g" fill="%s"/>'
                     % (bar_left, BAR_BASE - bar_height, BAR_WIDTH, bar_height, rgb(colour)))
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def main():
    for size in SIZES:
        folder = os.path.join(HERE, "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        scale = UNIT / size
        pixels = draw_pictures.render(size, size, lambda x, y: shade(x * scale, y * scale))
        draw_pictures.write_png(os.path.join(folder, ICON_ID + ".png"), size, size, pixels)
    folder = os.path.join(HERE, "hicolor", "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ICON_ID + ".svg"), "w", encoding="utf-8") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
