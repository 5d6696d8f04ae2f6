// SpamNetCfg: addresses and ports through which the SMTP side and the anti-spam
// service reach each other.
#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "sections/spamcfg.h"

namespace {

// Keeps two address texts and two port numbers in one record and offers them through a COM object
// that can also be called by dispatch id. Each getter and setter names its field and passes
// through Get or Set, which hand the whole data block and the field to the accessors shared by the
// sections. The fields attach themselves to the record through this, and the base writes them in
// reverse order of declaration, so saved XML starts with ASPort and ends with Tvg4eIP.
struct SpamNetRoot : CCfgRecord {
    SpamNetRoot() : CCfgRecord(u"subset") {}
    CCfgString Tvg4eIP{u"Tvg4eIP", this};
    CCfgDword Tvg4ePort{u"Tvg4ePort", this};
    CCfgString ASIP{u"ASIP", this};
    CCfgDword ASPort{u"ASPort", this};
};

class CSpamNetCfg
    : public platform::ComObject<CSpamNetCfg, platform::DispatchImpl<CSpamNetCfg, ISpamNetCfg>,
                                 CCfgSubsetImpl<CSpamNetCfg, SpamNetRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_ISpamNetCfg;

    static std::span<const platform::DispMember<CSpamNetCfg>> DispatchMembers() {
        // A getter has an odd id and its setter the next even one: getASIP is 5, setASIP is 6.
        // Callers may hold on to an id, so a new method needs a new number. The array is static
        // because the returned span only points to it.
        static const platform::DispMember<CSpamNetCfg> kMembers[] = {
            TVG_DISP_MEMBER(CSpamNetCfg, u"getTvg4eIP", 1, getTvg4eIP),
            TVG_DISP_MEMBER(CSpamNetCfg, u"setTvg4eIP", 2, setTvg4eIP),
            TVG_DISP_MEMBER(CSpamNetCfg, u"getTvg4ePort", 3, getTvg4ePort),
            TVG_DISP_MEMBER(CSpamNetCfg, u"setTvg4ePort", 4, setTvg4ePort),
            TVG_DISP_MEMBER(CSpamNetCfg, u"getASIP", 5, getASIP),
            TVG_DISP_MEMBER(CSpamNetCfg, u"setASIP", 6, setASIP),
            TVG_DISP_MEMBER(CSpamNetCfg, u"getASPort", 7, getASPort),
            TVG_DISP_MEMBER(CSpamNetCfg, u"setASPort", 8, setASPort),
        };
        return kMembers;
    }

    HRESULT getTvg4eIP(BSTR* p) override { return Get(m_data.root.Tvg4eIP, p); }
    HRESULT setTvg4eIP(BSTR v) override { return Set(m_data.root.Tvg4eIP, v); }
    HRESULT getTvg4ePort(DWORD* p) override { return Get(m_data.root.Tvg4ePort, p); }
    HRESULT setTvg4ePort(DWORD v) override { return Set(m_data.root.Tvg4ePort, v); }
    HRESULT getASIP(BSTR* p) override { return Get(m_data.root.ASIP, p); }
    HRESULT setASIP(BSTR v) override { return Set(m_data.root.ASIP, v); }
    HRESULT getASPort(DWORD* p) override { return Get(m_data.root.ASPort, p); }
    HRESULT setASPort(DWORD v) override { return Set(m_data.root.ASPort, v); }

private:
    template <class Field, class T>
    HRESULT Get(Field& f, T* p) {
        return cfgsection::GetField(m_data, f, p);
    }
    // A null BSTR is refused with E_POINTER and the old text stays; without kRefused it would be
    // stored as the empty text.
    template <class Field, class T>
    HRESULT Set(Field& f, T v) {
        return cfgsection::SetField(m_data, f, v, cfgsection::NullText::kRefused);
    }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_SpamNetCfg, &platform::NewFactory<CSpamNetCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
