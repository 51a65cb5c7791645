/*
 * Holds the path of the directory the program works in and guards the files there with a lock,
 * start-up checks and replacement by rename. The path is set first, because the claim and every
 * built file name start from it. The claim locks the directory, checks the image, clears leftovers
 * and records whether the image was absent; the note about a missing image only reads that record.
 * Claim and replacement resolve links in the same way, so both act in the directory of the real
 * file.
 */
#include "host/workdir.h"

#include "sim/flash.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
// Never empty, so host_path yields a usable relative name even before a directory is set.
std::string workdir = ".";
int lock_fd = -1;  // kept open for the whole run: closing it would drop the lock
// Set by the claim when stat reports ENOENT, and not cleared again.
bool image_missing;

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a" the text before the slash is empty, so the root has to be named outright;
    // "web/a.ini" gives "web".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// flock does not say who holds a lock; /proc/locks does, by device and inode.
std::string lock_holder(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return "another process";
    char key[64];
    // /proc/locks prints the device numbers in hex with at least two digits and the inode in
    // decimal: device 8:1, inode 1234 reads "08:01:1234".
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind >> mode >> access >> pid >> id;
        // A process still waiting for a lock has "->" in the kind field, so this test passes over
        // it and only a holder is named.
        if (kind != "FLOCK" || id != key || pid == std::to_string(::getpid()))
            continue;
        std::string comm;
        // Stays empty if the process has ended meanwhile; the message then gives the number alone.
        // A name with blanks is cut at the first one.
        std::ifstream(("/proc/" + pid + "/comm").c_str()) >> comm;
        return "process " + pid + (comm.empty() ? "" : " (" + comm + ")");
    }
    return "another process";
}

// mkstemp's names: the image's name, a dot and six letters or digits.
bool is_temporary_image(const char *name, const std::string &base)
{
    // Once the first base.size() characters match, the name is at least that long, so the next
    // index reaches the terminator at worst.
    if (std::strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.')
        return false;
    const char *suffix = name + base.size() + 1;
    if (std::strlen(suffix) != 6)
        return false;
    for (const char *c = suffix; *c != 0; ++c) {
        bool alnum = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!alnum)
            return false;
    }
    return true;
}

// The name alone does not tell a leftover from a save in progress, so the claim calls this only
// once it holds the lock.
void remove_temporary_images(const std::string &dir, const std::string &base)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = ::readdir(d)) {
        if (!is_temporary_image(e->d_name, base))
            continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st{};
        // lstat, not stat: a symbolic link that happens to have a matching name is left in place.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path.c_str());
    }
    ::closedir(d);
}
}  // namespace

void host_set_workdir(const std::string &dir) { workdir = dir.empty() ? "." : dir; }

const std::string &host_workdir() { return workdir; }

std::string host_path(const char *name) { return workdir + "/" + name; }

// Follows links in the last component, one per round. With "run/a.ini" linking to "../web/b.ini"
// the next path tried is "run/../web/b.ini".
std::string host_resolve_links(const std::string &path)
{
    std::string at = path;
    // Bounded as the kernel bounds it, so that a loop of links ends.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        // A name that does not exist ends the search too, so a dangling link yields the path of
        // its absent target, where a new file can be created.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        char target[PATH_MAX];
        ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return at;
        // readlink does not terminate the text; the size passed above keeps one byte free for
        // this.
        target[n] = 0;
        size_t slash = at.rfind('/');
        if (target[0] == '/' || slash == std::string::npos)
            at = target;
        else
            at = at.substr(0, slash + 1) + target;
    }
    return at;
}

namespace {
// Closes the descriptor and removes the temporary file unless the replacement was committed.
struct ReplacementFile {
    std::string path;
    int fd = -1;
    bool committed = false;
    ~ReplacementFile()
    {
        // close and unlink below may overwrite errno.
        int error = errno;  // the caller reports the failure that came first
        if (fd >= 0)
            ::close(fd);
        if (!committed && !path.empty())
            ::unlink(path.c_str());
        errno = error;
    }
};

bool write_all(int fd, const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // write may accept only part of the data, so the loop goes on from the count reached.
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, and the caller would report a stale reason.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}
}  // namespace

bool host_replace_file(const std::string &link_or_path, const void *data, size_t size)
{
    // A link stays a link: the new file goes next to its target and replaces that.
    std::string path = host_resolve_links(link_or_path);
    ReplacementFile temp;
    // In the same directory as the target, because rename cannot cross file systems. mkstemp
    // overwrites the six X in place, after which temp.path holds the real name.
    temp.path = path + ".XXXXXX";
    temp.fd = ::mkstemp(temp.path.data());
    if (temp.fd < 0) {
        // No file was created, so the destructor must have no name to unlink.
        temp.path.clear();
        return false;
    }
    // mkstemp creates the file for its owner only; ours get the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(temp.fd, 0666 & ~mask);
    // The data must be on disk before the rename, or a crash could leave the image's name on an
    // incomplete file.
    if (!write_all(temp.fd, static_cast<const uint8_t *>(data), size) || ::fsync(temp.fd) != 0)
        return false;
    int fd = temp.fd;
    // Taken from the destructor before closing: a second close could hit an unrelated file that
    // had received the same number.
    temp.fd = -1;
    if (::close(fd) != 0)
        return false;
    if (std::rename(temp.path.c_str(), path.c_str()) != 0)
        return false;
    // The temporary name no longer exists after the rename; this stops the destructor from
    // unlinking it.
    temp.committed = true;
    return true;
}

int host_workdir_claim(std::FILE *err)
{
    std::string shown = host_path(FLASH_IMAGE_FILE);
    std::string image = host_resolve_links(shown);
    std::string dir = dir_of(image);

    // The lock is on the directory, not the image file: every save renames a new file
    // over the image, which would leave a lock on the old one behind.
    if (lock_fd < 0) {
        // Opened once per process, so a repeated claim keeps its lock. O_CLOEXEC matters because a
        // flock lives as long as any copy of its descriptor, including one inherited by a started
        // program.
        lock_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd < 0) {
            std::fprintf(err, "qalmore-sim: cannot open the directory of the flash image '%s': %s\n",
                         shown.c_str(), std::strerror(errno));
            return 2;
        }
        // LOCK_NB makes a second simulator fail at once instead of waiting for the first to end.
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(err, "qalmore-sim: the flash image '%s' is in use by %s: one simulator per work directory\n",
                         shown.c_str(), lock_holder(lock_fd).c_str());
            ::close(lock_fd);
            // Back to -1, so that a later claim tries again.
            lock_fd = -1;
            return 2;
        }
    }

    struct stat st{};
    if (::stat(image.c_str(), &st) != 0) {
        // Only a file that does not exist counts as missing. Any other failure ends the run, so
        // that an existing image is not mistaken for an erased device.
        if (errno != ENOENT) {
            std::fprintf(err, "qalmore-sim: cannot read the flash image '%s': %s\n",
                         shown.c_str(), std::strerror(errno));
            return 2;
        }
        image_missing = true;
    } else if (!S_ISREG(st.st_mode)) {
        std::fprintf(err, "qalmore-sim: the flash image '%s' is not a regular file\n", shown.c_str());
        return 2;
    } else if (st.st_size != off_t(FLASH_IMAGE_SIZE)) {
        std::fprintf(err, "qalmore-sim: the flash image '%s' has %lld bytes, not %u: not an image of this device's flash\n",
                     shown.c_str(), static_cast<long long>(st.st_size), unsigned(FLASH_IMAGE_SIZE));
        return 2;
    } else if (::access(image.c_str(), R_OK) != 0) {
        std::fprintf(err, "qalmore-sim: cannot read the flash image '%s': %s\n", shown.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // Last, so a claim refused by the lock or by a check on the image deletes nothing.
    remove_temporary_images(dir, base_of(image));
    // The setting may be a link into another directory; its temporary files lie beside the link's
    // target.
    std::string setting = host_resolve_links(host_path(NIC_SETTING_FILE));
    remove_temporary_images(dir_of(setting), base_of(setting));
    return 0;
}

// The default image installed beside the program (PREFIX/bin/qalmore-sim and
// PREFIX/share/qalmore/FLASH_LPC23XX.ini), or "" when the program runs from a build tree.
static std::string installed_default_image()
{
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = 0;
    // The inner dir_of drops the program's name, the outer one "bin": /usr/bin/qalmore-sim leads
    // to /usr/share/qalmore.
    std::string image = dir_of(dir_of(exe)) + "/share/qalmore/" + FLASH_IMAGE_FILE;
    struct stat st{};
    return ::stat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? image : "";
}

void host_workdir_note_missing_image(std::FILE *err)
{
    if (!image_missing)
        return;
    // Looked up at run time, so the advice names a file that exists; without one the build tree's
    // path is given.
    std::string installed = installed_default_image();
    if (!installed.empty())
        std::fprintf(err, "qalmore-sim: no flash image in '%s': the device starts with an erased flash "
                          "(copy %s there for the demo pages)\n",
                     workdir.c_str(), installed.c_str());
    else
        std::fprintf(err, "qalmore-sim: no flash image in '%s': the device starts with an erased flash "
                          "(scripts/run would have copied %s)\n",
                     workdir.c_str(), DEFAULT_IMAGE_HINT);
}
