#include "host/flashimg.h"

#include "host/workdir.h"
#include "sim/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

bool write_all(int fd, const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}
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

bool flashimg_save_to(const std::string &path)
{
    TempFile temp;
    temp.path = path + ".XXXXXX";
    temp.fd = ::mkstemp(temp.path.data());
    if (temp.fd < 0) {
        temp.path.clear();
        return false;
    }
    // mkstemp creates the file for its owner only; an image gets the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(temp.fd, 0666 & ~mask);
    if (!write_all(temp.fd, flash_array, FLASH_IMAGE_SIZE) || ::fsync(temp.fd) != 0)
        return false;
    int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0)
        return false;
    if (std::rename(temp.path.c_str(), path.c_str()) != 0)
        return false;
    temp.committed = true;
    return true;
}

void flashimg_load() { flashimg_load_from(host_path(FLASH_IMAGE_FILE)); }

bool flashimg_save() { return flashimg_save_to(host_path(FLASH_IMAGE_FILE)); }
