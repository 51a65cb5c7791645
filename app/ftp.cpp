#include "app/ftp.h"

void ftp_start(uint16_t, uint8_t) {}
void ftp_stop() {}
