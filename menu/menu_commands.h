// The handlers behind the menu entries, one per action class, and the ping results that
// reach the maintenance task as messages.
#pragma once

#include <cstdint>

void menu_system_command(uint8_t action, char *arguments);
void menu_session_command(uint8_t action, char *arguments);
void menu_parameter_command(uint8_t action, char *arguments);
void menu_lan_command(uint8_t action, char *arguments);
void menu_show_command(uint8_t action, char *arguments);
void menu_switch_command(uint8_t action, char *arguments);
// A message from ARP ('A') or ICMP ('i') with its content.
void menu_ping_message(uint8_t source, const uint8_t *content, uint16_t length);

