// SpamBaseCfg: the folders of the anti-spam bases and their copies.
#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "sections/spamcfg.h"

namespace {

// Keeps seven folder paths of the anti-spam service as one configuration record and serves them
// through ISpamBaseCfg. A call, direct or by name through the dispatch table, reaches a getter or
// setter that picks one field of the record and passes it to the private Get or Set. These hand
// the field and m_data to the cfgsection helpers. Setters differ only in the field and in how they
// treat a null text. A new folder needs a field here, a pair of methods in the interface, their
// dispatch entries and their row in SpamBaseCfgRpc.
struct SpamBaseRoot : CCfgRecord {
    SpamBaseRoot() : CCfgRecord(u"subset") {}
    // The registered name carries the m_ prefix, unlike those of the other fields. Dropping it
    // from the literal for the sake of uniformity would change the name the record knows this
    // value by.
    CCfgString m_bsASBasePath{u"m_bsASBasePath", this};
    CCfgString bsASBaseReservePath{u"bsASBaseReservePath", this};
    CCfgString bsASTransportBasePath{u"bsASTransportBasePath", this};
    CCfgString bsASTempDir{u"bsASTempDir", this};
    CCfgString bsASLastKnownGoodBasePath{u"bsASLastKnownGoodBasePath", this};
    CCfgString bsASBackup{u"bsASBackup", this};
    CCfgString bsASBasesRoot{u"bsASBasesRoot", this};
};

// ComObject and DispatchImpl supply the COM side and CCfgSubsetImpl the section side, with
// SpamBaseRoot as the type of m_data.root. Each base gets the class itself as a template argument,
// so they can reach static members such as kSubsetId and DispatchMembers without virtual calls.
class CSpamBaseCfg
    : public platform::ComObject<CSpamBaseCfg, platform::DispatchImpl<CSpamBaseCfg, ISpamBaseCfg>,
                                 CCfgSubsetImpl<CSpamBaseCfg, SpamBaseRoot>> {
public:
    // The section is identified by its interface id. The reference stays valid because
    // IID_ISpamBaseCfg is a namespace-scope constant.
    static constexpr const IID& kSubsetId = IID_ISpamBaseCfg;

    static std::span<const platform::DispMember<CSpamBaseCfg>> DispatchMembers() {
        // The ids run in hexadecimal in the order of the interface, from 0x60020000 for
        // getASBasePath to 0x6002000d, the fourteenth, for setASBasesRoot. Clients may keep ids
        // they have looked up, so a new entry takes the next free number. The array is static
        // because the span only points to it.
        static const platform::DispMember<CSpamBaseCfg> kMembers[] = {
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASBasePath", 0x60020000, getASBasePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASBasePath", 0x60020001, setASBasePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASTransportBasePath", 0x60020002,
                            getASTransportBasePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASTransportBasePath", 0x60020003,
                            setASTransportBasePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASTempDir", 0x60020004, getASTempDir),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASTempDir", 0x60020005, setASTempDir),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASBaseReservePath", 0x60020006,
                            getASBaseReservePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASBaseReservePath", 0x60020007,
                            setASBaseReservePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASLastKnownGoodBasePath", 0x60020008,
                            getASLastKnownGoodBasePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASLastKnownGoodBasePath", 0x60020009,
                            setASLastKnownGoodBasePath),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASBackup", 0x6002000a, getASBackup),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASBackup", 0x6002000b, setASBackup),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"getASBasesRoot", 0x6002000c, getASBasesRoot),
            TVG_DISP_MEMBER(CSpamBaseCfg, u"setASBasesRoot", 0x6002000d, setASBasesRoot),
        };
        return kMembers;
    }

    HRESULT getASBasePath(BSTR* p) override { return Get(m_data.root.m_bsASBasePath, p); }
    // The false asks Set to refuse a null text; an empty but non-null BSTR is a different case
    // from null here.
    HRESULT setASBasePath(BSTR v) override { return Set(m_data.root.m_bsASBasePath, v, false); }
    HRESULT getASTransportBasePath(BSTR* p) override {
        return Get(m_data.root.bsASTransportBasePath, p);
    }
    HRESULT setASTransportBasePath(BSTR v) override {
        return Set(m_data.root.bsASTransportBasePath, v, false);
    }
    HRESULT getASTempDir(BSTR* p) override { return Get(m_data.root.bsASTempDir, p); }
    HRESULT setASTempDir(BSTR v) override { return Set(m_data.root.bsASTempDir, v, false); }
    HRESULT getASBaseReservePath(BSTR* p) override {
        return Get(m_data.root.bsASBaseReservePath, p);
    }
    HRESULT setASBaseReservePath(BSTR v) override {
        return Set(m_data.root.bsASBaseReservePath, v, false);
    }
    HRESULT getASLastKnownGoodBasePath(BSTR* p) override {
        return Get(m_data.root.bsASLastKnownGoodBasePath, p);
    }
    HRESULT setASLastKnownGoodBasePath(BSTR v) override {
        return Set(m_data.root.bsASLastKnownGoodBasePath, v, false);
    }
    // The backup folder and the bases root take a null text as the empty one.
    HRESULT getASBackup(BSTR* p) override { return Get(m_data.root.bsASBackup, p); }
    HRESULT setASBackup(BSTR v) override { return Set(m_data.root.bsASBackup, v, true); }
    HRESULT getASBasesRoot(BSTR* p) override { return Get(m_data.root.bsASBasesRoot, p); }
    HRESULT setASBasesRoot(BSTR v) override { return Set(m_data.root.bsASBasesRoot, v, true); }

private:
    // Takes no lock of its own; m_data goes along with the field because it holds the lock beside
    // the record tree.
    HRESULT Get(CCfgString& f, BSTR* p) { return cfgsection::GetField(m_data, f, p); }
    // Turns the flag into the helper's policy: setASBackup(nullptr) passes true and gives kEmpty,
    // while setASTempDir(nullptr) passes false and gives kRefused.
    HRESULT Set(CCfgString& f, BSTR v, bool nullIsEmpty) {
        return cfgsection::SetField(
            m_data, f, v,
            nullIsEmpty ? cfgsection::NullText::kEmpty : cfgsection::NullText::kRefused);
    }
};

// Ties the class id to the factory that creates the section object; a class missing from this
// table cannot be created through the module.
const platform::ClassEntry kClasses[] = {
    {&CLSID_SpamBaseCfg, &platform::NewFactory<CSpamBaseCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
