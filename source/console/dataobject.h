// The console's data objects: one node, one row of a virtual result list (its
// provider and cookie), or a multiple selection (the node whose pane holds it and
// that view's IResultData). They answer the console's clipboard formats and the
// snap-in's private format, and the helpers below turn any data object the console
// hands back into the snap-in's own object, its node, its provider or its selection
// owner. A data object of another snap-in, or a marker value of the console (-10 to
// 0), yields nothing and is never called.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <vector>

#include "platform/comobj.h"
#include "platform/ui/mmc.h"
#include "resultlist.h"

namespace console {

class CConsoleNode;
class CTVGComponent;

class CDataObjectBase : public IDataObject {
public:
    using Interface = IDataObject;
    // 0 node, 1 result-list row, 2 multiple selection.
    virtual int GetKind() = 0;

    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

protected:
    virtual ~CDataObjectBase() = default;
    // The checks every GetDataHere makes, then a stream over the medium's memory.
    HRESULT OpenMedium(FORMATETC* format, STGMEDIUM* medium, bool initialised,
                       platform::ComPtr<IStream>* stream);
    // Writes the private format (this object's own address).
    HRESULT WritePrivate(IStream* stream);
};

class CNodeDataObject final : public platform::ComObject<CNodeDataObject, CDataObjectBase> {
public:
    int GetKind() override { return 0; }
    HRESULT Init(CConsoleNode* node);
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    CConsoleNode* Node() const { return m_pNode; }

private:
    CConsoleNode* m_pNode = nullptr;
    bool m_bInitialised = false;
};

class CResultItemDataObject final
    : public platform::ComObject<CResultItemDataObject, CDataObjectBase> {
public:
    int GetKind() override { return 1; }
    HRESULT Init(LONG_PTR item, IVirtualResultList* provider);
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    LONG_PTR Item() const { return m_item; }
    IVirtualResultList* Provider() const { return m_provider.get(); }

private:
    LONG_PTR m_item = 0;
    platform::ComPtr<IVirtualResultList> m_provider;
    bool m_bInitialised = false;
};

class CMultiSelectDataObject final
    : public platform::ComObject<CMultiSelectDataObject, CDataObjectBase> {
public:
    int GetKind() override { return 2; }
    HRESULT Init(CConsoleNode* owner, IResultData* resultData);
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT ForwardSelect(CTVGComponent* component, bool selecting);
    HRESULT ForwardDelete(CTVGComponent* component, LPARAM value);
    CConsoleNode* GetOwner() const { return m_pOwner; }

private:
    bool m_bInitialised = false;
    CConsoleNode* m_pOwner = nullptr;
    platform::ComPtr<IResultData> m_resultData;
};

// E_INVALIDARG for a null out pointer; otherwise a new node data object (the caller
// owns the reference).
HRESULT CreateNodeDataObject(CConsoleNode* node, IDataObject** out);
bool IsMultiSelectDataObject(IDataObject* object);
// The data objects of a console multiple selection, each with a reference.
HRESULT GetMultiSelectSnapinObjects(IDataObject* object,
                                    std::vector<platform::ComPtr<IDataObject>>* objects);
// The snap-in's own object behind a data object (no reference taken), or null.
CDataObjectBase* ExtractDataObject(IDataObject* object);
CConsoleNode* GetNodeFromDataObject(IDataObject* object);
// The property-sheet extension both panes share: the node a data object names shows its
// pages, a failure as the console error message; `missing` answers an object that names
// no node.
HRESULT CreateNodePropertyPages(IConsole* console, IDataObject* object,
                                IPropertySheetCallback* callback, LONG_PTR handle, HRESULT missing);
HRESULT QueryNodePagesFor(IDataObject* object);
// The snap-in's sheets have no watermark, header image or palette of their own.
HRESULT NoWatermarks(HBITMAP* watermark, HBITMAP* header, HPALETTE* palette, BOOL* stretch);
// With a reference added; null for other kinds.
IVirtualResultList* GetProviderFromDataObject(IDataObject* object);
CConsoleNode* GetMultiSelectOwner(IDataObject* object);

}  // namespace console
