// Tests of BSTR, VARIANT conversions and ownership, SAFEARRAY and automation dates.
#include "platform/oleauto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// RAII for test VARIANTs so that ASan sees every leak the code under test makes.
struct Var {
    VARIANT v;
    // Starting as VT_EMPTY means that the destructor can clear a Var that was never given a value.
    Var() { VariantInit(&v); }
    // Clearing releases the string, interface or array that the value owns. The check also catches
    // a clear that is refused, for instance because an array is still locked.
    ~Var() { EXPECT_EQ(VariantClear(&v), S_OK); }
    // This lets a test write &var where the API wants a VARIANT*, so the usual operator does not
    // give the address of the Var itself.
    VARIANT* operator&() { return &v; }
    VARIANT* operator->() { return &v; }
};

Var Text(const char16_t* s) {
    Var r;
    // The tag and the pointer belong together: VariantClear frees the string only because vt says
    // VT_BSTR.
    r->vt = VT_BSTR;
    r->bstrVal = SysAllocString(s);
    return r;
}

std::u16string Str(BSTR b) {
    // The length is taken from the BSTR's prefix, so embedded NULs are kept. A null BSTR has
    // length 0 and gives an empty string.
    return std::u16string(b ? b : u"", SysStringLen(b));
}

// A counted object; counts every AddRef/Release so ownership faults show.
struct Counted final : IDispatch {
    // The first reference belongs to the test itself, so a count back at 1 means that each
    // reference taken since has been released.
    std::atomic<ULONG> refs{1};
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            // The caller receives a reference of its own and must release it, so a successful
            // query raises the count by one.
            AddRef();
            *ppv = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the tests keep the object on the stack.
    ULONG Release() override { return --refs; }
    // The automation calls from here on are stubs; the tests need only identity and reference
    // counting.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

TEST(Bstr, NullCountsAsEmptyAndLengthIsPrefixed) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    // Freeing null does nothing, so callers need no check of their own.
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);

    // An empty text gets a real allocation with a terminator, unlike null, although both report
    // length 0.
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);

    // Embedded NULs are kept: the length comes from the prefix, not from the text.
    const char16_t withNul[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(b[2], u'b');
    EXPECT_EQ(b[3], u'\0');
    SysFreeString(b);

    // Three bytes make one whole character and half of another, so the character length rounds
    // down: 3 / 2 = 1. The five-byte comparison covers the text and a two-byte terminator after
    // it.
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(std::memcmp(bytes, "abc\0\0", 5), 0);
    SysFreeString(bytes);

    BSTR r = SysAllocString(u"старый");
    // The call takes the address of the BSTR because growing from 6 to 11 characters may move the
    // string; an older copy of the pointer must not be used afterwards.
    ASSERT_TRUE(SysReAllocString(&r, u"новый текст"));
    EXPECT_EQ(Str(r), u"новый текст");
    SysFreeString(r);
}

// The owner frees exactly once: moved-from owners and put() slots hold nothing old,
// Attach takes a string without copying it (a leak or a double free fails the
// sanitised run).
TEST(Bstr, OwnerFreesOnceAndReadsNullAsEmpty) {
    EXPECT_TRUE(platform::BstrView(nullptr).empty());
    platform::Bstr none;
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ(none.str(), u"");

    platform::Bstr a(u"первый");
    // Keeping the raw pointer lets the test show that the move hands over the same string instead
    // of copying the text.
    BSTR raw = a.get();
    platform::Bstr b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(b.view(), u"первый");

    *b.put() = SysAllocString(u"второй");  // the old text is freed by put()
    EXPECT_EQ(b.str(), u"второй");

    BSTR handedOver = SysAllocStringLen(u"a\0b", 3);
    platform::Bstr owner = platform::Bstr::Attach(handedOver);
    EXPECT_EQ(owner.get(), handedOver);
    EXPECT_EQ(owner.view(), std::u16string_view(u"a\0b", 3));
    // detach() gives the string back to the caller and leaves the owner null, so the test has to
    // free it itself.
    BSTR back = owner.detach();
    EXPECT_EQ(owner.get(), nullptr);
    SysFreeString(back);

    platform::Bstr empty{std::u16string_view()};
    EXPECT_NE(empty.get(), nullptr);  // an empty text, not a null BSTR
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
}

TEST(TaskAllocator, ZeroBytesGiveABlock) {
    void* p = CoTaskMemAlloc(0);
    EXPECT_NE(p, nullptr);
    // The block of zero bytes must be a real one that can grow. Filling all 64 bytes then lets a
    // sanitised run notice a block that is too small.
    p = CoTaskMemRealloc(p, 64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 64);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}

// The value is compared only when hr is S_OK. A long long can hold the full range of each target
// type in the table.
struct TextToIntCase {
    const char16_t* text;
    VARTYPE vt;
    HRESULT hr;
    long long value;
};

TEST(VariantChangeType, DecimalTextToIntegers) {
    // Text that is not a number gives a type mismatch, while a number outside the target's range
    // gives an overflow, so "-1" overflows in the unsigned types but "-0" is accepted. Outer
    // spaces, a plus sign, fractions and exponents are allowed.
    const TextToIntCase cases[] = {
        {u"", VT_UI4, DISP_E_TYPEMISMATCH, 0},
        {u"   ", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"abc", VT_UI4, DISP_E_TYPEMISMATCH, 0},
        {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"-", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {u"-1", VT_UI4, DISP_E_OVERFLOW, 0},
        {u"-1", VT_UI1, DISP_E_OVERFLOW, 0},
        {u"4294967296", VT_UI4, DISP_E_OVERFLOW, 0},
        {u"99999999999999999999999", VT_I8, DISP_E_OVERFLOW, 0},
        {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
        {u"-2147483649", VT_INT, DISP_E_OVERFLOW, 0},
        {u"256", VT_UI1, DISP_E_OVERFLOW, 0},
        {u"4294967295", VT_UI4, S_OK, 4294967295LL},
        {u"-2147483648", VT_I4, S_OK, -2147483648LL},
        {u" 42 ", VT_I4, S_OK, 42},
        {u"+7", VT_INT, S_OK, 7},
        {u"-0", VT_UI4, S_OK, 0},
        {u"2.5", VT_I4, S_OK, 2},  // half to even
        {u"3.5", VT_I4, S_OK, 4},
        {u"1e3", VT_I2, S_OK, 1000},
        {u"-9223372036854775808", VT_I8, S_OK, INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        Var src = Text(c.text);
        // A new target for each row starts as VT_EMPTY, which is what the failure branch looks for
        // afterwards.
        Var dst;
        EXPECT_EQ(VariantChangeType(&dst, &src, 0, c.vt), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(dst->vt, c.vt);
            long long got = 0;
            // The value has to be read from the union member that matches the type. A row with a
            // new type needs a case here, or got stays 0.
            switch (c.vt) {
                case VT_UI1:
                    got = dst->bVal;
                    break;
                case VT_I2:
                    got = dst->iVal;
                    break;
                case VT_I4:
                    got = dst->lVal;
                    break;
                case VT_INT:
                    got = dst->intVal;
                    break;
                case VT_UI4:
                    got = dst->ulVal;
                    break;
                case VT_I8:
                    got = dst->llVal;
                    break;
            }
            EXPECT_EQ(got, c.value);
        } else {
            EXPECT_EQ(dst->vt, VT_EMPTY) << "a failed change must leave the target alone";
        }
    }
}

TEST(VariantChangeType, TextToFloatingPoint) {
    struct Case {
        const char16_t* text;
        VARTYPE vt;
        HRESULT hr;
        // The limits differ by type: 1e400 is beyond a double and 1e39 beyond a float, whose
        // largest value is about 3.4e38. A number too small for a double, such as 1e-400, is no
        // error and becomes 0.
        double value;
    } cases[] = {
        {u"2.5", VT_R8, S_OK, 2.5},
        {u"-1e-3", VT_R8, S_OK, -0.001},
        {u"99999999999999999999999", VT_R8, S_OK, 1e23},
        {u"1e400", VT_R8, DISP_E_OVERFLOW, 0},
        {u"1e-400", VT_R8, S_OK, 0.0},
        {u"1e39", VT_R4, DISP_E_OVERFLOW, 0},
        {u"1.5.2", VT_R8, DISP_E_TYPEMISMATCH, 0},
        {u"", VT_R8, DISP_E_TYPEMISMATCH, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        Var src = Text(c.text);
        Var dst;
        EXPECT_EQ(VariantChangeType(&dst, &src, 0, c.vt), c.hr);
        if (c.hr == S_OK) {
            // This reads the double member, which fits because the rows that succeed are all
            // VT_R8. A successful VT_R4 row would need its own member.
            EXPECT_DOUBLE_EQ(dst->dblVal, c.value);
        }
    }
    Var r;
    r->vt = VT_R8;
    r->dblVal = 0.1;
    // Source and target are the same variable. The text is the short form that reads back as the
    // same double, not its long exact expansion.
    ASSERT_EQ(VariantChangeType(&r, &r, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(r->bstrVal), u"0.1");
}

TEST(VariantChangeType, IntegersToTextAndBackInPlace) {
    Var v;
    v->vt = VT_UI4;
    // The largest 32-bit unsigned value would show up as -1 if the conversion went through a
    // signed type.
    v->ulVal = 4294967295u;
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(v->bstrVal), u"4294967295");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI4), S_OK);
    EXPECT_EQ(v->ulVal, 4294967295u);

    // Plain assignment is fine here because v holds a number. Over a BSTR it would lose the string
    // without freeing it.
    v->vt = VT_I4;
    v->lVal = -12345;
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(v->bstrVal), u"-12345");

    // A failed in-place change keeps the original value (and its string).
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_UI4), DISP_E_OVERFLOW);
    EXPECT_EQ(v->vt, VT_BSTR);
    EXPECT_EQ(Str(v->bstrVal), u"-12345");
}

TEST(VariantChangeType, EmptyNullAndBool) {
    Var empty, out;
    // VT_EMPTY converts to the zero of the target type: 0 for a number and an allocated empty
    // string for text.
    ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_I4), S_OK);
    EXPECT_EQ(out->lVal, 0);
    ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_BSTR), S_OK);
    EXPECT_NE(out->bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(out->bstrVal), 0u);

    Var null;
    // VT_NULL is not the same as empty: it converts only to itself here, and both other targets
    // are refused.
    null->vt = VT_NULL;
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_NULL), S_OK);
    EXPECT_EQ(out->vt, VT_NULL);

    Var b;
    b->vt = VT_BOOL;
    // VARIANT_TRUE has all bits set, so as a number it is -1, and the text form follows the number
    // unless VARIANT_ALPHABOOL asks for the word.
    b->boolVal = VARIANT_TRUE;
    ASSERT_EQ(VariantChangeType(&out, &b, 0, VT_I4), S_OK);
    EXPECT_EQ(out->lVal, -1);
    ASSERT_EQ(VariantChangeType(&out, &b, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(out->bstrVal), u"-1");
    ASSERT_EQ(VariantChangeType(&out, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Str(out->bstrVal), u"True");

    // Text may be a word in differing case or a number. Any nonzero number is stored as
    // VARIANT_TRUE, so "5" does not leave 5 in boolVal.
    for (auto [text, expect] : {std::pair{u"True", VARIANT_TRUE},
                                {u"false", VARIANT_FALSE},
                                {u"0", VARIANT_FALSE},
                                {u"5", VARIANT_TRUE}}) {
        Var s = Text(text);
        ASSERT_EQ(VariantChangeType(&out, &s, 0, VT_BOOL), S_OK);
        EXPECT_EQ(out->boolVal, expect);
    }
    Var junk = Text(u"maybe");
    EXPECT_EQ(VariantChangeType(&out, &junk, 0, VT_BOOL), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, DatesAndText) {
    // The third field is the day of the week. It stays 0 although this date is a Monday, and the
    // conversion does not mind.
    SYSTEMTIME st{2026, 12, 0, 14, 23, 40, 12, 0};
    DATE d;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    Var v;
    v->vt = VT_DATE;
    v->date = d;
    Var text;
    ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(text->bstrVal), u"14.12.2026 23:40:12");
    Var back;
    ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_DATE), S_OK);
    EXPECT_DOUBLE_EQ(back->date, d);

    Var iso = Text(u"2026-12-14");
    ASSERT_EQ(VariantChangeType(&back, &iso, 0, VT_DATE), S_OK);
    // A DATE counts days in its whole part and the time in its fraction, so text without a time
    // gives midnight, the floor of d.
    EXPECT_DOUBLE_EQ(back->date, std::floor(d));

    // A day that the month lacks is refused, not carried over into March.
    Var bad = Text(u"31.02.2026");
    EXPECT_EQ(VariantChangeType(&back, &bad, 0, VT_DATE), DISP_E_TYPEMISMATCH);
}

TEST(VariantCopy, OwnsStringsInterfacesAndArrays) {
    // The object lives outside the inner block, so the Vars have released their references by the
    // time the final count is read.
    Counted obj;
    {
        Var a, b;
        a->vt = VT_DISPATCH;
        a->pdispVal = &obj;
        // This is the reference that a will release in its destructor: one for the test and one
        // for a make 2, and the copy in b makes 3.
        obj.AddRef();
        ASSERT_EQ(VariantCopy(&b, &a), S_OK);
        EXPECT_EQ(obj.refs, 3u);
        // Changing to VT_UNKNOWN goes through QueryInterface and keeps its own reference.
        Var u;
        ASSERT_EQ(VariantChangeType(&u, &b, 0, VT_UNKNOWN), S_OK);
        EXPECT_EQ(obj.refs, 4u);
        Var s;
        EXPECT_EQ(VariantChangeType(&s, &b, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    }
    EXPECT_EQ(obj.refs, 1u);

    Var s = Text(u"текст");
    Var copy;
    // Copying over a value releases what the target held.
    copy->vt = VT_BSTR;
    copy->bstrVal = SysAllocString(u"old");
    ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
    // Different pointers show that the text was copied, so each Var can free its own string.
    EXPECT_NE(copy->bstrVal, s->bstrVal);
    EXPECT_EQ(Str(copy->bstrVal), u"текст");
}

TEST(SafeArray, BstrArrayCopyAndDestroy) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), sizeof(BSTR));
    const char16_t* words[] = {u"один", u"", u"три"};
    for (LONG i = 0; i < 3; ++i) {
        BSTR b = SysAllocString(words[i]);
        // For a BSTR array the element is passed as the BSTR itself, not as its address.
        ASSERT_EQ(SafeArrayPutElement(psa, &i, b), S_OK);
        SysFreeString(b);  // the array keeps its own copy
    }
    // Replacing an element frees the old one.
    LONG one = 1;
    BSTR two = SysAllocString(u"два");
    ASSERT_EQ(SafeArrayPutElement(psa, &one, two), S_OK);
    SysFreeString(two);

    // With three elements from 0 the last valid index is 2, so 3 and -1 are the nearest wrong ones
    // on either side.
    LONG bad = 3;
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &out), DISP_E_BADINDEX);
    bad = -1;
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, nullptr), DISP_E_BADINDEX);

    Var holder;
    holder->vt = VT_ARRAY | VT_BSTR;
    // From here holder owns the array and its destructor destroys it, so the test must not do so
    // as well.
    holder->parray = psa;
    Var copy;
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    ASSERT_NE(copy->parray, psa);
    LONG lb = -1, ub = -1;
    EXPECT_EQ(SafeArrayGetLBound(copy->parray, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(copy->parray, 1, &ub), S_OK);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 2);
    const char16_t* expect[] = {u"один", u"два", u"три"};
    for (LONG i = 0; i < 3; ++i) {
        // Reading an element gives the caller a new copy of the string, which is why each one is
        // freed in the loop.
        ASSERT_EQ(SafeArrayGetElement(copy->parray, &i, &out), S_OK);
        EXPECT_EQ(Str(out), expect[i]);
        SysFreeString(out);
    }
    // A locked array refuses to die; unlocked it goes (the Var destructor checks).
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(copy->parray, &data), S_OK);
    EXPECT_EQ(static_cast<BSTR*>(data)[2][0], u'т');
    EXPECT_EQ(SafeArrayDestroy(copy->parray), DISP_E_ARRAYISLOCKED);
    // The lock must be released before the test ends, or the clear in the destructor of copy would
    // fail its check.
    EXPECT_EQ(SafeArrayUnaccessData(copy->parray), S_OK);
}

TEST(SafeArray, VariantAndInterfaceElementsAndRedim) {
    Counted obj;
    // The lower bound is 1 here, so the two elements have the indexes 1 and 2.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 1, 2);
    ASSERT_NE(psa, nullptr);
    Var v;
    v->vt = VT_UNKNOWN;
    v->punkVal = &obj;
    // This reference belongs to v. The array then takes its own when the VARIANT is stored, which
    // makes 3.
    obj.AddRef();
    LONG i = 1;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    i = 2;
    Var s = Text(u"x");
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &s), S_OK);
    SAFEARRAYBOUND smaller{1, 1};
    ASSERT_EQ(SafeArrayRedim(psa, &smaller), S_OK);  // drops the string element
    // The bound gives the element count first and then the lower bound, so the array now runs from
    // 1 to 4. The added elements start as VT_EMPTY, as the read of index 4 shows.
    SAFEARRAYBOUND larger{4, 1};
    ASSERT_EQ(SafeArrayRedim(psa, &larger), S_OK);
    Var got;
    i = 4;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
    EXPECT_EQ(got->vt, VT_EMPTY);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    // Destroying the array released its reference; the test's own and the one in v remain.
    EXPECT_EQ(obj.refs, 2u);

    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, &larger), nullptr);  // one dimension only
}

TEST(VariantTime, RoundTripsAndRejectsImpossibleDates) {
    // Day 0 is 30 December 1899. Before it the whole part counts days backwards, but the fraction
    // still runs forward from midnight: 6:00 on 29 December is day -1 with a quarter of a day,
    // written -1.25 and not -0.75.
    struct Case {
        SYSTEMTIME st;
        DATE date;
    } cases[] = {
        {{1899, 12, 0, 30, 0, 0, 0, 0}, 0.0},     {{1900, 1, 0, 1, 12, 0, 0, 0}, 2.5},
        {{1899, 12, 0, 29, 6, 0, 0, 0}, -1.25},   {{100, 1, 0, 1, 0, 0, 0, 0}, -657434.0},
        {{2026, 12, 0, 14, 0, 0, 0, 0}, 46370.0},
    };
    for (auto& c : cases) {
        DATE d = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d));
        EXPECT_DOUBLE_EQ(d, c.date);
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
    }
    // One row each for a missing leap day, month 13, a year below the minimum of 100, and hour 24.
    SYSTEMTIME bad[] = {{2026, 2, 0, 29, 0, 0, 0, 0},
                        {2026, 13, 0, 1, 0, 0, 0, 0},
                        {99, 1, 0, 1, 0, 0, 0, 0},
                        {2026, 1, 0, 1, 24, 0, 0, 0}};
    for (auto& st : bad) {
        DATE d;
        EXPECT_FALSE(SystemTimeToVariantTime(&st, &d));
    }
    SYSTEMTIME out;
    // The range ends with the year 9999: 2958466 is 1 January 10000, and -657435 is the day before
    // the earliest date, 1 January 100.
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &out));
}

}  // namespace
