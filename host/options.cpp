/*
 * Turns the command line into a RunOptions in one pass from left to right, and holds the help text
 * that describes those options to the user. Each argument is cut at its first '=' if it has one,
 * then matched by name, and small helpers fetch the value from the same argument or the next one.
 * Rules that tie two options together wait until the loop has ended, so the order of the arguments
 * does not matter to them. Requests such as --help, --version and --list-nics only set a flag
 * here, and acting on it is left to the caller.
 */
#include "host/options.h"

#include "host/vde_net.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// One string literal made of adjacent pieces, each carrying its own line break. Nothing ties this
// text to options_parse: a new option, default or accepted word has to be changed in both places
// by hand.
std::string options_usage()
{
    return "Usage: qalmore-sim [OPTION]...\n"
           "Runs the simulated LPC23XX board and its firmware.\n"
           "\n"
           "  --headless           run without a window (as also happens without a display);\n"
           "                       stop with SIGINT, SIGTERM or --ticks\n"
           "  --workdir DIR        directory of FLASH_LPC23XX.ini and the other run files\n"
           "                       (default: the current directory)\n"
           "  --ticks N            end the run after N ticks of 50 ms, saving the flash image\n"
           "                       and NIC.ini\n"
           "  --fast               do not sleep between ticks\n"
           "  --log-display        print the display stream: 'address <text>' lines, and the\n"
           "                       five port rows after each ports message\n"
           "  --on-reset MODE      what a device reset does: restart (default: save the flash\n"
           "                       image and start the firmware again), stop (end the run),\n"
           "                       ignore (keep running)\n"
           "  --net user[,hostfwd=tcp:HOSTADDR:PORT-:PORT]...\n"
           "                       the user-mode network: no root needed; the device sits on\n"
           "                       192.168.0.0/23 behind 192.168.0.1 (its gateway, DNS and\n"
           "                       DHCP server, from 192.168.0.15), and host ports on\n"
           "                       127.0.0.1 reach it: 8080 its web server, 2323 Telnet,\n"
           "                       2121 FTP (passive mode), unless a hostfwd names that host\n"
           "                       or device port; HOSTADDR may be left empty for 127.0.0.1\n"
           "  --net vde:URL        a Virtual Distributed Ethernet network (libvdeplug 4, no root\n"
           "                       needed): a switch (vde:///PATH, or a bare PATH, as made by\n"
           "                       vde_switch -s PATH), vxvde://GROUP (one LAN across the\n"
           "                       machines of a multicast network), tap://NAME, slirp://, or\n"
           "                       any other URL vdeplug opens; one that cannot be opened ends\n"
           "                       the run with status 2\n"
           "  --net pcap:NAME      the same as --nic NAME\n"
           "  --nic NAME           bridge to this libpcap device for this run instead of the\n"
           "                       interface number in NIC.ini (which is left as it is); needs\n"
           "                       root or the capabilities cap_net_raw,cap_net_admin\n"
           "  --list-nics          print the interfaces as the choice dialog numbers them,\n"
           "                       one 'N<TAB>NAME<TAB>DESCRIPTION' per line, and exit\n"
           "  --capture FILE       write every frame the device receives or sends into a pcap\n"
           "                       file that tcpdump and Wireshark read; '-' writes it to\n"
           "                       standard output, flushed per frame; with --fast its time\n"
           "                       stamps are simulated time, so that runs repeat byte for byte\n"
           "  --control PATH       serve JSON-line requests on a Unix-domain socket at PATH\n"
           "                       (mode 0600, removed at the end): read the ports and the\n"
           "                       address, toggle input pins, inject frames, save, reset,\n"
           "                       quit, subscribe to ports, address and frame events, pause,\n"
           "                       resume and step the time, and start or stop a pin trace\n"
           "  --paused             start with simulated time stopped: no tick and no task runs\n"
           "                       (received frames wait) until the control socket's resume\n"
           "                       or step request; needs --control\n"
           "  --trace FILE         write a Value Change Dump of every port pin, its direction\n"
           "                       and function, the LEDs and device resets, stamped in\n"
           "                       simulated time (1 ms steps), for GTKWave or sigrok-cli\n"
           "  --quiet              no start-up block: the version, the image, the device's\n"
           "                       address, the network and how to stop are otherwise printed\n"
           "                       on standard error at start, and each new address after it\n"
           "  --play [FILE]        play a capture file (pcap or pcapng) into the device from the\n"
           "                       first tick, the live network closed meanwhile (default:\n"
           "                       ethernet.eth in the work directory; '-': standard input,\n"
           "                       played as its records arrive)\n"
           "  --script [FILE]      run a port simulation script from the first tick (default:\n"
           "                       port.sim in the work directory)\n"
           "  --help               show this text and exit\n"
           "  --version            show the version and exit\n"
           "  --                   ends the options\n"
           "\n"
           "Exit status: 0 after a normal end, 2 for a usage error or an unusable work directory or\n"
           "flash image (a second run on the same directory, an image that is not 524288 bytes),\n"
           "3 after a firmware fault, 4 when the flash image could not be saved (the previous\n"
           "image is kept).\n";
}

// Reads an unsigned decimal number that fills the whole text. `out` is written only on success.
// Zero passes here, so a caller that cannot use zero has to refuse it itself.
static bool parse_count(const char *text, uint64_t &out)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit
    // value. Asking for a digit first rules out both, and the empty string too.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this call's.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // "12x" leaves `end` at the 'x' and is refused; 18446744073709551616, one above the 64-bit
    // range, sets errno and is refused as well.
    if (errno != 0 || *end != 0)
        return false;
    out = v;
    return true;
}

// Fields are written as their options are met, so after a false return `options` may be partly
// filled. The first error ends the parse, even when --help came earlier. A value option given
// twice keeps its last value, except --nic and --net, which may be given only once between them.
bool options_parse(int argc, const char *const *argv, RunOptions &options, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // The end of the options; the program takes no other arguments.
            if (i + 1 < argc) {
                error = "unexpected argument '" + std::string(argv[i + 1]) + "' (see --help)";
                return false;
            }
            // Leaves only the loop; the checks on pairs of options below it still run.
            break;
        }
        std::string value;
        // Kept apart from `value` because "--trace=" has an inline value that is empty, which is
        // not the same as "--trace" with no '=' at all.
        bool has_inline = false;
        // Only the first '=' splits, so "--net=user,hostfwd=tcp::8080-:80" gives "--net" and
        // "user,hostfwd=tcp::8080-:80". Arguments that do not start with "--" are left whole.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        // Captures by reference, so taking the next argument moves the loop's own index and that
        // argument is not parsed as an option afterwards. An empty value is let through; the
        // callers check for it.
        auto take_value = [&](std::string &out) {
            if (has_inline) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            // Taken whatever it starts with, which is what lets "--capture -" name standard
            // output.
            out = argv[++i];
            return true;
        };
        // An optional value: inline, or the next argument unless it is an option.
        auto optional_value = [&](std::string &out) {
            // "--play --fast" leaves --fast for the next round of the loop. A lone '-' also counts
            // as an option here, so "--script -" ends as an unknown option.
            if (has_inline)
                out = value;
            else if (i + 1 < argc && argv[i + 1][0] != '-')
                out = argv[++i];
            // Without an inline value, `out` may stay empty, which stands for the default file in
            // the work directory. "--play=" is refused instead, since the '=' announces a name.
            if (has_inline && out.empty()) {
                error = "option " + arg + "= needs a file name";
                return false;
            }
            return true;
        };
        auto no_value = [&]() {
            if (has_inline) {
                error = "option " + arg + " takes no value";
                return false;
            }
            return true;
        };

        // From here on `arg` has lost any "=value" part, so both spellings of an option reach the
        // same branch.
        if (arg == "--headless") {
            if (!no_value())
                return false;
            options.headless = true;
        } else if (arg == "--fast") {
            if (!no_value())
                return false;
            options.fast = true;
        } else if (arg == "--log-display") {
            if (!no_value())
                return false;
            options.log_display = true;
        } else if (arg == "--quiet") {
            if (!no_value())
                return false;
            options.quiet = true;
        } else if (arg == "--paused") {
            if (!no_value())
                return false;
            options.paused = true;
        } else if (arg == "--trace") {
            if (!take_value(options.trace))
                return false;
            if (options.trace.empty()) {
                error = "--trace needs a file name";
                return false;
            }
        } else if (arg == "--list-nics") {
            if (!no_value())
                return false;
            options.list_nics = true;
        } else if (arg == "--nic" || arg == "--net") {
            std::string v;
            if (!take_value(v))
                return false;
            // `net` doubles as the mark that a network was already chosen: each successful branch
            // below moves it off `configured`. A new kind of network must do the same, or a second
            // choice would slip through.
            if (options.net != NetChoice::configured) {
                error = "--nic and --net choose the network once; give one of them";
                return false;
            }
            if (arg == "--nic" || v.rfind("pcap:", 0) == 0) {
                // "pcap:eth0" loses its first five characters and becomes "eth0", ending in the
                // same fields as "--nic eth0".
                options.nic = arg == "--nic" ? v : v.substr(5);
                if (options.nic.empty()) {
                    error = arg + " needs an interface name";
                    return false;
                }
                options.net = NetChoice::pcap;
            } else if (v == "user" || v.rfind("user,", 0) == 0) {
                // Plain "user" passes an empty string on, while "user,hostfwd=..." passes the rest
                // with its leading comma. The error text is left to slirp_parse_settings.
                if (!slirp_parse_settings(v.substr(4), options.user_net, error))
                    return false;
                options.net = NetChoice::user;
            } else if (v.rfind("vde:", 0) == 0) {
                options.vde_url = vde_url_of(v.substr(4));
                if (options.vde_url.empty()) {
                    error = "--net vde: needs a URL or the path of a switch";
                    return false;
                }
                options.net = NetChoice::vde;
            } else {
                error = "--net takes vde:URL, user[,hostfwd=...] or pcap:NAME, not '" + v + "'";
                return false;
            }
        } else if (arg == "--capture") {
            if (!take_value(options.capture))
                return false;
            if (options.capture.empty()) {
                error = "--capture needs a file name";
                return false;
            }
        } else if (arg == "--control") {
            if (!take_value(options.control))
                return false;
            if (options.control.empty()) {
                error = "--control needs a socket path";
                return false;
            }
        } else if (arg == "--play") {
            // '-' alone is standard input, not an option.
            if (!has_inline && i + 1 < argc && std::string(argv[i + 1]) == "-")
                options.play_file = argv[++i];
            else if (!optional_value(options.play_file))
                return false;
            // A flag of its own, because an empty play_file means the default file and cannot also
            // mean that no playback was asked for.
            options.play = true;
        } else if (arg == "--script") {
            if (!optional_value(options.script_file))
                return false;
            options.script = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--workdir") {
            if (!take_value(options.workdir))
                return false;
            if (options.workdir.empty()) {
                error = "--workdir needs a directory";
                return false;
            }
        } else if (arg == "--ticks") {
            std::string v;
            if (!take_value(v))
                return false;
            // Zero is refused because in RunOptions it means running until stopped. The number is
            // parsed first, so the second test sees the new value.
            if (!parse_count(v.c_str(), options.ticks) || options.ticks == 0) {
                error = "--ticks needs a positive whole number, not '" + v + "'";
                return false;
            }
        } else if (arg == "--on-reset") {
            std::string v;
            if (!take_value(v))
                return false;
            if (v == "restart")
                options.on_reset = OnReset::restart;
            else if (v == "stop")
                options.on_reset = OnReset::stop;
            else if (v == "ignore")
                options.on_reset = OnReset::ignore;
            else {
                error = "--on-reset takes restart, stop or ignore, not '" + v + "'";
                return false;
            }
        } else {
            // Quotes argv[i] rather than `arg`, so the user sees the argument as typed, with its
            // "=value" part.
            error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return false;
        }
    }
    // An empty `control` reliably means the option was absent, since --control refuses an empty
    // path. Checked here because --control may come after --paused.
    if (options.paused && options.control.empty()) {
        error = "--paused needs --control: only its resume or step request starts the time";
        return false;
    }
    // Display lines mixed into the pcap stream would make it unreadable. Only the exact name "-"
    // clashes; a capture to a named file goes together with --log-display.
    if (options.capture == "-" && options.log_display) {
        error = "--capture - and --log-display both write to standard output; choose one";
        return false;
    }
    return true;
}
