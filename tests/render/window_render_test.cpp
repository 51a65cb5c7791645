// The window as it is drawn: grabs of the client area after some passes of the main loop.
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "host/board.h"
#include "host/main_loop.h"
#include "host/netdev.h"
#include "host/nic.h"
#include "host/pin_text.h"
#include "host/port_view.h"
#include "host/window/board_paint.h"
#include "host/window/dialogs.h"
#include "host/window/host_window.h"
#include "host/window/model/window_state.h"
#include "host/workdir.h"
#include "kernel/bytes.h"
#include "sim/firmware.h"
#include "sim/hw.h"
#include "sim/sim_control.h"

namespace {

// Every colour here is compared with == against a rendered pixel, so a blended edge or a shade one
// step off fails a test. The points the tests sample therefore lie well inside flat areas or
// exactly on unblended outlines.
const QColor BACKGROUND(255, 255, 255);
const QColor GREY_PEN(180, 180, 180);
const QColor RX_GREEN(0, 255, 0);
const QColor TX_RED(255, 0, 0);
const QColor ROW_COLOUR(127, 0, 0);
const QColor DESCRIPTION_BLUE(0, 0, 255);
const QColor JACK_LED_WINDOW(48, 48, 44);  // our board picture under the indicators
const QColor PORT_LED_LIT(255, 64, 32);
const QColor PORT_LED_DARK(110, 20, 20);
const QColor NETWORK_LABEL(64, 64, 64);

// A 24-bit bitmap file of `colour(x, y)`, y counted from the top, stored either way.
void write_bmp(const std::string &path, int w, int h, bool top_down,
               const std::function<QRgb(int, int)> &colour)
{
    // Bitmap headers are little-endian whatever the host is: 54 becomes the bytes 36 00 00 00 in
    // hex.
    auto u32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s += char(v >> (8 * i));
    };
    auto u16 = [](std::string &s, uint32_t v) {
        s += char(v);
        s += char(v >> 8);
    };
    // Stored rows are padded to a multiple of four bytes. A width of 300 gives 900 bytes and needs
    // no padding; 301 gives 903, rounded up to 904.
    int stride = (w * 3 + 3) & ~3;
    std::string f = "BM";
    // The header fields must follow in exactly this order. First the file size: 54 bytes of
    // headers plus the rows, so 90054 for 300 by 100 pixels.
    u32(f, uint32_t(54 + stride * h));
    u32(f, 0);
    // Offset of the first pixel: 14 bytes of file header and the 40 bytes of info header, whose
    // own size comes next.
    u32(f, 54);
    u32(f, 40);
    u32(f, uint32_t(w));
    // A negative height is how the format marks rows stored from the top down; the loop below has
    // to store them in the same order.
    u32(f, uint32_t(top_down ? -h : h));
    u16(f, 1);
    u16(f, 24);
    // Compression, image size, the two resolutions and the two palette counts, all of which may be
    // zero for an uncompressed 24-bit picture.
    for (int i = 0; i < 6; ++i)
        u32(f, 0);
    for (int row = 0; row < h; ++row) {
        // Bottom-up files begin with the lowest row: with h = 100, row 0 of the file holds y = 99.
        int y = top_down ? row : h - 1 - row;
        std::string line(size_t(stride), '\0');
        for (int x = 0; x < w; ++x) {
            QRgb c = colour(x, y);
            // The format stores blue first, then green, then red. Padding bytes at the end of the
            // line stay zero.
            line[3 * x] = char(qBlue(c));
            line[3 * x + 1] = char(qGreen(c));
            line[3 * x + 2] = char(qRed(c));
        }
        f += line;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns and can be loaded at once.
    std::ofstream(path, std::ios::binary) << f;
}

// Red follows x, green follows y and blue follows both, so a mirrored, flipped or shifted picture,
// or one with channels swapped, can't match. Red repeats after 256 columns, but blue tells those
// apart: (0, 0) has blue 50, (256, 0) has 106.
QRgb pattern(int x, int y) { return qRgb(x % 256, y * 2 % 256, (x + y) % 200 + 50); }

// Runs the device, the main loop and a real window inside the test process. A test calls
// open_window() once, advances time with passes(), and compares grab() with an image it draws
// itself or with single pixels. The host, the device and the network keep their state in globals,
// so SetUp and TearDown both reset them; without that, one test's pins, counters or chosen
// interface would leak into the next.
class WindowRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/qalmore-render-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test writes into a
        // directory that was not made.
        ASSERT_NE(mkdtemp(dir), nullptr);
        workdir = dir;
        host_set_workdir(workdir);
        firmware_reset_state();
        port_view_reset_state();
        pin_text_reset_state();
        host_window_reset_state();
        board_picture_reset();
        lan_rx_activity = 0;
        lan_tx_activity = 0;
        nic_reset_state();
    }
    void TearDown() override
    {
        // The window goes first: it holds references to `loop` and `stop` and paints from the
        // global state that the next lines reset.
        window.reset();
        // Takes back the fake interface list some tests install, which would otherwise stay for
        // later tests.
        nic_set_device_source(nullptr);
        nic_reset_state();
        host_window_reset_state();
        board_picture_reset();
        firmware_reset_state();
        if (log != nullptr)
            std::fclose(log);
        // Only after the log is closed and the window is gone, since both may use files in this
        // directory.
        std::filesystem::remove_all(workdir);
        host_set_workdir(".");
    }

    // Starts the device and shows the window; with `own_picture` our board picture is put
    // into the empty work directory as the program does.
    void open_window(bool own_picture = true)
    {
        // Without pacing the tests need no real time. The paused-run test switches this off again
        // to look at the timer interval.
        loop.options.fast = true;
        loop.with_window = true;
        // A test that wants the display log must therefore open `log` before it calls
        // open_window().
        if (log != nullptr) {
            loop.options.log_display = true;
            loop.log = log;
        }
        main_loop_start(loop);
        if (own_picture)
            board_picture_install_default();
        window = std::make_unique<HostMainWindow>(loop, stop);
        window->show();
        host_window.exists = true;
        // show() only queues work; this lets the toolkit lay out and expose the window. The
        // repaint() after it paints at once, so a test can rely on a first full paint having
        // happened.
        QCoreApplication::processEvents();
        window->board()->repaint();
    }
    void passes(int n)
    {
        // pass() is called directly rather than waiting for the window's timer. Handling events
        // after each one delivers the repaints that pass asked for before the next begins.
        for (int i = 0; i < n; ++i) {
            window->pass();
            QCoreApplication::processEvents();
        }
    }
    QImage grab() const
    {
        // QWidget::grab() paints the whole board anew into a pixmap, so it shows what a full paint
        // draws, not what partial updates have left on the screen. The fixed format makes pixels
        // comparable with qRgb values and with reference().
        return window->board()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    QColor at(const QImage &img, int x, int y) const { return QColor(img.pixel(x, y)); }

    void send_mouse(QEvent::Type type, int x, int y, Qt::MouseButton button = Qt::NoButton)
    {
        QPointF local(x, y);
        // Only a press carries a held button; moves and releases report none. sendEvent() returns
        // after the board has handled the event, and the processEvents() below then lets the
        // resulting repaint happen.
        QMouseEvent e(type, local, window->board()->mapToGlobal(local), button,
                      type == QEvent::MouseButtonPress ? Qt::MouseButtons(button)
                                                       : Qt::MouseButtons(Qt::NoButton),
                      Qt::NoModifier);
        QApplication::sendEvent(window->board(), &e);
        QCoreApplication::processEvents();
    }
    // The middle of the character cell of a pin in the port rows.
    QPoint pin_point(int port, int bit) const
    {
        // A row starts at x = 70 with nine characters of label, such as "P0.31..0 ", then bit 31
        // down to bit 0. Bit 3 is thus in column 9 + 28 = 37. Rows are 20 pixels apart from y =
        // 280, and the 8 puts the point inside the row.
        int cw = host_window.char_width;
        return QPoint(70 + (9 + 31 - bit) * cw + cw / 2, 280 + 20 * port + 8);
    }

    // What the window should show at (x, y): `text` drawn alone on the background, in the
    // fixed-pitch font or the window's own, one cell per character when `cells`.
    QImage reference(const QSize &size, int x, int y, const std::string &text, QColor colour,
                     bool cells) const
    {
        QImage img(size, QImage::Format_RGB32);
        img.fill(BACKGROUND);
        QPainter p(&img);
        QFont f = board_fixed_font();
        p.setFont(f);
        p.setPen(colour);
        // drawText() takes the baseline, while callers pass the top of the line, hence the ascent
        // added to y.
        int ascent = p.fontMetrics().ascent();
        if (cells) {
            // Each character is placed at a whole multiple of the cell width. Drawing the string
            // in one go could let a fractional advance add up over 41 characters and shift the
            // last ones.
            int cw = QFontMetrics(f).averageCharWidth();
            for (size_t i = 0; i < text.size(); ++i)
                p.drawText(x + int(i) * cw, y + ascent, QString(QChar(text[i])));
        } else {
            p.drawText(x, y + ascent, QString::fromStdString(text));
        }
        return img;
    }
    static bool same_band(const QImage &a, const QImage &b, const QRect &r)
    {
        // QRect::bottom() and right() are the last row and column inside the rectangle, so the
        // loops include them. The band must lie within both images, as pixel() is only valid
        // inside.
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y))
                    return false;
        return true;
    }
    static bool blank_band(const QImage &a, const QRect &r)
    {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (QColor(a.pixel(x, y)) != BACKGROUND)
                    return false;
        return true;
    }
    QRect row_band(int port) const
    {
        // 41 cells: nine of label and 32 pins.
        return QRect(70, 280 + 20 * port, 41 * host_window.char_width, 20);
    }
    // The line sits 20 pixels above the bottom edge but never higher than 380, where the five port
    // rows end (280 + 5 * 20). A board 480 high gives 460; one 390 high gives 380.
    int description_top() const { return std::max(380, window->board()->height() - 20); }
    QRect description_band() const
    {
        // The band runs to the right edge of the board, so a comparison also catches leftovers of
        // a longer line drawn earlier.
        return QRect(15, description_top(), window->board()->width() - 15, 16);
    }
    std::string read_log() const
    {
        // The log is read back through a second stream, which sees only what has left the buffer
        // of `log`. Tests that call this must have opened `log`.
        std::fflush(log);
        std::ifstream in(workdir + "/display.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string workdir;
    std::atomic<bool> stop{false};
    MainLoop loop;
    // Declared after `loop` and `stop`, to which it refers, so even plain member destruction takes
    // the window down before them.
    std::unique_ptr<HostMainWindow> window;
    // Null means no display log. Once a test sets it, the fixture owns it and closes it in
    // TearDown.
    std::FILE *log = nullptr;
};

TEST_F(WindowRender, a_paused_run_says_so_in_the_title_and_runs_no_tick)
{
    open_window();
    const std::string title = window->windowTitle().toStdString();
    passes(3);
    EXPECT_EQ(loop.ticks_done, 3u);
    // The run is at three ticks when it pauses. The five passes that follow are still made but
    // must not count a tick.
    time_pause();
    passes(5);
    EXPECT_EQ(loop.ticks_done, 3u);
    EXPECT_EQ(window->windowTitle().toStdString(), title + " (paused)");
    // A step runs back to back even in a paced run.
    loop.options.fast = false;
    window->start_ticking();
    // Two ticks are asked for. The first pass runs one and leaves the timer at interval 0 for the
    // other; of the four further passes only one may tick, so the count ends at 3 + 2 = 5 and the
    // normal interval returns.
    time_step(2);
    window->pass();
    EXPECT_EQ(window->tick_interval(), 0);
    passes(4);
    EXPECT_EQ(loop.ticks_done, 5u);
    EXPECT_EQ(window->tick_interval(), int(TICK_PERIOD_MS));
    EXPECT_EQ(window->windowTitle().toStdString(), title + " (paused)");
    time_resume();
    // Resuming lets the very next pass tick again, and the title loses its suffix.
    passes(1);
    EXPECT_EQ(loop.ticks_done, 6u);
    EXPECT_EQ(window->windowTitle().toStdString(), title);
}

TEST_F(WindowRender, title_size_and_menus)
{
    open_window();
    EXPECT_EQ(window->windowTitle().toStdString(),
              "Qalmore Environment - Qalmore Demo project [KEIL MCB2300 : 72.0MHz]");
    EXPECT_EQ(window->size(), QSize(500, 500));

    struct Item {
        const char *menu, *text;
        int command;
    };
    // The order counts as well: menus from left to right and items from top to bottom, matched by
    // index below. The number is the command id each action carries as its data.
    const std::vector<Item> expected = {
        {"&File", "&Exit", 105},
        {"&UARTs", "Simulate a receive message on UART&0", 32772},
        {"&UARTs", "Simulate a receive message on UART&1", 32802},
        {"&UARTs", "Simulate a receive message on UART&2", 32803},
        {"&Ethereal", "&Load Ethereal file to play back", 32800},
        {"&Ethereal", "Run port simulation script", 32805},
        {"&LAN", "Select working NIC", 32801},
        {"USB", "Enumeration", 32804},
        {"&Help", "&Info...", 104},
    };
    std::vector<Item> found;
    std::vector<std::string> keep;  // owns the texts `found` points at
    // `found` keeps pointers into these strings. If the vector grew and moved them, short texts
    // stored inside the string objects would move too and the pointers would dangle. Nine items
    // need 18 strings, well under 64; raise this if the menus grow past 32 items.
    keep.reserve(64);
    for (QAction *m : window->menuBar()->actions())
        for (QAction *a : m->menu()->actions()) {
            keep.push_back(m->text().toStdString());
            const char *menu = keep.back().c_str();
            keep.push_back(a->text().toStdString());
            found.push_back({menu, keep.back().c_str(), a->data().toInt()});
        }
    // Fatal on purpose: the loop indexes both lists by `found`'s size. A separator is an action
    // too and would count here.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_STREQ(found[i].menu, expected[i].menu);
        EXPECT_STREQ(found[i].text, expected[i].text);
        EXPECT_EQ(found[i].command, expected[i].command);
    }
}

TEST_F(WindowRender, texts_at_the_top)
{
    open_window();
    passes(1);
    QImage img = grab();
    // The headline, the address line and the board text each leave ink on their line.
    EXPECT_FALSE(blank_band(img, QRect(30, 0, 300, 16)));
    EXPECT_FALSE(blank_band(img, QRect(30, 18, 200, 16)));
    // The board text is checked pixel by pixel against the text drawn alone, while the two lines
    // above only have to contain some ink.
    QImage board_ref = reference(img.size(), 30, 36, board_text(), TX_RED, false);
    EXPECT_TRUE(same_band(img, board_ref, QRect(30, 36, 400, 14)));
}

TEST_F(WindowRender, picture_is_drawn_unscaled_at_its_place_either_way_up)
{
    for (bool top_down : {false, true}) {
        SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
        // The file must be in place before the first paint, because a failed search for it is not
        // repeated.
        write_bmp(host_path("LPC23XX.bmp"), 300, 100, top_down, pattern);
        // Forgets the picture loaded in the first round; without this the second round would go on
        // drawing the bottom-up file and prove nothing about the top-down one.
        board_picture_reset();
        if (!window)
            open_window(false);
        window->board()->repaint();
        QImage img = grab();
        // A 300-pixel picture starts at x = 100, its top at y = 60.
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 300; ++x)
                ASSERT_EQ(img.pixel(100 + x, 60 + y), pattern(x, y)) << x << "," << y;
        // One pixel outside on the left, the right (100 + 300) and below (60 + 100): a scaled or
        // stretched picture would cover at least one of them.
        EXPECT_EQ(at(img, 99, 100), BACKGROUND);
        EXPECT_EQ(at(img, 400, 100), BACKGROUND);
        EXPECT_EQ(at(img, 250, 160), BACKGROUND);
    }
}

TEST_F(WindowRender, our_board_picture_is_copied_into_an_empty_work_directory)
{
    open_window(true);
    EXPECT_TRUE(std::filesystem::exists(host_path("LPC23XX.bmp")));
    passes(1);
    QImage img = grab();
    // The jack's LED windows show through the hollow indicators.
    EXPECT_EQ(at(img, 235, 191), JACK_LED_WINDOW);
    EXPECT_EQ(at(img, 267, 191), JACK_LED_WINDOW);
    EXPECT_NE(at(img, 150, 100), BACKGROUND);
}

TEST_F(WindowRender, without_a_picture_the_rest_is_drawn)
{
    open_window(false);
    passes(1);
    QImage img = grab();
    EXPECT_EQ(at(img, 150, 100), BACKGROUND);
    // The indicator outline does not depend on the picture, and neither do the port rows checked
    // next.
    EXPECT_EQ(at(img, 230, 187), GREY_PEN);
    EXPECT_FALSE(blank_band(img, row_band(0)));
    // A file that appears later is not looked for again.
    write_bmp(host_path("LPC23XX.bmp"), 300, 100, false, pattern);
    window->board()->repaint();
    EXPECT_EQ(at(grab(), 150, 100), BACKGROUND);
}

TEST_F(WindowRender, indicators_light_after_a_frame_and_go_out_after_the_count_down)
{
    open_window();
    passes(1);
    QImage img = grab();
    // The outline covers x 230 to 239 and y 187 to 194; the fill takes the pixels inside, 231 to
    // 238 by 188 to 193. The checks after the frame look at both corners of each.
    EXPECT_EQ(at(img, 230, 187), GREY_PEN);  // outline corners
    EXPECT_EQ(at(img, 239, 194), GREY_PEN);
    EXPECT_EQ(at(img, 262, 187), GREY_PEN);
    EXPECT_EQ(at(img, 235, 191), JACK_LED_WINDOW);

    // A broadcast frame the device takes, injected as capture playback would; the transmit
    // counter is set further down as the bridge sets it for a frame it sent.
    std::vector<uint8_t> frame(60, 0);
    // Six FF bytes make the broadcast destination address.
    std::fill_n(frame.begin(), 6, 0xFF);
    frame[12] = 0x88;
    frame[13] = 0xB5;  // an EtherType nothing in the device handles
    nic_inject_frame(frame.data(), uint16_t(frame.size()));
    // The counter starts at 2 and keeps the indicator lit through two passes; the third finds it
    // spent and draws it hollow. Transmit is set one pass later below, so it also goes out one
    // pass later, which shows that the two count independently.
    ASSERT_EQ(lan_rx_activity.load(), 2);
    passes(1);
    img = grab();
    EXPECT_EQ(at(img, 235, 191), RX_GREEN);
    EXPECT_EQ(at(img, 231, 188), RX_GREEN);
    EXPECT_EQ(at(img, 238, 193), RX_GREEN);
    EXPECT_EQ(at(img, 230, 187), GREY_PEN);
    EXPECT_EQ(at(img, 239, 194), GREY_PEN);
    EXPECT_EQ(at(img, 267, 191), JACK_LED_WINDOW);

    lan_tx_activity = 2;
    passes(1);
    img = grab();
    EXPECT_EQ(at(img, 235, 191), RX_GREEN);
    EXPECT_EQ(at(img, 267, 191), TX_RED);

    // Third pass for receive, second for transmit: only the green one goes out.
    passes(1);
    img = grab();
    EXPECT_EQ(at(img, 235, 191), JACK_LED_WINDOW);
    EXPECT_EQ(at(img, 267, 191), TX_RED);
    passes(1);
    img = grab();
    EXPECT_EQ(at(img, 235, 191), JACK_LED_WINDOW);
    EXPECT_EQ(at(img, 267, 191), JACK_LED_WINDOW);
    EXPECT_EQ(at(img, 230, 187), GREY_PEN);
}

TEST_F(WindowRender, port_rows_show_the_reported_ports)
{
    open_window();
    passes(3);
    ASSERT_GT(host_window.char_width, 0);
    // Make the rows differ from their start: outputs high and low, a peripheral pin.
    hw_regs.ports[0].direction = 0x3;
    hw_regs.ports[0].set = 0x1;
    // Two bits select the function of each pin: 0x50 is 01 01 00 00 in binary, so pins 3 and 2 get
    // value 1 and pins 1 and 0 stay general-purpose.
    hw_regs.pin_select[0] = 0x50;  // P0.2 and P0.3 to their first function
    passes(1);
    QImage img = grab();
    // The last four characters are bits 3 to 0: two peripheral pins, then P0.1 low and P0.0 high.
    EXPECT_EQ(port_row_text(0).substr(9 + 28), "PP01");
    for (int p = 0; p < 5; ++p) {
        // The reference is drawn from port_row_text(), so this checks the drawing against the
        // text; the text itself is checked just above.
        QImage ref = reference(img.size(), 70, 280 + 20 * p, port_row_text(p), ROW_COLOUR, true);
        EXPECT_TRUE(same_band(img, ref, row_band(p))) << port_row_text(p);
    }
}

// The middle of LED k (from the left) of port 2 on our picture, drawn at (100, 60).
QPoint port_led_point(int k) { return QPoint(100 + 196 + 8 * k + 2, 60 + 104 + 2); }

TEST_F(WindowRender, p2_leds_show_the_pins_driven_high)
{
    open_window();
    passes(3);
    // The Ethernet start-up leaves pins 5, 2 and 1 high; pin 0 is the heartbeat.
    ASSERT_EQ(port_row_text(2).substr(9 + 24, 7), "0010011");
    QImage img = grab();
    for (int k = 0; k < 7; ++k) {
        int pin = 7 - k;
        bool lit = pin == 5 || pin == 2 || pin == 1;
        EXPECT_EQ(at(img, port_led_point(k).x(), port_led_point(k).y()),
                  lit ? PORT_LED_LIT : PORT_LED_DARK) << "P2." << pin;
    }

    struct Case {
        const char *what;
        uint32_t levels, directions, functions;
        // An LED is lit only for a pin that is high, an output and not given to a peripheral:
        // levels & directions & ~functions. For the fourth case that is 0xFF & 0xFF & ~0xF0 =
        // 0x0F.
        uint8_t lit;  // bit n: P2.n
    };
    const Case cases[] = {
        {"outputs high", 0xFF, 0xFF, 0x00, 0xFF},
        {"outputs low", 0x00, 0xFF, 0x00, 0x00},
        {"inputs high", 0xFF, 0x00, 0x00, 0x00},
        {"peripheral pins high", 0xFF, 0xFF, 0xF0, 0x0F},
        {"a pattern", 0xA5, 0xFF, 0x00, 0xA5},
        {"high outputs among inputs", 0xFF, 0x81, 0x00, 0x81},
    };
    for (const Case &c : cases) {
        // Sets the host's view of port 2 directly. No pass runs before the grab, so no message
        // from the device can replace these values and all eight LEDs can be checked.
        port_view_update(c.levels, c.directions, c.functions, 2);
        img = grab();
        for (int k = 0; k < 8; ++k) {
            bool lit = (c.lit >> (7 - k)) & 1;
            EXPECT_EQ(at(img, port_led_point(k).x(), port_led_point(k).y()),
                      lit ? PORT_LED_LIT : PORT_LED_DARK) << c.what << ", LED " << k;
        }
    }
}

// The network rows as the window should show them: greedy at spaces within `columns`,
// continuation rows indented.
std::vector<std::string> wrapped(const std::vector<std::pair<std::string, std::string>> &lines,
                                 size_t columns)
{
    std::vector<std::string> rows;
    for (const auto &[text, indent] : lines) {
        std::string rest = text, lead;
        // rfind() takes the last space at or before the limit, so a row never exceeds `columns`.
        // With 10 columns, "aaaa bbbb cccc" is cut at index 9 into "aaaa bbbb" and, with a
        // two-space indent, "  cccc". The texts used must have a space within reach of each cut.
        while (rest.size() + lead.size() > columns) {
            size_t cut = rest.rfind(' ', columns - lead.size());
            rows.push_back(lead + rest.substr(0, cut));
            // The space at the cut belongs to neither row.
            rest = rest.substr(cut + 1);
            lead = indent;
        }
        rows.push_back(lead + rest);
    }
    return rows;
}

// Stands for the user-mode network, open, with its three forwards.
class ReachBackend final : public NetBackend {
public:
    // The test below recognises this back end by the same string, through netdev_kind().
    const char *kind() const override { return "user"; }
    std::string description() const override
    {
        return "user-mode network 192.168.0.0/23 (host side 192.168.0.1)";
    }
    std::vector<std::string> reach_lines() const override
    {
        return {"web: http://127.0.0.1:8080/", "telnet: telnet 127.0.0.1 2323",
                "ftp: ftp://127.0.0.1:2121/"};
    }
    // Reported as open from the start, which is why the expected line ends in "(open)".
    bool is_open() const override { return true; }
    void open() override {}
    void close() override {}
    void send(const uint8_t *, uint32_t) override {}
};

TEST_F(WindowRender, network_back_end_is_named_below_the_port_rows)
{
    open_window();
    passes(1);
    QImage img = grab();
    QRect band(15, 400, 400, 16);
    QImage ref = reference(img.size(), 15, 400, "Network: none", NETWORK_LABEL, false);
    EXPECT_TRUE(same_band(img, ref, band));

    // Lines longer than the window are wrapped, never cut; the user-mode network's reach
    // lines follow, all of them in the default window.
    const QFontMetrics metrics(board_fixed_font());
    // The advance is averaged over 100 characters, because a single one would be rounded to whole
    // pixels and the error would add up over a long row.
    const double cw = metrics.horizontalAdvance(QString(100, QChar('x'))) / 100.0;
    const int height = metrics.height();
    // 15 pixels of left margin and 4 kept free on the right. On a board 500 wide with 7.2-pixel
    // characters, 481 / 7.2 gives 66 columns.
    const size_t columns = size_t((window->board()->width() - 15 - 4) / cw);
    struct Case {
        std::function<void()> set_up;
        std::vector<std::pair<std::string, std::string>> lines;
    } cases[] = {
        {[] {
             // No such interface exists, so opening it fails and the line has to say that the
             // device runs without a network.
             nic_select_name("qalmore-no-such-nic");
             nic_open_selected();
         },
         {{"Network: pcap bridge on qalmore-no-such-nic: not open, the device runs without a "
           "network", "  "}}},
        {[] { netdev_attach(std::make_unique<ReachBackend>()); },
         {{"Network: user-mode network 192.168.0.0/23 (host side 192.168.0.1) (open)", "  "}}},
    };
    for (const Case &c : cases) {
        c.set_up();
        window->board()->repaint();
        img = grab();
        std::vector<std::string> rows = wrapped(c.lines, columns);
        // Guards the test itself: if the font or the window ever let the first line fit, the
        // wrapping would go unchecked.
        ASSERT_GT(rows.size(), c.lines.size()) << "the first line must need a second row";
        if (netdev_kind() == "user") {
            // The reach lines side by side, as many to a row as the width takes.
            std::vector<std::string> items = ReachBackend().reach_lines();
            std::string row = "  " + items[0];
            for (size_t i = 1; i < items.size(); ++i) {
                // Three spaces separate two entries. With 66 columns the indented web entry takes
                // 29 characters and telnet brings the row to 29 + 3 + 29 = 61; ftp would make it
                // 90 and so starts a new row.
                if (row.size() + 3 + items[i].size() > columns) {
                    rows.push_back(row);
                    row = "  " + items[i];
                } else {
                    row += "   " + items[i];
                }
            }
            // The last row is still pending when the loop ends.
            rows.push_back(row);
        }
        // The comparison below stops at the description line, so rows reaching into it would be
        // missed or mixed with its text.
        ASSERT_LE(400 + int(rows.size()) * height, description_top()) << "room for every row";
        ref = QImage(img.size(), QImage::Format_RGB32);
        ref.fill(BACKGROUND);
        {
            // The painter must be finished before `ref` is read, hence the block around it.
            QPainter p(&ref);
            p.setFont(board_fixed_font());
            p.setPen(NETWORK_LABEL);
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_LE(15 + p.fontMetrics().horizontalAdvance(QString::fromStdString(rows[i])),
                          window->board()->width()) << rows[i];
                p.drawText(15, 400 + int(i) * height + p.fontMetrics().ascent(),
                           QString::fromStdString(rows[i]));
            }
        }
        // The full width from the first row down to the description line is compared, so ink left
        // over from the previous case fails too.
        EXPECT_TRUE(same_band(img, ref, QRect(0, 400, window->board()->width(),
                                              description_top() - 400)))
            << rows.front();
    }
}

// The regions the board is painted in, as the toolkit asks for them.
struct PaintRecorder : QObject {
    explicit PaintRecorder(QWidget *w) { w->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override
    {
        // Events are only observed: returning false passes each one on, and the board still paints
        // itself.
        if (e->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent *>(e)->region());
        return false;
    }
    QRegion all() const
    {
        QRegion r;
        for (const QRegion &x : regions)
            r += x;
        // The union of all paints since `regions` was last cleared, since one change may arrive as
        // several paint events.
        return r;
    }
    std::vector<QRegion> regions;
};

// Lists the rectangles of a region for the failure messages.
std::string rects(const QRegion &r)
{
    std::string out;
    for (const QRect &x : r)
        out += " (" + std::to_string(x.x()) + "," + std::to_string(x.y()) + " " +
               std::to_string(x.width()) + "x" + std::to_string(x.height()) + ")";
    return out;
}

// A tick's ports message with port `port` changed, the others as the window has them.
void show_ports(int port, uint32_t levels, uint32_t directions, uint32_t functions)
{
    // Zero-filled, so the byte after the single message is the zero type that ends the stream.
    std::vector<uint8_t> s(DISPLAY_STREAM_SIZE, 0);
    s[0] = DISPLAY_PORTS;
    s[1] = DISPLAY_PORTS_LENGTH;
    for (int p = 0; p < 5; ++p) {
        // The four other ports repeat what the window already holds, so only `port` can count as
        // changed.
        PortView v = p == port ? PortView{levels, directions, functions} : port_views[p];
        // Twelve bytes a port, three big-endian words: port 2 has its levels at 26, directions at
        // 30 and functions at 34. Five ports fill the 60 bytes given as the length.
        put_be32(&s[2 + 12 * p], v.levels);
        put_be32(&s[2 + 12 * p + 4], v.directions);
        put_be32(&s[2 + 12 * p + 8], v.functions);
    }
    host_show_display_stream(s.data());
}

TEST_F(WindowRender, an_unchanged_board_is_not_repainted_and_a_change_repaints_its_cells_only)
{
    open_window();
    passes(3);
    QCoreApplication::processEvents();
    // Installed only now, so the paints of the start-up are not recorded.
    PaintRecorder rec(window->board());
    const int cw = host_window.char_width;
    auto cell = [&](int port, int bit) {
        return QRect(70 + (9 + 31 - bit) * cw, 280 + 20 * port, cw, 20);
    };
    // Led k from the left shows P2.(7 - k); the picture is drawn at (100, 60).
    auto led = [&](int pin) {
        PixelRect r = host_p2_led_rect(7 - pin);
        // The LED rectangle is relative to the picture, and its right and bottom are exclusive,
        // hence plain differences for the size.
        return QRect(100 + r.left, 60 + r.top, r.right - r.left, r.bottom - r.top);
    };

    // Ports messages that repeat the values, the pointer over the same pin, and the
    // second's check of the network line ask for nothing.
    show_ports(0, 0, 0x1, 0);  // P0.0 an output driven low
    QCoreApplication::processEvents();
    rec.regions.clear();
    PortView p0 = port_views[0], p2 = port_views[2];
    show_ports(0, p0.levels, p0.directions, p0.functions);
    show_ports(2, p2.levels, p2.directions, p2.functions);
    QPoint over = pin_point(1, 3);
    send_mouse(QEvent::MouseMove, over.x(), over.y());
    // The first move onto the pin changes the description line and may repaint it. Only the
    // second, over the same pin, has to be silent.
    rec.regions.clear();
    send_mouse(QEvent::MouseMove, over.x(), over.y());
    host_redraw(RedrawArea::port_area);
    QCoreApplication::processEvents();
    EXPECT_TRUE(rec.regions.empty()) << rec.all().boundingRect().y();
    // Not only was nothing painted, nothing is left waiting to be painted either.
    EXPECT_TRUE(board_changed_parts(window->board()->rect()).empty());

    struct Case {
        const char *what;
        int port;
        uint32_t levels, directions, functions;
        QRegion expected;
    };
    // The cases build on each other and must keep their order: the last one finds P2.6 high only
    // because the one before drove it high.
    const Case cases[] = {
        {"P0.0 driven high", 0, 0x1, 0x1, 0, cell(0, 0)},
        {"P2.6 driven high", 2, p2.levels | 0x40, p2.directions | 0x40, p2.functions & ~0x40u,
         QRegion(cell(2, 6)) + led(6)},
        // Pins 6 and 2 were high: the cells from the one to the other, and their two LEDs.
        {"P2.6 and P2.2 low", 2, p2.levels & ~0x44u, p2.directions | 0x44, p2.functions & ~0x44u,
         QRegion(cell(2, 6).united(cell(2, 2))) + led(6) + led(2)},
    };
    for (const Case &c : cases) {
        rec.regions.clear();
        show_ports(c.port, c.levels, c.directions, c.functions);
        QCoreApplication::processEvents();
        QRegion painted = rec.all();
        EXPECT_FALSE(painted.isEmpty()) << c.what;
        // Everything asked for is painted, and nothing beyond the changed parts.
        EXPECT_TRUE(c.expected.subtracted(painted).isEmpty())
            << c.what << ":" << rects(painted) << " for" << rects(c.expected);
        EXPECT_TRUE(painted.subtracted(c.expected).isEmpty())
            << c.what << ":" << rects(painted) << " for" << rects(c.expected);
    }

    // What the screen shows after these partial paints is what a full paint draws.
    QImage shown = QGuiApplication::primaryScreen()
                       ->grabWindow(window->winId())
                       .toImage()
                       .convertToFormat(QImage::Format_RGB32);
    // The screen grab covers the whole window, so the board has to be cut out at its own offset
    // within it.
    QPoint offset = window->board()->mapTo(window.get(), QPoint(0, 0));
    QImage full = grab();
    ASSERT_FALSE(shown.isNull());
    // A partial paint that forgot a cell or clipped a character would show here, because grab()
    // draws the board afresh while the screen keeps the accumulated result.
    EXPECT_EQ(shown.copy(QRect(offset, full.size())), full);
}

TEST_F(WindowRender, description_line_for_a_hovered_pin)
{
    open_window();
    passes(1);
    QPoint pin = pin_point(0, 3);
    send_mouse(QEvent::MouseMove, pin.x(), pin.y());
    const std::string line = "Port 0 Bit 3 Pin: 142 {P0.3/RXD0} Input";
    // Only the beginning is compared, as the line may go on. The image check below runs to the
    // right edge, so anything that follows must leave no ink.
    EXPECT_EQ(host_description_line().substr(0, line.size()), line);
    QImage img = grab();
    QImage ref = reference(img.size(), 15, description_top(), line, DESCRIPTION_BLUE, false);
    EXPECT_TRUE(same_band(img, ref, description_band()));

    // Off the port area the line is blank again.
    send_mouse(QEvent::MouseMove, 20, 200);
    EXPECT_TRUE(blank_band(grab(), description_band()));

    // In a taller window the line follows the bottom edge.
    window->resize(500, 700);
    QCoreApplication::processEvents();
    // The pointer had left the port area, so the pin is hovered again to bring the line back.
    send_mouse(QEvent::MouseMove, pin.x(), pin.y());
    img = grab();
    ASSERT_GT(description_top(), 380);
    ref = reference(img.size(), 15, description_top(), line, DESCRIPTION_BLUE, false);
    EXPECT_TRUE(same_band(img, ref, description_band()));
    // At 380, the highest place the line can take, nothing may be drawn now that it has moved
    // down.
    EXPECT_TRUE(blank_band(img, QRect(15, 380, 400, 16)));
}

TEST_F(WindowRender, click_on_an_input_pin_toggles_it_in_the_next_ticks_ports_message)
{
    log = std::fopen((workdir + "/display.log").c_str(), "w+");
    open_window();
    passes(2);
    // Column 9 + 28 is bit 3; '^' stands for an input that is high and 'v' for one that is low.
    ASSERT_EQ(port_row_text(0)[9 + 28], '^');
    std::string before = read_log();

    QPoint pin = pin_point(0, 3);
    send_mouse(QEvent::MouseButtonPress, pin.x(), pin.y(), Qt::LeftButton);
    send_mouse(QEvent::MouseButtonRelease, pin.x(), pin.y(), Qt::LeftButton);
    passes(1);
    // Cuts off what was logged before the click, so the match can only come from the new tick's
    // message.
    std::string after = read_log().substr(before.size());
    // Bits 31 to 4 stay high (28 characters), bit 3 is low, bits 2 to 0 stay high.
    std::string toggled = "P0.31..0 " + std::string(28, '^') + "v" + std::string(3, '^') + "\n";
    EXPECT_NE(after.find(toggled), std::string::npos) << after;
    QImage img = grab();
    QImage ref = reference(img.size(), 70, 280, port_row_text(0), ROW_COLOUR, true);
    EXPECT_TRUE(same_band(img, ref, row_band(0)));
    EXPECT_EQ(port_row_text(0)[9 + 28], 'v');
}

TEST_F(WindowRender, click_on_an_output_pin_changes_nothing)
{
    log = std::fopen((workdir + "/display.log").c_str(), "w+");
    open_window();
    // Makes P0.3 an output. The passes that follow carry the change to the window, where it shows
    // as '0', an output driven low.
    hw_regs.ports[0].direction = 1u << 3;
    passes(2);
    std::string row = port_row_text(0);
    ASSERT_EQ(row[9 + 28], '0');
    size_t logged = read_log().size();
    QImage img = grab();

    QPoint pin = pin_point(0, 3);
    send_mouse(QEvent::MouseButtonPress, pin.x(), pin.y(), Qt::LeftButton);
    // The click is accepted as a request even for an output; it is the following tick that
    // consumes it without effect, as the cleared flag and the unchanged row show.
    EXPECT_TRUE(host_window.pin_toggle_requested);
    passes(2);
    EXPECT_FALSE(host_window.pin_toggle_requested);
    // Other ports may report (the heartbeat); port 0 stays as it was in every message.
    std::istringstream after(read_log().substr(logged));
    for (std::string line; std::getline(after, line);) {
        if (line.rfind("P0.", 0) == 0) {
            EXPECT_EQ(line, row);
        }
    }
    EXPECT_EQ(port_row_text(0), row);
    EXPECT_TRUE(same_band(grab(), img, row_band(0)));
}

TEST_F(WindowRender, uart_and_usb_items_change_nothing_visible)
{
    open_window();
    passes(2);
    QImage before = grab();
    for (int id : {CMD_UART0_HELLO, CMD_UART1_HELLO, CMD_UART2_HELLO, CMD_USB_ENUMERATION})
        window->command(id);
    passes(1);
    // The whole board is compared, port rows included, so the heartbeat pin must not change in
    // this one pass. Keep the number of passes in mind when editing.
    EXPECT_EQ(grab(), before);
}

// Runs `inspect` on the modal dialog that `open` shows, then closes it with `key`.
void with_modal(const std::function<void()> &open, const std::function<void(QWidget *)> &inspect,
                int key = Qt::Key_Escape)
{
    bool seen = false;
    // open() blocks in the dialog's own event loop, so the inspection has to be queued beforehand;
    // the timer then fires inside that loop, with the dialog already active.
    QTimer::singleShot(0, [&] {
        QWidget *d = QApplication::activeModalWidget();
        ASSERT_NE(d, nullptr);
        seen = true;
        inspect(d);
        // Sent even when a fatal check in `inspect` failed, since that returns from `inspect`
        // alone. Without the key the dialog would stay open and the test would hang.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(d, &press);
    });
    open();
    // Catches a command that shows no dialog at all, in which case the checks would silently never
    // run.
    EXPECT_TRUE(seen);
}

std::vector<std::string> label_texts(QWidget *d)
{
    std::vector<std::string> out;
    for (QLabel *l : d->findChildren<QLabel *>())
        if (!l->text().isEmpty())
            out.push_back(l->text().toStdString());
    return out;
}

bool has(const std::vector<std::string> &texts, const std::string &t)
{
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST_F(WindowRender, info_dialog_closes_with_escape_or_ok)
{
    open_window();
    for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
        with_modal([&] { window->command(CMD_INFO); },
                   [](QWidget *d) {
                       EXPECT_EQ(d->windowTitle(), "Info");
                       std::vector<std::string> texts = label_texts(d);
                       EXPECT_TRUE(has(texts, "Qalmore Environment V1.3"));
                       EXPECT_TRUE(has(texts, "Thank you for using the Qalmore environment."));
                       EXPECT_EQ(d->findChildren<QGroupBox *>().size(), 1);
                       // Widgets are found by object name, and the OK button is called "1". Being
                       // the default button is what lets Return close the dialog.
                       QPushButton *ok = d->findChild<QPushButton *>("1");
                       ASSERT_NE(ok, nullptr);
                       EXPECT_EQ(ok->text(), "OK");
                       EXPECT_TRUE(ok->isDefault());
                   },
                   key);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_FALSE(host_window.host_stop_requested);
}

TEST_F(WindowRender, nic_choice_dialog_texts_and_rules)
{
    open_window();
    // Built but never executed: the choices, the texts and click() work without showing it, so no
    // modal helper is needed.
    NicChoiceBox d(window.get());
    EXPECT_EQ(d.windowTitle(), "Info");
    std::vector<std::string> texts = label_texts(&d);
    EXPECT_TRUE(has(texts, "Please select one of the following NICs for use with the simulator"));
    EXPECT_TRUE(has(texts, "When selecting a NIC for the first time it will immediately be "
                           "activated. Changes are otherwise valid the next time the simualtion "
                           "is started (terminate the simulation normally to save the setting)"));
    QComboBox *list = d.findChild<QComboBox *>("1000");
    ASSERT_NE(list, nullptr);
    // No fake list is installed here, so the interfaces of the machine may follow the first entry
    // and only a minimum can be checked.
    ASSERT_GE(list->count(), 1);
    EXPECT_EQ(list->itemText(0), "No Device used for simulation");
    // Nothing chosen yet: the first entry is selected.
    EXPECT_EQ(d.choice().shown, -1);
    // Row 0 stands for no device, so a row is the interface index plus one: index -1 is row 0,
    // index 0 is row 1.
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(d.choice().picked, -1);

    // "OK" with the shown entry changes nothing.
    d.findChild<QPushButton *>("1")->click();
    EXPECT_EQ(nic_configured(), -1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

// Interfaces that do not exist: opening one fails quietly, so no test traffic leaves.
bool fake_interfaces(std::vector<NicDevice> &devices)
{
    // The first has no description and is listed by its name; the second is listed by its
    // description.
    devices = {{"qalmore-fake-a", ""}, {"qalmore-fake-b", "Second fake interface"}};
    return true;
}

std::string read_file(const std::string &path)
{
    // A missing file reads as an empty string, which differs from every content the tests expect.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(WindowRender, nic_choice_dialog_first_choice_takes_effect_at_once)
{
    nic_set_device_source(fake_interfaces);
    open_window();
    NicChoiceBox d(window.get());
    ASSERT_EQ(d.list()->count(), 3);
    EXPECT_EQ(d.list()->itemText(1), "qalmore-fake-a");
    EXPECT_EQ(d.list()->itemText(2), "Second fake interface");
    EXPECT_EQ(d.list()->currentIndex(), 0);
    d.list()->setCurrentIndex(1);
    EXPECT_EQ(d.choice().picked, 0);
    d.findChild<QPushButton *>("1")->click();
    // Nothing was in use before, so the configured and the current interface change together. The
    // next test shows them drifting apart.
    EXPECT_EQ(nic_configured(), 0);
    EXPECT_EQ(nic_current(), 0);
    EXPECT_EQ(nic_chosen_name(), "qalmore-fake-a");
}

TEST_F(WindowRender, nic_choice_dialog_later_choice_waits_for_the_next_start)
{
    nic_set_device_source(fake_interfaces);
    // The file holds the index as a digit, so '1' means the second interface and row 2 of the
    // list. It has to exist before the start, which reads it.
    std::ofstream(host_path("NIC.ini"), std::ios::binary) << '1';
    open_window();
    {
        // Escape leaves everything as it was.
        NicChoiceBox d(window.get());
        EXPECT_EQ(d.list()->currentIndex(), 2);
        d.list()->setCurrentIndex(1);
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&d, &esc);
        EXPECT_EQ(d.result(), QDialog::Rejected);
        EXPECT_EQ(nic_configured(), 1);
    }
    NicChoiceBox d(window.get());
    EXPECT_EQ(d.list()->currentIndex(), 2);
    d.list()->setCurrentIndex(1);
    d.findChild<QPushButton *>("1")->click();
    EXPECT_EQ(nic_configured(), 0);
    // Only the configured index has moved to 0; the run stays on interface 1 until the next start,
    // and the exit below writes the new index for it.
    EXPECT_EQ(nic_current(), 1);
    EXPECT_EQ(nic_chosen_name(), "qalmore-fake-b");

    window->command(CMD_EXIT);
    main_loop_finish(loop);
    EXPECT_EQ(read_file(host_path("NIC.ini")), "0");
}

TEST_F(WindowRender, choosing_no_device_and_exiting_writes_a_zero_byte)
{
    nic_set_device_source(fake_interfaces);
    std::ofstream(host_path("NIC.ini"), std::ios::binary) << '1';
    open_window();
    NicChoiceBox d(window.get());
    d.list()->setCurrentIndex(0);
    d.findChild<QPushButton *>("1")->click();
    window->command(CMD_EXIT);
    main_loop_finish(loop);
    // No device is stored as a byte of value 0, not as the digit '0', which would mean the first
    // interface.
    EXPECT_EQ(read_file(host_path("NIC.ini")), std::string(1, '\0'));
}

TEST_F(WindowRender, device_reset_with_on_reset_stop_shows_the_reset_dialog_and_ends_the_run)
{
    // Has to be set before open_window(), which hands the options to the main loop.
    loop.options.on_reset = OnReset::stop;
    open_window();
    passes(1);
    hw_reset_request();
    // The pass that finds the reset request shows the dialog and blocks in it, so the pass itself
    // is run as the opening action.
    with_modal([&] { window->pass(); },
               [](QWidget *d) {
                   EXPECT_EQ(d->windowTitle(), "RESET");
                   std::vector<std::string> texts = label_texts(d);
                   EXPECT_TRUE(has(texts, "Qalmore Environment V1.3"));
                   EXPECT_TRUE(has(texts, "The simulated processor has just been reset. Please "
                                          "restart the simulator if required."));
                   EXPECT_TRUE(has(texts, "Thank you for using the Qalmore environment."));
               },
               Qt::Key_Return);
    EXPECT_TRUE(host_window.host_stop_requested);
}

TEST_F(WindowRender, watchdog_reset_dialog_texts)
{
    open_window();
    // The dialog is also a child of the window. Deleting it here, before TearDown destroys the
    // window, takes it off the parent's list, so it is freed once.
    std::unique_ptr<QDialog> d(host_message_dialog(DIALOG_WATCHDOG_RESET, window.get()));
    EXPECT_EQ(d->windowTitle(), "WATCHDOG RESET");
    std::vector<std::string> texts = label_texts(d.get());
    EXPECT_TRUE(has(texts, "The simulated device has just experienced a Watchdog timeout which "
                           "lead to a reset. If this was not intentional there is probably a "
                           "coding error!!"));
    EXPECT_TRUE(has(texts, "Please restart the simulator if the device should restart."));
    EXPECT_TRUE(has(texts, "Thank you for using the Qalmore environment."));
}

TEST_F(WindowRender, exit_ends_the_run_and_the_image_is_saved)
{
    open_window();
    passes(2);
    window->command(CMD_EXIT);
    EXPECT_TRUE(host_window.host_stop_requested);
    passes(1);  // a pass after the end does nothing
    EXPECT_EQ(loop.ticks_done, 2u);
    main_loop_finish(loop);
    // 524288 bytes is the full 512 KiB flash array, whatever part of it the firmware has used.
    EXPECT_EQ(std::filesystem::file_size(host_path("FLASH_LPC23XX.ini")), 524288u);
    EXPECT_EQ(read_file(host_path("NIC.ini")), std::string(1, '\0'));
}

TEST_F(WindowRender, screenshot_is_saved_as_it_was_drawn)
{
    // A picture of the window for people to look at (QALMORE_SCREENSHOT names the file).
    const char *env = std::getenv("QALMORE_SCREENSHOT");
    std::string out = env != nullptr ? env : ::testing::TempDir() + "qalmore-window.png";
    open_window();
    passes(3);
    lan_rx_activity = 2;
    passes(1);
    // Hovering a pin puts the description line into the picture as well.
    send_mouse(QEvent::MouseMove, pin_point(2, 0).x(), pin_point(2, 0).y());
    QPixmap shot = window->grab();
    // The file name's suffix picks the format. It has to be a lossless one such as PNG, since a
    // pixel of the reloaded file is compared with the original below.
    ASSERT_TRUE(shot.save(QString::fromStdString(out)));
    QImage saved(QString::fromStdString(out));
    EXPECT_EQ(saved.size(), shot.size());
    EXPECT_EQ(saved.pixel(pin_point(2, 0)), shot.toImage().pixel(pin_point(2, 0)));
}

}  // namespace
