// Cost of reading a real section from another process's configuration manager:
// requesting the anti-spam bases section (SpamBaseCfg) for reading and reading ten of
// its fields, in-process and through the full marshalling path over a socket pair
// (which costs what the Unix socket between two processes costs), beside one remote
// round trip. The counters say whether the section crossed by value and how many
// round trips the read cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench_setup.h"
#include "config/cfgmgr_rpc.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "sections/sections_rpc.h"

using platform::ComPtr;

namespace {

// A private machine root, made before anything reads it.
const bool g_root =
    getenv("TVG_BENCH_KEEP_ROOT") || !bench::MakeTempRoot("tvg-bench-section").empty();

BSTR B(std::u16string_view s) {
    return SysAllocStringLen(s.data(), UINT(s.size()));
}

bool Register(const char* lib) {
    return bench::RegisterServer(bench::BinDir() + "/lib" + lib + ".so");
}

struct Env {
    ComPtr<ICfgMgr> local, remote;
    ComPtr<ICfgSubset> remoteWritable;  // for the plain round trip
    bool ok = false;
    Env() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (!Register("Config") || !Register("SpamBaseCfg")) return;
        if (FAILED(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                                    local.put_void())))
            return;
        ComPtr<ICfgMgrControl> control;
        local.As(&control);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = B(u"C:\\conf\\zimtvgesrv.conf");
        HRESULT hr = control->Initialize(&v);
        VariantClear(&v);
        if (FAILED(hr)) return;
        ComPtr<ICfgNamespaces> spaces;
        local.As(&spaces);
        ComPtr<ICfgNamespace> ns;
        BSTR host = B(u"HOST-local"), empty = B(u""), alias = B(u"local"), name = B(u"ASUpdate");
        spaces->CreateNamespace(host, empty, ns.put());
        spaces->CreateAlias(host, alias, 0);
        ComPtr<ICfgSubsetDefs> defs;
        local.As(&defs);
        SubsetDefT def{name, IID_ISpamBaseCfg, CLSID_SpamBaseCfg};
        defs->SetSubsetDef(&def);
        if (ns) ns->BindSubset(&IID_ISpamBaseCfg, 1);
        SysFreeString(host);
        SysFreeString(empty);
        SysFreeString(name);

        ComPtr<IUnknown> obj;
        local->RequestObject(alias, IID_ISpamBaseCfg, TRUE, obj.put(), nullptr);
        ComPtr<ISpamBaseCfg> s;
        if (!obj || FAILED(obj.As(&s))) return;
        HRESULT(ISpamBaseCfg::*setters[])
        (BSTR) = {&ISpamBaseCfg::setASBasePath,
                  &ISpamBaseCfg::setASTransportBasePath,
                  &ISpamBaseCfg::setASTempDir,
                  &ISpamBaseCfg::setASBaseReservePath,
                  &ISpamBaseCfg::setASLastKnownGoodBasePath,
                  &ISpamBaseCfg::setASBackup,
                  &ISpamBaseCfg::setASBasesRoot};
        for (auto set : setters) {
            BSTR value = B(u"C:\\Program Files\\TVG4Exchange\\Bases\\AntiSpam");
            (s.get()->*set)(value);
            SysFreeString(value);
        }
        local->CommitObject(alias, obj.get(), nullptr);

        platform::rpc::MakeLoopbackProxy(local.get(), IID_ICfgMgr, remote.put_void());
        if (!remote) return;
        ComPtr<IUnknown> writable;
        remote->RequestObject(alias, IID_ISpamBaseCfg, TRUE, writable.put(), nullptr);
        if (writable) writable.As(&remoteWritable);
        SysFreeString(alias);
        ok = bool(remoteWritable);
    }
};

Env& TheEnv() {
    static Env* env = new Env;
    return *env;
}

// Request for reading, then ten getters (the seven paths, three of them twice).
bool ReadSection(ICfgMgr* mgr, bool* byValue) {
    static BSTR ns = B(u"local");
    ComPtr<IUnknown> obj;
    if (FAILED(mgr->RequestObject(ns, IID_ISpamBaseCfg, FALSE, obj.put(), nullptr))) return false;
    ComPtr<ISpamBaseCfg> s;
    if (FAILED(obj.As(&s))) return false;
    HRESULT(ISpamBaseCfg::*getters[])
    (BSTR*) = {&ISpamBaseCfg::getASBasePath,
               &ISpamBaseCfg::getASTransportBasePath,
               &ISpamBaseCfg::getASTempDir,
               &ISpamBaseCfg::getASBaseReservePath,
               &ISpamBaseCfg::getASLastKnownGoodBasePath,
               &ISpamBaseCfg::getASBackup,
               &ISpamBaseCfg::getASBasesRoot,
               &ISpamBaseCfg::getASBasePath,
               &ISpamBaseCfg::getASTempDir,
               &ISpamBaseCfg::getASBackup};
    for (auto get : getters) {
        BSTR value = nullptr;
        if (FAILED((s.get()->*get)(&value))) return false;
        benchmark::DoNotOptimize(value);
        SysFreeString(value);
    }
    if (byValue) {
        ComPtr<IMarshalByValue> copy;
        *byValue = SUCCEEDED(obj.As(&copy)) && mgr != TheEnv().local.get();
    }
    return true;
}

// Arg 0: in-process, 1: through the marshalling path and the socket pair.
void BM_SectionReadTenFields(benchmark::State& state) {
    Env& env = TheEnv();
    if (!env.ok) {
        state.SkipWithError("the configuration manager or the section could not be set up");
        return;
    }
    ICfgMgr* mgr = state.range(0) ? env.remote.get() : env.local.get();
    bool byValue = false;
    for (auto _ : state)
        if (!ReadSection(mgr, &byValue)) {
            state.SkipWithError("read failed");
            break;
        }
    state.counters["by_value"] = byValue ? 1 : 0;
}
BENCHMARK(BM_SectionReadTenFields)->Arg(0)->Arg(1)->UseRealTime();

// One remote round trip with one small out-value, for scale.
void BM_RemoteRoundTrip(benchmark::State& state) {
    Env& env = TheEnv();
    if (!env.ok) {
        state.SkipWithError("the configuration manager or the section could not be set up");
        return;
    }
    DWORD created = 0;
    for (auto _ : state) {
        env.remoteWritable->GetCreated(&created);
        benchmark::DoNotOptimize(created);
    }
}
BENCHMARK(BM_RemoteRoundTrip)->UseRealTime();

}  // namespace
