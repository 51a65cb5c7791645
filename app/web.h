// The web interface: the logic behind the device's pages. The HTTP server calls three
// handlers that work by letters: a parameter letter of a request (the form handler), a
// condition letter of a "selected"/"checked"/"disabled" marker or a connecting client (the
// check handler), and a value letter of a live-value marker (the insert handler). Through
// them a browser shows and edits the working parameter set, saves it, sends a test e-mail,
// lists the ARP table and the Ethernet statistics, drives port pins and requests a reset.
//
// Check boxes arrive as two-letter names; their values are collected in two pending bytes
// while the request line is scanned, and a later parameter of the same request applies them.
#pragma once

#include <cstdint>

#include "app/http.h"

constexpr uint8_t WEB_INSERT_BUFFER_SIZE = 56;
constexpr uint8_t WEB_PIN_COUNT = 16;  // pins 'a' to 'p'
constexpr uint16_t WEB_FAILURE_PAGE_LENGTH = 383;
constexpr uint16_t WEB_SOFTWARE_PAGE_LENGTH = 462;

struct WebState {
    uint8_t pending_bits;       // check boxes of the current request
    uint8_t pending_lan_flags;  // LAN check boxes of the current request
    char insert_buffer[WEB_INSERT_BUFFER_SIZE];  // number and address texts
    // The sixteen pins 'a' to 'p': registers of their own, outside the device model's ports.
    uint32_t pin_register;
    uint32_t set_register;
    uint32_t clear_register;
    // A login name and password given by the current request, taken by A=1.
    char pending_login_name[10];  // one more than the field, to see a value that is too long
    char pending_login_password[10];
};

extern WebState web_state;

// WebFormHandler: 0, WEB_SEND_PREPARED, or a file name character (never returned here).
int web_handle_parameter(uint8_t code, char *text, HttpConnection *connection);
// WebCheckHandler: 0, 1 (selected), 2 (checked) or 3 (disabled).
uint8_t web_check_condition(const char *text);
// WebInsertHandler: the text of a 'v' marker and its length, or null.
const char *web_insert_value(const char *arguments, uint16_t count, uint16_t *length);

// Port pin 'a' to 'p' as the pin register gives it: 0 or 1.
uint8_t web_pin_state(char letter);
void web_toggle_pin(char letter);

void web_reset_state();
