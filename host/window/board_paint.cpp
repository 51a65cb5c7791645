#include "host/window/board_paint.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QRegion>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host/board.h"
#include "host/netdev.h"
#include "host/port_view.h"
#include "host/startup.h"
#include "host/window/model/bitmap.h"
#include "host/window/model/window_state.h"
#include "host/workdir.h"

namespace {

constexpr const char *PICTURE_FILE = "LPC23XX.bmp";

const QColor BOARD_TEXT_COLOUR(255, 0, 0);
const QColor PORT_ROW_COLOUR(127, 0, 0);
const QColor DESCRIPTION_COLOUR(0, 0, 255);
const QColor INDICATOR_PEN(180, 180, 180);
const QColor RX_ON(0, 255, 0);
const QColor TX_ON(255, 0, 0);
const QColor PORT_LED_LIT(255, 64, 32);
const QColor PORT_LED_DARK(110, 20, 20);  // as our picture draws them
const QColor NETWORK_LABEL_COLOUR(64, 64, 64);

struct PictureCache {
    bool attempted = false;  // the file is read at the first paint only
    QImage image;            // null when the file was missing or unusable
};
PictureCache picture;

const QImage &board_picture()
{
    if (!picture.attempted) {
        picture.attempted = true;
        BoardPicture decoded;
        if (bitmap_load_file(host_path(PICTURE_FILE), decoded)) {
            QImage image(decoded.width, decoded.height, QImage::Format_RGB32);
            for (int y = 0; y < decoded.height; ++y)
                std::copy_n(decoded.pixels.data() + size_t(y) * decoded.width, decoded.width,
                            reinterpret_cast<uint32_t *>(image.scanLine(y)));
            picture.image = image;
        }
    }
    return picture.image;
}

// Text drawn with its cell's top left corner at (x, y), as the board's layout counts.
void draw_text_at(QPainter &p, int x, int y, const QString &text)
{
    p.drawText(x, y + p.fontMetrics().ascent(), text);
}

// A rectangle with exclusive right and bottom edges, outlined with the pen and filled with
// `fill` (none: hollow).
void draw_indicator(QPainter &p, const PixelRect &r, const QColor *fill)
{
    p.setPen(QPen(INDICATOR_PEN, 0));
    p.setBrush(fill != nullptr ? QBrush(*fill) : QBrush(Qt::NoBrush));
    p.drawRect(r.left, r.top, r.right - r.left - 1, r.bottom - r.top - 1);
}

}  // namespace

QFont board_fixed_font() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

QRect board_picture_rect(const QRect &client)
{
    const QImage &image = board_picture();
    if (image.isNull())
        return QRect();
    // Centred on a window of the board's width, whatever the window's size.
    int x = (HOST_WINDOW_WIDTH - client.left()) / 2 - image.width() / 2;
    return QRect(x, PICTURE_TOP, image.width(), image.height());
}

void board_picture_install_default()
{
    std::string path = host_path(PICTURE_FILE);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0)
        return;
    QFile own(":/assets/LPC23XX.bmp");
    QFile out(QString::fromStdString(path));
    if (own.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
        out.write(own.readAll());
}

namespace {
void forget_drawn();
}  // namespace

void board_picture_reset()
{
    picture = PictureCache{};
    forget_drawn();
}

namespace {

// What the last paints drew of the parts that change while the device runs, so that a
// change asks for a repaint of just those parts and an idle board costs no painting.
struct Drawn {
    std::string rows[5];  // a NUL stands for a cell not drawn yet
    bool leds_valid = false;
    uint8_t leds = 0;  // bit k: LED k from the left lit
    bool label_valid = false;
    std::string label;
    bool description_valid = false;
    std::string description;
};
Drawn drawn;

void forget_drawn() { drawn = Drawn{}; }

uint8_t lit_leds()
{
    uint8_t bits = 0;
    for (int k = 0; k < P2_LED_COUNT; ++k)
        bits |= uint8_t(host_p2_led_lit(P2_LED_COUNT - 1 - k) ? 1 << k : 0);
    return bits;
}

// `text` in rows of at most `columns` characters, broken at spaces where it can be; the
// rows after the first begin with `indent`.
void wrap_into(std::vector<std::string> &rows, const std::string &text, size_t columns,
               const std::string &indent)
{
    std::string rest = text;
    bool first = true;
    while (!rest.empty()) {
        std::string lead = first ? "" : indent;
        size_t room = columns > lead.size() + 8 ? columns - lead.size() : 8;
        if (rest.size() <= room) {
            rows.push_back(lead + rest);
            return;
        }
        size_t cut = rest.rfind(' ', room);
        if (cut == std::string::npos || cut == 0)
            cut = room;  // a word longer than the row
        rows.push_back(lead + rest.substr(0, cut));
        rest = rest.substr(cut);
        while (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        first = false;
    }
}

// Looked up once: the toolkit's font lookup costs more than the rest of a pass.
const QFont &fixed_font()
{
    static const QFont font = board_fixed_font();
    return font;
}

const QFontMetrics &fixed_metrics()
{
    static const QFontMetrics metrics(fixed_font());
    return metrics;
}

// The bands of the changing parts, the whole width of the client area.
QRect row_band(const QRect &client, int port)
{
    return QRect(client.left(), client.top() + PORT_AREA_TOP + PORT_ROW_SPACING * port,
                 client.width(), PORT_ROW_SPACING);
}

// The cell of character `i` of a port row, `cw` wide.
QRect row_cell(const QRect &client, int port, int i, int cw)
{
    return QRect(PORT_ROW_X + i * cw, client.top() + PORT_AREA_TOP + PORT_ROW_SPACING * port, cw,
                 PORT_ROW_SPACING);
}

int description_top(const QRect &client)
{
    return std::max(client.top() + DESCRIPTION_TOP, client.top() + client.height() - 20);
}

// The network line is left out where a small window leaves it no room above the description.
bool label_fits(const QRect &client, const QFontMetrics &metrics)
{
    return client.top() + NETWORK_LABEL_TOP + metrics.height() <= description_top(client);
}

// The network line and, below it, where a client on this host reaches the device (the
// back end's reach lines), wrapped at the window's width rather than cut.
std::vector<std::string> network_rows(const QRect &client)
{
    // A string's advance, not the average character width: the two differ by a fraction
    // of a pixel per character.
    static const double cw = fixed_metrics().horizontalAdvance(QString(100, QChar('x'))) / 100.0;
    double width = client.width() - NETWORK_LABEL_X - 4;
    size_t columns = size_t(cw > 0 && width > cw ? width / cw : 1);
    std::vector<std::string> rows;
    wrap_into(rows, "Network: " + startup_network_summary(), columns, "  ");
    // The reach lines side by side, as many to a row as fit: the default window has room
    // for four rows above the description line.
    std::string row;
    for (const std::string &line : netdev_reach_lines()) {
        std::string item = (row.empty() ? "  " : "   ") + line;
        if (!row.empty() && row.size() + item.size() > columns) {
            rows.push_back(row);
            item = "  " + line;
            row.clear();
        }
        if (item.size() > columns) {
            wrap_into(rows, item, columns, "    ");
            continue;
        }
        row += item;
    }
    if (!row.empty())
        rows.push_back(row);
    return rows;
}

std::string joined(const std::vector<std::string> &rows)
{
    std::string all;
    for (const std::string &row : rows)
        all += row + "\n";
    return all;
}

// From the network line down to the description line.
QRect label_band(const QRect &client)
{
    int top = client.top() + NETWORK_LABEL_TOP;
    return QRect(client.left(), top, client.width(),
                 std::max(PORT_ROW_SPACING, description_top(client) - top));
}

QRect description_band(const QRect &client)
{
    return QRect(client.left(), description_top(client), client.width(),
                 client.top() + client.height() - description_top(client));
}

QRect leds_rect(const QRect &client)
{
    QRect where = board_picture_rect(client);
    if (where.isNull())
        return QRect();
    PixelRect first = host_p2_led_rect(0), last = host_p2_led_rect(P2_LED_COUNT - 1);
    return QRect(where.x() + first.left, where.y() + first.top, last.right - first.left,
                 last.bottom - first.top);
}

// A part counts as drawn only when the paint covered all of it.
bool covers(const QRegion &update, const QRect &part)
{
    return QRegion(part).subtracted(update).isEmpty();
}

}  // namespace

std::vector<QRect> board_changed_parts(const QRect &client)
{
    std::vector<QRect> parts;
    const int cw = host_window.char_width;
    for (int port = 0; port < 5; ++port) {
        std::string row = port_row_text(port);
        if (cw <= 0 || drawn.rows[port].size() != row.size()) {
            parts.push_back(row_band(client, port));
            continue;
        }
        // The heartbeat changes one character: only the cells from the first to the last
        // changed one.
        int first = -1, last = -1;
        for (int i = 0; i < int(row.size()); ++i) {
            if (drawn.rows[port][size_t(i)] != row[size_t(i)]) {
                first = first < 0 ? i : first;
                last = i;
            }
        }
        if (first >= 0)
            parts.push_back(row_cell(client, port, first, cw)
                                .united(row_cell(client, port, last, cw)));
    }
    QRect where = board_picture_rect(client);
    if (!where.isNull()) {
        uint8_t changed = drawn.leds_valid ? uint8_t(drawn.leds ^ lit_leds()) : 0xFF;
        for (int k = 0; k < P2_LED_COUNT; ++k) {
            PixelRect r = host_p2_led_rect(k);
            if ((changed >> k) & 1)
                parts.push_back(QRect(where.x() + r.left, where.y() + r.top, r.right - r.left,
                                      r.bottom - r.top));
        }
    }
    if (label_fits(client, fixed_metrics()) &&
        (!drawn.label_valid || drawn.label != joined(network_rows(client))))
        parts.push_back(label_band(client));
    if (!drawn.description_valid || drawn.description != host_description_line())
        parts.push_back(description_band(client));
    return parts;
}

void board_paint(QPainter &p, const QRect &client, const QRegion &update)
{
    const int l = client.left();
    const int t = client.top();
    const QRect bounds = update.boundingRect();
    const QFont &fixed = fixed_font();
    const QFontMetrics &metrics = fixed_metrics();
    p.fillRect(bounds, p.background());

    // Only what lies in the update region is drawn: the port rows change several times a
    // second (the heartbeat LED), the rest seldom.
    if (update.intersects(QRect(l, t, client.width(), 36 + metrics.height()))) {
        p.setPen(Qt::black);
        draw_text_at(p, l + 30, t, QString::fromLatin1(HOST_HEADLINE_TEXT));
        draw_text_at(p, l + 30, t + 18, QString::fromLatin1(host_window.address_text));
        p.setFont(fixed);
        p.setPen(BOARD_TEXT_COLOUR);
        draw_text_at(p, l + 30, t + 36, QString::fromLatin1(board_text()));
    }

    QRect where = board_picture_rect(client);
    if (!where.isNull() && update.intersects(where)) {
        p.drawImage(where.topLeft(), board_picture());
        p.setPen(Qt::NoPen);
        uint8_t leds = lit_leds();
        for (int k = 0; k < P2_LED_COUNT; ++k) {
            PixelRect r = host_p2_led_rect(k);
            p.fillRect(where.x() + r.left, where.y() + r.top, r.right - r.left, r.bottom - r.top,
                       (leds >> k) & 1 ? PORT_LED_LIT : PORT_LED_DARK);
        }
        // Counted as drawn only all together, which is how a first paint draws them.
        if (covers(update, leds_rect(client))) {
            drawn.leds_valid = true;
            drawn.leds = leds;
        } else if (drawn.leds_valid) {
            for (int k = 0; k < P2_LED_COUNT; ++k) {
                PixelRect r = host_p2_led_rect(k);
                QRect led(where.x() + r.left, where.y() + r.top, r.right - r.left,
                          r.bottom - r.top);
                if (covers(update, led))
                    drawn.leds = uint8_t((drawn.leds & ~(1 << k)) | (leds & (1 << k)));
            }
        }
    }

    // Right and bottom of the update rectangle, exclusive as the indicator test counts them.
    if (bounds.x() + bounds.width() >= LED_RECT.left &&
        bounds.y() + bounds.height() >= LED_RECT.top) {
        draw_indicator(p, RX_INDICATOR, host_window.rx_indicator_on ? &RX_ON : nullptr);
        draw_indicator(p, TX_INDICATOR, host_window.tx_indicator_on ? &TX_ON : nullptr);
    }

    p.setFont(fixed);
    p.setPen(PORT_ROW_COLOUR);
    const int cw = metrics.averageCharWidth();
    host_window.char_width = cw;
    for (int port = 0; port < 5; ++port) {
        QRect band = row_band(client, port);
        if (!update.intersects(band))
            continue;
        // One cell per character, so that the hit test's columns are the drawn ones.
        std::string row = port_row_text(port);
        std::string &seen = drawn.rows[port];
        if (seen.size() != row.size())
            seen.assign(row.size(), '\0');
        for (size_t i = 0; i < row.size(); ++i) {
            QRect cell = row_cell(client, port, int(i), cw);
            if (!update.intersects(cell))
                continue;
            draw_text_at(p, cell.left(), cell.top(), QString(QChar(row[i])));
            if (covers(update, cell))
                seen[i] = row[i];
        }
    }

    const int description = description_top(client);
    QRect label = label_band(client);
    if (label_fits(client, metrics) && update.intersects(label)) {
        std::vector<std::string> rows = network_rows(client);
        p.setPen(NETWORK_LABEL_COLOUR);
        // Rows as far as the description line leaves room.
        int y = label.top();
        for (const std::string &row : rows) {
            if (y + metrics.height() > description)
                break;
            draw_text_at(p, NETWORK_LABEL_X, y, QString::fromStdString(row));
            y += metrics.height();
        }
        if (covers(update, label)) {
            drawn.label_valid = true;
            drawn.label = joined(rows);
        }
    }

    QRect description_part = description_band(client);
    if (update.intersects(description_part)) {
        std::string text = host_description_line();
        p.setPen(DESCRIPTION_COLOUR);
        draw_text_at(p, DESCRIPTION_X, description, QString::fromLatin1(text.c_str()));
        if (covers(update, description_part)) {
            drawn.description_valid = true;
            drawn.description = text;
        }
    }
}
