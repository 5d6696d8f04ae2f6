// The marshalling tables of the backup store's interfaces, so that the mail hosts put
// backups into the service's front end and the console browses the storage's record
// set from their own processes. Every process that calls or serves these interfaces
// includes this header.
//
// A query condition of kind 3 keeps its mask in the first bytes of its VARIANT, so it
// crosses as (name, mask, kind) rather than as a VARIANT the mask has overwritten.
//
// Thread-safety: the tables are constant; registration happens at load time.
#pragma once

#include <tuple>

#include "backup/backupvault.h"
#include "platform/rpc.h"

// Describes what crosses between processes: for a plain structure a tuple of its members, for an
// interface its methods with a direction tag per parameter. QueryCondition cannot be such a member
// list, because dwKind decides what its first VARIANT holds, so it has a Codec written by hand.
// ToVal packs a condition into a list of four slots, FromVal unpacks the same layout, and Free
// releases what a condition holds, also when FromVal gives up halfway. The two must change
// together when a slot moves.
template <>
struct platform::rpc::RecordFields<BackupItem> {
    static constexpr auto value =
        std::make_tuple(&BackupItem::source_file_name, &BackupItem::status, &BackupItem::put_ts,
                        &BackupItem::reason, &BackupItem::item_type, &BackupItem::msg_from,
                        &BackupItem::msg_to, &BackupItem::msg_cc, &BackupItem::msg_bcc,
                        &BackupItem::msg_subject, &BackupItem::msg_ts, &BackupItem::bases_ts);
};
template <>
struct platform::rpc::RecordFields<FieldOrder> {
    static constexpr auto value =
        std::make_tuple(&FieldOrder::name, &FieldOrder::ascending, &FieldOrder::reserved);
};
template <>
struct platform::rpc::RecordFields<RecordBlock> {
    static constexpr auto value = std::make_tuple(&RecordBlock::first, &RecordBlock::last);
};

// Slots: 0 the name, 1 the value or the mask, 2 the upper bound of a range, 3 the kind. Slot 2 is
// filled for kQueryRange only.
template <>
struct platform::rpc::Codec<QueryCondition> {
    static HRESULT ToVal(const QueryCondition& c, Val* v) {
        ValList f(4);
        HRESULT hr = Codec<WCHAR*>::ToVal(c.bsName, &f[0]);
        if (SUCCEEDED(hr)) {
            if (c.dwKind == kQueryMask) {
                // The mask overlies the VARIANT's type field, so VariantToVal would misread it: a
                // mask of 8 looks like VT_BSTR, and the bytes behind it would be followed as a
                // string pointer.
                f[1].v = std::uint64_t(QueryConditionMask(c));
            } else {
                hr = VariantToVal(c.varValue, &f[1]);
                if (SUCCEEDED(hr) && c.dwKind == kQueryRange)
                    hr = VariantToVal(c.varMaxValue, &f[2]);
            }
        }
        f[3].v = std::uint64_t(c.dwKind);
        v->v = std::move(f);
        return hr;
    }
    static HRESULT FromVal(const Val& v, QueryCondition* c) {
        // Every field gets a valid empty state before the first return, so Free can take the
        // condition after any failure below.
        c->bsName = nullptr;
        VariantInit(&c->varValue);
        VariantInit(&c->varMaxValue);
        c->dwKind = kQueryValue;
        auto* f = std::get_if<ValList>(&v.v);
        if (!f || f->size() != 4) return kBadValue;
        DWORD kind = 0;
        // The kind is decoded first, though it lies in the last slot, because it decides how slot
        // 1 is read.
        HRESULT hr = Codec<DWORD>::FromVal((*f)[3], &kind);
        if (SUCCEEDED(hr)) hr = Codec<WCHAR*>::FromVal((*f)[0], &c->bsName);
        if (SUCCEEDED(hr)) {
            // Set before the value is decoded, so that a failure further down makes Free take the
            // branch that matches the contents.
            c->dwKind = kind;
            if (kind == kQueryMask) {
                DWORD mask = 0;
                hr = Codec<DWORD>::FromVal((*f)[1], &mask);
                SetQueryConditionMask(c, mask);
            } else {
                hr = VariantFromVal((*f)[1], &c->varValue);
                if (SUCCEEDED(hr) && kind == kQueryRange)
                    hr = VariantFromVal((*f)[2], &c->varMaxValue);
            }
        }
        if (FAILED(hr)) Free(*c);
        return hr;
    }
    // Leaves an empty condition of kind kQueryValue, so a second call finds nothing to release.
    static void Free(QueryCondition& c) {
        SysFreeString(c.bsName);
        c.bsName = nullptr;
        if (c.dwKind == kQueryMask) {
            // VariantInit resets the type without looking at it. VariantClear would act on the
            // mask as a type and, for 8, free a string that does not exist.
            VariantInit(&c.varValue);
        } else {
            VariantClear(&c.varValue);
            VariantClear(&c.varMaxValue);
        }
        c.dwKind = kQueryValue;
    }
};

namespace backup::rpc {
using platform::rpc::In;
using platform::rpc::InArray;
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;

using VaultPutRpc = Interface<IVaultPut, Method<&IVaultPut::Put, In, In>>;
using VaultGetterRpc =
    Interface<IVaultGetter, Method<&IVaultGetter::GetRecordset, InArray<1>, In, In, Out>>;
using VaultInitRpc = Interface<IVaultInit, Method<&IVaultInit::Init, In, In>,
                               Method<&IVaultInit::Term>, Method<&IVaultInit::ReloadSettings>>;
using VaultBlockDeleteProgressRpc =
    Interface<IVaultBlockDeleteProgress, Method<&IVaultBlockDeleteProgress::OnProgress, In, In>>;
using VaultRecordsetRpc = Interface<
    IVaultRecordset, Method<&IVaultRecordset::GetRecordCount, Out>,
    Method<&IVaultRecordset::MoveFirst>, Method<&IVaultRecordset::MoveTo, In>,
    Method<&IVaultRecordset::MoveNext>, Method<&IVaultRecordset::IsEOF, Out>,
    Method<&IVaultRecordset::GetPosition, Out>, Method<&IVaultRecordset::GetFieldValue, In, Out>,
    Method<&IVaultRecordset::GetObjectId, Out>, Method<&IVaultRecordset::GetObjectStream, Out>,
    Method<&IVaultRecordset::SendForAnalysis>, Method<&IVaultRecordset::Requery>,
    Method<&IVaultRecordset::DeleteCurrent>,
    Method<&IVaultRecordset::DeleteBlocks, InArray<1>, In, In>,
    Method<&IVaultRecordset::CancelBlockDelete>, Method<&IVaultRecordset::ResendToRecipients>>;

// An alias alone only names a type, so a new interface needs a line here as well. In both uses of
// InArray<1> above, the element count is the method's parameter 1, counted from zero.
TVG_RPC_TABLE(VaultPutRpc);
TVG_RPC_TABLE(VaultGetterRpc);
TVG_RPC_TABLE(VaultInitRpc);
TVG_RPC_TABLE(VaultBlockDeleteProgressRpc);
TVG_RPC_TABLE(VaultRecordsetRpc);
}  // namespace backup::rpc
