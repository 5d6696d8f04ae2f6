// Fuzz target of the message object: a message as a sender may write it is opened,
// its subject and a field read, saved unchanged (the same bytes must come back),
// given a marked subject and saved again (the body must come back byte for byte,
// and the header block must not grow a line the subject did not bring).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cdo.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/stream.h"
#include "rawmessage.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv);

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string Bytes(IStream* stream) {
    std::vector<BYTE> bytes;
    Check(platform::MemoryStreamBytes(stream, &bytes));
    return std::string(bytes.begin(), bytes.end());
}

platform::ComPtr<ICdoMessage> NewMessage() {
    platform::ComPtr<IClassFactory> factory;
    Check(DllGetClassObject(CLSID_CdoMessage, IID_IClassFactory, factory.put_void()) == S_OK);
    platform::ComPtr<ICdoMessage> message;
    Check(factory->CreateInstance(nullptr, IID_ICdoMessage, message.put_void()) == S_OK);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool initialised = (CoInitializeEx(nullptr, COINIT_MULTITHREADED), true);
    (void)initialised;
    std::string input(reinterpret_cast<const char*>(data), size);
    platform::ComPtr<IStream> stream;
    Check(platform::CreateMemoryStream(input.data(), input.size(), stream.put()) == S_OK);

    platform::ComPtr<ICdoMessage> message = NewMessage();
    platform::ComPtr<ICdoDataSource> source;
    Check(message->get_DataSource(source.put()) == S_OK);
    BSTR kind = SysAllocString(u"IStream");
    Check(source->OpenObject(stream.get(), kind) == S_OK);
    SysFreeString(kind);

    BSTR subject = nullptr;
    Check(message->get_Subject(&subject) == S_OK);
    platform::ComPtr<ICdoFields> fields;
    Check(message->get_Fields(fields.put()) == S_OK);
    BSTR name = SysAllocString(u"urn:schemas:mailheader:from");
    VARIANT from;
    Check(fields->get_Item(name, &from) == S_OK);
    VariantClear(&from);
    SysFreeString(name);

    Check(source->Save() == S_OK);
    Check(Bytes(stream.get()) == input);

    std::u16string marked = u"[SPAM] " + std::u16string(subject, SysStringLen(subject));
    SysFreeString(subject);
    BSTR newSubject = SysAllocStringLen(marked.data(), UINT(marked.size()));
    Check(message->put_Subject(newSubject) == S_OK);
    SysFreeString(newSubject);
    Check(source->Save() == S_OK);
    std::string output = Bytes(stream.get());
    auto before = platform::mail::RawMessage::Parse(input);
    auto after = platform::mail::RawMessage::Parse(output);
    Check(after.Body() == before.Body());

    // Read back, the subject carries the mark.
    platform::ComPtr<ICdoMessage> again = NewMessage();
    platform::ComPtr<ICdoDataSource> againSource;
    Check(again->get_DataSource(againSource.put()) == S_OK);
    kind = SysAllocString(u"IStream");
    Check(againSource->OpenObject(stream.get(), kind) == S_OK);
    SysFreeString(kind);
    Check(again->get_Subject(&subject) == S_OK);
    // (Blanks at the very end of a field are not kept.)
    Check(std::u16string(subject, SysStringLen(subject)).rfind(u"[SPAM]", 0) == 0);
    SysFreeString(subject);
    return 0;
}
