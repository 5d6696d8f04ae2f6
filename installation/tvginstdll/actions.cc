// The custom actions of the installation package: one export per action, taking the
// installer session and answering 0 (success), 1602 (the user cancelled) or 1603
// (failure). Every action catches its own failures and reports them to the installer
// log as records of the package's Error table before it answers.
//
// The services and products the actions look for are this system's counterparts of
// the ones the actions were written for: the store host stands for the information
// store, the anti-spam daemon for the anti-spam service, the supervisor for the
// service control manager; a service without a counterpart here (IIS ADMIN, the
// administration kit's agent) is simply not registered, which the actions handle as
// the computer without it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "actionsutil.h"
#include "common/fileutils.h"
#include "common/fileversion.h"
#include "defaultconf.h"
#include "msihelpers.h"
#include "platform/cluster.h"
#include "platform/computer.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "sections/storescancfg.h"
#include "service/svcifaces.h"

namespace tvginst {
namespace {

// The actions hand results on in two ways: through installer properties, and through a parameter
// bag that is loaded, changed and stored as a whole. Detection actions set upgrade properties and
// save the old folder and protection settings. The stop actions that have a matching start action
// ask the user, stop the service and record it in the bag; the start action reads that back and
// starts just what this process stopped. Actions that read the VirusScan key find it only if they
// run before RemoveVirusScanRegistration deletes it.
constexpr char16_t kVirusScanKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
constexpr char16_t kStoreServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
constexpr char16_t kStoreService[] = u"TVGStoreHost";
constexpr char16_t kIisService[] = u"IISADMIN";
constexpr char16_t kAvService[] = u"QTVG4E";
constexpr char16_t kAsService[] = u"TVGRspamd";
constexpr char16_t kAgentService[] = u"RelmontSvc";

constexpr char16_t kZimxProduct[] = u"{1FCD6F80-5CB6-41BE-95B1-133785BC2377}";
constexpr char16_t kZimxServer[] = u"{BF21169C-AC83-4234-B962-F7470BF1560A}";
constexpr char16_t kZimxConsole[] = u"{C0D3B852-EFFA-4AE2-B045-E1D1B7C50F4A}";
constexpr char16_t kZtrProduct[] = u"{9D0F9827-104C-4D83-A0FF-B9856B7B86BC}";
constexpr char16_t kZtrServer[] = u"{E299966E-A131-4E7F-8D34-A0E8C3BCFBC4}";
constexpr char16_t kZtrConsole[] = u"{FBD94B83-C793-4832-8C1A-26201EE164A6}";
// Compared for equality, not as a minimum: an earlier product with any other version is not taken
// for an upgrade, and its library is not accepted as our own.
constexpr char16_t kZtrVersion[] = u"5.5.1354.0";
constexpr char16_t kIncompatibleUninstall[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{77a941c5-b0e5-4934-87d1-"
    u"b5cb9fd55e08}";
constexpr char16_t kInstallerMutex[] = u"TVGE4xchangeAFAFC17856B3480090E6A17D864B00A7_ZTR55MP3CF2";
// Declared here because StopWithQuestions calls it well before its definition, which reopens this
// namespace further down.
bool IsClusterNode();

// The named mutexes that stay open for the installer process's life.
HANDLE g_installerMutex = nullptr;
// Created once by DetectEarlierOwnProduct, which asks for initial ownership; the null check there
// keeps a second detection from opening another handle.
HANDLE g_folderMutex = nullptr;

}  // namespace
}  // namespace tvginst

using namespace tvginst;
using namespace tvginst::util;

// ---- Install parameters ---------------------------------------------------------

TVG_EXPORT UINT SaveInstallParams(MSIHANDLE h) {
    DebugInstallPause(h, u"SaveInstallParams");
    std::u16string dir;
    if (GetMsiProperty(h, u"INSTALLDIR", &dir) != 0) return kFailed;
    // Start from the stored bag, so that the fields other actions have saved survive this write.
    CInstallParams bag = LoadBag();
    bag.ReleaseFlags = u"ztr";
    std::u16string flags;
    // Only the exact text "zimx" changes the flag; a property that is unreadable, empty or
    // anything else leaves "ztr".
    if (GetMsiProperty(h, u"RELEASE_FLAGS", &flags) == 0 && flags == u"zimx")
        bag.ReleaseFlags = u"zimx";
    bag.InstallDir = dir;
    StoreBag(bag);
    return kOk;
}

// ---- Checks ---------------------------------------------------------------------

TVG_EXPORT UINT VerifySystemRequirements(MSIHANDLE h) {
    DebugInstallPause(h, u"VerifySystemRequirements");
    try {
        DWORD type = 0;
        HRESULT hr = tvgdefconf::GetExchangeSetupType(&type);
        if (FAILED(hr)) {
            ShowInstallerErrorHex(h, 2000, DWORD(hr));
            return kFailed;
        }
        // Type 0 is handled as type 1 from here on, so it logs 2010 and reports "None".
        if (type == 0) type = 1;
        const char16_t* text = nullptr;
        switch (type) {
            case 1:
            case 4:
                LogInstallerMessage(h, 2010);
                break;
            case 2:
                LogInstallerMessage(h, 2012);
                break;
            case 3:
                LogInstallerMessage(h, 2011);
                break;
            default:
                ShowInstallerErrorHex(h, 2000, 0);
                return kFailed;
        }
        // The switch has let through only 1 to 4, so the last arm stands for 4. Type 2, for
        // example, gives "2000_SP2", then "Yes" for _KernelIsEnabled and log message 2019.
        text = type == 1 ? u"None" : type == 2 ? u"2000_SP2" : type == 3 ? u"2003" : u"Unsupported";
        SetMsiPropertyOrThrow(h, u"_ExchangeSetupType", text);
        int version = 0;
        if (GetMsiPropertyInt(h, u"VersionNT", &version) != 0) throw FW::Exception(E_FAIL);
        if (version < 500) {
            ShowInstallerError(h, 2003);
            return kFailed;
        }
        // The operating system here is the one the system is built for: every setup
        // type but an unsupported Exchange matches it.
        bool matched = type != 4;
        SetMsiPropertyOrThrow(h, u"_KernelIsEnabled", matched ? u"Yes" : u"No");
        // The property and the message differ for type 1: it counts as matched, so
        // _KernelIsEnabled is "Yes", yet 2009 is logged as it is for type 4.
        LogInstallerMessage(h, type != 1 && matched ? 2019 : 2009);
        return kOk;
    } catch (...) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
}

// Only warns. The property records that the warning was shown, and the action succeeds whether or
// not that property could be set.
TVG_EXPORT UINT ShowWrongExchangeVerMsg(MSIHANDLE h) {
    ShowStringMessage(h, 1024, MB_ICONWARNING);
    SetMsiProperty(h, u"NoKernelWarningHasShown", u"Yes");
    return kOk;
}

TVG_EXPORT UINT ShowWrongOSVerMsg(MSIHANDLE h) {
    ShowStringMessage(h, 1025, MB_ICONWARNING);
    SetMsiProperty(h, u"NoKernelWarningHasShown", u"Yes");
    return kOk;
}

// The uninstall key of the incompatible product decides: if it opens, the installation is refused.
// Only "not found" counts as absent; any other error also refuses, since it leaves open whether
// the product is there.
TVG_EXPORT UINT CheckForPreviousVersions(MSIHANDLE h) {
    DebugInstallPause(h, u"CheckForPreviousVersions");
    LogInstallerMessage(h, 2027);
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIncompatibleUninstall, 0, KEY_READ, &key);
    if (rc == 0) {
        RegCloseKey(key);
        ShowStringMessage(h, 1015, MB_ICONERROR);
        return kFailed;
    }
    if (rc == LSTATUS(ERROR_FILE_NOT_FOUND)) return kOk;
    LogInstallerMessageTextsHex(h, 2025, kIncompatibleUninstall, u"", DWORD(Converted(rc)));
    ShowInstallerError(h, 2028);
    return kFailed;
}

namespace {

// Three things must agree: the earlier product is installed, its version is exactly kZtrVersion,
// and the library sits in the folder of its server component. The paths are compared as plain
// text, so a difference in case is a mismatch.
bool IsOwnEarlierLibrary(const std::u16string& library) {
    InstalledProductInfo info;
    if (FAILED(GetProductInfo(kZtrProduct, &info))) return false;
    std::u16string folder;
    if (!GetComponentPath(kZtrProduct, kZtrServer, &folder)) return false;
    return WithSlash(folder) + u"tvg4evs25.dll" == library && info.version == kZtrVersion;
}

// The library the store host loads from this installation.
bool IsThisProductsLibrary(MSIHANDLE h, const std::u16string& library) {
    std::u16string dir;
    return GetMsiProperty(h, u"INSTALLDIR", &dir) == 0 && !dir.empty() &&
           WithSlash(dir) + u"tvg4evs25.dll" == library;
}

}  // namespace

// Decides what to do with the scanner already registered for the store. No key means nothing to
// do, our own library is accepted, and another product's existing library refuses the
// installation. A key without a Library value, or one whose file the probe does not find, is stale
// and is deleted.
TVG_EXPORT UINT CheckForThirdPartyAV(MSIHANDLE h) {
    DebugInstallPause(h, u"CheckForThirdPartyAV");
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirusScanKey, 0, KEY_ALL_ACCESS, &key);
    if (rc == LSTATUS(ERROR_FILE_NOT_FOUND)) return kOk;
    if (rc != 0) {
        LogInstallerMessageTextsHex(h, 2025, kVirusScanKey, u"", DWORD(Converted(rc)));
        ShowInstallerError(h, 2032);
        return kFailed;
    }
    WCHAR library[2048] = {};
    // The size passed leaves out the last character of the zeroed buffer, 4094 of 4096 bytes, so
    // the text stays terminated even if the stored value has no terminator of its own.
    DWORD size = sizeof library - sizeof(WCHAR), type = 0;
    rc = RegQueryValueExW(key, u"Library", nullptr, &type, reinterpret_cast<BYTE*>(library), &size);
    RegCloseKey(key);
    bool stale = false;
    if (rc == LSTATUS(ERROR_FILE_NOT_FOUND)) {
        stale = true;
    } else if (rc != 0) {
        LogInstallerMessageTextsHex(h, 2025, kVirusScanKey, u"Library", DWORD(Converted(rc)));
        ShowInstallerError(h, 2032);
        return kFailed;
    } else if (tvgdefconf::ProbeFile(library) != S_OK) {
        stale = true;
    } else {
        // This must come before the version lookup, or an upgrade or a repeated installation would
        // be refused because of its own library.
        if (IsOwnEarlierLibrary(library) || IsThisProductsLibrary(h, library)) return kOk;
        CFileVersion v;
        v.LoadFromFile(library, 0);
        if (!v.productName.empty()) {
            char ver[64];
            std::snprintf(ver, sizeof ver, "%d.%d.%d.%d", v.productVersion.major,
                          v.productVersion.minor, v.productVersion.build,
                          v.productVersion.revision);
            LogInstallerMessageTexts(h, 2033, v.productName, W(ver));
            std::u16string text = LoadString(1018);
            // The template has two %s marks, filled in turn: once the first has become the product
            // name, the same search finds the second for the version.
            auto at = text.find(u"%s");
            if (at != std::u16string::npos) text.replace(at, 2, v.productName);
            at = text.find(u"%s");
            if (at != std::u16string::npos) text.replace(at, 2, W(ver));
            ShowTextMessage(h, text, MB_ICONERROR);
        } else {
            LogInstallerMessage(h, 2030);
            ShowStringMessage(h, 1017, MB_ICONERROR);
        }
        return kFailed;
    }
    if (stale) {
        HKEY store = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreServiceKey, 0, KEY_ALL_ACCESS, &store) != 0) {
            LogInstallerErrorAt(h, 2001, kSource, __LINE__, platform::LastErrorAsHResult());
            return kFailed;
        }
        // The tree is deleted by name from its parent, which is why the service key is opened
        // here. A failed delete is logged and shown, but the action still answers success.
        LSTATUS d = RegDeleteTreeW(store, u"VirusScan");
        RegCloseKey(store);
        if (d == 0) {
            LogInstallerMessage(h, 2035);
        } else {
            LogInstallerMessageHex(h, 2036, DWORD(Converted(d)));
            ShowInstallerErrorHex(h, 2036, DWORD(Converted(d)));
        }
    }
    return kOk;
}

namespace {

// Shared detection for an earlier product with one known version. A product that is absent, has
// another version, or has neither its server nor its console installed is no upgrade, and the
// action succeeds without setting anything. Otherwise it sets the upgrade properties and saves the
// old folder, then the old protection settings.
UINT DetectEarlierOwnProduct(MSIHANDLE h, const char16_t* product, const char16_t* server,
                             const char16_t* console, const char16_t* version,
                             const char16_t* property, const char16_t* serverProperty) {
    InstalledProductInfo info;
    if (FAILED(GetProductInfo(product, &info)) || info.version != version) return kOk;
    std::u16string serverPath, consolePath;
    bool hasServer = GetComponentPath(product, server, &serverPath);
    bool hasConsole = GetComponentPath(product, console, &consolePath);
    if (!hasServer && !hasConsole) return kOk;
    try {
        SetMsiPropertyOrThrow(h, property, u"Yes");
        CInstallParams bag = LoadBag();
        bag.InstallDirOldProduct = hasServer ? serverPath : u"";
        StoreBag(bag);
        // With only the console installed, INSTALLDIR keeps the value it had, and the bag holds an
        // empty old folder.
        if (hasServer) SetMsiPropertyOrThrow(h, u"INSTALLDIR", serverPath.c_str());
        SetMsiPropertyOrThrow(h, u"ISUPGRADECONSOLEINSTALLED", hasConsole ? u"Yes" : u"No");
        SetMsiPropertyOrThrow(h, serverProperty, hasServer ? u"Yes" : u"No");
    } catch (const FW::Exception&) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
    if (!g_folderMutex) g_folderMutex = CreateMutexW(nullptr, TRUE, kFolderQuestionMutex);
    HKEY key = nullptr;
    // The old Enabled and ScanningThreads values are saved while the key still exists. No key
    // leaves the bag's values as they were.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirusScanKey, 0, KEY_READ, &key) == 0) {
        CInstallParams bag = LoadBag();
        DWORD enabled = 0, threads = 4;
        // The default is assigned again after a failed read, so nothing the read may have left in
        // the variable reaches the bag: protection counts as off, with four threads.
        if (!ReadDword(key, u"Enabled", &enabled)) enabled = 0;
        if (!ReadDword(key, u"ScanningThreads", &threads)) threads = 4;
        bag.AVInterceptorEnableValue = enabled;
        bag.AVInterceptorScanningThreads = threads;
        StoreBag(bag);
        RegCloseKey(key);
    }
    return kOk;
}

}  // namespace

TVG_EXPORT UINT IsUpgradeZtr(MSIHANDLE h) {
    DebugInstallPause(h, u"IsUpgradeZtr");
    return DetectEarlierOwnProduct(h, kZtrProduct, kZtrServer, kZtrConsole, kZtrVersion,
                                   u"ISUPGRADEZTR", u"ISUPGRADEZTRSERVERINSTALLED");
}

// Unlike the ztr check, this accepts two exact versions and falls back to the console's folder for
// INSTALLDIR, so it does not go through DetectEarlierOwnProduct.
TVG_EXPORT UINT IsUpgradeZimx(MSIHANDLE h) {
    DebugInstallPause(h, u"IsUpgradeZimx");
    InstalledProductInfo info;
    if (FAILED(GetProductInfo(kZimxProduct, &info)) ||
        (info.version != u"5.5.789.0" && info.version != u"5.5.797.0"))
        return kOk;
    std::u16string serverPath, consolePath;
    bool hasServer = GetComponentPath(kZimxProduct, kZimxServer, &serverPath);
    bool hasConsole = GetComponentPath(kZimxProduct, kZimxConsole, &consolePath);
    try {
        SetMsiPropertyOrThrow(h, u"ISUPGRADEZIMX", u"Yes");
        // The server's folder wins when both parts are installed; the console's folder is used
        // only without a server.
        std::u16string old = hasServer ? serverPath : hasConsole ? consolePath : u"";
        SetMsiPropertyOrThrow(h, u"INSTALLDIR", old.c_str());
        SetMsiPropertyOrThrow(h, u"ISUPGRADECONSOLEINSTALLED", hasConsole ? u"Yes" : u"No");
        SetMsiPropertyOrThrow(h, u"ISUPGRADEZIMXSERVERINSTALLED", hasServer ? u"Yes" : u"No");
        CInstallParams bag = LoadBag();
        bag.InstallDirOldProduct = old;
        StoreBag(bag);
    } catch (const FW::Exception&) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
    return kOk;
}

// Reports one of three states. "Undefined" is set first and stays when the key or its Enabled
// value cannot be read; otherwise 0 gives "Off" and any other number "On".
TVG_EXPORT UINT GetAVState(MSIHANDLE h) {
    DebugInstallPause(h, u"GetAVState");
    if (SetMsiProperty(h, u"PREVIOUSAVSTATE", u"Undefined") != 0) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        LogInstallerErrorAt(h, 2001, kSource, __LINE__, E_UNEXPECTED);
        return kFailed;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirusScanKey, 0, KEY_READ, &key) == 0) {
        DWORD v = 0;
        if (ReadDword(key, u"Enabled", &v))
            SetMsiProperty(h, u"PREVIOUSAVSTATE", v ? u"On" : u"Off");
        RegCloseKey(key);
    }
    return kOk;
}

TVG_EXPORT UINT RegisterInstallerInstance(MSIHANDLE h) {
    DebugInstallPause(h, u"RegisterInstallerInstance");
    // Cleared so that an ERROR_ALREADY_EXISTS left by an earlier call cannot be mistaken for the
    // answer of CreateMutexW.
    SetLastError(0);
    HANDLE m = CreateMutexW(nullptr, FALSE, kInstallerMutex);
    if (!m) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
    // Read at once, before another call can change the last error. A null handle was ruled out
    // above, so this code only tells a new mutex from an existing one.
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    // The first handle stays open, because the name lives only as long as some handle does, and
    // other installers detect this one by it. A repeated call closes its extra handle.
    if (!g_installerMutex)
        g_installerMutex = m;
    else
        CloseHandle(m);
    if (SetMsiProperty(h, u"FIRSTINSTALLERINSTANCE", existed ? u"No" : u"Yes") != 0) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
    return kOk;
}

// Brings both ways of failing together: a returned failure code and the code carried by a thrown
// FW::Exception end in the same log line and answer.
TVG_EXPORT UINT EvaluateFeatureActions(MSIHANDLE h) {
    HRESULT hr = E_FAIL;
    try {
        hr = SetFeatureActionProperties(h);
    } catch (const FW::Exception& e) {
        hr = e.hr();
    }
    if (FAILED(hr)) {
        LogInfoText(h, "Failed to EvaluateFeaturesActions, exiting...");
        return kFailed;
    }
    return kOk;
}

// ---- Services -------------------------------------------------------------------

namespace {

// Stops a service with the user's consent and leaves a record for StartRecorded. The restart
// property becomes "No" if the service is absent or idle and "Yes" once it is stopped; a refused
// question cancels the installation. bagKey names the bag field that takes the list, so the store
// and IIS share this code. messages chooses between the numbered service errors and the general
// one.
UINT StopWithQuestions(MSIHANDLE h, const char16_t* service, const char16_t* restartProperty,
                       UINT question, UINT manualPlain, UINT manualCluster,
                       std::u16string CInstallParams::*bagKey, bool messages) {
    HRESULT open = OpenLocalServiceCheck(service);
    // A service that is not registered is a normal case, so it has to be told apart before the
    // general failure test below.
    if (open == HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)) {
        SetMsiProperty(h, restartProperty, u"No");
        return kOk;
    }
    if (FAILED(open)) {
        if (messages) {
            LogInstallerMessageHex(h, 2024, DWORD(open));
            ShowInstallerErrorHex(h, 2023, DWORD(open));
        } else {
            ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        }
        return kFailed;
    }
    try {
        // The answer has three meanings: a failure code is thrown, 0 means not running, and any
        // other success code means running.
        HRESULT active = IsServiceActive(service);
        if (FAILED(active)) throw FW::Exception(active);
        if (active == 0) {
            SetMsiProperty(h, restartProperty, u"No");
            return kOk;
        }
        if (ShowStringMessage(h, question, MB_YESNO | MB_ICONQUESTION) != IDYES) return kCancelled;
        std::vector<std::u16string> keys, names;
        // Stopping the service takes its running dependents down too, so they are listed by name
        // for a second consent before anything is stopped.
        EnumActiveDependents(service, &keys, &names);
        if (!names.empty()) {
            std::u16string text = LoadString(1031);
            for (const auto& n : names) text += u"\t" + n + u"\n";
            text += LoadString(1032);
            if (ShowTextMessage(h, text, MB_YESNO | MB_ICONQUESTION, 1031) != IDYES)
                return kCancelled;
        }
        // Every try adds to the same list: a retry after a partial stop must not lose
        // the dependents an earlier try stopped, or they would never start again.
        std::u16string list;
        // Runs until the stop succeeds or the user gives up. After a failure the user is asked,
        // with a separate text for a cluster, and OK leads to another try.
        for (;;) {
            std::u16string more;
            HRESULT hr = StopServiceWithProgress(h, service, 1, 90000, &more);
            for (const auto& n : SplitServiceList(more))
                if (list.find(n) == std::u16string::npos) PrependServiceToList(&list, n);
            if (SUCCEEDED(hr)) break;
            UINT manual = IsClusterNode() ? manualCluster : manualPlain;
            if (ShowStringMessage(h, manual, MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
                return kCancelled;
        }
        // The service asked for first, then its dependents in the order they go up.
        std::u16string ordered = service;
        // The service may be in the list itself and is already at the head, so it is skipped here.
        // For TVGStoreHost, a list of B, TVGStoreHost and C gives "TVGStoreHost;B;C".
        for (const auto& n : SplitServiceList(list))
            if (!platform::EqualsNoCase(n, service)) ordered += u";" + n;
        // A failure here is shown but does not end the action: the service is already down, and
        // the bag still has to record it for the restart.
        if (SetMsiProperty(h, restartProperty, u"Yes") != 0)
            ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        CInstallParams bag = LoadBag();
        bag.*bagKey = ordered;
        StoreBag(bag);
        return kOk;
    } catch (...) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
}

// Only services this installer process stopped are started again, whatever the bag
// file says.
UINT StartRecorded(MSIHANDLE h, std::u16string CInstallParams::*bagKey, const char16_t* fallback) {
    CInstallParams bag = LoadBag();
    std::u16string list = bag.*bagKey;
    // An empty bag field falls back to the main service. The filter below applies to the fallback
    // as well, so it cannot start a service that this process did not stop.
    if (list.empty()) list = fallback;
    std::u16string allowed;
    for (const auto& n : SplitServiceList(list))
        if (StoppedThisRun().count(n)) allowed += (allowed.empty() ? u"" : u";") + n;
    if (allowed.empty()) return kOk;
    // A service that does not start is logged and shown, but the action still succeeds, so the
    // installation does not fail over it.
    try {
        StartServiceList(h, allowed, 1, 30000);
    } catch (const FW::Exception& e) {
        LogInstallerMessageHex(h, 2008, DWORD(e.hr()));
        ShowInstallerErrorHex(h, 2007, DWORD(e.hr()));
    }
    return kOk;
}

}  // namespace

namespace tvginst {
namespace {
// If a cluster opens without a name being given, this computer counts as a node. The handle serves
// only as that test and is closed at once.
bool IsClusterNode() {
    HCLUSTER c = OpenCluster(nullptr);
    if (!c) return false;
    CloseCluster(c);
    return true;
}
}  // namespace
}  // namespace tvginst

TVG_EXPORT UINT StopExchangeStore(MSIHANDLE h) {
    DebugInstallPause(h, u"StopExchangeStore");
    return StopWithQuestions(h, kStoreService, u"RESTARTSTORE", 1014, 1035, 1038,
                             &CInstallParams::ExchStoreServices, true);
}

TVG_EXPORT UINT StartExchangeStore(MSIHANDLE h) {
    DebugInstallPause(h, u"StartExchangeStore");
    return StartRecorded(h, &CInstallParams::ExchStoreServices, kStoreService);
}

TVG_EXPORT UINT StopIISServices(MSIHANDLE h) {
    DebugInstallPause(h, u"StopIISServices");
    if (IsZimxRelease()) return kOk;
    return StopWithQuestions(h, kIisService, u"RESTARTIIS", 1030, 1034, 1037,
                             &CInstallParams::IISServices, false);
}

// The release check of StopIISServices is not needed here, because StartRecorded leaves out a
// service that this process has not stopped.
TVG_EXPORT UINT StartIISServices(MSIHANDLE h) {
    DebugInstallPause(h, u"StartIISServices");
    return StartRecorded(h, &CInstallParams::IISServices, kIisService);
}

namespace {

// Stops one of the product's own services without asking the user. An unregistered service counts
// as stopped. Nothing goes into the bag, so the start actions here do not find these services
// there.
UINT StopOwnService(MSIHANDLE h, const char16_t* name, int info, int error) {
    try {
        HRESULT hr = StopServiceByName(name, 300000, nullptr, nullptr);
        if (hr == HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)) return kOk;
        if (FAILED(hr)) {
            LogInstallerMessageHex(h, info, DWORD(hr));
            ShowInstallerErrorHex(h, error, DWORD(hr));
            return kFailed;
        }
        return kOk;
    } catch (...) {
        LogInstallerErrorAt(h, 2001, kSource, __LINE__, E_UNEXPECTED);
        return kFailed;
    }
}

}  // namespace

TVG_EXPORT UINT StopAVService(MSIHANDLE h) {
    DebugInstallPause(h, u"StopAVService");
    // The first number goes to the log and the second to the user, so 2043 before 2042 is the
    // intended order of the arguments.
    return StopOwnService(h, kAvService, 2043, 2042);
}

TVG_EXPORT UINT StopASService(MSIHANDLE h) {
    DebugInstallPause(h, u"StopASService");
    if (IsZimxRelease()) return kOk;
    return StopOwnService(h, kAsService, 2044, 2045);
}

// Follows the same course as StopWithQuestions but records its result in two bag fields:
// CorvexPackRunning says whether the agent was running, and CorvexPack holds its name.
// StartRelAgent relies on both.
TVG_EXPORT UINT StopRelAgent(MSIHANDLE h) {
    DebugInstallPause(h, u"StopRelAgent");
    HRESULT open = OpenLocalServiceCheck(kAgentService);
    if (open == HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)) return kOk;
    if (FAILED(open)) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
    try {
        CInstallParams bag = LoadBag();
        if (IsServiceActive(kAgentService) == 0) {
            // Written even though nothing was stopped: it replaces a "TRUE" that an earlier run
            // may have left in the bag.
            bag.CorvexPackRunning = u"FALSE";
            StoreBag(bag);
            return kOk;
        }
        if (ShowStringMessage(h, 19, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return kCancelled;
        // The user may stop the agent by hand and press OK, which leads to another try; any other
        // answer cancels the installation.
        for (;;) {
            std::u16string list;
            if (SUCCEEDED(StopServiceWithProgress(h, kAgentService, 1, 90000, &list))) break;
            if (ShowStringMessage(h, 24, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return kCancelled;
        }
        // Loaded again because the questions and the stop can take long; storing the copy from
        // before them would undo whatever was saved to the bag in the meantime.
        bag = LoadBag();
        bag.CorvexPackRunning = u"TRUE";
        bag.CorvexPack = kAgentService;
        StoreBag(bag);
        return kOk;
    } catch (...) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return kFailed;
    }
}

// Three conditions must hold before the agent is started: the bag does not say "FALSE", it holds a
// name, and this process stopped the service of that name. A failed start is only logged, so the
// action succeeds either way.
TVG_EXPORT UINT StartRelAgent(MSIHANDLE h) {
    DebugInstallPause(h, u"StartRelAgent");
    CInstallParams bag = LoadBag();
    if (bag.CorvexPackRunning == u"FALSE" || bag.CorvexPack.empty()) return kOk;
    if (!StoppedThisRun().count(bag.CorvexPack)) return kOk;
    HRESULT hr = StartServiceByName(bag.CorvexPack.c_str(), 30000);
    if (FAILED(hr)) LogInfoText(h, "StartRelAgent: the agent did not start: %#08X", unsigned(hr));
    return kOk;
}

// ---- Protection registration ----------------------------------------------------

TVG_EXPORT UINT RemoveVirusScanRegistration(MSIHANDLE h) {
    DebugInstallPause(h, u"RemoveVirusScanRegistration");
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreServiceKey, 0, KEY_ALL_ACCESS, &key);
    if (rc != 0) {
        LogInfoText(h, "RemoveVirusScanRegistration: failed to open registry key. Error %d",
                    int(rc));
        // A missing key and a failed delete are both only logged, so neither can make this action
        // fail.
        return kOk;
    }
    rc = RegDeleteTreeW(key, u"VirusScan");
    if (rc != 0) LogInfoText(h, "regKey.RecurseDeleteKey: operation failed. Error %d", int(rc));
    RegCloseKey(key);
    return kOk;
}

// Writes the path of this installation's library into the VirusScan key. The key is opened, not
// created, so it must exist by now or the action fails. The branches collect their result in hr,
// and the single check at the end shows the error.
TVG_EXPORT UINT RegisterInterceptorLib(MSIHANDLE h) {
    DebugInstallPause(h, u"RegisterInterceptorLib");
    LogInstallerMessage(h, 2040);
    std::u16string folder;
    HRESULT hr = S_OK;
    // Windows Installer passes data to a deferred action in CustomActionData, so the folder is
    // read from there and not from INSTALLDIR.
    if (GetMsiProperty(h, u"CustomActionData", &folder) != 0) {
        LogInstallerErrorAt(h, 2001, kSource, __LINE__, HRESULT(kFailed));
        hr = HRESULT(kFailed);
    } else {
        HKEY key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirusScanKey, 0, KEY_ALL_ACCESS, &key);
        if (rc != 0) {
            hr = Converted(rc);
            LogInstallerMessageTextsHex(h, 2025, kVirusScanKey, u"", DWORD(hr));
        } else {
            std::u16string library = CombinePath(folder.c_str(), u"tvg4evs25.dll");
            rc = RegSetValueExW(key, u"Library", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(library.c_str()),
                                DWORD((library.size() + 1) * 2));
            RegCloseKey(key);
            if (rc != 0) {
                hr = Converted(rc);
                LogInstallerMessageTextsHex(h, 2025, kVirusScanKey, u"Library", DWORD(hr));
            }
        }
    }
    // The comparison is with S_OK and not FAILED, because kFailed is 1603, a positive number that
    // FAILED would take for success.
    if (hr != S_OK) {
        ShowInstallerErrorHex(h, 2038, DWORD(hr));
        return kFailed;
    }
    LogInstallerMessage(h, 2041);
    return kOk;
}

namespace {

// Loads the SMTP library from the folder in the given property and calls one export that takes no
// arguments and returns an HRESULT. Registering and unregistering differ only in the property, the
// export and the four message numbers: start, success, log and error. Exceptions end up as a code
// in hr, so one check below reports every failure.
UINT CallSinkExport(MSIHANDLE h, const char16_t* folderProperty, const char* exportName, int start,
                    int success, int info, int error) {
    if (IsZimxRelease()) return kOk;
    LogInstallerMessage(h, start);
    HRESULT hr = S_OK;
    try {
        std::u16string folder;
        if (GetMsiProperty(h, folderProperty, &folder) != 0) throw FW::Exception(HRESULT(kFailed));
        std::u16string library = CombinePath(folder.c_str(), u"tvg4esmtp.dll");
        SetLastError(0);
        HMODULE m = LoadLibraryW(library.c_str());
        if (!m) throw FW::Exception(platform::LastErrorAsHResult());
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, exportName));
        if (!fn) {
            // The error is taken before FreeLibrary runs, since that call could replace the last
            // error.
            hr = platform::LastErrorAsHResult();
        } else {
            hr = fn();
        }
        FreeLibrary(m);
    } catch (const FW::Exception& e) {
        hr = e.hr();
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    // HRESULT(kFailed) is positive and passes FAILED, so the unreadable folder property has to be
    // tested for separately.
    if (FAILED(hr) || hr == HRESULT(kFailed)) {
        LogInstallerMessageHex(h, info, DWORD(hr));
        ShowInstallerErrorHex(h, error, DWORD(hr));
        return kFailed;
    }
    LogInstallerMessage(h, success);
    return kOk;
}

// The running service's configuration, through its broker: one section's switch.
template <class Section>
HRESULT SetSectionEnabled(const IID& section, DWORD value) {
    // Each successful initialization needs its own CoUninitialize, also when COM was already set
    // up on this thread. If it fails, for instance because the thread uses another threading
    // model, the work still goes on, but nothing is undone at the end.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool uninit = SUCCEEDED(hr);
    // The work sits in a lambda so that its smart pointers release their objects on return, before
    // CoUninitialize runs. Held in the outer scope they would be released after COM was closed.
    hr = [&]() -> HRESULT {
        platform::ComPtr<IWatchdog> watchdog;
        HRESULT r = CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog,
                                     watchdog.put_void());
        if (FAILED(r)) return r;
        platform::ComPtr<IUnknown> cfgUnk;
        r = watchdog->GetConfig(cfgUnk.put());
        if (FAILED(r)) return r;
        platform::ComPtr<ICfgMgr> cfg;
        if (FAILED(cfgUnk.As(&cfg))) return E_FAIL;
        platform::Bstr local(u"local");
        platform::ComPtr<IUnknown> obj;
        r = cfg->RequestObject(local.get(), section, TRUE, obj.put(), nullptr);
        if (FAILED(r)) return r;
        platform::ComPtr<Section> typed;
        // section must be the identifier of the interface Section: the pointer is passed untyped,
        // so the compiler cannot notice a mismatch.
        if (FAILED(obj->QueryInterface(section, typed.put_void()))) return E_FAIL;
        r = typed->setEnabled(value);
        if (FAILED(r)) return r;
        // The switch is set on the requested object first, and that same object is then handed
        // back to be committed. The result of the commit is the result of the whole call.
        return cfg->CommitObject(local.get(), obj.get(), nullptr);
    }();
    if (uninit) CoUninitialize();
    return hr;
}

}  // namespace

TVG_EXPORT UINT RegisterSMTPInterceptor(MSIHANDLE h) {
    DebugInstallPause(h, u"RegisterSMTPInterceptor");
    return CallSinkExport(h, u"CustomActionData", "DllRegInterceptor", 2046, 2047, 2048, 2049);
}

// Takes the folder from INSTALLDIR itself, while the registering action gets it through
// CustomActionData.
TVG_EXPORT UINT UnregisterSMTPInterceptor(MSIHANDLE h) {
    DebugInstallPause(h, u"UnregisterSMTPInterceptor");
    return CallSinkExport(h, u"INSTALLDIR", "DllUnregInterceptor", 2050, 2051, 2052, 2053);
}

// Writes the user's choice in both directions: 0 switches store scanning off and any other number
// is stored as 1. A property that cannot be read fails the action before the service is contacted.
TVG_EXPORT UINT ActivateAV(MSIHANDLE h) {
    DebugInstallPause(h, u"ActivateAV");
    int v = 0;
    if (GetMsiPropertyInt(h, u"PROPCONFIRMASAVPROTECTION_ENABLEAV", &v) != 0) return kFailed;
    HRESULT hr = SetSectionEnabled<IStoreScanCfg>(IID_IStoreScanCfg, v != 0 ? 1 : 0);
    return SUCCEEDED(hr) ? kOk : UINT(hr);
}

// Can only switch the anti-spam section on. With a property of 0 or one that cannot be read, it
// succeeds and leaves the service's setting as it is.
TVG_EXPORT UINT ActivateAs(MSIHANDLE h) {
    DebugInstallPause(h, u"ActivateAs");
    if (IsZimxRelease()) return kOk;
    int v = 0;
    if (GetMsiPropertyInt(h, u"PROPCONFIRMASAVPROTECTION_ENABLEAS", &v) != 0 || v == 0) return kOk;
    return SUCCEEDED(SetSectionEnabled<IASRulesCfg>(IID_IASRulesCfg, 1)) ? kOk : kFailed;
}

// Nothing to prepare at load: the module handle and the strings are found when needed.
TVG_EXPORT BOOL DllMain(HMODULE, DWORD, void*) {
    return TRUE;
}
