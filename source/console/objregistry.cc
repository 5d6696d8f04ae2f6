// The object registry of objregistry.h.
#include "objregistry.h"

#include <algorithm>

namespace console {

using platform::CriticalSectionLock;

// Keeps raw pointers to objects it does not own, guarded by one critical section.
// CRegisteredObject enters itself on construction and leaves on destruction unless it was
// detached.
CObjectRegistry::CObjectRegistry() {
    InitializeCriticalSection(&m_cs);
}

CObjectRegistry::~CObjectRegistry() {
    // Comes before DeleteCriticalSection because ReleaseAll enters the section.
    ReleaseAll();
    DeleteCriticalSection(&m_cs);
}

void CObjectRegistry::Register(CRegisteredObject* object) {
    CriticalSectionLock lock(m_cs);
    m_objects.push_back(object);
}

void CObjectRegistry::Unregister(CRegisteredObject* object) {
    CriticalSectionLock lock(m_cs);
    m_objects.erase(std::remove(m_objects.begin(), m_objects.end(), object), m_objects.end());
}

void CObjectRegistry::ReleaseAll() {
    CriticalSectionLock lock(m_cs);
    for (CRegisteredObject* object : m_objects) {
        // Detach comes first: with a null owner the object's destructor skips Unregister, which
        // would erase from the vector this loop is walking.
        object->Detach();
        object->OnOwnerReleased();
    }
    m_objects.clear();
}

std::size_t CObjectRegistry::Count() {
    CriticalSectionLock lock(m_cs);
    return m_objects.size();
}

CRegisteredObject::CRegisteredObject(CObjectRegistry* owner) : m_pOwner(owner) {
    if (m_pOwner) m_pOwner->Register(this);
}

CRegisteredObject::~CRegisteredObject() {
    if (m_pOwner) m_pOwner->Unregister(this);
}

}  // namespace console
