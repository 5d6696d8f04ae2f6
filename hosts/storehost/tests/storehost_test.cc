#include "storehost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "maildir.h"
#include "message.h"
#include "platform/com.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "testing/temp_root.h"

// After the platform's headers: GLib defines TRUE and FALSE as macros.
#include <gmime/gmime.h>

namespace {

namespace fs = std::filesystem;
using namespace storehost;

const char kMultipart[] =
    "From: =?UTF-8?B?0JjQstCw0L0=?= <ivan@example.test>\n"
    "To: a@example.test, \"Bee\" <b@example.test>\n"
    "Subject: =?KOI8-R?B?8NLJ18XU?=\n"
    "Date: Thu, 17 Dec 2026 09:00:00 +0300\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Body text.\n"
    "--b1\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "%ATTACHMENT%\n"
    "--b1--\n";

std::string Base64(const std::string& s) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v =
            (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

std::string WithAttachment(const std::string& bytes) {
    std::string m = kMultipart;
    m.replace(m.find("%ATTACHMENT%"), 12, Base64(bytes));
    return m;
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(MailMessage, ItemsAndEnvelope) {
    auto m = MailMessage::Parse(WithAttachment(std::string("\0\1\2MZ", 5)));
    ASSERT_TRUE(m->parsed());
    ASSERT_EQ(m->items().size(), 2u);
    const Item& body = m->items()[0];
    const Item& att = m->items()[1];
    EXPECT_EQ(body.kind, Item::Kind::Body);
    EXPECT_EQ(body.content, "Body text.");
    EXPECT_EQ(body.codePage, 65001u);
    EXPECT_EQ(att.kind, Item::Kind::Attachment);
    EXPECT_EQ(att.fileName, u"a.bin");
    EXPECT_EQ(att.content, std::string("\0\1\2MZ", 5));
    EXPECT_EQ(att.mimeType, "application/octet-stream");
    const Envelope& e = m->envelope();
    EXPECT_EQ(e.subject, u"Привет");
    EXPECT_EQ(e.senderName, u"Иван");
    EXPECT_EQ(e.senderAddress, u"ivan@example.test");
    EXPECT_EQ(e.to, u"a@example.test; Bee");
    ASSERT_TRUE(e.submitTime.has_value());
    // 2026-12-17 06:00:00 UTC.
    ULONGLONG ft = (ULONGLONG(e.submitTime->dwHighDateTime) << 32) | e.submitTime->dwLowDateTime;
    EXPECT_EQ(ft, (1797487200ULL + 11644473600ULL) * 10000000ULL);
}

TEST(MailMessage, HostileTextStaysBounded) {
    // Control characters in header texts become blanks; a non-message is one raw item.
    auto m = MailMessage::Parse("Subject: a\x01\x1b[31mb\n\nx");
    EXPECT_EQ(m->envelope().subject, u"a  [31mb");
    auto raw = MailMessage::Parse(std::string("\0\0\0", 3));
    ASSERT_EQ(raw->items().size(), 1u);
}

// What GMime's own decoding filter makes of base64 text (it works in pieces of the
// stream's reads, so long texts cross its piece boundaries).
std::string GMimeDecoded(const std::string& text) {
    InitMime();
    GMimeStream* source = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeDataWrapper* wrapper =
        g_mime_data_wrapper_new_with_stream(source, GMIME_CONTENT_ENCODING_BASE64);
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, out);
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::string bytes(reinterpret_cast<const char*>(a->data), a->len);
    g_object_unref(out);
    g_object_unref(wrapper);
    g_object_unref(source);
    return bytes;
}

std::string Lines(const std::string& b64, size_t width, const char* eol) {
    std::string out;
    for (size_t at = 0; at < b64.size(); at += width) out += b64.substr(at, width) + eol;
    return out;
}

TEST(MailMessage, Base64DecodesAsGMimeDoes) {
    std::mt19937 rng(19);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = char(rng());
        return s;
    };
    std::vector<std::string> cases = {
        "",
        Lines(Base64(bytes(1)), 76, "\r\n"),
        Lines(Base64(bytes(2)), 76, "\n"),
        Lines(Base64(bytes(200000)), 76, "\r\n"),
        Lines(Base64(bytes(9001)), 60, "\n") + "\n\n",
        Base64(bytes(9002)),
        "QUJD\r\nRA==\r\n  \r\n",
        "QUJD RA = =",  // padding apart
        "QUJDRA",       // no padding, two digits left over
        "QUJDR",        // one digit left over
        "QU*JD\x80R\xff"
        "A==!",           // bytes outside the alphabet are skipped
        "QUJDRA=",        // a short padding
        "QUJDR=",         // padding after one digit
        "QUJD=RA==",      // '=' between quartets ends the text
        "QUJDRA===QUJD",  // and what follows it is ignored
        "=QUJD",
    };
    // Long texts damaged at any place, across GMime's read pieces.
    for (int i = 0; i < 200; ++i) {
        std::string t =
            Lines(Base64(bytes(rng() % 20000)), 40 + rng() % 40, rng() % 2 ? "\n" : "\r\n");
        for (int d = int(rng() % 4); d > 0 && !t.empty(); --d)
            t[rng() % t.size()] = "=*\n\0A"[rng() % 5];
        cases.push_back(t);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& text = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const std::string expected = GMimeDecoded(text);
        EXPECT_EQ(DecodeBase64(text), expected);
        // The attachment of a parsed message holds the same bytes.
        std::string m = kMultipart;
        m.replace(m.find("%ATTACHMENT%\n"), 13, text.empty() ? "" : text + "\n");
        auto parsed = MailMessage::Parse(m);
        ASSERT_EQ(parsed->items().size(), 2u);
        EXPECT_EQ(parsed->items()[1].content, expected);
    }
}

TEST(Maildir, SizeFieldsFollowTheNewText) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"123.M1P2.host,S=999,W=1010:2,S", "123.M1P2.host,S=6,W=7:2,S"},
        {"123.M1P2.host,S=999", "123.M1P2.host,S=6"},
        {"123.M1P2.host:2,", "123.M1P2.host:2,"},
        {"123.host", "123.host"},
    };
    for (const Case& c : cases) EXPECT_EQ(WithSizes(c.name, "a\nb\r\nc"), c.expected) << c.name;
    EXPECT_EQ(UniqueOf("123.M1P2.host,S=5:2,S"), "123.M1P2.host");
}

// A message file is read whole up to the limit and refused beyond it, whatever its
// size against the read's own steps.
TEST(Maildir, MessageFilesAreReadWholeWithinTheLimit) {
    const std::string path = platform::testing::TestRoot() + "/message.eml";
    std::mt19937 rng(7);
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(100000), size_t(1) << 20}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = char(rng());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::string text = "left from before";
        ASSERT_TRUE(ReadMessageFile(path, size, &text)) << size;
        EXPECT_TRUE(text == bytes) << size;
        // Parsed from the file, the bytes are the same as parsed from memory.
        auto fromFile = MailMessage::ParseFile(path, size);
        ASSERT_TRUE(fromFile) << size;
        auto fromText = MailMessage::Parse(bytes);
        ASSERT_EQ(fromFile->items().size(), fromText->items().size()) << size;
        for (size_t i = 0; i < fromText->items().size(); ++i)
            EXPECT_TRUE(fromFile->items()[i].content == fromText->items()[i].content) << size;
        if (size > 0) {
            errno = 0;
            EXPECT_FALSE(ReadMessageFile(path, size - 1, &text)) << size;
            EXPECT_EQ(errno, EFBIG) << size;
            errno = 0;
            EXPECT_FALSE(MailMessage::ParseFile(path, size - 1)) << size;
            EXPECT_EQ(errno, EFBIG) << size;
        }
    }
    errno = 0;
    std::string text;
    EXPECT_FALSE(ReadMessageFile(path + ".gone", 100, &text));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(MailMessage::ParseFile(path + ".gone", 100));
    EXPECT_EQ(errno, ENOENT);

    std::string m = kMultipart;
    m.replace(m.find("%ATTACHMENT%"), 12, Lines(Base64(std::string(5000, 'z')), 76, "\r\n"));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << m;
    auto parsed = MailMessage::ParseFile(path, m.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->items().size(), 2u);
    EXPECT_EQ(parsed->items()[1].content, std::string(5000, 'z'));
    EXPECT_EQ(parsed->envelope().subject, MailMessage::Parse(m)->envelope().subject);
}

class StoreHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitMime();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        maildir_ = platform::testing::TestRoot() + "/mail/user";
        for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(maildir_ + sub);
        log_ = platform::testing::TestRoot() + "/plugin.log";
        setenv("TVG_TEST_PLUGIN_LOG", log_.c_str(), 1);
        std::string error;
        std::string lib = platform::testing::BinDir() + "/libstorehost_testplugin.so";
        ASSERT_EQ(plugin_.Load(platform::FromHostPath(lib), allocator_, &error), S_OK) << error;
        HostConfig config;
        config.threads = 2;
        MakeHost(config);
    }
    void MakeHost(HostConfig config) {
        config.stores = {{"First Storage Group", maildir_, {}}};
        config.retryDelay = std::chrono::milliseconds(50);
        config.maxRetries = 3;
        host_.reset();
        host_ = std::make_unique<StoreHost>(config, plugin_, allocator_,
                                            [this](const std::string& l) { lines_.push_back(l); });
    }
    void TearDown() override {
        host_.reset();
        plugin_.Unload();
        EXPECT_EQ(allocator_.Outstanding(), 0);
        CoUninitialize();
    }
    std::string Deliver(const std::string& name, const std::string& text) {
        std::string tmp = maildir_ + "/tmp/" + name;
        std::ofstream(tmp, std::ios::binary) << text;
        std::string path = maildir_ + "/new/" + name;
        EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        return path;
    }

    std::string maildir_, log_;
    Allocator allocator_;
    Plugin plugin_;
    std::unique_ptr<StoreHost> host_;
    std::vector<std::string> lines_;
};

TEST_F(StoreHostTest, CleanMessageStaysByteIdentical) {
    std::string text = WithAttachment("harmless");
    std::string path = Deliver("1.M1.host,S=100", text);
    EXPECT_EQ(host_->ProcessMessage(0, path), Outcome::Untouched);
    EXPECT_EQ(Slurp(path), text);
    // The plug-in saw both items with the envelope and the store's name.
    std::string seen = Slurp(log_);
    EXPECT_NE(
        seen.find(
            "Привет|ivan@example.test|-|10|a@example.test; Bee|text/plain|First Storage Group"),
        std::string::npos)
        << seen;
    EXPECT_NE(seen.find("|a.bin|8|"), std::string::npos) << seen;
}

TEST_F(StoreHostTest, ReplacedAttachmentIsRewrittenWithTheSizeInTheName) {
    std::string path = Deliver("2.M1.host,S=1:2,", WithAttachment("bad X-TEST-REPLACE bytes"));
    EXPECT_EQ(host_->ProcessMessage(0, path), Outcome::Rewritten);
    EXPECT_FALSE(fs::exists(path));
    auto files = ListMessages(maildir_);
    ASSERT_EQ(files.size(), 1u);
    std::string text = Slurp(files[0]);
    EXPECT_NE(files[0].find(",S=" + std::to_string(text.size()) + ":2,"), std::string::npos)
        << files[0];
    auto again = MailMessage::Parse(text);
    ASSERT_EQ(again->items().size(), 2u);
    EXPECT_EQ(again->items()[0].content, "Body text.");
    const Item& att = again->items()[1];
    // A text part is stored with the Maildir's LF line ends.
    std::string content = att.content;
    std::erase(content, '\r');
    EXPECT_EQ(content, "Replaced by the test plug-in.\n");
    EXPECT_EQ(att.mimeType, "text/plain");
    EXPECT_EQ(att.fileName, u"notice_.._x.txt");  // separators never reach a file name
    EXPECT_EQ(again->envelope().subject, u"Привет");
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the mode of the file it replaced
}

// An IMAP server that serves the same Maildir reads the rewritten message whole: its
// size fields were brought up to date.
TEST_F(StoreHostTest, RewrittenMessageIsServedWholeByDovecot) {
    char tmpl[] = "/tmp/tvg-imap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string work = tmpl;
    ::chmod(work.c_str(), 0755);
    std::string maildir = work + "/mail";
    for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(maildir + sub);
    std::string text = WithAttachment(std::string(5000, 'x') + "X-TEST-REPLACE");
    std::string path = maildir + "/new/11.M1P1.host,S=" + std::to_string(text.size());
    std::ofstream(path, std::ios::binary) << text;
    HostConfig config;
    config.stores.push_back({"imap", maildir, {}});
    StoreHost host(config, plugin_, allocator_, [](const std::string&) {});
    ASSERT_EQ(host.ProcessMessage(0, path), Outcome::Rewritten);
    ASSERT_EQ(std::system(("chown -R nobody:nogroup " + maildir).c_str()), 0);
    std::string script = std::string(TVG_STOREHOST_SOURCE) + "/tests/imap_fetch.py";
    int rc = std::system(("python3 " + script + " " + maildir + " " + work).c_str());
    EXPECT_EQ(rc, 0);
    fs::remove_all(work);
}

TEST_F(StoreHostTest, BlockDeleteFailAndScribble) {
    std::string blockedAtt = Deliver("3.host", WithAttachment("X-TEST-BLOCK"));
    EXPECT_EQ(host_->ProcessMessage(0, blockedAtt), Outcome::Rewritten);
    auto left = MailMessage::Parse(Slurp(blockedAtt));
    ASSERT_EQ(left->items().size(), 1u);  // the attachment is gone, the body stays
    EXPECT_EQ(left->items()[0].content, "Body text.");

    std::string blockedBody = Deliver("4.host", "Subject: s\n\nX-TEST-BLOCK\n");
    EXPECT_EQ(host_->ProcessMessage(0, blockedBody), Outcome::Quarantined);
    EXPECT_FALSE(fs::exists(blockedBody));
    EXPECT_TRUE(fs::exists(maildir_ + "/quarantine/4.host"));

    std::string deleted = Deliver("5.host", WithAttachment("X-TEST-DELETE"));
    EXPECT_EQ(host_->ProcessMessage(0, deleted), Outcome::Deleted);
    EXPECT_FALSE(fs::exists(deleted));

    std::string text = WithAttachment("X-TEST-FAIL");
    std::string failed = Deliver("6.host", text);
    EXPECT_EQ(host_->ProcessMessage(0, failed), Outcome::Failed);
    EXPECT_EQ(Slurp(failed), text);

    text = WithAttachment("X-TEST-SCRIBBLE");
    std::string scribbled = Deliver("7.host", text);
    EXPECT_EQ(host_->ProcessMessage(0, scribbled), Outcome::Untouched);
    EXPECT_EQ(Slurp(scribbled), text);
}

TEST_F(StoreHostTest, AMessageMovedToCurWhileScannedIsRewrittenThere) {
    std::string path = Deliver("8.host", WithAttachment("X-TEST-REPLACE"));
    // A reader takes it first; the host finds it by its unique name.
    std::string cur = maildir_ + "/cur/8.host:2,S";
    ASSERT_EQ(::rename(path.c_str(), cur.c_str()), 0);
    EXPECT_EQ(host_->ProcessMessage(0, path), Outcome::Gone);
    EXPECT_EQ(Slurp(cur).find("Replaced"), std::string::npos);
}

TEST_F(StoreHostTest, WatchedArrivalsAreScannedAndFailuresRetried) {
    Watcher watcher;
    ASSERT_TRUE(watcher.Add(0, maildir_));
    host_->Start();
    std::thread loop(
        [&] { watcher.Run([&](size_t s, const std::string& p) { host_->Enqueue(s, p); }); });
    std::string replaced = Deliver("9.host", WithAttachment("X-TEST-REPLACE"));
    std::string failing = Deliver("10.host", WithAttachment("X-TEST-FAIL"));
    // Wait (bounded) for the rewrite to show up.
    for (int i = 0; i < 500 && Slurp(replaced).find("Replaced by") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host_->Drain();
    // The rewrite's own arrival in new/ reaches the watcher after the rewrite: give it
    // the moment it needs, then make sure it was not queued as a new message.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host_->Drain();
    watcher.Stop();
    loop.join();
    host_->Stop();
    EXPECT_NE(Slurp(replaced).find("Replaced by the test plug-in."), std::string::npos);
    EXPECT_TRUE(fs::exists(failing));
    int attempts = 0, items = 0;
    std::istringstream seen(Slurp(log_));
    for (std::string line; std::getline(seen, line); ++items)
        if (line.find("|a.bin|") != std::string::npos) ++attempts;
    // 9.host's attachment once, 10.host's three times (the retry limit).
    EXPECT_EQ(attempts, 4);
    // Each item shown once per attempt: 9.host's two once (its rewrite is not scanned
    // again), 10.host's two three times.
    EXPECT_EQ(items, 8);
}

// More threads than scans at once: the threads beyond the bound wait for a plug-in
// call to end (the scanner manager would refuse their scans), and every item is still
// scanned.
TEST_F(StoreHostTest, ThreadsBeyondTheScansAtOnceWaitForTheirTurn) {
    HostConfig config;
    config.threads = 6;
    config.scansAtOnce = 2;
    MakeHost(config);
    std::string lib = platform::testing::BinDir() + "/libstorehost_testplugin.so";
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto most = reinterpret_cast<int (*)()>(dlsym(handle, "TestMostCallsAtOnce"));
    ASSERT_NE(most, nullptr);
    most();
    host_->Start();
    for (int i = 0; i < 12; ++i)
        host_->Enqueue(0, Deliver(std::to_string(20 + i) + ".host", WithAttachment("X-TEST-SLOW")));
    host_->Drain();
    host_->Stop();
    EXPECT_EQ(most(), 2);
    dlclose(handle);
    std::istringstream seen(Slurp(log_));
    int items = 0;
    for (std::string line; std::getline(seen, line);) ++items;
    EXPECT_EQ(items, 24);
    EXPECT_TRUE(lines_.empty());
}

}  // namespace
