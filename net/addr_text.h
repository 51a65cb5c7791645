// Converters between binary IPv4 / MAC addresses and their text forms. The parsers are
// lenient (any separator that cannot belong to a group, no range checks) and work on the
// caller's text in place; callers rely on the exact result positions below.
#pragma once

#include <cstdint>

// "a.b.c.d"; returns the terminating NUL it wrote.
char *ip_bin_to_text(const uint8_t *address, char *out);
// "aa-bb-cc-dd-ee-ff" (lower case); returns one past the terminating NUL.
char *mac_bin_to_text(const uint8_t *mac, char *out);
// Returns the text just past the separator after the fourth number, or null. Bytes of the
// groups read before a failure are already stored.
char *ip_text_to_bin(char *text, uint8_t *out);
// Returns the text just past the separator after the sixth number, or null; on failure the
// output is unchanged.
char *mac_text_to_bin(char *text, uint8_t *out);
