// Flow control of a served peer: a call holds a place in the connection's window
// until its reply is handed to the transport, and reading stops while the window is
// full or a reply cannot be written.
#include <kj/async-io.h>

#include "connection.h"

namespace platform::rpc::internal {

namespace {

// Stops reading from a served peer while a reply to it is stuck unsent or while the
// window of its calls is full: a peer that never reads, or floods calls, then holds
// a bounded amount of this process's memory and blocks only itself.
class GuardedStream final : public kj::AsyncIoStream {
public:
    GuardedStream(kj::Own<kj::AsyncIoStream> inner, Connection& conn)
        : inner_(kj::mv(inner)), conn_(conn) {}

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
        return conn_.WhenReadable().then([this, buffer, minBytes, maxBytes] {
            return inner_->tryRead(buffer, minBytes, maxBytes);
        });
    }
    kj::Maybe<uint64_t> tryGetLength() override { return inner_->tryGetLength(); }
    kj::Promise<void> write(const void* buffer, size_t size) override {
        return Track(inner_->write(buffer, size));
    }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return Track(inner_->write(pieces));
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }

private:
    kj::Promise<void> Track(kj::Promise<void> write) {
        conn_.WriteStarted();
        return write.attach(kj::defer([&conn = conn_] { conn.WriteEnded(); }));
    }
    kj::Own<kj::AsyncIoStream> inner_;
    Connection& conn_;
};

}  // namespace

kj::Own<kj::AsyncIoStream> Guard(kj::Own<kj::AsyncIoStream> inner, Connection& conn) {
    return kj::heap<GuardedStream>(kj::mv(inner), conn);
}

void Connection::CallStarted() {
    ++inFlight_;
}
void Connection::CallEnded() {
    --inFlight_;
    ReleaseReaderIfOpen();
}
void Connection::WriteEnded() {
    --writesPending_;
    ReleaseReaderIfOpen();
}
void Connection::ReleaseReaderIfOpen() {
    if (WindowOpen())
        KJ_IF_MAYBE (w, readWaiter_) {
            (*w)->fulfill();
            readWaiter_ = nullptr;
        }
}
kj::Promise<void> Connection::WhenReadable() {
    if (WindowOpen()) return kj::READY_NOW;
    auto paf = kj::newPromiseAndFulfiller<void>();
    readWaiter_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
}

}  // namespace platform::rpc::internal
