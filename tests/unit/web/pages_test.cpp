// The demo pages of web/: what the flash and the browser take from them, and that they
// exercise every parameter, condition and value of the web interface.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/http.h"

namespace {

namespace fs = std::filesystem;

struct Page {
    std::string name;
    std::string bytes;
};

std::vector<Page> pages()
{
    fs::path dir = fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "web";
    std::vector<Page> out;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".htm")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.push_back({entry.path().filename().string(),
                       std::string(std::istreambuf_iterator<char>(in), {})});
    }
    return out;
}

// The markers of a page as their three characters after the marker byte.
std::vector<std::string> markers(const std::string &bytes)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (uint8_t(bytes[i]) == WEB_MARKER)
            out.push_back(bytes.substr(i + 1, 3));
    }
    return out;
}

// Form parameters a page submits: "name" or "name=value" of every field and query.
std::set<std::string> parameters(const std::string &bytes)
{
    std::set<std::string> out;
    std::regex field(R"re(<(?:input|select|button)[^>]*?\bname="([^"]+)"(?:[^>]*?\bvalue="([^"]*)")?)re");
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), field), end; it != end; ++it) {
        out.insert((*it)[1]);
        if ((*it)[2].matched)
            out.insert((*it)[1].str() + "=" + (*it)[2].str());
    }
    std::regex query(R"re((\?|&amp;)([A-Za-z][A-Za-z0-9]*)=)re");
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), query), end; it != end; ++it)
        out.insert((*it)[2]);
    return out;
}

TEST(Pages, bytes_are_ascii_or_markers_and_every_page_fits_its_file)
{
    std::vector<Page> all = pages();
    ASSERT_EQ(all.size(), 8u);
    for (const Page &p : all) {
        SCOPED_TRACE(p.name);
        for (char c : p.bytes)
            EXPECT_TRUE(uint8_t(c) < 0x80 || uint8_t(c) == WEB_MARKER) << int(uint8_t(c));
        // Page 0 and the small pages 7 to D share the first 32 KB block, 4 KB each, with
        // the file header and the status and Content-Type lines the image stores them behind.
        const size_t http_header = std::strlen("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n");
        EXPECT_LE(p.bytes.size() + 5 + http_header, 4096u);
        EXPECT_NE(p.bytes.find("<meta charset=\"iso-8859-1\">"), std::string::npos);
        for (const std::string &m : markers(p.bytes)) {
            ASSERT_EQ(m.size(), 3u);
            EXPECT_NE(std::string("vsDd").find(m[0]), std::string::npos) << m;
            EXPECT_GT(uint8_t(m[1]), ' ') << m;  // a marker always has two arguments
            EXPECT_GT(uint8_t(m[2]), ' ') << m;
        }
    }
}

TEST(Pages, every_parameter_condition_and_value_letter_is_used)
{
    std::set<char> values;
    std::set<char> conditions;
    std::set<std::string> submitted;
    for (const Page &p : pages()) {
        for (const std::string &m : markers(p.bytes)) {
            if (m[0] == 'v')
                values.insert(m[1]);
            else if (m[0] == 's')
                conditions.insert(m[1]);
            else
                conditions.insert(m[0]), conditions.insert(m[1]);
        }
        for (const std::string &name : parameters(p.bytes))
            submitted.insert(name);
    }
    for (char c : std::string("AaEFIKMNRSUVXempsu"))
        EXPECT_TRUE(values.count(c)) << "value " << c;
    // 'a' is the client check, asked by the server for each connection, not by a page.
    for (char c : std::string("BDdEIOPMSUNmn"))
        EXPECT_TRUE(conditions.count(c)) << "condition " << c;
    std::set<char> letters;
    for (const std::string &name : submitted)
        letters.insert(name[0]);
    for (char c : std::string("ABDEFILMNOPRSWXZcenops"))
        EXPECT_TRUE(letters.count(c)) << "parameter " << c;
    for (const char *name : {"A=1", "A=2", "A=3", "A=4", "eS", "em", "eq", "er", "es", "ex", "nT"})
        EXPECT_TRUE(submitted.count(name)) << "parameter " << name;
}

TEST(Pages, forms_submit_to_named_pages_and_uploads_name_their_file)
{
    std::regex action(R"re(<form([^>]*)action="/([^"]+)")re");
    std::set<std::string> names;
    for (const Page &p : pages())
        names.insert(p.name);
    for (const Page &p : pages()) {
        for (std::sregex_iterator it(p.bytes.begin(), p.bytes.end(), action), end; it != end; ++it) {
            std::string target = (*it)[2];
            bool upload = (*it)[1].str().find("multipart/form-data") != std::string::npos;
            SCOPED_TRACE(p.name + " -> " + target);
            if (upload) {
                // The file's name, then the reply page's, then the type.
                ASSERT_GE(target.size(), 2u);
                EXPECT_NE(std::string("1234klmn").find(target[0]), std::string::npos);
            } else {
                EXPECT_TRUE(names.count(target));
            }
        }
    }
}

}  // namespace
