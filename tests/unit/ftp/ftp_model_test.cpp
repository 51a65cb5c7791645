// The flash file system as a whole, through the FTP server and the web upload, against a
// small model of its rules, written from the rules and not from the code:
// - a small name ('6' up) has one 4 KB block ('o' to 'z' share the block of 'n'), 4091 bytes;
//   a large name ('0' to '5') runs on to the end of the area;
// - flash erases whole sectors (32 KB up to 0x78000, 4 KB above); a file with a part in an
//   erased sector is gone whole;
// - a large file entering a sector erases it with every file that has a part in it; a small
//   file's block is erased (with its sector) only when it holds something and no other file
//   has a part in the sector, otherwise the store is refused before anything changes; for
//   'o' to 'z' a file in the block is always in the way;
// - a store that is refused or breaks off leaves no file: what it wrote is erased, except in
//   a sector another file shares (the block then stays unusable until the sector is erased);
// - a store within its room succeeds; every retrieve returns the bytes last stored at that
//   name's address.
// Random names, sizes and operations with fixed seeds; the image read back after a save.
#include "ftp_fixture.h"

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <unistd.h>

#include "app/http.h"
#include "host/flashimg.h"

namespace {

using namespace tcp_peer;

constexpr uint32_t SECTORS[] = {0x50000, 0x58000, 0x60000, 0x68000, 0x70000,
                                0x78000, 0x79000, 0x7A000, 0x7B000, 0x7C000};
constexpr int SECTOR_COUNT = 9;
const char *const EXTENSIONS[] = {"HTM", "JPG", "GIF", "CSS", "JS", "BIN", "TXT", "???"};

int model_index(char c)
{
    if (c <= '9')
        return c - '0';
    if (c <= 'Z')
        return c - 'A' + 10;
    return c - 'a' + 36;
}
bool model_small(char c) { return model_index(c) >= 6; }
uint32_t model_address(char c)
{
    int i = model_index(c);
    if (i <= 4)
        return 0x50000 + uint32_t(i) * 0x8000;
    if (i == 5)
        return 0x70000;
    return 0x50000 + uint32_t(i <= 49 ? i - 6 : 43) * 0x1000;
}
uint32_t model_room(char c) { return model_small(c) ? 4091 : 0x7C000 - model_address(c) - 5; }
char listed_name(uint32_t address)
{
    int i = 6 + int(address - 0x50000) / 0x1000;
    return char(i <= 9 ? '0' + i : i <= 35 ? 'A' + i - 10 : 'a' + i - 36);
}
// The sectors [from, to) touches, as bits.
uint32_t sectors(uint32_t from, uint32_t to)
{
    uint32_t mask = 0;
    for (int s = 0; s < SECTOR_COUNT; ++s)
        if (from < SECTORS[s + 1] && to > SECTORS[s])
            mask |= 1u << s;
    return mask;
}

struct Model {
    struct File {
        Bytes data;
        uint8_t type;
    };
    std::map<uint32_t, File> files;  // by header address
    std::set<uint32_t> unusable;     // small blocks holding what an abandoned store wrote

    static uint32_t end(const std::pair<const uint32_t, File> &f) { return f.first + 5 + uint32_t(f.second.data.size()); }
    uint32_t closure(uint32_t mask) const
    {
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto &f : files) {
                uint32_t m = sectors(f.first, end(f));
                if ((m & mask) != 0 && (m & ~mask) != 0) {
                    mask |= m;
                    grew = true;
                }
            }
        }
        return mask;
    }
    void erase(uint32_t mask)
    {
        for (auto it = files.begin(); it != files.end();)
            it = (sectors(it->first, end(*it)) & mask) != 0 ? files.erase(it) : std::next(it);
        for (auto it = unusable.begin(); it != unusable.end();)
            it = (sectors(*it, *it + 1) & mask) != 0 ? unusable.erase(it) : std::next(it);
    }
    bool sector_has_file(int s) const
    {
        for (const auto &f : files)
            if ((sectors(f.first, end(f)) & (1u << s)) != 0)
                return true;
        return false;
    }
    // What a small name's block needs; the file in the way, or 0.
    uint32_t prepare_small(char name, bool do_erase)
    {
        uint32_t a = model_address(name);
        uint32_t own = files.count(a) != 0 ? a : 0;
        if (own != 0 && model_index(name) > 49)
            return own;
        for (const auto &f : files)
            if (f.first != own && f.first < a + 0x1000 && end(f) > a)
                return f.first;
        if (own == 0 && unusable.count(a) == 0)
            return 0;
        uint32_t mask = closure(sectors(a, a + 0x1000));
        for (const auto &f : files)
            if (f.first != own && (sectors(f.first, end(f)) & mask) != 0)
                return f.first;
        if (do_erase)
            erase(mask);
        return 0;
    }
    // A large file's data has reached `to`: each sector it entered went, with what had a part in it.
    void enter(uint32_t a, uint32_t to)
    {
        uint32_t mask = sectors(a, to);
        for (int s = 0; s < SECTOR_COUNT; ++s)
            if ((mask & (1u << s)) != 0)
                erase(closure(1u << s));
    }
    void abandon(uint32_t a, uint32_t written, bool small)
    {
        uint32_t mask = sectors(a, a + 5 + written);
        for (int s = 0; s < SECTOR_COUNT; ++s) {
            if ((mask & (1u << s)) == 0)
                continue;
            if (sector_has_file(s)) {
                EXPECT_TRUE(small) << "a large file's sectors were cleared as it came";
                unusable.insert(a);
            } else {
                erase(1u << s);
            }
        }
    }
    std::string listing() const
    {
        std::string l;
        for (const auto &f : files)
            l += "-rwxrwxrwx 1 502 502 " + std::to_string(f.second.data.size()) + " Jan 1 2007  " +
                 listed_name(f.first) + "." + EXTENSIONS[f.second.type < 7 ? f.second.type : 7] + "\r\n";
        return l.empty() ? "-r Empty\r\n" : l;
    }
};

uint8_t last_upload_code = 0;
int upload_form(uint8_t code, char *, HttpConnection *)
{
    if (code == WEB_UPLOAD_DONE || code == WEB_UPLOAD_FAILED)
        last_upload_code = code;
    return 0;
}

struct Extension {
    const char *text;
    uint8_t type;
};
const Extension STORED_TYPES[] = {{"htm", FILE_TYPE_HTM}, {"gif", FILE_TYPE_GIF}, {"bin", FILE_TYPE_BIN},
                                  {"txt", FILE_TYPE_TXT}, {"js", FILE_TYPE_JS}, {"dat", FILE_TYPE_OTHER}};

class FtpModelTest : public FtpTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        FtpTest::SetUp();
        http_start(upload_form, nullptr, nullptr, 0);
        login();
    }

    Bytes random_bytes(size_t n)
    {
        Bytes v(n);
        for (uint8_t &b : v)
            b = uint8_t(rng());
        return v;
    }
    char random_name()
    {
        static const char names[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        return names[rng() % 62];
    }
    size_t random_size(char name, bool may_pass)
    {
        uint32_t room = model_room(name);
        uint32_t r = rng() % 100;
        if (may_pass && r < 15)
            return room + 1 + rng() % 3000;
        if (r < 60)
            return 1 + rng() % std::min<uint32_t>(room, 4091);
        return 1 + rng() % room;
    }

    // A passive data connection, opened.
    Peer open_data()
    {
        Peer data;
        passive(data);
        return data;
    }
    std::string list_device()
    {
        Peer data = open_data();
        EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
        std::string l = receive_data(data);
        EXPECT_EQ(replies(), "226 OK.\r\n");
        return l;
    }

    void ftp_store(char name, size_t size, bool allo, size_t broken_at)
    {
        const Extension &e = STORED_TYPES[rng() % 6];
        std::string file = std::string(1, name) + "." + e.text;
        Bytes content = random_bytes(size);
        uint32_t a = model_address(name);
        uint32_t room = model_room(name);
        bool small = model_small(name);
        if (allo) {
            EXPECT_EQ(say("ALLO " + std::to_string(size) + "\r\n"), "200 OK.\r\n");
        }
        Peer data = open_data();
        std::string r = say("STOR " + file + "\r\n");
        uint32_t in_way = small ? model.prepare_small(name, false) : 0;
        if (allo && size > room) {
            EXPECT_EQ(r, "550 Denied: more than the " + std::to_string(room) + " bytes its name takes.\r\n");
            return;
        }
        if (in_way != 0) {
            uint8_t type = model.files.at(in_way).type;
            EXPECT_EQ(r, std::string("550 Denied: ") + listed_name(in_way) + "." + EXTENSIONS[type < 7 ? type : 7] +
                             " is in the way.\r\n");
            return;
        }
        ASSERT_EQ(r, "150 Data.\r\n");
        if (small)
            model.prepare_small(name, true);
        if (broken_at != 0) {
            size_t sent = std::min(broken_at, size);  // within the room
            for (size_t at = 0; at < sent; at += 1400)
                send(data, ACK | PSH,
                     Bytes(content.begin() + long(at), content.begin() + long(std::min(sent, at + 1400))));
            collect(data);
            send(data, RST | ACK);
            EXPECT_EQ(replies(), "550 Denied.\r\n");
            if (!small)
                model.enter(a, a + 5 + uint32_t(sent));
            model.abandon(a, uint32_t(sent), small);
            return;
        }
        send_data(data, content);
        r = replies();
        if (size <= room) {
            EXPECT_EQ(r, "226 OK.\r\n");
            if (!small)
                model.enter(a, a + 5 + uint32_t(size));
            model.files[a] = {content, e.type};
            return;
        }
        EXPECT_EQ(r, "550 Denied: more than the " + std::to_string(room) +
                         " bytes its name takes; the files in its way are erased as it arrives.\r\n");
        uint32_t written = room / 1400 * 1400;
        if (!small)
            model.enter(a, a + 5 + written);
        model.abandon(a, written, small);
    }

    void web_upload(char name, size_t size)
    {
        const Extension &e = STORED_TYPES[rng() % 6];
        Bytes content = random_bytes(size);
        std::string boundary = "----b" + std::to_string(rng() % 100000);
        std::string part = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
        Bytes body(part.begin(), part.end());
        body.insert(body.end(), content.begin(), content.end());
        std::string tail = "\r\n--" + boundary + "--\r\n";
        body.insert(body.end(), tail.begin(), tail.end());
        std::string head = "POST /" + std::string(1, name) + "0." + e.text + " HTTP/1.0\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nContent-Type: multipart/form-data; boundary=" +
                           boundary + "\r\n\r\n";
        Bytes all(head.begin(), head.end());
        all.insert(all.end(), body.begin(), body.end());

        Peer web;
        web.device_port = 80;
        web.port = uint16_t(45000 + web_count++ % 10000);
        ASSERT_TRUE(connect(web));
        last_upload_code = 0;
        for (size_t at = 0; at < all.size(); at += 1400)
            send(web, ACK | PSH, Bytes(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 1400))));
        receive_data(web);

        uint32_t a = model_address(name);
        bool ok = size <= model_room(name);
        if (ok && model_small(name))
            ok = model.prepare_small(name, true) == 0;
        EXPECT_EQ(last_upload_code, ok ? WEB_UPLOAD_DONE : WEB_UPLOAD_FAILED) << name << " " << size;
        if (!ok)
            return;
        if (!model_small(name))
            model.enter(a, a + 5 + uint32_t(size));
        model.files[a] = {content, e.type};
    }

    void dele(char name)
    {
        uint32_t a = model_address(name);
        std::string r = say(std::string("DELE ") + name + "\r\n");
        auto f = model.files.find(a);
        if (f == model.files.end()) {
            EXPECT_EQ(r, "550 Denied.\r\n");
            return;
        }
        uint32_t mask = sectors(a, Model::end(*f));
        for (const auto &g : model.files) {
            if (g.first != a && (sectors(g.first, Model::end(g)) & mask) != 0) {
                EXPECT_EQ(r.substr(0, 13), std::string("550 Denied: ") + listed_name(g.first)) << r;
                return;
            }
        }
        EXPECT_EQ(r, "250 Del OK.\r\n");
        model.erase(mask);
    }

    void retr(char name)
    {
        Peer data = open_data();
        std::string r = say(std::string("RETR ") + name + "\r\n");
        auto f = model.files.find(model_address(name));
        if (f == model.files.end()) {
            EXPECT_EQ(r, "550 Denied.\r\n") << name;
            return;
        }
        EXPECT_EQ(r, "150 Data.\r\n");
        std::string got = receive_data(data, 2000);
        EXPECT_EQ(replies(), "226 OK.\r\n");
        EXPECT_TRUE(got == std::string(f->second.data.begin(), f->second.data.end()))
            << name << ": " << got.size() << " bytes, stored " << f->second.data.size();
    }

    // The file system itself, without the server, says the same as the model.
    void expect_files_as_modelled()
    {
        std::map<uint32_t, Bytes> seen;
        uint32_t length = 0;
        uint8_t attribute = 0;
        for (uint32_t a = file_next(0, &length, &attribute, 1); a != 0; a = file_next(a, &length, &attribute, 1)) {
            Bytes v(length);
            file_read(a, 0, v.data(), length);
            seen[a] = v;
        }
        std::map<uint32_t, Bytes> modelled;
        for (const auto &f : model.files)
            modelled[f.first] = f.second.data;
        EXPECT_TRUE(seen == modelled) << "device: " << seen.size() << " files, model: " << modelled.size();
        EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u) << "no write left open";
    }

    std::mt19937 rng;
    Model model;
    int web_count = 0;
};

TEST_P(FtpModelTest, stores_deletes_and_retrieves_follow_the_rules_and_the_image_reads_back_the_same)
{
    rng.seed(GetParam());
    for (int step = 0; step < 300; ++step) {
        uint32_t op = rng() % 100;
        char name = random_name();
        SCOPED_TRACE("step " + std::to_string(step) + ", op " + std::to_string(op) + ", name " + name);
        if (op < 35)
            ftp_store(name, random_size(name, true), rng() % 2 == 0, 0);
        else if (op < 55)
            web_upload(name, random_size(name, true));
        else if (op < 62)
            ftp_store(name, random_size(name, false), false, 1 + rng() % model_room(name));
        else if (op < 72)
            dele(name);
        else if (op < 92)
            retr(name);
        else
            EXPECT_EQ(list_device(), model.listing());
        expect_files_as_modelled();
        if (HasFailure())
            break;
    }
    EXPECT_EQ(list_device(), model.listing());

    // Saved and read back, as between two runs.
    char path[] = "/tmp/qalmore-model-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(flashimg_save_to(path));
    flash_array_erase();
    ASSERT_TRUE(flashimg_load_from(path));
    std::remove(path);
    expect_files_as_modelled();
    EXPECT_EQ(list_device(), model.listing());
    for (const auto &f : model.files)
        retr(listed_name(f.first));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FtpModelTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
