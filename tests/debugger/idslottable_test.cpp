// IdSlotTable: identifiers are slot indexes, the most recently freed one is
// handed out first, growth keeps the ascending order of new identifiers.
#include <nura/common/debugger/idslottable.h>

#include <gtest/gtest.h>

#include <vector>

using NURA::Common::Debugger::IdSlotTable;

TEST(IdSlotTableTest, IdentifiersAscendAcrossGrowthAndFreedOnesComeBackLastFreedFirst) {
    IdSlotTable<int*> table;
    int values[10];
    for (unsigned int i = 0; i < 10; ++i) EXPECT_EQ(table.take(&values[i]), i);
    EXPECT_EQ(table.size(), 10u);
    EXPECT_GE(table.capacity(), 10u);

    EXPECT_TRUE(table.release(3));
    EXPECT_TRUE(table.release(7));
    EXPECT_FALSE(table.release(7));    // already free
    EXPECT_FALSE(table.release(999));  // out of range
    EXPECT_EQ(table.take(&values[0]), 7u);
    EXPECT_EQ(table.take(&values[0]), 3u);
    // Then the unused tail of the array, in order.
    EXPECT_EQ(table.take(&values[0]), 10u);
}

TEST(IdSlotTableTest, LookupsSeeOnlyUsedSlotsAndIterationAscends) {
    IdSlotTable<int*> table;
    int a = 1, b = 2, c = 3;
    table.take(&a);
    table.take(&b);
    table.take(&c);
    table.release(1);
    int* out = nullptr;
    EXPECT_FALSE(table.get(1, out));
    EXPECT_FALSE(table.get(50, out));
    EXPECT_FALSE(table.set(1, &a));
    ASSERT_TRUE(table.get(2, out));
    EXPECT_EQ(out, &c);

    // A used slot may hold null and still count as used.
    const unsigned int empty = table.take(nullptr);
    EXPECT_EQ(empty, 1u);
    EXPECT_TRUE(table.isUsed(empty));

    std::vector<unsigned int> seen;
    table.forEach([&](unsigned int id, int*) { seen.push_back(id); });
    EXPECT_EQ(seen, (std::vector<unsigned int>{0, 1, 2}));
    EXPECT_EQ(table.nextUsed(1), 1u);
    table.release(1);
    EXPECT_EQ(table.nextUsed(1), 2u);
    EXPECT_EQ(table.nextUsed(3), IdSlotTable<int*>::InvalidID);

    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.take(&a), 0u);
}
