// The console's data objects of dataobject.h.
#include "dataobject.h"

#include <cstring>

#include "clipformats.h"
#include "consolenode.h"
#include "consoleres.h"

namespace console {

namespace {

// A stream may accept fewer bytes than asked and still report success, so the written count is
// compared too. If 10 of 16 bytes fit, the caller gets STG_E_MEDIUMFULL instead of a truncated
// value passed off as complete.
HRESULT WriteAll(IStream* stream, const void* data, ULONG size) {
    ULONG written = 0;
    HRESULT hr = stream->Write(data, size, &written);
    if (FAILED(hr)) return hr;
    return written == size ? S_OK : STG_E_MEDIUMFULL;
}

// Writes the characters without a terminating NUL, so the text ends where the written bytes end.
// An empty text writes nothing and still succeeds.
HRESULT WriteText(IStream* stream, const std::u16string& text) {
    if (text.empty()) return S_OK;
    return WriteAll(stream, text.data(), ULONG(text.size() * sizeof(char16_t)));
}

HRESULT WriteNodeTypeText(IStream* stream, const GUID& type) {
    // The braced form, written without its terminating NUL.
    OLECHAR text[40] = {};
    const int n = StringFromGUID2(type, text, 40);
    // The returned count includes the NUL. A GUID gives 39, so 38 characters or 76 bytes are
    // written; 0 means the conversion failed.
    if (n <= 1) return E_UNEXPECTED;
    return WriteAll(stream, text, ULONG(n - 1) * 2);
}

}  // namespace

// Checks in a fixed order: null arguments, then the medium type, then the object's state. The
// FALSE keeps the memory with the caller: ExtractDataObject frees its block itself after the call,
// so the stream must not free it too.
HRESULT CDataObjectBase::OpenMedium(FORMATETC* format, STGMEDIUM* medium, bool initialised,
                                    platform::ComPtr<IStream>* stream) {
    if (!format || !medium) return E_INVALIDARG;
    if (medium->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
    if (!initialised) return E_UNEXPECTED;
    return CreateStreamOnGlobalMemory(medium->hGlobal, FALSE, stream->put());
}

HRESULT CDataObjectBase::WritePrivate(IStream* stream) {
    // The pointer is written as a CDataObjectBase*, the very type ExtractDataObject copies the
    // bytes back into. Writing a derived or interface pointer instead could give a different
    // address. No reference goes with it, so the value means something only inside this process
    // and while the object lives.
    CDataObjectBase* self = this;
    return WriteAll(stream, &self, sizeof self);
}

// The base has no initialised flag and therefore passes true. CMultiSelectDataObject inherits this
// version, so the private format is the only one it answers here; its list of types goes through
// GetData.
HRESULT CDataObjectBase::GetDataHere(FORMATETC* format, STGMEDIUM* medium) {
    platform::ComPtr<IStream> stream;
    HRESULT hr = OpenMedium(format, medium, true, &stream);
    if (FAILED(hr)) return hr;
    if (format->cfFormat == Formats().privateFormat) return WritePrivate(stream.get());
    return DV_E_FORMATETC;
}

// Can succeed once only, so an object never changes its node. The node is held as a plain pointer
// and must outlive the use of this object. A null node is accepted, but then the formats that
// describe a node fail in GetDataHere.
HRESULT CNodeDataObject::Init(CConsoleNode* node) {
    if (m_bInitialised) return E_UNEXPECTED;
    m_pNode = node;
    m_bInitialised = true;
    return S_OK;
}

HRESULT CNodeDataObject::GetDataHere(FORMATETC* format, STGMEDIUM* medium) {
    platform::ComPtr<IStream> stream;
    HRESULT hr = OpenMedium(format, medium, m_bInitialised, &stream);
    if (FAILED(hr)) return hr;
    const ClipFormats& f = Formats();
    const CLIPFORMAT cf = format->cfFormat;
    // Guards the m_pNode calls below. The private format and the class id don't need a node and
    // are still answered without one.
    if (!m_pNode && (cf == f.displayName || cf == f.nodeType || cf == f.szNodeType))
        return E_UNEXPECTED;
    if (cf == f.privateFormat) return WritePrivate(stream.get());
    if (cf == f.displayName) return WriteText(stream.get(), m_pNode->GetDisplayName(0));
    if (cf == f.snapinClassId)
        return WriteAll(stream.get(), &CLSID_TVGComponentData, sizeof(CLSID));
    if (cf == f.nodeType) {
        GUID type = m_pNode->GetNodeType();
        return WriteAll(stream.get(), &type, sizeof type);
    }
    if (cf == f.szNodeType) return WriteNodeTypeText(stream.get(), m_pNode->GetNodeType());
    return DV_E_FORMATETC;
}

// Succeeds once only. The provider is kept in a ComPtr together with the row's cookie, which is
// handed back to the provider unchanged whenever a format needs the row's text or type.
HRESULT CResultItemDataObject::Init(LONG_PTR item, IVirtualResultList* provider) {
    if (m_bInitialised) return E_UNEXPECTED;
    m_item = item;
    m_provider = platform::ComPtr<IVirtualResultList>(provider);
    m_bInitialised = true;
    return S_OK;
}

HRESULT CResultItemDataObject::GetDataHere(FORMATETC* format, STGMEDIUM* medium) {
    platform::ComPtr<IStream> stream;
    HRESULT hr = OpenMedium(format, medium, m_bInitialised, &stream);
    if (FAILED(hr)) return hr;
    const ClipFormats& f = Formats();
    const CLIPFORMAT cf = format->cfFormat;
    // These three formats are answered by the provider; the other two work without it.
    if (!m_provider && (cf == f.displayName || cf == f.nodeType || cf == f.szNodeType))
        return E_UNEXPECTED;
    if (cf == f.privateFormat) return WritePrivate(stream.get());
    if (cf == f.displayName) {
        BSTR text = nullptr;
        hr = m_provider->GetItemText(&text, m_item);
        if (FAILED(hr)) return hr;
        // The length comes from the BSTR itself, not from a search for a NUL, and is doubled to
        // get bytes. The result is kept in hr so that the string is freed whether or not the write
        // succeeds.
        hr = WriteAll(stream.get(), text, SysStringLen(text) * 2);
        SysFreeString(text);
        return hr;
    }
    if (cf == f.snapinClassId)
        return WriteAll(stream.get(), &CLSID_TVGComponentData, sizeof(CLSID));
    if (cf == f.nodeType || cf == f.szNodeType) {
        const GUID* type = m_provider->GetItemNodeType(m_item);
        // A row for which the provider names no type is reported as GUID_NULL, not as an error.
        // The value is copied and the provider's pointer is not freed here.
        GUID value = type ? *type : GUID_NULL;
        if (cf == f.nodeType) return WriteAll(stream.get(), &value, sizeof value);
        return WriteNodeTypeText(stream.get(), value);
    }
    return DV_E_FORMATETC;
}

HRESULT CMultiSelectDataObject::Init(CConsoleNode* owner, IResultData* resultData) {
    m_pOwner = owner;
    m_resultData = platform::ComPtr<IResultData>(resultData);
    m_bInitialised = true;
    return S_OK;
}

// Hands the console the node types found in the selection, in a newly allocated block: a DWORD
// count followed directly by the GUIDs.
HRESULT CMultiSelectDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
    if (!format || !medium) return E_INVALIDARG;
    // The requested tymed is a set of acceptable media, hence the bit test; OpenMedium instead
    // compares the one medium it was given.
    if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    if (!m_bInitialised || !m_resultData || !m_pOwner) return E_UNEXPECTED;
    if (format->cfFormat != Formats().objectTypesInMultiSelect) return DV_E_FORMATETC;
    std::vector<GUID> types;
    HRESULT hr = m_pOwner->GetMultiSelectNodeTypes(m_resultData.get(), &types);
    if (FAILED(hr)) return hr;
    // The default GetMultiSelectNodeTypes clears the list and answers S_FALSE, which passes the
    // FAILED test. The list is then filled with one GUID_NULL, so the count is at least 1.
    if (types.empty()) types.push_back(GUID_NULL);
    const DWORD count = DWORD(types.size());
    std::memset(medium, 0, sizeof *medium);
    medium->tymed = TYMED_HGLOBAL;
    // With no release object, whoever receives the medium frees the block, as ReleaseStgMedium
    // does.
    medium->pUnkForRelease = nullptr;
    // Four bytes of count plus 16 for each GUID: three types need 3 * 16 + 4 = 52 bytes.
    medium->hGlobal = GlobalAlloc(GMEM_SHARE | GMEM_MOVEABLE, SIZE_T(count) * 16 + 4);
    if (!medium->hGlobal) return E_OUTOFMEMORY;
    auto* block = static_cast<BYTE*>(GlobalLock(medium->hGlobal));
    if (!block) return E_OUTOFMEMORY;
    std::memcpy(block, &count, 4);
    std::memcpy(block + 4, types.data(), types.size() * sizeof(GUID));
    GlobalUnlock(medium->hGlobal);
    return S_OK;
}

HRESULT CMultiSelectDataObject::ForwardSelect(CTVGComponent* component, bool selecting) {
    if (!m_pOwner) return E_UNEXPECTED;
    return m_pOwner->OnMultiSelect(component, selecting);
}

// Needs the result data as well as the owner, because the delete hook is given the view to work
// on; ForwardSelect needs the owner alone.
HRESULT CMultiSelectDataObject::ForwardDelete(CTVGComponent* component, LPARAM value) {
    if (!m_pOwner || !m_resultData) return E_UNEXPECTED;
    return m_pOwner->OnMultiSelectDelete(component, m_resultData.get(), value);
}

// The reference from CreateObject passes to the caller on success and is released here when Init
// fails, so *out is either null or a fully set up object.
HRESULT CreateNodeDataObject(CConsoleNode* node, IDataObject** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CNodeDataObject* object = nullptr;
    HRESULT hr = CNodeDataObject::CreateObject(&object);
    if (FAILED(hr)) return hr;
    hr = object->Init(node);
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    *out = object;
    return S_OK;
}

bool IsMultiSelectDataObject(IDataObject* object) {
    // The console's marker values are not pointers to objects, so they must be ruled out before
    // any call through the pointer.
    if (!object || IS_SPECIAL_DATAOBJECT(object)) return false;
    FORMATETC format{Formats().multiSelectDataObject, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    // An object that doesn't know the format counts as a single one. The snap-in's node and row
    // objects end here, since their GetData answers E_NOTIMPL.
    if (FAILED(object->GetData(&format, &medium))) return false;
    bool multi = false;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal &&
        GlobalSize(medium.hGlobal) >= sizeof(DWORD)) {
        if (auto* p = static_cast<const BYTE*>(GlobalLock(medium.hGlobal))) {
            DWORD first = 0;
            std::memcpy(&first, p, sizeof first);
            multi = first != 0;
            GlobalUnlock(medium.hGlobal);
        }
    }
    ReleaseStgMedium(&medium);
    return multi;
}

HRESULT GetMultiSelectSnapinObjects(IDataObject* object,
                                    std::vector<platform::ComPtr<IDataObject>>* objects) {
    // Cleared before the checks, so a caller that ignores the error doesn't see entries from an
    // earlier call.
    if (objects) objects->clear();
    if (!object || !objects || IS_SPECIAL_DATAOBJECT(object)) return E_INVALIDARG;
    FORMATETC format{Formats().multiSelectSnapins, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    HRESULT hr = object->GetData(&format, &medium);
    if (FAILED(hr)) return hr;
    if (medium.tymed != TYMED_HGLOBAL || !medium.hGlobal) {
        ReleaseStgMedium(&medium);
        return E_UNEXPECTED;
    }
    const SIZE_T size = GlobalSize(medium.hGlobal);
    auto* p = static_cast<const BYTE*>(GlobalLock(medium.hGlobal));
    if (!p) {
        ReleaseStgMedium(&medium);
        return E_UNEXPECTED;
    }
    DWORD count = 0;
    if (size >= 4) std::memcpy(&count, p, 4);
    // Never past the block, whatever the count says.
    const SIZE_T room = size >= 8 ? (size - 8) / sizeof(IDataObject*) : 0;
    if (count > room) count = DWORD(room);
    for (DWORD i = 0; i < count; ++i) {
        IDataObject* item = nullptr;
        std::memcpy(&item, p + 8 + i * sizeof(IDataObject*), sizeof item);
        // The reference must be taken before the medium is released below, because that may drop
        // the references the block was holding. Null entries and marker values are skipped.
        if (item && !IS_SPECIAL_DATAOBJECT(item)) objects->emplace_back(item);
    }
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    return S_OK;
}

// Asks the object for the private format and reads back the address that WritePrivate stored. For
// a console multiple selection it tries the members in order and returns the first that belongs to
// this snap-in. The pointer carries no reference, so it is good only while the console keeps the
// data object alive.
CDataObjectBase* ExtractDataObject(IDataObject* object) {
    if (!object || IS_SPECIAL_DATAOBJECT(object)) return nullptr;
    if (IsMultiSelectDataObject(object)) {
        std::vector<platform::ComPtr<IDataObject>> objects;
        if (FAILED(GetMultiSelectSnapinObjects(object, &objects))) return nullptr;
        for (auto& o : objects)
            if (CDataObjectBase* own = ExtractDataObject(o.get())) return own;
        return nullptr;
    }
    // With GetDataHere the caller supplies the memory, so the block is allocated before the call
    // and freed here on either outcome.
    HGLOBAL block = GlobalAlloc(GMEM_SHARE | GMEM_MOVEABLE, sizeof(CDataObjectBase*));
    if (!block) return nullptr;
    FORMATETC format{Formats().privateFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    CDataObjectBase* own = nullptr;
    if (SUCCEEDED(object->GetDataHere(&format, &medium)) &&
        GlobalSize(block) >= sizeof(CDataObjectBase*)) {
        if (auto* p = GlobalLock(block)) {
            std::memcpy(&own, p, sizeof own);
            GlobalUnlock(block);
        }
    }
    GlobalFree(block);
    return own;
}

CConsoleNode* GetNodeFromDataObject(IDataObject* object) {
    CDataObjectBase* own = ExtractDataObject(object);
    // The kind decides which class the object is, so it must be checked before the static_cast.
    // For a multiple selection this judges only the first object of the snap-in.
    if (!own || own->GetKind() != 0) return nullptr;
    return static_cast<CNodeDataObject*>(own)->Node();
}

IVirtualResultList* GetProviderFromDataObject(IDataObject* object) {
    CDataObjectBase* own = ExtractDataObject(object);
    if (!own || own->GetKind() != 1) return nullptr;
    IVirtualResultList* provider = static_cast<CResultItemDataObject*>(own)->Provider();
    if (provider) provider->AddRef();
    return provider;
}

CConsoleNode* GetMultiSelectOwner(IDataObject* object) {
    CDataObjectBase* own = ExtractDataObject(object);
    if (!own || own->GetKind() != 2) return nullptr;
    return static_cast<CMultiSelectDataObject*>(own)->GetOwner();
}

HRESULT CreateNodePropertyPages(IConsole* console, IDataObject* object,
                                IPropertySheetCallback* callback, LONG_PTR handle,
                                HRESULT missing) {
    CConsoleNode* node = GetNodeFromDataObject(object);
    if (!node) return missing;
    // GuardConsole shows a message only for what the node throws. A failure the node merely
    // returns gets no message, and both reach the console as E_UNEXPECTED; S_OK and S_FALSE pass
    // through.
    HRESULT hr = GuardConsole(console, IDS_SHOW_SETTINGS_FAILED,
                              [&] { return node->CreatePropertyPages(callback, handle); });
    return FAILED(hr) ? E_UNEXPECTED : hr;
}

HRESULT QueryNodePagesFor(IDataObject* object) {
    CConsoleNode* node = GetNodeFromDataObject(object);
    return node ? node->QueryPagesFor() : S_FALSE;
}

// Each out pointer is optional, and those given are set, so the console doesn't read leftover
// values.
HRESULT NoWatermarks(HBITMAP* watermark, HBITMAP* header, HPALETTE* palette, BOOL* stretch) {
    if (watermark) *watermark = nullptr;
    if (header) *header = nullptr;
    if (palette) *palette = nullptr;
    if (stretch) *stretch = TRUE;
    return S_OK;
}

}  // namespace console
