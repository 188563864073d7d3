#include <gtest/gtest.h>

#include "catalogue/CatalogueTree.h"

namespace qm {
namespace {

TEST(CatalogueTree, FlatIndexIsDepthFirst) {
    CatalogueTree tv;
    const int a = tv.addSet(QStringLiteral("a"));
    EXPECT_EQ(tv.addScript(a, QStringLiteral("a1.sql")), 1);
    const int b = tv.addSet(QStringLiteral("b"));
    EXPECT_EQ(b, 2);
    EXPECT_EQ(tv.addScript(b, QStringLiteral("b1.sql")), 3);
    ASSERT_EQ(tv.count(), 4);
    EXPECT_TRUE(tv.isSet(0));
    EXPECT_FALSE(tv.isSet(1));
    EXPECT_EQ(tv.node(1).parent, 0);
    EXPECT_EQ(tv.node(3).parent, 2);
    EXPECT_EQ(tv.node(2).parent, -1);
}

// A script added to an earlier set lands after that set's last script; the later nodes move
// up, their parent indexes and the selection with them.
TEST(CatalogueTree, ScriptForEarlierSetShiftsLaterNodes) {
    CatalogueTree tv;
    const int a = tv.addSet(QStringLiteral("a"));
    tv.addScript(a, QStringLiteral("a1.sql"));
    tv.addSet(QStringLiteral("b"));
    tv.addScript(2, QStringLiteral("b1.sql"));
    tv.setSelected(3);

    EXPECT_EQ(tv.addScript(a, QStringLiteral("a2.sql")), 2);
    ASSERT_EQ(tv.count(), 5);
    EXPECT_EQ(tv.node(2).text, QStringLiteral("a2.sql"));
    EXPECT_EQ(tv.node(2).parent, 0);
    EXPECT_EQ(tv.node(3).text, QStringLiteral("b"));
    EXPECT_EQ(tv.node(4).parent, 3);
    EXPECT_EQ(tv.selected(), 4);
    EXPECT_EQ(tv.scriptPath(QStringLiteral("/app/"), 4), QStringLiteral("/app/b/b1.sql"));
}

TEST(CatalogueTree, StatesAndMissing) {
    CatalogueTree tv;
    const int s = tv.addSet(QStringLiteral("s"));
    const int x = tv.addScript(s, QStringLiteral("x"));
    EXPECT_FALSE(tv.anyMissing());
    tv.setState(x, nsMissing);
    EXPECT_TRUE(tv.anyMissing());
    EXPECT_EQ(tv.node(s).state, nsPresent);
}

TEST(CatalogueTree, ScriptPathKeepsBlanksAndHasNoneForSets) {
    CatalogueTree tv;
    const int s = tv.addSet(QStringLiteral("base"));
    const int x = tv.addScript(s, QStringLiteral(" x.sql "));
    EXPECT_EQ(tv.scriptPath(QStringLiteral("/app/"), x), QStringLiteral("/app/base/ x.sql "));
    EXPECT_THROW(tv.scriptPath(QStringLiteral("/app/"), s), std::invalid_argument);
}

TEST(CatalogueTree, ClearEmptiesNodesAndSelection) {
    CatalogueTree tv;
    tv.addSet(QStringLiteral("s"));
    tv.setSelected(0);
    tv.clear();
    EXPECT_EQ(tv.count(), 0);
    EXPECT_FALSE(tv.selected().has_value());
}

TEST(CatalogueTree, BadIndexesAreRefused) {
    CatalogueTree tv;
    EXPECT_THROW(tv.node(0), std::out_of_range);
    EXPECT_THROW(tv.setSelected(0), std::out_of_range);
    const int s = tv.addSet(QStringLiteral("s"));
    const int x = tv.addScript(s, QStringLiteral("x"));
    EXPECT_THROW(tv.addScript(x, QStringLiteral("y")), std::invalid_argument);
    EXPECT_THROW(tv.setState(-1, nsMissing), std::out_of_range);
}

}  // namespace
}  // namespace qm
