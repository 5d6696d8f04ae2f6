#!/usr/bin/env python3
"""Draws the console's bitmaps and its icon: simple shapes computed per pixel, so the
pictures are this project's own. Run it in this folder to write them again:

  strip16.bmp  the 16-pixel image strip of the nodes (bitmap 133)
  strip32.bmp  the 32-pixel image strip (bitmap 135)
  folder16.bmp the snap-in's 16-pixel folder image (bitmap 221)
  folder32.bmp the snap-in's 32-pixel folder image (bitmap 123)
  app.ico      the application icon, 16 and 32 pixels (icon 113)

Bitmaps are 24-bit with the mask colour RGB(0, 128, 128) where nothing is drawn.
"""
import struct

MASK = (0, 128, 128)
BLUE, DARK, WHITE = (30, 90, 190), (20, 40, 90), (250, 250, 250)
GREEN, RED, YELLOW, GREY = (40, 170, 60), (210, 40, 40), (240, 200, 60), (150, 155, 165)
BROWN, ORANGE = (150, 100, 50), (240, 140, 30)


def shield(u, v):
    # A shield: straight top, sides curving in to a point at the bottom.
    if v < 0.08 or v > 0.95:
        return None
    half = 0.40 if v < 0.5 else 0.40 * (1 - ((v - 0.5) / 0.45) ** 1.6)
    d = abs(u - 0.5)
    if d > half:
        return None
    if d > half - 0.07 or v < 0.14:
        return DARK
    # An envelope on the shield.
    if 0.25 < v < 0.6 and d < 0.25:
        if abs((v - 0.3) - (0.21 - d) * 0.9) < 0.05 or v > 0.55 or d > 0.21 or v < 0.3:
            return DARK
        return WHITE
    return BLUE


def folder(u, v):
    if 0.2 < v < 0.3 and 0.08 < u < 0.45:
        return BROWN
    if 0.28 < v < 0.85 and 0.08 < u < 0.92:
        return BROWN if (v < 0.33 or v > 0.8 or u < 0.12 or u > 0.88) else YELLOW
    return None


def server(mark):
    def draw(u, v):
        if mark and (u - 0.75) ** 2 + (v - 0.75) ** 2 < 0.045:
            if mark == 'on':
                return GREEN
            if abs((u - 0.75) - (v - 0.75)) < 0.06 or abs((u - 0.75) + (v - 0.75)) < 0.06:
                return WHITE
            return RED
        if 0.2 < u < 0.65 and 0.08 < v < 0.92:
            if u < 0.25 or u > 0.6 or v < 0.13 or v > 0.87:
                return DARK
            if abs(v - 0.3) < 0.03 or abs(v - 0.45) < 0.03:
                return DARK
            return GREY
        return None
    return draw


def box(u, v):
    if 0.1 < u < 0.9 and 0.3 < v < 0.88:
        if u < 0.14 or u > 0.86 or v > 0.84 or abs(v - 0.45) < 0.03:
            return DARK
        return BROWN
    if 0.06 < u < 0.94 and 0.15 < v < 0.3:
        return DARK if v < 0.19 else ORANGE
    return None


def envelope(u, v):
    if 0.08 < u < 0.92 and 0.22 < v < 0.8:
        d = abs(u - 0.5)
        if u < 0.12 or u > 0.88 or v < 0.26 or v > 0.76 or abs((v - 0.26) - (0.42 - d) * 0.7) < 0.04:
            return DARK
        return YELLOW
    return None


def warning(u, v):
    if v < 0.12 or v > 0.88:
        return None
    half = (v - 0.12) * 0.55
    d = abs(u - 0.5)
    if d > half:
        return None
    if d > half - 0.08 or v > 0.82:
        return DARK
    if d < 0.05 and (0.35 < v < 0.62 or 0.68 < v < 0.76):
        return DARK
    return RED


def page(bars):
    def draw(u, v):
        if 0.18 < u < 0.82 and 0.06 < v < 0.94:
            if u < 0.22 or u > 0.78 or v < 0.1 or v > 0.9:
                return DARK
            if bars:
                for i, h in enumerate((0.35, 0.55, 0.25)):
                    x = 0.3 + i * 0.15
                    if x < u < x + 0.1 and 0.85 - h < v < 0.85:
                        return (GREEN, BLUE, ORANGE)[i]
            elif 0.3 < u < 0.7 and any(abs(v - y) < 0.03 for y in (0.3, 0.45, 0.6, 0.75)):
                return GREY
            return WHITE
        return None
    return draw


def funnel(u, v):
    if 0.12 < v < 0.45:
        half = 0.4 - (v - 0.12) * 0.9
    elif 0.45 <= v < 0.88:
        half = 0.1
    else:
        return None
    return BLUE if abs(u - 0.5) < half else None


IMAGES = [folder, shield, server('on'), server('off'), box, envelope, warning,
          page(True), page(False), funnel]


def render(draw, size):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            # The centre of each pixel, so both sizes sample the same shapes.
            c = draw((x + 0.5) / size, (y + 0.5) / size)
            row.append(c)
        rows.append(row)
    return rows


def write_bmp(path, rows):
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) & ~3
    pixels = b''
    for row in reversed(rows):
        line = b''.join(struct.pack('BBB', c[2], c[1], c[0]) for c in
                        ((p or MASK) for p in row))
        pixels += line + b'\0' * (stride - len(line))
    header = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', 14 + 40 + len(pixels), 0, 0, 54))
        f.write(header + pixels)


def strip(size):
    rows = [[] for _ in range(size)]
    for draw in IMAGES:
        for y, row in enumerate(render(draw, size)):
            rows[y].extend(row)
    return rows


def icon_image(size):
    rows = render(shield, size)
    xor = b''
    for row in reversed(rows):
        xor += b''.join(struct.pack('BBBB', c[2], c[1], c[0], 255) if c else b'\0\0\0\0'
                        for c in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = b''
    for row in reversed(rows):
        bits = 0
        line = bytearray(mask_stride)
        for x, c in enumerate(row):
            if not c:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(line)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    return header + xor + mask


def write_ico(path, sizes):
    images = [icon_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


if __name__ == '__main__':
    write_bmp('strip16.bmp', strip(16))
    write_bmp('strip32.bmp', strip(32))
    write_bmp('folder16.bmp', render(shield, 16))
    write_bmp('folder32.bmp', render(shield, 32))
    write_ico('app.ico', [32, 16])
