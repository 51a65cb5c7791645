#include "host/startup.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "host/flashimg.h"
#include "host/netdev.h"
#include "host/nic.h"
#include "host/workdir.h"
#include "menu/menu.h"

namespace {
// The firmware reports its address in its first ticks; a block that waits longer than
// this prints without it rather than leave the user with nothing.
constexpr uint64_t STARTUP_ADDRESS_WAIT_TICKS = 40;

// State of one run. A null out silences the address and tick steps, and printed keeps the block
// from appearing twice.
struct Startup {
    std::FILE *out = nullptr;
    RunOptions options;
    bool with_window = false;
    std::string version;
    bool image_found = false;
    bool printed = false;
    std::string last_address;
};
Startup startup;

// Needs a non-null startup.out; both callers return early without one. The flush makes the lines
// visible at once even when the output is buffered.
void print_lines(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        std::fprintf(startup.out, "%s\n", line.c_str());
    std::fflush(startup.out);
}

std::string address_line(const StartupAddress &a)
{
    std::string line = "IP " + a.ip + ", MAC " + a.mac;
    if (!a.dhcp.empty())
        line += ", DHCP " + a.dhcp;
    return line;
}

std::string stop_line()
{
    std::string line = startup.with_window ? "  stop: close the window, Ctrl+C or kill "
                                           : "  stop: Ctrl+C or kill ";
    line += std::to_string(::getpid()) + "; the flash image is then saved";
    if (startup.options.ticks != 0)
        line += " (the run ends by itself after " + std::to_string(startup.options.ticks) +
                " ticks)";
    return line;
}
}  // namespace

// Splits "IP : MAC" with an optional " (dhcp)" tail. Only the length of the MAC is checked, not
// its characters. On a false return out may already be partly overwritten, so use it only after
// true.
bool startup_parse_address(const char *text, StartupAddress &out)
{
    const char *sep = std::strstr(text, " : ");
    constexpr size_t MAC_LENGTH = 17;  // 00-00-00-00-00-00
    if (sep == nullptr || std::strlen(sep + 3) < MAC_LENGTH)
        return false;
    out.ip.assign(text, sep);
    out.mac.assign(sep + 3, MAC_LENGTH);
    std::string rest = sep + 3 + MAC_LENGTH;
    out.dhcp.clear();
    // With " (bound)", 8 characters long, substr(2, 5) leaves "bound". Empty brackets are too
    // short to match and make the parse fail.
    if (rest.size() >= 4 && rest.compare(0, 2, " (") == 0 && rest.back() == ')')
        out.dhcp = rest.substr(2, rest.size() - 3);
    else if (!rest.empty())
        return false;
    return true;
}

std::string startup_network_summary()
{
    // A playback holds the live network closed until its file ends.
    const char *closed = netdev_suspended() ? ": closed while a capture plays"
                                            : ": not open, the device runs without a network";
    if (netdev_kind() == "user" || netdev_kind() == "vde")
        return netdev_description() + (netdev_is_open() ? " (open)" : closed);
    if (nic_is_opened())
        return "pcap bridge on " + nic_open_name() + " (open)";
    if (!nic_chosen_name().empty())
        return "pcap bridge on " + nic_chosen_name() + closed;
    return "none";
}

std::vector<std::string> startup_network_lines()
{
    std::string summary = startup_network_summary();
    if (summary == "none")
        summary += " (no interface in NIC.ini; --net user reaches the device without root, "
                   "--nic IF bridges to an interface)";
    std::vector<std::string> lines{"  network: " + summary};
    for (const std::string &line : netdev_reach_lines())
        lines.push_back("  " + line);
    return lines;
}

std::vector<std::string> startup_block_lines(const StartupAddress *address)
{
    std::vector<std::string> lines;
    lines.push_back("qalmore-sim " + startup.version + ", firmware " +
                    MENU_SOFTWARE_VERSION);
    std::string image = host_path(FLASH_IMAGE_FILE);
    lines.push_back("  image: " + image +
                    (startup.image_found ? "" : " (none yet: the flash starts erased)"));
    lines.push_back("  device: " + (address != nullptr ? address_line(*address)
                                                        : std::string("address not reported yet")));
    for (std::string &line : startup_network_lines())
        lines.push_back(std::move(line));
    lines.push_back(stop_line());
    return lines;
}

void startup_begin(const RunOptions &options, bool with_window, std::FILE *out,
                   const char *version)
{
    startup = Startup{};
    startup.version = version;
    startup.out = options.quiet ? nullptr : out;
    startup.options = options;
    startup.with_window = with_window;
    struct stat st{};
    // Checked once here, so the block tells what existed at the start of the run. An empty file
    // counts as no image.
    startup.image_found = ::stat(host_path(FLASH_IMAGE_FILE).c_str(), &st) == 0 && st.st_size > 0;
}

void startup_address(const char *text)
{
    // A repeated report of the same text prints nothing.
    if (startup.out == nullptr || startup.last_address == text)
        return;
    StartupAddress address;
    bool known = startup_parse_address(text, address);
    if (!startup.printed) {
        print_lines(startup_block_lines(known ? &address : nullptr));
        startup.printed = true;
    } else {
        // Also reached by the first report if the tick limit has already printed the block without
        // an address. Text that does not parse is shown as it came.
        print_lines({"qalmore-sim: device address now " +
                     (known ? address_line(address) : std::string(text))});
    }
    startup.last_address = text;
}

void startup_tick(uint64_t ticks_done)
{
    if (startup.out == nullptr || startup.printed || ticks_done < STARTUP_ADDRESS_WAIT_TICKS)
        return;
    print_lines(startup_block_lines(nullptr));
    startup.printed = true;
}

void startup_reset_state() { startup = Startup{}; }
