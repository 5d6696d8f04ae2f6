// tvgsign: makes signing keys and signs data files so that the signed data-file
// reader (common/signeddata.h) accepts them.
//
//   tvgsign genkey --name NAME --private KEYFILE [--public OUT [--text]]
//   tvgsign pubkey --private KEYFILE --out OUT [--text]
//   tvgsign embed --private KEYFILE --name NAME --cxx OUT.cc
//   tvgsign sign --private KEYFILE [--out OUT] FILE
//   tvgsign verify --key PUBLIC [--key PUBLIC ...] [--all] FILE
//
// The private key lives only in its key file (owner read/write only); "embed"
// makes the key file when it does not exist yet and writes the C++ source of the
// reader's built-in key from its public half. A file may carry several lines (one
// per key); signing adds a line and leaves the earlier ones valid.
#include <openssl/bn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/signeddata.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using namespace SignedData;

// BN_clear_free wipes the number before releasing it. This matters because a Bn may hold the
// private exponent x or the one-time k of a signature.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct CtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn NewBn() {
    return Bn(BN_new());
}
// Numbers are little-endian byte strings throughout the tool, so each BN_lebin2bn here pairs with
// a BN_bn2lebinpad on the writing side.
Bn FromLe(const BYTE* p, int n) {
    return Bn(BN_lebin2bn(p, n, nullptr));
}

// Ends the process with status 1, which keeps usage and I/O errors apart from the status 2 that
// main returns for a failed verification.
[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "tvgsign: %s\n", why.c_str());
    std::exit(1);
}

std::vector<BYTE> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Writes a temporary file beside the target and renames it over the target.
void WriteAll(const std::string& path, const void* data, std::size_t n, bool secret = false) {
    fs::path target(path);
    fs::path tmp = target;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) Fail("cannot write " + tmp.string());
        // The mode is narrowed while the file is still empty, so the key bytes are not written
        // under wider default permissions. The rename then carries this mode over to the target.
        if (secret)
            fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
        out.write(static_cast<const char*>(data), std::streamsize(n));
        if (!out.flush()) Fail("cannot write " + tmp.string());
    }
    std::error_code ec;
    // The inner block has closed the stream by now. Because the temporary file sits in the
    // target's directory, the rename stays on one file system and readers see either the old
    // content or the complete new one.
    fs::rename(tmp, target, ec);
    if (ec) Fail("cannot replace " + path + ": " + ec.message());
}

// The group comes from the same constants the reader's header declares: modulus p, generator g and
// the order q. Exponents are reduced mod q, group elements mod p.
struct Group {
    Bn p = FromLe(Modulus(), int(kNumberBytes));
    Bn g = FromLe(Generator(), int(kNumberBytes));
    Bn q = FromLe(Order(), int(kSBytes));
    std::unique_ptr<BN_CTX, CtxDeleter> ctx{BN_CTX_new()};
};

struct PrivateKey {
    std::string name;
    Bn x;
};

// BN_rand_range yields 0 to q-1 and the loop rejects 0, so the result lies in 1 to q-1. With q =
// 11 that is 1 to 10. Serves both for private keys and for the per-signature k.
Bn RandomBelow(const BIGNUM* q) {
    Bn r = NewBn();
    do {
        if (!BN_rand_range(r.get(), q)) Fail("no random numbers");
    } while (BN_is_zero(r.get()));
    return r;
}

// The lower bound protects SignatureLine, which copies a fixed-length prefix of the name into the
// line without checking its length. Generate and LoadPrivate both call this, so a key of either
// origin meets the rule.
void CheckName(const std::string& name) {
    if (name.size() < kMinKeyName || name.size() > kMaxKeyName)
        Fail("a key name has 23 to 128 bytes");
}

void SavePrivate(const std::string& path, const PrivateKey& key) {
    char* hex = BN_bn2hex(key.x.get());
    std::string text = "tvgsign private key 1\nname " + key.name + "\nx " + hex + "\n";
    OPENSSL_clear_free(hex, std::strlen(hex));
    WriteAll(path, text.data(), text.size(), true);
    OPENSSL_cleanse(text.data(), text.size());
}

// The first line must match exactly; a file with CR LF line ends is refused because the CR stays
// in the header. After it, the name and x lines may come in either order, a repeated one overrides
// the earlier, and other lines are ignored. A missing name stays empty and fails CheckName.
PrivateKey LoadPrivate(const std::string& path) {
    std::vector<BYTE> raw = ReadAll(path);
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string header, line;
    std::getline(in, header);
    if (header != "tvgsign private key 1") Fail(path + " is not a tvgsign key file");
    PrivateKey key;
    while (std::getline(in, line)) {
        if (line.rfind("name ", 0) == 0) key.name = line.substr(5);
        if (line.rfind("x ", 0) == 0) {
            // Given a null pointer, BN_hex2bn allocates the number itself, and key.x then takes
            // ownership of it.
            BIGNUM* x = nullptr;
            if (!BN_hex2bn(&x, line.c_str() + 2)) Fail("bad key in " + path);
            key.x.reset(x);
        }
    }
    if (!key.x) Fail("no key in " + path);
    CheckName(key.name);
    return key;
}

// The public blob: y, y^(2^24), y^(2^48) mod p, each times 2^512 mod p.
std::vector<BYTE> PublicBlob(const PrivateKey& key) {
    Group G;
    Bn y = NewBn(), mont = NewBn(), exp = NewBn();
    BN_mod_exp(y.get(), G.g.get(), key.x.get(), G.p.get(), G.ctx.get());
    BYTE numbers[3][kNumberBytes];
    for (int k = 0; k < 3; ++k) {
        BN_set_word(exp.get(), 1);
        // The exponent is 1 shifted left by 0, 24 and 48 bits for k = 0, 1 and 2, so the first
        // entry is y itself.
        BN_lshift(exp.get(), exp.get(), 24 * k);
        Bn yk = NewBn();
        BN_mod_exp(yk.get(), y.get(), exp.get(), G.p.get(), G.ctx.get());
        BN_lshift(mont.get(), yk.get(), 512);
        BN_mod(mont.get(), mont.get(), G.p.get(), G.ctx.get());
        // The padded form fills the whole fixed-width slot, with zeros at the high end when the
        // value is short.
        BN_bn2lebinpad(mont.get(), numbers[k], int(kNumberBytes));
    }
    return MakeKeyBlob(key.name, numbers, 3);
}

// Counts signature lines backwards from the end of the file by their marker bytes alone; no
// signature is checked. A block at offset 0 is not counted, so a non-empty file keeps a non-empty
// payload: three line-sized blocks that all carry the markers count as two lines.
std::size_t CountLines(const std::vector<BYTE>& d) {
    std::size_t lines = 0;
    while (lines < kMaxLines && d.size() >= kLineSize * (lines + 1)) {
        std::size_t start = d.size() - kLineSize * (lines + 1);
        const BYTE* b = d.data() + start;
        if (start == 0 || !(b[0] == 0x0D && b[1] == 0x0A && b[2] == 0x3B && b[3] == 0x20 &&
                            b[62] == 0xAD && b[63] == 0xAD))
            break;
        ++lines;
    }
    return lines;
}

// Builds a Schnorr signature: r = g^k mod p, e is taken from a digest over payload, key name and
// r, and s = k - x*e mod q. The signature stores s and e. A verifier recomputes r as g^s * y^e and
// compares digests.
std::vector<BYTE> SignatureLine(const PrivateKey& key, const std::vector<BYTE>& data,
                                std::size_t payload) {
    Group G;
    DWORD state[5];
    PayloadDigest(data.data(), payload, state);
    // k must be fresh and secret for each signature: two signatures that share k but differ in e
    // let x be solved from their s values.
    Bn k = RandomBelow(G.q.get()), r = NewBn(), t = NewBn(), s = NewBn();
    BN_mod_exp(r.get(), G.g.get(), k.get(), G.p.get(), G.ctx.get());
    BYTE v[kNumberBytes], digest[20];
    BN_bn2lebinpad(r.get(), v, int(kNumberBytes));
    // The digest takes the full key name, although the line itself shows just a prefix of it.
    LineDigest(state, reinterpret_cast<const BYTE*>(key.name.data()), key.name.size(), v, digest);
    Bn e = FromLe(digest, int(kEBytes));
    BN_mod_mul(t.get(), key.x.get(), e.get(), G.q.get(), G.ctx.get());
    // With q = 11, k = 5, x = 3 and e = 4, t is 12 mod 11 = 1 and s is 4. Checking back, s + x*e =
    // 16, which is 5 mod 11, the original k.
    BN_mod_sub(s.get(), k.get(), t.get(), G.q.get(), G.ctx.get());
    BYTE sig[kSignatureBytes];
    BN_bn2lebinpad(s.get(), sig, int(kSBytes));
    std::memcpy(sig + kSBytes, digest, kEBytes);

    std::vector<BYTE> line(kLineSize);
    const BYTE head[4] = {0x0D, 0x0A, 0x3B, 0x20};
    std::memcpy(line.data(), head, 4);
    std::memcpy(line.data() + 4, key.name.data(), kLineNameBytes);
    Encode(sig, kSignatureBytes, reinterpret_cast<char*>(line.data() + 26));
    // These two bytes and the four at the head are what CountLines looks for, so both places must
    // change together.
    line[62] = line[63] = 0xAD;
    return line;
}

struct Args {
    std::string command, name, privateKey, publicOut, out, cxx;
    std::vector<std::string> keys, files;
    bool text = false, all = false;
};

Args Parse(int argc, char** argv) {
    if (argc < 2) Fail("usage: tvgsign genkey|pubkey|embed|sign|verify ...");
    Args a;
    a.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        // Captures i by reference, so taking a value also steps the loop past it: for --name at
        // index 2, the value is argv[3] and parsing resumes at 4.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(s + " needs a value");
            return argv[++i];
        };
        if (s == "--name")
            a.name = value();
        else if (s == "--private")
            a.privateKey = value();
        else if (s == "--public")
            a.publicOut = value();
        else if (s == "--out")
            a.out = value();
        else if (s == "--cxx")
            a.cxx = value();
        else if (s == "--key")
            a.keys.push_back(value());
        else if (s == "--text")
            a.text = true;
        else if (s == "--all")
            a.all = true;
        else
            a.files.push_back(s);
    }
    return a;
}

void WritePublic(const PrivateKey& key, const std::string& path, bool text) {
    std::vector<BYTE> blob = PublicBlob(key);
    if (text) blob = KeyBlobToText(blob);
    WriteAll(path, blob.data(), blob.size());
}

PrivateKey Generate(const std::string& name) {
    CheckName(name);
    Group G;
    return PrivateKey{name, RandomBelow(G.q.get())};
}

// The generated source defines the same two functions as nobuiltinkey.cc, so a program links one
// or the other.
void WriteCxx(const PrivateKey& key, const std::string& path) {
    std::vector<BYTE> blob = PublicBlob(key);
    std::string src =
        "// Generated by tvgsign: the public half of this build's signing key.\n"
        "#include \"common/signeddata.h\"\n\nnamespace SignedData {\nnamespace {\n"
        "const BYTE kKey[] = {";
    char buf[16];
    for (std::size_t i = 0; i < blob.size(); ++i) {
        // Twelve bytes go on a row: i = 12 gets a comma and a line break, i = 13 a comma and a
        // space. The longest piece is 10 characters plus the terminator, within buf.
        std::snprintf(buf, sizeof buf, "%s0x%02x",
                      i == 0   ? "\n    "
                      : i % 12 ? ", "
                               : ",\n    ",
                      blob[i]);
        src += buf;
    }
    src +=
        "\n};\n}  // namespace\n"
        "const BYTE* BuiltinKey() { return kKey; }\n"
        "std::size_t BuiltinKeySize() { return sizeof kKey; }\n"
        "}  // namespace SignedData\n";
    WriteAll(path, src.data(), src.size());
}

}  // namespace

int main(int argc, char** argv) {
    Args a = Parse(argc, argv);
    if (a.command == "genkey") {
        if (a.privateKey.empty()) Fail("genkey needs --private");
        PrivateKey key = Generate(a.name);
        SavePrivate(a.privateKey, key);
        if (!a.publicOut.empty()) WritePublic(key, a.publicOut, a.text);
    } else if (a.command == "pubkey") {
        if (a.privateKey.empty() || a.out.empty()) Fail("pubkey needs --private and --out");
        WritePublic(LoadPrivate(a.privateKey), a.out, a.text);
    } else if (a.command == "embed") {
        if (a.privateKey.empty() || a.cxx.empty()) Fail("embed needs --private and --cxx");
        // An existing key file is kept and --name is then ignored; genkey, by contrast, replaces
        // the file. Loading afterwards derives the source from what is on disk in both cases.
        if (!fs::exists(a.privateKey)) SavePrivate(a.privateKey, Generate(a.name));
        WriteCxx(LoadPrivate(a.privateKey), a.cxx);
    } else if (a.command == "sign") {
        if (a.privateKey.empty() || a.files.size() != 1) Fail("sign needs --private and a file");
        PrivateKey key = LoadPrivate(a.privateKey);
        std::vector<BYTE> data = ReadAll(a.files[0]);
        std::size_t lines = CountLines(data);
        // CountLines stops at this limit, so beyond it the start of the signature lines would be
        // unknown.
        if (lines == kMaxLines) Fail("the file already carries 20 signature lines");
        // Earlier lines are left out of the signed bytes, so each signer covers the same payload
        // and the order of signing does not matter.
        std::size_t payload = data.size() - kLineSize * lines;
        if (payload == 0) Fail("nothing to sign");
        std::vector<BYTE> line = SignatureLine(key, data, payload);
        data.insert(data.end(), line.begin(), line.end());
        WriteAll(a.out.empty() ? a.files[0] : a.out, data.data(), data.size());
    } else if (a.command == "verify") {
        if (a.keys.empty() || a.files.size() != 1) Fail("verify needs --key and a file");
        std::vector<std::vector<BYTE>> keys;
        std::vector<const void*> ptrs;
        for (auto& k : a.keys) keys.push_back(ReadAll(k));
        // The pointers borrow from keys, which must stay alive and unchanged until
        // VerifySignedFile returns.
        for (auto& k : keys) ptrs.push_back(k.data());
        std::u16string path = platform::FromHostPath(fs::absolute(a.files[0]).string());
        int rc = VerifySignedFile(path.c_str(), false, ptrs.data(), DWORD(ptrs.size()), a.all);
        std::printf("%d\n", rc);
        return rc == 0 ? 0 : 2;
    } else {
        Fail("unknown command " + a.command);
    }
    return 0;
}
