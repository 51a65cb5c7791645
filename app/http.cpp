#include "app/http.h"

void http_start(WebFormHandler, WebCheckHandler, WebInsertHandler, uint8_t) {}
void http_stop() {}
