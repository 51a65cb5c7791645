// qalmore-sim: runs the simulated board and its firmware.
#include "host/capture.h"
#include "host/flashimg.h"
#include "host/control.h"
#include "host/main_loop.h"
#include "host/nic.h"
#include "host/options.h"
#include "host/playback.h"
#include "host/port_script.h"
#include "host/startup.h"
#include "host/vde_net.h"
#include "host/trace.h"
#include "host/workdir.h"
#ifdef QALMORE_WITH_WINDOW
#include "host/window/host_window.h"
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {
// Handed to whichever loop runs. The handler only stores into it, because little else is allowed
// in signal context.
std::atomic<bool> stop_requested{false};

void on_stop_signal(int) { stop_requested.store(true); }
}  // namespace

// A --nic interface that does not exist, said in one line.
static bool nic_usable_headless(const RunOptions &options)
{
    if (options.net != NetChoice::pcap || nic_name_exists(options.nic))
        return true;
    std::fprintf(stderr,
                 "qalmore-sim: there is no network interface '%s' (qalmore-sim --list-nics "
                 "lists them)\n",
                 options.nic.c_str());
    return false;
}

int main(int argc, char **argv)
{
    RunOptions options;
    std::string error;
    if (!options_parse(argc, argv, options, error)) {
        std::fprintf(stderr, "qalmore-sim: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(options_usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("qalmore-sim %s\n", QALMORE_VERSION);
        return 0;
    }
    if (options.list_nics) {
        std::vector<NicDevice> shown;
        if (!nic_shown_interfaces(shown)) {
            std::fprintf(stderr, "qalmore-sim: libpcap cannot list the network interfaces\n");
            return 0;
        }
        for (size_t i = 0; i < shown.size(); ++i)
            std::printf("%zu\t%s\t%s\n", i, shown[i].name.c_str(), shown[i].description.c_str());
        return 0;
    }
    // Without a window nobody could pick another interface: a run on one that does not
    // exist would go on without a network.
    if (options.headless && !nic_usable_headless(options))
        return 2;
    struct stat st{};
    if (::stat(options.workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "qalmore-sim: --workdir '%s' is not a directory\n",
                     options.workdir.c_str());
        return 2;
    }
    host_set_workdir(options.workdir);
    if (int status = host_workdir_claim(stderr); status != 0)
        return status;
    // Never a silent run without the network asked for.
    if (options.net == NetChoice::vde && !vde_connect(options.vde_url, error)) {
        std::fprintf(stderr, "qalmore-sim: cannot open VDE network '%s': %s\n",
                     options.vde_url.c_str(), error.c_str());
        return 2;
    }
    // Opening the capture truncates it: it must not be the recording about to be played.
    if (options.play && options.capture != "-" &&
        capture_same_file(options.capture, options.play_file.empty()
                                               ? host_path(CAPTURE_PLAYBACK_FILE)
                                               : options.play_file)) {
        std::fprintf(stderr,
                     "qalmore-sim: --capture '%s' is the file --play reads; writing it would "
                     "destroy it: choose another name\n",
                     options.capture.c_str());
        return 2;
    }
    if (!options.capture.empty() && !capture_open(options.capture, error)) {
        std::fprintf(stderr, "qalmore-sim: cannot write --capture file '%s': %s\n",
                     options.capture.c_str(), error.c_str());
        return 2;
    }
    if (!options.control.empty() && !control_open(options.control, error)) {
        std::fprintf(stderr, "qalmore-sim: cannot use --control socket '%s': %s\n",
                     options.control.c_str(), error.c_str());
        capture_close();
        return 2;
    }

    if (!options.trace.empty()) {
        // Opening the trace truncates it: it must not be one of the run's own files (the
        // capture, opened above, exists by now).
        const std::string own[] = {
            host_path(FLASH_IMAGE_FILE), host_path(NIC_SETTING_FILE),
            options.play ? (options.play_file.empty() ? host_path(CAPTURE_PLAYBACK_FILE)
                                                      : options.play_file)
                         : std::string(),
            options.script ? (options.script_file.empty() ? host_path(SCRIPT_FILE)
                                                          : options.script_file)
                           : std::string(),
            options.capture == "-" ? std::string() : options.capture};
        for (const std::string &file : own) {
            if (!file.empty() && capture_same_file(options.trace, file)) {
                std::fprintf(stderr,
                             "qalmore-sim: --trace '%s' is '%s', which the run uses; writing "
                             "the trace would destroy it: choose another name\n",
                             options.trace.c_str(), file.c_str());
                control_close();
                capture_close();
                return 2;
            }
        }
        if (!trace_open(options.trace, error)) {
            std::fprintf(stderr, "qalmore-sim: cannot write --trace file '%s': %s\n",
                         options.trace.c_str(), error.c_str());
            control_close();
            capture_close();
            return 2;
        }
    }
    if (!options.quiet)
        host_workdir_note_missing_image(stderr);
    // Said before the device runs, and even with --quiet: otherwise a user learns only at
    // the end that everything stored meanwhile is lost.
    // A link is named by its target, where the save goes.
    if (std::string image = host_resolve_links(host_path(FLASH_IMAGE_FILE));
        !flashimg_can_save(image))
        std::fprintf(stderr,
                     "qalmore-sim: the flash image '%s' cannot be saved (%s): the device runs, "
                     "but what it stores is lost when the run ends (exit status 4)\n",
                     image.c_str(), std::strerror(errno));

    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A capture reader on standard output that goes away ends the capture, not the run.
    std::signal(SIGPIPE, SIG_IGN);

#ifdef QALMORE_WITH_WINDOW
    // Without a display the program runs as with --headless; with one that does not answer
    // too, after saying so.
    if (!options.headless) {
        std::string why;
        DisplayState display = host_display_check(why);
        if (display == DisplayState::unreachable)
            std::fprintf(stderr, "qalmore-sim: %s; running headless\n", why.c_str());
        if (display == DisplayState::reachable) {
            startup_begin(options, true, stderr, QALMORE_VERSION);
            int status = host_window_run(argc, argv, options, stop_requested, stdout);
            control_close();
            capture_close();
            return status;
        }
    }
#endif
    if (!options.headless && !nic_usable_headless(options)) {
        control_close();
        capture_close();
        return 2;
    }
    startup_begin(options, false, stderr, QALMORE_VERSION);
    int status = sim_main_loop(options, stop_requested, stdout);
    control_close();
    capture_close();
    return status;
}
