#include "host/flashimg.h"

#include "host/workdir.h"
#include "sim/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Closes the descriptor and removes the temporary file unless the save was committed.
struct TempFile {
    std::string path;
    int fd = -1;
    bool committed = false;
    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!committed && !path.empty())
            ::unlink(path.c_str());
    }
};

bool save_failed;
}  // namespace

bool flashimg_load_from(const std::string &path)
{
    flash_array_erase();
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    size_t got = std::fread(flash_array, 1, FLASH_IMAGE_SIZE, f);
    (void)got;  // a short image leaves the tail erased
    std::fclose(f);
    return true;
}

bool flashimg_save_to(const std::string &link_or_path)
{
    return host_replace_file(link_or_path, flash_array, FLASH_IMAGE_SIZE);
}

bool flashimg_can_save(const std::string &link_or_path)
{
    TempFile temp;
    temp.path = host_resolve_links(link_or_path) + ".XXXXXX";
    temp.fd = ::mkstemp(temp.path.data());
    if (temp.fd < 0) {
        temp.path.clear();
        return false;
    }
    return true;
}

void flashimg_load() { flashimg_load_from(host_path(FLASH_IMAGE_FILE)); }

bool flashimg_save()
{
    std::string path = host_path(FLASH_IMAGE_FILE);
    if (flashimg_save_to(path))
        return true;
    int error = errno;
    save_failed = true;
    std::fprintf(stderr, "qalmore-sim: cannot save the flash image '%s': %s; the previous image is kept\n",
                 path.c_str(), std::strerror(error));
    return false;
}

bool flashimg_save_failed() { return save_failed; }
