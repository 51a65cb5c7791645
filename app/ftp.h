// FTP server. Placeholder interface until the server lands.
#pragma once

#include <cstdint>

void ftp_start(uint16_t idle_timeout, uint8_t option);
void ftp_stop();
