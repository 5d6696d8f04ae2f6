// The outside sections made of single values for reports, statistics and updates:
// ReportBuilder, StatMgr, UpdaterStatus and VersionInfo (the others of the kind are in
// simple.cc). Element names and defaults are those of the product's default
// configuration.
#include "classes.h"
#include "outsidecfg/outsidecfg.h"
#include "outsidefields.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"

namespace outsidecfg {
namespace {

using platform::ComObject;
using platform::DispatchImpl;
using platform::DispMember;

// ---- ReportBuilder --------------------------------------------------------------------
struct ReportBuilderRoot : CCfgRecord {
    ReportBuilderRoot() : CCfgRecord(u"subset") {}
    // MaxLines is a CCfgLong while its switch is a CCfgDword, so the accessors below need
    // OCFG_LONG for the one and OCFG_DWORD for the other. The limit and the switch are separate
    // elements: with MaxLinesEnabled at 0 the number, 1024 by default, is still kept for when the
    // limit is turned on again.
    CCfgLong MaxLines{u"MaxLines", this, 1024};
    CCfgDword MaxLinesEnabled{u"MaxLinesEnabled", this, 1};
};

// The class adds no storage of its own: the values live in the root record that CCfgSubsetImpl is
// given, and the accessors only connect the interface to its fields.
class CReportBuilderCfg
    : public ComObject<CReportBuilderCfg, DispatchImpl<CReportBuilderCfg, IReportBuilderCfg>,
                       CCfgSubsetImpl<CReportBuilderCfg, ReportBuilderRoot>> {
public:
    // Has to be the id of the interface named in the base list above; a copied section that keeps
    // the old id still compiles.
    static constexpr const IID& kSubsetId = IID_IReportBuilderCfg;
    static std::span<const DispMember<CReportBuilderCfg>> DispatchMembers() {
        // Built on the first call and kept for the life of the process, which the returned span
        // relies on.
        static const DispMember<CReportBuilderCfg> k[] = {
            OCFG_DISP_PAIR(CReportBuilderCfg, getMaxLinesEnabled, setMaxLinesEnabled, 1),
            OCFG_DISP_PAIR(CReportBuilderCfg, getMaxLines, setMaxLines, 3),
        };
        return k;
    }
    OCFG_DWORD(getMaxLinesEnabled, setMaxLinesEnabled, MaxLinesEnabled)
    OCFG_LONG(getMaxLines, setMaxLines, MaxLines)
};

// ---- StatMgr --------------------------------------------------------------------------
struct StatMgrRoot : CCfgRecord {
    StatMgrRoot() : CCfgRecord(u"subset") {}
    // The default is a bare file name without a folder.
    CCfgString Path2Db{u"Path2Db", this, u"ztrstat.dat"};
    // The length of storage is split over two fields: a count, 3 by default, and the kind of
    // period it counts, 2 by default. A change of StoragePeriod alone therefore gives the same
    // count another meaning. The count is a CCfgLong, the kind a CCfgDword.
    CCfgLong StoragePeriodCount{u"StoragePeriodCount", this, 3};
    CCfgDword StoragePeriod{u"StoragePeriod", this, 2};
    CCfgDword StorageRestrictionsEnabled{u"StorageRestrictionsEnabled", this, 1};
};

class CStatMgrCfg : public ComObject<CStatMgrCfg, DispatchImpl<CStatMgrCfg, IStatMgrCfg>,
                                     CCfgSubsetImpl<CStatMgrCfg, StatMgrRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IStatMgrCfg;
    // Path2Db comes first here and also first among the fields, while the other three run in the
    // opposite order to their declarations. The numbers are what callers use, so keep them when
    // fields are moved.
    static std::span<const DispMember<CStatMgrCfg>> DispatchMembers() {
        static const DispMember<CStatMgrCfg> k[] = {
            OCFG_DISP_PAIR(CStatMgrCfg, getPath2Db, setPath2Db, 1),
            OCFG_DISP_PAIR(CStatMgrCfg, getStorageRestrictionsEnabled,
                           setStorageRestrictionsEnabled, 3),
            OCFG_DISP_PAIR(CStatMgrCfg, getStoragePeriod, setStoragePeriod, 5),
            OCFG_DISP_PAIR(CStatMgrCfg, getStoragePeriodCount, setStoragePeriodCount, 7),
        };
        return k;
    }
    // The third argument must name the field that belongs to the pair. StoragePeriod and
    // StoragePeriodCount differ in type, so they also differ in macro.
    OCFG_STRING(getPath2Db, setPath2Db, Path2Db)
    OCFG_DWORD(getStorageRestrictionsEnabled, setStorageRestrictionsEnabled,
               StorageRestrictionsEnabled)
    OCFG_DWORD(getStoragePeriod, setStoragePeriod, StoragePeriod)
    OCFG_LONG(getStoragePeriodCount, setStoragePeriodCount, StoragePeriodCount)
};

// ---- UpdaterStatus --------------------------------------------------------------------
struct UpdaterStatusRoot : CCfgRecord {
    UpdaterStatusRoot() : CCfgRecord(u"subset") {}
    // The four descriptions are given no default; both status fields start at 1. Each value exists
    // twice, once with the prefix AS and once without, and the two are stored independently.
    CCfgString ASProgressDescription{u"ASProgressDescription", this};
    CCfgString ProgressDescription{u"ProgressDescription", this};
    CCfgString ASErrorDescription{u"ASErrorDescription", this};
    CCfgString ErrorDescription{u"ErrorDescription", this};
    CCfgDword ASUpdaterStatus{u"ASUpdaterStatus", this, 1};
    CCfgDword UpdaterStatus{u"UpdaterStatus", this, 1};
};

class CUpdaterStatusCfg
    : public ComObject<CUpdaterStatusCfg, DispatchImpl<CUpdaterStatusCfg, IUpdaterStatusCfg>,
                       CCfgSubsetImpl<CUpdaterStatusCfg, UpdaterStatusRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IUpdaterStatusCfg;
    // Only the two status numbers can be reached through dispatch. The four description strings
    // have accessors below but no entry here, so a caller needs IUpdaterStatusCfg itself to read
    // or set them.
    static std::span<const DispMember<CUpdaterStatusCfg>> DispatchMembers() {
        static const DispMember<CUpdaterStatusCfg> k[] = {
            OCFG_DISP_PAIR(CUpdaterStatusCfg, getUpdaterStatus, setUpdaterStatus, 1),
            OCFG_DISP_PAIR(CUpdaterStatusCfg, getASUpdaterStatus, setASUpdaterStatus, 3),
        };
        return k;
    }
    // The names with and without AS differ by two letters and have the same types, so an exchanged
    // field would compile; check both halves of a pair when copying a line.
    OCFG_DWORD(getUpdaterStatus, setUpdaterStatus, UpdaterStatus)
    OCFG_DWORD(getASUpdaterStatus, setASUpdaterStatus, ASUpdaterStatus)
    OCFG_STRING(getErrorDescription, setErrorDescription, ErrorDescription)
    OCFG_STRING(getASErrorDescription, setASErrorDescription, ASErrorDescription)
    OCFG_STRING(getProgressDescription, setProgressDescription, ProgressDescription)
    OCFG_STRING(getASProgressDescription, setASProgressDescription, ASProgressDescription)
};

// ---- VersionInfo ----------------------------------------------------------------------
struct VersionInfoRoot : CCfgRecord {
    VersionInfoRoot() : CCfgRecord(u"subset") {}
    // Both fields are 0 until something sets them, so a reader has to be ready for 0 as well as
    // for a real value.
    CCfgDword InstallTime{u"InstallTime", this, 0};
    CCfgDword InterceptorVersion{u"InterceptorVersion", this, 0};
};

class CVersionInfoCfg
    : public ComObject<CVersionInfoCfg, DispatchImpl<CVersionInfoCfg, IVersionInfoCfg>,
                       CCfgSubsetImpl<CVersionInfoCfg, VersionInfoRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IVersionInfoCfg;
    // InterceptorVersion has 1 and InstallTime 3, the reverse of the order of the fields.
    static std::span<const DispMember<CVersionInfoCfg>> DispatchMembers() {
        static const DispMember<CVersionInfoCfg> k[] = {
            OCFG_DISP_PAIR(CVersionInfoCfg, getInterceptorVersion, setInterceptorVersion, 1),
            OCFG_DISP_PAIR(CVersionInfoCfg, getInstallTime, setInstallTime, 3),
        };
        return k;
    }
    OCFG_DWORD(getInterceptorVersion, setInterceptorVersion, InterceptorVersion)
    OCFG_DWORD(getInstallTime, setInstallTime, InstallTime)
};

}  // namespace

// These functions are the way in from other source files, since the classes above are in the
// unnamed namespace.
HRESULT ReportBuilderFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CReportBuilderCfg>(riid, ppv);
}
HRESULT StatMgrFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CStatMgrCfg>(riid, ppv);
}
HRESULT UpdaterStatusFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CUpdaterStatusCfg>(riid, ppv);
}
HRESULT VersionInfoFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CVersionInfoCfg>(riid, ppv);
}

}  // namespace outsidecfg
