// HTTP server. Placeholder interface until the server lands.
#pragma once

#include <cstdint>

struct HttpConnection;

using WebFormHandler = int (*)(uint8_t code, char *text, HttpConnection *connection);
using WebCheckHandler = uint8_t (*)(const char *text);
using WebInsertHandler = const char *(*)(const char *arguments, uint16_t count, uint16_t *length);

constexpr uint8_t HTTP_INSERT_VALUES = 0x01;
constexpr uint8_t HTTP_FORM_PARAMETERS = 0x02;
constexpr uint8_t HTTP_AUTHENTICATE = 0x04;
constexpr uint8_t HTTP_CHECK_CLIENT = 0x08;

void http_start(WebFormHandler form, WebCheckHandler check, WebInsertHandler insert, uint8_t flags);
void http_stop();
