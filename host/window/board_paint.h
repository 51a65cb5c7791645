// Painting of the window's client area: the text lines, the board picture, the LAN activity
// indicators, the port rows and the description line of the pin under the pointer.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRect>
#include <QRegion>

#include <vector>

// Paints the parts of the client area `client` that lie in `update`. Records the character
// width of the fixed-pitch font for the hit test, and what it drew of the changing parts.
void board_paint(QPainter &painter, const QRect &client, const QRegion &update);
// The changing parts (port rows, the P2 LEDs, the network line, the pin description) whose
// content differs from what the last paints drew: all that needs repainting after a change.
std::vector<QRect> board_changed_parts(const QRect &client);

// The fixed-pitch font the board text and the port rows use.
QFont board_fixed_font();
// Where the picture's top left corner goes, and its size (empty without a picture).
QRect board_picture_rect(const QRect &client);

// Writes our own board picture into the work directory when it has no LPC23XX.bmp.
void board_picture_install_default();
// Forgets the picture read at the first paint, so that the next paint reads it again, and
// what the paints drew.
void board_picture_reset();
