/*
 * Exercises the assumption records attached to symbols: how a type yields a range, how bounds and
 * constraints are stored, and how substitution rewrites them. Single records come first, then
 * tables keyed by symbol, where a rename has to move a record to a new key as well as rewrite its
 * contents. Expected values are compared as printed text, so they follow the printer's term order,
 * such as "1 + n" for an input of "n + 1". Each test builds its own records and shares no state
 * with the others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/assumptions.h"

namespace {

using krel::symbolic::Assumption;
using krel::symbolic::Assumptions;
using krel::symbolic::Expression;
using krel::symbolic::ExpressionMap;
using krel::symbolic::integer;
using krel::symbolic::parse;
using krel::symbolic::Symbol;
using krel::symbolic::symbol;
using krel::types::PrimitiveType;
using krel::types::Scalar;

// The one element of a set, as text.
std::string only(const krel::symbolic::ExpressionSet& set) {
    // A set of any other size yields text such as "<0 elements>", which matches no expected bound,
    // so a wrong count shows up as a readable mismatch and begin() of an empty set is never
    // dereferenced.
    return set.size() == 1 ? (*set.begin())->__str__() : "<" + std::to_string(set.size()) + " elements>";
}

TEST(Assumption, RangesFromTypes) {
    struct Case {
        PrimitiveType kind;
        const char* lower;
        const char* upper;
    };
    // The finite ranges are exact, for example -128 to 127 for Int8, but the wide kinds are
    // open-ended. UInt64 already has "oo" as its upper bound although Int64 is still exact, and
    // Int128 is open on both sides.
    const Case cases[] = {
        {PrimitiveType::Bool, "0", "1"},
        {PrimitiveType::Int8, "-128", "127"},
        {PrimitiveType::Int16, "-32768", "32767"},
        {PrimitiveType::Int32, "-2147483648", "2147483647"},
        {PrimitiveType::Int64, "-9223372036854775808", "9223372036854775807"},
        {PrimitiveType::Int128, "-oo", "oo"},
        {PrimitiveType::UInt8, "0", "255"},
        {PrimitiveType::UInt16, "0", "65535"},
        {PrimitiveType::UInt32, "0", "4294967295"},
        {PrimitiveType::UInt64, "0", "oo"},
        {PrimitiveType::UInt128, "0", "oo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(krel::types::primitive_type_to_string(c.kind));
        const auto a = Assumption::create(symbol("i"), Scalar(c.kind));
        EXPECT_EQ(a.symbol()->get_name(), "i");
        EXPECT_EQ(only(a.lower_bounds()), c.lower);
        EXPECT_EQ(only(a.upper_bounds()), c.upper);
        // A range taken from a type lands only in the two bound sets. Tight bounds, constraints
        // and the map stay unset, and the symbol is not marked constant.
        EXPECT_TRUE(a.tight_lower_bound().is_null());
        EXPECT_TRUE(a.tight_upper_bound().is_null());
        EXPECT_TRUE(a.constraints().empty());
        EXPECT_FALSE(a.constant());
        EXPECT_TRUE(a.map().is_null());
    }
    // Pointers get the range 0 to infinity whether or not they have a pointee, so the Float
    // pointee, itself an unsupported kind, is no obstacle here.
    const auto p = Assumption::create(symbol("p"), krel::types::Pointer(Scalar(PrimitiveType::Float)));
    EXPECT_EQ(only(p.lower_bounds()), "0");
    EXPECT_EQ(only(p.upper_bounds()), "oo");
    EXPECT_EQ(only(Assumption::create(symbol("q"), krel::types::Pointer()).upper_bounds()), "oo");
}

// The Void and floating-point scalars, arrays and structures have no range. ADD_FAILURE sits
// inside the try block so that it is reached only when create returns normally, and comparing the
// message rejects a runtime_error thrown for another reason.
TEST(Assumption, UnsupportedTypes) {
    const Scalar f32(PrimitiveType::Float);
    const krel::types::Array array(f32, integer(4));
    const krel::types::Structure structure("s");
    const krel::types::IType* types[] = {&f32, &array, &structure};
    for (const auto kind :
         {PrimitiveType::Void, PrimitiveType::Half, PrimitiveType::BFloat, PrimitiveType::Double,
          PrimitiveType::X86_FP80, PrimitiveType::FP128, PrimitiveType::PPC_FP128}) {
        try {
            Assumption::create(symbol("x"), Scalar(kind));
            ADD_FAILURE() << krel::types::primitive_type_to_string(kind);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported type");
        }
    }
    for (const auto* type : types) {
        try {
            Assumption::create(symbol("x"), *type);
            ADD_FAILURE() << type->print();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported type");
        }
    }
}

TEST(Assumption, SetsHoldEachExpressionOnce) {
    Assumption a(symbol("n"));
    EXPECT_EQ(Assumption().symbol()->get_name(), "");
    // Both spellings denote the same expression, so the second insertion adds nothing and the set
    // keeps size 1.
    a.add_lower_bound(parse("m + 1"));
    a.add_lower_bound(parse("1 + m"));
    EXPECT_EQ(a.lower_bounds().size(), 1u);
    EXPECT_TRUE(a.contains_lower_bound(parse("m + 1")));
    // Removal needs the whole expression: "m" is only a term of the stored bound, so nothing is
    // removed and the call returns false.
    EXPECT_FALSE(a.remove_lower_bound(parse("m")));
    EXPECT_TRUE(a.remove_lower_bound(parse("1 + m")));
    EXPECT_TRUE(a.lower_bounds().empty());

    a.add_upper_bound(parse("k"));
    EXPECT_TRUE(a.contains_upper_bound(symbol("k")));
    EXPECT_FALSE(a.contains_lower_bound(symbol("k")));
    EXPECT_TRUE(a.remove_upper_bound(symbol("k")));
    EXPECT_FALSE(a.remove_upper_bound(symbol("k")));

    a.add_constraint(parse("n - 10"));
    EXPECT_TRUE(a.contains_constraint(parse("n - 10")));
    EXPECT_TRUE(a.remove_constraint(parse("n - 10")));
    EXPECT_FALSE(a.remove_constraint(parse("n - 10")));

    a.tight_lower_bound(integer(0));
    a.tight_upper_bound(parse("m"));
    a.map(parse("n + 1"));
    a.constant(true);
    // The copy is taken before the fields are cleared and must keep its own values. Passing a null
    // Expression to a setter is how a tight bound or the map is unset.
    const Assumption copy = a;
    a.tight_lower_bound(Expression());
    a.map(Expression());
    EXPECT_TRUE(a.tight_lower_bound().is_null());
    EXPECT_TRUE(a.map().is_null());
    EXPECT_EQ(copy.tight_lower_bound()->__str__(), "0");
    EXPECT_EQ(copy.map()->__str__(), "1 + n");
    EXPECT_TRUE(copy.constant());
}

TEST(Assumption, ReplaceRenamesAndSubstitutes) {
    const Symbol n = symbol("n"), m = symbol("m");
    Assumption a(n);
    a.add_lower_bound(parse("n - 1"));
    a.add_upper_bound(parse("2*n"));
    a.tight_upper_bound(parse("n + 4"));
    a.add_constraint(parse("n - k"));
    a.map(parse("n + 1"));
    // The result tells whether the record's own symbol was renamed, not whether anything changed.
    // The rename also rewrites both bound sets, the tight bound, the constraint and the map, while
    // the unset tight lower bound stays null.
    EXPECT_TRUE(a.replace(ExpressionMap{{n, m}}));
    EXPECT_EQ(a.symbol()->get_name(), "m");
    EXPECT_EQ(only(a.lower_bounds()), "-1 + m");
    EXPECT_EQ(only(a.upper_bounds()), "2*m");
    EXPECT_TRUE(a.tight_lower_bound().is_null());
    EXPECT_EQ(a.tight_upper_bound()->__str__(), "4 + m");
    EXPECT_EQ(only(a.constraints()), "-k + m");
    EXPECT_EQ(a.map()->__str__(), "1 + m");

    // A map that does not name the symbol substitutes and reports false.
    EXPECT_FALSE(a.replace(ExpressionMap{{symbol("k"), integer(3)}}));
    // The constraint was "-k + m" after the rename, so k = 3 gives "-3 + m" even though the call
    // returned false.
    EXPECT_EQ(only(a.constraints()), "-3 + m");

    // Bounds that become equal merge.
    Assumption b(symbol("b"));
    b.add_lower_bound(parse("x"));
    b.add_lower_bound(parse("y"));
    b.replace(ExpressionMap{{symbol("x"), symbol("y")}});
    EXPECT_EQ(only(b.lower_bounds()), "y");
}

TEST(Assumption, ReplaceWithANonSymbolThrowsAfterSubstituting) {
    const Symbol n = symbol("n");
    Assumption a(n);
    a.add_lower_bound(parse("n - 1"));
    try {
        // Nothing is rolled back on this failure: the bound n - 1 has already become 5 - 1 = 4
        // when the exception leaves, while the symbol is still n. A caller that catches it holds a
        // partly rewritten record.
        a.replace(ExpressionMap{{n, integer(5)}});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to replace Assumption symbol 'n' with not a symbol: 5");
    }
    EXPECT_EQ(a.symbol()->get_name(), "n");
    EXPECT_EQ(only(a.lower_bounds()), "4");
}

// Sorting makes the result independent of the table's iteration order. The loop also checks that
// each key still names the symbol inside its record, the invariant a rename has to keep.
std::string names(const Assumptions& table) {
    std::vector<std::string> keys;
    for (const auto& [key, record] : table) {
        EXPECT_EQ(key->get_name(), record.symbol()->get_name());
        keys.push_back(key->get_name());
    }
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto& k : keys) {
        text += k + ";";
    }
    return text;
}

TEST(Assumptions, SubstituteRekeys) {
    const Symbol n = symbol("n"), k = symbol("k"), m = symbol("m");
    Assumptions table;
    // An empty table has no record to rename, so the answer is false although the map names n.
    EXPECT_FALSE(krel::symbolic::substitute(table, ExpressionMap{{n, m}}));

    Assumption an(n);
    an.add_upper_bound(parse("k + n"));
    table.emplace(n, an);
    Assumption ak(k);
    ak.add_upper_bound(parse("n + z"));
    table.emplace(k, ak);
    // Only n is a key in the map, yet the record of k is rewritten too, because its bound mentions
    // n: "n + z" becomes "m + z".
    EXPECT_TRUE(krel::symbolic::substitute(table, ExpressionMap{{n, m}}));
    EXPECT_EQ(names(table), "k;m;");
    EXPECT_EQ(only(table.at(symbol("m")).upper_bounds()), "k + m");
    EXPECT_EQ(only(table.at(symbol("k")).upper_bounds()), "m + z");

    // Nothing renamed: false, but bounds are substituted.
    EXPECT_FALSE(krel::symbolic::substitute(table, ExpressionMap{{symbol("z"), integer(2)}}));
    EXPECT_EQ(only(table.at(symbol("k")).upper_bounds()), "2 + m");
}

TEST(Assumptions, SubstituteOntoAnExistingRecordOverwritesIt) {
    const Symbol n = symbol("n"), m = symbol("m");
    Assumptions table;
    Assumption an(n);
    an.add_lower_bound(integer(1));
    table.emplace(n, an);
    Assumption am(m);
    am.add_lower_bound(integer(7));
    table.emplace(m, am);
    // The record of n moves onto the key m and replaces the one there. The bounds are not merged:
    // 1 survives, 7 is gone, and the table shrinks to one record.
    EXPECT_TRUE(krel::symbolic::substitute(table, ExpressionMap{{n, m}}));
    EXPECT_EQ(names(table), "m;");
    EXPECT_EQ(only(table.at(m).lower_bounds()), "1");
}

// Renaming many records at once must not lose any: a swap and a rename onto itself keep every record.
TEST(Assumptions, SubstituteSwapsAndIdentityKeepRecords) {
    const Symbol n = symbol("n"), m = symbol("m"), k = symbol("k");
    Assumptions table;
    // The long literals give every pair the same type, which the braced list needs for its element
    // type to be deduced.
    for (const auto& [s, bound] : {std::pair{n, 1L}, std::pair{m, 2L}, std::pair{k, 3L}}) {
        Assumption a(s);
        a.add_lower_bound(integer(bound));
        table.emplace(s, a);
    }
    // The renames must act as if simultaneous. Done one after another, moving n onto m would
    // overwrite the record of m before it could move to n.
    EXPECT_TRUE(krel::symbolic::substitute(table, ExpressionMap{{n, m}, {m, n}, {k, k}}));
    EXPECT_EQ(names(table), "k;m;n;");
    EXPECT_EQ(only(table.at(m).lower_bounds()), "1");
    EXPECT_EQ(only(table.at(n).lower_bounds()), "2");
    EXPECT_EQ(only(table.at(k).lower_bounds()), "3");
}

TEST(Assumptions, SubstituteFailureRekeysNothing) {
    const Symbol n = symbol("n"), m = symbol("m");
    Assumptions table;
    table.emplace(n, Assumption(n));
    table.emplace(m, Assumption(m));
    EXPECT_THROW(krel::symbolic::substitute(table, ExpressionMap{{n, symbol("x")}, {m, integer(1)}}),
                 std::runtime_error);
    // Records met before the failure are substituted (hash order decides which), none is re-keyed.
    EXPECT_EQ(table.size(), 2u);
    // The keys are counted directly instead of calling names(), whose check of key against symbol
    // could fail here if the record of n had already been renamed to x.
    EXPECT_EQ(table.count(n), 1u);
    EXPECT_EQ(table.count(m), 1u);
}

}  // namespace
