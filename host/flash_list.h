// The flash file system and the parameter blocks as qalmore-flash lists them, read from the
// flash array through the firmware's own file calls. Shared by qalmore-flash and the
// control socket's monitor, so that both list an image alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FlashListedFile {
    uint32_t address;   // of the file header
    uint32_t length;    // data bytes
    uint8_t attribute;  // file type byte
    std::string names;  // every name whose file lies there ("0", "n-z")
    std::string type;   // "HTM", ..., "??? (0x2A)" for a byte past the known types
};

// Every file, in address order.
std::vector<FlashListedFile> flash_list_files();
// Every name character whose file lies at `address`; a run of more than three as "a-z".
std::string flash_list_names_at(uint32_t address);
// The type name of an attribute byte.
std::string flash_list_type_text(uint8_t attribute);
// A parameter block (1 or 2): "validated", "temporary", "erased", ...
const char *flash_list_block_state(uint8_t block);
// The service switches that are on, by name ("dhcp web telnet"), "none" when none is.
std::string flash_list_service_names(uint8_t flags);
// Addresses and numbers as the listing writes them: "192.168.0.3", "02-00-00-00-00-01",
// and `value` in hexadecimal with at least `digits` digits ("0x70000").
std::string flash_list_ip_text(const uint8_t *ip);
std::string flash_list_mac_text(const uint8_t *mac);
std::string flash_list_hex_text(uint32_t value, int digits);
