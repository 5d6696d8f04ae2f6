// Interfaces and class ids shared by the test server library, the test client
// library and the tests.
#pragma once

#include "platform/com.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_TestObject =
    platform::MakeGuid("5a1b7c3e-0d2f-4a6b-9c8d-1e2f3a4b5c6d");
inline constexpr CLSID CLSID_TestSingleton =
    platform::MakeGuid("5a1b7c3e-0d2f-4a6b-9c8d-1e2f3a4b5c6e");
inline constexpr IID IID_ITestObject = platform::MakeGuid("8e0c6d1a-2b3c-4d5e-8f90-a1b2c3d4e5f6");

struct ITestObject : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT SetName(BSTR name) = 0;
    virtual HRESULT GetName(BSTR* name) = 0;
    virtual HRESULT Fail(LONG code) = 0;

protected:
    ~ITestObject() = default;
};
TVG_DECLARE_IID(ITestObject, IID_ITestObject);

// Exported by the test client library: creates a class by ProgID (or "{clsid}").
using PFN_ClientCreate = HRESULT (*)(const char16_t* progId, REFIID riid, void** ppv);
