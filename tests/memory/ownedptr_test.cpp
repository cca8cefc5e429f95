// OwnedPtr: a held library object goes back to the allocator it came from, also
// when ownership passes between holders of base and derived classes.
#include <nura/common/memory/ownedptr.h>

#include "support/library_fixture.h"

#include <memory>
#include <utility>

using namespace NURA::Common;
using Memory::OwnedPtr;

namespace {

struct Base : Memory::MemoryManaged {
    explicit Base(int* alive) : alive(alive) { ++*alive; }
    ~Base() override { --*alive; }
    int* alive;
};

struct Derived : Base {
    using Base::Base;
    char payload[40] = {};
};

}  // namespace

TEST(OwnedPtr, ReturnsTheObjectToItsAllocatorWhereverItGoes) {
    SharedPtr<Memory::Allocator> failing(new nuratest::FailingAllocator());
    auto& counter = static_cast<nuratest::FailingAllocator&>(*failing);
    int alive = 0;
    {
        OwnedPtr<Derived> derived(new (failing) Derived(&alive));
        EXPECT_EQ(counter.live, 1);
        OwnedPtr<Base> base(std::move(derived));  // derived to base
        EXPECT_FALSE(derived);
        std::unique_ptr<Base> plain(new (failing) Derived(&alive));
        OwnedPtr<Base> adopted(std::move(plain));  // from a plain unique_ptr
        std::unique_ptr<Base> back(std::move(adopted));
        EXPECT_EQ(counter.live, 2);
        EXPECT_EQ(alive, 2);
        base.reset(new (failing) Base(&alive));  // the old object goes first
        EXPECT_EQ(counter.live, 2);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(counter.live, 0);
    EXPECT_EQ(sizeof(OwnedPtr<Base>), sizeof(Base*));
}
