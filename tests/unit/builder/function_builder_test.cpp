// The function builder: element ids, the name check, containers with their lists, linkage and
// assumptions, renaming, structures and vector types, and substitution in types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "tests/unit/builder/builder_fixture.h"

namespace {

namespace sym = krel::symbolic;
using krel::testing::new_builder;
using krel::testing::refusal_of;
using krel::types::PrimitiveType;
using krel::types::Scalar;

// An integer type, whose containers receive an assumption when added through add_container.
const Scalar function_int32(PrimitiveType::Int32);
// A floating-point type, whose containers receive none; the tests use the pair to tell the two
// cases apart.
const Scalar function_float64(PrimitiveType::Double);

TEST(FunctionBuilder, ElementIdsFollowTheCounter) {
    auto builder = new_builder();
    // A fresh builder has handed out no id yet, and numbering begins at 1.
    EXPECT_EQ(builder.new_element_id(), 1u);
    builder.set_element_counter(10);
    // With the counter at 10 the batch reserves 11, 12 and 13 and returns the first of them, so
    // the next single id is 14.
    EXPECT_EQ(builder.new_element_id_batch(3), 11u);
    EXPECT_EQ(builder.new_element_id(), 14u);
    // An empty batch names the next id without reserving it.
    EXPECT_EQ(builder.new_element_id_batch(0), 15u);
    EXPECT_EQ(builder.new_element_id(), 15u);
    // The counter holds the last id handed out and not the next one.
    EXPECT_EQ(builder.function().element_counter(), 15u);
}

TEST(FunctionBuilder, FindNewNameTakesTheFirstFreeCounter) {
    auto builder = new_builder();
    // The search tries "tmp" with 0, 1, 2 and so on. It reserves nothing: the same question gets
    // "tmp0" again below, until a container of that name exists.
    EXPECT_EQ(builder.find_new_name("tmp"), "tmp0");
    builder.add_container("tmp1", function_int32);
    EXPECT_EQ(builder.find_new_name("tmp"), "tmp0");
    builder.add_container("tmp0", function_int32);
    // With tmp0 and tmp1 both taken, 2 is the first number left.
    EXPECT_EQ(builder.find_new_name("tmp"), "tmp2");
    // The bare prefix is never the answer, and the result is not name-checked.
    EXPECT_EQ(builder.find_new_name("x"), "x0");
    // A prefix that check_name would refuse still gets its number, so the refusal comes when a
    // container is added under that name.
    EXPECT_EQ(builder.find_new_name("a.b"), "a.b0");
}

struct NameCase {
    // Counted in bytes. The row with a NUL passes the length 3 because a plain literal would end
    // at that byte, and the last row is split in two literals because the hex escape would
    // otherwise swallow the digit 1.
    std::string name;
    // The part of the message after the name, with its leading space.
    std::string suffix;  // empty: accepted
};

TEST(CheckName, RefusesEachCharacterWithItsOwnMessage) {
    // Rows with several faults pin the order of the checks: "a-b.c" is reported for its dot
    // although the minus sign comes first. The reserved prefix is matched without regard to case
    // and includes its last underscore, so "__tavio" itself passes. Reserved words and keywords
    // are matched whole and by case, which lets "Int", "classes" and "nan2" through.
    const std::vector<NameCase> cases = {
        {"a.b", " contains a dot"},
        {"a b", " contains a space"},
        {"a(b", " contains a parenthesis"},
        {"a)b", " contains a parenthesis"},
        {"a[b", " contains a bracket"},
        {"a]b", " contains a bracket"},
        {"a*b", " contains a star"},
        {"a&b", " contains an ampersand"},
        {"a!b", " contains a bang"},
        {"a~b", " contains a tilde"},
        {"a`b", " contains a backtick"},
        {"a\"b", " contains a quote"},
        {"a'b", " contains a single quote"},
        {"a;b", " contains a semicolon"},
        {"a:b", " contains a colon"},
        {"a,b", " contains a comma"},
        {"a=b", " contains an equal sign"},
        {"a+b", " contains a plus sign"},
        {"a-b", " contains a minus sign"},
        {"a/b", " contains a slash"},
        {"a%b", " contains a percent sign"},
        {"a^b", " contains a caret"},
        {"a|b", " contains a pipe"},
        // The earliest row of the table wins, not the earliest position in the name.
        {"a-b.c", " contains a dot"},
        {"x|y^z", " contains a caret"},
        {"a{b}.c", " contains a dot"},
        // What else cannot stand in a C identifier.
        {"", " is empty"},
        {"a{b", " contains the character '{'"},
        {"a}b", " contains the character '}'"},
        {"a<b", " contains the character '<'"},
        {"a>b", " contains the character '>'"},
        {"a#b", " contains the character '#'"},
        {"a$b", " contains the character '$'"},
        {"a\\b", " contains the character '\\'"},
        {"a?b", " contains the character '?'"},
        {"a@b", " contains the character '@'"},
        {"a\tb", " contains the control character 0x09"},
        {"a\nb", " contains the control character 0x0a"},
        {"a\rb", " contains the control character 0x0d"},
        {std::string("a\0b", 3), " contains the control character 0x00"},
        {"a\x7f", " contains the control character 0x7f"},
        {"#1", " contains the character '#'"},
        {"1x", " begins with a digit"},
        {"0", " begins with a digit"},
        // Names that would not read back as their own symbol.
        {"True", " is reserved"},
        {"False", " is reserved"},
        {"oo", " is reserved"},
        {"zoo", " is reserved"},
        {"nan", " is reserved"},
        {"true", " is reserved"},
        {"false", " is reserved"},
        {"null", " is reserved"},
        {"NULL", " is reserved"},
        {"nullptr", " is reserved"},
        // Keywords of C and C++, which no generated declaration could use.
        {"int", " is a keyword"},
        {"for", " is a keyword"},
        {"class", " is a keyword"},
        {"and", " is a keyword"},
        {"restrict", " is a keyword"},
        {"_Bool", " is a keyword"},
        {"co_await", " is a keyword"},
        // Accepted.
        {"Int", ""},
        {"classes", ""},
        {"__tavio_tmp", " begins with the reserved prefix __tavio_"},
        {"__TAVIO_EVENT_SET_CPU", " begins with the reserved prefix __tavio_"},
        {"__tavio", ""},
        {"_tavio_tmp", ""},
        {"x", ""},
        {"_", ""},
        {"_tmp0", ""},
        {"A_1", ""},
        {"x1y2", ""},
        {"nan2", ""},
        {"Truth", ""},
        {"min", ""},
        {"__tavio_vec_14_4", " begins with the reserved prefix __tavio_"},
        {"\xc3\xa9t\xc3\xa9", ""},         // été
        {"\xe5\x90\x8d\xe5\x89\x8d", ""},  // 名前
        {"\xce\xb1"
         "1",
         ""},  // α1
    };
    for (const auto& c : cases) {
        // For "a.b" this gives "Container name a.b contains a dot". An accepted name expects the
        // empty text, which is what refusal_of returns when nothing is thrown.
        const std::string expected = c.suffix.empty() ? "" : "Container name " + c.name + c.suffix;
        // what() is a C string: a message holding a NUL byte reads as far as that byte.
        EXPECT_EQ(refusal_of([&] { krel::builder::check_name(c.name); }), std::string(expected.c_str()))
            << c.name;
        // The same rows through add_container, which must refuse with the same words. A new
        // builder per row keeps an accepted name from colliding with a container added for an
        // earlier one.
        EXPECT_EQ(refusal_of([&] { new_builder().add_container(c.name, function_int32); }),
                  std::string(expected.c_str()))
            << c.name;
    }
}

// Every name generated code prints from the C library inside a function is refused for every kind, since
// a variable of that name would hide it from the code printed after its declaration; names that the
// headers only declare stay free for variables, and refuse only a program of that name.
TEST(CheckName, RefusesTheNamesGeneratedCodeTakesFromTheCLibrary) {
    // Types, limits, functions and macros alike. The names are compared as they stand here,
    // without a case for each group.
    const std::vector<std::string> printed = {
        "int8_t",
        "int16_t",
        "int32_t",
        "int64_t",
        "uint8_t",
        "uint16_t",
        "uint32_t",
        "uint64_t",
        "intptr_t",
        "uintptr_t",
        "size_t",
        "ptrdiff_t",
        "INT8_MIN",
        "INT8_MAX",
        "INT16_MIN",
        "INT16_MAX",
        "INT32_MIN",
        "INT32_MAX",
        "INT64_MIN",
        "INT64_MAX",
        "UINT8_MAX",
        "UINT16_MAX",
        "UINT32_MAX",
        "UINT64_MAX",
        "SIZE_MAX",
        "INFINITY",
        "NAN",
        "memcpy",
        "memmove",
        "memset",
        "malloc",
        "calloc",
        "free",
        "alloca",
        "printf",
        "fprintf",
        "stderr",
        "abort",
        "assert",
        "isnan",
        "isinf",
        "std",
        "omp_get_thread_num",
        "omp_get_num_threads",
        "omp_get_max_threads",
    };
    for (const std::string& name : printed) {
        // The second argument replaces the word Container at the start of the message, and passing
        // another kind shows that the refusal does not depend on it.
        EXPECT_EQ(refusal_of([&] { krel::builder::check_name(name, "Connector"); }),
                  "Connector name " + name + " is reserved: generated code uses it from the C library");
        EXPECT_EQ(refusal_of([&] { krel::builder::check_function_name(name); }),
                  "Function name " + name + " is reserved: generated code uses it from the C library");
    }
    // A local variable may hide one of these without harm, as the generated code does not print
    // them. A function of the same name would stand at file scope next to the declaration from the
    // header and clash with it.
    const std::vector<std::string> declared = {
        "strlen",
        "strcpy",
        "puts",
        "snprintf",
        "exit",
        "realloc",
        "qsort",
        "index",
        "rindex",
        "div",
        "rand",
        "system",
        "sqrt",
        "sqrtf",
        "sqrtl",
        "exp",
        "expf",
        "pow",
        "powl",
        "y0",
        "j1f",
        "gamma",
        "malloc_usable_size",
        "atan2",
        "fabsf",
        "lround",
        "strtol",
        "getenv",
    };
    for (const std::string& name : declared) {
        // Accepted as a container name, while the next check refuses the same name for a function,
        // with a reason that differs from that of the first list.
        EXPECT_EQ(refusal_of([&] { krel::builder::check_name(name); }), "") << name;
        EXPECT_EQ(refusal_of([&] { krel::builder::check_function_name(name); }),
                  "Function name " + name +
                      " is reserved: the C library headers of generated code declare it");
    }
    // Neighbours of the reserved spellings are free.
    for (const std::string name : {"int64", "Int64_t", "INT64_MINIMUM", "stdx", "sqrtx", "expl2", "f", "l",
                                   "mem_cpy", "printf_", "kernel"}) {
        // The match covers the whole name and respects case, so "Int64_t" and "printf_" pass. "f"
        // and "l" are the suffixes that turn sqrt into the refused sqrtf and sqrtl; without a stem
        // in front they must stay free.
        EXPECT_EQ(refusal_of([&] { krel::builder::check_function_name(name); }), "") << name;
    }
}

TEST(FunctionBuilder, AddContainerChecksInOrderAndStoresNothingOnRefusal) {
    auto builder = new_builder();
    const krel::types::Tensor tensor(function_float64, std::vector<sym::Expression>{sym::integer(4)});
    // Three things are wrong with this call: the type, the name and the two flags set together.
    // The tensor type is reported, so it is checked first.
    EXPECT_EQ(refusal_of([&] { builder.add_container("a.b", tensor, true, true); }),
              "Tensor types are virtual types, add a pointer instead and use the tensor type on memlets");
    // With a plain type the name and the flags are still wrong, and the flags are reported before
    // the dot in the name.
    EXPECT_EQ(refusal_of([&] { builder.add_container("a.b", function_int32, true, true); }),
              "Container a.b cannot be both an argument and an external");
    builder.add_container("x", function_int32);
    // Asks for another type under a name in use; the check below shows that the first type was
    // kept.
    EXPECT_EQ(refusal_of([&] { builder.add_container("x", function_float64); }),
              "Container x already exists");
    EXPECT_EQ(builder.function().type("x"), function_int32);
    // The name check comes before the test for a name in use.
    EXPECT_EQ(refusal_of([&] { builder.add_container("1x", function_int32, true, false); }),
              "Container name 1x begins with a digit");
    // add_external goes through the same name check, and below it refuses a name in use with the
    // same message.
    EXPECT_EQ(refusal_of([&] { builder.add_external("1x", function_int32, krel::LinkageType_Internal); }),
              "Container name 1x begins with a digit");
    EXPECT_EQ(refusal_of([&] { builder.add_external("x", function_int32, krel::LinkageType_Internal); }),
              "Container x already exists");

    // A refused call must leave neither a container nor an entry in the lists. The calls with both
    // flags set would have shown up in arguments and externals alike.
    const auto& f = builder.function();
    EXPECT_FALSE(f.exists("1x"));
    EXPECT_FALSE(f.exists("a.b"));
    EXPECT_TRUE(f.arguments().empty());
    EXPECT_TRUE(f.externals().empty());
}

TEST(FunctionBuilder, ContainersJoinTheirListsWithLinkage) {
    auto builder = new_builder();
    // The size refers to N before a container N exists, and add_container accepts that; N is added
    // afterwards.
    const krel::types::Array array(function_float64, sym::symbol("N"));
    const auto& stored = builder.add_container("A", array, true, false);
    EXPECT_EQ(stored, array);
    // The returned reference is to the function's own copy, so the object passed in need not
    // outlive the call.
    EXPECT_NE(&stored, &array);
    builder.add_container("N", function_int32, true, false);
    builder.add_container("g", function_int32, false, true);
    builder.add_external("h", function_float64, krel::LinkageType_Internal);
    builder.add_container("t", function_float64);

    const auto& f = builder.function();
    // Arguments are listed in the order they were added, which makes A come before the N it
    // depends on.
    EXPECT_EQ(f.arguments(), (std::vector<std::string>{"A", "N"}));
    // Both ways of adding an external fill the same list. add_container gives External linkage by
    // itself, while add_external stores the linkage it is given.
    EXPECT_EQ(f.externals(), (std::vector<std::string>{"g", "h"}));
    EXPECT_EQ(f.linkage_type("g"), krel::LinkageType_External);
    EXPECT_EQ(f.linkage_type("h"), krel::LinkageType_Internal);
    EXPECT_TRUE(f.is_transient("t"));
}

TEST(FunctionBuilder, AssumptionsComeAndGoWithSymbolContainers) {
    auto builder = new_builder();
    const auto& f = builder.function();
    const auto n = sym::symbol("n");
    builder.add_container("n", function_int32);
    ASSERT_TRUE(f.has_assumption(n));
    // The new assumption already holds the largest value of the 32-bit type, 2147483647, as an
    // upper bound.
    EXPECT_TRUE(f.assumption(n).contains_upper_bound(sym::integer(2147483647)));
    // A fact added by hand, used to see whether it outlives the container.
    builder.function().assumption(n).add_lower_bound(sym::integer(5));

    builder.remove_container("n");
    EXPECT_FALSE(f.exists("n"));
    EXPECT_FALSE(f.has_assumption(n));
    builder.add_container("n", function_int32);
    // Adding n again starts from a new assumption. Had the removal left the old one behind, the
    // bound 5 would now apply to an unrelated container of the same name.
    EXPECT_FALSE(f.assumption(n).contains_lower_bound(sym::integer(5)));

    builder.add_container("p", krel::types::Pointer(function_float64));
    // Pointers get an assumption like integers do; the float64 container below does not.
    EXPECT_TRUE(f.has_assumption(sym::symbol("p")));
    builder.add_container("d", function_float64);
    EXPECT_FALSE(f.has_assumption(sym::symbol("d")));
    // An external added as such has none, even of a symbol type.
    builder.add_external("e", function_int32, krel::LinkageType_External);
    EXPECT_FALSE(f.has_assumption(sym::symbol("e")));
    builder.add_container("g", function_int32, false, true);
    // The same type and linkage as e, but added through add_container, which does create the
    // assumption.
    EXPECT_TRUE(f.has_assumption(sym::symbol("g")));
}

TEST(FunctionBuilder, OnlyTransientContainersCanBeRemoved) {
    auto builder = new_builder();
    builder.add_container("a", function_int32, true, false);
    builder.add_container("e", function_int32, false, true);
    // Arguments and externals are both refused, with one message; a name that is not there gets
    // another.
    EXPECT_EQ(refusal_of([&] { builder.remove_container("a"); }), "Container a is not transient");
    EXPECT_EQ(refusal_of([&] { builder.remove_container("e"); }), "Container e is not transient");
    EXPECT_EQ(refusal_of([&] { builder.remove_container("m"); }), "Container m does not exist");
    // The refused calls must not have removed the container on the way.
    EXPECT_TRUE(builder.function().exists("a"));
    EXPECT_TRUE(builder.function().exists("e"));
}

TEST(FunctionBuilder, ChangeTypeReplacesOnlyTheType) {
    auto builder = new_builder();
    builder.add_container("a", function_int32, true, false);
    builder.change_type("a", function_float64);
    EXPECT_EQ(builder.function().type("a"), function_float64);
    EXPECT_EQ(builder.function().arguments(), std::vector<std::string>{"a"});
    // The assumption made for the int32 type stays, although a container added as float64 from the
    // start would have none. change_type touches neither the lists nor the facts.
    EXPECT_TRUE(builder.function().has_assumption(sym::symbol("a")));
    EXPECT_EQ(refusal_of([&] { builder.change_type("b", function_float64); }), "Container b does not exist");
}

TEST(FunctionBuilder, RenameKeepsArgumentPositionAndLinkage) {
    auto builder = new_builder();
    builder.add_container("a", function_int32, true, false);
    builder.add_container("b", function_float64, true, false);
    builder.add_container("c", function_int32, true, false);
    builder.add_external("e", function_float64, krel::LinkageType_Internal);
    // The middle one of three arguments is renamed, since removing and appending it would give a,
    // c, b2 and change the order in which callers pass their values.
    builder.rename_container("b", "b2");
    builder.rename_container("e", "e2");

    const auto& f = builder.function();
    EXPECT_EQ(f.arguments(), (std::vector<std::string>{"a", "b2", "c"}));
    EXPECT_EQ(f.type("b2"), function_float64);
    EXPECT_FALSE(f.exists("b"));
    EXPECT_EQ(f.externals(), std::vector<std::string>{"e2"});
    EXPECT_EQ(f.linkage_type("e2"), krel::LinkageType_Internal);
    // The entry under the old name must be gone and not merely copied to the new one.
    EXPECT_EQ(refusal_of([&] { f.linkage_type("e"); }), "Linkage type: e not found");
}

TEST(FunctionBuilder, RenameCarriesTheFactsAndRewritesThoseThatNameTheContainer) {
    auto builder = new_builder();
    const auto n = sym::symbol("n");
    const auto m = sym::symbol("m");
    const auto i = sym::symbol("i");
    builder.add_container("n", function_int32);
    builder.add_container("i", function_int32);
    auto& facts = builder.function().assumption(n);
    facts.add_lower_bound(sym::integer(1));
    // A fact about n that mentions n itself, so moving it to the new name is not enough: the
    // expression has to be rewritten too.
    facts.add_constraint(sym::sub(n, sym::integer(100)));
    facts.constant(true);
    // A fact kept under another container that names n; the renaming has to look beyond the facts
    // of n.
    builder.function().assumption(i).add_upper_bound(n);

    builder.rename_container("n", "m");
    const auto& f = builder.function();
    EXPECT_FALSE(f.has_assumption(n));
    // Ends the test if the facts were not moved, since the checks that follow read them.
    ASSERT_TRUE(f.has_assumption(m));
    EXPECT_TRUE(f.assumption(m).contains_lower_bound(sym::integer(1)));
    EXPECT_TRUE(f.assumption(m).contains_constraint(sym::sub(m, sym::integer(100))));
    EXPECT_TRUE(f.assumption(m).constant());
    EXPECT_TRUE(f.assumption(i).contains_upper_bound(m));
    // The bound on i was replaced and not doubled: a leftover n would refer to a container that no
    // longer exists.
    EXPECT_FALSE(f.assumption(i).contains_upper_bound(n));
}

TEST(FunctionBuilder, RenameRefusesBeforeChangingAnything) {
    auto builder = new_builder();
    builder.add_container("a", function_int32, true, false);
    builder.add_container("b", function_float64, true, false);
    EXPECT_EQ(refusal_of([&] { builder.rename_container("z", "y"); }), "Container z does not exist");
    // The target b is in use. The same test would refuse a onto a further down, so the case of
    // equal names has to be let through before it.
    EXPECT_EQ(refusal_of([&] { builder.rename_container("a", "b"); }), "Container b already exists");
    EXPECT_EQ(refusal_of([&] { builder.rename_container("a", "b-1"); }),
              "Container name b-1 contains a minus sign");
    EXPECT_EQ(refusal_of([&] { builder.rename_container("a", "nullptr"); }),
              "Container name nullptr is reserved");
    // Onto its own name: nothing to do.
    EXPECT_EQ(refusal_of([&] { builder.rename_container("a", "a"); }), "");

    // After four refusals and one renaming without effect, the order, the types and the assumption
    // are those from the start.
    const auto& f = builder.function();
    EXPECT_EQ(f.arguments(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.type("a"), function_int32);
    EXPECT_EQ(f.type("b"), function_float64);
    EXPECT_TRUE(f.has_assumption(sym::symbol("a")));
}

TEST(FunctionBuilder, StructuresAndVectorTypes) {
    auto builder = new_builder();
    // The second argument says whether the structure is packed.
    auto& point = builder.add_structure("Point", false);
    EXPECT_FALSE(point.is_packed());
    // The name alone decides: a definition that differs in packing is refused too and does not
    // replace the first.
    EXPECT_EQ(refusal_of([&] { builder.add_structure("Point", true); }), "Structure Point already exists");

    const auto vec = builder.create_vector_type(Scalar(PrimitiveType::Float), 4);
    // The name is built from the prefix, a number for the element type and the length: 14 and 4
    // for four Float elements, 4 and 0 for the empty Int32 vector below. check_name refuses this
    // prefix for containers, which keeps callers from taking such a name.
    EXPECT_EQ(vec->name(), "__tavio_vec_14_4");
    const auto& definition = builder.function().structure("__tavio_vec_14_4");
    EXPECT_TRUE(definition.is_packed());
    EXPECT_EQ(definition.num_members(), 4u);
    EXPECT_EQ(definition.vector_element_type(), Scalar(PrimitiveType::Float));
    // A second call uses the definition as it is.
    const auto again = builder.create_vector_type(Scalar(PrimitiveType::Float), 4);
    EXPECT_EQ(*again, *vec);
    // The same object as before, so a reference taken earlier stays good. Adding the members again
    // would have made 8 of the 4.
    EXPECT_EQ(&builder.function().structure("__tavio_vec_14_4"), &definition);
    EXPECT_EQ(definition.num_members(), 4u);

    // A length of 0 is accepted and gives a packed structure without members.
    const auto empty = builder.create_vector_type(function_int32, 0);
    EXPECT_EQ(empty->name(), "__tavio_vec_4_0");
    EXPECT_TRUE(builder.function().structure("__tavio_vec_4_0").is_packed());
    EXPECT_EQ(builder.function().structure("__tavio_vec_4_0").num_members(), 0u);
    // Containers are the caller's business.
    EXPECT_TRUE(builder.function().containers().empty());
}

TEST(FunctionBuilder, ReplaceSymbolsReachesTypesAndStructuresButNotFacts) {
    auto builder = new_builder();
    const auto N = sym::symbol("N");
    const auto M = sym::symbol("M");
    builder.add_container("N", function_int32);
    builder.add_container("A", krel::types::Array(function_float64, N));
    builder.set_return_type(krel::types::Array(function_int32, N));
    builder.add_structure("S", false).add_member(krel::types::Array(function_float64, N));
    // A fact that names N, placed here to show that the replacement passes it by.
    builder.function().assumption(N).add_upper_bound(N);

    // M has no container, and none is required. The symbol changes inside the types of containers,
    // of the return value and of structure members, but container N keeps its name and its facts,
    // unlike with rename_container.
    builder.replace_symbols(N, M);
    const auto& f = builder.function();
    EXPECT_EQ(f.type("A"), krel::types::Array(function_float64, M));
    EXPECT_EQ(f.return_type(), krel::types::Array(function_int32, M));
    EXPECT_EQ(f.structure("S").member_type(symcore::integer(0)), krel::types::Array(function_float64, M));
    EXPECT_TRUE(f.exists("N"));
    // The bound still reads N, so a caller who wants the facts rewritten has to do that
    // separately.
    EXPECT_TRUE(f.assumption(N).contains_upper_bound(N));

    // The map form can put an expression in place of a symbol, here the number 8, and works on the
    // result of the first replacement.
    builder.replace_symbols(sym::ExpressionMap{{M, sym::integer(8)}});
    EXPECT_EQ(f.type("A"), krel::types::Array(function_float64, sym::integer(8)));
    EXPECT_EQ(f.return_type(), krel::types::Array(function_int32, sym::integer(8)));
}

TEST(FunctionBuilder, ReturnTypeAndTaskletCode) {
    auto builder = new_builder();
    builder.set_return_type(function_float64);
    EXPECT_EQ(builder.function().return_type(), function_float64);

    auto& block = builder.add_block(builder.subject().root());
    auto& tasklet =
        builder.add_tasklet(block, krel::data_flow::TaskletCode::fp_add, "_out", {"_in1", "_in2"});
    // Exchanges the operation and leaves the connectors alone, so memlets attached to "_in1",
    // "_in2" and "_out" would still fit. Both codes take two inputs.
    builder.update_tasklet(tasklet, krel::data_flow::TaskletCode::fp_mul);
    EXPECT_EQ(tasklet.code(), krel::data_flow::TaskletCode::fp_mul);
    EXPECT_EQ(tasklet.inputs(), (std::vector<std::string>{"_in1", "_in2"}));
    EXPECT_EQ(tasklet.output(), "_out");
}

}  // namespace
