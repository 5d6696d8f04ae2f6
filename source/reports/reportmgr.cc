// The report manager: keeps the enabled report tasks of the "Report" section, one
// generator and one scheduled task per report, starts a report on request or when
// its task fires, and runs started reports on its pool.
//
// Lock order: a report action's lock, then the manager's lock (StartReport from a
// task); the manager calls the generators and the statistics component under its
// lock, never the other way round.
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/comobj.h"
#include "reportevents.h"
#include "reportmgrimpl.h"
#include "reporttasks.h"
#include "reportthread.h"
#include "tasks/tasker.h"
#include "tvgstat/istatmgr.h"

namespace reports {
namespace {

using platform::ComPtr;

// The line each step-failure event of this file names. The numbers are part of
// what the events mean to their readers, so they never follow this file's own
// lines.
constexpr int kLineInitConfig = 92;
constexpr int kLineInitPool = 98;
constexpr int kLineInitComponents = 106;
constexpr int kLineRunUnknownReport = 161;
constexpr int kLineRunConnect = 172;
constexpr int kLineRunStart = 190;
constexpr int kLineRunQueue = 197;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::memcmp(&a, &b, sizeof(GUID)) < 0;
    }
};

struct ReportEntry {
    ReportDescrCopy descr;
    ComPtr<IReporter> generator;
};

// The enabled report tasks as the section gave them.
class CReportList {
public:
    void Bind(ComPtr<ICfgMgr> cfg) {
        m_cfg = std::move(cfg);
        m_loaded = false;
    }
    void Release() {
        m_cfg.reset();
        m_loaded = false;
    }
    void Invalidate() { m_loaded = false; }
    ICfgMgr* Config() const { return m_cfg.get(); }

    void Fill() {
        if (m_loaded || !m_cfg) return;
        m_loaded = true;
        ComPtr<IUnknown> unk;
        BSTR ns = SysAllocString(u"local");
        HRESULT hr = m_cfg->RequestObject(ns, IID_IReportCfg, FALSE, unk.put(), nullptr);
        SysFreeString(ns);
        ComPtr<IReportCfg> section;
        if (FAILED(hr) || !unk || FAILED(unk.As(&section))) return;
        m_items.clear();
        ULONG count = 0;
        ReportDescr* array = nullptr;
        if (FAILED(section->GetReports(&count, &array))) return;
        for (ULONG i = 0; i < count && array; ++i)
            if (array[i].Enabled) m_items.emplace_back(array[i]);
        FreeReportDescrs(array, count);
    }
    const std::vector<ReportDescrCopy>& Items() const { return m_items; }

private:
    ComPtr<ICfgMgr> m_cfg;
    bool m_loaded = false;
    std::vector<ReportDescrCopy> m_items;
};

class CReportMgr final : public platform::ComObject<CReportMgr, IReportMgr> {
public:
    ~CReportMgr() override {
        // The service terms the manager first; if not, the pool must still end.
        if (m_state == kInitialised) Term();
    }

    HRESULT Init(IUnknown* cfgMgr, IUnknown* tasker, IUnknown* statMgr) override {
        if (!cfgMgr || !tasker || !statMgr) return E_INVALIDARG;
        std::lock_guard lock(m_mu);
        if (m_state != kCreated) return E_UNEXPECTED;
        ComPtr<ICfgMgr> cfg;
        HRESULT hr = ComPtr<IUnknown>(cfgMgr).As(&cfg);
        if (FAILED(hr)) {
            Report(ev::kInitFailed, {hr}, "reportmgr", kLineInitConfig);
            return E_FAIL;
        }
        m_list.Bind(cfg);
        hr = m_pool.Start();
        if (FAILED(hr)) {
            Report(ev::kInitFailed, {hr}, "reportmgr", kLineInitPool);
            m_list.Release();
            return hr;
        }
        // Without both no report task can be made or started.
        hr = ComPtr<IUnknown>(tasker).As(&m_tasker);
        if (SUCCEEDED(hr)) hr = ComPtr<IUnknown>(statMgr).As(&m_stat);
        if (FAILED(hr)) {
            Report(ev::kInitFailed, {hr}, "reportmgr", kLineInitComponents);
            m_pool.Stop();
            m_tasker.reset();
            m_stat.reset();
            m_list.Release();
            return hr;
        }
        LoadReports();
        m_state = kInitialised;
        Report(ev::kInitDone);
        return S_OK;
    }

    HRESULT Term() override {
        {
            std::lock_guard lock(m_mu);
            if (m_state != kInitialised) return E_UNEXPECTED;
            Report(ev::kTermBegins);
            m_state = kTerminating;
        }
        // Queued runs are carried out first; the pool's threads never take our lock.
        m_pool.Stop();
        std::lock_guard lock(m_mu);
        RemoveReports();
        m_list.Release();
        m_stat.reset();
        m_map.clear();
        m_tasker.reset();
        m_state = kCreated;
        Report(ev::kTermDone);
        return S_OK;
    }

    HRESULT ReloadSettings() override {
        std::lock_guard lock(m_mu);
        if (m_state != kInitialised) return E_UNEXPECTED;
        Report(ev::kReloadBegins);
        m_list.Invalidate();
        LoadReports();
        Report(ev::kReloadDone);
        return S_OK;
    }

    HRESULT StartReport(GUID reportId) override {
        const std::u16string text = GuidText(reportId);
        {
            std::lock_guard lock(m_mu);
            if (m_state != kInitialised) return E_UNEXPECTED;
        }
        Report(ev::kStartCalled, {text});
        std::lock_guard lock(m_mu);
        // Term may have begun meanwhile; its pool no longer takes runs.
        if (m_state != kInitialised) return E_UNEXPECTED;
        auto it = m_map.find(reportId);
        if (it == m_map.end()) {
            Report(ev::kRunFailed, {E_INVALIDARG}, "reportmgr", kLineRunUnknownReport);
            return REPORTMGR_E_UNKNOWN_REPORT;
        }
        IReporter* generator = it->second.generator.get();
        LONG status = 0;
        if (FAILED(generator->GetStatus(&status)) || status != kReporterIdle) {
            Report(ev::kStartBusy, {text});
            return REPORTMGR_E_BUSY;
        }
        HRESULT hr = m_stat->ConnectReporter(generator);
        if (FAILED(hr)) {
            Report(ev::kRunFailed, {hr}, "reportmgr", kLineRunConnect);
            return hr;
        }
        const ReportDescr& d = it->second.descr.Get();
        ReportStartSettings s{};
        s.ReportPeriod = d.ReportPeriod;
        s.RecentCount = d.RecentCount;
        s.ReportRecentType = d.ReportRecentType;
        s.From = d.From;
        s.To = d.To;
        s.Publish = d.Publish;
        s.PublishDir = d.PublishDir;
        s.SendByEmail = d.SendByEmail;
        s.bsTo = d.bsTo;
        s.bsCC = d.bsCC;
        s.Name = d.Name;
        hr = generator->Start(s);
        if (FAILED(hr)) {
            Report(ev::kRunFailed, {hr}, "reportmgr", kLineRunStart);
            return hr;
        }
        hr = m_pool.Queue(generator);
        if (FAILED(hr)) {
            // A started generator that never runs would stay busy for ever.
            generator->Cancel();
            Report(ev::kRunFailed, {hr}, "reportmgr", kLineRunQueue);
            return hr;
        }
        Report(ev::kStartQueued, {text});
        return S_OK;
    }

    HRESULT EnumReports(DWORD* count, ReportStatusEntry** reports) override {
        if (!count || !reports) return E_INVALIDARG;
        std::lock_guard lock(m_mu);
        if (m_state != kInitialised) return E_UNEXPECTED;
        *count = 0;
        *reports = nullptr;
        const std::size_t n = m_map.size();
        auto* array =
            static_cast<ReportStatusEntry*>(CoTaskMemAlloc(n ? n * sizeof(ReportStatusEntry) : 1));
        if (!array) return E_OUTOFMEMORY;
        std::size_t i = 0;
        for (auto& [id, entry] : m_map) {
            LONG status = 0;
            if (FAILED(entry.generator->GetStatus(&status))) {
                CoTaskMemFree(array);
                return E_FAIL;
            }
            array[i].id = id;
            array[i].status = DWORD(status);
            Report(ev::kEnumListed, {GuidText(id), DWORD(status)});
            ++i;
        }
        *count = DWORD(n);
        *reports = array;
        return S_OK;
    }

private:
    enum State { kCreated = 1, kInitialised = 2, kTerminating = 3 };

    void RemoveReports() {
        Report(ev::kTasksRemoving, {DWORD(m_map.size())});
        for (auto& [id, entry] : m_map) {
            if (m_tasker) m_tasker->RemoveTask(id);
            entry.generator->Cancel();
        }
        m_map.clear();
    }

    void LoadReports() {
        RemoveReports();
        m_list.Fill();
        const std::vector<ReportDescrCopy> items = m_list.Items();
        Report(ev::kTasksCreating, {DWORD(items.size())});
        for (const auto& item : items) {
            ComPtr<IReporter> generator;
            if (FAILED(CreateReportTask(item.Get(), m_list.Config(), m_tasker.get(), this,
                                        generator.put())))
                continue;
            m_map[item.Get().id] = ReportEntry{item, generator};
        }
    }

    std::mutex m_mu;
    State m_state = kCreated;
    std::map<GUID, ReportEntry, GuidLess> m_map;
    CReportThreadPool m_pool;
    CReportList m_list;
    ComPtr<IStatConnectionSource> m_stat;
    ComPtr<ITasker> m_tasker;
};

}  // namespace

HRESULT CreateReportMgr(IReportMgr** out) {
    if (!out) return E_POINTER;
    CReportMgr* p = nullptr;
    HRESULT hr = CReportMgr::CreateObject(&p);
    *out = p;
    return hr;
}

}  // namespace reports
