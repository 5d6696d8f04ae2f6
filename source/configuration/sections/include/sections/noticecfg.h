// NoticeCfg: the notification templates and the sender address of notification mail.
//
// Thread-safety: the object is free-threaded; every method holds its lock.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_NoticeCfg = platform::MakeGuid("635b7fe0-3f45-4cbf-bf1e-5ac972483c6d");
inline constexpr IID IID_INoticeCfg = platform::MakeGuid("12e3048d-6f02-4e5c-92e7-687db130f627");
inline constexpr GUID LIBID_NoticeCfg = platform::MakeGuid("3ada3f5e-c139-439e-8fd1-51b48611fab3");

enum NotifyTypeT : LONG {
    nttNone = 0,
    nttVirusFound = 1,
    nttVirusSuspected = 2,
    nttObjCorrupted = 3,
    nttSpamFound = 4,
    nttPossibleSpamFound = 5,
    nttFormalFound = 6,
    nttUnsensoredFound = 7
};

struct NotifyItemT {
    GUID id;
    NotifyTypeT type;
    BSTR bsName;
    BSTR bsDesc;
    DWORD dwEnabled;
    BSTR bsSubj;
    BSTR bsBody;
    DWORD dwEmailNotifyEnabled;
    DWORD dwEmailNotifyFalsers;
    BSTR bsEmailNotifyTo;
    DWORD dwEmailNotifyRecvers;
    DWORD dwEmailNotifySenders;
    BSTR bsEmailNotifyCc;
    DWORD dwNetsendNotifyEnabled;
    BSTR bsNetsendNotifyTo;
    DWORD dwEvtlogNotifyEnabled;
};

// Given by setNotificationAddr for an address with characters outside
// letters, digits and "@._-".
inline constexpr HRESULT NOTICECFG_E_BADADDRESS = TVG_HR(0x80040001);

struct INoticeCfg : IDispatch {
    virtual HRESULT addNotification(NotifyItemT ni) = 0;
    virtual HRESULT delNotification(GUID id) = 0;
    virtual HRESULT setNotification(GUID id, NotifyItemT ni) = 0;
    // The caller frees every BSTR of every element and then the array.
    virtual HRESULT getNotifications(UINT* pSize, NotifyItemT** pNotifications) = 0;
    virtual HRESULT getNotificationsByType(NotifyTypeT type, UINT* pSize,
                                           NotifyItemT** pNotifications) = 0;
    virtual HRESULT getNotificationAddr(BSTR* pVal) = 0;
    virtual HRESULT setNotificationAddr(BSTR val) = 0;

protected:
    ~INoticeCfg() = default;
};
TVG_DECLARE_IID(INoticeCfg, IID_INoticeCfg);

// Frees the strings of one record (not the record).
inline void NotifyItemClear(NotifyItemT& ni) {
    for (BSTR* b : {&ni.bsName, &ni.bsDesc, &ni.bsSubj, &ni.bsBody, &ni.bsEmailNotifyTo,
                    &ni.bsEmailNotifyCc, &ni.bsNetsendNotifyTo}) {
        SysFreeString(*b);
        *b = nullptr;
    }
}

// Every process that uses these interfaces registers their cross-process tables.
#include "sections/sections_rpc.h"
