// The flash image file FLASH_LPC23XX.ini: the raw 524288-byte flash array, byte i at flash
// address i, no header. Read once at start and written at the end of a run.
#pragma once

#include <string>

#include "host/workdir.h"

// Fills the flash array with 0xFF and reads up to 524288 bytes of the image in the work
// directory into it; a missing or short file leaves the rest erased, a longer one is read
// only up to the array's size.
void flashimg_load();
// Writes the whole flash array to the image in the work directory (see flashimg_save_to).
// A failed save is said in one line on standard error and remembered for the exit status.
bool flashimg_save();
// True once a save of the work directory's image has failed in this process.
bool flashimg_save_failed();

// The same for an image at any path. flashimg_load_from returns false when the file cannot
// be read (the array is then erased).
bool flashimg_load_from(const std::string &path);
// The array goes to a temporary file in the image's directory (the link target's, for a
// symbolic link) that is then renamed over the image, so a failed or interrupted save leaves the previous image whole. Returns false
// when nothing was saved; the temporary file is then removed.
bool flashimg_save_to(const std::string &path);
// Whether a save of the image at `path` could begin: a temporary file can be made where
// flashimg_save_to makes it (and is removed at once). On false, errno says why.
bool flashimg_can_save(const std::string &path);
