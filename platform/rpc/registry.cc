// The connections of the process: the callers' handles, the served connections kept
// until they end, the limits on accepted ones, and the stop of them all.
#include <cstdio>
#include <set>
#include <vector>

#include "connection.h"

namespace platform::rpc::internal {

namespace {
std::mutex g_connMu;
std::set<ConnectionPtr>* g_served = new std::set<ConnectionPtr>;
std::set<std::weak_ptr<Connection>, std::owner_less<>>* g_all =
    new std::set<std::weak_ptr<Connection>, std::owner_less<>>;
}  // namespace

HRESULT StartConnection(int fd, const ConnectionOptions& options, ConnectionPtr* out) {
    auto core = std::make_shared<Connection>(options);
    // Callers hold a handle of their own: when the last one goes the connection ends,
    // while the threads still turning its loop keep it until they are done.
    ConnectionPtr handle(core.get(), [core](Connection* c) mutable {
        c->Stop();
        core.reset();
    });
    core->SetHandle(handle);
    HRESULT hr = core->Start(fd);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard lock(g_connMu);
        g_all->insert(handle);
    }
    *out = std::move(handle);
    return S_OK;
}

HRESULT GatewayActivate(const ConnectionPtr& conn, REFCLSID clsid, REFIID iid, bool instance,
                        void** out) {
    *out = nullptr;
    Val v;
    HRESULT hr = conn->Activate(clsid, iid, instance, &v);
    if (FAILED(hr)) return hr;
    return ObjectFromVal(v, iid, out);
}

bool ConnectionAlive(const ConnectionPtr& conn) {
    return conn && conn->Alive();
}

void CloseConnection(const ConnectionPtr& conn) {
    if (conn) conn->Stop();
}

namespace {
// Takes the served connections that ended out of the set; the caller lets them go
// outside the lock (a handle's last release stops the connection).
std::vector<ConnectionPtr> TakeEndedLocked() {
    std::vector<ConnectionPtr> dead;
    for (auto it = g_served->begin(); it != g_served->end();) {
        if (!(*it)->Alive()) {
            dead.push_back(*it);
            it = g_served->erase(it);
        } else {
            ++it;
        }
    }
    return dead;
}
}  // namespace

void AdoptServerConnection(ConnectionPtr conn) {
    std::lock_guard lock(g_connMu);
    // Reap the ones that ended (their threads have finished or are finishing).
    if (auto dead = TakeEndedLocked(); !dead.empty()) PostWork([dead = std::move(dead)] {});
    g_served->insert(std::move(conn));
}

void ReapServedConnections() {
    std::vector<ConnectionPtr> dead;
    {
        std::lock_guard lock(g_connMu);
        dead = TakeEndedLocked();
    }
}

namespace {
std::atomic<std::size_t> g_maxServed{kMaxServedConnections};
std::atomic<std::size_t> g_maxPerUser{kMaxConnectionsPerUser};
}  // namespace

void SetConnectionLimits(std::size_t total, std::size_t perUser) {
    g_maxServed = total ? total : kMaxServedConnections;
    g_maxPerUser = perUser ? perUser : kMaxConnectionsPerUser;
}

bool MayAcceptConnection(const std::uint32_t* uid) {
    std::size_t total = 0, mine = 0;
    std::lock_guard lock(g_connMu);
    for (auto& c : *g_served) {
        if (!c->Alive()) continue;
        ++total;
        const std::optional<std::uint32_t> user = c->LocalUser();
        if (uid && user && *user == *uid) ++mine;
    }
    return total < g_maxServed.load() && (!uid || mine < g_maxPerUser.load());
}

void CloseAllConnections(std::chrono::milliseconds limit) {
    std::vector<ConnectionPtr> all;
    {
        std::lock_guard lock(g_connMu);
        for (auto& w : *g_all)
            if (auto c = w.lock()) all.push_back(c);
        g_all->clear();
        g_served->clear();
    }
    for (auto& c : all) c->Stop();
    for (auto& c : all) c->Join();
    all.clear();
    // The loops have handed their last releases to the workers: let them finish, so
    // that no worker runs anyone's code once the caller goes on (or the process ends).
    if (!DrainWorkers(limit))
        std::fprintf(stderr, "rpc: calls still running after %lld ms; their workers are left\n",
                     static_cast<long long>(limit.count()));
}

}  // namespace platform::rpc::internal
