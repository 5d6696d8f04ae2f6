// The object registry: objects that depend on an owner which may go away first (the
// configuration sessions of property sheets that use a server connection) register
// with the owner's CObjectRegistry. When the owner lets go (ReleaseAll, or its
// destruction) each registered object is detached and told through
// OnOwnerReleased; an object destroyed first unregisters itself.
//
// Thread-safety: Register, Unregister and ReleaseAll hold the registry's critical
// section. OnOwnerReleased runs inside it and must not register or unregister with
// the same registry.
#pragma once

#include <vector>

#include "platform/sync.h"

namespace console {

class CRegisteredObject;

class CObjectRegistry {
public:
    CObjectRegistry();
    CObjectRegistry(const CObjectRegistry&) = delete;
    CObjectRegistry& operator=(const CObjectRegistry&) = delete;
    ~CObjectRegistry();

    void Register(CRegisteredObject* object);
    // Removes every entry of the object; the others keep their order.
    void Unregister(CRegisteredObject* object);
    // Detaches and tells every registered object, in registration order, then
    // empties the list. The objects are not deleted.
    void ReleaseAll();
    std::size_t Count();

private:
    CRITICAL_SECTION m_cs;
    std::vector<CRegisteredObject*> m_objects;
};

class CRegisteredObject {
public:
    explicit CRegisteredObject(CObjectRegistry* owner);
    CRegisteredObject(const CRegisteredObject&) = delete;
    CRegisteredObject& operator=(const CRegisteredObject&) = delete;
    virtual ~CRegisteredObject();

    // Forgets the owner, so that destruction no longer touches it.
    void Detach() { m_pOwner = nullptr; }
    // The owner let go. A derived object drops what it holds of the owner, then
    // calls this.
    virtual void OnOwnerReleased() { m_bAttached = false; }

    CObjectRegistry* Owner() const { return m_pOwner; }
    bool IsAttached() const { return m_bAttached; }

private:
    CObjectRegistry* m_pOwner;
    bool m_bAttached = true;
};

}  // namespace console
