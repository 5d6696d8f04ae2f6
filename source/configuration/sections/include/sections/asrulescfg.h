// ASRulesCfg: the anti-spam rules section: the switch of SMTP filtering (the live
// state of the SMTP sink's event binding), filtering flags, the block-list choice and
// one action per spam category.
//
// Thread-safety: the object is free-threaded; every method holds its lock, except
// while setEnabled waits for the registration program.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_ASRulesCfg =
    platform::MakeGuid("016a0a55-9bbd-46d5-987d-920682e7e787");
inline constexpr IID IID_IASRulesCfg = platform::MakeGuid("a9f40030-4154-4bdb-8e40-a869b4459353");
inline constexpr GUID LIBID_ASRulesCfg = platform::MakeGuid("c940647a-e5f8-446c-9585-66ac90939b22");

enum ASRBLT : LONG { asrblPremium = 0, asrblReliable = 1, asrblMore = 2 };
enum ASActionForT : LONG {
    asafSpam = 0,
    asafSuspicious = 1,
    asafFormal = 2,
    asafObscene = 3,
    asafLimit = 4
};
enum ASActionTypeT : LONG {
    asatPass = 0,
    asatReject = 1,
    asatDelete = 2,
    asatToJunk = 3,
    asatLimit = 4
};
enum ASMarkPlaceT : LONG { asmpAtTheBeginning = 0, asmpAtTheEnd = 1 };

struct ASMarkT {
    DWORD dwInsertMark;
    BSTR bsMarkString;  // owned by the receiver of a record
    ASMarkPlaceT asmp;
    DWORD dwInsertXSpamStatus;
};

struct ASActionT {
    ASActionTypeT asat;
    DWORD dwSave;
    ASMarkT asmrk;
};

struct IASRulesCfg : IDispatch {
    virtual HRESULT getEnabled(DWORD* pdw) = 0;
    virtual HRESULT setEnabled(DWORD dw) = 0;
    virtual HRESULT getFilteringFlags(DWORD* pdw) = 0;
    virtual HRESULT setFilteringFlags(DWORD dw) = 0;
    virtual HRESULT getRBLChoice(ASRBLT* pasrbl) = 0;
    virtual HRESULT setRBLChoice(ASRBLT asrbl) = 0;
    virtual HRESULT getAction(ASActionForT asaf, ASActionT* pasact) = 0;
    virtual HRESULT setAction(ASActionForT asaf, ASActionT asact) = 0;

protected:
    ~IASRulesCfg() = default;
};
TVG_DECLARE_IID(IASRulesCfg, IID_IASRulesCfg);

// The id under which the SMTP filter sink binds itself to the SMTP inbound-command
// event; the switch of this section is that binding's Enabled state.
inline constexpr char16_t kSmtpSinkBindingId[] = u"{9C4FEDF6-BD12-4958-A90E-AD5F84C5095E}";

// Every process that uses these interfaces registers their cross-process tables.
#include "sections/sections_rpc.h"
