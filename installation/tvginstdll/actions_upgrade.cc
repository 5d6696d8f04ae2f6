// The custom actions that write the default configuration, carry an earlier
// installation's settings over, register the product with the administration kit,
// look at the cluster, and clean up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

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

using namespace tvginst;
using namespace tvginst::util;

namespace {
// Holds the mutex that RemoveInstallationFolder creates. The handle stays open after that action
// returns, so a later call still finds the name taken while this process lives.
HANDLE g_folderQuestion = nullptr;
// Passed with kOldAvServer to GetComponentPath, which gives SaveOldConfXmlToTempDir the folder of
// the earlier product.
constexpr char16_t kOldAvProduct[] = u"{1FCD6F80-5CB6-41BE-95B1-133785BC2377}";
constexpr char16_t kOldAvServer[] = u"{BF21169C-AC83-4234-B962-F7470BF1560A}";
}  // namespace

// Builds the default configuration in a temporary file and puts it over zimtvgesrv.conf as the
// last step, so a failure while generating leaves the live file as it was. The target folder comes
// from CustomActionData, and an empty value counts as a failure. Each exception is turned into a
// code, and kFailed is returned for all of them.
TVG_EXPORT UINT SetDefaultProductConfig(MSIHANDLE h) {
    LogInstallerMessage(h, 2014);
    HRESULT code = S_OK;
    try {
        std::u16string folder;
        if (GetMsiProperty(h, u"CustomActionData", &folder) != 0 || folder.empty())
            throw TVG4ESetup::SetupInternalError(HRESULT(kFailed), kSource, __LINE__);
        folder = WithSlash(folder);
        std::u16string temp = tvgdefconf::Configurator::GetConfigFilePath();
        // Clears a leftover from an earlier run. A file that isn't there is the normal case, so
        // that one error is let through.
        HRESULT hr = RemoveFile(temp.c_str(), true);
        if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            throw TVG4ESetup::SetupInternalError(hr, kSource, __LINE__);
        DWORD type = 0;
        hr = tvgdefconf::GetExchangeSetupType(&type);
        if (FAILED(hr)) {
            ShowInstallerErrorHex(h, 2000, DWORD(hr));
            throw TVG4ESetup::SetupError(hr);
        }
        // Type 0 is handled as 1. The call below then passes 0 for type 2 and 1 for everything
        // else: 0 becomes 1 and gives 1, 2 gives 0, 3 gives 1.
        if (type == 0) type = 1;
        bool noAntiSpam = IsZimxRelease();
        // The result is kept because CoUninitialize must balance a successful call only. S_FALSE,
        // meaning COM was already initialised on this thread, counts as success and needs the
        // balance too.
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        try {
            hr = tvgdefconf::WriteDefaultConfiguration(h, ThisLibrary(), folder.c_str(),
                                                       type != 2 ? 1 : 0, noAntiSpam);
        } catch (...) {
            // The same balance is needed when the writer throws; the exception then goes on to the
            // outer handlers.
            if (SUCCEEDED(init)) CoUninitialize();
            throw;
        }
        if (SUCCEEDED(init)) CoUninitialize();
        if (FAILED(hr)) throw TVG4ESetup::SetupError(hr);
        std::u16string live = folder + u"zimtvgesrv.conf";
        // A read-only configuration is replaced too; only a failure to write fails.
        ::chmod(platform::ToHostPath(live).c_str(), 0600);
        hr = ReplaceFile(temp, live);
        if (FAILED(hr)) {
            // Access denied and a sharing violation get message 2017, other errors 2018, so the
            // user can tell a blocked file from a different failure.
            ShowInstallerErrorTextHex(
                h,
                hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ? 2017
                                                                                          : 2018,
                u"zimtvgesrv.conf", DWORD(hr));
            throw TVG4ESetup::SetupError(hr);
        }
        RemoveFile(temp.c_str(), true);
        LogInstallerMessage(h, 2016);
        return kOk;
    } catch (const tvgdefconf::ConfiguratorException& e) {
        ShowInstallerErrorAt(h, 2001, N(e.file()).c_str(), e.line());
        LogInstallerMessageText(h, 2059, e.text());
        code = e.hr();
    } catch (const TVG4ESetup::TVGException& e) {
        ShowInstallerErrorAt(h, 2001, N(e.file()).c_str(), e.line());
        code = e.hr();
    } catch (const TVG4ESetup::SetupInternalError& e) {
        ShowInstallerErrorAt(h, 2001, e.file(), e.line());
        code = e.hr();
    } catch (const FW::Exception& e) {
        // Shows nothing here; the message comes from the check after the handlers if the code is
        // negative.
        code = e.hr();
    } catch (...) {
        code = E_UNEXPECTED;
    }
    // Failing HRESULTs are negative when signed, so they get message 2004. A code of zero or above
    // adds no further message, but the action still fails.
    if (code < 0) ShowInstallerErrorHex(h, 2004, DWORD(code));
    return kFailed;
}

// Exports the earlier product's configuration to Tvg4exchConfXmlImport.xml in the work folder,
// where SetNewConfigFromXml later reads it. DeleteTempFiles removes that folder, so it has to run
// after both. The old product's folder is also saved in the bag for the later actions.
TVG_EXPORT UINT SaveOldConfXmlToTempDir(MSIHANDLE h) {
    DebugInstallPause(h, u"SaveOldConfXmlToTempDir");
    LogInfoText(h, "Starting cfg import from ZIMX55");
    std::u16string old;
    GetComponentPath(kOldAvProduct, kOldAvServer, &old);
    old = WithSlash(old);
    LogInfoText(h, "_GetComponentPath: %s", N(old).c_str());
    // The bag is loaded, changed and stored whole, so fields set by other actions survive. This
    // happens before the export is tried, so the old folder is recorded even if the export fails.
    CInstallParams bag = LoadBag();
    bag.InstallDirOldProduct = old;
    StoreBag(bag);
    bool ok = false;
    std::u16string work;
    if (SUCCEEDED(GetDefFolderPath(&work))) {
        LogInfoText(h, "_GetDefFolderPath: %s", N(work).c_str());
        LogInfoText(h, "Extracting OldCfgExport.exe...");
        std::u16string tool = work + u"OldCfgExport.exe",
                       output = work + u"Tvg4exchConfXmlImport.xml";
        if (SUCCEEDED(ExtractTool(h, u"OldCfgExport", tool))) {
            LogInfoText(h, "Extracting CfgXmlImport.exe");
            // Starts as a failure value, so an exit code that was not filled in can't pass for
            // success.
            DWORD code = 1;
            HRESULT hr = RunTool(tool, {N(old + u"zimtvgesrv.conf"), N(output)}, work, &code);
            // The extracted tool goes whatever the outcome; the results are looked at afterwards.
            RemoveFile(tool.c_str(), true);
            if (FAILED(hr)) {
                LogInfoText(h, "GetExitCodeProcess (OldCfgExport) failed: %d", int(hr));
            } else if (code == 0) {
                LogInfoText(h, "Cfg import from ZIMX55 successful");
                ok = true;
            } else {
                LogInfoText(h, "Exit code: %d", int(code));
                // Drops what a failed export may have written, so that the import can't pick up an
                // incomplete file.
                RemoveFile(output.c_str(), true);
            }
        }
    }
    // A failed export does not stop the setup by itself: the user is asked, and OK carries on
    // without the old settings while any other answer fails the action.
    if (ok) return kOk;
    return ShowStringMessage(h, 21, MB_OKCANCEL | MB_ICONQUESTION) == IDOK ? kOk : kFailed;
}

namespace {

// The configuration import tool of this installation: the one the package ships, or
// the one installed beside the service.
UINT RunConfigImport(MSIHANDLE h, const std::u16string& oldDir, const std::u16string& newDir,
                     const std::u16string& xml) {
    std::u16string work;
    if (FAILED(GetDefFolderPath(&work))) return kFailed;
    std::u16string tool = work + u"CfgXmlImport.exe";
    bool extracted = SUCCEEDED(ExtractTool(h, u"CfgXmlImport.exe", tool));
    // Without a packaged tool the installed one is used, which requires the new product's files to
    // be in newDir already.
    if (!extracted) tool = WithSlash(newDir) + u"CfgXmlImport";
    LogInfoText(h, "Starting CfgXmlImport.exe");
    LogInfoText(h, "CfgXmlImport.exe - cmdline: \"%s\" \"%s\" \"%s\" \"%s\", dirline: %s",
                N(tool).c_str(), N(oldDir).c_str(), N(newDir).c_str(), N(xml).c_str(),
                N(work).c_str());
    DWORD code = 1;
    // The tool takes its arguments by position: old folder, new folder, XML file. It runs with the
    // work folder as its directory.
    HRESULT hr = RunTool(tool, {N(oldDir), N(newDir), N(xml)}, work, &code);
    // Deletes just the extracted copy. When the fallback was taken, tool names the installed
    // program, and removing it would damage the installation.
    if (extracted) RemoveFile(tool.c_str(), true);
    if (FAILED(hr)) {
        LogInfoText(h, "CreateProcessW() failed: %#08X", unsigned(hr));
        return kFailed;
    }
    if (code != 0) {
        LogInfoText(h, "ExitCode: %d, CfgXmlImport.exe failed", int(code));
        return kFailed;
    }
    LogInfoText(h, "Configuration exported to ZTR55 successfully");
    return kOk;
}

}  // namespace

// Second half of the transfer: feeds the XML written by SaveOldConfXmlToTempDir to the import
// tool. It relies on the bag for both folders and on GetDefFolderPath giving the same work folder
// as in the export.
TVG_EXPORT UINT SetNewConfigFromXml(MSIHANDLE h) {
    DebugInstallPause(h, u"SetNewConfigFromXml");
    LogInfoText(h, "Starting cfg import to ZTR55");
    std::u16string work;
    HRESULT hr = GetDefFolderPath(&work);
    if (FAILED(hr)) {
        LogInfoText(h, "_GetDefFolderPath failed: %d", int(hr));
        return kFailed;
    }
    LogInfoText(h, "_GetDefFolderPath: %s", N(work).c_str());
    CInstallParams bag = LoadBag();
    std::u16string oldDir = WithoutSlash(bag.InstallDirOldProduct),
                   newDir = WithoutSlash(bag.InstallDir);
    // Both folders are needed as tool arguments, so an empty one ends the action before anything
    // is started.
    if (oldDir.empty() || newDir.empty()) {
        LogInfoText(h, "Failed to read bsOldInstallDir and strInstallDir from xml");
        return kFailed;
    }
    return RunConfigImport(h, oldDir, newDir, work + u"Tvg4exchConfXmlImport.xml");
}

// Remembers the anti-spam switch of the existing configuration in the bag, from where
// UpgradePostUpgrade writes it into the new one. If both use the same folder, this must run before
// SetDefaultProductConfig replaces the file, or the default would be read instead. A missing or
// unreadable configuration is no error; the bag keeps its value.
TVG_EXPORT UINT UpgradePreUpgrade(MSIHANDLE h) {
    DebugInstallPause(h, u"UpgradePreUpgrade");
    LogInfoText(h, "[ZTR55] Pre-upgrading from previous versions...");
    CInstallParams bag = LoadBag();
    // The folder recorded by SaveOldConfXmlToTempDir has priority. If none is recorded, the
    // configuration is looked for in this installation's own folder.
    std::u16string conf =
        CombinePath(bag.InstallDirOldProduct.empty() ? bag.InstallDir.c_str()
                                                     : bag.InstallDirOldProduct.c_str(),
                    u"zimtvgesrv.conf");
    if (tvgdefconf::ProbeFile(conf) == S_OK) {
        platform::xml::Document doc;
        platform::xml::Node n;
        if (doc.load(conf) == S_OK && doc.selectSingleNode(kAsEnabledXPath, &n) == S_OK && n) {
            // atol yields 0 for text that doesn't start with a number: "1" is stored as 1, "yes"
            // as 0.
            bag.AsInterceptorEnableValue = DWORD(std::atol(N(n.text()).c_str()));
            StoreBag(bag);
        }
    }
    LogInfoText(h, "[ZTR55] Pre-upgrade from ZTR55 finished successfully");
    return kOk;
}

// Applies the values collected in the bag to the new configuration. The install folder is checked
// first, so a bag with a wrong path makes the action fail before anything is written.
TVG_EXPORT UINT UpgradePostUpgrade(MSIHANDLE h) {
    DebugInstallPause(h, u"UpgradePostUpgrade");
    LogInfoText(h, "[ZTR55] Post-upgrading from previous versions...");
    CInstallParams bag = LoadBag();
    try {
        if (!IsInstallFolder(h, bag.InstallDir))
            throw TVG4ESetup::SetupInternalError(HRESULT(kFailed), kSource, __LINE__);
        tvgdefconf::UpgradeValues v;
        v.installDir = WithoutSlash(bag.InstallDir);
        v.scanningThreads = bag.AVInterceptorScanningThreads;
        v.avEnable = bag.AVInterceptorEnableValue;
        v.asEnable = bag.AsInterceptorEnableValue;
        // As in SetDefaultProductConfig, COM is released on both the normal and the exception
        // path, and only if this call initialised it successfully.
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = E_FAIL;
        try {
            hr = tvgdefconf::ApplyUpgradeConfiguration(h, ThisLibrary(), v);
        } catch (...) {
            if (SUCCEEDED(init)) CoUninitialize();
            throw;
        }
        if (SUCCEEDED(init)) CoUninitialize();
        if (FAILED(hr)) {
            LogInfoText(h, "[ZTR55] Post-upgrading from previous versions error %d", int(hr));
            throw TVG4ESetup::SetupInternalError(HRESULT(kFailed), kSource, __LINE__);
        }
        LogInfoText(h, "[ZTR55] Post-upgrade from ZTR55 successfully");
        return kOk;
    } catch (const TVG4ESetup::TVGException& e) {
        ShowInstallerErrorAt(h, 2001, N(e.file()).c_str(), e.line());
        return UINT(e.hr());
    } catch (const TVG4ESetup::SetupInternalError& e) {
        ShowInstallerErrorAt(h, 2001, e.file(), e.line());
        return kFailed;
    } catch (const FW::Exception& e) {
        ShowInstallerErrorAt(h, 2001, kSource, __LINE__);
        return UINT(e.hr());
    }
}

TVG_EXPORT UINT UpgradeCleanUpUninstalledVersion(MSIHANDLE h) {
    DebugInstallPause(h, u"UpgradeCleanUpUninstalledVersion");
    LogInfoText(h, "[ZTR55] Cleaning up uninstalled version...");
    // If the folder check below fails, nothing is deleted and the action still reports success.
    CInstallParams bag = LoadBag();
    // Only below this installation's folder: the bag is a file, not an authority.
    if (IsInstallFolder(h, bag.InstallDir))
        for (const char16_t* sub :
             {u"\\bases", u"\\asbases\\b1", u"\\asbases\\tmp", u"\\asbases\\transport"}) {
            // Each entry starts with its own backslash, so the folder must lose its trailing one
            // first. Of asbases just b1, tmp and transport go; the folder itself and its other
            // contents stay.
            std::u16string folder = WithoutSlash(bag.InstallDir) + sub;
            DeleteDirectoryTree(folder.c_str(), true, true);
        }
    LogInfoText(h, "[ZTR55] Cleaning up uninstalled version finished successfully");
    return kOk;
}

// Sets INSTALLDIR to the default folder for the edition being installed. Apart from a null handle,
// problems are logged as warnings and the action succeeds, leaving the property as it was.
TVG_EXPORT UINT AdjustInstallDir(MSIHANDLE h) {
    DebugInstallPause(h, u"AdjustInstallDir");
    if (!h) return kFailed;
    std::u16string flags;
    if (GetMsiProperty(h, u"RELEASE_FLAGS", &flags) != 0) {
        LogInfoText(h, "AdjustInstallDir() - warning getReleaseFlags failed\n");
        // Empty flags select the second folder name below, the same as an unknown flag would.
        flags.clear();
    }
    std::u16string programs;
    if (FAILED(GetSpecialFolderPath(CSIDL_PROGRAM_FILES, programs))) {
        LogInfoText(h, "AdjustInstallDir() - warning SHGetSpecialFolderPath failed\n");
        return kOk;
    }
    // The comparison is exact and case-sensitive: "zimx" gives the Anti-Virus folder, while "ZIMX"
    // or a list holding further flags gives the Security one.
    std::u16string dir =
        WithSlash(programs) +
        (flags == u"zimx" ? u"Quorvanta Lab\\Quorvanta Anti-Virus for Microsoft Exchange Server"
                          : u"Quorvanta Lab\\Quorvanta Security for Microsoft Exchange Server");
    if (SetMsiProperty(h, u"INSTALLDIR", dir.c_str()) != 0)
        LogInfoText(h, "AdjustInstallDir() - warning setInstallDir failed\n");
    return kOk;
}

// Removes the installation folder, asking the user if it isn't empty. The named mutex serves as a
// "was already asked" mark, not as a lock: whoever finds it existing leaves at once. Every path
// returns kOk, so leftovers never make the uninstallation fail.
TVG_EXPORT UINT RemoveInstallationFolder(MSIHANDLE h) {
    DebugInstallPause(h, u"RemoveInstallationFolder");
    // Clears an old error value, so that ERROR_ALREADY_EXISTS below can only come from
    // CreateMutexW.
    SetLastError(0);
    HANDLE m = CreateMutexW(nullptr, TRUE, kFolderQuestionMutex);
    if (!m) return kOk;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return kOk;
    }
    g_folderQuestion = m;
    std::u16string dir;
    if (GetMsiProperty(h, u"INSTALLDIR", &dir) != 0) {
        LogInstallerErrorAt(h, 2001, kSource, __LINE__, HRESULT(kFailed));
        return kOk;
    }
    std::error_code ec;
    std::string host = platform::ToHostPath(WithoutSlash(dir));
    // remove deletes a directory only if it is empty. A missing or empty folder is therefore
    // finished here without a question, and one with contents goes on to the prompt.
    if (!std::filesystem::exists(host, ec) || std::filesystem::remove(host, ec)) return kOk;
    if (ShowStringMessage(h, 1021, MB_YESNO | MB_ICONQUESTION) != IDYES) return kOk;
    // What the product made there (logs, bases, its working folders), not the whole
    // folder: a folder the user keeps other things in keeps them.
    bool failed = false;
    for (const char* sub :
         {"logs", "bases", "asbases", "tmp", "backup", "store", "vault", "reports", "rspamd"}) {
        std::filesystem::remove_all(host + "/" + sub, ec);
        // ec is reset by each successful call, so the failure has to be collected here or a later
        // success would hide it. A subfolder that doesn't exist is not an error.
        failed = failed || ec;
    }
    for (const char* file : {"ztrstat.dat", "ztrvault.dat"})
        std::filesystem::remove(host + "/" + file, ec);
    // Succeeds only if nothing else is left. With the user's own files still inside it fails, and
    // that result is ignored on purpose of keeping them.
    std::filesystem::remove(host, ec);
    if (failed) ShowStringMessage(h, 1022, MB_ICONWARNING);
    return kOk;
}

// Last step for the work folder: the extracted tools and the exported XML go with it, so no action
// that needs them may follow.
TVG_EXPORT UINT DeleteTempFiles(MSIHANDLE h) {
    std::u16string work;
    if (FAILED(GetDefFolderPath(&work))) return UINT(E_FAIL);
    RemoveFile((work + u"AOOUYHPJKE11Y50092MEZ00_JAU23ZT5ZB4").c_str(), true);
    // The work folder is this run's own; it goes with its tools.
    DeleteDirectoryTree(work.c_str(), true, true);
    return kOk;
}

// ---- Cluster -----------------------------------------------------------------

namespace {

// Collects, as "group\name", the Exchange resources that this node owns and that are not in state
// 3 or 4. No cluster gives S_OK with an empty list. On E_FAIL the list may be partly filled and
// must not be used.
HRESULT ListExchangeClusterResources(std::vector<std::u16string>* out) {
    out->clear();
    WCHAR me[16] = {};
    DWORD size = 16;
    if (!GetComputerNameW(me, &size)) return E_FAIL;
    HCLUSTER c = OpenCluster(nullptr);
    if (!c) return S_OK;
    static const char16_t* kTypes[] = {
        u"Microsoft Exchange Information Store",    u"Microsoft Exchange SMTP Server Instance",
        u"Microsoft Exchange DAV Server Instance",  u"Microsoft Search Service Instance",
        u"Microsoft Exchange Routing Service",      u"Microsoft Exchange POP3 Server Instance",
        u"Microsoft Exchange IMAP4 Server Instance"};
    HRESULT hr = S_OK;
    HCLUSENUM e = ClusterOpenEnum(c, CLUSTER_ENUM_RESOURCE);
    // Errors leave the loop with break rather than return, so that the enumeration and cluster
    // handles are closed below. Each break after the resource was opened closes it first.
    for (DWORD i = 0; e; ++i) {
        WCHAR name[260];
        // Reset on every pass because ClusterEnum overwrites cch with the length of the name it
        // returned; a short name would otherwise shrink the buffer for the next one.
        DWORD cch = 260, type = 0;
        DWORD rc = ClusterEnum(e, i, &type, name, &cch);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != 0) {
            hr = E_FAIL;
            break;
        }
        HRESOURCE r = OpenClusterResource(c, name);
        if (!r) {
            hr = E_FAIL;
            break;
        }
        WCHAR typeName[260] = {};
        DWORD bytes = 0;
        bool wanted = false;
        if (ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                   typeName, sizeof typeName, &bytes) != 0) {
            CloseClusterResource(r);
            hr = E_FAIL;
            break;
        }
        for (const char16_t* t : kTypes) wanted = wanted || platform::EqualsNoCase(typeName, t);
        if (wanted) {
            // The resource's state, owner node and group, as the cluster database of
            // this platform keeps them beside its type (values State, OwnerNode, Group).
            std::u16string key = std::u16string(u"Cluster\\Resources\\") + name;
            HKEY rk = nullptr;
            // The preset state lies above 130, so a missing key or State value is treated as
            // unknown and not as a real state.
            DWORD st = 0xFFFFFFFF, sz = sizeof st, type = 0;
            WCHAR node[260] = {}, group[260] = {};
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &rk) == 0) {
                RegQueryValueExW(rk, u"State", nullptr, &type, reinterpret_cast<BYTE*>(&st), &sz);
                // Two bytes less than the buffer keep its last character zero: of 520 bytes at
                // most 518 are filled, so the text is terminated even if the stored value isn't.
                DWORD n = sizeof node - 2;
                RegQueryValueExW(rk, u"OwnerNode", nullptr, &type, reinterpret_cast<BYTE*>(node),
                                 &n);
                // n now holds the size of the node name and must be set again before it describes
                // the group buffer.
                n = sizeof group - 2;
                RegQueryValueExW(rk, u"Group", nullptr, &type, reinterpret_cast<BYTE*>(group), &n);
                RegCloseKey(rk);
            }
            // One unknown state fails the whole listing, since a list without that resource would
            // look complete. For example, 2 passes, while the preset 0xFFFFFFFF stops here.
            if (st > 130) {  // unknown
                CloseClusterResource(r);
                hr = E_FAIL;
                break;
            }
            // An owner that could not be read leaves node empty, which doesn't match this
            // computer, so the resource is passed over.
            if (platform::EqualsNoCase(node, me) && st != 3 && st != 4)
                out->push_back(std::u16string(group) + u"\\" + name);
        }
        CloseClusterResource(r);
    }
    if (e) ClusterCloseEnum(e);
    CloseCluster(c);
    return hr;
}

}  // namespace

// Repeats until no listed resource is left: OK queries the cluster again instead of trusting the
// user, and any other answer cancels the setup. If the listing fails, that is logged and the setup
// goes on.
TVG_EXPORT UINT CheckStopCluster(MSIHANDLE h) {
    DebugInstallPause(h, u"CheckStopCluster");
    for (;;) {
        std::vector<std::u16string> list;
        if (FAILED(ListExchangeClusterResources(&list))) {
            LogInstallerMessage(h, 2058);
            return kOk;
        }
        if (list.empty()) return kOk;
        std::u16string text = LoadString(1036);
        for (const auto& r : list) text += u"\t" + r + u"\n";
        if (ShowTextMessage(h, text, MB_OKCANCEL | MB_ICONQUESTION, 1036) != IDOK)
            return kCancelled;
    }
}

// ---- Administration kit ---------------------------------------------------------

namespace {

// Common root of the keys below; registering and unregistering must use the same one.
constexpr char16_t kKit[] = u"SOFTWARE\\QuorvantaLab\\Components\\34";

// Writes the connector's description first and sets ConnInstalled last, so the mark is not set by
// a run that failed earlier. The service program must already be installed, because its version is
// read from the file; S_FALSE from that read counts as failure too.
void RegisterCorvexConnector(bool avOnly) {
    CInstallParams bag = LoadBag();
    std::u16string program = CombinePath(bag.InstallDir.c_str(), u"zimtvgesrv");
    CFileVersion v;
    HRESULT hr = v.LoadFromFile(program.c_str(), 0);
    if (FAILED(hr) || hr == S_FALSE)
        throw TVG4ESetup::TVGException(FAILED(hr) ? hr : E_FAIL, __LINE__, u"corvexaware");
    char version[64];
    std::snprintf(version, sizeof version, "%d.%d.%d.%d", v.productVersion.major,
                  v.productVersion.minor, v.productVersion.build, v.productVersion.revision);
    // The edition selects the connector's number, and UnregisterCorvexConnector has to make the
    // same choice to find the key again.
    std::u16string key =
        std::u16string(kKit) + u"\\Connectors\\" + (avOnly ? u"1147" : u"1168") + u"\\1.0.0.0";
    HKEY k = nullptr;
    // Opens the key if it exists already, so registering again overwrites the values.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                 KEY_READ | KEY_WRITE, nullptr, &k, nullptr);
    if (rc != 0) throw TVG4ESetup::TVGException(Converted(rc), __LINE__, u"corvexaware");
    // Both helpers capture k by reference and write to whichever key it holds at the time. That is
    // why dw can be used again for the second key further down.
    auto sz = [&](const char16_t* name, const std::u16string& value) {
        RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * 2));
    };
    auto dw = [&](const char16_t* name, DWORD value) {
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    };
    sz(u"ProdDisplayName", LoadString(1010));
    sz(u"ProdVersion", platform::ToUtf16(version));
    sz(u"ConnectorVersion", u"1.0.0.0");
    dw(u"ConnectorFlags", 1);
    sz(u"ConnectorDll",
       CombinePath(bag.InstallDir.c_str(), avOnly ? u"CorvexAvLink.dll" : u"CorvexLink.dll"));
    dw(u"InstallDate", DWORD(std::time(nullptr)));
    RegCloseKey(k);
    std::u16string product = std::u16string(kKit) + u"\\1103\\1.0.0.0";
    rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                         nullptr, &k, nullptr);
    if (rc != 0) throw TVG4ESetup::TVGException(Converted(rc), __LINE__, u"corvexaware");
    dw(u"ConnInstalled", 1);
    RegCloseKey(k);
}

// Removes the connector of one edition, and the shared Connectors key only once nothing else uses
// it. If that key is missing there is nothing to undo, which is not an error.
void UnregisterCorvexConnector(bool avOnly) {
    std::u16string connectors = std::u16string(kKit) + u"\\Connectors";
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, connectors.c_str(), 0, KEY_ALL_ACCESS, &k) != 0) return;
    RegDeleteTreeW(k, avOnly ? u"1147" : u"1168");
    DWORD subKeys = 0, values = 0;
    // The key counts as empty only if the query itself worked and found neither subkeys nor
    // values. The other edition's connector, for instance, is a subkey and keeps it in place.
    bool empty = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                  nullptr, nullptr, nullptr, nullptr) == 0 &&
                 subKeys == 0 && values == 0;
    RegCloseKey(k);
    if (empty) RegDeleteKeyW(HKEY_LOCAL_MACHINE, connectors.c_str());
}

}  // namespace

// Keeps exceptions from crossing into the installer by turning them into kFailed. Those that carry
// a file and line are logged first.
TVG_EXPORT UINT RegisterCorvexConnectorCA(MSIHANDLE h) {
    DebugInstallPause(h, u"RegisterCorvexConnectorCA");
    try {
        RegisterCorvexConnector(IsZimxRelease());
        return kOk;
    } catch (const TVG4ESetup::TVGException& e) {
        LogInfoText(h, "Error registering CorvexPack: %s(%d)", N(e.file()).c_str(), e.line());
        return kFailed;
    } catch (...) {
        return kFailed;
    }
}

// Takes the edition from IsZimxRelease, as the registration does, so both work on the same
// connector key.
TVG_EXPORT UINT UnregisterCorvexConnectorCA(MSIHANDLE h) {
    DebugInstallPause(h, u"UnregisterCorvexConnectorCA");
    try {
        UnregisterCorvexConnector(IsZimxRelease());
        return kOk;
    } catch (...) {
        return kFailed;
    }
}
