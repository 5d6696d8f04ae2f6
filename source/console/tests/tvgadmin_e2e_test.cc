// The snap-in in the console shell on an installed machine root: tvgconsole loads the
// snap-in the installation registered, and its page shows the root node and, asked
// for it, the About box with the snap-in's description, maker, version and images.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "installed_root.h"
#include "remoteroad.h"
// After the platform's headers: the resolver headers httplib brings define DELETE as a
// macro, which would rename the platform's access right of that name.
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr char kSnapin[] = "{7E3C5CDE-1A1A-478A-9525-A9974EABB5B5}";
constexpr char kProduct[] = "Quorvanta Mailward для Microsoft Exchange Server 2003";

class ConsoleOnInstalledRoot : public e2e::InstalledRoot {
protected:
    void TearDown() override {
        if (m_console > 0) {
            ::kill(m_console, SIGTERM);
            if (!e2e::Until([&] { return ::waitpid(m_console, nullptr, WNOHANG) == m_console; },
                            std::chrono::seconds(30))) {
                ::kill(m_console, SIGKILL);
                ::waitpid(m_console, nullptr, 0);
            }
        }
        e2e::InstalledRoot::TearDown();
    }
    // Starts the console on the snap-in and takes the page's cookie with the address
    // it prints.
    void StartConsole() {
        const std::string out = root + "/tvgconsole.out";
        m_console = e2e::Spawn({bin + "/tvgconsole", "--snapin", kSnapin}, out, out);
        ASSERT_GT(m_console, 0);
        ASSERT_TRUE(e2e::WaitForText(out, "tvgconsole: open ", std::chrono::seconds(60)))
            << e2e::Slurp(out);
        std::smatch m;
        const std::string text = e2e::Slurp(out);
        const std::regex address(R"(open http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]+))");
        ASSERT_TRUE(std::regex_search(text, m, address)) << text;
        m_port = std::stoi(m[1]);
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        m_client->set_read_timeout(30, 0);
        auto first = m_client->Get("/?token=" + m[2].str());
        ASSERT_TRUE(first);
        const std::string setCookie = first->get_header_value("Set-Cookie");
        ASSERT_FALSE(setCookie.empty());
        m_cookie = setCookie.substr(0, setCookie.find(';'));
    }
    httplib::Headers Headers() const {
        return {{"Cookie", m_cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(m_port)}};
    }
    json State() {
        auto r = m_client->Get("/api/state", Headers());
        if (!r || r->status != 200) return json();
        return json::parse(r->body, nullptr, false);
    }
    bool Input(const json& input) {
        auto r = m_client->Post("/api/input", Headers(), input.dump(), "application/json");
        return r && r->status == 202;
    }
    // The first window of the page's state that the check accepts, waiting for it.
    json WindowWhere(const std::function<bool(const json&)>& check) {
        json found;
        e2e::Until(
            [&] {
                json s = State();
                if (!s.is_object() || !s["windows"].is_array()) return false;
                for (const auto& w : s["windows"])
                    if (check(w)) return found = w, true;
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100));
        return found;
    }
    static const json* ControlOf(const json& window, int id) {
        for (const auto& c : window["controls"])
            if (c.value("id", -2) == id) return &c;
        return nullptr;
    }
    // The console's scope tree, once the page shows it.
    json Tree() {
        json state;
        e2e::Until(
            [&] {
                state = State();
                return state.is_object() && state.contains("console") &&
                       state["console"].contains("tree");
            },
            std::chrono::seconds(60));
        return state.is_object() && state.contains("console") ? state["console"]["tree"] : json();
    }
    // Opens the node's context menu and chooses the item whose text starts so.
    bool ChooseFromMenu(long long node, const std::string& text) {
        // A menu dismissed before may still be closing.
        e2e::Until(
            [&] {
                json st = State();
                if (!st.is_object()) return false;
                for (const auto& w : st["windows"])
                    if (w.value("kind", "") == "menu") return false;
                return true;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(100));
        if (!Input({{"op", "menu"}, {"node", node}})) return false;
        json menu = WindowWhere([](const json& w) { return w.value("kind", "") == "menu"; });
        if (!menu.is_object()) return false;
        for (const auto& item : menu["menu"])
            if (item.value("text", "").rfind(text, 0) == 0)
                return Input({{"op", "menuitem"},
                              {"window", menu["window"]},
                              {"id", item["id"].get<long long>()}});
        return false;
    }
    // Adds the local server through the Add-server dialog, connecting at once.
    bool AddLocalServer(long long root) {
        if (!ChooseFromMenu(root, "Добавить сервер")) return false;
        json dialog = WindowWhere([](const json& w) {
            return w.value("kind", "") == "dialog" && ControlOf(w, 10019) != nullptr;
        });
        if (!dialog.is_object()) return false;
        const json* local = ControlOf(dialog, 10019);
        const json* now = ControlOf(dialog, 296);
        const json* ok = ControlOf(dialog, 1);
        if (!local || !now || !ok || (*local)["check"] != 1 || (*now)["check"] != 1) return false;
        return Input({{"op", "click"}, {"window", (*ok)["window"]}});
    }
    // Adds a remote server through the Add-server dialog, connecting at once.
    bool AddRemoteServer(long long root, const std::string& name) {
        if (!ChooseFromMenu(root, "Добавить сервер")) return false;
        auto isDialog = [](const json& w) {
            return w.value("kind", "") == "dialog" && ControlOf(w, 10019) != nullptr;
        };
        json dialog = WindowWhere(isDialog);
        if (!dialog.is_object() || !ControlOf(dialog, 10020)) return false;
        if (!Input({{"op", "click"}, {"window", (*ControlOf(dialog, 10020))["window"]}}))
            return false;
        dialog = WindowWhere([&](const json& w) {
            return isDialog(w) && ControlOf(w, 10021) && (*ControlOf(w, 10021))["enabled"] == true;
        });
        if (!dialog.is_object()) return false;
        if (!Input({{"op", "type"},
                    {"window", (*ControlOf(dialog, 10021))["window"]},
                    {"text", name}}))
            return false;
        dialog = WindowWhere(
            [&](const json& w) { return isDialog(w) && (*ControlOf(w, 10021))["text"] == name; });
        if (!dialog.is_object()) return false;
        return Input({{"op", "click"}, {"window", (*ControlOf(dialog, 1))["window"]}});
    }
    // The text of the message box on the page, waiting for one.
    std::string MessageBoxText(json* box) {
        *box = WindowWhere([](const json& w) { return w.value("kind", "") == "messagebox"; });
        if (!box->is_object()) return {};
        std::string text;
        for (const auto& c : (*box)["controls"])
            if (c.value("kind", "") == "text" && c.value("text", "").size() > text.size())
                text = c.value("text", "");
        return text;
    }

    pid_t m_console = -1;
    int m_port = 0;
    std::unique_ptr<httplib::Client> m_client;
    std::string m_cookie;
};

TEST_F(ConsoleOnInstalledRoot, PageShowsTheRootNodeAndTheAboutBox) {
    StartConsole();
    if (HasFatalFailure()) return;
    json state;
    ASSERT_TRUE(e2e::Until(
        [&] {
            state = State();
            return state.is_object() && state.contains("console");
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(state["console"]["tree"]["name"], kProduct);
    EXPECT_TRUE(state["console"]["about"].get<bool>());

    ASSERT_TRUE(Input({{"op", "about"}}));
    json about = WindowWhere([](const json& w) {
        return w.value("kind", "") == "dialog" && w.value("modal", false) && w.contains("controls");
    });
    ASSERT_TRUE(about.is_object()) << State().dump();
    const json* description = ControlOf(about, 12);
    const json* provider = ControlOf(about, 13);
    const json* version = ControlOf(about, 14);
    ASSERT_TRUE(description && provider && version) << about.dump();
    EXPECT_EQ((*description)["text"],
              "Оснастка, позволяющая управлять приложением Quorvanta Mailward для Microsoft "
              "Exchange Server 2003");
    EXPECT_EQ((*provider)["text"], "ЗАО «Лаборатория Кворванта»");
    EXPECT_EQ((*version)["text"], "5.5.1388.0");
    // The icon and the folder image, as the page draws them.
    for (int id : {10, 15}) {
        const json* image = ControlOf(about, id);
        ASSERT_TRUE(image) << id;
        EXPECT_EQ(image->value("image", "").rfind("data:image/", 0), 0u) << id;
    }
}

TEST_F(ConsoleOnInstalledRoot, LocalServerIsAddedAndExpandedAndAStoppedOneIsAskedAbout) {
    StartConsole();
    if (HasFatalFailure()) return;
    json tree = Tree();
    ASSERT_TRUE(tree.is_object());
    const long long root = tree["id"].get<long long>();
    ASSERT_TRUE(Input({{"op", "expand"}, {"node", root}}));
    ASSERT_TRUE(AddLocalServer(root)) << State().dump();
    // Connected at once: the server is under the root, with no question asked.
    json server;
    ASSERT_TRUE(e2e::Until(
        [&] {
            tree = Tree();
            if (!tree.is_object() || tree["children"].empty()) return false;
            server = tree["children"][0];
            return true;
        },
        std::chrono::seconds(60)))
        << State().dump();
    const std::string name = server["name"].get<std::string>();
    EXPECT_NE(name.find(" (localhost)"), std::string::npos) << name;
    ASSERT_TRUE(Input({{"op", "expand"}, {"node", server["id"]}}));
    ASSERT_TRUE(e2e::Until(
        [&] {
            tree = Tree();
            return tree.is_object() && !tree["children"].empty() &&
                   tree["children"][0].value("expanded", false);
        },
        std::chrono::seconds(60)));
    const json after = State();
    for (const auto& w : after["windows"]) EXPECT_NE(w.value("kind", ""), "messagebox");
    // Its menu offers to disconnect: the connection is open.
    ASSERT_TRUE(Input({{"op", "menu"}, {"node", server["id"]}}));
    json menu = WindowWhere([](const json& w) { return w.value("kind", "") == "menu"; });
    ASSERT_TRUE(menu.is_object());
    std::vector<std::string> items;
    for (const auto& item : menu["menu"]) items.push_back(item.value("text", ""));
    EXPECT_EQ(items,
              (std::vector<std::string>{"Отключить сервер", "Удалить сервер из дерева консоли"}));
    ASSERT_TRUE(Input({{"op", "menuitem"}, {"window", menu["window"]}, {"id", 0}}));

    // With the service stopped, adding the local server again asks whether to try at
    // the next start, naming the server and the system's text of the failure.
    StopAndDisableService();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AddLocalServer(root));
    json box;
    const std::string text = MessageBoxText(&box);
    const std::regex question(
        "Не удается подключиться к .+ \\(localhost\\): ([^\\n]+)\\n"
        "Возможно неверно указано имя сервера или сервер недоступен в настоящее время, "
        "либо на сервере не установлен Quorvanta Mailward для Microsoft Exchange Server "
        "2003\\.\\nПробовать подключиться при следующем запуске Консоли управления\\?");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, question)) << text << "\n" << State().dump();
    EXPECT_GT(m[1].length(), 3) << text;
    EXPECT_EQ(box.value("caption", ""), kProduct);
    EXPECT_EQ(box.value("icon", ""), "warning");
    const json* yes = ControlOf(box, 6);
    ASSERT_TRUE(yes && ControlOf(box, 7)) << box.dump();
    ASSERT_TRUE(Input({{"op", "click"}, {"window", (*yes)["window"]}}));
    // Added all the same, disconnected.
    ASSERT_TRUE(e2e::Until(
        [&] {
            tree = Tree();
            return tree.is_object() && tree["children"].size() == 2;
        },
        std::chrono::seconds(60)))
        << State().dump();
}

// The service of the root also listens for remote consoles on a loopback TCP port with
// TLS; the console reaches it by a server name whose entry pins the server's
// certificate and names the console's own.
class ConsoleOnRemoteRoad : public ConsoleOnInstalledRoot {
protected:
    ConsoleOnRemoteRoad() { startService = false; }
    // The road's certificates and registry entries, on this root and port.
    consoletest::RemoteRoad Road() {
        consoletest::RemoteRoad road(root, prog);
        road.port = port;
        return road;
    }
    std::pair<std::string, std::string> Certificate(const std::string& file,
                                                    const std::vector<std::string>& names) {
        return Road().Certificate(file, names);
    }
    void Set(const std::string& key, const std::string& name, const std::string& type,
             const std::string& value) {
        Road().Set(key, name, type, value);
    }
    void Entry(const std::string& server, const std::string& pinned,
               const std::pair<std::string, std::string>& client) {
        Road().Entry(server, pinned, client);
    }
    unsigned port = 20000 + unsigned(getpid() % 20000);
};

TEST_F(ConsoleOnRemoteRoad, TrustedConsoleConnectsOthersAreRefusedBeforeAnyObject) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
    const auto server = Certificate("server", {"MAILHOST", "STRANGER", "IMPOSTOR"});
    const auto console = Certificate("console", {"console"});
    const auto intruder = Certificate("intruder", {"IMPOSTOR", "STRANGER"});
    const std::string remote = "SOFTWARE\\TVGPlatform\\Rpc\\Remote";
    Set(remote, "Enabled", "dword", "1");
    Set(remote, "Address", "sz", "127.0.0.1");
    Set(remote, "Port", "dword", std::to_string(port));
    Set(remote, "CertificateFile", "sz", server.first);
    Set(remote, "KeyFile", "sz", server.second);
    Set(remote, "ClientCertificatesFile", "sz", console.first);
    // MAILHOST: the trusted console and the pinned server; STRANGER: a client
    // certificate the server does not trust; IMPOSTOR: a pinned certificate that is not
    // the server's.
    Entry("MAILHOST", server.first, console);
    Entry("STRANGER", server.first, intruder);
    Entry("IMPOSTOR", intruder.first, console);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run(prog + "/tvgsc", {"start", "QTVG4E"}), 0);
    StartConsole();
    if (HasFatalFailure()) return;
    json tree = Tree();
    ASSERT_TRUE(tree.is_object());
    const long long rootNode = tree["id"].get<long long>();
    ASSERT_TRUE(Input({{"op", "expand"}, {"node", rootNode}}));

    ASSERT_TRUE(AddRemoteServer(rootNode, "mailhost")) << State().dump();
    ASSERT_TRUE(e2e::Until(
        [&] {
            tree = Tree();
            return tree.is_object() && tree["children"].size() == 1;
        },
        std::chrono::seconds(60)))
        << State().dump();
    EXPECT_EQ(tree["children"][0]["name"], "MAILHOST");
    {
        const json now = State();
        for (const auto& w : now["windows"])
            EXPECT_NE(w.value("kind", ""), "messagebox") << w.dump();
    }
    // Connected: its menu offers to disconnect.
    ASSERT_TRUE(Input({{"op", "menu"}, {"node", tree["children"][0]["id"]}}));
    json menu = WindowWhere([](const json& w) { return w.value("kind", "") == "menu"; });
    ASSERT_TRUE(menu.is_object());
    EXPECT_EQ(menu["menu"][0].value("text", ""), "Отключить сервер");
    ASSERT_TRUE(Input({{"op", "menuitem"}, {"window", menu["window"]}, {"id", 0}}));

    for (const std::string name : {"stranger", "impostor"}) {
        ASSERT_TRUE(AddRemoteServer(rootNode, name)) << name;
        json box;
        const std::string text = MessageBoxText(&box);
        EXPECT_EQ(text.rfind("Не удается подключиться к " +
                                 std::string(name == "stranger" ? "STRANGER" : "IMPOSTOR") +
                                 ": Доступ запрещен.\n",
                             0),
                  0u)
            << text;
        const json* no = ControlOf(box, 7);
        ASSERT_TRUE(no) << box.dump();
        ASSERT_TRUE(Input({{"op", "click"}, {"window", (*no)["window"]}}));
        e2e::Until(
            [&] {
                const json st = State();
                for (const auto& w : st["windows"])
                    if (w.value("kind", "") == "messagebox") return false;
                return true;
            },
            std::chrono::seconds(30));
    }
}

}  // namespace
