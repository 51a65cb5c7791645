// The flash image file FLASH_LPC23XX.ini: the raw 524288-byte flash array, read once at
// start and written at the end of a run.
#pragma once

constexpr const char *FLASH_IMAGE_FILE = "FLASH_LPC23XX.ini";

// Fills the flash array with 0xFF and reads up to 524288 bytes of the image into it; a
// missing or short file leaves the rest erased.
void flashimg_load();
// Writes the whole flash array. It goes to a temporary file in the same directory that is
// renamed over the image, so a failed or interrupted save leaves the previous image whole.
// Returns false when nothing was saved.
bool flashimg_save();
