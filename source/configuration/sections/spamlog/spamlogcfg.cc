// SpamLogCfg: the anti-spam service's log level, log size and log folder.
#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "sections/spamcfg.h"

namespace {

using cfgsection::GetField;
using cfgsection::NullText;
using cfgsection::SetField;

// The stored values of the section, two numbers and one text. Each field registers itself with the
// record under the literal it is given.
struct SpamLogRoot : CCfgRecord {
    SpamLogRoot() : CCfgRecord(u"subset") {}
    CCfgDword LogLevel{u"LogLevel", this};
    CCfgDword MaxLogSize{u"MaxLogSize", this};
    CCfgString LogPath{u"LogPath", this};
};

// Each accessor only names its field; the work is left to GetField and SetField, which receive
// m_data and with it the lock and the record tree.
class CSpamLogCfg
    : public platform::ComObject<CSpamLogCfg, platform::DispatchImpl<CSpamLogCfg, ISpamLogCfg>,
                                 CCfgSubsetImpl<CSpamLogCfg, SpamLogRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_ISpamLogCfg;

    static std::span<const platform::DispMember<CSpamLogCfg>> DispatchMembers() {
        // The ids here are 1 to 6 in interface order, not the 0x6002.... range that the
        // SpamBaseCfg section uses, so entries cannot be copied between the two unchanged.
        static const platform::DispMember<CSpamLogCfg> kMembers[] = {
            TVG_DISP_MEMBER(CSpamLogCfg, u"getLogLevel", 1, getLogLevel),
            TVG_DISP_MEMBER(CSpamLogCfg, u"setLogLevel", 2, setLogLevel),
            TVG_DISP_MEMBER(CSpamLogCfg, u"getMaxLogSize", 3, getMaxLogSize),
            TVG_DISP_MEMBER(CSpamLogCfg, u"setMaxLogSize", 4, setMaxLogSize),
            TVG_DISP_MEMBER(CSpamLogCfg, u"getLogPath", 5, getLogPath),
            TVG_DISP_MEMBER(CSpamLogCfg, u"setLogPath", 6, setLogPath),
        };
        return kMembers;
    }

    HRESULT getLogLevel(DWORD* p) override { return GetField(m_data, m_data.root.LogLevel, p); }
    // The number is handed on without a range check, so a reader of the level has to cope with any
    // DWORD.
    HRESULT setLogLevel(DWORD v) override { return SetField(m_data, m_data.root.LogLevel, v); }
    HRESULT getMaxLogSize(DWORD* p) override { return GetField(m_data, m_data.root.MaxLogSize, p); }
    HRESULT setMaxLogSize(DWORD v) override { return SetField(m_data, m_data.root.MaxLogSize, v); }
    HRESULT getLogPath(BSTR* p) override { return GetField(m_data, m_data.root.LogPath, p); }
    // Null is refused; to clear the path a caller passes an empty BSTR.
    HRESULT setLogPath(BSTR v) override {
        return SetField(m_data, m_data.root.LogPath, v, NullText::kRefused);
    }
};

// Links the class id to the factory for CSpamLogCfg; the server macro below takes the table as its
// list of classes.
const platform::ClassEntry kClasses[] = {
    {&CLSID_SpamLogCfg, &platform::NewFactory<CSpamLogCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
