// Fuzz target of the envelope parser: any bytes as the head of a message in memory.
// Every text the parser keeps must be terminated within its buffer, and the block it
// makes must describe exactly what it kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    spambridge::EnvelopeParser p;
    (void)p.ReadMemory(data, size);
    for (const char* text : {p.Helo(), p.HeloName(), p.MailFrom()})
        if (std::strlen(text) >= spambridge::kEnvelopeText) std::abort();
    SpamEnvelope* e = p.MakeBlock();
    if (!e) return 0;
    if (e->recipients != p.RecipientCount()) std::abort();
    for (DWORD i = 0; i < e->recipients; ++i)
        if (SpamEnvelopeRecipients(e)[i].text != p.Recipient(i) ||
            SpamEnvelopeRecipients(e)[i].dwZero != 0)
            std::abort();
    std::free(e);
    return 0;
}
