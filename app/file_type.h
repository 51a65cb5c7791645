// File types, derived from a file name's extension. The HTTP and FTP servers store the type
// in the attribute byte of a file's header when they write the file, and read it back from
// there when they serve or list it.
#pragma once

#include <cstdint>

enum FileType : uint8_t {
    FILE_TYPE_HTM = 0,
    FILE_TYPE_JPG = 1,
    FILE_TYPE_GIF = 2,
    FILE_TYPE_CSS = 3,
    FILE_TYPE_JS = 4,
    FILE_TYPE_BIN = 5,
    FILE_TYPE_TXT = 6,
    FILE_TYPE_OTHER = 7,
};

// Extension texts by type; FILE_TYPE_OTHER's entry is "???".
extern const char *const file_type_names[8];

// The name is scanned up to a byte below 0x20, a '?', or a space after a '.'; the text after
// the last '.' before that point picks the first type whose extension it begins with (any
// case). No '.' or no match: FILE_TYPE_OTHER.
FileType file_type_from_name(const char *name);
// The word's length when the text begins with it, comparing letters in either case; else 0.
uint16_t text_prefix_nocase(const char *text, const char *word);
