// Expressions built by static initialisers of a unit that includes only the headers of the functions it
// calls. The file name sorts before the other tests so that this unit is linked, and so initialised,
// first: no other unit has set up the constants by then.
#include <gtest/gtest.h>

#include "symcore/arith.h"
#include "symcore/functions.h"
#include "symcore/logic.h"
#include "symcore/parser.h"
#include "symcore/symbol.h"

namespace symcore {
namespace {

const RCP<const Basic> kSum = add(symbol("i"), symbol("N"));
const RCP<const Basic> kQuotient = div(symbol("i"), pow(symbol("N"), symbol("k")));
const RCP<const Basic> kMax = max({symbol("i"), symbol("N")});
const RCP<const Basic> kRelation = Lt(symbol("i"), add(symbol("i"), symbol("N")));
const RCP<const Basic> kParsed = parse("2*i + 1 < N && True");

TEST(StaticInit, ExpressionsBuiltBeforeMain) {
    EXPECT_EQ(kSum->__str__(), "N + i");
    EXPECT_EQ(kQuotient->__str__(), "N**(-k)*i");
    EXPECT_EQ(kMax->__str__(), "max(N, i)");
    EXPECT_EQ(kRelation->__str__(), "i < N + i");
    EXPECT_EQ(kParsed->__str__(), "1 + 2*i < N");
}

}  // namespace
}  // namespace symcore
