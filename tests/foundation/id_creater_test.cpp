/*
 * Checks CIDCreater, a single shared table of named counters: GetNextID returns the stored value
 * plus one, starting at 1 for an unknown name and wrapping to 1 past kMaxID. SetID seeds a
 * counter, names are compared case-sensitively, and DestroyInstance drops the whole table. The
 * fixture destroys the instance before and after each test, so no counter carries over between
 * tests.
 */
#include "foundation/id_creater.h"

#include <gtest/gtest.h>

namespace {

class IDCreaterTest : public ::testing::Test {
  protected:
    void SetUp() override { CIDCreater::DestroyInstance(); }
    void TearDown() override { CIDCreater::DestroyInstance(); }
};

// A seed of kMaxID - 1 yields kMaxID and then wraps to 1; a seed at kMaxID or above it yields 1 at
// once.
TEST_F(IDCreaterTest, NextIdFollowsTheCounterAndWraps) {
    struct Case {
        bool seeded;
        int seed;
        int expected;
        int then;
    } cases[] = {
        {false, 0, 1, 2},                                       // no counter yet
        {true, 0, 1, 2},                                        // seeded from an empty table
        {true, 7, 8, 9},                                        // largest stored ID plus one
        {true, CIDCreater::kMaxID - 1, CIDCreater::kMaxID, 1},  // 0x7FFFFFFC, 0x7FFFFFFD, 1
        {true, CIDCreater::kMaxID, 1, 2},                       // 0x7FFFFFFD → 1
        {true, 0x7FFFFFFF, 1, 2},                               // beyond the limit → 1
    };
    for (const auto& c : cases) {
        CIDCreater::DestroyInstance();
        CIDCreater* ids = CIDCreater::GetInstance();
        if (c.seeded) {
            ids->SetID("ALARMMAPPING_ID", c.seed);
        }
        EXPECT_EQ(ids->GetNextID("ALARMMAPPING_ID"), c.expected) << c.seed;
        EXPECT_EQ(ids->GetNextID("ALARMMAPPING_ID"), c.then) << c.seed;
    }
}

// Each name keeps its own counter, and "sentinex_id" is not "SENTINEX_ID", so it starts at 1.
TEST_F(IDCreaterTest, CountersAreIndependentAndCaseSensitive) {
    CIDCreater* ids = CIDCreater::GetInstance();
    ids->SetID("SENTINEX_ID", 41);
    EXPECT_EQ(ids->GetNextID("SENTINEX_ID"), 42);
    EXPECT_EQ(ids->GetNextID("sentinex_id"), 1);
    EXPECT_EQ(ids->GetNextID("ALARMMAPPING_ID"), 1);
    EXPECT_EQ(ids->GetNextID("SENTINEX_ID"), 43);
}

// GetInstance hands back the same object until DestroyInstance; after that the seed of 10 is gone
// and the next ID is 1.
TEST_F(IDCreaterTest, DestroyGivesAFreshTable) {
    CIDCreater* ids = CIDCreater::GetInstance();
    EXPECT_EQ(CIDCreater::GetInstance(), ids);
    ids->SetID("SENTINEX_ID", 10);
    CIDCreater::DestroyInstance();
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("SENTINEX_ID"), 1);
}

}  // namespace
