// The statistics connection a report generator receives: a small stand-in for the
// ADO objects the reports use (connection, command with named parameters, record
// set with its fields) over the SQLite statistics database. Query texts are the
// reports' Jet SQL; the facade translates them (see jetsql.h) and binds every
// parameter by name: no value is ever pasted into SQL.
//
// Values: integers are VT_I4 (VT_I8 beyond 32 bits), reals VT_R8, texts VT_BSTR,
// `timestamper` VT_DATE (OLE DATE, local time), SQL NULL VT_NULL. A record set is
// read whole when the command runs.
//
// Thread-safety: a connection may be used from any thread, one call at a time per
// object; commands and record sets belong to their caller's thread.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

// The command class, created by ProgID "ADODB.Command" as the reports do.
inline constexpr CLSID CLSID_AdoCommand =
    platform::MakeGuid("d318d987-f2dc-4bda-b614-881660e0eefe");

inline constexpr IID IID__Connection = platform::MakeGuid("6fda03ad-9dc6-450d-9a50-7a3ff3138844");
inline constexpr IID IID__Command = platform::MakeGuid("d2e232ac-47b0-4cab-9761-c5e6a6012e81");
inline constexpr IID IID__Recordset = platform::MakeGuid("ce6555e7-95bd-46bc-aaf0-933eafd938d1");
inline constexpr IID IID_Fields = platform::MakeGuid("0618d8fa-eaea-4a1f-bdab-fbc86fce2815");
inline constexpr IID IID_Field = platform::MakeGuid("ed31598e-7ef5-47e7-8f0c-9d171d55edab");
inline constexpr IID IID__Parameter = platform::MakeGuid("96906a33-ae62-4f45-886c-80a4ed2e4594");
inline constexpr IID IID_Parameters = platform::MakeGuid("fc13d7e7-a991-4087-8dcb-35dabd5e0d7e");

// The ADO values the reports pass.
inline constexpr LONG adCmdText = 1;
inline constexpr LONG adParamInput = 1;
inline constexpr LONG adInteger = 3;
inline constexpr LONG adDouble = 5;
inline constexpr LONG adDate = 7;
inline constexpr LONG adBSTR = 8;
inline constexpr LONG adStateClosed = 0;
inline constexpr LONG adStateOpen = 1;

// Failures of the facade: an SQL text it cannot run, a missing parameter, a field
// that does not exist, a move past the end.
inline constexpr HRESULT ADO_E_SQL = HRESULT(0x80040E14u);
inline constexpr HRESULT ADO_E_PARAMETER = HRESULT(0x80040E10u);
inline constexpr HRESULT ADO_E_ITEMNOTFOUND = HRESULT(0x800A0CC1u);
inline constexpr HRESULT ADO_E_NOCURRENTRECORD = HRESULT(0x800A0BCDu);

struct Field : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Value(VARIANT* value) = 0;
    virtual HRESULT get_Type(LONG* type) = 0;

protected:
    ~Field() = default;
};
TVG_DECLARE_IID(Field, IID_Field);

struct Fields : IUnknown {
    virtual HRESULT get_Count(LONG* count) = 0;
    // By name (ASCII case ignored) or by position.
    virtual HRESULT get_Item(VARIANT index, Field** field) = 0;

protected:
    ~Fields() = default;
};
TVG_DECLARE_IID(Fields, IID_Fields);

struct _Recordset : IUnknown {
    virtual HRESULT get_EOF(VARIANT_BOOL* eof) = 0;
    virtual HRESULT get_BOF(VARIANT_BOOL* bof) = 0;
    virtual HRESULT MoveFirst() = 0;
    virtual HRESULT MoveNext() = 0;
    // The fields of the current record.
    virtual HRESULT get_Fields(Fields** fields) = 0;
    virtual HRESULT get_RecordCount(LONG* count) = 0;
    virtual HRESULT Close() = 0;

protected:
    ~_Recordset() = default;
};
TVG_DECLARE_IID(_Recordset, IID__Recordset);

struct _Parameter : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Value(VARIANT* value) = 0;
    virtual HRESULT put_Value(VARIANT value) = 0;
    virtual HRESULT get_Type(LONG* type) = 0;
    virtual HRESULT get_Direction(LONG* direction) = 0;

protected:
    ~_Parameter() = default;
};
TVG_DECLARE_IID(_Parameter, IID__Parameter);

struct Parameters : IUnknown {
    virtual HRESULT Append(IUnknown* parameter) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Item(VARIANT index, _Parameter** parameter) = 0;

protected:
    ~Parameters() = default;
};
TVG_DECLARE_IID(Parameters, IID_Parameters);

struct _Connection : IUnknown {
    // Runs a text without parameters.
    virtual HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options,
                            _Recordset** records) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT get_State(LONG* state) = 0;

protected:
    ~_Connection() = default;
};
TVG_DECLARE_IID(_Connection, IID__Connection);

struct _Command : IUnknown {
    virtual HRESULT putref_ActiveConnection(IUnknown* connection) = 0;
    virtual HRESULT put_CommandText(BSTR text) = 0;
    virtual HRESULT get_CommandText(BSTR* text) = 0;
    virtual HRESULT CreateParameter(BSTR name, LONG type, LONG direction, LONG size, VARIANT value,
                                    _Parameter** parameter) = 0;
    virtual HRESULT get_Parameters(Parameters** parameters) = 0;
    // Runs the command text with the appended parameters, bound by name.
    virtual HRESULT Execute(VARIANT* recordsAffected, VARIANT* parameters, LONG options,
                            _Recordset** records) = 0;

protected:
    ~_Command() = default;
};
TVG_DECLARE_IID(_Command, IID__Command);
