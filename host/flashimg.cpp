#include "host/flashimg.h"

#include "host/workdir.h"
#include "sim/flash.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

void flashimg_load()
{
    flash_array_erase();
    std::FILE *f = std::fopen(host_path(FLASH_IMAGE_FILE).c_str(), "rb");
    if (f == nullptr)
        return;
    size_t got = std::fread(flash_array, 1, FLASH_IMAGE_SIZE, f);
    (void)got;  // a short image leaves the tail erased
    std::fclose(f);
}

bool flashimg_save()
{
    std::string path = host_path(FLASH_IMAGE_FILE);
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < FLASH_IMAGE_SIZE) {
        ssize_t n = ::write(fd, flash_array + done, FLASH_IMAGE_SIZE - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    bool ok = done == FLASH_IMAGE_SIZE && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
