/*
 * Checks what an Element does for its subclasses and how element kinds map to numbers and texts. A
 * small subclass holding one expression makes symbol replacement observable: the map overload of
 * the base ends up in the subclass's override for single expressions, once per entry. The kind
 * tests work on the enumeration alone and need no element.
 */
#include <gtest/gtest.h>

#include <string>

#include "krel/ir/element.h"
#include "krel/ir/exceptions.h"

namespace {

namespace sym = krel::symbolic;

// An element holding one expression, as the subclasses of the IR hold theirs.
class HoldingElement : public krel::Element {
public:
    HoldingElement(std::uint64_t id, const krel::DebugInfo& info, sym::Expression held)
        : Element(id, info), held_(std::move(held)) {}

    // No test below reads this kind.
    krel::ElementType element_type() const override { return krel::ElementType_Memlet; }
    void validate(const krel::Function&) const override {}
    // Declaring this overload hides the others of the base, so the using declaration after it is
    // needed for the tests to call replace with a map.
    void replace(sym::Expression old_expression, sym::Expression new_expression) override {
        held_ = sym::subs(held_, old_expression, new_expression);
    }
    using Element::replace;

    const sym::Expression& held() const { return held_; }

private:
    sym::Expression held_;
};

TEST(Element, KeepsIdAndReplacesDebugInfo) {
    const krel::DebugInfo located("a.py", "f", 1, 2, 3, 4);
    HoldingElement element(42, located, sym::symbol("x"));
    EXPECT_EQ(element.element_id(), 42u);
    EXPECT_EQ(element.debug_info().function(), "f");

    // The new location replaces the old one as a whole: it has no function, so the earlier "f"
    // must not survive.
    element.set_debug_info(krel::DebugInfo("b.py", 5, 6, 7, 8));
    EXPECT_EQ(element.debug_info().filename(), "b.py");
    EXPECT_EQ(element.debug_info().function(), "");
    EXPECT_EQ(element.debug_info().end_column(), 8u);

    // Passing an element its own location must leave it intact, also if the getter hands out a
    // reference to the stored one.
    element.set_debug_info(element.debug_info());
    EXPECT_EQ(element.debug_info().filename(), "b.py");
    EXPECT_TRUE(element.debug_info().has());

    // An empty location is stored like any other instead of being ignored or merged, and the id
    // does not depend on it.
    element.set_debug_info(krel::DebugInfo());
    EXPECT_FALSE(element.debug_info().has());
    EXPECT_EQ(element.element_id(), 42u);
}

TEST(Element, MapReplacementIsSequentialInKeyOrder) {
    const auto x = sym::symbol("x");
    const auto y = sym::symbol("y");
    const auto z = sym::symbol("z");
    sym::ExpressionMap chain{{x, y}, {y, z}};
    // The result depends on the iteration order of the map, which its comparison decides and not
    // the order written. With x first, x turns into y and then y into z.
    ASSERT_TRUE(sym::eq(chain.begin()->first, x)) << "x must sort before y for this case";

    HoldingElement element(1, krel::DebugInfo(), x);
    element.replace(chain);
    EXPECT_TRUE(sym::eq(element.held(), z));

    // Written in the other order the map still runs x -> z first, so the x that y -> x brings in
    // afterwards stays: x + y gives z + y, then z + x (not 2*z, as the written order would suggest).
    HoldingElement other(2, krel::DebugInfo(), sym::add(x, y));
    other.replace(sym::ExpressionMap{{y, x}, {x, z}});
    EXPECT_TRUE(sym::eq(other.held(), sym::add(x, z)));
}

struct KindCase {
    krel::ElementType type;
    std::uint64_t value;
    const char* text;
};

TEST(ElementType, ValuesAndTexts) {
    // Each kind is a single bit, from 1 for State to 131072, which is 1 << 17, for Reduce.
    // Inserting or reordering a kind would shift the numbers and fail here.
    const KindCase kinds[] = {
        {krel::ElementType_State, 1, "state"},
        {krel::ElementType_InterstateEdge, 2, "interstate_edge"},
        {krel::ElementType_AccessNode, 4, "access_node"},
        {krel::ElementType_ConstantNode, 8, "constant_node"},
        {krel::ElementType_Tasklet, 16, "tasklet"},
        {krel::ElementType_LibraryNode, 32, "library_node"},
        {krel::ElementType_Memlet, 64, "memlet"},
        {krel::ElementType_Return, 128, "return"},
        {krel::ElementType_Block, 256, "block"},
        {krel::ElementType_Sequence, 512, "sequence"},
        {krel::ElementType_AssignmentBlock, 1024, "assignment_block"},
        {krel::ElementType_IfElse, 2048, "if_else"},
        {krel::ElementType_While, 4096, "while"},
        {krel::ElementType_Continue, 8192, "continue"},
        {krel::ElementType_Break, 16384, "break"},
        {krel::ElementType_For, 32768, "for"},
        {krel::ElementType_Map, 65536, "map"},
        {krel::ElementType_Reduce, 131072, "reduce"},
    };
    for (const auto& kind : kinds) {
        EXPECT_EQ(static_cast<std::uint64_t>(kind.type), kind.value) << kind.text;
        EXPECT_STREQ(krel::element_type_to_string(kind.type), kind.text);
    }
}

TEST(ElementType, UnknownValueIsRefused) {
    // No bit, the bits of State and InterstateEdge together, the first bit after Reduce, and all
    // bits: the lookup needs an exact match and does not pick one kind out of a combination.
    for (const std::uint64_t value : {0ull, 3ull, 262144ull, ~0ull}) {
        try {
            krel::element_type_to_string(static_cast<krel::ElementType>(value));
            ADD_FAILURE() << "no exception for " << value;
        } catch (const krel::InvalidKRELException& e) {
            EXPECT_STREQ(e.what(), "Element: Unknown element type");
        }
    }
}

}  // namespace
