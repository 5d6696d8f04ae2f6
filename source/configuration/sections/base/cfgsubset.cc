// Section XML text: parse into a private document and load, or save into a
// detached "subset" element of a private document and hand back its text.
#include "cfgsubset.h"

namespace px = platform::xml;

namespace cfgsection {

HRESULT LoadRecordXml(CCfgRecord& root, BSTR xml) {
    UINT len = xml ? SysStringLen(xml) : 0;
    if (len == 0) return E_FAIL;
    px::Document doc;
    HRESULT hr = doc.loadXML(std::u16string_view(xml, len));
    if (FAILED(hr)) return hr;
    if (hr != S_OK) return E_FAIL;
    px::Node element = doc.documentElement();
    if (!element) return E_FAIL;
    return root.Load(element);
}

HRESULT SaveRecordXml(CCfgRecord& root, BSTR* xml) {
    px::Document doc;
    px::Node element = doc.createElement(u"subset");
    if (!element) return E_OUTOFMEMORY;
    HRESULT hr = root.Save(element);
    if (FAILED(hr)) return hr;
    std::u16string text = element.xml();
    BSTR out = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!out) return E_OUTOFMEMORY;
    *xml = out;
    return S_OK;
}

}  // namespace cfgsection
