// The cluster API, as far as the system asks a cluster node for its resources: open
// the local cluster, enumerate its resources, ask a resource's type and its network
// name.
//
// The cluster database is the registry key HKLM\Cluster of the machine. A computer
// with that key is a cluster node; each subkey of HKLM\Cluster\Resources is one
// resource named by the subkey, with the values "Type" (REG_SZ, the resource type
// name) and "NetworkName" (REG_SZ, for resources that have a network name). Without
// the key, OpenCluster fails with ERROR_CLUSTER_NODE_NOT_FOUND, as on a computer
// that is no cluster node.
//
// Thread-safety: every function may be called from any thread; handles are owned by
// their caller and closed once.
#pragma once

#include "platform/types.h"

struct HCLUSTER__;
struct HCLUSENUM__;
struct HRESOURCE__;
struct HNODE__;
using HCLUSTER = HCLUSTER__*;
using HCLUSENUM = HCLUSENUM__*;
using HRESOURCE = HRESOURCE__*;
using HNODE = HNODE__*;

inline constexpr DWORD CLUSTER_ENUM_NODE = 0x00000001;
inline constexpr DWORD CLUSTER_ENUM_RESTYPE = 0x00000002;
inline constexpr DWORD CLUSTER_ENUM_RESOURCE = 0x00000004;
inline constexpr DWORD CLUSTER_ENUM_GROUP = 0x00000008;
// Control code of ClusterResourceControl: the resource's type name as UTF-16 text.
inline constexpr DWORD CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D;
inline constexpr DWORD ERROR_CLUSTER_NODE_NOT_FOUND = 5042;
inline constexpr DWORD ERROR_CLUSTER_RESOURCE_NOT_FOUND = 5007;

// Null name: the local cluster. Null with the last error set when the computer is
// no cluster node.
HCLUSTER OpenCluster(LPCWSTR clusterName);
BOOL CloseCluster(HCLUSTER cluster);
// The objects of the kinds in `type` (CLUSTER_ENUM_RESOURCE is the one kept here),
// as a snapshot taken now.
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);
// ERROR_NO_MORE_ITEMS past the end; ERROR_MORE_DATA with *cchName set to the length
// needed (without terminator) when the buffer is too small. *cchName in: buffer size
// in characters; out: name length without the terminator.
DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, LPWSTR name, DWORD* cchName);
DWORD ClusterCloseEnum(HCLUSENUM e);
HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR resourceName);
BOOL CloseClusterResource(HRESOURCE resource);
// CLUSCTL_RESOURCE_GET_RESOURCE_TYPE only (others: ERROR_INVALID_FUNCTION). The
// output is the type name with its terminator; ERROR_MORE_DATA with *bytesReturned
// set to the size needed when it does not fit.
DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD controlCode, LPVOID in,
                             DWORD inSize, LPVOID out, DWORD outSize, DWORD* bytesReturned);
// FALSE with ERROR_MORE_DATA (and *cch the length needed with the terminator) when
// the buffer is too small; ERROR_CLUSTER_RESOURCE_NOT_FOUND when the resource has no
// network name.
BOOL GetClusterResourceNetworkName(HRESOURCE resource, LPWSTR buffer, DWORD* cch);
