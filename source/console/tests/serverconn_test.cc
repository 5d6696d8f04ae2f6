// The server connection and the server nodes against a service object of the test's
// own, registered as this process's Watchdog class: connecting, the interfaces it
// hands out, the question a failed connection asks and what its answer leaves in the
// console document; the Add-server dialog and removing a server.
#include "console/serverconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "answerboxes.h"
#include "console/addserver.h"
#include "console/componentdata.h"
#include "console/consoleres.h"
#include "console/document.h"
#include "console/errortext.h"
#include "console/rootnode.h"
#include "console/taskenum.h"
#include "fakeconsole.h"
#include "fakewatchdog.h"
#include "platform/com.h"
#include "platform/computer.h"
#include "platform/stream.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"

namespace {

using namespace console;
using consoletest::AnswerBoxes;
using consoletest::FakeConsole;
using consoletest::FakeService;
using platform::ComPtr;

// The least configuration object a connection can be given: it can be handed out, held and
// released, but each request made of it fails with E_NOTIMPL. These tests care about who holds the
// interface, not about settings.
class TestCfgMgr : public platform::ComObject<TestCfgMgr, ICfgMgr> {
public:
    // Counts in the fake service's own counter, so a configuration reference that is never
    // released shows up in the same check for zero as a leaked service object.
    TestCfgMgr() { ++FakeService::liveObjects; }
    ~TestCfgMgr() override { --FakeService::liveObjects; }
    HRESULT RequestObject(BSTR, REFIID, BOOL, IUnknown** section, FILETIME*) override {
        // The caller's pointer is cleared even though the call fails, so nobody releases an
        // uninitialised one.
        if (section) *section = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

class ServerConnection : public ::testing::Test {
protected:
    // Builds a console and an initialised snap-in but leaves the service off. A test that needs it
    // calls StartService, and one that does not sees the class as unregistered.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // These settings are static and outlive a test, and some tests change them, so each test
        // starts by setting them again.
        FakeService::interfaceVersion = 1;
        FakeService::productKind = 2;
        // Each call makes a new object and passes its reference to the caller. On failure the out
        // pointer is left alone and the error is returned.
        FakeService::config = [](IUnknown** out) {
            TestCfgMgr* cfg = nullptr;
            HRESULT hr = TestCfgMgr::CreateObject(&cfg);
            if (SUCCEEDED(hr)) *out = static_cast<ICfgMgr*>(cfg);
            return hr;
        };
        ASSERT_EQ(FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(TVGComponentData::CreateObject(&m_data), S_OK);
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
        ComPtr<IDataObject> root;
        ASSERT_EQ(m_data->QueryDataObject(0, CCT_SCOPE, root.put()), S_OK);
        // Expands the root the way the console would, with 7 as its scope item id, so that servers
        // added later have an expanded parent to appear under.
        m_data->Notify(root.get(), MMCN_EXPAND, TRUE, 7);
    }
    void TearDown() override {
        // The service is revoked first, then the snap-in lets go of its connections. Only after
        // that can the counter be expected to be zero, which makes this a leak check for every
        // test of the fixture.
        StopService();
        m_data->Destroy();
        m_data->Release();
        m_console->Release();
        CoUninitialize();
        EXPECT_EQ(FakeService::liveObjects, 0);
    }
    void StartService() {
        platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
        ASSERT_EQ(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory), S_OK);
        // Registered as a local server although it lives in this process, so the connection finds
        // it by its class id as it would find the real service. Multiple use lets one registration
        // serve several connections.
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The registration holds its own reference to the factory, so the one from creation is
        // given back here.
        factory->Release();
    }
    void StopService() {
        // The cookie is zeroed as it is used, so a second call does nothing. Tests may therefore
        // stop the service themselves before TearDown does it again.
        if (m_cookie) CoRevokeClassObject(std::exchange(m_cookie, 0));
    }
    // Asks a connection of its own for the name of this machine, so the expected texts hold on
    // whatever computer runs the tests.
    static std::u16string ComputerName() {
        CServerConnection local;
        local.SetServerName(nullptr);
        return local.GetHostName();
    }
    // Builds the question a failed connection should ask. The template has two %ls places: the
    // first replacement takes the server name, and the second search then finds the place for the
    // error text. A template with fewer places makes replace throw out_of_range.
    std::u16string Expected(UINT id, HRESULT hr) {
        std::u16string text = LoadConsoleString(id);
        std::u16string name = ComputerName() + u" (localhost)";
        text.replace(text.find(u"%ls"), 3, name);
        text.replace(text.find(u"%ls"), 3, StandardMessage(hr));
        return text;
    }
    FakeConsole* m_console = nullptr;
    TVGComponentData* m_data = nullptr;
    DWORD m_cookie = 0;
};

TEST_F(ServerConnection, NamesAndTheLocalServer) {
    struct Case {
        const char16_t* name;
        const char16_t* stored;
        bool local;
    };
    // A null and an empty name both become localhost. LocalHost shows that the comparison ignores
    // case while the spelling given is kept, and the last case shows that a port stays part of the
    // stored name.
    for (const Case& c : {Case{nullptr, u"localhost", true}, Case{u"", u"localhost", true},
                          Case{u"LocalHost", u"LocalHost", true}, Case{u"MAIL1", u"MAIL1", false},
                          Case{u"mail.example.org:4433", u"mail.example.org:4433", false}}) {
        CServerConnection connection;
        EXPECT_EQ(connection.GetServerName(), nullptr);
        EXPECT_TRUE(connection.IsLocalHost());  // no name yet
        connection.SetServerName(c.name);
        EXPECT_EQ(std::u16string(connection.GetServerName()), c.stored);
        EXPECT_EQ(connection.IsLocalHost(), c.local) << platform::ToUtf8(c.stored);
        if (c.local) {
            EXPECT_FALSE(connection.GetHostName().empty());
            // For the local server the host name is the machine's real one; localhost appears only
            // in brackets behind it in the display name.
            EXPECT_NE(connection.GetHostName(), u"localhost");
            EXPECT_EQ(connection.GetDisplayName(), connection.GetHostName() + u" (localhost)");
        } else {
            EXPECT_EQ(connection.GetDisplayName(), c.stored);
        }
    }
}

TEST_F(ServerConnection, ConnectsHandsOutTheInterfacesAndLetsGo) {
    StartService();
    CServerConnection connection;
    connection.SetOwner(m_data);
    // Without a name nothing is tried and nothing asked.
    {
        AnswerBoxes boxes(IDNO);
        // Starts as true, and stays true only if Connect leaves the flag alone when it has no name
        // to work with.
        bool retry = true;
        EXPECT_EQ(connection.Connect(&retry), E_UNEXPECTED);
        EXPECT_TRUE(retry);
        EXPECT_TRUE(boxes.texts.empty());
    }
    connection.SetServerName(u"localhost");
    // The stored kind is 1 and the fake service reports 2, so the checks below can tell which of
    // the two is being returned.
    connection.SetStoredKind(1);
    EXPECT_EQ(connection.GetProductKind(), 1u);
    // Without a connection the getter throws instead of returning null, so callers need not test
    // the pointer but must be ready for ComError.
    EXPECT_THROW(connection.GetWatchdog(), ComError);
    ASSERT_EQ(connection.Connect(nullptr), S_OK);
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_EQ(connection.GetProductKind(), 2u);  // the service's, not the stored one
    auto watchdog = connection.GetWatchdog();
    ASSERT_TRUE(watchdog);
    EXPECT_EQ(watchdog->NoOp(0), S_OK);
    EXPECT_TRUE(connection.GetCfgMgr());
    // A second thread fetches its own references.
    std::jthread other([&] {
        EXPECT_TRUE(connection.GetWatchdog());
        EXPECT_TRUE(connection.GetCfgMgr());
    });
    // Joined by hand before disconnecting: the thread uses the connection by reference, and the
    // references it fetched must be released before the objects are counted.
    other.join();
    // The test's own reference would keep the service object alive past Disconnect and spoil the
    // count of zero below.
    watchdog.reset();
    EXPECT_EQ(connection.Disconnect(), S_OK);
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(FakeService::liveObjects, 0);
    // With the service gone the kind falls back to the stored 1, so a closed server still has a
    // kind to show.
    EXPECT_EQ(connection.GetProductKind(), 1u);
    try {
        // Caught by hand because the code inside the error matters here, which EXPECT_THROW would
        // not look at.
        connection.GetCfgMgr();
        ADD_FAILURE() << "no error while closed";
    } catch (const ComError& e) {
        EXPECT_EQ(e.Error(), kNoConnection);
    }
    EXPECT_EQ(connection.Disconnect(), S_OK);  // closed: nothing to do
}

TEST_F(ServerConnection, FailuresAskWhetherToTryAtTheNextStart) {
    struct Case {
        bool serviceRunning;
        DWORD interfaceVersion;
        int answer;
        UINT textId;
        HRESULT error;
    };
    // Two ways to fail, each with its own text: no service at all, and a service whose interface
    // version lies on either side of the accepted 1. Both answers occur for each way.
    for (const Case& c : {Case{false, 1, IDYES, IDS_SERVER_UNREACHABLE, REGDB_E_CLASSNOTREG},
                          Case{false, 1, IDNO, IDS_SERVER_UNREACHABLE, REGDB_E_CLASSNOTREG},
                          Case{true, 2, IDYES, IDS_SERVER_UNSUPPORTED, E_NOINTERFACE},
                          Case{true, 0, IDNO, IDS_SERVER_UNSUPPORTED, E_NOINTERFACE}}) {
        if (c.serviceRunning) StartService();
        FakeService::interfaceVersion = c.interfaceVersion;
        CServerConnection connection;
        connection.SetOwner(m_data);
        connection.SetServerName(nullptr);
        AnswerBoxes boxes(c.answer);
        // Starts as the opposite of what is expected, so a flag that is never written fails: with
        // IDYES it begins as false and must come back true.
        bool retry = c.answer != IDYES;
        const HRESULT hr = connection.Connect(&retry);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(retry, c.answer == IDYES);
        EXPECT_FALSE(connection.IsConnected());
        EXPECT_THROW(connection.GetWatchdog(), ComError);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(hr, c.error);
        EXPECT_EQ(boxes.texts[0], Expected(c.textId, hr));
        // A starts-with test. Expected reads its text from the same resources as the code, so this
        // line alone pins the actual wording.
        EXPECT_EQ(boxes.texts[0].rfind(u"Не удается подключиться к ", 0), 0u);
        // Each case decides for itself whether the service runs, so it is stopped here. For the
        // cases that never started it the call does nothing.
        StopService();
    }
    EXPECT_EQ(FakeService::liveObjects, 0);
}

TEST_F(ServerConnection, AConnectionAlreadyOpenIsNotOpenedTwice) {
    StartService();
    CServerConnection connection;
    connection.SetServerName(nullptr);
    ASSERT_EQ(connection.Connect(nullptr), S_OK);
    // Set up only after the first connection has succeeded, so the single text counted below must
    // come from the second attempt.
    AnswerBoxes boxes(IDNO);
    // The question is asked even though the caller passes no place for the answer.
    EXPECT_EQ(connection.Connect(nullptr), E_ABORT);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], Expected(IDS_SERVER_UNREACHABLE, E_ABORT));
    // The open connection is not dropped by the refused second attempt.
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_TRUE(connection.GetWatchdog());
}

// --- The server node -----------------------------------------------------------------

// Runs the Add-server dialog with the choices given: a remote name (null: the local
// computer), the connect-now box, and OK or Cancel. Warnings shown on the way are
// answered with OK and kept.
class AddServerAnswers {
public:
    AddServerAnswers(const char16_t* remote, bool connectNow, int button,
                     int connectAnswer = IDNO) {
        // The hook runs for every modal box, the dialog itself as well as the warnings it raises.
        // It captures this object, which must therefore stay alive as long as the hook is set; the
        // destructor removes it.
        platform::ui::SetModalHook([=, this](HWND box) {
            // A box without the name field is not the Add-server dialog, so it is taken for a
            // message box and its non-empty static texts are kept as warnings.
            if (!GetDlgItem(box, IDC_ADD_NAME)) {
                for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                    char16_t cls[32] = {}, text[1024] = {};
                    GetClassNameW(c, cls, 32);
                    GetWindowTextW(c, text, 1024);
                    if (std::u16string_view(cls) == u"Static" && text[0])
                        warnings.emplace_back(text);
                }
                // Presses the chosen answer if the box has such a button and OK otherwise. With
                // the default, a yes/no question gets No and a plain warning gets OK.
                HWND answer = GetDlgItem(box, connectAnswer);
                platform::ui::Click(answer ? answer : GetDlgItem(box, IDOK));
                return;
            }
            char16_t prompt[512] = {};
            GetDlgItemTextW(box, IDC_ADD_PROMPT, prompt, 512);
            this->prompt = prompt;
            // The enabled states are read before any of the clicks below is handled, so they
            // describe the dialog as it opens.
            browseEnabled = IsWindowEnabled(GetDlgItem(box, IDC_ADD_BROWSE));
            nameEnabledAtStart = IsWindowEnabled(GetDlgItem(box, IDC_ADD_NAME));
            // The clicks run in the dialog's message loop in the order given; the name is
            // put in first, as the edit takes typing only once the remote choice enabled
            // it.
            if (remote) {
                SetDlgItemTextW(box, IDC_ADD_NAME, remote);
                platform::ui::Click(GetDlgItem(box, IDC_ADD_REMOTE));
            }
            // The box is ticked when the dialog opens, so one click clears it and no click is
            // needed to connect at once.
            if (!connectNow) platform::ui::Click(GetDlgItem(box, IDC_ADD_CONNECT_NOW));
            platform::ui::Click(GetDlgItem(box, button));
            // A refused OK leaves the dialog open: it is cancelled then.
            if (button == IDOK) platform::ui::Click(GetDlgItem(box, IDCANCEL));
        });
    }
    ~AddServerAnswers() { platform::ui::SetModalHook(nullptr); }
    std::u16string prompt;
    std::vector<std::u16string> warnings;
    // Both flags start as true while the test expects false, so a dialog that never opened cannot
    // pass.
    bool browseEnabled = true;
    bool nameEnabledAtStart = true;
};

TEST_F(ServerConnection, AddingTheLocalServerConnectsItAndTheDocumentKeepsIt) {
    StartService();
    CRootNode* root = m_data->Root();
    {
        AddServerAnswers dialog(nullptr, true, IDOK);
        EXPECT_EQ(root->Command(kAddServerCommand, m_data, true, m_console, nullptr), S_OK);
        EXPECT_EQ(dialog.prompt,
                  u"Укажите компьютер, на котором установлен\nQuorvanta Mailward для Microsoft "
                  u"Exchange Server 2003:");
        EXPECT_FALSE(dialog.nameEnabledAtStart);
        EXPECT_FALSE(dialog.browseEnabled);
        EXPECT_TRUE(dialog.warnings.empty());
    }
    ASSERT_EQ(root->Children().size(), 1u);
    auto* server = static_cast<CServerNode*>(root->Children()[0]);
    EXPECT_TRUE(server->IsConnected());
    // Image 2 stands for a connected server here, and 3 is expected once it has been disconnected.
    EXPECT_EQ(server->GetImage(), 2);
    EXPECT_EQ(server->GetDisplayName(0), ComputerName() + u" (localhost)");
    EXPECT_EQ(m_data->IsDirty(), S_OK);
    // Saved: connect at the next start; disconnected it shows the closed image again.
    ComPtr<IStream> out;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, out.put()), S_OK);
    // Saved while the server is connected. The disconnect that follows changes the node but not
    // what is already in the stream.
    m_data->Save(out.get(), TRUE);
    EXPECT_EQ(server->Command(kDisconnectCommand, m_data, true, m_console, nullptr), S_OK);
    EXPECT_FALSE(server->IsConnected());
    EXPECT_EQ(server->GetImage(), 3);
    EXPECT_EQ(m_console->viewUpdates.back().second, 1000);
    // The document loaded into a second snap-in connects that one at once.
    LARGE_INTEGER zero{};
    // Saving leaves the position at the end of the data, so without going back to the start Load
    // would find nothing to read.
    out->Seek(zero, STREAM_SEEK_SET, nullptr);
    TVGComponentData* second = nullptr;
    ASSERT_EQ(TVGComponentData::CreateObject(&second), S_OK);
    ASSERT_EQ(second->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
    ASSERT_EQ(second->Load(out.get()), S_OK);
    ASSERT_EQ(second->Root()->Children().size(), 1u);
    auto* loaded = static_cast<CServerNode*>(second->Root()->Children()[0]);
    // No expand was sent to this second snap-in, so it is loading the document alone that opened
    // the connection.
    EXPECT_TRUE(loaded->IsConnected());
    EXPECT_EQ(loaded->Entry().name, u"localhost");
    // The second snap-in holds a connection of its own, which has to go before TearDown counts the
    // live objects.
    second->Destroy();
    second->Release();
}

TEST_F(ServerConnection, ExpandingConnectsAndAFailureKeepsTheAnswerInTheDocument) {
    // The service is not running: the question is asked; Yes keeps the retry.
    for (int answer : {IDYES, IDNO}) {
        CRootNode* root = m_data->Root();
        {
            AddServerAnswers dialog(nullptr, false, IDOK);
            root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
            EXPECT_TRUE(dialog.warnings.empty());  // not connected yet: nothing asked
        }
        // Each pass adds one more server below the same root, so the last child is the one this
        // pass has just made.
        auto* server = static_cast<CServerNode*>(root->Children().back());
        EXPECT_FALSE(server->IsConnected());
        // Adding the server has marked the document as changed. Clearing the mark leaves only the
        // effect of the expansion to be seen below.
        m_data->SetDirty(false);
        {
            AnswerBoxes boxes(answer);
            ComPtr<IDataObject> object;
            ASSERT_EQ(server->CreateDataObject(CCT_SCOPE, object.put()), S_OK);
            m_data->Notify(object.get(), MMCN_EXPAND, TRUE, server->GetScopeItemId());
            ASSERT_EQ(boxes.texts.size(), 1u);
            // No class and no server to start in this process: the class is not registered.
            EXPECT_EQ(boxes.texts[0], Expected(IDS_SERVER_UNREACHABLE, REGDB_E_CLASSNOTREG));
        }
        EXPECT_FALSE(server->IsConnected());
        EXPECT_EQ(server->RetryOnStart(), answer == IDYES);
        EXPECT_EQ(server->Entry().connectAtStart, answer == IDYES);
        // Yes leaves the document as it was, so there is nothing to save. No switches off
        // connecting at the next start, which is a change the user must be able to save.
        EXPECT_EQ(m_data->IsDirty(), answer == IDNO ? S_OK : S_FALSE);
    }
    // The service started: connecting from the menu succeeds.
    StartService();
    // This is the server whose question was answered with No: the answer governs the next start
    // and does not keep the user from connecting by hand.
    auto* server = static_cast<CServerNode*>(m_data->Root()->Children().back());
    EXPECT_EQ(server->Command(kConnectCommand, m_data, true, m_console, nullptr), S_OK);
    EXPECT_TRUE(server->IsConnected());
}

TEST_F(ServerConnection, ARemoteChoiceNeedsANameAndCancelAddsNothing) {
    CRootNode* root = m_data->Root();
    {
        // Two spaces count as no name at all, so OK is refused with a warning and the dialog stays
        // open.
        AddServerAnswers dialog(u"  ", false, IDOK);
        root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
        ASSERT_EQ(dialog.warnings.size(), 1u);
        EXPECT_EQ(dialog.warnings[0], u"Неверное значение поля");
    }
    EXPECT_TRUE(root->Children().empty());
    // A port after the host is a number from 1 to 65535.
    for (const char16_t* bad : {u"mail1:", u"mail1:0", u"mail1:65536", u"mail1:7x", u":7135"}) {
        // The cases are an empty port, the values just below and just above the range, digits
        // followed by a letter, and a port with no host in front.
        AddServerAnswers dialog(bad, false, IDOK);
        root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
        // Shows the first three characters to identify the case. Each string in the list is longer
        // than that, so the range stays inside it.
        ASSERT_EQ(dialog.warnings.size(), 1u) << std::string(bad, bad + 3);
        EXPECT_EQ(dialog.warnings[0], u"Неверное значение поля");
    }
    EXPECT_TRUE(root->Children().empty());
    {
        // The name is a valid one, so only Cancel can be the reason why nothing is added.
        AddServerAnswers dialog(u"mail1", false, IDCANCEL);
        root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
    }
    EXPECT_TRUE(root->Children().empty());
    {
        AddServerAnswers dialog(u"mail2:7135", false, IDOK);
        root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
        EXPECT_TRUE(dialog.warnings.empty());
    }
    ASSERT_EQ(root->Children().size(), 1u);
    // The host is put into capitals and the port is kept behind it.
    EXPECT_EQ(root->Children()[0]->GetDisplayName(0), u"MAIL2:7135");
    // Removed so that the next step again starts from an empty root and can expect exactly one
    // child.
    m_data->DeleteNode(root->Children()[0]);
    {
        AddServerAnswers dialog(u"mail1", false, IDOK);
        root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
    }
    ASSERT_EQ(root->Children().size(), 1u);
    auto* server = static_cast<CServerNode*>(root->Children()[0]);
    EXPECT_EQ(server->GetDisplayName(0), u"MAIL1");
    EXPECT_FALSE(server->Connection().IsLocalHost());
}

TEST_F(ServerConnection, AServerIsRemovedOnlyWhenTheUserAgrees) {
    CRootNode* root = m_data->Root();
    {
        AddServerAnswers dialog(u"mail1", false, IDOK);
        root->Command(kAddServerCommand, m_data, true, m_console, nullptr);
    }
    ASSERT_EQ(root->Children().size(), 1u);
    auto* server = static_cast<CServerNode*>(root->Children()[0]);
    // Cleared after adding, so that the check after the refusal shows whether asking alone marks
    // the document as changed.
    m_data->SetDirty(false);
    {
        AnswerBoxes boxes(IDCANCEL);
        EXPECT_EQ(server->Command(kRemoveCommand, m_data, true, m_console, nullptr), S_OK);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], u"Удалить 'MAIL1'?");
    }
    ASSERT_EQ(root->Children().size(), 1u);
    EXPECT_EQ(m_data->IsDirty(), S_FALSE);
    // The console's Delete key asks the same.
    {
        AnswerBoxes boxes(IDCANCEL);
        ComPtr<IDataObject> object;
        ASSERT_EQ(server->CreateDataObject(CCT_SCOPE, object.put()), S_OK);
        // Takes the console's way in, through a data object and a notification, where the step
        // before used the menu command. Both must end at the same question.
        m_data->Notify(object.get(), MMCN_DELETE, 0, 0);
        EXPECT_EQ(boxes.texts.size(), 1u);
    }
    ASSERT_EQ(root->Children().size(), 1u);
    {
        AnswerBoxes boxes(IDOK);
        EXPECT_EQ(server->Command(kRemoveCommand, m_data, true, m_console, nullptr), S_OK);
    }
    EXPECT_TRUE(root->Children().empty());
    // Only the removal the user agreed to counts as a change to the document.
    EXPECT_EQ(m_data->IsDirty(), S_OK);
}

// The console's property sheet provider as far as the server node uses it: whether a
// sheet is open for a cookie, and what the node asked of it.
class FakeSheets : public platform::ComObject<FakeSheets, IPropertySheetProvider> {
public:
    // Decides what FindPropertySheet answers. Show sets it and nothing here clears it, so after
    // the first sheet each further task finds one open.
    bool open = false;
    std::vector<std::u16string> created;
    DWORD options = 0;
    int primaryPages = 0;
    int shown = 0;
    HRESULT CreatePropertySheet(LPCWSTR title, BOOL, MMC_COOKIE, IDataObject*,
                                DWORD opts) override {
        created.emplace_back(title);
        options = opts;
        return S_OK;
    }
    HRESULT FindPropertySheet(MMC_COOKIE, IComponent*, IDataObject*) override {
        return open ? S_OK : S_FALSE;
    }
    HRESULT AddPrimaryPages(IUnknown* extension, BOOL, HWND, BOOL) override {
        ++primaryPages;
        // A null extension is refused, since the sheet would have nobody to ask for its pages.
        return extension ? S_OK : E_POINTER;
    }
    HRESULT AddExtensionPages() override { return S_OK; }
    HRESULT Show(LONG_PTR, int) override {
        ++shown;
        open = true;
        return S_OK;
    }
};

// Connected, the server's children and taskpad; disconnected, neither.
class ServerNode : public ServerConnection {
protected:
    // Goes through the real dialog instead of building a node directly. The new server is the
    // root's last child, and the hook is removed again when the function returns.
    CServerNode* AddLocal(bool connect) {
        AddServerAnswers dialog(nullptr, connect, IDOK);
        m_data->Root()->Command(kAddServerCommand, m_data, true, m_console, nullptr);
        return static_cast<CServerNode*>(m_data->Root()->Children().back());
    }
    static std::vector<DWORD> Commands(CServerNode* server) {
        std::vector<TaskpadTask> tasks;
        server->EnumTasks(nullptr, &tasks);
        std::vector<DWORD> out;
        for (const auto& t : tasks) out.push_back(t.commandId);
        return out;
    }
    static std::u16string Description(CServerNode* server) {
        LPOLESTR text = nullptr;
        EXPECT_EQ(server->GetTaskpadDescription(&text), S_OK);
        // The text is copied before it is freed, as the caller of the description owns that
        // memory. A null text becomes an empty string.
        std::u16string out = text ? text : u"";
        CoTaskMemFree(text);
        return out;
    }
    static void RunTask(CServerNode* server, IConsole* console, LONG command) {
        VARIANT arg, param;
        VariantInit(&arg);
        VariantInit(&param);
        // The command travels as a VT_I4 value in the first argument, and the second stays empty.
        arg.vt = VT_I4;
        arg.lVal = command;
        EXPECT_EQ(server->TaskNotify(console, &arg, &param), S_OK);
    }
};

TEST_F(ServerNode, ConnectingMakesTheFourChildrenInOrderAndDisconnectingTakesThemAway) {
    StartService();
    CServerNode* server = AddLocal(true);
    ASSERT_TRUE(server->IsConnected());
    const std::vector<std::pair<std::u16string, int>> expected{{u"Шаблоны уведомлений", 5},
                                                               {u"Резервное хранилище", 4},
                                                               {u"Шаблоны отчетов", 7},
                                                               {u"Счетчики вирусных эпидемий", 9}};
    // Reads the children afresh at each call, because disconnecting destroys the nodes and
    // connecting makes new ones. Names and images are compared in order.
    auto children = [&] {
        std::vector<std::pair<std::u16string, int>> out;
        for (CConsoleNode* c : server->Children())
            out.emplace_back(c->GetDisplayName(0), c->GetImage());
        return out;
    };
    EXPECT_EQ(children(), expected);
    // Expanded: the children are in the scope pane under the server.
    ComPtr<IDataObject> object;
    ASSERT_EQ(server->CreateDataObject(CCT_SCOPE, object.put()), S_OK);
    m_data->Notify(object.get(), MMCN_EXPAND, TRUE, server->GetScopeItemId());
    int inScope = 0;
    // Each comparison adds 0 or 1, so the sum is the number of scope items directly below this
    // server.
    for (const auto& [id, item] : m_console->scope)
        inScope += item.parent == server->GetScopeItemId();
    EXPECT_EQ(inScope, 4);
    EXPECT_TRUE(server->Disconnect(m_console));
    EXPECT_TRUE(server->Children().empty());
    EXPECT_EQ(server->GetImage(), 3);
    EXPECT_TRUE(server->Connect(m_console));
    EXPECT_EQ(children(), expected);
    // Still expanded in the console: the new children are inserted at once.
    for (CConsoleNode* child : server->Children()) {
        bool inserted = false;
        // A scope item carries its node's address in lParam, so this looks for the new node itself
        // and an item of the same name would not do.
        for (const auto& [id, item] : m_console->scope)
            inserted |= item.lParam == reinterpret_cast<LPARAM>(child) &&
                        item.parent == server->GetScopeItemId();
        // The names are not ASCII, so the message prints one question mark per character instead
        // of the text.
        EXPECT_TRUE(inserted) << std::string(child->GetDisplayName(0).size(), '?');
    }
}

TEST_F(ServerNode, TheAntiSpamTaskAndTheFullDescriptionBelongToTheFullProduct) {
    struct Case {
        DWORD kind;
        std::vector<DWORD> commands;
        std::u16string description;
    };
    const Case cases[] = {
        {2, {0, 1, 2, 7}, u"Quorvanta Mailward для Microsoft Exchange Server 2003"},
        {1, {0, 1, 7}, u"Quorvanta Mailward Anti-Virus для Microsoft Exchange Server 2003"},
    };
    StartService();
    for (const Case& c : cases) {
        // Set before AddLocal connects, so that the new connection meets a service of the kind
        // under test. Servers from earlier passes stay below the root.
        FakeService::productKind = c.kind;
        CServerNode* server = AddLocal(true);
        ASSERT_TRUE(server->IsConnected());
        EXPECT_EQ(Commands(server), c.commands) << c.kind;
        EXPECT_EQ(Description(server), c.description) << c.kind;
        LPOLESTR title = nullptr;
        ASSERT_EQ(server->GetTaskpadTitle(&title), S_OK);
        EXPECT_EQ(std::u16string(title), u"Сервер");
        CoTaskMemFree(title);
    }
    // The view names the console host's taskpad page and this node as its group.
    CServerNode* server = static_cast<CServerNode*>(m_data->Root()->Children().back());
    LPOLESTR view = nullptr;
    LONG options = 0;
    ASSERT_EQ(server->GetResultViewType(&view, &options), S_OK);
    const std::u16string v = view;
    CoTaskMemFree(view);
    EXPECT_EQ(v.rfind(u"res://", 0), 0u) << std::string(v.begin(), v.end());
    EXPECT_NE(v.find(u"/default.htm#"), std::u16string::npos);
    EXPECT_EQ(options, MMC_VIEW_OPTIONS_NOLISTVIEWS);
}

TEST_F(ServerNode, ATaskOpensOneSheetPerServerAndNoneWithoutAConnection) {
    FakeSheets* sheets = nullptr;
    ASSERT_EQ(FakeSheets::CreateObject(&sheets), S_OK);
    ComPtr<FakeSheets> hold(sheets, false);
    // A console without a sheet provider: nothing, and no message.
    CServerNode* server = AddLocal(false);
    {
        AnswerBoxes boxes(IDOK);
        // The console has no provider yet, so the task ends before the connection is even looked
        // at. The same call a few lines on, with a provider, does give a message.
        RunTask(server, m_console, General);
        EXPECT_TRUE(boxes.texts.empty());
    }
    m_console->sheets = sheets;
    {
        AnswerBoxes boxes(IDOK);
        RunTask(server, m_console, General);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0],
                  u"Не удается отобразить параметры:\nОтсутствует соединение с сервером.");
    }
    EXPECT_TRUE(sheets->created.empty());
    StartService();
    ASSERT_TRUE(server->Connect(m_console));
    RunTask(server, m_console, Updates);
    ASSERT_EQ(sheets->created, (std::vector<std::u16string>{u"Обновления"}));
    EXPECT_EQ(sheets->options, MMC_PSO_NO_PROPTITLE);
    EXPECT_EQ(sheets->primaryPages, 1);
    EXPECT_EQ(sheets->shown, 1);
    // The task only notes which pages it wants. The node is asked for them later through
    // CreatePropertyPages, which has no argument for the kind.
    EXPECT_EQ(server->SheetKindOfNextSheet(), Updates);
    // The console asks for the pages: the kind is used once.
    EXPECT_EQ(server->CreatePropertyPages(nullptr, 0), E_POINTER);
    // The call failed for want of a callback, yet the noted kind is spent and the default
    // AntiVirus is back, so a sheet opened in another way does not inherit it.
    EXPECT_EQ(server->SheetKindOfNextSheet(), AntiVirus);
    // Open: another task brings it forward instead of a second sheet.
    RunTask(server, m_console, General);
    EXPECT_EQ(sheets->created.size(), 1u);
    // Show was called a second time on the sheet already open, while the number of created sheets
    // stayed at one.
    EXPECT_EQ(sheets->shown, 2);
    // The console lives on until TearDown, whereas the provider belongs to this test, so the
    // console must not keep pointing at it.
    m_console->sheets = nullptr;
}

// Waits (bounded) until the check holds.
template <class F>
bool WaitUntil(F check) {
    // The count is taken before the first check. A change arriving between a check and the wait
    // has then already moved the count on, and the wait returns instead of missing it.
    std::uint64_t seen = platform::ui::ChangeCount();
    for (int i = 0; i < 100; ++i) {
        if (check()) return true;
        seen = platform::ui::WaitForChange(seen, 100);
    }
    // One last look, for a change that came during the final wait.
    return check();
}

TEST(AddServerDialog, TheDirectoryPickersComputerBecomesTheName) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Written by the hook on the dialog's thread and read by the thread that plays the user, hence
    // atomic.
    std::atomic<HWND> shown{nullptr};
    platform::ui::SetModalHook([&](HWND box) {
        // The picker and other modal boxes reach the hook too, and only the box with the name
        // field may be remembered. The hook returns at once, because waiting in it would hold up
        // the dialog's own messages.
        if (GetDlgItem(box, IDC_ADD_NAME)) shown = box;
    });
    bool picked = false, browseOffAtStart = false;
    // The picker is one of the classes the console host registers at start.
    platform::ui::RegisterUiClasses();
    // DoModal blocks this thread until the dialog closes, so the user's part is played from a
    // second one.
    std::jthread person([&] {
        if (!WaitUntil([&] { return shown.load() != nullptr; })) return;
        HWND box = shown;
        // Wrapped in a lambda of its own so that each early return still reaches the clean-up
        // below.
        [&] {
            browseOffAtStart = !IsWindowEnabled(GetDlgItem(box, IDC_ADD_BROWSE));
            platform::ui::Click(GetDlgItem(box, IDC_ADD_REMOTE));
            // The click is handled on the dialog's thread, so its effect has to be waited for
            // before the browse button can be used.
            if (!WaitUntil([&] { return IsWindowEnabled(GetDlgItem(box, IDC_ADD_BROWSE)); }))
                return;
            platform::ui::Click(GetDlgItem(box, IDC_ADD_BROWSE));
            HWND picker = nullptr;
            WaitUntil([&] {
                for (const auto& w : platform::ui::Snapshot())
                    if (w.kind == platform::ui::WindowKind::Picker) picker = w.hwnd;
                return picker != nullptr;
            });
            if (!picker) return;
            // The picker yields a domain and a computer. Only the part behind the backslash may
            // reach the name field: CORP\mail2 becomes mail2.
            platform::ui::Pick(picker, u"CORP\\mail2");
            picked = WaitUntil([&] {
                char16_t text[64] = {};
                GetDlgItemTextW(box, IDC_ADD_NAME, text, 64);
                return std::u16string_view(text) == u"mail2";
            });
        }();
        if (picked) {
            platform::ui::Click(GetDlgItem(box, IDOK));
            return;
        }
        // Whatever went wrong, the dialog and anything it opened are closed, so that
        // the test ends.
        WaitUntil([&] {
            // Repeated until the dialog itself is gone, as a picker may still be open above it and
            // both have to be closed.
            for (const auto& w : platform::ui::Snapshot())
                if (w.modal) platform::ui::CloseWindow(w.hwnd);
            return !IsWindow(box);
        });
    });
    CAddServerDlg dialog;
    const INT_PTR answer = dialog.DoModal(nullptr);
    // The two flags are plain bools written by the other thread, so they may be read only after it
    // has been joined.
    person.join();
    // The hook refers to a local variable of this test and must not outlive it.
    platform::ui::SetModalHook(nullptr);
    EXPECT_TRUE(browseOffAtStart);
    EXPECT_TRUE(picked);
    EXPECT_EQ(answer, IDOK);
    // The picked mail2 is put into capitals when OK accepts it, just as a typed name is.
    EXPECT_EQ(dialog.m_strServerName, u"MAIL2");
    EXPECT_TRUE(dialog.m_bConnectNow);
    CoUninitialize();
}

}  // namespace
