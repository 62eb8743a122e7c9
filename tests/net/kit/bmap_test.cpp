// Id bitmap.
#include "net/kit/mpbmap.h"
#include "net/kit/mperrno.h"

#include <gtest/gtest.h>

TEST(NetKitBMap, HandsOutLowestIdsAcrossBlocks)
{
    MPBMap* m = MPBMapCreate();
    ASSERT_NE(m, nullptr);
    for (uint32_t i = 0; i < 1024; ++i)
        ASSERT_EQ(MPBMapAlloc(m), i);
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(MPBMapAlloc(m), 1024u);
    EXPECT_EQ(m->count, 2u);
    EXPECT_EQ(m->head->next->base, 1024u);
    MPBMapDestroy(m);
}

TEST(NetKitBMap, SetCreatesBlockInOrderAndAllocStaysLowest)
{
    MPBMap* m = MPBMapCreate();
    EXPECT_EQ(MPBMapAlloc(m), 0u);
    EXPECT_EQ(MPBMapSet(m, 5000), 1);
    ASSERT_EQ(m->count, 2u);
    EXPECT_EQ(m->head->base, 0u);
    EXPECT_EQ(m->head->next->base, 4096u);
    EXPECT_EQ(MPBMapAlloc(m), 1u);
    MPErrorSet(0);
    EXPECT_EQ(MPBMapSet(m, 5000), 0);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    EXPECT_EQ(MPBMapSet(m, 1), 0);
    // A block below an existing one fills the gap in order.
    EXPECT_EQ(MPBMapSet(m, 2100), 1);
    EXPECT_EQ(m->head->next->base, 2048u);
    EXPECT_EQ(m->head->next->next->base, 4096u);
    MPBMapDestroy(m);
}

TEST(NetKitBMap, FreeingLastIdRemovesBlockAndMissingBlockOnlyLogs)
{
    MPBMap* m = MPBMapCreate();
    MPBMapSet(m, 5000);
    ASSERT_EQ(m->count, 2u);
    MPBMapFree(m, 5000);
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(MPBMapIsSet(m, 5000), 0);
    MPBMapFree(m, 9000);  // no block: logged, nothing changes
    EXPECT_EQ(m->count, 1u);
    // Freeing the only used id of block 0 empties the list; the next alloc rebuilds it.
    EXPECT_EQ(MPBMapAlloc(m), 0u);
    MPBMapFree(m, 0);
    EXPECT_EQ(m->count, 0u);
    EXPECT_EQ(m->head, nullptr);
    EXPECT_EQ(MPBMapAlloc(m), 0u);
    EXPECT_EQ(MPBMapAlloc(m), 1u);
    MPBMapFree(m, 0);
    EXPECT_EQ(MPBMapAlloc(m), 0u);  // the freed id is the lowest again
    MPBMapDestroy(m);
}

TEST(NetKitBMap, GapBeforeFirstBlockIsFilledFirst)
{
    MPBMap* m = MPBMapCreate();
    EXPECT_EQ(MPBMapAlloc(m), 0u);
    EXPECT_EQ(MPBMapSet(m, 1500), 1);
    MPBMapFree(m, 0);  // block 0 goes, block 1024 stays
    ASSERT_EQ(m->count, 1u);
    EXPECT_EQ(m->head->base, 1024u);
    EXPECT_EQ(MPBMapAlloc(m), 0u);  // a new block 0 goes in front
    ASSERT_EQ(m->count, 2u);
    EXPECT_EQ(m->head->base, 0u);
    EXPECT_EQ(m->head->next->base, 1024u);
    MPBMapDestroy(m);
}
