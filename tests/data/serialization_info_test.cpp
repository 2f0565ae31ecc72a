/*
 * Checks CSerializationInfo, a node that keeps name/value pairs as text in insertion order and
 * links its children into one sibling chain under a parent. Typed adds write text forms that the
 * typed getters parse back, and a read of a missing name falls back to an empty or zero value.
 * GetChild creates or returns a node's first child, AddSibling appends at the end of the chain
 * from any member, and RemoveChild relinks the neighbours.
 */
#include "data/serialization_info.h"
#include <climits>

#include <gtest/gtest.h>

#include "foundation/date_time.h"

// A fresh node holds no values, so each getter returns its fallback; GetValueIndex reports absence
// as -1 and GetDateTime as false.
TEST(SerializationInfoTest, AbsentNamesReadAsDefaults) {
    CSerializationInfo info;
    EXPECT_EQ(info.GetString("x"), "");
    EXPECT_EQ(info.GetInt("x"), 0);
    EXPECT_EQ(info.GetInt64("x"), 0);
    EXPECT_FALSE(info.GetBool("x"));
    EXPECT_EQ(info.GetDouble("x"), 0.0);
    EXPECT_EQ(info.GetValueIndex("x"), -1);
    SystemTime st;
    EXPECT_FALSE(info.GetDateTime("x", st));
}

// Adding a name twice appends instead of replacing, and lookups stop at the first match: "a" sits
// at index 1 after "b" at 0 and reads "1", while all three pairs remain.
TEST(SerializationInfoTest, RepeatedNameKeepsBothValuesAndReadsTheFirst) {
    CSerializationInfo info;
    info.AddValue("b", "0");
    info.AddValue("a", "1");
    info.AddValue("a", "2");
    EXPECT_EQ(info.GetString("a"), "1");
    EXPECT_EQ(info.GetValueIndex("a"), 1);
    const std::vector<CSerializationInfo::Property> expected = {{"b", "0"}, {"a", "1"}, {"a", "2"}};
    EXPECT_EQ(info.GetProperties(), expected);
    EXPECT_EQ(info.GetPropertyCount(), 3);
}

// Names compare exactly, so "id" does not find "ID", reads as absent, and GetInt falls back to 0.
TEST(SerializationInfoTest, NamesAreCaseSensitive) {
    CSerializationInfo info;
    info.AddValue("ID", 5);
    EXPECT_EQ(info.GetValueIndex("ID"), 0);
    EXPECT_EQ(info.GetValueIndex("id"), -1);
    EXPECT_EQ(info.GetInt("id"), 0);
}

// Typed adds store text: bools as "1" or "0", 1.5 as "1.5", a 64-bit value past int range in full,
// and dates zero-padded with the unset seconds shown as 00. The getters parse these texts back to
// the same values.
TEST(SerializationInfoTest, TypedValuesUseTheTextForms) {
    CSerializationInfo info;
    info.AddValue("int", -42);
    info.AddInt64("big", 9000000000LL);
    info.AddBool("yes", true);
    info.AddBool("no", false);
    info.AddDouble("real", 1.5);
    SystemTime st;
    st.year = 2024;
    st.month = 3;
    st.day = 7;
    st.hour = 9;
    st.minute = 5;
    info.AddDateTime("when", st);
    const std::vector<CSerializationInfo::Property> expected = {
        {"int", "-42"}, {"big", "9000000000"}, {"yes", "1"},
        {"no", "0"},    {"real", "1.5"},       {"when", "2024-03-07 09:05:00"}};
    EXPECT_EQ(info.GetProperties(), expected);
    EXPECT_EQ(info.GetInt("int"), -42);
    EXPECT_EQ(info.GetInt64("big"), 9000000000LL);
    EXPECT_TRUE(info.GetBool("yes"));
    EXPECT_FALSE(info.GetBool("no"));
    EXPECT_EQ(info.GetDouble("real"), 1.5);
    SystemTime read;
    ASSERT_TRUE(info.GetDateTime("when", read));
    EXPECT_EQ(DateTimeToString(read), "2024-03-07 09:05:00");
}

// GetInt parses like the C library: leading blanks skipped, digits read up to the first other
// character, no digits give 0, and a value past int range clamps to INT_MAX. GetBool is not
// GetInt() != 0: "01" parses to 1 but reads false, so among these texts only "1" reads true.
TEST(SerializationInfoTest, NumbersAndBooleansReadLikeTheRuntimeLibrary) {
    struct Case {
        const char* text;
        int asInt;
        bool asBool;
    } cases[] = {
        {"12abc", 12, false}, {" 7", 7, false}, {"-3", -3, false},  {"abc", 0, false},
        {"", 0, false},       {"1", 1, true},   {"true", 0, false}, {"99999999999", INT_MAX, false},
        {"01", 1, false},
    };
    for (const auto& c : cases) {
        CSerializationInfo info;
        info.AddValue("v", c.text);
        EXPECT_EQ(info.GetInt("v"), c.asInt) << c.text;
        EXPECT_EQ(info.GetBool("v"), c.asBool) << c.text;
    }
}

// AddSibling on the last node and on the first one both append at the end, so the chain holds five
// nodes in creation order, each with root as parent and depth 1.
TEST(SerializationInfoTest, ChildAndSiblingsFormOneChain) {
    CSerializationInfo root;
    CSerializationInfo* first = root.GetChild();
    EXPECT_EQ(root.GetChild(), first);  // an existing first child is returned
    CSerializationInfo* node = first;
    std::vector<CSerializationInfo*> chain = {first};
    for (int i = 0; i < 3; ++i) {
        node = node->AddSibling();
        chain.push_back(node);
    }
    // Appending on the first node still goes to the end of the chain.
    chain.push_back(first->AddSibling());

    // Walks forward from the first child, checking each node's previous link against the node
    // visited before it, and that the last next link is null.
    const CSerializationInfo* previous = nullptr;
    const CSerializationInfo* walk = root.GetFirstChild();
    for (CSerializationInfo* expected : chain) {
        ASSERT_EQ(walk, expected);
        EXPECT_EQ(walk->GetParent(), &root);
        EXPECT_EQ(walk->GetDepth(), 1);
        EXPECT_EQ(walk->GetPrevSibling(), previous);
        previous = walk;
        walk = walk->GetNextSibling();
    }
    EXPECT_EQ(walk, nullptr);
    EXPECT_EQ(first->GetChild()->GetDepth(), 2);
}

// RemoveChild refuses null and a node that is not a direct child of the receiver. Removing the
// last node clears b's next link, so later appends land after b; removing the first makes b the
// first child with no previous sibling.
TEST(SerializationInfoTest, RemoveChildRelinksTheChain) {
    CSerializationInfo root;
    CSerializationInfo* a = root.GetChild();
    CSerializationInfo* b = a->AddSibling();
    CSerializationInfo* c = b->AddSibling();
    a->SetName("a");
    b->SetName("b");
    c->SetName("c");

    EXPECT_FALSE(root.RemoveChild(nullptr));
    EXPECT_FALSE(a->RemoveChild(b));   // not a child of a
    ASSERT_TRUE(root.RemoveChild(c));  // the last one
    EXPECT_EQ(b->GetNextSibling(), nullptr);
    // A new sibling goes after b, the new end of the chain.
    CSerializationInfo* d = a->AddSibling();
    EXPECT_EQ(b->GetNextSibling(), d);
    ASSERT_TRUE(root.RemoveChild(a));  // the first one
    EXPECT_EQ(root.GetFirstChild(), b);
    EXPECT_EQ(b->GetPrevSibling(), nullptr);
    ASSERT_TRUE(root.RemoveChild(b));
    ASSERT_TRUE(root.RemoveChild(d));
    EXPECT_FALSE(root.HasChild());
    // With every child removed, HasChild is false and GetChild creates a new first child at depth
    // 1.
    EXPECT_EQ(root.GetChild()->GetDepth(), 1);
}

TEST(SerializationInfoTest, LongChainsAndDeepTreesAreFreed) {
    // Destroying a long sibling chain must not recurse once per node.
    CSerializationInfo root;
    CSerializationInfo* node = root.GetChild();
    // 200000 siblings with one value each, then a chain of 100 first children; both are freed when
    // root goes out of scope.
    for (int i = 0; i < 200000; ++i) {
        node = node->AddSibling();
        node->AddValue("i", i);
    }
    CSerializationInfo* deep = &root;
    for (int i = 0; i < 100; ++i) {
        deep = deep->GetChild();
    }
    // Root is at depth 0, so the node reached by 100 GetChild calls is at depth 100.
    EXPECT_EQ(deep->GetDepth(), 100);
}
