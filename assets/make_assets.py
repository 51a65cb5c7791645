#!/usr/bin/python3
"""Draws the board picture LPC23XX.bmp and the window icons of the simulator.

The picture is an 8-bit bitmap with its own colour table, stored bottom-up. The window
draws it with its top at y = 60, centred on a 500-pixel window, and paints the two LAN
activity indicators over the Ethernet jack's LED windows, so the jack has to sit under
the window's LED rectangle (x 228 to 275, y 160 to 200).

Run it from anywhere: python3 assets/make_assets.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

WIDTH, HEIGHT = 300, 150
LEFT = 500 // 2 - WIDTH // 2  # where the window puts the picture's left edge
TOP = 60

COLOURS = {
    "white": (255, 255, 255),
    "pcb": (18, 110, 62),
    "pcb_edge": (10, 70, 40),
    "track": (40, 140, 84),
    "silk": (235, 235, 225),
    "hole": (190, 190, 180),
    "hole_in": (250, 250, 250),
    "chip": (28, 28, 32),
    "chip_pin": (200, 200, 205),
    "silver": (196, 198, 204),
    "silver_dark": (120, 122, 128),
    "opening": (24, 24, 24),
    "gold": (212, 170, 60),
    "led_window": (48, 48, 44),
    "led_off": (110, 20, 20),
    "db9": (40, 70, 160),
    "db9_dark": (20, 40, 110),
    "black": (10, 10, 10),
    "header": (30, 30, 30),
    "header_pin": (220, 190, 90),
}
NAMES = list(COLOURS)
INDEX = {name: i for i, name in enumerate(NAMES)}

# A 5 x 7 font for the silkscreen, only the letters the board needs.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    " ": ["00000"] * 7,
}


class Canvas:
    def __init__(self, width, height, fill):
        self.width, self.height = width, height
        self.px = [[INDEX[fill]] * width for _ in range(height)]

    def rect(self, x0, y0, x1, y1, colour):
        """Fills x0 <= x < x1, y0 <= y < y1."""
        c = INDEX[colour]
        for y in range(max(0, y0), min(self.height, y1)):
            row = self.px[y]
            for x in range(max(0, x0), min(self.width, x1)):
                row[x] = c

    def frame(self, x0, y0, x1, y1, colour):
        self.rect(x0, y0, x1, y0 + 1, colour)
        self.rect(x0, y1 - 1, x1, y1, colour)
        self.rect(x0, y0, x0 + 1, y1, colour)
        self.rect(x1 - 1, y0, x1, y1, colour)

    def disc(self, cx, cy, r, colour):
        for y in range(cy - r, cy + r + 1):
            for x in range(cx - r, cx + r + 1):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.rect(x, y, x + 1, y + 1, colour)

    def text(self, x, y, text, colour):
        for ch in text:
            for row, bits in enumerate(FONT[ch]):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + col, y + row, x + col + 1, y + row + 1, colour)
            x += 6


def draw_board():
    c = Canvas(WIDTH, HEIGHT, "white")
    # The board, with the jacks overhanging its lower edge.
    c.rect(2, 2, 298, 136, "pcb")
    c.frame(2, 2, 298, 136, "pcb_edge")
    for x, y in ((10, 10), (289, 10), (10, 127), (289, 127)):
        c.disc(x, y, 4, "hole")
        c.disc(x, y, 2, "hole_in")
    c.text(22, 22, "QALMORE MCB2300", "silk")

    # Pin header strips along the top edge.
    for row in range(2):
        c.rect(20, 6 + 6 * row, 170, 12 + 6 * row, "header")
        for x in range(22, 168, 6):
            c.rect(x, 8 + 6 * row, x + 2, 10 + 6 * row, "header_pin")

    # The microcontroller, a 144-pin quad flat package, and its crystal.
    c.rect(186, 26, 252, 92, "chip_pin")
    c.rect(190, 30, 248, 88, "chip")
    for i in range(192, 247, 3):
        c.rect(i, 26, i + 1, 30, "pcb")
        c.rect(i, 88, i + 1, 92, "pcb")
    for j in range(32, 87, 3):
        c.rect(186, j, 190, j + 1, "pcb")
        c.rect(248, j, 252, j + 1, "pcb")
    c.disc(196, 36, 2, "silver_dark")
    c.text(198, 56, "LPC2368", "silk")
    c.rect(262, 44, 282, 54, "silver")
    c.frame(262, 44, 282, 54, "silver_dark")

    # Tracks from the chip towards the jack and the serial ports.
    c.rect(150, 60, 186, 62, "track")
    c.rect(150, 60, 152, 92, "track")
    c.rect(60, 70, 186, 72, "track")
    c.rect(60, 70, 62, 100, "track")

    # Eight port LEDs.
    for i in range(8):
        x = 196 + 8 * i
        c.rect(x, 104, x + 5, 109, "led_off")
    c.text(196, 112, "P2", "silk")

    # Two serial connectors.
    for x0 in (18, 72):
        c.rect(x0, 100, x0 + 46, 144, "db9_dark")
        c.rect(x0 + 4, 104, x0 + 42, 136, "db9")
        for i in range(5):
            c.rect(x0 + 8 + 7 * i, 112, x0 + 11 + 7 * i, 115, "black")
        for i in range(4):
            c.rect(x0 + 12 + 7 * i, 122, x0 + 15 + 7 * i, 125, "black")

    # The Ethernet jack under the window's LED rectangle, its LED windows at the bottom
    # corners where the window draws the receive (left) and transmit (right) indicators.
    jx0, jy0, jx1, jy1 = 228 - LEFT, 92, 276 - LEFT, 145
    c.rect(jx0, jy0, jx1, jy1, "silver")
    c.frame(jx0, jy0, jx1, jy1, "silver_dark")
    c.rect(jx0 + 6, jy0 + 8, jx1 - 6, jy0 + 30, "opening")
    for x in range(jx0 + 10, jx1 - 10, 4):
        c.rect(x, jy0 + 9, x + 2, jy0 + 14, "gold")
    c.rect(jx0 + 18, jy0 + 30, jx1 - 18, jy0 + 34, "opening")
    for left in (230, 262):
        x0 = left - LEFT
        y0 = 187 - TOP
        c.rect(x0, y0, x0 + 10, y0 + 8, "led_window")
    c.text(jx0 + 15, jy0 - 9, "ETH", "silk")

    # Power jack.
    c.rect(248, 116, 278, 146, "black")
    c.disc(263, 131, 5, "silver_dark")
    return c


def write_bmp(path, canvas):
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0)
                       for r, g, b in (COLOURS[n] for n in NAMES))
    palette += b"\0" * (4 * 256 - len(palette))
    stride = (canvas.width + 3) & ~3
    rows = []
    for y in reversed(range(canvas.height)):  # bottom-up
        row = bytes(canvas.px[y])
        rows.append(row + b"\0" * (stride - len(row)))
    pixels = b"".join(rows)
    offset = 14 + 40 + len(palette)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, 8, 0, len(pixels),
                       2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(file_header + info + palette + pixels)


def write_png(path, width, height, rgba):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4])
                   for y in range(height))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9))
           + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def icon(size):
    """A small board: green, a black chip, a silver jack."""
    out = bytearray()
    s = size / 32.0
    for y in range(size):
        for x in range(size):
            fx, fy = x / s, y / s
            colour, alpha = (0, 0, 0), 0
            if 2 <= fx < 30 and 4 <= fy < 28:
                colour, alpha = COLOURS["pcb"], 255
                if 2 <= fx < 3 or 29 <= fx < 30 or 4 <= fy < 5 or 27 <= fy < 28:
                    colour = COLOURS["pcb_edge"]
            if 13 <= fx < 27 and 7 <= fy < 21:
                colour = COLOURS["chip_pin"]
            if 14 <= fx < 26 and 8 <= fy < 20:
                colour = COLOURS["chip"]
            if 4 <= fx < 11 and 18 <= fy < 30:
                colour, alpha = COLOURS["silver"], 255
                if 5 <= fx < 10 and 20 <= fy < 25:
                    colour = COLOURS["opening"]
            out += bytes((*colour, alpha))
    return out


def main():
    write_bmp(os.path.join(HERE, "LPC23XX.bmp"), draw_board())
    write_png(os.path.join(HERE, "qalmore-32.png"), 32, 32, icon(32))
    write_png(os.path.join(HERE, "qalmore-16.png"), 16, 16, icon(16))


if __name__ == "__main__":
    main()
