#!/usr/bin/env python3
"""Draws the console's pictures (PNG icons, the splash, the progress animation GIF).
Run once when a picture changes; the results are committed beside this script."""
import math, struct, zlib

def png(path, w, h, px):
    raw = b''.join(b'\0' + bytes(c for x in range(w) for c in px(x, y)) for y in range(h))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    open(path, 'wb').write(data)

def disc(cx, cy, r, col, bg=(0, 0, 0, 0)):
    def f(x, y):
        d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
        if d <= r - 1: return col
        if d <= r: return col[:3] + (int(col[3] * (r - d)),)
        return bg
    return f

COLORS = [(40, 110, 200, 255), (60, 160, 80, 255), (220, 120, 40, 255), (180, 60, 160, 255), (200, 50, 50, 255)]

def icon(w, h, col, plus=False):
    base = disc(w / 2, h / 2, min(w, h) / 2 - 1, col)
    def f(x, y):
        if plus:
            t = max(1, min(w, h) // 10)
            if (abs(x - w // 2) <= t and h // 4 <= y <= 3 * h // 4) or (abs(y - h // 2) <= t and w // 4 <= x <= 3 * w // 4):
                return (255, 255, 255, 255)
        return base(x, y)
    return f

for name, (w, h), n in [('il16', (16, 16), 5), ('il32', (32, 32), 5), ('il52x41', (52, 41), 3), ('ilMain', (24, 24), 5)]:
    for i in range(n):
        png(f'{name}_{i}.png', w, h, icon(w, h, COLORS[i % len(COLORS)]))
# Child pictures; the last one stands for "Dodaj...".
for i in range(4):
    png(f'ilChildren_{i}.png', 52, 52, icon(52, 52, COLORS[i]))
png('ilChildren_4.png', 52, 52, icon(52, 52, (120, 120, 120, 255), plus=True))

def splash(x, y):
    w, h = 400, 240
    t = y / h
    c = (int(40 + 60 * t), int(90 + 80 * t), int(160 + 60 * t), 255)
    if math.hypot(x - 200, y - 100) < 50: return (255, 255, 255, 255)
    return c
png('splash.png', 400, 240, splash)

# The progress animation: eight frames of a dot going round, as a GIF whose
# codes stay 8 bits wide (a clear code before the table could grow).
def gif(path, w, h, frames):
    pal = [(255, 255, 255), (40, 110, 200), (180, 200, 230)] + [(0, 0, 0)] * 125
    out = b'GIF89a' + struct.pack('<HHBBB', w, h, 0xF6, 0, 0)
    out += b''.join(bytes(c) for c in pal)
    out += b'!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    for fr in frames:
        out += b'!\xf9\x04\x04' + struct.pack('<H', 10) + b'\x00\x00'
        out += b',' + struct.pack('<HHHHB', 0, 0, w, h, 0)
        out += b'\x07'
        codes, clear, end = [], 128, 129
        for i, p in enumerate(fr):
            if i % 120 == 0: codes.append(clear)
            codes.append(p)
        codes.append(end)
        bits, nbits, data = 0, 0, bytearray()
        for c in codes:
            bits |= c << nbits; nbits += 8
            while nbits >= 8:
                data.append(bits & 0xff); bits >>= 8; nbits -= 8
        for i in range(0, len(data), 255):
            blk = data[i:i + 255]
            out += bytes([len(blk)]) + bytes(blk)
        out += b'\x00'
    out += b';'
    open(path, 'wb').write(out)

frames = []
for k in range(8):
    a = 2 * math.pi * k / 8
    cx, cy = 16 + 10 * math.cos(a), 16 + 10 * math.sin(a)
    fr = []
    for y in range(32):
        for x in range(32):
            d = math.hypot(x + 0.5 - 16, y + 0.5 - 16)
            if math.hypot(x + 0.5 - cx, y + 0.5 - cy) < 5: fr.append(1)
            elif 8 < d < 12: fr.append(2)
            else: fr.append(0)
    frames.append(fr)
gif('progress.gif', 32, 32, frames)
