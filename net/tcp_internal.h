// Shared between the TCP sources only: socket output, input and the buffered send.
#pragma once

#include <cstdint>

#include "net/tcp.h"

// The socket table, allocated (with the poll timer started) on first use.
TcpSocket *tcp_table();
// Calls the socket's listener, if it has one, with the remote IP and `value`; 0 otherwise.
int tcp_notify(TcpSocket *s, uint8_t event, uint16_t value);
// Calls the socket's listener with `pointer` and `value`; 0 without a listener.
int tcp_notify_data(TcpSocket *s, uint8_t event, uint8_t *pointer, uint16_t value);
// The socket's index in the table.
inline int8_t tcp_index(const TcpSocket *s) { return int8_t(s - tcp_sockets); }

void tcp_buffer_reset_state();
