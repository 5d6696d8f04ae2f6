// The store side of the virus-scanning interface: the allocator lent to the plug-in,
// the store object that shows one item of a message to it, and the loaded plug-in
// with its three exports.
//
// Thread-safety: the allocator and the plug-in may be used from any thread (the
// plug-in's scan export is called from several at once). A HostItem belongs to the
// thread scanning its message.
#pragma once

#include <string>

#include "message.h"
#include "platform/module.h"
#include "platform/vsapi.h"

namespace storehost {

// Blocks with children: AllocateMore ties a block to its parent, and freeing the
// parent frees the children.
class Allocator final : public vsapi::HostAllocator {
public:
    void* Allocate(ULONG size) override;
    void* AllocateMore(ULONG size, void* parent) override;
    void Free(void* block) override;
    void FreeProps(ULONG count, vsapi::PropValue* props) override;
    // Blocks handed out and not yet freed (for tests and the shutdown check).
    long Outstanding() const;
};

// What the store knows about the place a message lives in.
struct StoreInfo {
    std::u16string serverName;
    std::u16string databaseName;  // the store's name
    std::u16string mailboxName;   // the mailbox (Maildir) the message is in
    std::u16string fileName;      // the message's file in the Maildir
    FILETIME deliveryTime{};      // when the file arrived, UTC
};

class HostItem final : public vsapi::HostObject {
public:
    HostItem(Item& item, const Envelope& envelope, const StoreInfo& store, Allocator& allocator,
             size_t maxContent)
        : m_item(item),
          m_envelope(envelope),
          m_store(store),
          m_allocator(allocator),
          m_maxContent(maxContent) {}

    LONG Read(ULONG offset, void* buffer, ULONG want, ULONG* read) override;
    LONG Write(ULONG offset, const void* buffer, ULONG count, ULONG* written) override;
    LONG ResetContent() override;
    LONG GetProps(ULONG count, const ULONG* tags, vsapi::PropValue** props) override;
    LONG SetProp(const vsapi::PropValue* value) override;

private:
    // A value, or the text to answer (*answer; `owned` holds one made for the call).
    bool Fill(vsapi::PropValue& v, ULONG tag, std::u16string& owned, const std::u16string** answer);

    Item& m_item;
    const Envelope& m_envelope;
    const StoreInfo& m_store;
    Allocator& m_allocator;
    size_t m_maxContent;
};

// A loaded scanning plug-in. Load refuses a library without the three exports.
class Plugin {
public:
    ~Plugin();
    // Loads the library and calls its init export; the error says what failed.
    HRESULT Load(const std::u16string& path, Allocator& allocator, std::string* error);
    HRESULT Scan(vsapi::HostObject* object, LONG* result);
    void Unload();
    const std::string& vendor() const { return m_vendor; }
    ULONG productVersion() const { return m_productVersion; }

private:
    HMODULE m_module = nullptr;
    void* m_context = nullptr;
    vsapi::VirusScanAndClean2Fn m_scan = nullptr;
    vsapi::VirusScanTerm2Fn m_term = nullptr;
    std::string m_vendor;
    ULONG m_productVersion = 0;
};

// The plug-in the store's registry names: the "Library" value below
// HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan. Empty when unset.
std::u16string RegisteredPluginPath();

}  // namespace storehost
