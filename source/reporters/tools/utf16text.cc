// utf16text: a build tool that stores a UTF-8 text file as UTF-16 little-endian with
// a byte-order mark, the form the library's page and sheet resources take.
//
// Usage: utf16text <input.utf8> <output>
// A file that is not UTF-8 fails the build; nothing is written then.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::cerr << "utf16text: " << what << "\n";
    std::exit(1);
}

void Put(std::string& out, unsigned v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) Fail("usage: utf16text <input> <output>");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) Fail(std::string("cannot read ") + argv[1]);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    Put(out, 0xFEFF);
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0;
        int n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else
            Fail(std::string(argv[1]) + ": not UTF-8");
        if (i + std::size_t(n) > s.size()) Fail(std::string(argv[1]) + ": not UTF-8");
        for (int k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + std::size_t(k)]);
            if ((d & 0xC0) != 0x80) Fail(std::string(argv[1]) + ": not UTF-8");
            cp = (cp << 6) | (d & 0x3F);
        }
        i += std::size_t(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            Put(out, 0xD800 + (cp >> 10));
            Put(out, 0xDC00 + (cp & 0x3FF));
        } else {
            Put(out, cp);
        }
    }
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        if (!o || !o.write(out.data(), std::streamsize(out.size()))) Fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) Fail(std::string("cannot write ") + argv[2]);
    return 0;
}
