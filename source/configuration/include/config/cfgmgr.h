// Interfaces of the configuration manager (class CfgMgr2 of the Config library) and of
// the section objects it hands out. Every component that reads or writes configuration
// includes this header; the manager itself is created by CLSID_CfgMgr2.
//
// Thread-safety: the manager object is free-threaded (any method from any thread).
// Section objects serialise their own methods. Records are plain data.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

struct IXMLDOMNode;  // the platform's DOM node (platform/xml.h)

// ---- Identifiers -----------------------------------------------------------------
inline constexpr CLSID CLSID_CfgMgr2 = platform::MakeGuid("0950365c-6de4-476d-95b5-d1acf0c996df");
inline constexpr IID IID_ICfgMgr = platform::MakeGuid("a439e64b-0a5a-4adf-b5ca-1f6dd86de753");
inline constexpr IID IID_ICfgMgrControl =
    platform::MakeGuid("02de4124-6e87-4e8b-a5ab-223914928bd1");
inline constexpr IID IID_ICfgNamespaces =
    platform::MakeGuid("4ed0eb27-fe9d-4dc4-839d-804a7454c5a5");
inline constexpr IID IID_ICfgSubsetDefs =
    platform::MakeGuid("1625b8c2-92ed-44c0-9c0e-bc54b8720184");
inline constexpr IID IID_ICfgNamespace = platform::MakeGuid("6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4");
inline constexpr IID IID_ICfgSubset = platform::MakeGuid("41ed5145-1304-467b-8959-0e5daa0552a9");
inline constexpr IID IID_ICfgSubsetNode =
    platform::MakeGuid("539a7c6e-81fd-45c1-966a-118057211131");
// Change sinks have no interface id of their own in the system; this one lets a sink
// answer QueryInterface for it. The manager never asks for it: it calls slot 3 of
// whatever pointer was registered.
inline constexpr IID IID_ICfgChangeSink =
    platform::MakeGuid("8e1c2f4a-3b7d-4f0e-9a61-5c2d7e8b9f10");
// The file item that holds the manager's own settings.
inline constexpr GUID CFG_SETTINGS_ITEM_ID =
    platform::MakeGuid("9c5b1e59-89d0-4117-97ce-1668a33754c7");

inline constexpr char16_t kCfgMgr2ProgId[] = u"Config.CfgMgr2.1";
inline constexpr char16_t kCfgMgr2VersionIndependentProgId[] = u"Config.CfgMgr2";

// ---- Result codes ----------------------------------------------------------------
namespace cfgerr {
inline constexpr HRESULT kShuttingDown = TVG_HR(0x80040501);
inline constexpr HRESULT kReadOnlyCommit = TVG_HR(0x80040503);
inline constexpr HRESULT kGetSubsetDefsInner = TVG_HR(0x80040504);
inline constexpr HRESULT kBindSubset = TVG_HR(0x80040505);
inline constexpr HRESULT kSetSubsetDef = TVG_HR(0x80040506);
inline constexpr HRESULT kCommitObject = TVG_HR(0x80040507);
inline constexpr HRESULT kCopyObject = TVG_HR(0x80040508);
inline constexpr HRESULT kCreateSectionObject = TVG_HR(0x80040509);
inline constexpr HRESULT kCreateNamespace = TVG_HR(0x8004050A);
inline constexpr HRESULT kCreateAlias = TVG_HR(0x8004050B);
inline constexpr HRESULT kDeleteNamespace = TVG_HR(0x8004050C);
inline constexpr HRESULT kFillObject = TVG_HR(0x8004050E);
inline constexpr HRESULT kGetBindings = TVG_HR(0x8004050F);
inline constexpr HRESULT kOpenNamespace = TVG_HR(0x80040510);
inline constexpr HRESULT kGetName = TVG_HR(0x80040511);
inline constexpr HRESULT kGetParent = TVG_HR(0x80040512);
inline constexpr HRESULT kGetSubsetDefs = TVG_HR(0x80040513);
inline constexpr HRESULT kSetFlags = TVG_HR(0x80040514);
inline constexpr HRESULT kLoadSettings = TVG_HR(0x80040515);
inline constexpr HRESULT kRegNotification = TVG_HR(0x80040516);
inline constexpr HRESULT kUnbindSubset = TVG_HR(0x80040517);
inline constexpr HRESULT kRemoveSubset = TVG_HR(0x80040518);
inline constexpr HRESULT kRequestObject = TVG_HR(0x80040519);
inline constexpr HRESULT kSaveSettings = TVG_HR(0x8004051A);
inline constexpr HRESULT kLoadSection = TVG_HR(0x8004051B);
inline constexpr HRESULT kSetParent = TVG_HR(0x8004051C);
inline constexpr HRESULT kInitialize = TVG_HR(0x8004051E);
inline constexpr HRESULT kUnregNotification = TVG_HR(0x8004051F);
inline constexpr HRESULT kSchemaVersion = TVG_HR(0x80040520);
inline constexpr HRESULT kNamespaceOpen = TVG_HR(0x80040523);
inline constexpr HRESULT kNamespaceHasBindings = TVG_HR(0x80040524);
inline constexpr HRESULT kConstructionFailed = TVG_HR(0x80040525);
inline constexpr HRESULT kNotInitialized = TVG_HR(0x80040526);
inline constexpr HRESULT kNamespaceDeleted = TVG_HR(0x80040527);
inline constexpr HRESULT kShutDown = TVG_HR(0x80040528);
inline constexpr HRESULT kShutdown = TVG_HR(0x80040529);
inline constexpr HRESULT kStoreRefused = TVG_HR(0x80040530);
inline constexpr HRESULT kLoadSubsetDefs = TVG_HR(0x80040531);
inline constexpr HRESULT kSaveSubsetDefs = TVG_HR(0x80040532);
inline constexpr HRESULT kNamespaceNotFound = TVG_HR(0x80040535);
inline constexpr HRESULT kNoData = TVG_HR(0x80040536);
inline constexpr HRESULT kBadState = TVG_HR(0x80040537);
inline constexpr HRESULT kNoSubsetDef = TVG_HR(0x80040538);
inline constexpr HRESULT kNoBinding = TVG_HR(0x80040539);
// The manager's own failures that the original design did not have a code for:
// a cycle in the parent or alias chain of a namespace, and a configuration file that
// exists but cannot be read as a configuration file.
inline constexpr HRESULT kNamespaceCycle = TVG_HR(0x8004053A);
inline constexpr HRESULT kBadConfigFile = TVG_HR(0x8004053B);
inline constexpr HRESULT kUnchanged = TVG_HR(0x00040540);  // success: nothing changed
}  // namespace cfgerr

// ---- Records -----------------------------------------------------------------------
// One subset definition. Arrays of it come from the task allocator; the caller frees
// every bsName and then the array.
struct SubsetDefT {
    BSTR bsName;
    GUID id;
    GUID clsid;
};

// ---- Section objects ---------------------------------------------------------------
struct ICfgSubset : IUnknown {
    virtual HRESULT SetFlags(DWORD readOnly, DWORD created) = 0;
    virtual HRESULT GetSubsetId(GUID* id) = 0;
    virtual HRESULT GetReadOnly(DWORD* value) = 0;
    virtual HRESULT GetCreated(DWORD* value) = 0;
    virtual HRESULT LoadXml(BSTR xml) = 0;
    virtual HRESULT SaveXml(BSTR* xml) = 0;

protected:
    ~ICfgSubset() = default;
};

struct ICfgSubsetNode : ICfgSubset {
    virtual HRESULT LoadFromNode(IXMLDOMNode* node) = 0;
    virtual HRESULT SaveToNode(IXMLDOMNode* node) = 0;

protected:
    ~ICfgSubsetNode() = default;
};

// What a registered change sink must be: the manager calls slot 3.
struct ICfgChangeSink : IUnknown {
    virtual HRESULT OnCfgChange(BSTR ns, REFGUID subset, const FILETIME* changeTime) = 0;

protected:
    ~ICfgChangeSink() = default;
};

// ---- The manager -------------------------------------------------------------------
struct ICfgNamespace : IUnknown {
    virtual HRESULT GetName(BSTR* name) = 0;
    virtual HRESULT GetParent(BSTR* parent) = 0;
    virtual HRESULT SetParent(BSTR parent) = 0;
    virtual HRESULT GetBindings(GUID** subsets, DWORD* count) = 0;
    virtual HRESULT BindSubset(const GUID* subset, DWORD persistent) = 0;
    virtual HRESULT UnbindSubset(const GUID* subset) = 0;

protected:
    ~ICfgNamespace() = default;
};

struct ICfgMgr : IUnknown {
    virtual HRESULT RequestObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown** section,
                                  FILETIME* timestamp) = 0;
    virtual HRESULT FillObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown* section) = 0;
    virtual HRESULT CommitObject(BSTR ns, IUnknown* section, FILETIME* timestamp) = 0;
    virtual HRESULT CopyObject(REFIID subset, BSTR toNs, BSTR fromNs) = 0;
    virtual HRESULT RegNotification(BSTR ns, REFIID subset, IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT UnregNotification(DWORD cookie) = 0;

protected:
    ~ICfgMgr() = default;
};

struct ICfgMgrControl : IUnknown {
    virtual HRESULT Initialize(VARIANT* configFilePath) = 0;
    virtual HRESULT Shutdown(BOOL wait, BOOL* flushed) = 0;

protected:
    ~ICfgMgrControl() = default;
};

struct ICfgNamespaces : IUnknown {
    virtual HRESULT CreateNamespace(BSTR name, BSTR baseNs, ICfgNamespace** ns) = 0;
    virtual HRESULT DeleteNamespace(BSTR name) = 0;
    virtual HRESULT OpenNamespace(BSTR name, ICfgNamespace** ns) = 0;
    virtual HRESULT CreateAlias(BSTR ns, BSTR alias, DWORD local) = 0;

protected:
    ~ICfgNamespaces() = default;
};

struct ICfgSubsetDefs : IUnknown {
    virtual HRESULT GetSubsetDefs(SubsetDefT** defs, DWORD* count) = 0;
    virtual HRESULT SetSubsetDef(SubsetDefT* def) = 0;
    virtual HRESULT RemoveSubset(REFGUID subset) = 0;

protected:
    ~ICfgSubsetDefs() = default;
};

TVG_DECLARE_IID(ICfgSubset, IID_ICfgSubset);
TVG_DECLARE_IID(ICfgSubsetNode, IID_ICfgSubsetNode);
TVG_DECLARE_IID(ICfgChangeSink, IID_ICfgChangeSink);
TVG_DECLARE_IID(ICfgNamespace, IID_ICfgNamespace);
TVG_DECLARE_IID(ICfgMgr, IID_ICfgMgr);
TVG_DECLARE_IID(ICfgMgrControl, IID_ICfgMgrControl);
TVG_DECLARE_IID(ICfgNamespaces, IID_ICfgNamespaces);
TVG_DECLARE_IID(ICfgSubsetDefs, IID_ICfgSubsetDefs);

// Every process that uses these interfaces registers their cross-process tables.
#include "config/cfgmgr_rpc.h"
