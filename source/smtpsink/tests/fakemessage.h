// Test doubles of the SMTP service's objects the sink is handed: a message with its
// properties, recipients, property ranges and content, the command context and the
// session's property bag.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/smtpevents.h"

namespace smtpfake {

// Keeps the SMTP service's side in memory: public fields hold what a test sets up before the sink
// runs and what it checks afterwards, and the interface methods work on those same fields. Strings
// and numbers sit in maps keyed by property id, so a missing key gives MAILMSG_E_PROPNOTFOUND.
// Message::Text does the bounded copy for message properties, recipient addresses and session
// strings alike. Context keeps the answer given to the command, Session serves the trusted flag
// and its strings, and Make creates the objects. Nothing here takes a lock, so concurrent use
// needs outside synchronization.
class [[gnu::visibility("hidden")]] Message final
    : public platform::ComObject<Message, IMailMsgProperties, IMailMsgRecipients,
                                 IMailMsgPropertyManagement> {
public:
    std::map<DWORD, std::string> strings;
    std::map<DWORD, DWORD> dwords;
    std::vector<std::string> recipients;
    std::string content;
    // Makes AllocPropIDRange fail, so a test can follow the path on which no id for the spam level
    // is to be had.
    bool rangeFails = false;
    bool mapFails = false;
    int commits = 0;
    // A refused mapping is not counted in maps, while each UnmapContent call counts in unmaps;
    // equal numbers therefore show that the mappings were given back.
    int maps = 0, unmaps = 0;

    static HRESULT Text(const std::string& s, DWORD cch, char* value) {
        // The terminator must fit too: "abc" needs cch of at least 4, and with 3 the call fails
        // and leaves the caller's buffer untouched.
        if (s.size() + 1 > cch) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(value, s.c_str(), s.size() + 1);
        return S_OK;
    }

    // IMailMsgPropertyBag
    HRESULT GetProperty(DWORD, DWORD, DWORD*, BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT PutProperty(DWORD, DWORD, const BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT GetStringA(DWORD id, DWORD cch, char* value) override {
        auto it = strings.find(id);
        return it == strings.end() ? MAILMSG_E_PROPNOTFOUND : Text(it->second, cch, value);
    }
    HRESULT PutStringA(DWORD id, const char* value) override {
        // Takes effect at once, without waiting for Commit; a test that cares whether the change
        // was committed has to look at commits.
        strings[id] = value;
        return S_OK;
    }
    HRESULT GetDWORD(DWORD id, DWORD * value) override {
        auto it = dwords.find(id);
        if (it == dwords.end()) return MAILMSG_E_PROPNOTFOUND;
        *value = it->second;
        return S_OK;
    }
    HRESULT PutDWORD(DWORD id, DWORD value) override {
        dwords[id] = value;
        return S_OK;
    }
    HRESULT GetBool(DWORD, BOOL*) override {
        return MAILMSG_E_PROPNOTFOUND;
    }
    HRESULT PutBool(DWORD, BOOL) override {
        return E_NOTIMPL;
    }

    // IMailMsgProperties
    HRESULT GetContentSize(DWORD * size, IMailMsgNotify*) override {
        *size = DWORD(content.size());
        return S_OK;
    }
    HRESULT SetContentSize(DWORD size, IMailMsgNotify*) override {
        content.resize(size);
        return S_OK;
    }
    HRESULT ReadContent(DWORD offset, DWORD length, DWORD * read, BYTE * buffer, IMailMsgNotify*)
        override {
        // An offset equal to the size is still valid and reads 0 bytes, which is how a reader
        // meets the end; only an offset beyond it is refused. This check also keeps the
        // subtraction below from wrapping. With 10 bytes of content, offset 8 and length 4 give 2
        // bytes.
        if (offset > content.size()) return E_INVALIDARG;
        *read = DWORD(std::min<std::size_t>(length, content.size() - offset));
        std::memcpy(buffer, content.data() + offset, *read);
        return S_OK;
    }
    HRESULT WriteContent(DWORD offset, DWORD length, DWORD * written, const BYTE* buffer,
                         IMailMsgNotify*) override {
        // The service's content does not grow by writing: the writer sizes it first.
        if (std::size_t(offset) + length > content.size()) return E_INVALIDARG;
        // Reached only when the whole range fits: with 10 bytes of content, offset 8 and length 4
        // are refused outright, with no partial write of 2 bytes.
        std::memcpy(content.data() + offset, buffer, length);
        *written = length;
        return S_OK;
    }
    // Hands out the content's own buffer, not a copy, so writes through the pointer change the
    // message directly. The pointer stays good only until content is resized or assigned, so
    // SetContentSize must not be called while a mapping is in use.
    HRESULT MapContent(BOOL, BYTE * *data, DWORD * length) override {
        if (mapFails) return E_FAIL;
        ++maps;
        *data = reinterpret_cast<BYTE*>(content.data());
        *length = DWORD(content.size());
        return S_OK;
    }
    HRESULT UnmapContent(BYTE*) override {
        ++unmaps;
        return S_OK;
    }
    HRESULT Commit(IMailMsgNotify*) override {
        ++commits;
        return S_OK;
    }

    // IMailMsgRecipients
    HRESULT Count(DWORD * count) override {
        *count = DWORD(recipients.size());
        return S_OK;
    }
    HRESULT GetStringA(DWORD index, DWORD id, DWORD cch, char* value) override {
        // The SMTP address is the one recipient property known here; another id gives the same
        // answer as an index past the end.
        if (index >= recipients.size() || id != IMMPID_RP_ADDRESS_SMTP)
            return MAILMSG_E_PROPNOTFOUND;
        return Text(recipients[index], cch, value);
    }
    HRESULT PutStringA(DWORD, DWORD, const char*) override {
        return E_NOTIMPL;
    }
    HRESULT GetDWORD(DWORD, DWORD, DWORD*) override {
        return MAILMSG_E_PROPNOTFOUND;
    }
    HRESULT PutDWORD(DWORD, DWORD, DWORD) override {
        return E_NOTIMPL;
    }

    // IMailMsgPropertyManagement
    HRESULT AllocPropIDRange(REFGUID guid, DWORD count, DWORD * start) override {
        // Both the GUID and the count must be those of the spam level range, so a caller asking
        // for a different range gets no id. The id handed out is the one SpamLevel reads back.
        if (rangeFails || guid != kSpamLevelRangeGuid || count != kSpamLevelRangeCount)
            return E_FAIL;
        *start = IMMPID_CP_START;
        return S_OK;
    }

    // Reads the level from the property the sink writes through PutDWORD. The fallback value marks
    // a level that was never stored, which keeps it apart from a stored 0.
    DWORD SpamLevel() const {
        auto it = dwords.find(IMMPID_CP_START);
        return it == dwords.end() ? 0xDEADu : it->second;
    }
};

// Records the last value of each part of the answer. A setter that fails through failWith leaves
// its field as it was, so the starting values show which parts were never set.
class [[gnu::visibility("hidden")]] Context final
    : public platform::ComObject<Context, ISmtpInCommandContext> {
public:
    std::string response;
    DWORD responseLength = 0;
    DWORD statusCode = 0;
    DWORD commandStatus = 0xFFFFFFFF;
    BOOL protocolError = FALSE;
    // Set to a failure, it is returned by SetResponse, SetSmtpStatusCode and SetCommandStatus
    // before they record anything; SetProtocolErrorFlag does not look at it.
    HRESULT failWith = S_OK;

    HRESULT SetResponse(const char* text, DWORD length) override {
        if (FAILED(failWith)) return failWith;
        // Copies up to the terminator, while the length is kept as the caller gave it, so a test
        // can compare the two.
        response = text;
        responseLength = length;
        return S_OK;
    }
    HRESULT SetSmtpStatusCode(DWORD code) override {
        if (FAILED(failWith)) return failWith;
        statusCode = code;
        return S_OK;
    }
    HRESULT SetCommandStatus(DWORD status) override {
        if (FAILED(failWith)) return failWith;
        commandStatus = status;
        return S_OK;
    }
    HRESULT SetProtocolErrorFlag(BOOL flag) override {
        protocolError = flag;
        return S_OK;
    }
    HRESULT QueryCommand(char*, DWORD*) override {
        return E_NOTIMPL;
    }
};

// Read-only through its interface: the Put methods refuse, and a test fills the fields directly.
// Trust can be learned only here, since Message answers every GetBool with "not found".
class [[gnu::visibility("hidden")]] Session final
    : public platform::ComObject<Session, IMailMsgPropertyBag> {
public:
    bool trusted = false;
    std::map<DWORD, std::string> strings;
    HRESULT GetProperty(DWORD, DWORD, DWORD*, BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT PutProperty(DWORD, DWORD, const BYTE*) override {
        return E_NOTIMPL;
    }
    HRESULT GetStringA(DWORD id, DWORD cch, char* value) override {
        auto it = strings.find(id);
        return it == strings.end() ? MAILMSG_E_PROPNOTFOUND : Message::Text(it->second, cch, value);
    }
    HRESULT PutStringA(DWORD, const char*) override {
        return E_NOTIMPL;
    }
    HRESULT GetDWORD(DWORD, DWORD*) override {
        return MAILMSG_E_PROPNOTFOUND;
    }
    HRESULT PutDWORD(DWORD, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT GetBool(DWORD id, BOOL * value) override {
        // Other flags are reported as missing rather than false, so a caller asking for the wrong
        // id cannot mistake the answer for an untrusted session.
        if (id != ISESSION_PID_IS_TRUSTED) return MAILMSG_E_PROPNOTFOUND;
        *value = trusted ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT PutBool(DWORD, BOOL) override {
        return E_NOTIMPL;
    }
};

// T is the concrete class, not an interface, so a test keeps access to the public fields of the
// object it passes to the sink.
template <class T>
platform::ComPtr<T> Make() {
    T* p = nullptr;
    T::CreateObject(&p);
    return platform::ComPtr<T>(p, false);
}

}  // namespace smtpfake
