// Directory name translation: a directory object kept by its security identifier
// (such as the group whose mail is not protected) becomes its distinguished name
// through the directory's name-translation object, asked in the global catalogue.
//
// The name-translation interface belongs to the directory service interfaces, which
// the platform layer does not offer; it is declared here, beside its only caller.
//
// Thread-safety: stateless; the translation object is created per call.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_NameTranslate =
    platform::MakeGuid("274FAE1F-3626-11D1-A3A4-00C04FB950DC");
inline constexpr IID IID_IADsNameTranslate =
    platform::MakeGuid("B1B272A3-3625-11D1-A3A4-00C04FB950DC");

inline constexpr long ADS_NAME_INITTYPE_GC = 3;
inline constexpr long ADS_NAME_TYPE_1779 = 1;
inline constexpr long ADS_NAME_TYPE_SID_OR_SID_HISTORY_NAME = 12;

struct IADsNameTranslate : IDispatch {
    virtual HRESULT put_ChaseReferral(long referral) = 0;
    virtual HRESULT Init(long setType, BSTR adsPath) = 0;
    virtual HRESULT InitEx(long setType, BSTR adsPath, BSTR user, BSTR domain, BSTR password) = 0;
    virtual HRESULT Set(long setType, BSTR adsPath) = 0;
    virtual HRESULT Get(long formatType, BSTR* adsPath) = 0;
    virtual HRESULT SetEx(long formatType, VARIANT names) = 0;
    virtual HRESULT GetEx(long formatType, VARIANT* names) = 0;

protected:
    ~IADsNameTranslate() = default;
};
TVG_DECLARE_IID(IADsNameTranslate, IID_IADsNameTranslate);

namespace console {
// E_INVALIDARG for a null argument; otherwise the first failing step's HRESULT, or
// S_OK with the RFC 1779 distinguished name in *dn.
HRESULT TranslateNameToDN(LPCWSTR sidName, std::u16string* dn);
}  // namespace console
