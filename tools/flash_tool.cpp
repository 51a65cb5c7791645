// qalmore-flash: builds and inspects flash images. Everything it stores goes through the
// firmware's own file system and parameter code over the flash array, so an image holds
// exactly what the device itself would have written.
#include "tools/flash_tool.h"

#include "app/file_type.h"
#include "app/params.h"
#include "host/flash_list.h"
#include "host/flashimg.h"
#include "kernel/bytes.h"
#include "kernel/file.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "sim/firmware.h"
#include "sim/flash.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The limits in this text are written out by hand: the image size, the 8 login characters and the
// lengths of the text fields. A change to those sizes, or to the option lists in flash_tool_main,
// has to be repeated here.
const char USAGE[] =
    "Usage: qalmore-flash COMMAND IMAGE [ARGUMENTS] [OPTIONS]\n"
    "Builds and inspects flash images (FLASH_LPC23XX.ini) of the Qalmore simulator.\n"
    "An image is the raw 524288-byte flash; commands other than 'new' refuse any other file.\n"
    "A command that fails leaves the image as it was.\n"
    "\n"
    "Commands:\n"
    "  new IMAGE             write an erased image (0xFF throughout); an existing file is\n"
    "                        replaced only when it is an image itself\n"
    "  add IMAGE FILE [--name C] [--http-header]\n"
    "                        store FILE under the one-character name C (0-9, A-Z, a-z;\n"
    "                        default: the first character of FILE's name). Its type comes\n"
    "                        from FILE's extension (HTM, JPG, GIF, CSS, JS, BIN, TXT, else\n"
    "                        \"???\"). Names 0-5 are large files at 32 KB blocks, the others\n"
    "                        small files at 4 KB blocks; files that the new one overlaps are\n"
    "                        removed, others in the sectors it needs are kept. The device\n"
    "                        sends a file as it is stored; --http-header stores it behind\n"
    "                        an \"HTTP/1.0 200 OK\" status line and a Content-Type line for\n"
    "                        its type, so that browsers and curl take it on any port\n"
    "  set-network IMAGE [OPTION]...\n"
    "                        change network parameters: --mac M, --ip A, --mask A,\n"
    "                        --gateway A, --dns A, --flags N\n"
    "  set-user IMAGE [OPTION]...\n"
    "                        change user parameters: --device-name T, --telnet-port N,\n"
    "                        --services HEX, --login NAME, --password PW or\n"
    "                        --password-file F, --trusted-client A, --smtp-user T,\n"
    "                        --smtp-password PW or --smtp-password-file F,\n"
    "                        --mail-sender T, --smtp-server T.\n"
    "                        Both store the network and the user set\n"
    "                        together as the validated set (the parameter blocks are erased\n"
    "                        and written afresh). Unchanged values are the ones in force:\n"
    "                        the stored temporary set, else the validated set, else the\n"
    "                        factory values\n"
    "  list IMAGE            the files (names, address, length, type), the parameter blocks\n"
    "                        and their state, and the parameters in force (passwords are\n"
    "                        not shown)\n"
    "  cat IMAGE NAME        write the data of file NAME to standard output\n"
    "\n"
    "Values: M is a MAC address (six hexadecimal pairs, '-' or ':' between them); A an IPv4\n"
    "address in dotted decimal; N a decimal number or 0x and hexadecimal; HEX hexadecimal\n"
    "(0x optional). Login name and password: 1 to 8 characters without '&' (the name also\n"
    "without ':'); --password-file and --smtp-password-file read the first line of F ('-'\n"
    "for standard input), which keeps the password out of the command line. Device name: up\n"
    "to 20 characters; SMTP user 22, SMTP password 10, mail sender 30, SMTP server 34.\n"
    "\n"
    "'--' ends the options: later arguments are file names even when they begin with '-'.\n"
    "--help shows this text, --version the version.\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 for a usage error.\n";

// The command line was well formed but the work failed, which includes a bad value for a known
// option. EXIT_USAGE is for unknown, repeated or missing arguments.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Carries an error from any depth to flash_tool_main, which prints the message and returns the
// status. Commands change only the flash array in memory until save_image, so a throw before that
// call leaves the image on disk as it was.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(const std::string &message) { throw Failure{EXIT_FAILED, message}; }
[[noreturn]] void usage_error(const std::string &message) { throw Failure{EXIT_USAGE, message}; }

// The command line after the command word: positional arguments, --options with values
// and --flags without; '--' ends the options.
struct Arguments {
    std::vector<std::string> positional;
    // Keyed by the full name with its dashes; a flag is stored with an empty value. The map
    // iterates in name order, not command line order, which makes no difference as long as each
    // option sets a field of its own.
    std::map<std::string, std::string> options;
    bool flag(const char *name) const { return options.count(name) != 0; }
};

Arguments parse_arguments(int argc, char **argv, int first,
                          const std::vector<std::string> &allowed,
                          const std::vector<std::string> &flags = {})
{
    Arguments a;
    bool options_ended = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the first "--" is swallowed. Once options_ended is set, a second one falls through
        // to the positionals.
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string name = arg, value;
            size_t eq = arg.find('=');
            bool inline_value = eq != std::string::npos;
            if (inline_value) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
            bool known = false, is_flag = false;
            for (const std::string &o : allowed)
                known = known || o == name;
            for (const std::string &o : flags)
                is_flag = is_flag || o == name;
            if (!known && !is_flag)
                usage_error("unknown option " + name);
            if (is_flag && inline_value)
                usage_error(name + " takes no value");
            if (known && !inline_value) {
                if (i + 1 >= argc)
                    usage_error(name + " needs a value");
                // The next argument is taken as it stands, even when it begins with "--", and the
                // increment keeps the loop from seeing it again.
                value = argv[++i];
            }
            // Repeats are refused instead of letting the last one win, so a value can't be
            // overridden unnoticed.
            if (a.options.count(name) != 0)
                usage_error(name + " given twice");
            a.options[name] = value;
        } else {
            a.positional.push_back(arg);
        }
    }
    return a;
}

// Requires exactly n positionals. The text in what is used only when there are too few; with too
// many, the first surplus argument is named.
void expect_positional(const Arguments &a, size_t n, const char *what)
{
    if (a.positional.size() < n)
        usage_error(std::string("missing ") + what);
    if (a.positional.size() > n)
        usage_error("unexpected argument '" + a.positional[n] + "'");
}

// Firmware state over a fresh flash array: what a powered-on device would see.
void firmware_start()
{
    // Call this before load_image, because the reset also discards what the flash array held. The
    // heap is set up before the parameter sets are allocated, and working_params and user_params
    // may be used only after that.
    firmware_reset_state();
    heap_init(heap_config_table, heap_area);
    app_params_allocate();
}

// Replaces the flash array with the file's contents, but only if the file is a regular one of
// exactly FLASH_IMAGE_SIZE bytes. The size is the only sign of an image that is tested here.
void load_image(const std::string &path)
{
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        fail(path + ": no such image");
    if (!fs::is_regular_file(st))
        fail(path + ": not a regular file");
    uintmax_t size = fs::file_size(path, ec);
    if (ec || size != FLASH_IMAGE_SIZE)
        fail(path + ": not a flash image (" + std::to_string(size) + " bytes, an image has " +
             std::to_string(FLASH_IMAGE_SIZE) + ")");
    if (!flashimg_load_from(path))
        fail(path + ": " + std::strerror(errno));
}

void save_image(const std::string &path)
{
    // Cleared first so that a failure which sets no errno is reported without a stale reason from
    // an earlier call.
    errno = 0;
    if (!flashimg_save_to(path))
        fail("cannot write " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// --- values -------------------------------------------------------------------------------

std::optional<uint32_t> parse_number(const std::string &text, uint32_t max, bool hex_only)
{
    std::string digits = text;
    int base = hex_only ? 16 : 10;
    // A 0x prefix selects base 16 in both modes; without it hex_only decides, so "15" is 15 or,
    // with hex_only, 21. A bare "0x" is too short to be stripped and then fails on the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // Ten digits are enough for the largest uint32_t, 4294967295, and even ten hexadecimal digits
    // stay below 2^40, so the 64-bit sum can't overflow. Leading zeros count towards the ten.
    if (digits.empty() || digits.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        // 99 lies above both bases, so a character that is no digit fails the same test as a digit
        // too large for the base, such as 'a' in a decimal number.
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
        if (d >= base)
            return std::nullopt;
        value = value * uint64_t(base) + uint64_t(d);
    }
    // Compared while still 64 bits wide; after the cast, 4294967296 would have become 0 and
    // passed.
    if (value > max)
        return std::nullopt;
    return uint32_t(value);
}

// inet_pton takes only the full four-part form, so "10.1" is refused. The output is written only
// after the text has been accepted.
void parse_ip(const std::string &option, const std::string &text, uint8_t out[4])
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        fail(option + ": '" + text + "' is not an IPv4 address");
    std::memcpy(out, &a.s_addr, 4);  // s_addr is in network order already
}

// Reads six groups of one or two hexadecimal digits, so "2-0-0-0-0-1" gives 02 00 00 00 00 01. The
// bytes are collected in a local array and copied at the end, which keeps a half-read address out
// of the parameters.
void parse_mac(const std::string &text, uint8_t out[6])
{
    uint8_t mac[6];
    size_t at = 0;
    char separator = 0;
    for (int group = 0; group < 6; ++group) {
        size_t start = at;
        // Takes up to three digits: a third one leaves v empty below, and the address is refused.
        while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0 &&
               at - start < 3)
            ++at;
        std::optional<uint32_t> v;
        if (at - start >= 1 && at - start <= 2)
            v = parse_number("0x" + text.substr(start, at - start), 0xFF, true);
        bool last = group == 5;
        // The last group must end the text, and the others need a separator after them. The first
        // separator found fixes the one for the rest, so "02-00:00-00-00-01" fails at its second
        // group.
        bool separator_ok = last ? at == text.size()
                                 : at < text.size() && (text[at] == '-' || text[at] == ':') &&
                                       (separator == 0 || text[at] == separator);
        if (!v || !separator_ok)
            fail("--mac: '" + text + "' is not a MAC address (like 02-00-00-00-00-01)");
        mac[group] = uint8_t(*v);
        if (!last)
            separator = text[at++];
    }
    std::memcpy(out, mac, 6);
}

// True for an empty text as well, so callers that need a value check for that themselves. The
// unsigned char makes bytes from 0x80 up compare as large numbers, which refuses UTF-8 text.
bool printable(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// A NUL-terminated text field of `size` bytes, zero-filled.
void set_text_field(const std::string &option, const std::string &text, char *field, size_t size)
{
    // One byte is kept for the NUL: a field of 21 bytes takes 20 characters. An empty text is
    // allowed and clears the field.
    if (text.size() > size - 1)
        fail(option + ": at most " + std::to_string(size - 1) + " characters");
    if (!printable(text))
        fail(option + ": only printable ASCII characters");
    // Zeroing the whole field supplies the NUL and also removes the tail of a longer earlier
    // value, which would otherwise stay in the image.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
}

// Login fields differ from the text fields: they may be filled to the last byte without a NUL, and
// a shorter value ends at LOGIN_END. That character therefore can't be part of a value. A colon
// separates name and password in HTTP Basic credentials, so the name can't hold one.
void set_login(const std::string &option, const std::string &text, char *field, bool is_name)
{
    if (text.empty() || text.size() > LOGIN_FIELD_SIZE)
        fail(option + ": 1 to 8 characters");
    if (!printable(text) || text.find(LOGIN_END) != std::string::npos ||
        (is_name && text.find(':') != std::string::npos))
        fail(option + ": printable ASCII characters only, no '&'" +
             std::string(is_name ? " and no ':'" : ""));
    app_login_field(field, text.c_str());
}

// Returns the first line without its line end. An empty file gives an empty string: set_login then
// refuses it, while set_text_field stores it as an empty SMTP password.
std::string read_secret(const std::string &option, const std::string &path)
{
    std::string line;
    if (path == "-") {
        std::getline(std::cin, line);
    } else {
        std::ifstream f(path);
        if (!f)
            fail(option + ": cannot read " + path);
        std::getline(f, line);
    }
    // getline removes only the '\n', so a file with CRLF line ends would otherwise add an unseen
    // '\r' to the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The secret from --X or --X-file, if either was given.
std::optional<std::string> secret_option(const Arguments &a, const std::string &name)
{
    // The result tells "not given", which leaves the stored password alone, from an empty value,
    // which is passed on to the field's own checks.
    auto direct = a.options.find(name);
    auto file = a.options.find(name + "-file");
    if (direct != a.options.end() && file != a.options.end())
        usage_error(name + " and " + name + "-file exclude each other");
    if (direct != a.options.end())
        return direct->second;
    if (file != a.options.end())
        return read_secret(name + "-file", file->second);
    return std::nullopt;
}

// --- text out -------------------------------------------------------------------------------

std::string login_text(const char *field)
{
    // Stops at LOGIN_END or after LOGIN_FIELD_SIZE characters, since a full field has no end mark:
    // "root&   " gives "root", and "ABCDEFGH" comes back whole.
    std::string s;
    for (uint8_t i = 0; i < LOGIN_FIELD_SIZE && field[i] != LOGIN_END; ++i)
        s += field[i];
    return s;
}

// strnlen bounds the read by the field, because a set read from an image need not have a NUL in
// it.
std::string field_text(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string names_at(uint32_t address) { return flash_list_names_at(address); }

std::string type_text(uint8_t attribute) { return flash_list_type_text(attribute); }

using StoredFile = FlashListedFile;

// Describes the flash array at the moment of the call, so it belongs after load_image. A list
// taken earlier no longer matches once sectors are erased.
std::vector<StoredFile> files_in_image() { return flash_list_files(); }

const char *block_state(uint8_t block) { return flash_list_block_state(block); }

std::string service_names(uint8_t flags) { return flash_list_service_names(flags); }

// --- commands ---------------------------------------------------------------------------------

int command_new(const Arguments &a)
{
    expect_positional(a, 1, "IMAGE");
    const std::string &path = a.positional[0];
    std::error_code ec;
    // Guards against a mistyped path: a directory or a file of another size is left alone, and
    // only something that could be an image is overwritten.
    if (fs::exists(path, ec) &&
        (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != FLASH_IMAGE_SIZE))
        fail(path + ": exists and is not a flash image; not replaced");
    // No image is loaded here. What gets saved is the flash array as the reset leaves it, so this
    // command depends on the reset erasing it.
    firmware_start();
    save_image(path);
    return 0;
}

// The stored sets as the device would bring them into force, into working_params.
uint16_t load_parameters_in_force() { return app_load_parameters(false); }

// Both sets, validated, in freshly erased parameter blocks.
void store_parameters()
{
    // One call erases both parameter blocks, which relies on the second following the first
    // directly. Callers must have run load_parameters_in_force before, because both sets are then
    // written from working_params and nothing else of the old blocks survives.
    flash_erase(PARAM_BLOCK_1, 2 * PARAM_BLOCK_SIZE);
    // 0 stores the sets as validated rather than on trial.
    app_save_parameters(0);
}

// Loads the parameters in force, lays the given options over them and writes everything back. Even
// without options the blocks are rewritten, so a temporary set in the image becomes the validated
// one.
int command_set_network(const Arguments &a)
{
    expect_positional(a, 1, "IMAGE");
    const std::string &path = a.positional[0];
    firmware_start();
    load_image(path);
    load_parameters_in_force();
    NetworkParameters &n = working_params->network;
    for (const auto &[name, value] : a.options) {
        if (name == "--mac") {
            parse_mac(value, n.mac_address);
        } else if (name == "--ip") {
            parse_ip(name, value, n.ip_address);
        } else if (name == "--mask") {
            parse_ip(name, value, n.subnet_mask);
        } else if (name == "--gateway") {
            parse_ip(name, value, n.default_gateway);
        } else if (name == "--dns") {
            parse_ip(name, value, n.dns_server);
        } else if (name == "--flags") {
            // Decimal unless prefixed: "31" and "0x1F" both set 31. Compare --services, which
            // reads hexadecimal either way.
            std::optional<uint32_t> v = parse_number(value, 0xFFFF, false);
            if (!v)
                fail("--flags: '" + value + "' is not a number from 0 to 0xFFFF");
            n.flags = uint16_t(*v);
        }
    }
    store_parameters();
    save_image(path);
    return 0;
}

// Works like command_set_network, but on the user set. The network set is loaded and stored along
// with it, since store_parameters erases the blocks that hold both.
int command_set_user(const Arguments &a)
{
    expect_positional(a, 1, "IMAGE");
    const std::string &path = a.positional[0];
    firmware_start();
    load_image(path);
    load_parameters_in_force();
    UserParameters &u = working_params->user;
    for (const auto &[name, value] : a.options) {
        if (name == "--device-name") {
            set_text_field(name, value, u.device_name, sizeof u.device_name);
        } else if (name == "--telnet-port") {
            std::optional<uint32_t> v = parse_number(value, 0xFFFF, false);
            if (!v || *v == 0)
                fail("--telnet-port: '" + value + "' is not a port from 1 to 65535");
            u.telnet_port = uint16_t(*v);
        } else if (name == "--services") {
            // Hexadecimal even without a prefix, so "--services 10" sets 0x10, not ten.
            std::optional<uint32_t> v = parse_number(value, 0xFF, true);
            if (!v)
                fail("--services: '" + value + "' is not a hexadecimal byte");
            u.service_flags = uint8_t(*v);
        } else if (name == "--login") {
            set_login(name, value, u.login_name, true);
        } else if (name == "--trusted-client") {
            parse_ip(name, value, u.trusted_client);
        } else if (name == "--smtp-user") {
            set_text_field(name, value, u.smtp_user, sizeof u.smtp_user);
        } else if (name == "--mail-sender") {
            set_text_field(name, value, u.mail_sender, sizeof u.mail_sender);
        } else if (name == "--smtp-server") {
            set_text_field(name, value, u.smtp_server, sizeof u.smtp_server);
        }
    }
    // The password options match no branch in the loop above. They are handled here because each
    // password can come from either of two options, and giving both is an error.
    if (std::optional<std::string> pw = secret_option(a, "--password"))
        set_login("--password", *pw, u.login_password, false);
    if (std::optional<std::string> pw = secret_option(a, "--smtp-password"))
        set_text_field("--smtp-password", *pw, u.smtp_password, sizeof u.smtp_password);
    store_parameters();
    save_image(path);
    return 0;
}

// Also applied to the name command_add derives from the source file, where it catches ".profile",
// whose first character is no valid name, and a path ending in '/', which has no file name at all.
void check_name(const std::string &name, const std::string &what)
{
    if (name.size() != 1 || !file_name_valid(name[0]))
        fail(what + ": '" + name + "' is not a file name character (0-9, A-Z, a-z)");
}

// Gives the index of the sector that holds the address, not an address. command_add uses it to
// index its erase flags.
uint32_t sector_first(uint32_t address) { return flash_sector_of(address); }

// The status and header lines a file stored with --http-header begins with. The device sends
// files as they are stored; without a status line, browsers take a reply only on port 80
// and curl only with --http0.9.
std::string http_header(uint8_t type)
{
    // Indexed by the type code from file_type_from_name, so the order has to follow those codes; a
    // new type needs an entry in its place.
    static const char *const content_types[] = {
        "text/html", "image/jpeg", "image/gif", "text/css", "text/javascript",
        "application/octet-stream", "text/plain", "application/octet-stream",
    };
    // A code past the table falls back to plain binary data instead of reading beyond the array.
    const char *content_type = type < std::size(content_types) ? content_types[type]
                                                               : "application/octet-stream";
    return std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + content_type + "\r\n\r\n";
}

// Reads and checks the source first, then loads the image, clears the sectors the new file needs,
// writes back the neighbours that were in them, and stores the new file last. The image on disk is
// written only after all of that has succeeded.
int command_add(const Arguments &a)
{
    expect_positional(a, 2, "IMAGE and FILE");
    const std::string &path = a.positional[0];
    const std::string &source = a.positional[1];
    // Both the default name and the type come from this base name; --name changes only the name,
    // not the type.
    std::string base = fs::path(source).filename().string();
    std::string name;
    if (auto n = a.options.find("--name"); n != a.options.end()) {
        check_name(n->second, "--name");
        name = n->second;
    } else {
        name = base.substr(0, 1);
        check_name(name, "the first character of " + base + " (use --name)");
    }

    std::ifstream in(source, std::ios::binary);
    std::error_code ec;
    // Opening a directory as a stream can succeed on POSIX systems, so that case needs its own
    // test.
    if (!in || fs::is_directory(source, ec))
        fail(source + ": cannot read the file");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    if (in.bad())
        fail(source + ": read error");

    uint8_t type = file_type_from_name(base.c_str());
    // Empty data gets no header, or the header alone would get it past the empty check below. The
    // added lines become part of the file's data and count towards its length and the room.
    if (a.flag("--http-header") && !data.empty()) {
        std::string head = http_header(type);
        data.insert(data.begin(), head.begin(), head.end());
    }

    firmware_start();
    load_image(path);

    uint32_t address = file_address(name.c_str());
    // The room runs up to FS_END, not to the next name's address. A long file may therefore cover
    // the places of other names, which is why overlaps are handled below.
    uint32_t room = FS_END - address - FILE_HEADER_SIZE;
    if (data.empty())
        fail(source + ": empty; a file needs at least one byte");
    if (data.size() > room)
        fail(source + ": " + std::to_string(data.size()) + " bytes do not fit; file '" + name +
             "' at " + flash_list_hex_text(address, 5) + " takes at most " + std::to_string(room));
    uint32_t end = address + FILE_HEADER_SIZE + uint32_t(data.size());  // one past the file

    // Files the new one overlaps are replaced, as on the device. Flash erases whole sectors
    // (32 KB below 0x78000), so other files in the sectors the new file needs are read out
    // first and written back afterwards.
    std::vector<StoredFile> files = files_in_image();
    // Both ranges include the file header and exclude their end. A file that ends at 0xA000
    // doesn't overlap one that starts there, because address < 0xA000 is false.
    auto overlaps = [&](const StoredFile &f) {
        return f.address < end && address < f.address + FILE_HEADER_SIZE + f.length;
    };
    // If every byte in the range is still 0xFF, nothing has to be erased: the block below is
    // skipped, and the neighbours stay untouched in flash. Otherwise sectors must be erased, as
    // programming flash can't turn 0 bits back into 1.
    bool erased = true;
    for (uint32_t i = address; i < end && erased; ++i)
        erased = flash_array[i] == 0xFF;
    // Holds the files that share an erased sector without overlapping the new one, each with a
    // copy of its data until it is written back.
    std::vector<std::pair<StoredFile, std::vector<uint8_t>>> kept;
    std::vector<std::string> replaced;
    if (!erased) {
        std::vector<bool> erase(FLASH_SECTORS, false);
        // Flags the sectors of a range and tells whether any of them was new, which is what ends
        // the loop below. The end is exclusive, so to - 1 is the last byte that counts.
        auto mark = [&](uint32_t from, uint32_t to) {  // [from, to)
            bool grew = false;
            for (uint32_t s = sector_first(from); s <= sector_first(to - 1); ++s) {
                grew = grew || !erase[s];
                erase[s] = true;
            }
            return grew;
        };
        mark(address, end);
        for (const StoredFile &f : files) {
            if (overlaps(f)) {
                // The old file's whole range is marked, even where it reaches beyond the new one,
                // so that no remains of it are left in flash.
                mark(f.address, f.address + FILE_HEADER_SIZE + f.length);
                replaced.push_back("replaced the file at " + flash_list_hex_text(f.address, 5) + " (" +
                                   names_at(f.address) + ")");
            }
        }
        // Files kept must lie wholly in erased sectors to be written back.
        for (bool grew = true; grew;) {
            // Repeats until a pass adds no sector. Suppose the new file needs sector 3, one
            // neighbour spans 3 and 4, and another spans 4 and 5: the first neighbour adds 4,
            // which draws in the second, which adds 5. Depending on the list's order that can take
            // more than one pass.
            grew = false;
            for (const StoredFile &f : files) {
                if (overlaps(f))
                    continue;
                uint32_t f_end = f.address + FILE_HEADER_SIZE + f.length;
                bool touches = false;
                for (uint32_t s = sector_first(f.address); s <= sector_first(f_end - 1); ++s)
                    touches = touches || erase[s];
                // mark stands first so that it runs for every touched file; behind "grew ||" it
                // would be skipped once grew is true.
                if (touches)
                    grew = mark(f.address, f_end) || grew;
            }
        }
        for (const StoredFile &f : files) {
            uint32_t f_end = f.address + FILE_HEADER_SIZE + f.length;
            // Testing the first sector is enough: after the loop above, the sectors of a kept file
            // are either all marked or all unmarked.
            if (!overlaps(f) && erase[sector_first(f.address)]) {
                // Copied before the erase below destroys it. Only the data is taken, since
                // write_file stores the file anew with its attribute.
                kept.push_back({f, std::vector<uint8_t>(flash_array + f.address + FILE_HEADER_SIZE,
                                                        flash_array + f_end)});
            }
        }
        for (uint32_t s = 0; s < FLASH_SECTORS; ++s) {
            if (erase[s])
                file_erase(flash_sector_address(s), flash_sector_size(s));
        }
    }

    // Written the way an upload writes it: in frame-sized pieces.
    auto write_file = [](uint32_t at, const std::vector<uint8_t> &bytes, uint8_t small,
                         uint8_t attribute) {
        // A file of 3000 bytes goes out as 1400, 1400 and 200.
        constexpr size_t PIECE = 1400;
        for (size_t done = 0; done < bytes.size(); done += PIECE) {
            uint32_t n = uint32_t(std::min(PIECE, bytes.size() - done));
            // A call without data stores nothing and returns the current count. The call with the
            // piece must return exactly n more, or the piece was not stored in full.
            uint32_t before = file_write(at, nullptr, 0, small);
            if (file_write(at, bytes.data() + done, n, small) != before + n)
                return false;
        }
        // Closing passes the type on and must report the full length; any other result counts as a
        // failed write.
        return file_close(at, &attribute) == bytes.size();
    };
    for (const auto &[f, bytes] : kept) {
        if (!write_file(f.address, bytes, 1, f.attribute))
            fail("cannot write back the file at " + flash_list_hex_text(f.address, 5));
    }
    // The sectors it needs are erased above and the files kept are back in them: written
    // without the large-file rules, which would erase those sectors again with the files.
    if (!write_file(address, data, 1, type))
        fail("cannot store " + source + " as file '" + name + "'");
    // Replacements are printed only after this has succeeded, so a failed command doesn't claim to
    // have replaced a file.
    save_image(path);
    for (const std::string &r : replaced)
        std::printf("%s\n", r.c_str());
    return 0;
}

// Read-only with respect to the image: parameters are loaded in memory to be shown, and save_image
// is not called.
int command_list(const Arguments &a)
{
    expect_positional(a, 1, "IMAGE");
    firmware_start();
    load_image(a.positional[0]);

    std::vector<StoredFile> files = files_in_image();
    std::printf("files:%s\n", files.empty() ? " none" : "");
    if (!files.empty())
        std::printf("  %-6s %-8s %8s  %s\n", "name", "address", "length", "type");
    for (const StoredFile &f : files)
        std::printf("  %-6s %-8s %8u  %s\n", names_at(f.address).c_str(),
                    flash_list_hex_text(f.address, 5).c_str(), f.length, type_text(f.attribute).c_str());

    std::printf("parameter blocks:\n");
    for (uint8_t block = 1; block <= 2; ++block)
        std::printf("  %u at %s: %s\n", block, flash_list_hex_text(param_block_address(block), 5).c_str(),
                    block_state(block));

    // Finding a block is not enough, as it may hold no network set. That set is therefore probed
    // too, temporary before validated; the bytes read are dropped and only the result 0 counts.
    bool stored = param_find_block(true) != 0 || param_find_block(false) != 0;
    bool has_network = false;
    {
        uint8_t probe[24];
        has_network = param_load(PARAM_REF_NETWORK | PARAM_TEMPORARY, probe, 24) == 0 ||
                      param_load(PARAM_REF_NETWORK, probe, 24) == 0;
    }
    // Fills network_params and user_params, which are printed below.
    uint16_t kind = load_parameters_in_force();
    // The kind returned by the load is consulted only when something is stored; otherwise the
    // values shown are the factory ones.
    const char *source = !stored || !has_network ? "factory values, nothing stored"
                         : kind == PARAM_TEMPORARY ? "temporary set, on trial"
                                                   : "validated set";
    const NetworkParameters &n = network_params;
    const UserParameters &u = *user_params;
    std::printf("parameters in force (%s):\n", source);
    std::printf("  LAN flags:       %s\n", flash_list_hex_text(n.flags, 4).c_str());
    std::printf("  MAC address:     %s\n", flash_list_mac_text(n.mac_address).c_str());
    std::printf("  IP address:      %s\n", flash_list_ip_text(n.ip_address).c_str());
    std::printf("  subnet mask:     %s\n", flash_list_ip_text(n.subnet_mask).c_str());
    std::printf("  default gateway: %s\n", flash_list_ip_text(n.default_gateway).c_str());
    std::printf("  DNS server:      %s\n", flash_list_ip_text(n.dns_server).c_str());
    if (u.version != PARAMETERS_VERSION)
        std::printf("  user set version %u, not %u: the device edits factory user values\n",
                    u.version, PARAMETERS_VERSION);
    std::printf("  device name:     %s\n", field_text(u.device_name, sizeof u.device_name).c_str());
    std::printf("  telnet port:     %u\n", u.telnet_port);
    std::printf("  services:        %s (%s)\n", flash_list_hex_text(u.service_flags, 2).c_str(),
                service_names(u.service_flags).c_str());
    std::printf("  trusted client:  %s\n", flash_list_ip_text(u.trusted_client).c_str());
    std::printf("  login name:      %s\n", login_text(u.login_name).c_str());
    // The field is deliberately not read, so a listing can be passed on without the passwords.
    std::printf("  login password:  (not shown)\n");
    std::printf("  SMTP user:       %s\n", field_text(u.smtp_user, sizeof u.smtp_user).c_str());
    std::printf("  SMTP password:   (not shown)\n");
    std::printf("  mail sender:     %s\n", field_text(u.mail_sender, sizeof u.mail_sender).c_str());
    std::printf("  SMTP server:     %s\n", field_text(u.smtp_server, sizeof u.smtp_server).c_str());
    return 0;
}

// Writes the data exactly as stored, including the status and header lines of a file added with
// --http-header.
int command_cat(const Arguments &a)
{
    expect_positional(a, 2, "IMAGE and NAME");
    const std::string &name = a.positional[1];
    check_name(name, "NAME");
    firmware_start();
    load_image(a.positional[0]);
    uint32_t address = file_address(name.c_str());
    uint32_t length = file_length(address);
    // Length 0 means that there is no such file; command_add refuses empty files, so the two can't
    // be confused.
    if (length == 0)
        fail("no file '" + name + "' in " + a.positional[0]);
    uint8_t chunk[4096];
    // Advances by what file_read returned, so the last chunk may be short: 10000 bytes go out as
    // 4096, 4096 and 1808.
    for (uint32_t offset = 0; offset < length;) {
        uint32_t n = file_read(address, offset, chunk, sizeof chunk);
        if (std::fwrite(chunk, 1, n, stdout) != n)
            fail("write error on standard output");
        offset += n;
    }
    // fwrite may only have filled the buffer. Flushing here brings out a late error, such as a
    // full disk, while it can still change the exit status.
    if (std::fflush(stdout) != 0)
        fail("write error on standard output");
    return 0;
}

}  // namespace

// Picks the command and gives each one its own list of options, so an option of another command is
// refused as unknown. Failures end in the catch below, and its status becomes the exit status.
int flash_tool_main(int argc, char **argv)
{
    try {
        // Runs before any other check, so --help and --version work without a command or an image.
        // The scan ends at "--", after which they are ordinary file names.
        for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::fputs(USAGE, stdout);
                return 0;
            }
            if (std::strcmp(argv[i], "--version") == 0) {
                std::printf("qalmore-flash %s\n", QALMORE_VERSION);
                return 0;
            }
        }
        if (argc < 2)
            usage_error("no command (try --help)");
        std::string command = argv[1];
        if (command == "new")
            return command_new(parse_arguments(argc, argv, 2, {}));
        if (command == "add")
            return command_add(parse_arguments(argc, argv, 2, {"--name"}, {"--http-header"}));
        if (command == "set-network")
            return command_set_network(parse_arguments(
                argc, argv, 2, {"--mac", "--ip", "--mask", "--gateway", "--dns", "--flags"}));
        if (command == "set-user")
            return command_set_user(parse_arguments(
                argc, argv, 2,
                {"--device-name", "--telnet-port", "--services", "--login", "--password",
                 "--password-file", "--trusted-client", "--smtp-user", "--smtp-password",
                 "--smtp-password-file", "--mail-sender", "--smtp-server"}));
        if (command == "list")
            return command_list(parse_arguments(argc, argv, 2, {}));
        if (command == "cat")
            return command_cat(parse_arguments(argc, argv, 2, {}));
        usage_error("unknown command '" + command + "' (try --help)");
    } catch (const Failure &f) {
        // Flushed first so that output already produced comes before the message when both streams
        // go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "qalmore-flash: %s\n", f.message.c_str());
        return f.status;
    }
}
