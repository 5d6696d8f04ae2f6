// The server's settings sheets of serversheet.h.
#include "serversheet.h"

#include <memory>
#include <thread>
#include <vector>

#include "mutualpoint.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/ui/prsht.h"
#include "servernode.h"
#include "serverpages.h"

namespace console {

namespace {

// Hands the page to the sheet, which owns it from then on; a page the sheet did not
// take is deleted here.
void AddPage(IPropertySheetCallback* callback, std::unique_ptr<CSettingsPage> page) {
    HPROPSHEETPAGE handle = page->Create();
    if (!handle) return;
    page.release();
    callback->AddPage(handle);
}

// The pages a node hands to its sheet, kept for the sheet's thread.
class CPageCollector : public platform::ComObject<CPageCollector, IPropertySheetCallback> {
public:
    ~CPageCollector() override {
        for (HPROPSHEETPAGE p : m_pages) DestroyPropertySheetPage(p);
    }
    HRESULT AddPage(HPROPSHEETPAGE page) override {
        if (!page) return E_INVALIDARG;
        m_pages.push_back(page);
        return S_OK;
    }
    HRESULT RemovePage(HPROPSHEETPAGE page) override {
        std::erase(m_pages, page);
        return S_OK;
    }
    std::vector<HPROPSHEETPAGE> Take() { return std::exchange(m_pages, {}); }

private:
    std::vector<HPROPSHEETPAGE> m_pages;
};

}  // namespace

HRESULT RunOwnSheet(IExtendPropertySheet* extension, IDataObject* object,
                    const std::u16string& title, bool withApply,
                    const std::shared_ptr<OwnSheetState>& state) {
    if (!extension || !state) return E_POINTER;
    CPageCollector* made = nullptr;
    HRESULT hr = CPageCollector::CreateObject(&made);
    if (FAILED(hr)) return hr;
    platform::ComPtr<CPageCollector> collector(made, false);
    hr = extension->CreatePropertyPages(collector.get(), 0, object);
    if (FAILED(hr)) return hr;
    auto pages = std::make_shared<std::vector<HPROPSHEETPAGE>>(collector->Take());
    if (pages->empty()) return S_FALSE;
    state->open = true;
    std::thread([pages, title, withApply, state] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        PROPSHEETHEADERW header{};
        header.dwSize = sizeof header;
        header.dwFlags = withApply ? 0 : PSH_NOAPPLYNOW;
        header.pszCaption = title.c_str();
        header.nPages = UINT(pages->size());
        header.phpage = pages->data();
        PropertySheetW(&header);
        state->open = false;
        CoUninitialize();
    }).detach();
    return S_OK;
}

void AddServerSheetPages(LONG kind, CServerConnection& connection, IPropertySheetCallback* callback,
                         LONG_PTR handle) {
    // The anti-virus pages share one more flag: their sheet has a session of its own
    // kind.
    CPSMutualPoint* made = kind == AntiVirus ? new CAVMutualPoint(handle, &connection)
                                             : new CTVGPSMutualPoint(handle, &connection);
    CMutualPointHolder session(made, false);
    switch (kind) {
        case General:
            AddPage(callback, std::make_unique<CServerGeneralPage>(session));
            AddPage(callback, std::make_unique<CDiagnosticsPage>(session));
            AddPage(callback, std::make_unique<CNotifySenderPage>(session));
            break;
        default:
            // The anti-virus, anti-spam and update pages are not built yet.
            break;
    }
}

}  // namespace console
