// The object registry: registration, owner release and destruction in either order.
#include "console/objregistry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using console::CObjectRegistry;
using console::CRegisteredObject;

// Writes its id to a log when the owner lets go, which makes both the fact and the order of the
// calls visible. The log must outlive the object, so the tests declare it first.
class Recorder : public CRegisteredObject {
public:
    Recorder(CObjectRegistry* owner, std::vector<int>* log, int id)
        : CRegisteredObject(owner), m_log(log), m_id(id) {}
    void OnOwnerReleased() override {
        m_log->push_back(m_id);
        // The base's own handling still runs, so recording adds to it and does not replace it.
        CRegisteredObject::OnOwnerReleased();
    }

private:
    std::vector<int>* m_log;
    int m_id;
};

TEST(ObjectRegistry, ReleaseAllDetachesAndTellsEachObjectInOrder) {
    std::vector<int> told;
    CObjectRegistry registry;
    Recorder a(&registry, &told, 1), b(&registry, &told, 2), c(&registry, &told, 3);
    EXPECT_EQ(registry.Count(), 3u);
    registry.ReleaseAll();
    EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
    for (auto* o : {&a, &b, &c}) {
        EXPECT_EQ(o->Owner(), nullptr);
        EXPECT_FALSE(o->IsAttached());
    }
    EXPECT_EQ(registry.Count(), 0u);
    // A second release starts from the empty list.
    registry.ReleaseAll();
    EXPECT_EQ(told.size(), 3u);
}

TEST(ObjectRegistry, ObjectDestroyedFirstUnregistersAndIsNotTold) {
    std::vector<int> told;
    CObjectRegistry registry;
    Recorder kept(&registry, &told, 1);
    {
        // Destroyed while the registry lives. Its entry must go with it, or ReleaseAll would call
        // into a dead object.
        Recorder gone(&registry, &told, 2);
        EXPECT_EQ(registry.Count(), 2u);
    }
    EXPECT_EQ(registry.Count(), 1u);
    registry.ReleaseAll();
    EXPECT_EQ(told, std::vector<int>{1});
}

TEST(ObjectRegistry, ObjectOutlivingItsRegistryTouchesNothingAtDestruction) {
    std::vector<int> told;
    // Both are on the heap so that the registry can be deleted first; locals would be destroyed in
    // the reverse order of their declaration.
    auto* registry = new CObjectRegistry;
    auto* object = new Recorder(registry, &told, 7);
    delete registry;  // tells the object and forgets it
    EXPECT_EQ(told, std::vector<int>{7});
    EXPECT_EQ(object->Owner(), nullptr);
    delete object;  // under AddressSanitizer, a call into the freed registry would fail here
}

TEST(ObjectRegistry, ObjectWithoutOwnerIsAttachedButRegisteredNowhere) {
    std::vector<int> told;
    Recorder lone(nullptr, &told, 1);
    // Being attached is not the same as having an owner: here there is none from the start, while
    // ReleaseAll ends both.
    EXPECT_TRUE(lone.IsAttached());
    EXPECT_EQ(lone.Owner(), nullptr);
}

TEST(ObjectRegistry, UnregisterRemovesEveryEntryOfTheObjectAndKeepsTheOthersOrder) {
    std::vector<int> told;
    CObjectRegistry registry;
    // Made without an owner, so construction registers nothing and the entries are exactly those
    // added by hand.
    Recorder a(nullptr, &told, 1), b(nullptr, &told, 2), c(nullptr, &told, 3);
    registry.Register(&a);
    registry.Register(&b);
    registry.Register(&a);
    registry.Register(&c);
    // The list is a, b, a, c at this point. Both entries of a must go, leaving b and c in their
    // order.
    registry.Unregister(&a);
    EXPECT_EQ(registry.Count(), 2u);
    registry.ReleaseAll();
    EXPECT_EQ(told, (std::vector<int>{2, 3}));
}

}  // namespace
