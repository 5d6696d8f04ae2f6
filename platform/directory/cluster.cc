// The cluster API over the cluster database key of the registry (see cluster.h).
#include "platform/cluster.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/hresult.h"
#include "platform/registry.h"

namespace {

constexpr char16_t kClusterKey[] = u"Cluster";
constexpr char16_t kResourcesKey[] = u"Cluster\\Resources";

// Carries no cluster state and no open key. The functions that take an HCLUSTER only test it for
// null, apart from CloseCluster, which deletes it.
struct Cluster {
    int unused = 0;
};
// Holds the names as read when the enumeration was opened, so an index keeps its meaning even if
// the registry changes afterwards.
struct Enumeration {
    std::vector<std::u16string> names;
};
// Keeps only the name; the resource's values are read from the registry again on each query.
struct Resource {
    std::u16string name;
};

std::u16string ResourcePath(const std::u16string& name) {
    return std::u16string(kResourcesKey) + u"\\" + name;
}

}  // namespace

HCLUSTER OpenCluster(LPCWSTR clusterName) {
    // A null or empty name means the local cluster.
    if (clusterName && *clusterName) {
        // Only the local cluster is known here.
        SetLastError(ERROR_CLUSTER_NODE_NOT_FOUND);
        return nullptr;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClusterKey, 0, KEY_READ, &key) != 0) {
        SetLastError(ERROR_CLUSTER_NODE_NOT_FOUND);
        return nullptr;
    }
    // The key was opened only to prove that it exists, so it is closed at once.
    RegCloseKey(key);
    auto* c = new (std::nothrow) Cluster();
    if (!c) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return reinterpret_cast<HCLUSTER>(c);
}

BOOL CloseCluster(HCLUSTER cluster) {
    delete reinterpret_cast<Cluster*>(cluster);
    return TRUE;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
    if (!cluster) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* e = new (std::nothrow) Enumeration();
    if (!e) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // For other types the list stays empty, and the first ClusterEnum call returns
    // ERROR_NO_MORE_ITEMS.
    if (type & CLUSTER_ENUM_RESOURCE)
        e->names = platform::reg::SubKeys(HKEY_LOCAL_MACHINE, kResourcesKey);
    return reinterpret_cast<HCLUSENUM>(e);
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. Errors come back as the result; the
// last error is not set here.
DWORD ClusterEnum(HCLUSENUM handle, DWORD index, DWORD* type, LPWSTR name, DWORD* cchName) {
    auto* e = reinterpret_cast<Enumeration*>(handle);
    if (!e || !cchName) return ERROR_INVALID_PARAMETER;
    if (index >= e->names.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& n = e->names[index];
    if (type) *type = CLUSTER_ENUM_RESOURCE;
    // On entry *cchName is the capacity with the terminator, but the length handed back leaves it
    // out. A name of 5 characters needs 6, yet 5 is reported, so a caller that retries must add
    // one.
    if (!name || *cchName < n.size() + 1) {
        *cchName = DWORD(n.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, n.c_str(), (n.size() + 1) * sizeof(char16_t));
    *cchName = DWORD(n.size());
    return ERROR_SUCCESS;
}

DWORD ClusterCloseEnum(HCLUSENUM e) {
    delete reinterpret_cast<Enumeration*>(e);
    return ERROR_SUCCESS;
}

HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR resourceName) {
    // An empty name is refused because its path would end right after the separator and name no
    // resource.
    if (!cluster || !resourceName || !*resourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name(resourceName);
    // A name with a separator would reach another key than the resource's own.
    if (name.find(u'\\') != std::u16string::npos) {
        SetLastError(ERROR_CLUSTER_RESOURCE_NOT_FOUND);
        return nullptr;
    }
    HKEY key = nullptr;
    std::u16string path = ResourcePath(name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) {
        SetLastError(ERROR_CLUSTER_RESOURCE_NOT_FOUND);
        return nullptr;
    }
    RegCloseKey(key);
    // A failed allocation gives a null pointer, which goes out as a null handle with the last
    // error set.
    auto* r = new (std::nothrow) Resource{name};
    if (!r) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return reinterpret_cast<HRESOURCE>(r);
}

BOOL CloseClusterResource(HRESOURCE resource) {
    delete reinterpret_cast<Resource*>(resource);
    return TRUE;
}

// Supports a single control code, and sizes are in bytes here, not in characters.
DWORD ClusterResourceControl(HRESOURCE resource, HNODE, DWORD controlCode, LPVOID, DWORD,
                             LPVOID out, DWORD outSize, DWORD* bytesReturned) {
    auto* r = reinterpret_cast<Resource*>(resource);
    if (!r) return ERROR_INVALID_HANDLE;
    if (controlCode != CLUSCTL_RESOURCE_GET_RESOURCE_TYPE) return ERROR_INVALID_FUNCTION;
    auto type = platform::reg::GetString(HKEY_LOCAL_MACHINE, ResourcePath(r->name), u"Type");
    if (!type) return ERROR_CLUSTER_RESOURCE_NOT_FOUND;
    // Includes the terminator: a type of 12 characters needs 13 * 2 = 26 bytes.
    DWORD need = DWORD((type->size() + 1) * sizeof(char16_t));
    // Set before the buffer is tested, so a first call with a null buffer learns the size to
    // allocate.
    if (bytesReturned) *bytesReturned = need;
    if (!out || outSize < need) return ERROR_MORE_DATA;
    std::memcpy(out, type->c_str(), need);
    return ERROR_SUCCESS;
}

BOOL GetClusterResourceNetworkName(HRESOURCE resource, LPWSTR buffer, DWORD* cch) {
    auto* r = reinterpret_cast<Resource*>(resource);
    if (!r || !cch) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto name = platform::reg::GetString(HKEY_LOCAL_MACHINE, ResourcePath(r->name), u"NetworkName");
    if (!name) {
        SetLastError(ERROR_CLUSTER_RESOURCE_NOT_FOUND);
        return FALSE;
    }
    // The length reported on ERROR_MORE_DATA includes the terminator, unlike the one from
    // ClusterEnum, and can be used directly as the next capacity. On success the length excludes
    // it.
    if (!buffer || *cch < name->size() + 1) {
        *cch = DWORD(name->size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(buffer, name->c_str(), (name->size() + 1) * sizeof(char16_t));
    *cch = DWORD(name->size());
    return TRUE;
}
