// The Configurator: reads the install configuration document embedded in TVGInstDll
// into the product writer's value sets, joins its relative paths to the install
// folder, derives the counts from the computer's processors, and writes the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/fileutils.h"
#include "defaultconf.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/text.h"

namespace tvgdefconf {

using platform::xml::Node;
using platform::xml::NodeList;

namespace {

// Each UTF-16 unit becomes exactly one byte, and a unit outside ASCII becomes '?', so a surrogate
// pair yields two of them. The callers parse numbers and times from the result, and a '?' can't
// pass for a digit or a sign there.
std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

}  // namespace

// Gives 2 * n + 1 for n processors: 4 processors give 9, and 1 gives 3. The scanner, client engine
// and store thread counts come from here instead of the document, so a change to the formula moves
// them all together.
DWORD Configurator::DerivedCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // The processors the installation counts can be set for a machine root, as the
    // system information query reports them for the emulated computer.
    if (const char* v = std::getenv("TVG_PROCESSORS")) {
        // Text that isn't a number reads as 0 and fails the range test, so the counted processors
        // stay in force. With the limit of 1024, the largest result from a forced value is 2049.
        long forced = std::atol(v);
        if (forced > 0 && forced <= 1024) n = forced;
    }
    // sysconf returns -1 when it can't tell the number, and without this clamp the conversion to
    // DWORD would turn 2 * -1 + 1 into a huge count.
    if (n < 1) n = 1;
    return DWORD(2 * n + 1);
}

// Depends on m_installDir, which LoadInstallConfiguration sets, so paths can be joined only after
// a successful load.
std::u16string Configurator::JoinInstallPath(std::u16string_view relative) const {
    return JoinPath(m_installDir, relative);
}

// Returns an empty string when either the program path or the system folder can't be obtained; it
// doesn't throw as the section readers do.
std::u16string Configurator::GetConfigFilePath() {
    // The manager names its file after the program it runs in; the installer's program
    // stands in the system folder, so does its file.
    std::u16string program;
    if (FAILED(GetModuleFilePath(nullptr, program))) return {};
    std::u16string name = GetFileNamePart(program.c_str());
    // Cuts at the last dot only: "setup.exe" becomes "setup" and then "setup.conf", while
    // "a.b.exe" becomes "a.b.conf". A name without a dot is kept whole.
    if (auto dot = name.rfind(u'.'); dot != std::u16string::npos) name.resize(dot);
    std::u16string system;
    if (FAILED(GetSystemDirectoryPath(system))) return {};
    return CombinePath(system.c_str(), (name + u".conf").c_str());
}

// Must succeed before ReadInstallConfiguration, since it fills m_doc, the install folder and the
// flags that the section readers use. Failure is reported by throwing ConfiguratorException, with
// the folder and the exchange flag still unchanged because they are assigned last.
void Configurator::LoadInstallConfiguration(HMODULE module, std::u16string_view installDir,
                                            DWORD exchangeFlag, bool noAS) {
    noAntiSpam = noAS;
    HRSRC res = FindResourceExW(module, MAKEINTRESOURCEW(kInstallConfigType),
                                MAKEINTRESOURCEW(kInstallConfigId), 0);
    if (!res) throw ConfiguratorException(platform::LastErrorAsHResult(), __LINE__);
    DWORD size = SizeofResource(module, res);
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, res)));
    // Fewer than two bytes can't hold even one UTF-16 unit, so such a resource is refused before
    // any parsing.
    if (!data || size < 2) throw ConfiguratorException(HRESULT(0x80070000), __LINE__);
    // The resource is read as 16-bit units in the machine's byte order. The halving drops an odd
    // last byte, so 7 bytes give 3 units, and the copy goes into the string's own storage because
    // the resource is read-only.
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, (size / 2) * 2);
    // A leading byte order mark is removed, so the parser gets text that starts with the markup
    // itself.
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    HRESULT hr = m_doc.loadXML(text);
    // S_FALSE counts as a success code, so the FAILED test below would let it through. It has to
    // be tested by itself, and this is where the parser's reason is added to the exception.
    if (hr == S_FALSE)
        throw ConfiguratorException(E_INVALIDARG, __LINE__, m_doc.parseError().reason);
    if (FAILED(hr)) throw ConfiguratorException(hr, __LINE__);
    m_installDir = std::u16string(installDir);
    m_exchangeFlag = exchangeFlag;
}

// Finds a direct child of InstallConfiguration, for example "InstallConfiguration/ASBr". A query
// that succeeds but finds nothing still throws E_POINTER with the path, so the callers can use the
// returned node without testing it.
Node Configurator::Section(const char16_t* name) const {
    Node n;
    std::u16string path = std::u16string(u"InstallConfiguration/") + name;
    HRESULT hr = m_doc.selectSingleNode(path, &n);
    if (FAILED(hr)) throw ConfiguratorException(hr, __LINE__);
    if (!n) throw ConfiguratorException(E_POINTER, __LINE__, path);
    return n;
}

// The common way to a required element, used by Number and Text and through them by Path and
// TimeOfDay. The line argument is the caller's __LINE__, so the exception points to the field
// being read and not to this helper.
Node Configurator::Child(const Node& n, std::u16string_view path, int line) {
    Node c;
    HRESULT hr = n.selectSingleNode(path, &c);
    if (FAILED(hr)) throw ConfiguratorException(hr, line);
    if (!c) throw ConfiguratorException(E_POINTER, line, std::u16string(path));
    return c;
}

// A missing element throws, but an element without leading digits quietly gives 0. A negative text
// wraps in the unsigned result: "-1" gives 4294967295.
DWORD Configurator::Number(const Node& n, std::u16string_view path, int line) {
    // As atol reads it: blanks, a sign, the digits up to the first other character.
    return DWORD(std::atol(Narrow(Child(n, path, line).text()).c_str()));
}

std::u16string Configurator::Text(const Node& n, std::u16string_view path, int line) {
    return Child(n, path, line).text();
}

// For elements that hold a path relative to the install folder. Values that must stay as the
// document has them, such as LANPath, are read with Text instead.
std::u16string Configurator::Path(const Node& n, std::u16string_view path, int line) const {
    return JoinInstallPath(Text(n, path, line));
}

// Turns "hours:minutes" into a FILETIME that holds a span since midnight, not a calendar date.
// Fewer than two numbers throws E_FAIL.
FILETIME Configurator::TimeOfDay(const Node& n, std::u16string_view path, int line) {
    int h = 0, m = 0;
    char tail = 0;
    std::string t = Narrow(Text(n, path, line));
    if (std::sscanf(t.c_str(), "%d:%d%c", &h, &m, &tail) < 2)
        throw ConfiguratorException(E_FAIL, line, u"time of day");
    // FILETIME counts units of 100 nanoseconds, ten million to the second. "03:30" gives 12600
    // seconds, then 126000000000 units, which are split into a high part of 29 and a low part of
    // 1445948416. The 64-bit multiplication is needed because the product exceeds 32 bits.
    DWORD seconds = DWORD(h) * 3600u + DWORD(m) * 60u;
    ULONGLONG v = ULONGLONG(seconds) * 10'000'000ULL;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

GUID Configurator::Guid(std::u16string_view text) {
    // A text that does not convert leaves the null identity.
    auto g = platform::ParseGuid(text);
    return g ? *g : GUID{};
}

// Only a failed query throws; an empty list is returned as it is. Callers that need the enclosing
// element to exist therefore check it with Child first.
NodeList Configurator::List(const Node& n, std::u16string_view path, int line) {
    NodeList l;
    HRESULT hr = n.selectNodes(path, &l);
    if (FAILED(hr)) throw ConfiguratorException(hr, line);
    return l;
}

// Fills the value sets section by section and writes the file at the end, so an exception from any
// reader leaves Write uncalled. ReadInfoStore and ReadLogger act outside the value sets as they
// run, and a later exception doesn't take their calls back.
void Configurator::ReadInstallConfiguration() {
    ReadASBr();
    ReadASIP();
    ReadASLog();
    ReadASScanner();
    ReadASUpdate();
    ReadScanMgr();
    ReadBr4vsapi();
    ReadInfoStore();
    ReadBlobStore();
    ReadLogger();
    ReadVault();
    ReadNotifier();
    ReadStatMgr();
    ReadUpdater();
    ReadUpdateFileDates();
    ReadUpdaterStatus();
    ReadReport();
    ReadReportBuilder();
    ReadOutbreak();
    ReadVersionInfo();
    std::u16string path = GetConfigFilePath();
    // The variant carries only the pointer taken from file, so file must stay in scope until Write
    // returns. Clearing the variant here would free a string it doesn't own.
    platform::Bstr file(path);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = file.get();
    Write(&v);
    if (!noAntiSpam) WriteUceThresholds();
}

// Builds the action table in two passes, first defaults and then the document's entries, so keys 0
// to 3 are present even if the document names none of them.
void Configurator::ReadASBr() {
    Node s = Section(u"ASBr");
    asbr.Enabled = Number(s, u"Enabled", __LINE__);
    asbr.FilteringFlags = Number(s, u"FilteringFlags", __LINE__);
    asbr.RBL = ASRBLT(Number(s, u"RBL", __LINE__));
    asbr.Actions.clear();
    for (int k = 0; k <= 3; ++k) {
        // The braces zero the remaining fields, so a default entry saves nothing and inserts no
        // mark; its action type equals its key.
        ASActionT a{};
        a.asat = ASActionTypeT(k);
        a.asmrk.bsMarkString = owned.Keep(u"");
        asbr.Actions[k] = a;
    }
    for (const Node& a :
         List(m_doc.node(), u"InstallConfiguration/ASBr/Actions/Action", __LINE__)) {
        // ActionFor is the table key and the entry is replaced whole: an Action with ActionFor 2
        // discards the default for 2. If two Actions carry the same key, the later one in the
        // document stays.
        int key = int(Number(a, u"ActionFor", __LINE__));
        ASActionT act{};
        act.asat = ASActionTypeT(Number(a, u"ActionType", __LINE__));
        act.dwSave = Number(a, u"Save", __LINE__);
        act.asmrk.dwInsertMark = Number(a, u"Mark/InsertMark", __LINE__);
        // Text returns a temporary string that ends with the statement, so what the record refers
        // to has to be held by owned. The other readers that fill records do the same.
        act.asmrk.bsMarkString = owned.Keep(Text(a, u"Mark/MarkString", __LINE__));
        act.asmrk.asmp = ASMarkPlaceT(Number(a, u"Mark/MarkPlace", __LINE__));
        act.asmrk.dwInsertXSpamStatus = Number(a, u"Mark/InsertXSpamStatus", __LINE__);
        asbr.Actions[key] = act;
    }
}

// Both addresses are kept as text exactly as the document has them; nothing here parses or
// resolves them.
void Configurator::ReadASIP() {
    Node s = Section(u"ASIP");
    asip.ASIP = Text(s, u"ASIP", __LINE__);
    asip.ASPort = Number(s, u"ASPort", __LINE__);
    asip.Tvg4eIP = Text(s, u"Tvg4eIP", __LINE__);
    asip.Tvg4ePort = Number(s, u"Tvg4ePort", __LINE__);
}

void Configurator::ReadASLog() {
    Node s = Section(u"ASLog");
    aslog.LogPath = Path(s, u"LogPath", __LINE__);
    aslog.MaxLogSize = Number(s, u"MaxLogSize", __LINE__);
    aslog.LogLevel = Number(s, u"LogLevel", __LINE__);
}

// EngineCount doesn't come from the document: it follows the processors, so a computer with 4 gets
// 9 engines. The timeout and the two boundaries are fixed by the document.
void Configurator::ReadASScanner() {
    Node s = Section(u"ASScanner");
    asscanner.EngineCount = DerivedCount();
    asscanner.ScanTimeout = Number(s, u"ScanTimeout", __LINE__);
    asscanner.BlockBoundary = Number(s, u"BlockBoundary", __LINE__);
    asscanner.JunkBoundary = Number(s, u"JunkBoundary", __LINE__);
}

// All six folders are given relative to the install folder and joined to it, so moving the
// installation moves the whole set.
void Configurator::ReadASUpdate() {
    Node s = Section(u"ASUpdate");
    asupdate.AsBasePath = Path(s, u"AsBasePath", __LINE__);
    asupdate.ASTransportBasePath = Path(s, u"ASTransportBasePath", __LINE__);
    asupdate.ASTempDir = Path(s, u"ASTempDir", __LINE__);
    asupdate.ASBaseReservePath = Path(s, u"ASBaseReservePath", __LINE__);
    asupdate.ASBackup = Path(s, u"ASBackup", __LINE__);
    asupdate.ASBasesRoot = Path(s, u"ASBasesRoot", __LINE__);
}

// Fills scanmgr from the section named Scanner, with one record per ClientEngine element in
// document order.
void Configurator::ReadScanMgr() {
    Node s = Section(u"Scanner");
    scanmgr.TaskQueue = Number(s, u"TaskQueue", __LINE__);
    scanmgr.NotScanNonInfectableFiles = Number(s, u"NotScanNonInfectableFiles", __LINE__);
    scanmgr.NotScanArchives = Number(s, u"NotScanArchives", __LINE__);
    scanmgr.UseHeuristics = Number(s, u"UseHeuristics", __LINE__);
    scanmgr.ScanDepthEnable = Number(s, u"ScanDepthEnable", __LINE__);
    scanmgr.ScanDepth = Number(s, u"ScanDepth", __LINE__);
    scanmgr.NoScanMaskListEnabled = Number(s, u"NoScanMaskListEnabled", __LINE__);
    scanmgr.NoScanMaskList = Text(s, u"NoScanMaskList", __LINE__);
    scanmgr.Clients.clear();
    // Computed once before the loop, so all client records get the same number even if the count
    // of online processors changes meanwhile.
    const DWORD count = DerivedCount();
    for (const Node& c :
         List(m_doc.node(), u"InstallConfiguration/Scanner/ClientEngines/ClientEngine", __LINE__)) {
        ClientEngineT r{};
        auto name = c.attribute(u"Name");
        auto guid = c.attribute(u"GUID");
        // Both attributes must be present. A GUID that is present but can't be parsed isn't an
        // error here and leaves the null identity from Guid.
        if (!name || !guid) throw ConfiguratorException(E_POINTER, __LINE__, u"ClientEngine");
        r.guid = Guid(*guid);
        r.Name = owned.Keep(*name);
        // The name decides where the engines are counted, and the comparison is case-sensitive.
        // With 4 processors ExchangeSmtpEvents gets 9 in-process and 0 out-of-process engines, and
        // any other client gets 0 and 9.
        bool smtp = *name == u"ExchangeSmtpEvents";
        r.InProcCount = smtp ? count : 0;
        r.OutProcCount = smtp ? 0 : count;
        Node e = Child(c, u"Engine", __LINE__);
        r.Options = Number(e, u"Options", __LINE__);
        r.EngineDll = owned.Keep(Path(e, u"EngineDll", __LINE__));
        r.BaseFolder = owned.Keep(Path(e, u"BaseFolder", __LINE__));
        r.TempFolder = owned.Keep(Path(e, u"ReserveFolder", __LINE__));  // the value set's order
        r.ReserveFolder = owned.Keep(Path(e, u"TempFolder", __LINE__));
        r.BaseDate = owned.Keep(Text(e, u"BaseDate", __LINE__));
        scanmgr.Clients.push_back(r);
    }
    scanmgr.AvProtectionLevel = Number(s, u"AvProtectionLevel", __LINE__);
}

void Configurator::ReadBr4vsapi() {
    Node s = Section(u"Br4vsapi");
    br4vsapi.ScanTimeoutEnable = Number(s, u"ScanTimeoutEnable", __LINE__);
    br4vsapi.ScanTimeout = Number(s, u"ScanTimeout", __LINE__);
    br4vsapi.NoScanTypeListEnabled = Number(s, u"NoScanTypeListEnabled", __LINE__);
    // Called just for its check: a missing list element throws, while one that is present without
    // entries gives an empty list. The same pattern guards ActionMatrix below and the lists of the
    // notifier, report and outbreak readers.
    Child(s, u"NoScanTypeList", __LINE__);
    br4vsapi.NoScanTypeList.clear();
    for (const Node& t : List(s, u"NoScanTypeList/NoScanType", __LINE__))
        br4vsapi.NoScanTypeList.push_back(DWORD(std::atol(Narrow(t.text()).c_str())));
    br4vsapi.ActionOnInfectedText = NormalizeLineBreaks(Text(s, u"ActionOnInfectedText", __LINE__));
    br4vsapi.ActionOnSuspiciosText =
        NormalizeLineBreaks(Text(s, u"ActionOnSuspiciosText", __LINE__));
    br4vsapi.ActionOnDamagedText = NormalizeLineBreaks(Text(s, u"ActionOnDamagedText", __LINE__));
    br4vsapi.BackupBeforeAction = Number(s, u"BackupBeforeAction", __LINE__);
    Child(s, u"ActionMatrix", __LINE__);
    br4vsapi.ActionMatrix.clear();
    // The key is the element's position, counted from 0, and not a value in the document.
    // Reordering the Action elements therefore changes which entry has which key.
    int pos = 0;
    for (const Node& a : List(s, u"ActionMatrix/Action", __LINE__))
        br4vsapi.ActionMatrix[pos++] = {Number(a, u"ObjType", __LINE__),
                                        Number(a, u"Do", __LINE__)};
    br4vsapi.TryToCure = Number(s, u"TryToCure", __LINE__);
}

// Besides filling its value set, this marks each loaded store as scanned and calls WriteScanFlags,
// whatever value Enabled has. Running it thus has an effect beyond the configuration file.
void Configurator::ReadInfoStore() {
    Node s = Section(u"InfoStore");
    infostore.Enabled = Number(s, u"Enabled", __LINE__);
    ExchangeStoreList stores(false);
    stores.Load();
    // The entries are taken by reference; a copy would lose the flag before WriteScanFlags uses
    // the list.
    for (auto& e : stores.entries()) e.ScanEnabled = true;
    stores.WriteScanFlags();
    infostore.VsapiThreads = DerivedCount();
    infostore.ProtectThisServerOnly = Number(s, u"ProtectThisServerOnly", __LINE__);
}

void Configurator::ReadBlobStore() {
    Node s = Section(u"BlobStore");
    blobstore.StoreDir = Path(s, u"StoreDir", __LINE__);
    blobstore.MemoryTresholdEnabled = Number(s, u"MemoryTresholdEnabled", __LINE__);
    blobstore.MemoryTresholdSize = Number(s, u"MemoryTresholdSize", __LINE__);
}

// Keeps nothing in a value set of its own: the two joined paths go straight to
// GenerateLoggerDefaults, and Write isn't involved.
void Configurator::ReadLogger() {
    Node s = Section(u"Logger");
    GenerateLoggerDefaults(Path(s, u"Path2LogDll", __LINE__),
                           Path(s, u"Path2InstallDir", __LINE__));
}

// The storage identifier is plain text, while the database and the folder are joined to the
// install folder. Reading the identifier with Path would turn it into a file path.
void Configurator::ReadVault() {
    Node s = Section(u"Vault");
    vault.PhysStrgProgId = Text(s, u"PhysStrgProgId", __LINE__);
    vault.WorkingThreadCount = Number(s, u"WorkingThreadCount", __LINE__);
    vault.MaxBufferSize = Number(s, u"MaxBufferSize", __LINE__);
    vault.LimitType = Number(s, u"LimitType", __LINE__);
    vault.LimitSize = Number(s, u"LimitSize", __LINE__);
    vault.LimitTime = Number(s, u"LimitTime", __LINE__);
    vault.MdbPath = Path(s, u"MdbPath", __LINE__);
    vault.VaultFolder = Path(s, u"VaultFolder", __LINE__);
}

// Rebuilds the list from empty, so a second call doesn't double the items. Each field of a
// NotifyItem is required, and one that is missing ends the whole read.
void Configurator::ReadNotifier() {
    Node s = Section(u"Notifier");
    notifier.NotificationAddr = Text(s, u"NotificationAddr", __LINE__);
    Child(s, u"NotifyItems", __LINE__);
    notifier.Items.clear();
    for (const Node& n : List(s, u"NotifyItems/NotifyItem", __LINE__)) {
        NotifyItemT i{};
        i.id = Guid(Text(n, u"id", __LINE__));
        i.type = NotifyTypeT(Number(n, u"type", __LINE__));
        i.bsName = owned.Keep(Text(n, u"Name", __LINE__));
        i.bsDesc = owned.Keep(Text(n, u"Desc", __LINE__));
        i.dwEnabled = Number(n, u"Enabled", __LINE__);
        i.bsSubj = owned.Keep(Text(n, u"Subj", __LINE__));
        // The body may span several lines, so its line breaks go through NormalizeLineBreaks; the
        // subject is stored as read.
        i.bsBody = owned.Keep(NormalizeLineBreaks(Text(n, u"Body", __LINE__)));
        i.dwEmailNotifyEnabled = Number(n, u"EmailNotifyEnabled", __LINE__);
        i.dwEmailNotifyFalsers = Number(n, u"EmailNotifyFalsers", __LINE__);
        i.bsEmailNotifyTo = owned.Keep(Text(n, u"EmailNotifyTo", __LINE__));
        i.dwEmailNotifyRecvers = Number(n, u"EmailNotifyRecvers", __LINE__);
        i.dwEmailNotifySenders = Number(n, u"EmailNotifySenders", __LINE__);
        i.bsEmailNotifyCc = owned.Keep(Text(n, u"EmailNotifyCc", __LINE__));
        i.dwNetsendNotifyEnabled = Number(n, u"NetsendNotifyEnabled", __LINE__);
        i.bsNetsendNotifyTo = owned.Keep(Text(n, u"NetsendNotifyTo", __LINE__));
        i.dwEvtlogNotifyEnabled = Number(n, u"EvtlogNotifyEnabled", __LINE__);
        notifier.Items.push_back(i);
    }
}

void Configurator::ReadStatMgr() {
    Node s = Section(u"StatMgr");
    statmgr.StorageRestrictionsEnabled = Number(s, u"StorageRestrictionsEnabled", __LINE__);
    statmgr.StoragePeriod = Number(s, u"StoragePeriod", __LINE__);
    // The conversion to LONG restores a sign that Number wrapped: "-1" passes through 4294967295
    // and ends as -1.
    statmgr.StoragePeriodCount = LONG(Number(s, u"StoragePeriodCount", __LINE__));
    statmgr.Path2Db = Path(s, u"Path2Db", __LINE__);
}

void Configurator::ReadUpdater() {
    Node s = Section(u"Updater");
    auto& u = updater;
    u.UpdateSource = Number(s, u"UpdateSource", __LINE__);
    u.UpdatesDisplayPeriod = Number(s, u"UpdatesDisplayPeriod", __LINE__);
    // Kept as written and not joined to the install folder, like ASLANPath below.
    u.LANPath = Text(s, u"LANPath", __LINE__);
    u.AutomaticUpdates = Number(s, u"AutomaticUpdates", __LINE__);
    u.AutoUpdatesFreq = Number(s, u"AutoUpdatesFreq", __LINE__);
    u.UseProxy = Number(s, u"UseProxy", __LINE__);
    u.UseIESettings = Number(s, u"UseIESettings", __LINE__);
    u.ProxyAddress = Text(s, u"ProxyAddress", __LINE__);
    u.ProxyPort = Number(s, u"ProxyPort", __LINE__);
    u.ProxyNeedAuth = Number(s, u"ProxyNeedAuth", __LINE__);
    u.ProxyLogin = Text(s, u"ProxyLogin", __LINE__);
    u.ProxyPwd = Text(s, u"ProxyPwd", __LINE__);
    u.Timeout = Number(s, u"Timeout", __LINE__);
    u.UsePassiveFTP = Number(s, u"UsePassiveFTP", __LINE__);
    u.BgScan.Enabled = Number(s, u"BgScanInfo/Enabled", __LINE__);
    u.BgScan.Type = Number(s, u"BgScanInfo/Type", __LINE__);
    u.BgScan.Freq = Number(s, u"BgScanInfo/Freq", __LINE__);
    u.BgScan.SpecifiedDayMask = Number(s, u"BgScanInfo/SpecifiedDayMask", __LINE__);
    u.BgScan.MonthlyDay = Number(s, u"BgScanInfo/MonthlyDay", __LINE__);
    // The start time is stored as a span since midnight; the days come separately from
    // SpecifiedDayMask and MonthlyDay.
    u.BgScan.runTime = TimeOfDay(s, u"BgScanInfo/runTime", __LINE__);
    u.BgScan.EnabledScanStop = Number(s, u"BgScanInfo/EnabledScanStop", __LINE__);
    u.BgScan.StopAfterHours = Number(s, u"BgScanInfo/StopAfterHours", __LINE__);
    u.SourceMultipleMode = Number(s, u"SourceMultipleMode", __LINE__);
    u.ASUpdateSource = Number(s, u"ASUpdateSource", __LINE__);
    u.ASLANPath = Text(s, u"ASLANPath", __LINE__);
    u.ScheduleMultipleMode = Number(s, u"ScheduleMultipleMode", __LINE__);
    u.ASAutomaticUpdates = Number(s, u"ASAutomaticUpdates", __LINE__);
    u.ASAutoUpdatesFreq = Number(s, u"ASAutoUpdatesFreq", __LINE__);
    u.ASUpdatesDisplayPeriod = Number(s, u"ASUpdatesDisplayPeriod", __LINE__);
}

void Configurator::ReadUpdaterStatus() {
    Node s = Section(u"UpdaterStatus");
    updaterstatus.UpdaterStatus = Number(s, u"UpdaterStatus", __LINE__);
    updaterstatus.ASUpdaterStatus = Number(s, u"ASUpdaterStatus", __LINE__);
}

// Reads the section named Reporter into a list that starts empty, keeping the document's order for
// the tasks that remain.
void Configurator::ReadReport() {
    Node s = Section(u"Reporter");
    Child(s, u"ReportTasks", __LINE__);
    report.Tasks.clear();
    for (const Node& t : List(s, u"ReportTasks/ReportTask", __LINE__)) {
        ReportDescr r{};
        r.id = Guid(Text(t, u"id", __LINE__));
        r.Name = owned.Keep(Text(t, u"Name", __LINE__));
        r.Desc = owned.Keep(Text(t, u"Desc", __LINE__));
        r.Enabled = Number(t, u"Enabled", __LINE__);
        r.Type = Number(t, u"Type", __LINE__);
        // Without anti-spam, tasks of type 2 are left out of the list. The test stands after Type
        // is read, so a dropped task still needs its id, Name, Desc, Enabled and Type elements,
        // but its later fields aren't looked at.
        if (noAntiSpam && r.Type == 2) continue;
        r.ReportPeriod = Number(t, u"ReportPeriod", __LINE__);
        r.RecentCount = Number(t, u"RecentCount", __LINE__);
        r.ReportRecentType = Number(t, u"ReportRecentType", __LINE__);
        r.ReportFreq = Number(t, u"ReportFreq", __LINE__);
        r.SpecifiedDayMask = Number(t, u"SpecifiedDayMask", __LINE__);
        r.MonthlyDay = Number(t, u"MonthlyDay", __LINE__);
        r.runTime = TimeOfDay(t, u"runTime", __LINE__);
        r.Publish = Number(t, u"Publish", __LINE__);
        r.PublishDir = owned.Keep(Path(t, u"PublishDir", __LINE__));
        r.SendByEmail = Number(t, u"SendByEmail", __LINE__);
        r.bsTo = owned.Keep(Text(t, u"bsTo", __LINE__));
        r.bsCC = owned.Keep(Text(t, u"bsCC", __LINE__));
        report.Tasks.push_back(r);
    }
    // The folder property of the installer ends with a separator; none is added here.
    report.ReportsFolder = m_installDir + u"reports";
}

void Configurator::ReadReportBuilder() {
    Node s = Section(u"ReportBuilder");
    reportbuilder.MaxLinesEnabled = Number(s, u"MaxLinesEnabled", __LINE__);
    reportbuilder.MaxLines = LONG(Number(s, u"MaxLines", __LINE__));
}

// Here outbreak is itself the list, so clearing it resets the whole value set. As with
// notifications, a trigger that lacks any field read below throws.
void Configurator::ReadOutbreak() {
    Node s = Section(u"Outbreaks");
    Child(s, u"TriggerItems", __LINE__);
    outbreak.clear();
    for (const Node& n : List(s, u"TriggerItems/Trigger", __LINE__)) {
        OutbreakTriggerT t{};
        t.id = Guid(Text(n, u"id", __LINE__));
        t.type = Number(n, u"type", __LINE__);
        t.Name = owned.Keep(Text(n, u"Name", __LINE__));
        t.Desc = owned.Keep(Text(n, u"Desc", __LINE__));
        t.Enabled = Number(n, u"Enabled", __LINE__);
        t.Occurences = Number(n, u"Occurences", __LINE__);
        t.Period = Number(n, u"Period", __LINE__);
        t.PeriodType = Number(n, u"PeriodType", __LINE__);
        t.Subj = owned.Keep(Text(n, u"Subj", __LINE__));
        t.Body = owned.Keep(NormalizeLineBreaks(Text(n, u"Body", __LINE__)));
        t.EmailNotifyEnabled = Number(n, u"EmailNotifyEnabled", __LINE__);
        t.EmailNotifyTo = owned.Keep(Text(n, u"EmailNotifyTo", __LINE__));
        t.EmailNotifyCc = owned.Keep(Text(n, u"EmailNotifyCc", __LINE__));
        t.NetsendNotifyEnabled = Number(n, u"NetsendNotifyEnabled", __LINE__);
        t.NetsendNotifyTo = owned.Keep(Text(n, u"NetsendNotifyTo", __LINE__));
        t.EvtlogNotifyEnabled = Number(n, u"EvtlogNotifyEnabled", __LINE__);
        outbreak.push_back(t);
    }
}

void Configurator::ReadVersionInfo() {
    Node n;
    m_doc.selectSingleNode(u"InstallConfiguration/VersionInfo", &n);  // may be absent
    // Seconds since 1970 at the moment of the read, taken from the computer's clock and not from
    // the document.
    versioninfo.InstallTime = DWORD(std::time(nullptr));
    // The flag was stored unchecked by LoadInstallConfiguration and is checked here, before Write
    // runs. Only 0 and 1 are accepted, giving interceptor versions 1 and 2; a new flag value needs
    // both this limit and the choice below changed.
    if (m_exchangeFlag > 1) throw ConfiguratorException(E_FAIL, __LINE__);
    versioninfo.InterceptorVersion = m_exchangeFlag == 0 ? 1 : 2;
}

}  // namespace tvgdefconf
