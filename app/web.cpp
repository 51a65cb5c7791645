#include "app/web.h"

int web_handle_parameter(uint8_t, char *, HttpConnection *) { return 0; }
uint8_t web_check_condition(const char *) { return 0; }
const char *web_insert_value(const char *, uint16_t, uint16_t *) { return nullptr; }
