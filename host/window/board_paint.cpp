#include "host/window/board_paint.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>

#include <algorithm>
#include <sys/stat.h>

#include "host/board.h"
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

void board_picture_reset() { picture = PictureCache{}; }

void board_paint(QPainter &p, const QRect &client, const QRect &update)
{
    const int l = client.left();
    const int t = client.top();
    const int b = client.top() + client.height();
    p.fillRect(update, p.background());

    p.setPen(Qt::black);
    draw_text_at(p, l + 30, t, QString::fromLatin1(HOST_HEADLINE_TEXT));
    draw_text_at(p, l + 30, t + 18, QString::fromLatin1(host_window.address_text));

    QFont fixed = board_fixed_font();
    p.setFont(fixed);
    p.setPen(BOARD_TEXT_COLOUR);
    draw_text_at(p, l + 30, t + 36, QString::fromLatin1(board_text()));

    QRect where = board_picture_rect(client);
    if (!where.isNull()) {
        p.drawImage(where.topLeft(), board_picture());
        p.setPen(Qt::NoPen);
        for (int k = 0; k < P2_LED_COUNT; ++k) {
            PixelRect r = host_p2_led_rect(k);
            p.fillRect(where.x() + r.left, where.y() + r.top, r.right - r.left, r.bottom - r.top,
                       host_p2_led_lit(P2_LED_COUNT - 1 - k) ? PORT_LED_LIT : PORT_LED_DARK);
        }
    }

    // Right and bottom of the update rectangle, exclusive as the indicator test counts them.
    if (update.x() + update.width() >= LED_RECT.left &&
        update.y() + update.height() >= LED_RECT.top) {
        draw_indicator(p, RX_INDICATOR, host_window.rx_indicator_on ? &RX_ON : nullptr);
        draw_indicator(p, TX_INDICATOR, host_window.tx_indicator_on ? &TX_ON : nullptr);
    }

    p.setFont(fixed);
    p.setPen(PORT_ROW_COLOUR);
    QFontMetrics metrics(fixed);
    const int cw = metrics.averageCharWidth();
    host_window.char_width = cw;
    for (int port = 0; port < 5; ++port) {
        // One cell per character, so that the hit test's columns are the drawn ones.
        std::string row = port_row_text(port);
        int y = t + PORT_AREA_TOP + PORT_ROW_SPACING * port;
        for (size_t i = 0; i < row.size(); ++i)
            draw_text_at(p, PORT_ROW_X + int(i) * cw, y, QString(QChar(row[i])));
    }

    int description_top = std::max(t + DESCRIPTION_TOP, b - 20);
    // Left out where a small window leaves it no room above the description line.
    if (t + NETWORK_LABEL_TOP + metrics.height() <= description_top) {
        p.setPen(NETWORK_LABEL_COLOUR);
        draw_text_at(p, PORT_ROW_X, t + NETWORK_LABEL_TOP,
                     QString::fromStdString("Network: " + startup_network_summary()));
    }

    p.setPen(DESCRIPTION_COLOUR);
    draw_text_at(p, DESCRIPTION_X, description_top,
                 QString::fromLatin1(host_description_line()));
}
