// Secrets of the Updater section: never in the clear in section XML or in the
// configuration file, readable again only with the key file, which only its owner
// can read; a sealed text that was changed or moved to another field is refused.
#include "sealing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rpc.h"
#include "testing/temp_root.h"
#include "testutil.h"

namespace ostest {
namespace {

using platform::ComPtr;

// Converts to UTF-8 so that section XML can be streamed into a failure message.
std::string Narrow(const std::u16string& s) {
    return platform::ToUtf8(s);
}

class OutsideSealing : public Libraries {};

// Commits secrets through one manager, searches the raw file for them, checks the permissions of
// the key, and then reads the values back through a second manager.
TEST_F(OutsideSealing, ProxyAccountAndRunAsPasswordNeverReachTheFileInTheClear) {
    {
        Manager m(TestConfPath());
        m.DefineSections();
        auto cfg = m.Request<IUpdaterCfg>(IID_IUpdaterCfg, TRUE);
        ASSERT_TRUE(cfg);
        ASSERT_EQ(cfg->setProxyLogin(Bstr(u"proxy-user-7").get()), S_OK);
        // The Cyrillic part makes the round trip cover text beyond ASCII.
        ASSERT_EQ(cfg->setProxyPwd(Bstr(u"Pr0xy-Секрет").get()), S_OK);
        Bstr login(u"svc-update"), domain(u"CORP"), pwd(u"run-as-pass-9");
        ASSERT_EQ(cfg->setRunAsInfo(RunAsInfo{1, login.get(), domain.get(), pwd.get()}), S_OK);
        ASSERT_EQ(m.Commit(cfg.get()), S_OK);
        m.Shutdown();
    }
    std::string file = platform::testing::ReadFile(
        platform::testing::TestRoot() + "/c/conf/" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf");
    ASSERT_NE(file.find("<ProxyPwd>sealed:v1:"), std::string::npos) << file;
    ASSERT_NE(file.find("<ProxyLogin>sealed:v1:"), std::string::npos);
    // The password is searched by its ASCII start, so the result does not hinge on how the
    // Cyrillic letters are encoded. The prefix checks before this show that the file holds plain
    // single-byte ASCII, which these searches need in order to mean anything.
    for (const char* secret : {"proxy-user-7", "Pr0xy", "run-as-pass-9"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_NE(file.find("svc-update"), std::string::npos);  // the account name is no secret

    // The key: owner-only file in an owner-only folder.
    struct stat st {};
    ASSERT_EQ(stat(outsidecfg::KeyFilePath().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat((platform::testing::TestRoot() + "/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Manager again(TestConfPath());
    auto cfg = again.Request<IUpdaterCfg>(IID_IUpdaterCfg, FALSE);
    ASSERT_TRUE(cfg);
    Bstr value;
    ASSERT_EQ(cfg->getProxyLogin(value.put()), S_OK);
    EXPECT_EQ(value.str(), u"proxy-user-7");
    ASSERT_EQ(cfg->getProxyPwd(value.put()), S_OK);
    EXPECT_EQ(value.str(), u"Pr0xy-Секрет");
    RunAsInfo run{};
    ASSERT_EQ(cfg->getRunAsInfo(&run), S_OK);
    EXPECT_EQ(run.type, 1u);
    EXPECT_EQ(std::u16string(run.domain), u"CORP");
    EXPECT_EQ(std::u16string(run.password), u"run-as-pass-9");
    FreeRunAsInfo(run);
}

// Takes a section's XML directly from the object through ICfgSubset, without a manager or a file.
std::u16string SaveXml(IUnknown* section) {
    ComPtr<ICfgSubset> subset;
    EXPECT_EQ(section->QueryInterface(IID_ICfgSubset, subset.put_void()), S_OK);
    Bstr xml;
    EXPECT_EQ(subset->SaveXml(xml.put()), S_OK);
    return xml.str();
}

// Returns the result instead of checking it, so that each test states what it expects of the load.
HRESULT LoadXml(IUnknown* section, const std::u16string& xml) {
    ComPtr<ICfgSubset> subset;
    EXPECT_EQ(section->QueryInterface(IID_ICfgSubset, subset.put_void()), S_OK);
    return subset->LoadXml(Bstr(xml).get());
}

TEST_F(OutsideSealing, AValueLoadedInTheClearIsSealedByTheNextSave) {
    auto cfg = Make<IUpdaterCfg>(CLSID_UpdaterCfg);
    ASSERT_TRUE(cfg);
    // Clear text in the XML is accepted and readable at once. No setter is called before the save,
    // so sealing has to happen in the save itself.
    ASSERT_EQ(LoadXml(cfg.get(), u"<subset><ProxyPwd>hand-written</ProxyPwd></subset>"), S_OK);
    Bstr value;
    ASSERT_EQ(cfg->getProxyPwd(value.put()), S_OK);
    EXPECT_EQ(value.str(), u"hand-written");
    std::u16string xml = SaveXml(cfg.get());
    EXPECT_EQ(xml.find(u"hand-written"), std::u16string::npos) << Narrow(xml);
    EXPECT_TRUE(outsidecfg::IsSealed(ElementText(xml, u"ProxyPwd"))) << Narrow(xml);

    // A second object loads the sealed XML, which proves that the sealed text still leads back to
    // the original value.
    auto copy = Make<IUpdaterCfg>(CLSID_UpdaterCfg);
    ASSERT_EQ(LoadXml(copy.get(), xml), S_OK);
    ASSERT_EQ(copy->getProxyPwd(value.put()), S_OK);
    EXPECT_EQ(value.str(), u"hand-written");
}

TEST_F(OutsideSealing, ChangedOrMovedSealedTextsAreRefused) {
    auto cfg = Make<IUpdaterCfg>(CLSID_UpdaterCfg);
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->setProxyPwd(Bstr(u"the-password").get()), S_OK);
    const std::u16string sealed = ElementText(SaveXml(cfg.get()), u"ProxyPwd");
    ASSERT_TRUE(outsidecfg::IsSealed(sealed));

    std::u16string flipped = sealed;
    // Always changes the character: an A becomes B, anything else becomes A. The sixth from the
    // end lies before the last group of four base64 characters, so it is neither padding nor a
    // character with unused bits.
    flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == u'A' ? u'B' : u'A';
    struct Case {
        const char* what;
        std::u16string xml;
        bool login;
    } cases[] = {
        {"one character changed", u"<subset><ProxyPwd>" + flipped + u"</ProxyPwd></subset>", false},
        {"cut short", u"<subset><ProxyPwd>sealed:v1:AAAA</ProxyPwd></subset>", false},
        {"not base64", u"<subset><ProxyPwd>sealed:v1:@@@@</ProxyPwd></subset>", false},
        {"password moved to the login",
         u"<subset><ProxyLogin>" + sealed + u"</ProxyLogin></subset>", true},
    };
    for (const auto& c : cases) {
        auto other = Make<IUpdaterCfg>(CLSID_UpdaterCfg);
        // Loading succeeds even with a bad text; the error appears only when the value is read.
        ASSERT_EQ(LoadXml(other.get(), c.xml), S_OK) << c.what;
        Bstr value;
        HRESULT hr = c.login ? other->getProxyLogin(value.put()) : other->getProxyPwd(value.put());
        EXPECT_EQ(hr, outsidecfg::NTE_BAD_DATA) << c.what;
        EXPECT_EQ(value.get(), nullptr) << c.what;
    }
}

// Calls from another process (here through the full marshalling path) never get
// the passwords in the clear, yet can write back the record they read.
TEST_F(OutsideSealing, AnotherProcessNeverReadsThePasswordsButCanKeepThem) {
    auto local = Make<IUpdaterCfg>(CLSID_UpdaterCfg);
    ASSERT_TRUE(local);
    ASSERT_EQ(local->setProxyLogin(Bstr(u"proxy-login").get()), S_OK);
    ASSERT_EQ(local->setProxyPwd(Bstr(u"proxy-pass").get()), S_OK);
    Bstr login(u"svc"), domain(u"CORP"), pwd(u"run-pass");
    ASSERT_EQ(local->setRunAsInfo(RunAsInfo{1, login.get(), domain.get(), pwd.get()}), S_OK);

    // The proxy leads to the same object as local, so each change made through one can be checked
    // through the other.
    ComPtr<IUpdaterCfg> remote;
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(local.get(), IID_IUpdaterCfg, remote.put_void()),
              S_OK);
    Bstr value;
    EXPECT_EQ(remote->getProxyPwd(value.put()), E_ACCESSDENIED);
    EXPECT_EQ(value.get(), nullptr);
    ASSERT_EQ(remote->getProxyLogin(value.put()), S_OK);  // shown by the console's page
    EXPECT_EQ(value.str(), u"proxy-login");

    RunAsInfo run{};
    ASSERT_EQ(remote->getRunAsInfo(&run), S_OK);
    EXPECT_EQ(std::u16string(run.login), u"svc");
    // Unlike getProxyPwd, the record is not refused as a whole: its password field carries the
    // sealed text.
    ASSERT_NE(run.password, nullptr);
    EXPECT_TRUE(outsidecfg::IsSealed(run.password)) << Narrow(run.password);
    // Written back unchanged but for the account kind: the password survives.
    run.type = 0;
    // The setter must recognise the sealed password and keep its meaning; stored as ordinary text,
    // the sealed form itself would become the password.
    ASSERT_EQ(remote->setRunAsInfo(run), S_OK);
    FreeRunAsInfo(run);
    ASSERT_EQ(local->getRunAsInfo(&run), S_OK);
    EXPECT_EQ(run.type, 0u);
    EXPECT_EQ(std::u16string(run.password), u"run-pass");
    FreeRunAsInfo(run);

    // A new password from the other process replaces the old one.
    ASSERT_EQ(remote->setProxyPwd(Bstr(u"changed-pass").get()), S_OK);
    ASSERT_EQ(local->getProxyPwd(value.put()), S_OK);
    EXPECT_EQ(value.str(), u"changed-pass");
}

TEST(OutsideSealingKey, EmptySecretsNeedNoKeyAndNoKeyMeansNoUnseal) {
    // Starts non-empty, so the result shows that SealText really cleared it.
    std::u16string sealed = u"x";
    ASSERT_EQ(outsidecfg::SealText(u"", u"Updater/ProxyPwd", &sealed), S_OK);
    EXPECT_TRUE(sealed.empty());
    struct stat st {};
    // Holds only while nothing has created a key under this test root before.
    EXPECT_NE(stat(outsidecfg::KeyFilePath().c_str(), &st), 0) << "an empty value made a key";
    std::u16string plain;
    // Unsealing must not create a key either. The code reports a missing key, not bad data.
    EXPECT_EQ(
        outsidecfg::UnsealText(u"sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", u"p", &plain),
        outsidecfg::NTE_BAD_KEY);
}

// A process of another user cannot read the key, so it gets no plain text.
TEST(OutsideSealingKey, AnotherUserCannotUnseal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int toChild[2], result[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Forked before the parent made or cached any key.
        close(toChild[1]);
        // The child waits here until the parent closes its end of the pipe. By then the key exists
        // and the folder is open to others.
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(toChild[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
        int code = 2;
        // The group goes first, because after giving up root the process could no longer change
        // it. All three ids are replaced, leaving no saved id to return to.
        if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
            std::u16string plain;
            HRESULT hr =
                outsidecfg::UnsealText(platform::ToUtf16(text), u"Updater/ProxyPwd", &plain);
            code = hr == E_ACCESSDENIED ? 0 : (SUCCEEDED(hr) ? 1 : 3);
        }
        // Ends the child without running the exit handlers and test reporting it inherited from
        // the parent.
        _exit(code);
    }
    close(toChild[0]);
    close(result[0]);
    close(result[1]);
    // Let the other user through the folders above the key, as a real machine root
    // readable by others would.
    chmod(platform::testing::TestRoot().c_str(), 0755);
    std::u16string sealed;
    // The key is made only now, after the fork, so the child cannot have inherited it in memory.
    ASSERT_EQ(outsidecfg::SealText(u"secret", u"Updater/ProxyPwd", &sealed), S_OK);
    std::string text = platform::ToUtf8(sealed);
    ASSERT_EQ(write(toChild[1], text.data(), text.size()), ssize_t(text.size()));
    // Closing the pipe ends the child's read loop; otherwise waitpid would wait forever.
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: unsealed as another user, 2: could not switch user, "
                                         "3: another failure";
    // The same text opens for the owner, so the child's refusal came from its user id and not from
    // a damaged text.
    std::u16string plain;
    ASSERT_EQ(outsidecfg::UnsealText(sealed, u"Updater/ProxyPwd", &plain), S_OK);
    EXPECT_EQ(plain, u"secret");
}

}  // namespace
}  // namespace ostest
