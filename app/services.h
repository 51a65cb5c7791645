// Service switches and board helpers shared by the application task, the maintenance menu
// and the web interface: the Telnet, FTP and web servers follow the flags of the working
// parameter set, the menu's ports 1 to 4 are bits 0 to 3 of the LED port, and the operating
// time and the serial number are formatted as text.
#pragma once

#include <cstdint>

constexpr uint16_t MENU_TELNET_IDLE_TIMEOUT = 120;  // seconds
constexpr uint8_t LED_PORT_UNDRIVEN = 0x20;         // bit 5 is never driven by these helpers

// Starts the Telnet service (the maintenance menu) when SVC_TELNET is set, else ends it.
// A service that already runs, and its open session, are left as they are.
void service_telnet_update();
// Starts the FTP server with `idle_timeout` seconds when SVC_FTP is set, else stops it.
void service_ftp_update(uint16_t idle_timeout);
// Starts the web server with the flags the working set asks for, or stops it.
void service_web_update();

// Port states as the menu reads them; the board gives no inputs here, so always 0.
uint8_t io_read_input(char port);
bool io_is_input(char port);
// `bit_char` is the LED port bit number + 48; 'i'/'d' input, 'o' output, 'a' no change.
// 0, or -1 for another direction character.
int8_t io_set_direction(char bit_char, char direction);
// Drives the LED port: set bits high, clear bits low, bit 5 untouched.
void io_write_outputs(uint8_t pattern);
// Reloads the parameters in force and stores the port settings as their defaults.
void io_save_defaults();

// "D Days H:MM:SS" of the kernel's time; returns the terminating NUL.
char *uptime_text(char *out);
// The serial number from the MAC address of the working set, "N-M"; returns the NUL.
char *serial_number_text(char *out);
