// Cross-process tables of the eight section interfaces and the records that cross
// them. A section requested for writing crosses by reference and is called through
// these tables; one requested for reading crosses by value (the section base) and
// needs none. Every process that calls or serves section objects across processes
// includes this header.
//
// The proxies and stubs are compiled once, into the table library tvgrpc_sections
// (SectionLibrary.cmake), which such a module links through the target sections_headers.
//
// Thread-safety: declarations and process-wide registration at load time only.
#pragma once

#include <tuple>

#include "platform/rpc.h"
#include "sections/asrulescfg.h"
#include "sections/noticecfg.h"
#include "sections/spamcfg.h"
#include "sections/storescancfg.h"
#include "sections/tracecfg.h"
#include "sections/updstatcfg.h"

template <>
struct platform::rpc::RecordFields<FilteringRule> {
    // A tuple of pointers to members lets generic code visit the fields of a record without
    // knowing the struct. It is kept by hand, so a field added to the struct has to be added here
    // too.
    static constexpr auto value =
        std::make_tuple(&FilteringRule::source, &FilteringRule::category,
                        &FilteringRule::destination, &FilteringRule::level);
};
template <>
struct platform::rpc::RecordFields<ASMarkT> {
    static constexpr auto value = std::make_tuple(&ASMarkT::dwInsertMark, &ASMarkT::bsMarkString,
                                                  &ASMarkT::asmp, &ASMarkT::dwInsertXSpamStatus);
};
template <>
struct platform::rpc::RecordFields<ASActionT> {
    static constexpr auto value =
        std::make_tuple(&ASActionT::asat, &ASActionT::dwSave, &ASActionT::asmrk);
};
template <>
struct platform::rpc::RecordFields<NotifyItemT> {
    // Sixteen members, the same set that NotifyRecord in noticecfg.cc stores. A new field of
    // NotifyItemT needs an entry here and a member in NotifyRecord, with a line in its From and
    // its To, or the value is lost between processes or in the section.
    static constexpr auto value =
        std::make_tuple(&NotifyItemT::id, &NotifyItemT::type, &NotifyItemT::bsName,
                        &NotifyItemT::bsDesc, &NotifyItemT::dwEnabled, &NotifyItemT::bsSubj,
                        &NotifyItemT::bsBody, &NotifyItemT::dwEmailNotifyEnabled,
                        &NotifyItemT::dwEmailNotifyFalsers, &NotifyItemT::bsEmailNotifyTo,
                        &NotifyItemT::dwEmailNotifyRecvers, &NotifyItemT::dwEmailNotifySenders,
                        &NotifyItemT::bsEmailNotifyCc, &NotifyItemT::dwNetsendNotifyEnabled,
                        &NotifyItemT::bsNetsendNotifyTo, &NotifyItemT::dwEvtlogNotifyEnabled);
};
template <>
struct platform::rpc::RecordFields<StorageProtectionT> {
    // Four of the six members are strings, and StorageProtectionClear frees those same four. A
    // string added to the struct belongs in both places.
    static constexpr auto value = std::make_tuple(
        &StorageProtectionT::mdb, &StorageProtectionT::name, &StorageProtectionT::check,
        &StorageProtectionT::mdbDN, &StorageProtectionT::server, &StorageProtectionT::storageGroup);
};

namespace sectionsrpc {
using platform::rpc::DualInterface;
using platform::rpc::In;
using platform::rpc::InArray;
using platform::rpc::Method;
using platform::rpc::Out;
using platform::rpc::OutArray;

// Two rows without direction tags, for a getter and its setter. Methods with an array are written
// out instead, because the array must be tied to its count: the arguments of
// getNotificationsByType are type (0), size (1) and out (2), so OutArray<1> takes its length from
// size. Each pair follows the order in which the interface declares the two, which is why
// ITraceCfg has setLogPath first.
#define SECTIONS_RPC_PAIR(I, a, b) Method<&I::a>, Method<&I::b>

using UpdStatCfgRpc =
    DualInterface<IUpdStatCfg, SECTIONS_RPC_PAIR(IUpdStatCfg, getDatabaseTime, setDatabaseTime),
                  SECTIONS_RPC_PAIR(IUpdStatCfg, getVirusCount, setVirusCount),
                  SECTIONS_RPC_PAIR(IUpdStatCfg, getAsDatabaseTime, setAsDatabaseTime),
                  Method<&IUpdStatCfg::setRegions, In, InArray<0>>,
                  Method<&IUpdStatCfg::getRegions, Out, OutArray<0>>>;
using ASRulesCfgRpc =
    DualInterface<IASRulesCfg, SECTIONS_RPC_PAIR(IASRulesCfg, getEnabled, setEnabled),
                  SECTIONS_RPC_PAIR(IASRulesCfg, getFilteringFlags, setFilteringFlags),
                  SECTIONS_RPC_PAIR(IASRulesCfg, getRBLChoice, setRBLChoice),
                  Method<&IASRulesCfg::getAction, In, Out>, Method<&IASRulesCfg::setAction>>;
using NoticeCfgRpc =
    DualInterface<INoticeCfg, Method<&INoticeCfg::addNotification>,
                  Method<&INoticeCfg::delNotification>, Method<&INoticeCfg::setNotification>,
                  Method<&INoticeCfg::getNotifications, Out, OutArray<0>>,
                  Method<&INoticeCfg::getNotificationsByType, In, Out, OutArray<1>>,
                  SECTIONS_RPC_PAIR(INoticeCfg, getNotificationAddr, setNotificationAddr)>;
using TraceCfgRpc =
    DualInterface<ITraceCfg, SECTIONS_RPC_PAIR(ITraceCfg, setLogPath, getLogPath),
                  SECTIONS_RPC_PAIR(ITraceCfg, getLogFileSettings, setLogFileSettings),
                  Method<&ITraceCfg::getLogFilterSettings, Out, OutArray<0>>,
                  Method<&ITraceCfg::setLogFilterSettings, In, InArray<0>>>;
using SpamLogCfgRpc =
    DualInterface<ISpamLogCfg, SECTIONS_RPC_PAIR(ISpamLogCfg, getLogLevel, setLogLevel),
                  SECTIONS_RPC_PAIR(ISpamLogCfg, getMaxLogSize, setMaxLogSize),
                  SECTIONS_RPC_PAIR(ISpamLogCfg, getLogPath, setLogPath)>;
using SpamNetCfgRpc =
    DualInterface<ISpamNetCfg, SECTIONS_RPC_PAIR(ISpamNetCfg, getTvg4eIP, setTvg4eIP),
                  SECTIONS_RPC_PAIR(ISpamNetCfg, getTvg4ePort, setTvg4ePort),
                  SECTIONS_RPC_PAIR(ISpamNetCfg, getASIP, setASIP),
                  SECTIONS_RPC_PAIR(ISpamNetCfg, getASPort, setASPort)>;
using SpamBaseCfgRpc =
    DualInterface<ISpamBaseCfg, SECTIONS_RPC_PAIR(ISpamBaseCfg, getASBasePath, setASBasePath),
                  SECTIONS_RPC_PAIR(ISpamBaseCfg, getASTransportBasePath, setASTransportBasePath),
                  SECTIONS_RPC_PAIR(ISpamBaseCfg, getASTempDir, setASTempDir),
                  SECTIONS_RPC_PAIR(ISpamBaseCfg, getASBaseReservePath, setASBaseReservePath),
                  SECTIONS_RPC_PAIR(ISpamBaseCfg, getASLastKnownGoodBasePath,
                                    setASLastKnownGoodBasePath),
                  SECTIONS_RPC_PAIR(ISpamBaseCfg, getASBackup, setASBackup),
                  SECTIONS_RPC_PAIR(ISpamBaseCfg, getASBasesRoot, setASBasesRoot)>;
// Rows common to both store interfaces. IStoreScanCfg2 inherits the methods of IStoreScanCfg, so
// its table repeats these rows and then adds the two for the Pf list; the macro keeps the repeated
// part equal. A method added to IStoreScanCfg goes here, and both tables get it.
#define SECTIONS_RPC_STORESCAN_ROWS(I)                                            \
    SECTIONS_RPC_PAIR(I, getEnabled, setEnabled),                                 \
        SECTIONS_RPC_PAIR(I, getProtectThisServerOnly, setProtectThisServerOnly), \
        Method<&I::getScanStorageList, Out, OutArray<0>>,                         \
        Method<&I::setScanStorageList, In, InArray<0>>,                           \
        SECTIONS_RPC_PAIR(I, getVsapiThreads, setVsapiThreads)
using StoreScanCfgRpc = DualInterface<IStoreScanCfg, SECTIONS_RPC_STORESCAN_ROWS(IStoreScanCfg)>;
using StoreScanCfg2Rpc = DualInterface<IStoreScanCfg2, SECTIONS_RPC_STORESCAN_ROWS(IStoreScanCfg2),
                                       Method<&IStoreScanCfg2::getScanPfList, Out, OutArray<0>>,
                                       Method<&IStoreScanCfg2::setScanPfList, In, InArray<0>>>;
#undef SECTIONS_RPC_STORESCAN_ROWS
#undef SECTIONS_RPC_PAIR

// Each alias named in these lines has its TVG_RPC_TABLE_DEFINE in sections_rpc.cc. A new section
// interface therefore takes three edits: the alias, a line here and a definition there.
TVG_RPC_TABLE(UpdStatCfgRpc);
TVG_RPC_TABLE(ASRulesCfgRpc);
TVG_RPC_TABLE(NoticeCfgRpc);
TVG_RPC_TABLE(TraceCfgRpc);
TVG_RPC_TABLE(SpamLogCfgRpc);
TVG_RPC_TABLE(SpamNetCfgRpc);
TVG_RPC_TABLE(SpamBaseCfgRpc);
TVG_RPC_TABLE(StoreScanCfgRpc);
TVG_RPC_TABLE(StoreScanCfg2Rpc);
}  // namespace sectionsrpc
