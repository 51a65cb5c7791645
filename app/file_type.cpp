/*
 * Maps a file name to its type by finding the extension and comparing it, case-insensitively, with
 * each known one.
 */
#include "app/file_type.h"

const char *const file_type_names[8] = {"HTM", "JPG", "GIF", "CSS", "JS", "BIN", "TXT", "???"};

uint16_t text_prefix_nocase(const char *text, const char *word)
{
    uint16_t i = 0;
    for (; word[i] != 0; ++i) {
        uint8_t w = uint8_t(word[i]);
        uint8_t t = uint8_t(text[i]);
        uint8_t other = w > 0x60 ? uint8_t(w - 32) : w >= 0x41 ? uint8_t(w + 32) : w;
        // A text shorter than the word fails here at its NUL, so nothing beyond it is read.
        if (t != w && t != other)
            return 0;
    }
    return i;
}

FileType file_type_from_name(const char *name)
{
    const char *extension = nullptr;
    for (const char *p = name; uint8_t(*p) >= 0x20 && *p != '?'; ++p) {
        if (*p == ' ' && extension != nullptr)
            break;
        if (*p == '.')
            extension = p + 1;
    }
    if (extension == nullptr)
        return FILE_TYPE_OTHER;
    // Only a prefix has to match: "a.html" gives HTM and "a.json" gives JS.
    for (uint8_t type = FILE_TYPE_HTM; type < FILE_TYPE_OTHER; ++type) {
        if (text_prefix_nocase(extension, file_type_names[type]) != 0)
            return FileType(type);
    }
    return FILE_TYPE_OTHER;
}
