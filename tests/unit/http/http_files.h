// Request and file builders of the HTTP tests, free of any test bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A multipart upload of one file as browsers send it.
struct Upload {
    std::string target = "/k0.htm";
    std::string boundary = "------------------------d74496d66958873e";
    std::string type = "application/octet-stream";
    bool length_first = true;  // curl's order; Chromium sends Content-Type first
    bool expect_continue = false;
    Bytes file;

    Bytes bytes() const
    {
        std::string part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up\"\r\n" +
                           "Content-Type: " + type + "\r\n\r\n";
        Bytes body = bytes_of(part);
        body.insert(body.end(), file.begin(), file.end());
        Bytes end = bytes_of("\r\n--" + boundary + "--\r\n");
        body.insert(body.end(), end.begin(), end.end());
        std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        std::string ctype = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: 192.168.0.3\r\nUser-Agent: t\r\n" +
                           (length_first ? length + ctype : ctype + length) +
                           (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
        Bytes all = bytes_of(head);
        all.insert(all.end(), body.begin(), body.end());
        return all;
    }
};

// A file of the flash file system written as an upload would write it.
void store_file(char name, const Bytes &content, uint8_t type);

