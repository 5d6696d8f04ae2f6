// The custom actions' layer over the installer: properties (also in throwing forms),
// message records to the installer log and to the user, the Binary table, installed
// products and components, feature actions; the library's strings and boxes; the
// install-parameter bag; the service control of the supervisor. Results are installer
// codes for property calls and HRESULTs elsewhere; a positive code c is returned as
// 0x80070000 | (c & 0xFFFF).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/svc.h"
#include "setuperrors.h"

namespace helpers::MSI {

class MSIException : public FW::Exception {
public:
    explicit MSIException(HRESULT hr) : FW::Exception(hr) {}
};
class MSIPropertyException : public MSIException {
public:
    MSIPropertyException(HRESULT hr, std::u16string name, std::u16string value)
        : MSIException(hr), m_name(std::move(name)), m_value(std::move(value)) {}
    const std::u16string& name() const { return m_name; }

private:
    std::u16string m_name, m_value;
};

}  // namespace helpers::MSI

namespace tvginst {

HRESULT Converted(LONG code);

UINT GetMsiProperty(MSIHANDLE h, LPCWSTR name, std::u16string* out);
UINT SetMsiProperty(MSIHANDLE h, LPCWSTR name, LPCWSTR value);
UINT GetMsiPropertyInt(MSIHANDLE h, LPCWSTR name, int* out);
void SetMsiPropertyOrThrow(MSIHANDLE h, LPCWSTR name, LPCWSTR value);
std::u16string GetMsiPropertyValue(MSIHANDLE h, LPCWSTR name);

int ShowInstallerError(MSIHANDLE h, int number);
int ShowInstallerErrorHex(MSIHANDLE h, int number, DWORD value);
int ShowInstallerErrorTextHex(MSIHANDLE h, int number, std::u16string_view text, DWORD value);
int ShowInstallerErrorAt(MSIHANDLE h, int number, const char* file, int line);
int LogInstallerMessage(MSIHANDLE h, int number);
int LogInstallerMessageText(MSIHANDLE h, int number, std::u16string_view text);
int LogInstallerMessageTexts(MSIHANDLE h, int number, std::u16string_view a, std::u16string_view b);
int LogInstallerMessageHex(MSIHANDLE h, int number, DWORD value);
int LogInstallerMessageTextsHex(MSIHANDLE h, int number, std::u16string_view key,
                                std::u16string_view value, DWORD code);
int LogInstallerErrorAt(MSIHANDLE h, int number, const char* file, int line, HRESULT hr);
// Free log text (template 2059), cut at 4096 characters.
void LogInfoText(MSIHANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));

HRESULT ReadBinaryStream(MSIHANDLE db, LPCWSTR row, std::string* out);
HRESULT ExtractBinaryToFile(MSIHANDLE db, LPCWSTR row, const std::u16string& target);
// The Binary row's digest column (SHA-256, hex), empty when the package gives none.
HRESULT BinaryDigest(MSIHANDLE db, LPCWSTR row, std::string* hex);
std::string Sha256Hex(const std::string& bytes);

struct InstalledProductInfo {
    std::u16string code, name, version, location;
};
HRESULT GetProductInfo(LPCWSTR product, InstalledProductInfo* out);
// The folder of a product's component when it is installed locally.
bool GetComponentPath(LPCWSTR product, LPCWSTR component, std::u16string* path);

HRESULT EnumFeatures(MSIHANDLE db, std::vector<std::u16string>* out);
HRESULT EvaluateFeatureAction(MSIHANDLE h, LPCWSTR feature, std::u16string* out);
HRESULT SetFeatureActionProperties(MSIHANDLE h);
// Whether a feature list (ADDLOCAL, REMOVE, REINSTALL) names a feature: "ALL", or the
// feature among its comma-separated names.
bool ListsFeature(std::u16string_view list, std::u16string_view feature);

// Boxes: questions are the installer's user messages, answered by the user or by the
// scripted answers of an unattended run.
std::u16string LoadString(UINT id);
int ShowStringMessage(MSIHANDLE h, UINT id, UINT type);
int ShowTextMessage(MSIHANDLE h, std::u16string_view text, UINT type, UINT id = 0);

HMODULE ThisLibrary();

// The install-parameter bag.
struct CInstallParams {
    std::u16string ExchStoreServices, IISServices, InstallDirOldProduct, InstallDir, CorvexPack,
        CorvexPackRunning, ReleaseFlags, ztr55tmp, ztr55statdb, ztr55qbdb;
    DWORD AVInterceptorEnableValue = 0, AVInterceptorScanningThreads = 4,
          AsInterceptorEnableValue = 0;

    void Reset() { *this = CInstallParams(); }
    HRESULT LoadFromText(const std::u16string& text);
    std::u16string Save() const;
};
HRESULT BagPath(std::u16string* out);
HRESULT LoadInstallParams(std::u16string* text);
HRESULT StoreInstallParams(const std::u16string& text);
// Load, parse, and the defaults on any failure.
CInstallParams LoadBag();
void StoreBag(const CInstallParams& bag);
bool IsZimxRelease();

// Service control over the supervisor's service database.
struct ServiceFailure {
    std::u16string displayName;
    HRESULT hr;
};
struct StopPolicy {
    bool continueOnFailure = false;
    std::vector<ServiceFailure>* failures = nullptr;
};
HRESULT IsServiceActive(LPCWSTR name);  // 1 active, 0 stopped, negative failure
HRESULT OpenLocalServiceCheck(LPCWSTR name);
HRESULT GetServiceDisplayName(LPCWSTR name, std::u16string* out);
HRESULT EnumActiveDependents(LPCWSTR name, std::vector<std::u16string>* keys,
                             std::vector<std::u16string>* displayNames);
HRESULT WaitForServiceState(SC_HANDLE service, DWORD state, DWORD budget);
HRESULT StartServiceByName(LPCWSTR name, DWORD budget);
HRESULT StopServiceByName(LPCWSTR name, DWORD budget, StopPolicy* policy,
                          std::u16string* stoppedList);
HRESULT StopServiceWithProgress(MSIHANDLE h, LPCWSTR name, DWORD flags, DWORD budget,
                                std::u16string* list);
HRESULT StartServiceList(MSIHANDLE h, const std::u16string& list, DWORD flags, DWORD budget);
std::vector<std::u16string> SplitServiceList(std::u16string_view list);
void PrependServiceToList(std::u16string* list, std::u16string_view name);
// The services this installer process stopped: only they are started again.
std::set<std::u16string>& StoppedThisRun();

}  // namespace tvginst
