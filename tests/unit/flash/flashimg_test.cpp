// The flash image file: load of missing, short and long images, and a save that can fail
// without harming the previous image.
#include "firmware_fixture.h"

#include "host/flashimg.h"
#include "host/workdir.h"
#include "sim/flash.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Ends the process with 0 when the save reported failure.
void save_with_file_size_limit(rlim_t bytes)
{
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft and the hard limit for the whole process, so this may only run in a death
    // test's child.
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::exit(flashimg_save() ? 1 : 0);
}

// Gives each test an empty directory of its own and points the host's working directory at it, so
// that flashimg_load() and flashimg_save() meet only the files the test put there.
class FlashImageTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/qalmore-image-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        image = dir + "/" + FLASH_IMAGE_FILE;
        host_set_workdir(dir);
    }
    void TearDown() override
    {
        // The working directory is global state; it is moved away before the directory it names
        // disappears.
        host_set_workdir(".");
        fs::remove_all(dir);
        FirmwareTest::TearDown();
    }
    void write_file(const std::vector<uint8_t> &bytes)
    {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // when this returns. An existing file is truncated first.
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A file that cannot be opened gives an empty vector, so callers check the size before they
    // index.
    std::vector<uint8_t> read_file()
    {
        std::ifstream f(image, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
    }
    // Counts directories as well as files, without descending, so a leftover temporary file shows
    // as a second entry.
    size_t files_in_dir()
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir))
            ++n;
        return n;
    }
    std::string dir, image;
};

TEST_F(FlashImageTest, a_missing_image_starts_erased_and_saves_524288_bytes_of_ff)
{
    // Zeros first, so that the 0xFF found afterwards must come from the load.
    std::memset(flash_array, 0, FLASH_IMAGE_SIZE);
    flashimg_load();
    for (uint32_t a = 0; a < FLASH_IMAGE_SIZE; ++a)
        ASSERT_EQ(flash_array[a], 0xFF) << a;
    EXPECT_TRUE(flashimg_save());
    std::vector<uint8_t> saved = read_file();
    ASSERT_EQ(saved.size(), FLASH_IMAGE_SIZE);
    for (uint8_t b : saved)
        ASSERT_EQ(b, 0xFF);
    EXPECT_EQ(files_in_dir(), 1u) << "no temporary file left";
}

TEST_F(FlashImageTest, short_and_long_images)
{
    std::vector<uint8_t> shorter(1000, 0x5A);
    write_file(shorter);
    flashimg_load();
    EXPECT_EQ(flash_array[999], 0x5A);
    EXPECT_EQ(flash_array[1000], 0xFF);

    std::vector<uint8_t> longer(FLASH_IMAGE_SIZE + 100, 0x11);
    // Marks the last byte that fits; the 100 bytes after it are ignored on load and absent from
    // the next save.
    longer[FLASH_IMAGE_SIZE - 1] = 0x22;
    write_file(longer);
    flashimg_load();
    EXPECT_EQ(flash_array[FLASH_IMAGE_SIZE - 1], 0x22);
    EXPECT_TRUE(flashimg_save());
    EXPECT_EQ(read_file().size(), FLASH_IMAGE_SIZE);
}

TEST_F(FlashImageTest, a_save_whose_write_fails_leaves_the_previous_image_whole)
{
    std::vector<uint8_t> previous(FLASH_IMAGE_SIZE, 0x3C);
    write_file(previous);
    // The array differs from the old image in every byte, so even a partial overwrite would show.
    std::memset(flash_array, 0x99, FLASH_IMAGE_SIZE);
    // The child may write no more than 100000 bytes per file: the save's write fails
    // half-way, as on a full disk.
    EXPECT_EXIT(save_with_file_size_limit(100000), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(), previous);
    EXPECT_EQ(files_in_dir(), 1u) << "the temporary file is removed";
}

TEST_F(FlashImageTest, a_save_that_cannot_replace_the_image_reports_failure)
{
    fs::create_directory(image);  // the image's name is taken by a directory
    EXPECT_FALSE(flashimg_save());
    EXPECT_TRUE(fs::is_directory(image));
    // The one entry is the directory itself: the failed save left nothing beside it.
    EXPECT_EQ(files_in_dir(), 1u);
    EXPECT_FALSE(flashimg_save_to(dir + "/missing/dir/image"));
}

TEST_F(FlashImageTest, a_save_replaces_the_image_with_the_array)
{
    // The old image has no 0xFF byte, so saved[0] proves that the content is new.
    write_file(std::vector<uint8_t>(FLASH_IMAGE_SIZE, 0x01));
    flash_array_erase();
    flash_array[0x7C000] = 0x55;
    EXPECT_TRUE(flashimg_save());
    std::vector<uint8_t> saved = read_file();
    ASSERT_EQ(saved.size(), FLASH_IMAGE_SIZE);
    EXPECT_EQ(saved[0x7C000], 0x55);
    EXPECT_EQ(saved[0], 0xFF);
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

}  // namespace
