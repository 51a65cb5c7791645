#include "host/window/host_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPaintEvent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/window/board_paint.h"
#include "host/nic.h"
#include "host/window/dialogs.h"
#include "host/window/model/window_state.h"

namespace {

BoardWidget *redraw_target;

void redraw(RedrawArea area)
{
    if (redraw_target == nullptr)
        return;
    switch (area) {
    case RedrawArea::port_area:
        // Only the rows and lines whose text or state changed: a ports message comes with
        // every blink of the heartbeat LED.
        for (const QRect &part : board_changed_parts(redraw_target->rect()))
            redraw_target->update(part);
        break;
    case RedrawArea::led_rect:
        redraw_target->update(LED_RECT.left, LED_RECT.top, LED_RECT.right - LED_RECT.left,
                              LED_RECT.bottom - LED_RECT.top);
        break;
    case RedrawArea::whole:
        redraw_target->update();
        break;
    }
}

QIcon window_icon()
{
    QIcon icon;
    icon.addFile(":/assets/qalmore-32.png", QSize(32, 32));  // icon 107
    icon.addFile(":/assets/qalmore-16.png", QSize(16, 16));  // icon 108
    return icon;
}

struct MenuItem {
    const char *menu;
    const char *text;
    int command;
};

constexpr MenuItem MENU_ITEMS[] = {
    {"&File", "&Exit", CMD_EXIT},
    {"&UARTs", "Simulate a receive message on UART&0", CMD_UART0_HELLO},
    {"&UARTs", "Simulate a receive message on UART&1", CMD_UART1_HELLO},
    {"&UARTs", "Simulate a receive message on UART&2", CMD_UART2_HELLO},
    {"&Ethereal", "&Load Ethereal file to play back", CMD_PLAYBACK},
    {"&Ethereal", "Run port simulation script", CMD_PORT_SCRIPT},
    {"&LAN", "Select working NIC", CMD_SELECT_NIC},
    {"USB", "Enumeration", CMD_USB_ENUMERATION},
    {"&Help", "&Info...", CMD_INFO},
};

}  // namespace

BoardWidget::BoardWidget(QWidget *parent) : QWidget(parent)
{
    setObjectName("board");
    setMouseTracking(true);
    // Every paint covers its whole update rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void BoardWidget::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.setBackground(palette().color(QPalette::Base));
    board_paint(p, rect(), event->region());
}

void BoardWidget::mouseMoveEvent(QMouseEvent *event)
{
    QPoint at = event->position().toPoint();
    host_mouse_move(at.x(), at.y());
}

void BoardWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        QPoint at = event->position().toPoint();
        host_left_button_down(at.x(), at.y());
    }
}

HostMainWindow::HostMainWindow(MainLoop &loop, const std::atomic<bool> &stop)
    : loop_(loop), stop_(stop)
{
    setWindowTitle(QString::fromLatin1(host_window_title()));
    setWindowIcon(window_icon());
    board_ = new BoardWidget(this);
    setCentralWidget(board_);
    build_menus();
    resize(HOST_WINDOW_WIDTH, HOST_WINDOW_HEIGHT);
    redraw_target = board_;
    host_set_redraw_handler(redraw);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { pass(); });
}

HostMainWindow::~HostMainWindow()
{
    host_set_redraw_handler(nullptr);
    redraw_target = nullptr;
    host_window.exists = false;
    nic_set_host_window(false);
}

void HostMainWindow::build_menus()
{
    QMenu *menu = nullptr;
    const char *current = nullptr;
    for (const MenuItem &item : MENU_ITEMS) {
        if (current == nullptr || std::string(current) != item.menu) {
            menu = menuBar()->addMenu(QString::fromLatin1(item.menu));
            current = item.menu;
        }
        QAction *action = menu->addAction(QString::fromLatin1(item.text));
        action->setData(item.command);
        int id = item.command;
        connect(action, &QAction::triggered, this, [this, id] { command(id); });
    }
}

void HostMainWindow::command(int id)
{
    switch (id) {
    case CMD_EXIT:
        close();
        break;
    case CMD_INFO: {
        std::unique_ptr<QDialog> d(host_message_dialog(DIALOG_INFO, this));
        d->exec();
        break;
    }
    case CMD_SELECT_NIC: {
        NicChoiceBox d(this);
        d.exec();
        break;
    }
    default:
        host_window_command(id);
        break;
    }
}

void HostMainWindow::start_ticking()
{
    timer_.start(loop_.options.fast ? 0 : int(TICK_PERIOD_MS));
    show_time_control();
}

void HostMainWindow::pass()
{
    // A modal dialog runs its own event loop, in which this timer keeps firing.
    if (in_pass_ || host_window.host_stop_requested)
        return;
    if (stop_.load()) {
        close();
        return;
    }
    in_pass_ = true;
    LoopEnd end = main_loop_pass(loop_);
    in_pass_ = false;
    show_time_control();
    // The network line changes without a message from the device (an interface opened or
    // closed): looked at once a second.
    if (++passes_since_check_ >= 20) {
        passes_since_check_ = 0;
        redraw(RedrawArea::port_area);
    }
    switch (end) {
    case LoopEnd::running:
        break;
    case LoopEnd::finished:
        close();
        break;
    case LoopEnd::device_reset:
        end_after_reset(DIALOG_RESET);
        break;
    case LoopEnd::watchdog_reset:
        end_after_reset(DIALOG_WATCHDOG_RESET);
        break;
    }
}

void HostMainWindow::show_time_control()
{
    bool paused = time_control.paused;
    if (paused != loop_.announced_paused) {
        loop_.announced_paused = paused;
        QString title = QString::fromLatin1(host_window_title());
        setWindowTitle(paused ? title + QStringLiteral(" (paused)") : title);
    }
    // With --fast the timer fires back to back, and for a step, which runs its ticks at
    // that rate; a paused board has nothing to run so often.
    bool back_to_back = time_control.step_left != 0 || (loop_.options.fast && time_runs());
    int interval = back_to_back ? 0 : int(TICK_PERIOD_MS);
    if (timer_.isActive() && timer_.interval() != interval)
        timer_.setInterval(interval);
}

void HostMainWindow::end_after_reset(int dialog)
{
    timer_.stop();
    std::unique_ptr<QDialog> d(host_message_dialog(dialog, this));
    d->exec();
    close();
}

void HostMainWindow::closeEvent(QCloseEvent *event)
{
    timer_.stop();
    host_window.host_stop_requested = true;
    event->accept();
    QCoreApplication::quit();
}

namespace {
// Qt's X11 platform ends the process when its X server cannot be reached, so the display
// is tried first with the same library, loaded only for this (no build dependency).
bool x_display_answers(const char *name)
{
    void *xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr)
        return false;
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
        void *c = connect(name, nullptr);
        answers = c != nullptr && has_error(c) == 0;
        if (c != nullptr)
            disconnect(c);
    }
    ::dlclose(xcb);
    return answers;
}

bool wayland_display_answers(const char *name)
{
    std::string path = name;
    if (path.empty() || path[0] != '/') {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr)
            return false;
        path = std::string(runtime) + "/" + path;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool answers = path.size() < sizeof addr.sun_path;
    if (answers) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        answers = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ::close(fd);
    return answers;
}

const char *set_env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}
}  // namespace

DisplayState host_display_check(std::string &why)
{
    // A platform named by the user is Qt's to check (offscreen needs no server).
    if (set_env("QT_QPA_PLATFORM") != nullptr)
        return DisplayState::reachable;
    const char *x = set_env("DISPLAY");
    const char *wayland = set_env("WAYLAND_DISPLAY");
    if (x == nullptr && wayland == nullptr)
        return DisplayState::none;
    if ((x != nullptr && x_display_answers(x)) ||
        (x == nullptr && wayland_display_answers(wayland)))
        return DisplayState::reachable;
    why = x != nullptr ? "no X server answers on DISPLAY=" + std::string(x)
                       : "no Wayland server answers on WAYLAND_DISPLAY=" + std::string(wayland);
    return DisplayState::unreachable;
}

namespace {
QtMessageHandler qt_default_handler;

// Qt ends the process when it cannot use a display that host_display_check let through
// (a refused X login, say). Nothing has run yet; the run ends with a usage error status.
void fatal_without_window(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qalmore-sim: cannot create the window (--headless runs without it): %s\n",
                     msg.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(2);
    }
    qt_default_handler(type, context, msg);
}
}  // namespace

int host_window_run(int argc, char **argv, const RunOptions &options,
                    const std::atomic<bool> &stop, std::FILE *log)
{
    // Qt sees only the program name: the options are ours.
    static int qt_argc = 1;
    static char *qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    // The board repaints a cell and an LED several times a second (the heartbeat). Through
    // X shared memory each such flush costs a completion event and its wake-ups, more than
    // the copy of a few pixels through the socket: about a sixth of the idle window's CPU.
    // A user's own setting stands.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    qt_default_handler = qInstallMessageHandler(fatal_without_window);
    QApplication app(qt_argc, qt_argv);
    qInstallMessageHandler(qt_default_handler);
    QApplication::setApplicationName(QString::fromLatin1(HOST_CLASS_NAME));

    static MainLoop loop;
    loop.options = options;
    loop.log = log;
    loop.with_window = true;
    main_loop_start(loop);
    board_picture_install_default();
    {
        HostMainWindow window(loop, stop);
        window.show();
        host_window.exists = true;
        nic_set_host_window(true);
        window.start_ticking();
        app.exec();
    }
    return main_loop_finish(loop);
}
