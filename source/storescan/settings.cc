// The business rules of the store plug-in, read afresh for every object.
#include "common/wildcardmask.h"
#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/codepage.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "sections/updstatcfg.h"
#include "storescan.h"

namespace {

constexpr char16_t kInfectedDefault[] =
    u"Virus %VIRUS_NAME%. File (%OBJECT_NAME%) was deleted by Quorvanta Mailward";
constexpr char16_t kSuspiciousDefault[] =
    u"Virus (possibly). File (%OBJECT_NAME%) was deleted by Quorvanta Mailward";
constexpr char16_t kDamagedDefault[] =
    u"Virus (possibly). File (%OBJECT_NAME%) was deleted by Quorvanta Mailward";

struct Templates {
    const char16_t* rename;
    const char16_t* remove;
};
const Templates kTemplates[3] = {
    {u"Malicious object %VIRUS_NAME%. File (%OBJECT_NAME%) was renamed by Quorvanta Mailward.txt",
     u"Malicious object %VIRUS_NAME%. File (%OBJECT_NAME%) was deleted by Quorvanta Mailward.txt"},
    {u"Malicious object (possibly %VIRUS_NAME%). File (%OBJECT_NAME%) was renamed by Quorvanta "
     u"Mailward.txt",
     u"Malicious object (possibly %VIRUS_NAME%). File (%OBJECT_NAME%) was deleted by Quorvanta "
     u"Mailward.txt"},
    {u"The attached file %OBJECT_NAME% was renamed by Quorvanta Mailward. File was "
     u"password-protected or corrupted.txt",
     u"The attached file %OBJECT_NAME% was deleted by Quorvanta Mailward. File was "
     u"password-protected or corrupted.txt"},
};

std::u16string NoticeMask(DWORD kind, const std::u16string& virusName) {
    switch (kind) {
        case 3:
            return u"Malicious object " + virusName +
                   u". File (*) was renamed by Quorvanta Mailward.txt";
        case 4:
            return u"Malicious object (possibly " + virusName +
                   u"). File (*) was renamed by Quorvanta Mailward.txt";
        default:
            return u"The attached file * was renamed by Quorvanta Mailward. File was "
                   u"password-protected or corrupted.txt";
    }
}

// Text in the thread's ANSI code page, the form the masks and the host's texts use.
std::string Ansi(const std::u16string& s) {
    int n = WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

template <class I>
I* Request(ICfgMgr* cfg, REFIID iid) {
    BSTR ns = SysAllocString(u"local");
    IUnknown* section = nullptr;
    HRESULT hr = ns ? cfg->RequestObject(ns, iid, FALSE, &section, nullptr) : E_OUTOFMEMORY;
    SysFreeString(ns);
    if (FAILED(hr) || !section) return nullptr;
    I* typed = nullptr;
    section->QueryInterface(iid, reinterpret_cast<void**>(&typed));
    section->Release();
    return typed;
}

std::u16string TakeBstr(BSTR b) {
    std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
    SysFreeString(b);
    return s;
}

}  // namespace

HRESULT CStoreScanSettings::Init(IUnknown* cfgMgr, CVsapiObjectInfo* info) {
    if (!cfgMgr || !info) return E_INVALIDARG;
    Release();
    if (FAILED(cfgMgr->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(&m_cfg))) || !m_cfg)
        return E_NOINTERFACE;
    m_info = info;
    m_infectedText = kInfectedDefault;
    m_suspiciousText = kSuspiciousDefault;
    m_damagedText = kDamagedDefault;
    m_matrix = {{0, 1}, {1, 1}, {2, 2}, {3, 5}, {4, 3}, {5, 3}, {6, 6}, {7, 1}};
    info->basesDateText.clear();
    if (IUpdStatCfg* stat = Request<IUpdStatCfg>(m_cfg, IID_IUpdStatCfg)) {
        FILETIME t{};
        if (SUCCEEDED(stat->getDatabaseTime(&t))) info->basesDateText = FormatFileTimeText(t, true);
        stat->Release();
    }
    return S_OK;
}

void CStoreScanSettings::Release() {
    if (m_cfg) {
        m_cfg->Release();
        m_cfg = nullptr;
    }
}

void CStoreScanSettings::Load() {
    if (m_loaded) return;
    m_loaded = true;
    if (!m_cfg) return;
    IBr4vsapiCfg* rules = Request<IBr4vsapiCfg>(m_cfg, IID_IBr4vsapiCfg);
    if (!rules) return;
    DWORD v = 0;
    m_timeoutEnabled = SUCCEEDED(rules->getScanTimeoutEnable(&v)) ? v : 1;
    m_scanTimeout = SUCCEEDED(rules->getScanTimeout(&v)) ? v : 180;
    m_typeListEnabled = SUCCEEDED(rules->getNoScanTypeListEnabled(&v)) ? v : 1;
    DWORD count = 0;
    DWORD* types = nullptr;
    if (SUCCEEDED(rules->getNoScanTypeList(&count, &types)) && types) {
        m_typeList.insert(m_typeList.end(), types, types + count);
        CoTaskMemFree(types);
    }
    m_backupBeforeAction = SUCCEEDED(rules->getBackupBeforeAction(&v)) && v <= 1 ? v : 1;
    BSTR text = nullptr;
    if (SUCCEEDED(rules->getActionOnInfectedText(&text))) m_infectedText = TakeBstr(text);
    text = nullptr;
    if (SUCCEEDED(rules->getActionOnSuspiciosText(&text))) m_suspiciousText = TakeBstr(text);
    text = nullptr;
    if (SUCCEEDED(rules->getActionOnDamagedText(&text))) m_damagedText = TakeBstr(text);
    ActionMatrixItem* items = nullptr;
    count = 0;
    if (SUCCEEDED(rules->getActionMatrix(&count, &items)) && items) {
        for (DWORD i = 0; i < count; ++i) m_matrix[items[i].ObjType] = items[i].Do;
        CoTaskMemFree(items);
    }
    m_tryToCure = SUCCEEDED(rules->getTryToCure(&v)) ? v : 1;
    rules->Release();

    IBlobStoreCfg* store = Request<IBlobStoreCfg>(m_cfg, IID_IBlobStoreCfg);
    if (!store) return;
    m_memoryThresholdEnabled = SUCCEEDED(store->getMemoryTresholdEnabled(&v)) ? v : 0;
    m_memoryThreshold = SUCCEEDED(store->getMemoryTresholdSize(&v)) ? v : 0;
    store->Release();

    IScanMgrCfg* scanner = Request<IScanMgrCfg>(m_cfg, IID_IScanMgrCfg);
    if (!scanner) return;
    m_maskListEnabled = SUCCEEDED(scanner->getNoScanMaskListEnabled(&v)) && v <= 1 ? v : 1;
    text = nullptr;
    if (SUCCEEDED(scanner->getNoScanMaskList(&text))) {
        std::u16string masks = TakeBstr(text);
        size_t at = 0;
        while (at <= masks.size()) {
            size_t semi = masks.find(u';', at);
            if (semi == std::u16string::npos) semi = masks.size();
            if (semi > at) m_maskList.push_back(masks.substr(at, semi - at));
            at = semi + 1;
        }
    }
    scanner->Release();
}

DWORD CStoreScanSettings::TimeLimitMs() {
    Load();
    return m_timeoutEnabled ? m_scanTimeout * 1000 : 0xFFFFFFFFu;
}
bool CStoreScanSettings::MemoryThresholdEnabled() {
    Load();
    return m_memoryThresholdEnabled != 0;
}
DWORD CStoreScanSettings::MemoryThresholdBytes() {
    Load();
    return m_memoryThreshold << 10;
}
bool CStoreScanSettings::NoScanTypeListEnabled() {
    Load();
    return m_typeListEnabled != 0;
}
std::vector<DWORD> CStoreScanSettings::NoScanTypeList() {
    Load();
    return m_typeList;
}
bool CStoreScanSettings::NoScanMaskListEnabled() {
    Load();
    return m_maskListEnabled != 0;
}
std::vector<std::u16string> CStoreScanSettings::NoScanMaskList() {
    Load();
    return m_maskList;
}
bool CStoreScanSettings::BackupBeforeAction() {
    Load();
    return m_backupBeforeAction != 0;
}
bool CStoreScanSettings::TryToCure() {
    Load();
    return m_tryToCure != 0;
}
DWORD CStoreScanSettings::GetAction(DWORD kind) {
    Load();
    return m_matrix[kind];  // an unknown kind is added with action 0
}

void FillMacros(CMacroText& m, const CVsapiObjectInfo& i) {
    m.SetPercent(u"%");
    m.SetObjectName(i.name.c_str());
    m.SetObjectType(i.objectTypeText.c_str());
    m.SetSubmitTime(FormatFileTimeText(i.submitTime, true).c_str());
    m.SetRecvTime(FormatFileTimeText(i.receiveTime, true).c_str());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    m.SetProcessedTime(FormatFileTimeText(now, true).c_str());
    m.SetCc(i.copyRecipients.c_str());
    m.SetTo(i.recipients.c_str());
    m.SetDatabaseName(i.databaseName.c_str());
    m.SetServerName(i.serverName.c_str());
    m.SetContentCodepage(platform::ToUtf16(std::to_string(i.codePage)).c_str());
    m.SetSentRepresentingName(i.sentRepresentingName.c_str());
    m.SetFrom(i.sender.c_str());
    m.SetMessageUrlName(i.messageUrlName.c_str());
    m.SetMailboxName(i.mailboxName.c_str());
    m.SetContentLength(platform::ToUtf16(std::to_string(i.contentSize)).c_str());
    m.SetSubject(i.subject.c_str());
    m.SetContentType(i.contentType.c_str());
    m.SetAction(i.actionText.c_str());
    m.SetVirusName(i.virusName.c_str());
    m.SetAvbasesLastUpdate(i.basesDateText.c_str());
    m.SetScannerVersion(i.versionText.c_str());
    m.SetScannerVendor(i.vendorText.c_str());
}

std::u16string CStoreScanSettings::GetRenameName(DWORD kind) {
    if (kind < 3 || kind > 5) return u"ERROR";
    Load();
    if (m_info->noticeFlag) return m_info->name;
    CMacroText macros;
    FillMacros(macros, *m_info);
    std::u16string expanded = macros.ExpandMacros(kTemplates[kind - 3].rename);
    try {
        CWildcardMask mask;
        mask.Compile(Ansi(NoticeMask(kind, m_info->virusName)));
        // The name alone can be copied by any sender: the mark decides.
        if (mask.Match(Ansi(m_info->name)) && !m_info->scanMark.empty() &&
            m_info->scanMark == NoticeMark(m_info->name, m_info->Digest())) {
            m_info->noticeFlag = true;
            return m_info->name;
        }
    } catch (const std::exception&) {
        // A virus name that breaks the mask cannot name one of our notices.
    }
    return expanded;
}

std::u16string CStoreScanSettings::GetDeleteName(DWORD kind) {
    if (kind < 3 || kind > 5) return u"ERROR";
    Load();
    if (m_info->noticeFlag) return m_info->name;
    CMacroText macros;
    FillMacros(macros, *m_info);
    return macros.ExpandMacros(kTemplates[kind - 3].remove);
}

std::string CStoreScanSettings::GetReplacementText(DWORD kind) {
    if (kind < 3 || kind > 5) return "ERROR";
    Load();
    CMacroText macros;
    FillMacros(macros, *m_info);
    const std::u16string& body = kind == 3   ? m_infectedText
                                 : kind == 4 ? m_suspiciousText
                                             : m_damagedText;
    return Ansi(macros.ExpandMacros(body) + u"\r\n\r\n");
}
