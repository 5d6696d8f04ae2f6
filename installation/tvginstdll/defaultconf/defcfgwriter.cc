// The generic default-configuration writer: a private configuration manager on the
// target file, the array and local namespaces with their aliases, then the product
// writer's two steps; releasing the manager writes the file.
#include "defaultconf.h"

namespace tvgdefconf {

using platform::Bstr;

// Covers a Write that ended in an exception, which skips its own final release and leaves names
// and interfaces held. After a successful Write there is nothing left to drop.
DefCfgWriter::~DefCfgWriter() {
    ReleaseAll();
}

void DefCfgWriter::Check(HRESULT hr, int line) {
    if (FAILED(hr)) throw DefaultConfigException(hr, line);
}

// Namespaces go first and the manager last. The control, namespace and subset interfaces were all
// queried from m_cfgMgr and hold references of their own, so the manager can end only once every
// one of them is dropped. Calling this twice is harmless.
void DefCfgWriter::ReleaseAll() {
    for (Bstr* b : {&m_arrayNamespace, &m_arrayAlias, &m_localNamespace, &m_localAlias,
                    &m_arrayDefaultsNamespace, &m_arrayDefaultsAlias, &m_localDefaultsNamespace,
                    &m_localDefaultsAlias})
        b->reset();
    m_arrayNs.reset();
    m_localNs.reset();
    m_arrayDefaultsNs.reset();
    m_localDefaultsNs.reset();
    m_cfgSubsetDefs.reset();
    m_cfgNamespaces.reset();
    m_cfgControl.reset();
    m_cfgMgr.reset();
}

// Failures arrive as exceptions from Check or from the product writer's overrides; the return
// value is only ever S_OK.
HRESULT DefCfgWriter::Write(VARIANT* location) {
    ReleaseAll();
    // Has to follow ReleaseAll, which clears the eight names, and precede the open and create
    // steps, which pass them to the manager.
    InitNamespaces();
    CreateConfigManager(location);
    if (!OpenArrayNamespaces()) CreateArrayNamespaces();
    CreateLocalNamespaces();
    RegisterSubsets();
    WriteSubsets();
    ReleaseAll();
    return S_OK;
}

void DefCfgWriter::CreateConfigManager(VARIANT* location) {
    Check(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                           m_cfgMgr.put_void()),
          __LINE__);
    Check(m_cfgMgr.As(&m_cfgControl), __LINE__);
    Check(m_cfgMgr.As(&m_cfgNamespaces), __LINE__);
    Check(m_cfgMgr.As(&m_cfgSubsetDefs), __LINE__);
    Check(m_cfgControl->Initialize(location), __LINE__);
}

// The array pair counts as present only if both aliases open. An unknown alias yields false, so
// that Write creates the pair; any other failure throws.
bool DefCfgWriter::OpenArrayNamespaces() {
    HRESULT hr = m_cfgNamespaces->OpenNamespace(m_arrayAlias.get(), m_arrayNs.put());
    if (hr == cfgerr::kNamespaceNotFound) return false;
    Check(hr, __LINE__);
    hr = m_cfgNamespaces->OpenNamespace(m_arrayDefaultsAlias.get(), m_arrayDefaultsNs.put());
    if (hr == cfgerr::kNamespaceNotFound) return false;
    Check(hr, __LINE__);
    return true;
}

void DefCfgWriter::CreateArrayNamespaces() {
    Bstr none(u"");
    Check(m_cfgNamespaces->CreateNamespace(m_arrayNamespace.get(), none.get(), m_arrayNs.put()),
          __LINE__);
    Check(m_cfgNamespaces->CreateAlias(m_arrayNamespace.get(), m_arrayAlias.get(), 0), __LINE__);
    Check(m_cfgNamespaces->CreateNamespace(m_arrayDefaultsNamespace.get(), none.get(),
                                           m_arrayDefaultsNs.put()),
          __LINE__);
    Check(
        m_cfgNamespaces->CreateAlias(m_arrayDefaultsNamespace.get(), m_arrayDefaultsAlias.get(), 0),
        __LINE__);
}

// Runs after the array namespaces exist, because each local namespace is created with a reference
// to its array counterpart.
void DefCfgWriter::CreateLocalNamespaces() {
    Check(m_cfgNamespaces->CreateNamespace(m_localNamespace.get(), m_arrayNamespace.get(),
                                           m_localNs.put()),
          __LINE__);
    Check(m_cfgNamespaces->CreateAlias(m_localNamespace.get(), m_localAlias.get(), 1), __LINE__);
    Check(m_cfgNamespaces->CreateNamespace(m_localDefaultsNamespace.get(),
                                           m_arrayDefaultsAlias.get(), m_localDefaultsNs.put()),
          __LINE__);
    Check(
        m_cfgNamespaces->CreateAlias(m_localDefaultsNamespace.get(), m_localDefaultsAlias.get(), 1),
        __LINE__);
}

}  // namespace tvgdefconf
