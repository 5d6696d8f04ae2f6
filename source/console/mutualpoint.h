// The configuration session of one property sheet: every page of the sheet reads and
// writes its configuration sections through it, so that all pages edit one copy of a
// section, and OK or Apply runs one pass that validates and applies every page that
// was shown, then commits every section the session opened, asks the service to
// reload the component that owns each changed section and tells the console that
// properties changed. Nothing reaches the server before that commit.
//
// A commit of several sections may stop half way (the server refuses one, the
// connection drops). The session then never claims success: the warning it shows
// names the sections that were stored and those that were not, and LastCommit()
// holds the same account for the caller. Sections not stored stay in the session with
// the pages' values, so the next OK or Apply tries them again.
//
// Thread-safety: a session lives on its sheet's thread; only the reference the
// property-change notification carries is released on the console's user-interface
// thread, so the reference count is interlocked. The server connection pointer is
// cleared by the connection's registry (OnConnectionGone) on the user-interface
// thread while a sheet may be open; it is read and cleared under the session's lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "errortext.h"
#include "objregistry.h"
#include "platform/comobj.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/ui/mmc.h"
#include "propertychange.h"

namespace console {

class CServerConnection;

// The page as the session sees it: the second base of every property page.
class CPageSink {
public:
    virtual ~CPageSink() = default;
    // Writes the page's controls into its sections; FALSE after the page told the user
    // why it could not.
    virtual BOOL Apply() = 0;
    // Whether the page's values are acceptable; FALSE after the page told the user.
    virtual BOOL Validate() = 0;
    virtual HWND GetPageWindow() = 0;

    // Set for the page that received the last apply of the sheet (see ApplyPages).
    bool m_bApplyMark = false;
};

// The reference-counted base: page list, apply-pending and modified flags. It is the
// object MMCPropertyChangeNotify carries (IPropertyChange).
class CPSMutualPointBase : public IPropertyChange {
public:
    explicit CPSMutualPointBase(LONG_PTR notifyHandle);
    CPSMutualPointBase(const CPSMutualPointBase&) = delete;
    CPSMutualPointBase& operator=(const CPSMutualPointBase&) = delete;

    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Called by the pages on every change (CSettingsPage::SetModified).
    void SetApplyPending() { m_bApplyPending = true; }
    void SetModifiedFlag(BOOL modified) { m_nModified = modified; }
    BOOL IsModified() const { return m_nModified; }
    bool IsApplyPending() const { return m_bApplyPending; }
    LONG_PTR NotifyHandle() const { return m_lNotifyHandle; }
    const std::vector<CPageSink*>& Pages() const { return m_pages; }

    virtual BOOL OnApply(HWND page) = 0;
    virtual BOOL CheckConnection(HWND page) = 0;
    // OnPropertyChange (IConsole2*, BOOL from the component data) comes from
    // IPropertyChange and stays pure here.

protected:
    virtual ~CPSMutualPointBase();

    std::atomic<ULONG> m_nRef{1};
    LONG_PTR m_lNotifyHandle;
    std::vector<CPageSink*> m_pages;
    bool m_bApplyPending = true;
    BOOL m_nModified = 0;
};

// One section's fate in the last commit.
struct SectionCommit {
    IID iid;
    std::u16string name;  // the section's name, or its IID as text when not known
    bool stored = false;
    // Stored, and its component was asked to reload (or needed no request).
    bool reloaded = false;
};
// What the last commit stored. complete is true only when every section opened was
// stored and every reload it asked for succeeded.
struct CommitOutcome {
    bool attempted = false;
    bool complete = false;
    std::vector<SectionCommit> sections;
};

class CPSMutualPoint : public CPSMutualPointBase, public CRegisteredObject {
public:
    CPSMutualPoint(LONG_PTR notifyHandle, CObjectRegistry* registry, CServerConnection* connection,
                   bool variant);

    // Appends a page not yet registered (clearing its apply mark); nothing for one that
    // is.
    void RegisterPage(CPageSink* page);
    // The sheet's PSN_APPLY (fromPage true) or a caller's own full pass (false).
    BOOL ApplyPages(CPageSink* page, bool fromPage);

    // The section of namespace "local", opened for writing on the first request and
    // shared until committed. Throws ComError.
    platform::ComPtr<IUnknown> GetSection(REFIID iid);
    template <class I>
    platform::ComPtr<I> GetSectionAs(REFIID iid);
    // A fresh read-only copy from "local.defaults"; never cached or committed.
    platform::ComPtr<IUnknown> GetDefaultSection(REFIID iid);
    template <class I>
    platform::ComPtr<I> GetDefaultSectionAs(REFIID iid);
    void ClearSections();
    // Throws ComError(kNoConnection) once the connection is gone.
    CServerConnection* GetConnection();
    // Work of a page's apply that changes the running system at once and so must not
    // act before the sheet's sections are stored: it runs after the commit of this
    // pass has stored every section, in the order given, and is dropped when the pass
    // stops before that. A failure it throws is shown and the pass answers FALSE.
    void AfterCommit(std::function<void()> work);

    BOOL OnApply(HWND page) override;
    BOOL CheckConnection(HWND page) override;
    virtual BOOL PrepareCommit(HWND page) = 0;

    void OnOwnerReleased() override;
    // The part's name for the registry's call.
    void OnConnectionGone() { OnOwnerReleased(); }

    bool Variant() const { return m_bVariant; }
    const CommitOutcome& LastCommit() const { return m_lastCommit; }
    std::size_t CachedSectionCount() const { return m_sections.size(); }

protected:
    ~CPSMutualPoint() override;
    // Asks the service to reload the component that owns the section; nothing for a
    // section without one. Throws ComError.
    void ReloadSectionOwner(REFIID iid);

private:
    // One page's Validate and Apply; a failure it throws is shown over the page and
    // answers FALSE.
    BOOL ValidateAndApply(CPageSink* page);
    BOOL RunAfterCommit(HWND page);
    // The connection while it lasts, read under the lock; throws ComError otherwise.
    CServerConnection* Connection();
    platform::ComPtr<IUnknown> Request(const char16_t* ns, REFIID iid, BOOL forWrite);

    std::mutex m_lock;
    CServerConnection* m_pConnection;
    bool m_bVariant;
    struct CachedSection {
        IID iid;
        IUnknown* section;  // one reference
        // Stored by an earlier commit whose reload request failed: the next commit
        // asks again even when the manager reports nothing new to store.
        bool reloadOwed;
    };
    std::vector<CachedSection> m_sections;
    CommitOutcome m_lastCommit;
    std::vector<std::function<void()>> m_afterCommit;
};

// The session of the server node's sheets.
class CTVGPSMutualPoint : public CPSMutualPoint {
public:
    CTVGPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection);
    HRESULT OnPropertyChange(IConsole2* console, BOOL scopeSide) override;
    BOOL PrepareCommit(HWND page) override;
};

// The anti-virus sheet's session: the pages that change store settings flag it so
// that the General page writes the protection switch again.
class CAVMutualPoint : public CTVGPSMutualPoint {
public:
    using CTVGPSMutualPoint::CTVGPSMutualPoint;
    bool m_bStoreSettingsChanged = false;
};

// The counted holder every page keeps.
using CMutualPointHolder = platform::ComPtr<CPSMutualPoint>;

// The name the console shows for a section, or its IID as text.
std::u16string SectionDisplayName(REFIID iid);
// The warning text of a commit that stopped: the operation line and the error, then
// the sections stored and those not stored.
std::u16string ComposeCommitFailureText(const ComError& error, const CommitOutcome& outcome);

// The section's typed interface; a section without it is a thrown ComError.
template <class I>
platform::ComPtr<I> SectionAs(const platform::ComPtr<IUnknown>& section, REFIID iid) {
    platform::ComPtr<I> typed;
    ThrowIfFailed(section->QueryInterface(iid, typed.put_void()));
    return typed;
}
template <class I>
platform::ComPtr<I> CPSMutualPoint::GetSectionAs(REFIID iid) {
    return SectionAs<I>(GetSection(iid), iid);
}
template <class I>
platform::ComPtr<I> CPSMutualPoint::GetDefaultSectionAs(REFIID iid) {
    return SectionAs<I>(GetDefaultSection(iid), iid);
}

}  // namespace console
