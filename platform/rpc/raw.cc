// Messages handled without a connection: the answer to a refused peer's first
// message, and one incoming message served as a connection would serve it (for the
// fuzz target and the tests of hostile input).
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include "connection.h"

namespace platform::rpc::internal {

// The result has three states: nullopt while the bytes so far are too few to judge, an empty
// string when no answer can be given (too large, malformed or not a Bootstrap), and otherwise a
// framed Return carrying the reason.
std::optional<std::string> AnswerRefusal(const std::string& received, const char* reason) {
    // Stream framing: segment count - 1, each segment's size in words, padding to a word.
    if (received.size() < 8) return std::nullopt;
    std::uint32_t first[2];
    std::memcpy(first, received.data(), 8);
    const std::size_t segments = std::size_t(first[0]) + 1;
    if (segments > 16) return std::string();
    // One segment gives (4 + 4 + 7) / 8 * 8 = 8 bytes and two give 16, as the table is padded to
    // whole words.
    const std::size_t headerBytes = (4 + 4 * segments + 7) / 8 * 8;
    if (received.size() < headerBytes) return std::nullopt;
    std::size_t words = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        std::uint32_t size;
        std::memcpy(&size, received.data() + 4 + 4 * i, 4);
        words += size;
    }
    // A request for the gateway is a few dozen bytes.
    if (headerBytes + words * sizeof(capnp::word) > 4096) return std::string();
    // Tested after the size limit, so a message announcing too much is turned down at once instead
    // of being waited for.
    if (received.size() < headerBytes + words * sizeof(capnp::word)) return std::nullopt;
    std::string answer;
    // Cap'n Proto throws on malformed input; the exception ends here and the answer stays empty.
    kj::runCatchingExceptions([&] {
        kj::Array<capnp::word> copy =
            kj::heapArray<capnp::word>(received.size() / sizeof(capnp::word));
        // A string's bytes need not be word aligned, which the reader requires; a trailing partial
        // word is left out.
        std::memcpy(copy.begin(), received.data(), copy.size() * sizeof(capnp::word));
        capnp::ReaderOptions options;
        options.traversalLimitInWords = words + 1;
        capnp::FlatArrayMessageReader request(copy, options);
        auto message = request.getRoot<capnp::rpc::Message>();
        if (message.which() != capnp::rpc::Message::BOOTSTRAP) return;
        capnp::MallocMessageBuilder builder;
        auto ret = builder.initRoot<capnp::rpc::Message>().initReturn();
        ret.setAnswerId(message.getBootstrap().getQuestionId());
        auto ex = ret.initException();
        ex.setReason(reason);
        ex.setType(capnp::rpc::Exception::Type::FAILED);
        auto bytes = capnp::messageToFlatArray(builder);
        answer.assign(reinterpret_cast<const char*>(bytes.begin()),
                      bytes.size() * sizeof(capnp::word));
    });
    return answer;
}

// S_FALSE means the message was not a call of Object's method 0, RPC_E_INVALID_DATA that its
// arguments did not decode; an exception becomes RPC_E_SERVERFAULT. Otherwise the result is
// Dispatch's own. The call runs on this thread and its outputs are dropped.
HRESULT ServeRawMessage(kj::ArrayPtr<const kj::byte> bytes, IUnknown* target) {
    HRESULT hr = S_FALSE;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
        kj::ArrayInputStream in(bytes);
        capnp::ReaderOptions options;
        // The stream reader compares the announced size with this limit before it allocates, so a
        // header claiming too much throws at once.
        options.traversalLimitInWords = kMaxMessageBytes / sizeof(capnp::word);
        options.nestingLimit = kMessageNestingLimit;
        capnp::InputStreamMessageReader reader(in, options);
        auto message = reader.getRoot<capnp::rpc::Message>();
        if (message.which() != capnp::rpc::Message::CALL) return;
        auto call = message.getCall();
        if (call.getInterfaceId() != capnp::typeId<Object>() || call.getMethodId() != 0) return;
        auto params = call.getParams().getContent().getAs<Object::InvokeParams>();
        ConnectionOptions none;
        // Not started here: it only lends its decoder to this one message.
        Connection conn(none);
        conn.decodeObjects_ = false;
        ValList args, out;
        conn.BeginDecode(params.totalSize());
        hr = !conn.DecodeList(params.getArgs(), &args)
                 ? RPC_E_INVALID_DATA
                 : ObjectServer::Dispatch(target, GuidFrom(params.getIid()), params.getSlot(), args,
                                          &out);
    });
    return failure == nullptr ? hr : RPC_E_SERVERFAULT;
}

}  // namespace platform::rpc::internal
