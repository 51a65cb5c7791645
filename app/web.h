// Web interface. Placeholder interface until it lands.
#pragma once

#include "app/http.h"

int web_handle_parameter(uint8_t code, char *text, HttpConnection *connection);
uint8_t web_check_condition(const char *text);
const char *web_insert_value(const char *arguments, uint16_t count, uint16_t *length);
