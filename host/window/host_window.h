// The simulator's window (Qt 6 Widgets): the board, its menus and dialogs, and the main
// loop's passes run every 50 ms from the window's event loop.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <string>

#include "host/main_loop.h"
#include "host/options.h"

// The client area: paints the board and forwards the mouse to the window model.
class BoardWidget : public QWidget {
public:
    explicit BoardWidget(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
};

class HostMainWindow : public QMainWindow {
public:
    // The device must have been started (main_loop_start) before.
    HostMainWindow(MainLoop &loop, const std::atomic<bool> &stop);
    ~HostMainWindow() override;

    BoardWidget *board() const { return board_; }
    // Starts the pass timer: every 50 ms, or back to back with --fast.
    void start_ticking();
    // One pass of the main loop; ends the run when the loop or the host asks for it.
    void pass();
    // The pass timer's interval in ms (0: back to back).
    int tick_interval() const { return timer_.interval(); }
    // A menu command by its number.
    void command(int id);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void build_menus();
    void end_after_reset(int dialog);
    // "(paused)" in the title while time stands, and the pass rate that goes with it.
    void show_time_control();

    MainLoop &loop_;
    const std::atomic<bool> &stop_;
    BoardWidget *board_;
    QTimer timer_;
    bool in_pass_ = false;
    int passes_since_check_ = 0;
};

// Whether the window can be shown: no display is named (`none`), a platform is named or the
// named X or Wayland server answers (`reachable`), or it does not (`unreachable`, with the
// reason in `why`).
enum class DisplayState { none, reachable, unreachable };
DisplayState host_display_check(std::string &why);

// Runs the whole program with the window; returns the exit status.
int host_window_run(int argc, char **argv, const RunOptions &options,
                    const std::atomic<bool> &stop, std::FILE *log);
