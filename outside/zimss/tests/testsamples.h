// Test objects for the anti-virus engine: the EICAR test text (built from its
// published standard text), a MIME message carrying it as a base64 attachment,
// and small zip archives written here byte by byte (stored entries, optionally
// marked encrypted, optionally nested), and zip bombs: small archives that unpack to
// far more than an engine should spend on one object.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zimss_test {

inline std::string Eicar() {
    std::string a = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return a + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

inline std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v =
            (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == in.size()) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string MimeMessage(const std::string& attachmentName, const std::string& attachment) {
    std::string m =
        "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: report\r\n"
        "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\n"
        "--BOUNDARY\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
        "Please find the file attached.\r\n"
        "--BOUNDARY\r\nContent-Type: application/octet-stream; name=\"" +
        attachmentName +
        "\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"" +
        attachmentName + "\"\r\n\r\n" + Base64(attachment) + "\r\n--BOUNDARY--\r\n";
    return m;
}

inline std::uint32_t Crc32(const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : s) {
        c ^= ch;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

inline void Put16(std::string& s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, std::uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// An archive of one entry whose stored bytes are `payload`, packed by `method` (0
// stored, 8 deflated) from `data`, with the general-purpose `flags`.
inline std::string ZipOfOne(const std::string& name, const std::string& data,
                            const std::string& payload, unsigned method, unsigned flags) {
    const std::uint32_t crc = Crc32(data);
    std::string z;
    Put32(z, 0x04034b50);
    Put16(z, 20);
    Put16(z, flags);
    Put16(z, method);
    Put16(z, 0);
    Put16(z, 0x21);
    Put32(z, crc);
    Put32(z, std::uint32_t(payload.size()));
    Put32(z, std::uint32_t(data.size()));
    Put16(z, unsigned(name.size()));
    Put16(z, 0);
    z += name;
    z += payload;
    std::uint32_t cdOffset = std::uint32_t(z.size());
    std::string cd;
    Put32(cd, 0x02014b50);
    Put16(cd, 20);
    Put16(cd, 20);
    Put16(cd, flags);
    Put16(cd, method);
    Put16(cd, 0);
    Put16(cd, 0x21);
    Put32(cd, crc);
    Put32(cd, std::uint32_t(payload.size()));
    Put32(cd, std::uint32_t(data.size()));
    Put16(cd, unsigned(name.size()));
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, 0);
    Put32(cd, 0);
    cd += name;
    z += cd;
    Put32(z, 0x06054b50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 1);
    Put16(z, 1);
    Put32(z, std::uint32_t(cd.size()));
    Put32(z, cdOffset);
    Put16(z, 0);
    return z;
}

// One stored entry. With `encrypted`, the entry carries the traditional encryption
// flag and a 12-byte encryption header before scrambled data, as an archive made
// with a password does.
inline std::string Zip(const std::string& name, const std::string& data, bool encrypted = false) {
    if (!encrypted) return ZipOfOne(name, data, data, 0, 0);
    std::string header(12, '\x5A');
    header[11] = char(Crc32(data) >> 24);
    std::string scrambled = data;
    for (auto& ch : scrambled) ch = char(ch ^ 0xA5);
    return ZipOfOne(name, data, header + scrambled, 0, 1);
}

// `depth` zips, each holding the next; the innermost holds `data`.
inline std::string NestedZip(const std::string& data, int depth) {
    std::string z = data;
    for (int i = 0; i < depth; ++i) z = Zip("level" + std::to_string(i) + ".bin", z);
    return z;
}

// One entry of ZipOf: its bytes as stored (`method` 0) or deflated (8), with the
// CRC and size of what they unpack to.
struct ZipEntry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::string payload;
    unsigned method = 0;
};

inline ZipEntry StoredEntry(const std::string& name, const std::string& data) {
    return {name, Crc32(data), std::uint32_t(data.size()), data, 0};
}

// `size` zero bytes deflated, without ever holding them: about a thousandth of the
// size.
inline ZipEntry DeflatedZeros(const std::string& name, std::uint32_t size) {
    ZipEntry e{name, std::uint32_t(crc32(0, nullptr, 0)), size, {}, 8};
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    static const std::string zeros(1 << 20, '\0');
    std::uint32_t left = size;
    unsigned char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const uInt n = uInt(std::min<std::uint32_t>(left, std::uint32_t(zeros.size())));
        e.crc = std::uint32_t(crc32(e.crc, reinterpret_cast<const Bytef*>(zeros.data()), n));
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = n;
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            rc = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
            e.payload.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (!left && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    return e;
}

inline std::string ZipOf(const std::vector<ZipEntry>& entries) {
    std::string z, cd;
    for (const auto& e : entries) {
        const std::uint32_t local = std::uint32_t(z.size());
        for (std::string* part : {&z, &cd}) {
            const bool central = part == &cd;
            Put32(*part, central ? 0x02014b50 : 0x04034b50);
            if (central) Put16(*part, 20);
            Put16(*part, 20);
            Put16(*part, 0);
            Put16(*part, e.method);
            Put16(*part, 0);
            Put16(*part, 0x21);
            Put32(*part, e.crc);
            Put32(*part, std::uint32_t(e.payload.size()));
            Put32(*part, e.size);
            Put16(*part, unsigned(e.name.size()));
            Put16(*part, 0);
            if (central) {
                Put16(*part, 0);
                Put16(*part, 0);
                Put16(*part, 0);
                Put32(*part, 0);
                Put32(*part, local);
            }
            *part += e.name;
        }
        z += e.payload;
    }
    const std::uint32_t cdOffset = std::uint32_t(z.size());
    z += cd;
    Put32(z, 0x06054b50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, unsigned(entries.size()));
    Put16(z, unsigned(entries.size()));
    Put32(z, std::uint32_t(cd.size()));
    Put32(z, cdOffset);
    Put16(z, 0);
    return z;
}

// Zip bombs of the kinds mail brings, each a few megabytes at most.
struct Bomb {
    const char* what;
    std::string bytes;
};
inline std::vector<Bomb> ZipBombs() {
    std::vector<Bomb> bombs;
    bombs.push_back({"one member of 1 GiB", ZipOf({DeflatedZeros("disk.img", 1u << 30)})});
    std::vector<ZipEntry> under;
    for (int i = 0; i < 8; ++i)
        under.push_back(DeflatedZeros("part" + std::to_string(i), 40u << 20));
    bombs.push_back({"members under the file size, 320 MiB in all", ZipOf(under)});
    std::vector<ZipEntry> inner, outer;
    for (int i = 0; i < 16; ++i) inner.push_back(DeflatedZeros("d" + std::to_string(i), 4u << 20));
    const std::string innerZip = ZipOf(inner);
    for (int i = 0; i < 16; ++i)
        outer.push_back(StoredEntry("z" + std::to_string(i) + ".zip", innerZip));
    bombs.push_back({"nested, 16 x 16 x 4 MiB", ZipOf(outer)});
    std::vector<ZipEntry> many;
    for (int i = 0; i < 3000; ++i) many.push_back(StoredEntry("f" + std::to_string(i), "x"));
    bombs.push_back({"3000 files", ZipOf(many)});
    return bombs;
}

}  // namespace zimss_test
