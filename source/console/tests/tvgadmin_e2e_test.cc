// The snap-in in the console shell on an installed machine root: tvgconsole loads the
// snap-in the installation registered, and its page shows the root node and, asked
// for it, the About box with the snap-in's description, maker, version and images.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "installed_root.h"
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
        if (console_ > 0) {
            ::kill(console_, SIGTERM);
            if (!e2e::Until([&] { return ::waitpid(console_, nullptr, WNOHANG) == console_; },
                            std::chrono::seconds(30))) {
                ::kill(console_, SIGKILL);
                ::waitpid(console_, nullptr, 0);
            }
        }
        e2e::InstalledRoot::TearDown();
    }
    // Starts the console on the snap-in and takes the page's cookie with the address
    // it prints.
    void StartConsole() {
        const std::string out = root + "/tvgconsole.out";
        console_ = e2e::Spawn({bin + "/tvgconsole", "--snapin", kSnapin}, out, out);
        ASSERT_GT(console_, 0);
        ASSERT_TRUE(e2e::WaitForText(out, "tvgconsole: open ", std::chrono::seconds(60)))
            << e2e::Slurp(out);
        std::smatch m;
        const std::string text = e2e::Slurp(out);
        const std::regex address(R"(open http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]+))");
        ASSERT_TRUE(std::regex_search(text, m, address)) << text;
        port_ = std::stoi(m[1]);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(30, 0);
        auto first = client_->Get("/?token=" + m[2].str());
        ASSERT_TRUE(first);
        const std::string setCookie = first->get_header_value("Set-Cookie");
        ASSERT_FALSE(setCookie.empty());
        cookie_ = setCookie.substr(0, setCookie.find(';'));
    }
    httplib::Headers Headers() const {
        return {{"Cookie", cookie_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    }
    json State() {
        auto r = client_->Get("/api/state", Headers());
        if (!r || r->status != 200) return json();
        return json::parse(r->body, nullptr, false);
    }
    bool Input(const json& input) {
        auto r = client_->Post("/api/input", Headers(), input.dump(), "application/json");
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

    pid_t console_ = -1;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
    std::string cookie_;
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

}  // namespace
