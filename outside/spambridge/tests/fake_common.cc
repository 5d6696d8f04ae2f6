// What both stand-in libraries share: the journal of calls, the answers the test set
// and the two hooks that set them (see fakes.h). Linked into each library, which so
// keeps a journal and answers of its own.
#include "fake_common.h"

#include <map>
#include <string>

#include "spamfilter/spamapi.h"

namespace fakes {
namespace {
FakeJournal g_journal = nullptr;
std::map<std::string, int>& Results() {
    static std::map<std::string, int> r;
    return r;
}
}  // namespace

int Call(const char* name) {
    if (g_journal) g_journal(name);
    auto it = Results().find(name);
    return it == Results().end() ? 0 : it->second;
}

}  // namespace fakes

TVG_SPAM_EXPORT void fake_set_journal(FakeJournal j) {
    fakes::g_journal = j;
}
TVG_SPAM_EXPORT void fake_fail(const char* name, int rc) {
    fakes::Results()[name] = rc;
}
