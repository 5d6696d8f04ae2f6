// The message object of the mail library: an RFC 5322 message that is opened from
// and saved to a stream through its data source, with its subject and header fields.
// Parsing and serialising are the platform's (GMime underneath); a save writes the
// whole message back, and only the parts the caller changed differ from what was
// read (the body is kept byte for byte).
//
// Thread-safety: one object per thread.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_CdoMessage =
    platform::MakeGuid("cd000001-8b95-11d1-82db-00c04fb1625d");
inline constexpr IID IID_ICdoMessage = platform::MakeGuid("cd000020-8b95-11d1-82db-00c04fb1625d");
inline constexpr IID IID_ICdoDataSource =
    platform::MakeGuid("cd000029-8b95-11d1-82db-00c04fb1625d");
inline constexpr IID IID_ICdoFields = platform::MakeGuid("3b6f0c1e-2a4d-4c8b-9e7f-5d1a2c3b4e60");

// The message's header fields by name ("urn:schemas:mailheader:subject" or the plain
// header name). Changes reach the message on Update.
struct ICdoFields : IUnknown {
    virtual HRESULT get_Item(BSTR name, VARIANT* value) = 0;
    virtual HRESULT put_Item(BSTR name, const VARIANT* value) = 0;
    virtual HRESULT Update() = 0;

protected:
    ~ICdoFields() = default;
};

struct ICdoDataSource : IUnknown {
    // source: an object offering the interface named by interfaceName ("IStream").
    // The message is read from the stream's start.
    virtual HRESULT OpenObject(IUnknown* source, BSTR interfaceName) = 0;
    // Writes the whole message back to the opened stream from its start, sets the
    // stream's size to what was written, and commits it.
    virtual HRESULT Save() = 0;

protected:
    ~ICdoDataSource() = default;
};

struct ICdoMessage : IUnknown {
    // The subject decoded to text (RFC 2047 words decoded).
    virtual HRESULT get_Subject(BSTR* subject) = 0;
    // Sets the subject; it is encoded as RFC 2047 words when it is not plain ASCII.
    virtual HRESULT put_Subject(BSTR subject) = 0;
    virtual HRESULT get_Fields(ICdoFields** fields) = 0;
    virtual HRESULT get_DataSource(ICdoDataSource** source) = 0;

protected:
    ~ICdoMessage() = default;
};

TVG_DECLARE_IID(ICdoFields, IID_ICdoFields);
TVG_DECLARE_IID(ICdoDataSource, IID_ICdoDataSource);
TVG_DECLARE_IID(ICdoMessage, IID_ICdoMessage);
