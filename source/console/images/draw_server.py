#!/usr/bin/env python3
"""Draws the server node's pictures with the shapes of draw.py. Run it in this folder
to write them again:

  toolbar254.bmp / .bin  the root's toolbar: add a server (bitmap and description 254)
  toolbar256.bmp / .bin  the server's toolbar: connect, disconnect, remove (256)
  general_settings.gif, av_settings.gif, as_settings.gif, updates.gif
                         the taskpad's task images (32 pixels)

Toolbar bitmaps are 24-bit on the toolbar mask colour RGB(192, 192, 192); the GIF
images are transparent where nothing is drawn.
"""
import math
import struct

from draw import (BLUE, DARK, GREEN, RED, WHITE, envelope, page, render, server, shield,
                  write_bmp)

TOOLBAR_MASK = (192, 192, 192)


def plus(u, v):
    if (abs(u - 0.78) < 0.06 and 0.6 < v < 0.96) or (abs(v - 0.78) < 0.06 and 0.6 < u < 0.96):
        return GREEN
    return server(None)(u, v)


def cross(u, v):
    a, b = u - 0.5, v - 0.5
    if max(abs(a), abs(b)) < 0.38 and (abs(a - b) < 0.09 or abs(a + b) < 0.09):
        return RED
    return None


def arrows(u, v):
    # Two arrows round a circle: renewal.
    a, b = u - 0.5, v - 0.5
    r = math.hypot(a, b)
    angle = math.degrees(math.atan2(b, a)) % 360
    if 0.26 < r < 0.38 and not (60 < angle < 100 or 240 < angle < 280):
        return GREEN if angle < 180 else BLUE
    for tip, colour in (((0.62, 0.2), GREEN), ((0.38, 0.8), BLUE)):
        du, dv = u - tip[0], v - tip[1]
        if abs(dv) < 0.14 - abs(du) * 0.9 and abs(du) < 0.14:
            return colour
    return None


def gear(u, v):
    # A settings page with a check mark.
    c = page(False)(u, v)
    if c and abs((v - 0.62) - abs(u - 0.42) * -1.2) < 0.05 and 0.32 < u < 0.75 and v > 0.45:
        return GREEN
    return c


def toolbar(path, draws):
    rows = [[] for _ in range(16)]
    for d in draws:
        for y, row in enumerate(render(d, 16)):
            rows[y].extend(p or TOOLBAR_MASK for p in row)
    write_bmp(path, rows)


def toolbar_description(path, commands):
    with open(path, 'wb') as f:
        f.write(struct.pack('<HHHH', 1, 16, 16, len(commands)))
        f.write(b''.join(struct.pack('<H', c) for c in commands))


def write_gif(path, draw, size=32):
    pixels = render(draw, size)
    colours = [(0, 0, 0)]
    for row in pixels:
        for p in row:
            if p and p not in colours:
                colours.append(p)
    assert len(colours) <= 128
    colours += [(0, 0, 0)] * (128 - len(colours))
    indices = [colours.index(p) if p else 0 for row in pixels for p in row]
    # Literal codes only, with a clear code often enough that the codes stay 8 bits.
    clear, end = 128, 129
    codes = []
    for i, index in enumerate(indices):
        if i % 100 == 0:
            codes.append(clear)
        codes.append(index)
    codes.append(end)
    data = bytes(codes)
    blocks = b''.join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    out = b'GIF89a' + struct.pack('<HHBBB', size, size, 0xF6, 0, 0)
    out += b''.join(struct.pack('BBB', *c) for c in colours)
    out += b'\x21\xF9\x04\x01\x00\x00\x00\x00'  # transparent index 0
    out += b'\x2C' + struct.pack('<HHHHB', 0, 0, size, size, 0)
    out += b'\x07' + blocks + b'\x00' + b'\x3B'
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    toolbar('toolbar254.bmp', [plus])
    toolbar_description('toolbar254.bin', [32773])
    toolbar('toolbar256.bmp', [server('on'), server('off'), cross])
    toolbar_description('toolbar256.bin', [32776, 32777, 32778])
    write_gif('general_settings.gif', gear)
    write_gif('av_settings.gif', shield)
    write_gif('as_settings.gif', envelope)
    write_gif('updates.gif', arrows)
