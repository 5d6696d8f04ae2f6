// Tests of the framework exception, the checked-HRESULT holder and the boundary helper.
#include "common/fwexception.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A per-module exception family member, as the service's event broker defines one.
struct AssertException : FW::Exception {
    using FW::Exception::Exception;
};

TEST(CCheckedHResult, SuccessCodesAreStoredWithoutThrowing) {
    CCheckedHResult<> hr;
    EXPECT_EQ(HRESULT(hr), S_OK);
    EXPECT_NO_THROW(hr = S_FALSE);
    EXPECT_EQ(hr.Get(), S_FALSE);
    EXPECT_NO_THROW(hr = HRESULT(0x7FFFFFFF));
}

TEST(CCheckedHResult, FailureThrowsTheCarriedCodeAndIsStored) {
    CCheckedHResult<> hr;
    try {
        hr = E_FAIL;
        FAIL() << "no throw";
    } catch (const FW::Exception& e) {
        EXPECT_EQ(static_cast<DWORD>(e.GetHResult()), 0x80004005u);
    }
    EXPECT_EQ(hr.Get(), E_FAIL);
}

TEST(CCheckedHResult, ThrowsTheTypeOfItsInstantiation) {
    CCheckedHResult<AssertException> hr;
    EXPECT_THROW(hr = E_UNEXPECTED, AssertException);
    // Derived types are still caught as the framework exception at a boundary.
    EXPECT_EQ(FW::GuardedCall(E_FAIL, [&] { hr = E_POINTER; }), E_POINTER);
}

TEST(FwException, IsCopyableAndHoldsOnlyTheCode) {
    FW::Exception a(E_ACCESSDENIED);
    FW::Exception b = a;
    EXPECT_EQ(b.GetHResult(), E_ACCESSDENIED);
}

TEST(GuardedCall, MapsEveryWayOutOfTheBody) {
    const HRESULT kDefault = HRESULT(0x8004051E);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] {}), S_OK);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { return S_FALSE; }), S_FALSE);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { return E_INVALIDARG; }), E_INVALIDARG);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { throw FW::Exception(E_NOTIMPL); }), E_NOTIMPL);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { throw std::runtime_error("x"); }), kDefault);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { throw 42; }), kDefault);
    // A thrown success code must not reach the caller as success.
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { throw FW::Exception(S_OK); }), kDefault);
    EXPECT_EQ(FW::GuardedCall(kDefault, [] { throw FW::Exception(S_FALSE); }), kDefault);
}

}  // namespace
