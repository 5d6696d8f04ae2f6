#include "storehost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "maildir.h"
#include "message.h"
#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/localstores.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/vsapi.h"
#include "rescan.h"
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
        host_ =
            std::make_unique<StoreHost>(config, plugin_, allocator_, [this](const std::string& l) {
                // The pool's threads log at once.
                std::lock_guard lock(linesLock_);
                lines_.push_back(l);
            });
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

    // A message as the SMTP host delivers it: into unscanned/, made first.
    std::string PutUnscanned(const std::string& name, const std::string& text) {
        fs::create_directories(maildir_ + "/unscanned");
        std::string tmp = maildir_ + "/tmp/" + name, path = maildir_ + "/unscanned/" + name;
        std::ofstream(tmp, std::ios::binary) << text;
        EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        return path;
    }

    // The most plug-in calls at once since the last question (asking starts the count
    // again).
    int MostCallsAtOnce() {
        std::string lib = platform::testing::BinDir() + "/libstorehost_testplugin.so";
        void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) {
            ADD_FAILURE() << "the test plug-in is not loaded";
            return -1;
        }
        auto most = reinterpret_cast<int (*)()>(dlsym(handle, "TestMostCallsAtOnce"));
        const int n = most ? most() : -1;
        dlclose(handle);
        return n;
    }

    std::string maildir_, log_;
    Allocator allocator_;
    Plugin plugin_;
    std::unique_ptr<StoreHost> host_;
    std::mutex linesLock_;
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
    std::jthread loop(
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
    // Its retries used up, the failing message is withheld, never left readable.
    EXPECT_FALSE(fs::exists(failing));
    EXPECT_TRUE(fs::exists(maildir_ + "/quarantine/10.host"));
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
    MostCallsAtOnce();
    host_->Start();
    for (int i = 0; i < 12; ++i)
        host_->Enqueue(0, Deliver(std::to_string(20 + i) + ".host", WithAttachment("X-TEST-SLOW")));
    host_->Drain();
    host_->Stop();
    EXPECT_EQ(MostCallsAtOnce(), 2);
    std::istringstream seen(Slurp(log_));
    int items = 0;
    for (std::string line; std::getline(seen, line);) ++items;
    EXPECT_EQ(items, 24);
    EXPECT_TRUE(lines_.empty());
}

// What lies in new/ and is no message file is skipped with its real reason, at once
// and for good: a FIFO never holds a thread (opening it waits for a writer), a folder
// or a link is not tried again.
TEST_F(StoreHostTest, WhatIsNoRegularFileIsSkippedWithItsReason) {
    const std::string fifo = maildir_ + "/new/1.fifo", folder = maildir_ + "/new/2.folder",
                      dangling = maildir_ + "/new/3.dangling", link = maildir_ + "/new/4.link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    fs::create_symlink(maildir_ + "/nowhere", dangling);
    const std::string target = Deliver("5.target", WithAttachment("harmless"));
    fs::create_symlink(target, link);
    struct Case {
        std::string path;
        int error;
    } cases[] = {{fifo, ENODEV}, {folder, EISDIR}, {dangling, ELOOP}, {link, ELOOP}};
    for (const Case& c : cases) {
        auto read = std::async(std::launch::async, [&] {
            std::string text;
            errno = 0;
            bool ok = ReadMessageFile(c.path, 1 << 20, &text);
            return std::make_pair(ok, errno);
        });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Give the blocked open its writer, so the test ends.
            int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            FAIL() << c.path << ": the open waited";
        }
        auto [ok, error] = read.get();
        EXPECT_FALSE(ok) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_TRUE(NotAMessageFile(error)) << c.path;
    }
    // Through the pool: each skipped once, with its reason, and never retried.
    host_->Start();
    for (const Case& c : cases) host_->Enqueue(0, c.path);
    host_->Drain();
    host_->Stop();
    for (const Case& c : cases) {
        int seen = 0;
        for (const std::string& l : lines_)
            if (l.rfind(c.path + ":", 0) == 0) {
                ++seen;
                EXPECT_NE(l.find(std::string("not a message file (") + std::strerror(c.error)),
                          std::string::npos)
                    << l;
            }
        EXPECT_EQ(seen, 1) << c.path;
    }
    EXPECT_TRUE(fs::exists(fifo));
    EXPECT_TRUE(fs::is_directory(folder));
}

// Several messages waiting for their retries at once: a worker waits for the earliest
// of them while another takes it out of the queue (the sanitizer build saw the waiting
// worker read the freed job).
TEST_F(StoreHostTest, ManyMessagesWaitingForRetriesAreHandledSafely) {
    HostConfig config;
    config.threads = 6;
    MakeHost(config);
    host_->Start();
    for (int i = 0; i < 12; ++i)
        host_->Enqueue(0, Deliver(std::to_string(40 + i) + ".host", WithAttachment("X-TEST-FAIL")));
    host_->Drain();
    host_->Stop();
    // Every one tried three times, then withheld.
    int attempts = 0;
    std::istringstream seen(Slurp(log_));
    for (std::string line; std::getline(seen, line);)
        if (line.find("|a.bin|") != std::string::npos) ++attempts;
    EXPECT_EQ(attempts, 36);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(fs::exists(maildir_ + "/quarantine/" + std::to_string(40 + i) + ".host"));
}

std::string Nested(int levels, const std::string& inner) {
    std::string m = "Subject: deep\nMIME-Version: 1.0\n";
    std::string body = inner;
    for (int i = levels; i-- > 0;)
        body = "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\n\n--n" +
               std::to_string(i) + "\n" + body + "\n--n" + std::to_string(i) + "--\n";
    return m + body;
}

std::string ManyParts(int texts, const std::string& last) {
    std::string m =
        "Subject: many\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"p\"\n\n";
    for (int i = 0; i < texts; ++i) m += "--p\nContent-Type: text/plain\n\npart\n";
    m += "--p\n" + last + "\n--p--\n";
    return m;
}

std::string Repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// Past the item limit or the nesting limit the message is not scanned whole: it says
// so, and the host withholds it (quarantine, the event, a notice in the mailbox) in
// place of passing it.
TEST_F(StoreHostTest, PartsPastTheLimitsWithholdTheMessage) {
    const std::string leaf =
        "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
        "filename=\"x.bin\"\n\nX-TEST-REPLACE";
    struct Case {
        std::string text;
        bool hit;
    } cases[] = {
        {ManyParts(int(kMaxItems) - 1, leaf), false},
        {ManyParts(int(kMaxItems), leaf), true},
        {Nested(kMaxDepth, leaf), false},
        {Nested(kMaxDepth + 1, leaf), true},
        // A uuencoded file decodes to fewer bytes than its text, unless its lines are
        // cut short: a line "M" stands for 45 zero bytes.
        {"Subject: uu\n\nbegin 644 x.bin\n.6\"U415-4+5)%4$Q!0T4`\n`\nend\n", false},
        {"Subject: uu\n\nbegin 644 x.bin\n.6\"U415-4+5)%4$Q!0T4`\n" + Repeat("M\n", 100) +
             "`\nend\n",
         true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto m = MailMessage::Parse(cases[i].text);
        EXPECT_EQ(m->limitHit(), cases[i].hit) << i;
        if (!cases[i].hit) {
            ASSERT_FALSE(m->items().empty()) << i;
            EXPECT_EQ(m->items().back().fileName, u"x.bin") << i;
        }
        const std::string name = std::to_string(60 + i) + ".host";
        const std::string path = Deliver(name, cases[i].text);
        EXPECT_EQ(host_->ProcessMessage(0, path),
                  cases[i].hit ? Outcome::Withheld : Outcome::Rewritten)
            << i;
        EXPECT_EQ(fs::exists(maildir_ + "/quarantine/" + name), cases[i].hit) << i;
    }
    // The notices in the mailbox, and the events.
    int notices = 0;
    for (const auto& f : ListMessages(maildir_))
        if (Slurp(f).find("it is in quarantine") != std::string::npos) ++notices;
    EXPECT_EQ(notices, 3);
    platform::eventlog::Filter filter;
    filter.source = u"TVGStoreHost";
    int events = 0;
    for (const auto& r : platform::eventlog::Read(filter))
        if (r.eventId == kEventWithheld) ++events;
    EXPECT_EQ(events, 3);
}

// A message larger than the host scans is withheld like one past the part limits,
// never left readable unscanned.
TEST_F(StoreHostTest, AMessageLargerThanTheLimitIsWithheld) {
    HostConfig config;
    config.maxMessageBytes = 4096;
    MakeHost(config);
    const std::string small = Deliver("65.host", WithAttachment(std::string(1000, 'a')));
    const std::string big = Deliver("66.host", WithAttachment(std::string(4000, 'a')));
    EXPECT_EQ(host_->ProcessMessage(0, small), Outcome::Untouched);
    EXPECT_EQ(host_->ProcessMessage(0, big), Outcome::Withheld);
    EXPECT_FALSE(fs::exists(big));
    EXPECT_TRUE(fs::exists(maildir_ + "/quarantine/66.host"));
    int notices = 0;
    for (const auto& f : ListMessages(maildir_))
        if (Slurp(f).find("larger than the 4096 bytes") != std::string::npos) ++notices;
    EXPECT_EQ(notices, 1);
}

// Transfer encodings as mail clients read them, and files uuencoded in a text: the
// plug-in sees the decoded bytes, and its change to a uuencoded file replaces that
// block of the text.
TEST(MailMessage, EncodingsAreDecodedAsMailClientsDecodeThem) {
    const std::string payload = "X-TEST-PAYLOAD bytes\x01\x02";
    for (const char* cte : {"base-64", "\"base64\"", " BASE64 ", "Base_64", "base64 (yes)"}) {
        std::string m = kMultipart;
        m.replace(m.find("Content-Transfer-Encoding: base64"), 33,
                  std::string("Content-Transfer-Encoding: ") + cte);
        m.replace(m.find("%ATTACHMENT%"), 12, Base64(payload));
        auto parsed = MailMessage::Parse(m);
        ASSERT_EQ(parsed->items().size(), 2u) << cte;
        EXPECT_EQ(parsed->items()[1].content, payload) << cte;
    }
    {
        std::string m = kMultipart;
        m.replace(m.find("Content-Transfer-Encoding: base64"), 33,
                  "Content-Transfer-Encoding: quoted_printable");
        m.replace(m.find("%ATTACHMENT%"), 12, "a=3Db=\nc");
        EXPECT_EQ(MailMessage::Parse(m)->items()[1].content, "a=bc");
    }
    EXPECT_EQ(LenientEncoding("x-gzip"), 0);
    EXPECT_EQ(LenientEncoding(nullptr), 0);

    // "begin 644 cat.txt" with "Cat" encoded, in a plain text between two lines.
    const std::string text = "Subject: uu\n\nHello,\nbegin 644 cat.txt\n#0V%T\n`\nend\nBye.\n";
    auto parsed = MailMessage::Parse(text);
    ASSERT_EQ(parsed->items().size(), 2u);
    const Item& uu = parsed->items()[1];
    EXPECT_EQ(uu.kind, Item::Kind::Attachment);
    EXPECT_EQ(uu.fileName, u"cat.txt");
    EXPECT_EQ(uu.content, "Cat");
    EXPECT_EQ(uu.source, 0);
    // A block without its end line is decoded as far as its lines go.
    auto cut = FindUuBlocks("begin 600 a\n#0V%T\n", 4, 100);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].bytes, "Cat");
    EXPECT_TRUE(FindUuBlocks("begin here\nbeginning 644 x\n", 4, 100).empty());
    // A line that does not decode ends the block and gives it none of its bytes.
    auto bad = FindUuBlocks("begin 600 a\n#0V%T\n$0V%Tb\n", 4, 100);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].bytes, "Cat");

    // Blocked: the block leaves the text, the rest of it stays.
    parsed->items()[1].blocked = true;
    ASSERT_TRUE(parsed->AnyChange());
    ASSERT_FALSE(parsed->WholeMessageBlocked());
    auto again = MailMessage::Parse(parsed->Serialize());
    ASSERT_EQ(again->items().size(), 1u);
    std::string body = again->items()[0].content;
    std::erase(body, '\r');
    EXPECT_EQ(body, "Hello,\nBye.\n");
}

TEST_F(StoreHostTest, AUuencodedFileIsScannedAndReplacedInItsText) {
    // "X-TEST-REPLACE" uuencoded.
    const std::string text =
        "Subject: uu\nContent-Type: text/plain; charset=utf-8\n\nПривет\n"
        "begin 644 bad.com\n.6\"U415-4+5)%4$Q!0T4`\n`\nend\nПока\n";
    auto check = MailMessage::Parse(text);
    ASSERT_EQ(check->items().size(), 2u);
    ASSERT_EQ(check->items()[1].content, "X-TEST-REPLACE");
    const std::string path = Deliver("70.host", text);
    ASSERT_EQ(host_->ProcessMessage(0, path), Outcome::Rewritten);
    auto files = ListMessages(maildir_);
    ASSERT_EQ(files.size(), 1u);
    auto rewritten = MailMessage::Parse(Slurp(files[0]));
    ASSERT_EQ(rewritten->items().size(), 1u);
    std::string body = rewritten->items()[0].content;
    std::erase(body, '\r');
    EXPECT_EQ(body, "Привет\nReplaced by the test plug-in.\nПока\n");
    EXPECT_EQ(rewritten->items()[0].charset, "utf-8");
}

// Mail the SMTP host delivers waits in unscanned/, out of IMAP servers' sight, and is
// published into new/ once scanned and its action applied; a failing scan keeps it
// there.
TEST_F(StoreHostTest, UnscannedMailIsPublishedOnlyOnceScanned) {
    const std::string cleanText = WithAttachment("harmless");
    const std::string clean =
        PutUnscanned("80.host,S=" + std::to_string(cleanText.size()), cleanText);
    EXPECT_EQ(host_->ProcessMessage(0, clean), Outcome::Untouched);
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_EQ(Slurp(PublishedPath(clean)), cleanText);

    const std::string bad = PutUnscanned("81.host,S=10", WithAttachment("X-TEST-REPLACE"));
    EXPECT_EQ(host_->ProcessMessage(0, bad), Outcome::Rewritten);
    EXPECT_TRUE(fs::is_empty(maildir_ + "/unscanned"));
    int published = 0;
    for (const auto& f : ListMessages(maildir_))
        if (f.find("/new/81.host,S=") != std::string::npos) {
            ++published;
            EXPECT_NE(Slurp(f).find("Replaced by the test plug-in."), std::string::npos);
            EXPECT_NE(f, maildir_ + "/new/81.host,S=10");
        }
    EXPECT_EQ(published, 1);

    const std::string failing = PutUnscanned("82.host", WithAttachment("X-TEST-FAIL"));
    EXPECT_EQ(host_->ProcessMessage(0, failing), Outcome::Failed);
    EXPECT_TRUE(fs::exists(failing));
    EXPECT_FALSE(fs::exists(PublishedPath(failing)));

    // Published before a crash that left its unscanned name: scanned again, that name
    // goes and the published file stays. Another file under the name waits.
    const std::string twice = PutUnscanned("83.host", cleanText);
    ASSERT_EQ(::link(twice.c_str(), PublishedPath(twice).c_str()), 0);
    EXPECT_EQ(host_->ProcessMessage(0, twice), Outcome::Untouched);
    EXPECT_FALSE(fs::exists(twice));
    EXPECT_EQ(Slurp(PublishedPath(twice)), cleanText);
    const std::string taken = PutUnscanned("84.host", cleanText);
    std::ofstream(PublishedPath(taken)) << "another file";
    EXPECT_EQ(host_->ProcessMessage(0, taken), Outcome::Failed);
    EXPECT_TRUE(fs::exists(taken));
    EXPECT_EQ(Slurp(PublishedPath(taken)), "another file");
}

// The console's store list as the host meets it: the host makes each store's key
// (protected) when it takes the store up; a store whose flag the committed list turned
// off has its mail published as it came, the other store's mail is still scanned, and
// turned on again (seen within a second, no restart) the store is scanned again.
TEST_F(StoreHostTest, AStoreTheListLeavesUnprotectedHasItsMailPublishedUnscanned) {
    namespace st = platform::stores;
    const std::string other = platform::testing::TestRoot() + "/archive/user";
    for (const char* sub : {"/tmp", "/new", "/cur", "/unscanned"})
        fs::create_directories(other + sub);
    fs::create_directories(maildir_ + "/unscanned");
    HostConfig config;
    config.stores = {{"First Storage Group", maildir_, {}}, {"Archive", other, {}}};
    StoreHost host(config, plugin_, allocator_, [](const std::string&) {});
    const std::u16string server = st::ComputerName();
    const GUID archive = st::StoreGuid(u"Archive");
    for (const char16_t* name : {u"First Storage Group", u"Archive"})
        EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE,
                                          st::StoreKeyPath(server, st::StoreGuid(name)),
                                          u"VirusScanEnabled"),
                  1u);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, st::StoreKeyPath(server, archive),
                                      u"VirusScanEnabled", 0),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(host.StoreProtected(1));
    EXPECT_TRUE(host.StoreProtected(0));

    const std::string text = WithAttachment("X-TEST-REPLACE");
    auto put = [&](const std::string& dir, const std::string& name) {
        std::ofstream(dir + "/tmp/" + name, std::ios::binary) << text;
        EXPECT_EQ(::rename((dir + "/tmp/" + name).c_str(), (dir + "/unscanned/" + name).c_str()),
                  0);
        return dir + "/unscanned/" + name;
    };
    EXPECT_EQ(host.ProcessMessage(1, put(other, "95.host")), Outcome::Untouched);
    EXPECT_EQ(Slurp(other + "/new/95.host"), text);
    EXPECT_EQ(host.ProcessMessage(1, other + "/new/95.host"), Outcome::Untouched);  // a rescan
    EXPECT_EQ(Slurp(other + "/new/95.host"), text);
    EXPECT_EQ(host.ProcessMessage(0, put(maildir_, "96.host")), Outcome::Rewritten);
    // A host started again keeps the flag the list set.
    {
        StoreHost again(config, plugin_, allocator_, [](const std::string&) {});
        EXPECT_FALSE(again.StoreProtected(1));
    }

    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, st::StoreKeyPath(server, archive),
                                      u"VirusScanEnabled", 1),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(host.ProcessMessage(1, put(other, "97.host")), Outcome::Rewritten);
}

// The store's whole tree is watched: mailboxes and Maildir++ folders that exist at the
// start, and those made later (a folder made empty and filled, or moved in whole with
// a message inside).
TEST_F(StoreHostTest, EveryMailboxAndFolderOfTheTreeIsWatched) {
    const std::string root = platform::testing::TestRoot() + "/tree";
    auto maildir = [](const std::string& dir) {
        for (const char* sub : {"/tmp", "/new", "/cur", "/unscanned"})
            fs::create_directories(dir + sub);
    };
    maildir(root + "/example.test/demo");
    HostConfig config;
    config.threads = 2;
    config.stores = {{"tree", root, {}}};
    // The pool's threads log at once.
    StoreHost host(config, plugin_, allocator_, [this](const std::string& l) {
        std::lock_guard lock(linesLock_);
        lines_.push_back(l);
    });
    Watcher watcher;
    ASSERT_TRUE(watcher.Add(0, root, root + "/quarantine"));
    host.Start();
    std::jthread loop(
        [&] { watcher.Run([&](size_t s, const std::string& p) { host.Enqueue(s, p); }); });
    auto put = [&](const std::string& dir, const std::string& name) {
        std::string tmp = dir + "/tmp/" + name, path = dir + "/new/" + name;
        std::ofstream(tmp, std::ios::binary) << WithAttachment("X-TEST-REPLACE");
        EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        return path;
    };
    std::vector<std::string> paths;
    paths.push_back(put(root + "/example.test/demo", "90.host"));
    // Made later: a mailbox, its junk folder, a domain of its own.
    maildir(root + "/example.test/bob");
    maildir(root + "/example.test/bob/.Junk");
    maildir(root + "/other.test/eve");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    paths.push_back(put(root + "/example.test/bob", "91.host"));
    paths.push_back(put(root + "/example.test/bob/.Junk", "92.host"));
    paths.push_back(put(root + "/other.test/eve", "93.host"));
    // Moved in whole, a message already inside.
    const std::string outside = platform::testing::TestRoot() + "/outside";
    maildir(outside);
    put(outside, "94.host");
    fs::rename(outside, root + "/example.test/carol");
    paths.push_back(root + "/example.test/carol/new/94.host");
    auto done = [&] {
        for (const auto& p : paths)
            if (Slurp(p).find("Replaced by the test plug-in.") == std::string::npos) return false;
        return true;
    };
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watcher.Stop();
    loop.join();
    host.Stop();
    for (const auto& p : paths)
        EXPECT_NE(Slurp(p).find("Replaced by the test plug-in."), std::string::npos) << p;
    if (HasFailure())
        for (const std::string& l : lines_) ADD_FAILURE() << l;
    // Folders the walk lists: every Maildir, not the quarantine.
    fs::create_directories(root + "/quarantine/new");
    auto folders = MaildirFolders(root, root + "/quarantine");
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{
                           root + "/example.test/bob", root + "/example.test/bob/.Junk",
                           root + "/example.test/carol", root + "/example.test/demo",
                           root + "/other.test/eve"}));
    EXPECT_EQ(MailboxOf(root + "/example.test/bob/.Junk"), root + "/example.test/bob");
}

// The size limit follows the SMTP host's: the largest MaxMessageSize of its virtual
// servers, with room for the trace header it adds.
TEST(StoreHostLimits, TheSizeLimitFollowsTheSmtpHost) {
    EXPECT_EQ(SmtpMaxMessageBytes(), 10u * 1024 * 1024 + kTraceHeaderRoom);
    for (auto [server, size] : {std::pair{u"1", DWORD(2048)}, std::pair{u"2", DWORD(64 << 20)}}) {
        HKEY key = nullptr;
        std::u16string path =
            std::u16string(u"Software\\Microsoft\\SMTPSVC\\VirtualServers\\") + server;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"MaxMessageSize", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&size), sizeof size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    EXPECT_EQ(SmtpMaxMessageBytes(), (64u << 20) + kTraceHeaderRoom);
}

}  // namespace

namespace {

void SetScanValue(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              0);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              0);
    RegCloseKey(key);
}

}  // namespace

// A background rescan as the store learns of it: each raise of the scanning key's
// Version is one rescan, and with an hour limit what is left when it passes is given
// up (an hour lasts a tenth of a second here).
TEST_F(StoreHostTest, ARescanComesWithEachRaisedVersionAndEndsAtItsLimit) {
    SetScanValue(vsapi::kVirusScanVersion, 7);
    RescanWatch watch(std::chrono::milliseconds(100));
    std::atomic<int> rescans{0}, limits{0};
    watch.Start([&] { ++rescans; }, [&] { ++limits; });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(rescans, 0);  // the version at the start was served already
    SetScanValue(vsapi::kBackgroundScanHours, 3);
    SetScanValue(vsapi::kVirusScanVersion, 8);
    for (int i = 0; i < 100 && rescans == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rescans, 1);
    EXPECT_EQ(limits, 0);
    for (int i = 0; i < 100 && limits == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(limits, 1);
    // Without a limit the rescan runs to its end.
    SetScanValue(vsapi::kBackgroundScanHours, 0);
    SetScanValue(vsapi::kVirusScanVersion, 9);
    for (int i = 0; i < 100 && rescans == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    watch.Stop();
    EXPECT_EQ(rescans, 2);
    EXPECT_EQ(limits, 1);

    // Given up: queued messages leave the queue unscanned, others stay.
    std::string left = Deliver("30.host", WithAttachment("X-TEST-REPLACE"));
    std::string kept = Deliver("31.host", WithAttachment("X-TEST-REPLACE"));
    const std::string original = Slurp(left);
    host_->Enqueue(0, left);
    host_->Enqueue(0, kept);
    EXPECT_EQ(host_->DropQueued([&](const std::string& p) { return p == left; }), 1u);
    host_->Start();
    host_->Drain();
    host_->Stop();
    EXPECT_EQ(Slurp(left), original);
    EXPECT_NE(Slurp(kept).find("Replaced by"), std::string::npos);
    // A path given up may be queued again later.
    MakeHost(HostConfig{});
    host_->Enqueue(0, left);
    host_->Start();
    host_->Drain();
    host_->Stop();
    EXPECT_NE(Slurp(left).find("Replaced by"), std::string::npos);
}

// The store's protection switch as the console writes it on the running system: off,
// arriving mail is published as it came, without the plug-in; on again (seen within a
// second), it is scanned.
TEST_F(StoreHostTest, TheProtectionSwitchOffPublishesMailUnscannedAndOnScansItAgain) {
    const std::string text = WithAttachment("X-TEST-REPLACE");
    SetScanValue(u"Enabled", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string off = PutUnscanned("90.host", text);
    EXPECT_EQ(host_->ProcessMessage(0, off), Outcome::Untouched);
    EXPECT_FALSE(fs::exists(off));
    EXPECT_EQ(Slurp(maildir_ + "/new/90.host"), text);
    // A message already published is not rewritten while the protection is off.
    EXPECT_EQ(host_->ProcessMessage(0, maildir_ + "/new/90.host"), Outcome::Untouched);
    EXPECT_EQ(Slurp(maildir_ + "/new/90.host"), text);

    SetScanValue(u"Enabled", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string on = PutUnscanned("91.host", text);
    EXPECT_EQ(host_->ProcessMessage(0, on), Outcome::Rewritten);
    bool replaced = false;
    for (const auto& f : ListMessages(maildir_))
        if (f.find("/new/91.host") != std::string::npos)
            replaced = Slurp(f).find("Replaced by the test plug-in.") != std::string::npos;
    EXPECT_TRUE(replaced);
}

namespace {

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How many times the plug-in saw each subject.
std::map<std::string, int> SubjectsSeen(const std::string& log) {
    std::map<std::string, int> seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) ++seen[line.substr(0, line.find('|'))];
    return seen;
}

int TaskCount(DWORD pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

// The pool follows a new thread count while messages are in work: it grows at once, a
// shrink ends the surplus threads only between two messages, and every message is
// scanned exactly once, the ones queued across the changes included.
TEST_F(StoreHostTest, ThePoolGrowsAndShrinksUnderWorkWithoutLosingOrRepeatingAMessage) {
    HostConfig config;
    config.threads = 2;
    config.scansAtOnce = kMaxThreads;
    MakeHost(config);
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i)
        host_->Enqueue(0, Deliver(std::to_string(100 + i) + ".pool",
                                  "Subject: pool-" + std::to_string(i) + "\n\nX-TEST-SLOW\n"));
    MostCallsAtOnce();
    host_->Start();
    EXPECT_EQ(host_->Threads(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(MostCallsAtOnce(), 2);

    host_->SetThreads(8);
    EXPECT_EQ(host_->Threads(), 8u);
    int seen = 0;
    EXPECT_TRUE(WaitFor([&] { return (seen = std::max(seen, MostCallsAtOnce())) == 8; }));

    host_->SetThreads(1);
    // The surplus threads end as soon as each has done the message in hand.
    EXPECT_TRUE(WaitFor([&] { return host_->Threads() == 1; }));
    MostCallsAtOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(MostCallsAtOnce(), 1);
    // Out of range: the nearest count the pool runs with.
    host_->SetThreads(0);
    EXPECT_EQ(host_->Threads(), 1u);
    host_->SetThreads(3);
    EXPECT_EQ(host_->Threads(), 3u);
    host_->Drain();
    host_->Stop();
    EXPECT_EQ(host_->Threads(), 0u);

    const auto subjects = SubjectsSeen(Slurp(log_));
    EXPECT_EQ(subjects.size(), size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        auto it = subjects.find("pool-" + std::to_string(i));
        EXPECT_TRUE(it != subjects.end() && it->second == 1) << "pool-" << i;
    }
    // Before the start, a count is only kept for it.
    host_->SetThreads(4);
    EXPECT_EQ(host_->Threads(), 0u);
    host_->Start();
    EXPECT_EQ(host_->Threads(), 4u);
    host_->Stop();
}

// The running store host program follows the registry's thread count: its threads grow
// and shrink by the difference, and mail is still scanned after each change.
TEST_F(StoreHostTest, TheRunningHostFollowsTheRegisteredThreadCount) {
    SetScanValue(u"ScanningThreads", 2);
    EXPECT_EQ(RegisteredThreads(), 2u);
    DWORD pid = 0;
    const std::string bin = platform::testing::BinDir();
    HANDLE h = platform::SpawnProcess(
        bin + "/tvgstorehost",
        {"--store", "First Storage Group=" + maildir_, "--plugin",
         bin + "/libstorehost_testplugin.so", "--retry-seconds", "1", "--scan-existing"},
        &pid);
    ASSERT_NE(h, nullptr);
    struct Ender {
        HANDLE h;
        DWORD pid;
        ~Ender() {
            ::kill(pid_t(pid), SIGTERM);
            EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
    } ender{h, pid};
    auto scanned = [&](const std::string& name) {
        const std::string path = Deliver(name, WithAttachment("X-TEST-REPLACE"));
        return WaitFor([&] { return Slurp(path).find("Replaced by") != std::string::npos; });
    };
    ASSERT_TRUE(scanned("1.first"));
    const int before = TaskCount(pid);
    SetScanValue(u"ScanningThreads", 9);
    EXPECT_TRUE(WaitFor([&] { return TaskCount(pid) == before + 7; })) << TaskCount(pid);
    EXPECT_TRUE(scanned("2.grown"));
    SetScanValue(u"ScanningThreads", 1);
    EXPECT_TRUE(WaitFor([&] { return TaskCount(pid) == before - 1; })) << TaskCount(pid);
    EXPECT_TRUE(scanned("3.shrunk"));
    // A value out of range or of another type is not followed.
    SetScanValue(u"ScanningThreads", 65);
    EXPECT_EQ(RegisteredThreads(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(TaskCount(pid), before - 1);
}
