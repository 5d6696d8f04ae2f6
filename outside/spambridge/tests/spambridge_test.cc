// SpamEngineBridge: the envelope at the head of a message (memory and file forms), and
// the bridge's exports as the engine host calls them, with stand-ins for the two
// anti-spam libraries that record what the bridge hands them and in which order.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "enginehost/engineapi.h"
#include "envelope.h"
#include "fakes.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/stream.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using spambridge::EnvelopeParser;
using spambridge::kUnknownEnvelopeLine;

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// ---- Envelope lines ---------------------------------------------------------------

struct Parsed {
    HRESULT hr;
    std::string helo, heloName, mailFrom;
    std::vector<std::string> recipients;
    // In network byte order, as inet_addr gives it; 0 stands for a block that could not be made.
    DWORD address;
};

// Runs the memory form and copies everything out, since the parser and the texts it owns end with
// this function.
Parsed ParseMemory(const std::string& bytes) {
    EnvelopeParser p;
    // Sets hr alone; the remaining members start empty and are filled below.
    Parsed out{p.ReadMemory(bytes.data(), bytes.size())};
    out.helo = p.Helo();
    out.heloName = p.HeloName();
    out.mailFrom = p.MailFrom();
    for (DWORD i = 0; i < p.RecipientCount(); ++i) out.recipients.push_back(p.Recipient(i));
    SpamEnvelope* e = p.MakeBlock();
    out.address = e ? e->clientAddress : 0;
    std::free(e);
    return out;
}

// Each case gives the bytes and what the parser must hold afterwards. Texts read before an unknown
// line are still expected, because the parser keeps them although the result is a failure.
TEST(SpamEngineEnvelope, MemoryFormReadsTheHeadLinesUpToData) {
    // Longer than a line may be. The cut counts the prefix too: "HELONAME: " takes 10 of the 2047
    // characters and leaves 2037, "RCPT TO: " takes 9 and leaves 2038.
    const std::string longName = Repeat('n', 5000);
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT hr;
        std::string helo, heloName, mailFrom;
        std::vector<std::string> recipients;
    } cases[] = {
        {"first line without LF: an empty envelope", "Subject: hello", S_OK, "", "", "", {}},
        {"no bytes", "", S_OK, "", "", "", {}},
        {"lower case, blanks and CRLF",
         "helo: 10.0.0.1\r\nHELONAME:   relay1  \r\nMAIL FROM: <a@x.example>\r\n"
         "RCPT TO: b@y.example\r\nrcpt to:c@y.example\r\nRcpt To:\td@y.example \r\ndata\r\n"
         "Subject: hi\r\n\r\nbody\r\n",
         S_OK,
         "10.0.0.1",
         "relay1",
         "<a@x.example>",
         {"b@y.example", "c@y.example", "d@y.example"}},
        {"a header line before DATA",
         "MAIL FROM: a@x\nSubject: hi\nDATA\n",
         kUnknownEnvelopeLine,
         "",
         "",
         "a@x",
         {}},
        {"an empty line is no envelope line",
         "MAIL FROM: a@x\n\nDATA\n",
         kUnknownEnvelopeLine,
         "",
         "",
         "a@x",
         {}},
        {"a later line replaces the earlier",
         "MAIL FROM: first@x\nMAIL FROM: second@x\nDATA\n",
         S_OK,
         "",
         "",
         "second@x",
         {}},
        {"nothing after DATA is envelope",
         "RCPT TO: a@x\nDATA\nRCPT TO: b@x\n",
         S_OK,
         "",
         "",
         "",
         {"a@x"}},
        {"a last line without LF is not read",
         "MAIL FROM: a@x\nRCPT TO: b@x",
         S_OK,
         "",
         "",
         "a@x",
         {}},
        {"the null sender", "MAIL FROM:<>\nDATA\n", S_OK, "", "", "<>", {}},
        {"a long line is cut at 2047 characters",
         "HELONAME: " + longName + "\nDATA\n",
         S_OK,
         "",
         longName.substr(0, 2047 - 10),
         "",
         {}},
        {"a long recipient is cut with its line",
         "RCPT TO: " + longName + "\nDATA\n",
         S_OK,
         "",
         "",
         "",
         {longName.substr(0, 2047 - 9)}},
        {"a NUL inside a line ends its text",
         std::string("MAIL FROM: a@x\0junk\nDATA\n", 25),
         S_OK,
         "",
         "",
         "a@x",
         {}},
    };
    for (const auto& c : cases) {
        // A fresh parser per case, so no text carries over to the next.
        Parsed p = ParseMemory(c.bytes);
        EXPECT_EQ(p.hr, c.hr) << c.what;
        EXPECT_EQ(p.helo, c.helo) << c.what;
        EXPECT_EQ(p.heloName, c.heloName) << c.what;
        EXPECT_EQ(p.mailFrom, c.mailFrom) << c.what;
        EXPECT_EQ(p.recipients, c.recipients) << c.what;
    }
    EXPECT_EQ(ParseMemory("helo: 10.0.0.1\ndata\n").address, DWORD(inet_addr("10.0.0.1")));
    // With no HELO line the text is empty, and the address comes out as it does for a host name in
    // the next check.
    EXPECT_EQ(ParseMemory("Subject: hello").address, 0xFFFFFFFFu);
    EXPECT_EQ(ParseMemory("HELO: relay.example\nDATA\n").address, 0xFFFFFFFFu);
    EnvelopeParser none;
    // The null pointer is refused even though the size says there are 4 bytes.
    EXPECT_EQ(none.ReadMemory(nullptr, 4), E_INVALIDARG);
}

// The block borrows its texts, so the sender and HELO name are compared as addresses: equal
// content in another buffer would not pass.
TEST(SpamEngineEnvelope, MemoryFormBlockPointsIntoTheParser) {
    EnvelopeParser p;
    std::string head =
        "HELO: 192.0.2.7\nHELONAME: mx\nMAIL FROM: a@x\nRCPT TO: b@y\nRCPT TO: c@y\nDATA\n";
    ASSERT_EQ(p.ReadMemory(head.data(), head.size()), S_OK);
    SpamEnvelope* e = p.MakeBlock();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->clientAddress, DWORD(inet_addr("192.0.2.7")));
    EXPECT_EQ(e->heloName, p.HeloName());
    EXPECT_EQ(e->mailFrom, p.MailFrom());
    // Fatal on a mismatch, because the entries at 0 and 1 are read next.
    ASSERT_EQ(e->recipients, 2u);
    EXPECT_STREQ(SpamEnvelopeRecipients(e)[0].text, "b@y");
    EXPECT_STREQ(SpamEnvelopeRecipients(e)[1].text, "c@y");
    EXPECT_EQ(SpamEnvelopeRecipients(e)[1].dwZero, 0u);
    // Frees the block alone; the texts remain the parser's, which is still alive here.
    std::free(e);
}

struct FileParse {
    HRESULT hr;
    std::string mailFrom, heloName;
    std::vector<std::string> recipients;
    // Where the file pointer stands after the parse, which shows how much of the file was consumed
    // or that it was put back.
    DWORD position;
};

// The file form needs a real file, so the bytes are written under a new name for each call:
// env/1.eml, then env/2.eml and so on.
FileParse ParseFile(const std::string& bytes) {
    static int n = 0;
    std::string path = platform::testing::WriteFile("env/" + std::to_string(++n) + ".eml", bytes);
    HANDLE h = CreateFileW(platform::FromHostPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Not an ASSERT, which returns without a value and so does not compile in a function that
    // returns one.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EnvelopeParser p;
    // Braced initialisers are evaluated from left to right, so ReadFile has run before the two
    // texts are copied. Passing the same expressions as ordinary function arguments would not
    // promise that order.
    FileParse out{p.ReadFile(h), p.MailFrom(), p.HeloName()};
    for (DWORD i = 0; i < p.RecipientCount(); ++i) out.recipients.push_back(p.Recipient(i));
    // A move by 0 from the current position changes nothing and returns the position; it has to
    // come before the handle is closed.
    out.position = SetFilePointer(h, 0, nullptr, FILE_CURRENT);
    CloseHandle(h);
    return out;
}

// Unlike the memory form, this one accepts an empty line as the end and keeps a last line without
// LF, so the two tables differ on purpose for the same bytes.
TEST(SpamEngineEnvelope, FileFormReadsPiecesAndStopsAtAnEmptyLine) {
    // The line is 10 + 3000 characters: the first piece holds the prefix and 2037 of the name, the
    // remaining 963 and the LF make a second piece that matches no prefix.
    const std::string longName = Repeat('n', 3000);
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT hr;
        std::string mailFrom, heloName;
        std::vector<std::string> recipients;
        // Counts the line ends too: "MAIL FROM: a@x" and its LF are 15 bytes, and the empty line
        // makes 16; "RCPT TO: b@y" and "DATA" with theirs are 13 + 5 = 18. Without a last LF it is
        // 15 + 12 = 27.
        DWORD position;
    } cases[] = {
        {"an empty line ends the envelope",
         "MAIL FROM: a@x\n\nSubject: hi\n",
         S_OK,
         "a@x",
         "",
         {},
         16},
        {"DATA ends it", "RCPT TO: b@y\nDATA\nSubject: hi\n", S_OK, "", "", {"b@y"}, 18},
        {"the end of the file ends it",
         "MAIL FROM: a@x\nRCPT TO: b@y",
         S_OK,
         "a@x",
         "",
         {"b@y"},
         27},
        {"an unknown line puts the pointer back to the start",
         "MAIL FROM: a@x\nSubject: hi\n",
         kUnknownEnvelopeLine,
         "a@x",
         "",
         {},
         0},
        // 2047 bytes of the line, then the rest of it read as a line of its own.
        {"a long line comes in pieces",
         "HELONAME: " + longName + "\nDATA\n",
         kUnknownEnvelopeLine,
         "",
         longName.substr(0, 2047 - 10),
         {},
         0},
    };
    for (const auto& c : cases) {
        FileParse p = ParseFile(c.bytes);
        EXPECT_EQ(p.hr, c.hr) << c.what;
        EXPECT_EQ(p.mailFrom, c.mailFrom) << c.what;
        EXPECT_EQ(p.heloName, c.heloName) << c.what;
        EXPECT_EQ(p.recipients, c.recipients) << c.what;
        // Covers the cases where the pointer rests just behind the last line read as well as those
        // where it returns to 0.
        EXPECT_EQ(p.position, c.position) << c.what;
    }
}

// ---- The bridge's exports ----------------------------------------------------------

std::vector<std::string>& Journal() {
    static std::vector<std::string> j;
    return j;
}
// Has the plain function type the fakes store. Both get this one function, so the calls of the two
// libraries land in one list and their order across libraries can be checked.
void Append(const char* call) {
    Journal().push_back(call);
}

// The engine subset the engine host hands over, with a text or a failure.
class FilterSubset final : public ISpamEngineSubset {
public:
    std::u16string text;
    // Makes the getter succeed with a null string, which is a different case from an empty text:
    // the bridge then holds no setting at all.
    bool null = false;
    // A value other than S_OK is returned before the out pointer is touched.
    HRESULT fail = S_OK;
    // Hands out the object without counting a reference, which fits the fixed counts below.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ISpamEngineSubset) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the object lives on the test's stack: no Release may delete
    // it, and the test must keep it alive while the bridge uses it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT getFilterSetting(BSTR* out) override {
        // On success the string is newly allocated and belongs to the caller.
        if (fail != S_OK) return fail;
        *out = null ? nullptr : SysAllocStringLen(text.data(), UINT(text.size()));
        return S_OK;
    }
};

// Drives the bridge through its exported functions as a loaded library. Load must come first, as
// it fills the export pointers; Hooks fills those of the fakes, and Start joins a successful init
// with Hooks and an empty journal. What the fakes received then comes back through Journal and
// Last.
class SpamEngineBridge : public ::testing::Test {
protected:
    // A folder holding the bridge (through a link to the build's), the libraries it
    // needs, and the stand-ins under the anti-spam libraries' names.
    void Load(const char* filterFake = "libspambridge_fake_spamfilter.so") {
        const std::string bin = platform::testing::BinDir();
        // ctest runs every case in a process of its own: the bridge is process-wide.
        static int loads = 0;
        // A number per Load keeps the folders apart, since making a link fails where the name is
        // already taken.
        folder_ = platform::testing::TestRoot() + "/engine" + std::to_string(++loads);
        fs::create_directories(folder_);
        for (auto& e : fs::directory_iterator(bin)) {
            std::string name = e.path().filename().string();
            if (e.path().extension() != ".so" || name == "libexchange_tvgif.so" ||
                name == "libspamfilter.so")
                continue;
            fs::create_symlink(e.path(), folder_ + "/" + name);
        }
        const std::string fakes = TVG_SPAMBRIDGE_FAKES;
        fs::create_symlink(fakes + "/libspambridge_fake_tvgif.so",
                           folder_ + "/libexchange_tvgif.so");
        // The name the bridge loads stays the same whichever fake is behind it, so a test can put
        // an unsuitable library there.
        fs::create_symlink(fakes + "/" + filterFake, folder_ + "/libspamfilter.so");

        // Loaded through the link in this folder, because the bridge looks for its two libraries
        // beside its own module path.
        lib_ = LoadLibraryW(platform::FromHostPath(folder_ + "/libSpamEngineBridge.so").c_str());
        ASSERT_NE(lib_, nullptr);
        // Takes the pointer by reference and casts to its own type. A failed ASSERT leaves the
        // lambda, not Load, so the exports after a missing one are still bound and reported.
        auto bind = [&](auto& fn, const char* name) {
            fn =
                reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(lib_, name));
            ASSERT_NE(reinterpret_cast<void*>(fn), nullptr) << name;
        };
        bind(init, "init");
        bind(shutdown, "shutdown");
        bind(getSubsets, "getSubsets");
        bind(setSubset, "setSubset");
        bind(reloadBases, "reloadBases");
        bind(processMem, "processMem");
        bind(processStream, "processStream");
        bind(checkFileW, "checkFileW");
        bind(checkFileA, "checkFileA");
        // These two share one signature, so a single loop binds them, choosing the name by the
        // address of the member.
        for (auto* f : {&waitInit, &cancel})
            *f = reinterpret_cast<engineapi::WaitInitFn>(
                GetProcAddress(lib_, f == &waitInit ? "waitInit" : "cancelCurrentTask"));
        for (auto* f : {&getEngineName, &getStatus, &getStats})
            *f = reinterpret_cast<engineapi::GetStatusFn>(GetProcAddress(
                lib_, f == &getEngineName ? "getEngineName"
                                          : (f == &getStatus ? "getStatus" : "getStats")));
    }

    // Binds the hooks of the stand-ins the bridge loaded (after init).
    void Hooks() {
        // Loading the same path again yields the module the bridge uses, and so the same globals.
        // It also takes a reference of its own: the hooks and the answers set through them survive
        // the bridge's FreeLibrary in shutdown.
        tvgif_ = LoadLibraryW(platform::FromHostPath(folder_ + "/libexchange_tvgif.so").c_str());
        filter_ = LoadLibraryW(platform::FromHostPath(folder_ + "/libspamfilter.so").c_str());
        ASSERT_NE(tvgif_, nullptr);
        ASSERT_NE(filter_, nullptr);
        // Each fake keeps its own journal pointer, so both have to be set.
        reinterpret_cast<FakeSetJournalFn>(GetProcAddress(tvgif_, "fake_set_journal"))(Append);
        reinterpret_cast<FakeSetJournalFn>(GetProcAddress(filter_, "fake_set_journal"))(Append);
        // The answers are kept per library too: a name given to the other library's hook has no
        // effect. ExchASIf names go through tvgifFail, ExchASFilter names through filterFail.
        tvgifFail = reinterpret_cast<FakeFailFn>(GetProcAddress(tvgif_, "fake_fail"));
        filterFail = reinterpret_cast<FakeFailFn>(GetProcAddress(filter_, "fake_fail"));
        setStatus = reinterpret_cast<FakeSetStatusFn>(GetProcAddress(filter_, "fake_set_status"));
        setVerdict =
            reinterpret_cast<FakeSetVerdictFn>(GetProcAddress(filter_, "fake_set_verdict"));
        last = reinterpret_cast<FakeLastFn>(GetProcAddress(filter_, "fake_last"));
    }

    void Start() {
        // A failure returns from Start before the hooks are bound, and their pointers must not be
        // called then. The calls of this first init are not journaled, as the journal is set
        // afterwards.
        ASSERT_EQ(init(), 0);
        Hooks();
        Journal().clear();
    }

    struct Result {
        int rc;
        // Whether a record came back, which a failed check may or may not hand out.
        bool record;
        DWORD context, status, verdict;
    };
    // Takes over the record: copies its fields and frees it with CoTaskMemFree, the counterpart of
    // the bridge's CoTaskMemAlloc. Without a record the three fields are 0.
    static Result Take(int rc, ScanResultT* r) {
        Result out{rc, r != nullptr, 0, 0, 0};
        if (r) {
            out.context = r->dwContext;
            out.status = r->dwStatus;
            out.verdict = r->dwVerdict;
            // The bridge leaves the name null, so there is no string to free with the record.
            EXPECT_EQ(r->bsObjectName, nullptr);
            CoTaskMemFree(r);
        }
        return out;
    }
    Result Mem(const std::string& bytes, DWORD context = 41, DWORD limit = 30000) {
        ScanResultT* r = nullptr;
        // The call stands in a statement of its own because r is read only after it has been set;
        // within one argument list the order would be open. The 7 and 8 go to parameters the
        // bridge ignores.
        int rc = processMem(DWORD(bytes.size()), bytes.data(), 7, 8, context, limit, &r);
        return Take(rc, r);
    }
    // A copy of what the latest filter call received. A check that ends before the filter is
    // called leaves the previous record here.
    FakeCheck Last() {
        FakeCheck c;
        last(&c);
        return c;
    }

    std::string folder_;
    HMODULE lib_ = nullptr, tvgif_ = nullptr, filter_ = nullptr;
    // Without a value until Load has bound them; the fakes' pointers further down need Hooks.
    engineapi::InitFn init;
    engineapi::ShutdownFn shutdown;
    engineapi::GetSubsetsFn getSubsets;
    engineapi::SetSubsetFn setSubset;
    engineapi::ReloadBasesFn reloadBases;
    engineapi::ProcessMemFn processMem;
    engineapi::ProcessStreamFn processStream;
    engineapi::CheckFileWFn checkFileW;
    engineapi::CheckFileAFn checkFileA;
    engineapi::WaitInitFn waitInit, cancel;
    engineapi::GetStatusFn getEngineName, getStatus, getStats;
    FakeFailFn tvgifFail, filterFail;
    FakeSetStatusFn setStatus;
    FakeSetVerdictFn setVerdict;
    FakeLastFn last;
};

// Before init the checks stop at the ready flag, ahead of allocating a record, so r has to stay
// null.
TEST_F(SpamEngineBridge, ExportsAnswerBeforeInitWithoutTouchingTheLibraries) {
    Load();
    std::string msg = "DATA\nhello\n";
    ScanResultT* r = nullptr;
    EXPECT_EQ(processMem(DWORD(msg.size()), msg.data(), 0, 0, 1, 100, &r), E_UNEXPECTED);
    EXPECT_EQ(r, nullptr);
    platform::ComPtr<IStream> stream;
    ASSERT_EQ(platform::CreateMemoryStream(msg.data(), msg.size(), stream.put()), S_OK);
    EXPECT_EQ(processStream(stream.get(), 1, 100, &r), E_UNEXPECTED);
    EXPECT_EQ(checkFileW(u"C:\\nothing.eml", 1, 100, &r), E_UNEXPECTED);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(reloadBases(), E_UNEXPECTED);
    EXPECT_EQ(shutdown(), E_UNEXPECTED);
    // Null arguments come first, whatever the state.
    EXPECT_EQ(processMem(1, nullptr, 0, 0, 1, 100, &r), E_INVALIDARG);
    EXPECT_EQ(processMem(1, "x", 0, 0, 1, 100, nullptr), E_INVALIDARG);
    EXPECT_EQ(checkFileA(nullptr, 1, 100, &r), E_INVALIDARG);

    // The subset is handed over before the engine starts (the engine host's order).
    FilterSubset subset;
    subset.text = u"rspamd=127.0.0.1:1";
    // Works without init, because applying the subset only stores the text; the first check after
    // the start picks it up.
    EXPECT_EQ(setSubset(kSpamEngineSubsetId, &subset), 0);
    // An id other than the bridge's own is refused, although the object itself would do.
    EXPECT_EQ(setSubset(1001, &subset), E_FAIL);
    platform::ComPtr<IStream> other;
    ASSERT_EQ(platform::CreateMemoryStream("", 0, other.put()), S_OK);
    // A stream is a valid IUnknown but does not offer the subset interface, so the refusal comes
    // from QueryInterface.
    EXPECT_EQ(setSubset(kSpamEngineSubsetId, other.get()), E_NOINTERFACE);
    EXPECT_EQ(setSubset(kSpamEngineSubsetId, nullptr), E_POINTER);

    DWORD ids[2] = {0, 0}, count = 5;
    // The first call asks for the size: count goes from 5 to 1 and ids is left alone. The second,
    // with count now 1, answers 0 and fills in the id.
    EXPECT_EQ(getSubsets(ids, &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(getSubsets(ids, &count), 0);
    EXPECT_EQ(ids[0], 1002u);
    EXPECT_EQ(getSubsets(ids, nullptr), -1);
    EXPECT_EQ(getSubsets(nullptr, &count), -1);
    EXPECT_EQ(waitInit(), -1);
    EXPECT_EQ(cancel(), -1);
    EXPECT_EQ(getEngineName(nullptr), -1);
    EXPECT_EQ(getStatus(nullptr), -1);
    EXPECT_EQ(getStats(nullptr), -1);
}

// The order matters because the log must be open around the engine's calls, and the engine is
// released before the interface library under it.
TEST_F(SpamEngineBridge, StartAndStopCallTheLibrariesInOrder) {
    Load();
    Start();
    ASSERT_EQ(reloadBases(), 0);
    EXPECT_EQ(Journal(),
              (std::vector<std::string>{"ExchASIf_OpenSyslog", "ExchASFilter_EngineReinit",
                                        "ExchASIf_CloseSyslog"}));
    filterFail("ExchASFilter_EngineReinit", E_ACCESSDENIED);
    // The engine's result comes back unchanged, not replaced by that of closing the log.
    EXPECT_EQ(reloadBases(), E_ACCESSDENIED);
    filterFail("ExchASFilter_EngineReinit", 0);

    // A failing release keeps both libraries loaded and the engine callable.
    Journal().clear();
    // The bridge clears its ready flag only after this release succeeds.
    tvgifFail("ExchASIf_Release", E_OUTOFMEMORY);
    EXPECT_EQ(shutdown(), E_OUTOFMEMORY);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"ExchASFilter_EngineRelease",
                                                   "ExchASIf_CloseSyslog", "ExchASIf_Release"}));
    // Still answered by the engine: after the failed shutdown the flag is set and the bound
    // functions stay in use.
    EXPECT_EQ(reloadBases(), 0);
    tvgifFail("ExchASIf_Release", 0);
    // A positive code, thus no failure, and unlike the 0 of ExchASIf_Release, so the next check
    // shows which of the two results is returned.
    filterFail("ExchASFilter_EngineRelease", 0x12);
    EXPECT_EQ(shutdown(), 0x12);  // the engine release's result
    // The flag is down after a shutdown that went through, even though the engine's release
    // answered a nonzero code.
    EXPECT_EQ(reloadBases(), E_UNEXPECTED);
    EXPECT_EQ(shutdown(), E_UNEXPECTED);

    // Started again, in the documented order.
    filterFail("ExchASFilter_EngineRelease", 0);
    // The fakes stayed loaded through the references taken in Hooks and still hold the journal, so
    // this init is recorded.
    Journal().clear();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(Journal(),
              (std::vector<std::string>{"ExchASIf_Init", "ExchASIf_OpenSyslog",
                                        "ExchASIf_ReloadPort", "ExchASFilter_EngineInit"}));
}

TEST_F(SpamEngineBridge, InitFailsWithAnHresultWhenAFunctionIsMissing) {
    // A library without the filter's functions under the filter's name.
    Load("libspambridge_fake_tvgif.so");
    // Both libraries load and the five interface functions bind; the first filter function,
    // ExchASFilter_EngineInit, is the one not found.
    int rc = init();
    EXPECT_EQ(rc, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    // The Win32 error has to be wrapped, since the bare code is positive and a caller testing for
    // a negative result would take it for success.
    EXPECT_LT(rc, 0);
    std::string msg = "DATA\nhi\n";
    ScanResultT* r = nullptr;
    // The ready flag is set as the last step of init, so a start that broke off earlier leaves
    // checks refused.
    EXPECT_EQ(processMem(DWORD(msg.size()), msg.data(), 0, 0, 1, 100, &r), E_UNEXPECTED);
    EXPECT_EQ(r, nullptr);
}

TEST_F(SpamEngineBridge, InitFailsWithAnHresultWhenALibraryOrItsStartFails) {
    Load();
    // Only the second library is taken away; the first has been loaded by the time init fails.
    fs::remove(folder_ + "/libspamfilter.so");
    int rc = init();
    EXPECT_EQ(rc, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_LT(rc, 0);

    fs::create_symlink(std::string(TVG_SPAMBRIDGE_FAKES) + "/libspambridge_fake_spamfilter.so",
                       folder_ + "/libspamfilter.so");
    // Possible without a finished init: the filter is loaded here by the test, and the bridge's
    // next init gets that same module with the answers set below.
    Hooks();
    // The failures follow the order of init's steps, and each is undone before the next is set, so
    // init gets one step further each time.
    tvgifFail("ExchASIf_Init", E_ACCESSDENIED);
    EXPECT_EQ(init(), E_ACCESSDENIED);
    tvgifFail("ExchASIf_Init", 0);
    tvgifFail("ExchASIf_ReloadPort", E_POINTER);
    EXPECT_EQ(init(), E_POINTER);
    tvgifFail("ExchASIf_ReloadPort", 0);
    filterFail("ExchASFilter_EngineInit", E_OUTOFMEMORY);
    EXPECT_EQ(init(), E_OUTOFMEMORY);
    std::string msg = "DATA\nhi\n";
    ScanResultT* r = nullptr;
    EXPECT_EQ(processMem(DWORD(msg.size()), msg.data(), 0, 0, 1, 100, &r), E_UNEXPECTED);
    filterFail("ExchASFilter_EngineInit", 0);
    // Earlier broken starts leave nothing that keeps a later one from succeeding.
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(Mem(msg).rc, 0);
}

TEST_F(SpamEngineBridge, OneCheckHandsTheFilterTheOptionsTheEnvelopeAndTheWholeMessage) {
    Load();
    FilterSubset subset;
    subset.text = u"rspamd=127.0.0.1:11999; reject=12";
    // Set before the start, as the engine host does.
    ASSERT_EQ(setSubset(kSpamEngineSubsetId, &subset), 0);
    Start();
    setVerdict(kSpamVerdictSpam);

    const std::string message =
        "helo: 10.0.0.1\r\nHELONAME:  relay1 \r\nMAIL FROM: <a@x.example>\r\nRCPT TO: b@y\r\n"
        "RCPT TO: c@y\r\nRCPT TO: d@y\r\ndata\r\nSubject: hi\r\n\r\nbody\r\n";
    // The largest time limit, to show that the fifth is a plain unsigned division: 0xFFFFFFFF / 5
    // = 0x33333333.
    Result r = Mem(message, 41, 0xFFFFFFFF);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.context, 41u);
    EXPECT_EQ(r.status, DWORD(sresultAvClean));
    EXPECT_EQ(r.verdict, 9u);
    // No ExchASFilter_EngineStart appears, because the fake reports a running engine. The log
    // closes after the filter has answered.
    EXPECT_EQ(Journal(),
              (std::vector<std::string>{"ExchASIf_OpenSyslog", "ExchASFilter_EngineQueryStatus",
                                        "ExchASFilter_IsSpamMem", "ExchASIf_CloseSyslog"}));
    FakeCheck c = Last();
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_EQ(c.setting, u"rspamd=127.0.0.1:11999; reject=12");
    EXPECT_EQ(c.limit, 0xFFFFFFFFu);
    EXPECT_EQ(c.fifth, 0x33333333u);
    // The bridge presets the verdict, so a filter that writes none can be told from one that does.
    EXPECT_EQ(c.verdictIn, kSpamVerdictUnset);
    ASSERT_TRUE(c.hasEnvelope);
    EXPECT_EQ(c.address, DWORD(inet_addr("10.0.0.1")));
    EXPECT_EQ(c.heloName, "relay1");
    EXPECT_EQ(c.mailFrom, "<a@x.example>");
    EXPECT_EQ(c.recipients, (std::vector<std::string>{"b@y", "c@y", "d@y"}));
    EXPECT_EQ(c.zeros, (std::vector<DWORD>{0, 0, 0}));
    // The envelope lines are part of what the filter gets; reading them does not strip them from
    // the message.
    EXPECT_EQ(c.message, message);

    // A header line before DATA: no envelope, and the filter's answer still counts.
    setVerdict(kSpamVerdictFormal);
    r = Mem("MAIL FROM: a@x\nSubject: hi\nDATA\nbody\n", 42, 1000);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.verdict, 1u);
    c = Last();
    // The unknown line makes the parser fail, and the bridge then passes a null envelope instead
    // of the sender it had read.
    EXPECT_FALSE(c.hasEnvelope);
    EXPECT_EQ(c.fifth, 200u);

    // No LF at all: an empty envelope, the address inet_addr gives for an empty text.
    r = Mem("just text", 43, 1000);
    c = Last();
    // An empty envelope is still a block, unlike the null of the case before.
    ASSERT_TRUE(c.hasEnvelope);
    EXPECT_EQ(c.address, 0xFFFFFFFFu);
    EXPECT_EQ(c.heloName, "");
    EXPECT_TRUE(c.recipients.empty());

    // An empty setting passes as none.
    subset.text.clear();
    ASSERT_EQ(setSubset(kSpamEngineSubsetId, &subset), 0);
    Mem("DATA\nx\n");
    EXPECT_FALSE(Last().hasSetting);
    subset.text = u"rspamd=127.0.0.1:2";
    ASSERT_EQ(setSubset(kSpamEngineSubsetId, &subset), 0);
    // A getter that fails leaves the setting in use.
    subset.fail = E_OUTOFMEMORY;
    // The getter's own failure code is passed on.
    EXPECT_EQ(setSubset(kSpamEngineSubsetId, &subset), E_OUTOFMEMORY);
    Mem("DATA\nx\n");
    EXPECT_EQ(Last().setting, u"rspamd=127.0.0.1:2");
    subset.fail = S_OK;
    subset.null = true;
    ASSERT_EQ(setSubset(kSpamEngineSubsetId, &subset), 0);
    Mem("DATA\nx\n");
    // A null text replaces the stored setting with none, where the failed getter above kept it.
    EXPECT_FALSE(Last().hasSetting);
}

TEST_F(SpamEngineBridge, FailedChecksLeaveAZeroedRecord) {
    Load();
    Start();
    struct Case {
        const char* what;
        int status;    // what the engine's status says
        int startRc;   // ExchASFilter_EngineStart
        int filterRc;  // ExchASFilter_IsSpamMem
        int verdict;   // written by the filter on success
        int rc;        // the check's result
        // As numbers: 1 is what a check that went through leaves in the status, 0 what a failed
        // one does.
        DWORD wantStatus, wantVerdict;
        std::vector<std::string> calls;
    } cases[] = {
        {"a stopped engine is started first",
         kSpamEngineNotStarted,
         0,
         0,
         5,
         0,
         1,
         5,
         {"ExchASIf_OpenSyslog", "ExchASFilter_EngineQueryStatus", "ExchASFilter_EngineStart",
          "ExchASFilter_IsSpamMem", "ExchASIf_CloseSyslog"}},
        {"an engine that cannot start fails the check",
         kSpamEngineNotAnswering,
         E_ACCESSDENIED,
         0,
         5,
         E_FAIL,
         0,
         0,
         {"ExchASIf_OpenSyslog", "ExchASFilter_EngineQueryStatus", "ExchASFilter_EngineStart",
          "ExchASIf_CloseSyslog"}},
        {"the filter's failure is the check's",
         kSpamEngineRunning,
         0,
         TVG_HR(0x800705B4),
         5,
         TVG_HR(0x800705B4),
         0,
         0,
         {"ExchASIf_OpenSyslog", "ExchASFilter_EngineQueryStatus", "ExchASFilter_IsSpamMem",
          "ExchASIf_CloseSyslog"}},
        {"a filter that writes no verdict",
         kSpamEngineRunning,
         0,
         0,
         -100,
         0,
         1,
         DWORD(kSpamVerdictUnset),
         {"ExchASIf_OpenSyslog", "ExchASFilter_EngineQueryStatus", "ExchASFilter_IsSpamMem",
          "ExchASIf_CloseSyslog"}},
    };
    for (const auto& c : cases) {
        // The fakes keep their answers from one case to the next, so all four are set again each
        // time.
        setStatus(c.status);
        filterFail("ExchASFilter_EngineStart", c.startRc);
        filterFail("ExchASFilter_IsSpamMem", c.filterRc);
        setVerdict(c.verdict);
        Journal().clear();
        Result r = Mem("MAIL FROM: a@x\nDATA\nhello\n", 77);
        // A start refused with E_ACCESSDENIED comes back as E_FAIL, as the bridge learns only
        // whether the start worked; the filter's own failure is returned as it is.
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_TRUE(r.record) << c.what;
        // Failing a record resets its status and verdict but leaves the context, so the host can
        // still match it to its check.
        EXPECT_EQ(r.context, 77u) << c.what;
        EXPECT_EQ(r.status, c.wantStatus) << c.what;
        EXPECT_EQ(r.verdict, c.wantVerdict) << c.what;
        // The log is closed in the failing cases too.
        EXPECT_EQ(Journal(), c.calls) << c.what;
    }
}

// A stream that reads in small pieces and may fail after some bytes.
class PieceStream : public platform::ComObject<PieceStream, platform::StreamBase> {
public:
    std::string bytes;
    std::size_t pos = 0;
    // Checked at the start of a read, so a piece begun before this position is still delivered
    // whole.
    std::size_t failAfter = std::string::npos;
    HRESULT Read(void* out, ULONG n, ULONG* got) override {
        if (pos >= failAfter) return E_ACCESSDENIED;
        // Gives at most 5 bytes a call, less than either reader asks for, so both must cope with
        // short reads. At the end this is 0 with S_OK. It relies on pos not being past the end.
        ULONG take = ULONG(std::min<std::size_t>({n, bytes.size() - pos, 5}));
        std::memcpy(out, bytes.data() + pos, take);
        pos += take;
        if (got) *got = take;
        return S_OK;
    }
    // Ignores failAfter, so the bridge can rewind after a failed read.
    HRESULT Seek(LARGE_INTEGER d, DWORD origin, ULARGE_INTEGER* now) override {
        std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                            : origin == STREAM_SEEK_END ? std::int64_t(bytes.size())
                                                        : std::int64_t(pos);
        pos = std::size_t(base + d.QuadPart);
        if (now) now->QuadPart = pos;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
};

TEST_F(SpamEngineBridge, StreamAndFileChecksReadTheirSourcesWhole) {
    Load();
    Start();
    setVerdict(kSpamVerdictObscene);
    const std::string message =
        "HELO: 192.0.2.1\nMAIL FROM: a@x\nRCPT TO: b@y\nDATA\nSubject: s\n\nbody\n";

    platform::ComPtr<PieceStream> stream;
    ASSERT_EQ(PieceStream::CreateObject(stream.put()), S_OK);
    stream->bytes = message;
    stream->pos = 9;  // the bridge reads from the start whatever the position
    ScanResultT* r = nullptr;
    int rc = processStream(stream.get(), 5, 1000, &r);
    Result res = Take(rc, r);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.verdict, 3u);
    FakeCheck c = Last();
    EXPECT_EQ(c.kind, "stream");
    // Equality shows the rewind: the bridge had already consumed the head, and without going back
    // the filter would miss it.
    EXPECT_EQ(c.message, message);
    EXPECT_EQ(c.recipients, (std::vector<std::string>{"b@y"}));
    EXPECT_EQ(c.address, DWORD(inet_addr("192.0.2.1")));
    ASSERT_FALSE(c.readResults.empty());
    // The callback's 1 is the regular end of the stream.
    EXPECT_EQ(c.readResults.back(), 1);

    // A stream that fails partway: the filter sees the failure, not an end.
    stream->failAfter = 20;
    r = nullptr;
    // With failAfter at 20, four pieces of 5 bytes arrive and the fifth read fails. That is the
    // HELO line and "MAIL", so no line has ended the envelope yet.
    rc = processStream(stream.get(), 5, 1000, &r);
    Take(rc, r);
    c = Last();
    EXPECT_FALSE(c.hasEnvelope);  // the bridge could not copy it either
    ASSERT_FALSE(c.readResults.empty());
    EXPECT_EQ(c.readResults.back(), E_ACCESSDENIED);

    // The bridge reads the head up to the line that ends the envelope, not the whole
    // message: one that fails only behind its DATA line still has its envelope, and
    // the filter still sees the failure.
    stream->failAfter = message.find("Subject") + 3;
    r = nullptr;
    // "Subject" starts at byte 49, so the limit is 52. The bridge stops after 50 bytes, which
    // include the whole DATA line; the filter goes on, gets the piece from 50 to 55 and then the
    // failure.
    rc = processStream(stream.get(), 5, 1000, &r);
    Take(rc, r);
    c = Last();
    EXPECT_TRUE(c.hasEnvelope);
    EXPECT_EQ(c.mailFrom, "a@x");
    EXPECT_EQ(c.recipients, (std::vector<std::string>{"b@y"}));
    ASSERT_FALSE(c.readResults.empty());
    EXPECT_EQ(c.readResults.back(), E_ACCESSDENIED);
    stream->failAfter = std::string::npos;

    // A file: the envelope from the bridge's own reading, the path for the filter.
    std::string path = platform::testing::WriteFile("mail/one.eml", message);
    std::u16string wide = platform::FromHostPath(path);
    r = nullptr;
    rc = checkFileW(wide.c_str(), 6, 1000, &r);
    res = Take(rc, r);
    EXPECT_EQ(res.rc, 0);
    c = Last();
    EXPECT_EQ(c.kind, "file");
    // The fake stores the path in place of the message; narrowing the wide path the same way makes
    // the two comparable while it is ASCII.
    EXPECT_EQ(c.message, std::string(wide.begin(), wide.end()));
    // Comes from the bridge's own reading, as the fake does not open the file.
    EXPECT_EQ(c.mailFrom, "a@x");

    std::string ansi(wide.begin(), wide.end());
    r = nullptr;
    rc = checkFileA(ansi.c_str(), 7, 1000, &r);
    res = Take(rc, r);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.context, 7u);
    // The narrow form converts the path and goes through the wide one, so the filter sees the same
    // kind of call.
    EXPECT_EQ(Last().kind, "file");

    // A file that cannot be opened: the record comes back, zeroed, with E_FAIL.
    Journal().clear();
    r = nullptr;
    rc = checkFileW(u"C:\\no\\such.eml", 8, 1000, &r);
    res = Take(rc, r);
    EXPECT_EQ(res.rc, E_FAIL);
    // The record is allocated before the file is opened, so there is one even here.
    EXPECT_TRUE(res.record);
    EXPECT_EQ(res.verdict, 0u);
    // The open comes before the log and the engine's status, so neither library is called.
    EXPECT_TRUE(Journal().empty());
}

}  // namespace
