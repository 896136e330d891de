#include "quoin/refer.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

using Quoin::CQReferConst;
using Quoin::CQReferInner;

namespace {

struct CNode : CQReferConst<CNode>::CBase
{
    ~CNode() override
    {
        if (m_onDestroy)
            m_onDestroy();
    }

    std::function<void()> m_onDestroy;
};

struct CLeaf : CNode
{
};

struct CLeft : CQReferConst<CLeft>::CBase
{
};

struct CRight : CQReferConst<CRight>::CBase
{
};

struct CBoth : CLeft, CRight
{
};

static_assert(!std::is_copy_constructible_v<CQReferInner::CBase>);
static_assert(!std::is_copy_assignable_v<CQReferInner::CBase>);
static_assert(!std::is_copy_constructible_v<CNode>, "a copy would share its original's cell");
static_assert(std::is_copy_constructible_v<CQReferConst<CNode>>);

TEST(QuoinRefer, YieldsTheLiveObjectThenNullOnceItIsDestroyed)
{
    auto *node = new CNode;
    const CQReferConst<CNode> ref(*node);
    const CQReferConst<CNode> copy = ref;
    EXPECT_EQ(ref.Get(), node);
    EXPECT_EQ(copy.Get(), node);

    delete node;
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_EQ(copy.Get(), nullptr);
}

TEST(QuoinRefer, EmptyReferenceYieldsNull)
{
    CNode node;
    CQReferConst<CNode> ref;
    EXPECT_EQ(ref.Get(), nullptr);
    ref = CQReferConst<CNode>(node);
    EXPECT_EQ(ref.Get(), &node);
    ref = CQReferConst<CNode>();
    EXPECT_EQ(ref.Get(), nullptr);
}

TEST(QuoinRefer, YieldsNullOnceTheTPartIsDestroyedWhileTheCellIsStillSet)
{
    auto *leaf = new CLeaf;
    const CQReferConst<CLeaf> asLeaf(*leaf);
    const CQReferConst<CNode> asNode(*leaf);
    ASSERT_EQ(asLeaf.Get(), leaf);

    bool ran = false;
    CLeaf *leafSeen = leaf;
    CNode *nodeSeen = nullptr;
    // Runs in ~CNode: the CLeaf part is gone, the cell is cleared only later by the base part.
    leaf->m_onDestroy = [&] {
        ran = true;
        leafSeen = asLeaf.Get();
        nodeSeen = asNode.Get();
    };
    CNode *const node = leaf;
    delete leaf;

    ASSERT_TRUE(ran);
    EXPECT_EQ(leafSeen, nullptr);
    EXPECT_EQ(nodeSeen, node);
    EXPECT_EQ(asNode.Get(), nullptr);
}

TEST(QuoinRefer, SeveralReferableBasesShareOneCell)
{
    auto *both = new CBoth;
    const CQReferConst<CLeft> left(*both);
    const CQReferConst<CRight> right(*both);
    EXPECT_EQ(left.Get(), static_cast<CLeft *>(both));
    EXPECT_EQ(right.Get(), static_cast<CRight *>(both));

    delete both;
    EXPECT_EQ(left.Get(), nullptr);
    EXPECT_EQ(right.Get(), nullptr);
}

} // namespace
