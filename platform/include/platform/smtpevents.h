// The SMTP service's protocol events as its sinks see them: the message object
// handed to a sink at the end of the DATA phase, its recipients, the session's
// property bag, the command context through which a sink answers the command, the
// sink interfaces themselves, and the server-event binding manager through which a
// sink library binds itself to every SMTP virtual server of the machine.
//
// The SMTP host (hosts/smtphost) implements the message, recipient, session and
// context objects; the binding manager is a component of the platform over the
// event binding store of platform/smtpbindings.h.
//
// Texts of the "A" calls are 8-bit (the bytes as they came off the wire); a buffer
// too small for a text gives HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and
// writes nothing. A property the message does not carry gives
// MAILMSG_E_PROPNOTFOUND.
//
// Thread-safety: one message object belongs to one command at a time; the binding
// manager may be used from any thread.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

// A property that the message or recipient does not carry.
inline constexpr HRESULT MAILMSG_E_PROPNOTFOUND = static_cast<HRESULT>(0x800300FDL);

// Message properties (the ids sinks read and write).
inline constexpr DWORD IMMPID_MP_SENDER_ADDRESS_SMTP = 0x1002;    // envelope sender
inline constexpr DWORD IMMPID_MP_RFC822_MSG_ID = 0x1020;          // Message-ID header
inline constexpr DWORD IMMPID_MP_RFC822_MSG_SUBJECT = 0x1021;     // raw Subject header
inline constexpr DWORD IMMPID_MP_RFC822_CC_ADDRESS = 0x1024;      // Cc header
inline constexpr DWORD IMMPID_MP_RFC822_BCC_ADDRESS = 0x1025;     // Bcc header
inline constexpr DWORD IMMPID_MP_HELO_DOMAIN = 0x1011;            // HELO/EHLO argument
inline constexpr DWORD IMMPID_MP_CONNECTION_IP_ADDRESS = 0x1012;  // client address
inline constexpr DWORD IMMPID_MP_ARRIVAL_FILETIME = 0x100A;       // FILETIME, 8 bytes
// Recipient properties.
inline constexpr DWORD IMMPID_RP_ADDRESS_SMTP = 0x2009;

// First id of the range that AllocPropIDRange hands out; ids below are the
// platform's own.
inline constexpr DWORD IMMPID_CP_START = 0x6000;

// The message's spam confidence level: a DWORD at the first id of the range that
// AllocPropIDRange gives for this guid. 0xFFFFFFFF marks a message that is not to be
// filtered. The SMTP host delivers a message whose level is at least its virtual
// server's junk threshold into the recipient's junk folder.
inline constexpr GUID kSpamLevelRangeGuid =
    platform::MakeGuid("7dcc70e8-f06a-42ed-89ee-dcd2fbad95a4");
inline constexpr DWORD kSpamLevelRangeCount = 100;
inline constexpr DWORD kSpamLevelNotFiltered = 0xFFFFFFFF;
// The level from which the filter that classified the message counts it as junk: a
// DWORD at the second id of the same range. When a sink set it, the host's junk
// folder follows it, so the filter's junk boundary is the one setting of both.
inline constexpr DWORD kJunkLevelOffset = 1;

// Session property bag: Boolean 0 is true for a session whose client the virtual
// server exempts from filtering (its configured list of trusted networks).
inline constexpr DWORD ISESSION_PID_IS_TRUSTED = 0;
// Texts of the session property bag: the client's address and the name it gave in
// HELO/EHLO.
inline constexpr DWORD ISESSION_PID_REMOTE_IP = 1;
inline constexpr DWORD ISESSION_PID_HELO_DOMAIN = 2;

struct IMailMsgNotify;  // completion callback of asynchronous calls; always null here

// {19507FE0-A892-11D1-AA91-00AA006BC80B}
inline constexpr IID IID_IMailMsgRecipients =
    platform::MakeGuid("19507fe0-a892-11d1-aa91-00aa006bc80b");
inline constexpr IID IID_IMailMsgRecipientsBase =
    platform::MakeGuid("0f8e5a4b-3c1e-4f0e-9d6a-6a2c1b7e90d1");
inline constexpr IID IID_IMailMsgProperties =
    platform::MakeGuid("5d8b2a10-7c4e-4a2b-8f31-1e6c0b9d4a72");
inline constexpr IID IID_IMailMsgPropertyManagement =
    platform::MakeGuid("a2f196c0-a351-11d1-aa8a-00aa006bc80b");
inline constexpr IID IID_IMailMsgPropertyBag =
    platform::MakeGuid("d6d0509c-ec51-11d1-aa65-00c04fa35b82");
inline constexpr IID IID_ISmtpInCommandContext =
    platform::MakeGuid("9b3e4c21-6a7f-4d08-b2c5-3f1a8e6d0c47");
inline constexpr IID IID_ISmtpInCommandSink =
    platform::MakeGuid("c4a1e7d2-58b3-4f6a-9e0d-7b2f3c8a1d65");
inline constexpr IID IID_IEventIsCacheable =
    platform::MakeGuid("2e7d9a4c-1b3f-4c85-a6e2-8d0f5b1c7a39");

// The message's recipients.
struct IMailMsgRecipientsBase : IUnknown {
    virtual HRESULT Count(DWORD* count) = 0;
    virtual HRESULT GetStringA(DWORD index, DWORD propId, DWORD cchLength, char* value) = 0;
    virtual HRESULT PutStringA(DWORD index, DWORD propId, const char* value) = 0;
    virtual HRESULT GetDWORD(DWORD index, DWORD propId, DWORD* value) = 0;
    virtual HRESULT PutDWORD(DWORD index, DWORD propId, DWORD value) = 0;

protected:
    ~IMailMsgRecipientsBase() = default;
};

struct IMailMsgRecipients : IMailMsgRecipientsBase {
protected:
    ~IMailMsgRecipients() = default;
};

// A set of typed properties by id.
struct IMailMsgPropertyBag : IUnknown {
    virtual HRESULT GetProperty(DWORD propId, DWORD cbLength, DWORD* cbReturned, BYTE* value) = 0;
    virtual HRESULT PutProperty(DWORD propId, DWORD cbLength, const BYTE* value) = 0;
    virtual HRESULT GetStringA(DWORD propId, DWORD cchLength, char* value) = 0;
    virtual HRESULT PutStringA(DWORD propId, const char* value) = 0;
    virtual HRESULT GetDWORD(DWORD propId, DWORD* value) = 0;
    virtual HRESULT PutDWORD(DWORD propId, DWORD value) = 0;
    virtual HRESULT GetBool(DWORD propId, BOOL* value) = 0;
    virtual HRESULT PutBool(DWORD propId, BOOL value) = 0;

protected:
    ~IMailMsgPropertyBag() = default;
};

// The message: its properties and its content (the RFC 5322 text as received, CR LF
// line ends, dot-stuffing removed).
struct IMailMsgProperties : IMailMsgPropertyBag {
    virtual HRESULT GetContentSize(DWORD* size, IMailMsgNotify* notify) = 0;
    virtual HRESULT SetContentSize(DWORD size, IMailMsgNotify* notify) = 0;
    virtual HRESULT ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* buffer,
                                IMailMsgNotify* notify) = 0;
    virtual HRESULT WriteContent(DWORD offset, DWORD length, DWORD* written, const BYTE* buffer,
                                 IMailMsgNotify* notify) = 0;
    // The whole content in one piece; valid until UnmapContent. A read-only map
    // must not be written.
    virtual HRESULT MapContent(BOOL write, BYTE** content, DWORD* length) = 0;
    virtual HRESULT UnmapContent(BYTE* content) = 0;
    // Makes property and content changes durable before the message goes on.
    virtual HRESULT Commit(IMailMsgNotify* notify) = 0;

protected:
    ~IMailMsgProperties() = default;
};

// Property ranges for a sink's own message properties.
struct IMailMsgPropertyManagement : IUnknown {
    // The same guid always gets the same range on one message.
    virtual HRESULT AllocPropIDRange(REFGUID guid, DWORD count, DWORD* startId) = 0;

protected:
    ~IMailMsgPropertyManagement() = default;
};

// Command status values a sink sets on the context.
inline constexpr DWORD EXPE_SUCCESS = 0x00000000;
inline constexpr DWORD EXPE_NOT_PIPELINED = 0x00000000;
inline constexpr DWORD EXPE_COMPLETE_FAILURE = 0x00010000;  // answer the command with the response
inline constexpr DWORD EXPE_DROP_SESSION = 0x00080000;      // send the response, then close

// What a sink answers for the command.
struct ISmtpInCommandContext : IUnknown {
    // text: the whole reply line(s) with CR LF; length counts the text and its NUL.
    virtual HRESULT SetResponse(const char* text, DWORD length) = 0;
    virtual HRESULT SetSmtpStatusCode(DWORD code) = 0;
    virtual HRESULT SetCommandStatus(DWORD status) = 0;
    virtual HRESULT SetProtocolErrorFlag(BOOL flag) = 0;
    virtual HRESULT QueryCommand(char* buffer, DWORD* length) = 0;

protected:
    ~ISmtpInCommandContext() = default;
};

// Answer of OnSmtpInCommand when the sink answered the command itself (the host then
// sends the response set on the context).
inline constexpr HRESULT EXPE_S_CONSUMED = 2;

struct ISmtpInCommandSink : IUnknown {
    // server: the virtual server; session: the session object (it may offer
    // IMailMsgPropertyBag with the session's properties).
    virtual HRESULT OnSmtpInCommand(IUnknown* server, IUnknown* session,
                                    IMailMsgProperties* message,
                                    ISmtpInCommandContext* context) = 0;

protected:
    ~ISmtpInCommandSink() = default;
};

struct IEventIsCacheable : IUnknown {
    virtual HRESULT IsCacheable() = 0;

protected:
    ~IEventIsCacheable() = default;
};

TVG_DECLARE_IID(IMailMsgRecipientsBase, IID_IMailMsgRecipientsBase);
TVG_DECLARE_IID(IMailMsgRecipients, IID_IMailMsgRecipients);
TVG_DECLARE_IID(IMailMsgPropertyBag, IID_IMailMsgPropertyBag);
TVG_DECLARE_IID(IMailMsgProperties, IID_IMailMsgProperties);
TVG_DECLARE_IID(IMailMsgPropertyManagement, IID_IMailMsgPropertyManagement);
TVG_DECLARE_IID(ISmtpInCommandContext, IID_ISmtpInCommandContext);
TVG_DECLARE_IID(ISmtpInCommandSink, IID_ISmtpInCommandSink);
TVG_DECLARE_IID(IEventIsCacheable, IID_IEventIsCacheable);

// ---- Server-event bindings -------------------------------------------------------
//
// The event manager walks: source types -> one source type -> its sources (the SMTP
// virtual servers, 1-based) -> a source's binding manager -> the bindings of one
// event type -> one binding (display name, sink class, source properties) -> Save.
// Changes reach the binding store only on Save; Remove acts at once.

inline constexpr CLSID CLSID_CEventManager =
    platform::MakeGuid("35172920-a700-11d0-a9ea-00aa00685c74");
inline constexpr IID IID_IEventManager = platform::MakeGuid("5f6012b0-a651-11d0-a9ea-00aa00685c74");
inline constexpr IID IID_IEventSourceTypes =
    platform::MakeGuid("7a1c3e5f-2b4d-4e6a-8c9f-0d1e2f3a4b5c");
inline constexpr IID IID_IEventSourceType =
    platform::MakeGuid("8b2d4f6a-3c5e-4f7b-9d0a-1e2f3a4b5c6d");
inline constexpr IID IID_IEventSources = platform::MakeGuid("9c3e5a7b-4d6f-4a8c-8e1b-2f3a4b5c6d7e");
inline constexpr IID IID_IEventSource = platform::MakeGuid("ad4f6b8c-5e7a-4b9d-9f2c-3a4b5c6d7e8f");
inline constexpr IID IID_IEventBindingManager =
    platform::MakeGuid("be5a7c9d-6f8b-4cae-8a3d-4b5c6d7e8f90");
inline constexpr IID IID_IEventBindings =
    platform::MakeGuid("cf6b8dae-7a9c-4dbf-9b4e-5c6d7e8f9a01");
inline constexpr IID IID_IEventBinding = platform::MakeGuid("d07c9ebf-8bad-4ec0-8c5f-6d7e8f9a0b12");
inline constexpr IID IID_IEventPropertyBag =
    platform::MakeGuid("e18dafc0-9cbe-4fd1-9d60-7e8f9a0b1c23");

struct IEventPropertyBag : IUnknown {
    virtual HRESULT Item(const VARIANT* name, VARIANT* value) = 0;
    virtual HRESULT Add(BSTR name, const VARIANT* value) = 0;
    virtual HRESULT Remove(const VARIANT* name) = 0;
    virtual HRESULT get_Count(long* count) = 0;

protected:
    ~IEventPropertyBag() = default;
};

struct IEventBinding : IUnknown {
    virtual HRESULT get_ID(BSTR* id) = 0;
    virtual HRESULT get_DisplayName(BSTR* name) = 0;
    virtual HRESULT put_DisplayName(BSTR name) = 0;
    virtual HRESULT get_SinkClass(BSTR* progId) = 0;
    virtual HRESULT put_SinkClass(BSTR progId) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_SourceProperties(IEventPropertyBag** properties) = 0;
    virtual HRESULT Save() = 0;

protected:
    ~IEventBinding() = default;
};

struct IEventBindings : IUnknown {
    // Item by binding id; S_FALSE with a null binding when there is none.
    virtual HRESULT Item(const VARIANT* id, IEventBinding** binding) = 0;
    // A new, unsaved binding with that id (enabled).
    virtual HRESULT Add(BSTR id, IEventBinding** binding) = 0;
    // Fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is none.
    virtual HRESULT Remove(const VARIANT* id) = 0;
    virtual HRESULT get_Count(long* count) = 0;

protected:
    ~IEventBindings() = default;
};

struct IEventBindingManager : IUnknown {
    virtual HRESULT get_Bindings(BSTR eventType, IEventBindings** bindings) = 0;

protected:
    ~IEventBindingManager() = default;
};

struct IEventSource : IUnknown {
    virtual HRESULT get_ID(BSTR* id) = 0;
    virtual HRESULT get_DisplayName(BSTR* name) = 0;
    virtual HRESULT get_BindingManager(IEventBindingManager** manager) = 0;

protected:
    ~IEventSource() = default;
};

struct IEventSources : IUnknown {
    // index: a VT_I4 variant, 1 to Count.
    virtual HRESULT Item(const VARIANT* index, IEventSource** source) = 0;
    virtual HRESULT get_Count(long* count) = 0;

protected:
    ~IEventSources() = default;
};

struct IEventSourceType : IUnknown {
    virtual HRESULT get_ID(BSTR* id) = 0;
    virtual HRESULT get_Sources(IEventSources** sources) = 0;

protected:
    ~IEventSourceType() = default;
};

struct IEventSourceTypes : IUnknown {
    // Item by source type id; S_FALSE with a null result when unknown.
    virtual HRESULT Item(const VARIANT* id, IEventSourceType** type) = 0;
    virtual HRESULT get_Count(long* count) = 0;

protected:
    ~IEventSourceTypes() = default;
};

struct IEventManager : IUnknown {
    virtual HRESULT get_SourceTypes(IEventSourceTypes** types) = 0;

protected:
    ~IEventManager() = default;
};

TVG_DECLARE_IID(IEventPropertyBag, IID_IEventPropertyBag);
TVG_DECLARE_IID(IEventBinding, IID_IEventBinding);
TVG_DECLARE_IID(IEventBindings, IID_IEventBindings);
TVG_DECLARE_IID(IEventBindingManager, IID_IEventBindingManager);
TVG_DECLARE_IID(IEventSource, IID_IEventSource);
TVG_DECLARE_IID(IEventSources, IID_IEventSources);
TVG_DECLARE_IID(IEventSourceType, IID_IEventSourceType);
TVG_DECLARE_IID(IEventSourceTypes, IID_IEventSourceTypes);
TVG_DECLARE_IID(IEventManager, IID_IEventManager);
