// The work directory that holds the simulator's files (flash image, NIC.ini, capture and
// script files, board picture).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The flash image's name in the work directory (host/flashimg.h reads and writes it).
constexpr const char *FLASH_IMAGE_FILE = "FLASH_LPC23XX.ini";
// The interface choice (host/nic.h).
constexpr const char *NIC_SETTING_FILE = "NIC.ini";

void host_set_workdir(const std::string &dir);
const std::string &host_workdir();
// `name` inside the work directory.
std::string host_path(const char *name);
// The file a path names once its symbolic links are followed (it need not exist).
std::string host_resolve_links(const std::string &path);
// Replaces the file (a link's target, for a symbolic link) with `size` bytes: they go to a
// temporary file in its directory that is then renamed over it, so a failed or interrupted
// write leaves the previous file whole. False, with errno set, when nothing was replaced;
// the temporary file is then removed.
bool host_replace_file(const std::string &link_or_path, const void *data, size_t size);

// The default image that scripts/run copies into a run directory without one; an installed
// program names the one installed beside it instead.
constexpr const char *DEFAULT_IMAGE_HINT = "build/web/FLASH_LPC23XX.ini";

// Takes the work directory's flash image for this run, before the device starts: an
// exclusive lock on the directory the image is saved in (held until the process ends, so a
// second simulator on the same directory is refused), then the image's checks (exactly
// 524288 bytes, a readable regular file), then removes the temporary images a run killed
// while saving left behind. Returns 0, or after one line on `err` the exit status 2. A
// missing image is no error: the device starts erased.
int host_workdir_claim(std::FILE *err);
// After a claim that found no image: one line on `err` that says so and names the default.
void host_workdir_note_missing_image(std::FILE *err);
