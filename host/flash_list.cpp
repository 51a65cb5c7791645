#include "host/flash_list.h"

#include "app/file_type.h"
#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/file.h"
#include "kernel/param.h"
#include "net/addr_text.h"
#include "sim/flash.h"

#include <cstdio>

std::string flash_list_names_at(uint32_t address)
{
    std::string names;
    for (uint8_t i = 0; i <= 61; ++i) {
        char name[2] = {file_index_name(i), 0};
        if (file_address(name) == address)
            names += name[0];
    }
    if (names.size() > 3)
        return names.substr(0, 1) + "-" + names.substr(names.size() - 1);
    std::string spaced;
    for (char c : names)
        spaced += std::string(spaced.empty() ? "" : " ") + c;
    return spaced;
}

std::string flash_list_type_text(uint8_t attribute)
{
    std::string t = file_type_names[attribute < FILE_TYPE_OTHER ? attribute : uint8_t(FILE_TYPE_OTHER)];
    if (attribute > FILE_TYPE_OTHER) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", attribute);
        t += std::string(" (") + text + ")";
    }
    return t;
}

std::vector<FlashListedFile> flash_list_files()
{
    std::vector<FlashListedFile> files;
    uint32_t length = 0;
    uint8_t attribute = 0;
    for (uint32_t a = file_next(0, &length, &attribute, 1); a != 0;
         a = file_next(a, &length, &attribute, 1))
        files.push_back({a, length, attribute, flash_list_names_at(a), flash_list_type_text(attribute)});
    return files;
}

const char *flash_list_block_state(uint8_t block)
{
    uint32_t b = param_block_address(block);
    uint32_t line0 = get_le32(flash_array + b);
    uint32_t line1 = get_le32(flash_array + b + 16);
    if (line0 == PARAM_MARK)
        return line1 == PARAM_MARK   ? "validated"
               : line1 == 0xFFFFFFFF ? "temporary"
                                     : "in use, neither validated nor temporary";
    for (uint32_t a = b; a < b + PARAM_BLOCK_SIZE; ++a) {
        if (flash_array[a] != 0xFF)
            return "not in use (holds data)";
    }
    return "erased";
}

std::string flash_list_service_names(uint8_t flags)
{
    static const struct {
        uint8_t flag;
        const char *name;
    } names[] = {{SVC_SMTP_LOGIN, "smtp-login"}, {SVC_DHCP, "dhcp"},     {SVC_FTP, "ftp"},
                 {SVC_WEB, "web"},               {SVC_TELNET, "telnet"}, {SVC_WEB_AUTH, "web-auth"},
                 {SVC_MENU_LOGIN, "menu-login"}, {SVC_FTP_OPTION, "ftp-option"}};
    std::string s;
    for (const auto &n : names) {
        if ((flags & n.flag) != 0)
            s += std::string(s.empty() ? "" : " ") + n.name;
    }
    return s.empty() ? "none" : s;
}

std::string flash_list_ip_text(const uint8_t *ip)
{
    char text[16];
    ip_bin_to_text(ip, text);
    return text;
}

std::string flash_list_mac_text(const uint8_t *mac)
{
    char text[18];
    mac_bin_to_text(mac, text);
    return text;
}

std::string flash_list_hex_text(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}
