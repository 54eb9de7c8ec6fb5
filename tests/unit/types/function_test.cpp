/*
 * Checks what a Function answers about its name, type, containers, structures, assumptions and
 * metadata. The tests mostly fill a TestFunction directly through its add_ methods and then read
 * the same entries back through the public lookups. Where expect_krel_error is used the whole
 * message must match, so rewording an error breaks the test. Each test builds its own functions,
 * so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "tests/unit/types/function_fixture.h"

namespace {

using krel::Function;
using krel::InvalidKRELException;
using krel::StringEnum;
using krel::symbolic::Assumption;
using krel::symbolic::symbol;
using krel::testing::expect_krel_error;
using krel::testing::TestFunction;
using krel::types::Array;
using krel::types::Pointer;
using krel::types::PrimitiveType;
using krel::types::Scalar;

TEST(Function, Construction) {
    const TestFunction f("kernel");
    EXPECT_EQ(f.name(), "kernel");
    // Without an argument type() gives the function's own kind; the overload that takes a name,
    // used further down, gives a container's type.
    EXPECT_TRUE(f.type() == krel::FunctionType_CPU);
    EXPECT_TRUE(f.return_type() == Scalar(PrimitiveType::Void));
    EXPECT_EQ(f.element_counter(), 0u);
    EXPECT_TRUE(f.assumptions().empty());
    EXPECT_NO_THROW(f.validate());

    // The third argument is the return type; the fixture above leaves it out and gets Void.
    const Function typed("g", krel::FunctionType_CPU, Pointer(Scalar(PrimitiveType::Float)));
    EXPECT_EQ(typed.return_type().print(), "Pointer(Scalar(Float))");

    TestFunction renamed("a");
    renamed.name("b");
    EXPECT_EQ(renamed.name(), "b");

    // Both are pointers to shared types, dereferenced so that the types are compared by value and
    // not by address.
    EXPECT_TRUE(*Function::NVPTX_SYMBOL_TYPE == Scalar(PrimitiveType::UInt32));
    EXPECT_TRUE(*Function::CONST_POINTER_TYPE == Pointer(Scalar(PrimitiveType::Void)));
}

TEST(Function, GpuKernelKnowsItsIndexSymbols) {
    const Function kernel("k", krel::FunctionType_NV_GLOBAL);
    EXPECT_NO_THROW(kernel.validate());
    // Four index families times three axes make 12. The exact count also catches an extra symbol,
    // which the loop over the names would miss.
    ASSERT_EQ(kernel.assumptions().size(), 12u);
    const char* names[] = {"threadIdx.x", "threadIdx.y", "threadIdx.z", "blockIdx.x",
                           "blockIdx.y",  "blockIdx.z",  "blockDim.x",  "blockDim.y",
                           "blockDim.z",  "gridDim.x",   "gridDim.y",   "gridDim.z"};
    const Scalar u32(PrimitiveType::UInt32);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(kernel.has_assumption(symbol(name)));
        const auto& assumption = kernel.assumption(symbol(name));
        // The expected bounds are built from the UInt32 type itself, so the test holds no bound
        // numbers of its own.
        const auto expected = Assumption::create(symbol(name), u32);
        EXPECT_EQ(assumption.symbol()->get_name(), name);
        // The sizes are asserted before begin() is dereferenced, which would be undefined on an
        // empty set.
        ASSERT_EQ(assumption.lower_bounds().size(), 1u);
        ASSERT_EQ(assumption.upper_bounds().size(), 1u);
        EXPECT_TRUE(krel::symbolic::eq(*assumption.lower_bounds().begin(), *expected.lower_bounds().begin()));
        EXPECT_TRUE(krel::symbolic::eq(*assumption.upper_bounds().begin(), *expected.upper_bounds().begin()));
    }
}

TEST(Function, OtherFunctionTypesFailValidation) {
    // The constructor accepts an unknown function type without complaint; the error comes when
    // validate() is called.
    const Function f("f", StringEnum("ROCM"));
    EXPECT_TRUE(f.assumptions().empty());
    expect_krel_error([&] { f.validate(); }, "Function type must be CPU or NV_GLOBAL");
    expect_krel_error([] { Function("f", StringEnum("cpu")).validate(); },
                      "Function type must be CPU or NV_GLOBAL");
}

TEST(Function, ContainerLookups) {
    TestFunction f;
    const Scalar i64(PrimitiveType::Int64);
    // Passing true also appends the name to the arguments, so the order of these calls is the
    // order expected from arguments() below.
    f.add_container("i", i64, true);
    f.add_container("x", Scalar(PrimitiveType::Double), true);
    f.add_container("p", Pointer(Scalar(PrimitiveType::Float)), true);
    f.add_container("tmp", Array(Scalar(PrimitiveType::Float), krel::symbolic::integer(4)));
    f.add_external("n", Scalar(PrimitiveType::UInt32), krel::LinkageType_External);
    f.add_external("table", Pointer(i64), krel::LinkageType_Internal);

    EXPECT_TRUE(f.exists("i"));
    EXPECT_FALSE(f.exists("j"));
    EXPECT_TRUE(f.type("i") == i64);
    expect_krel_error([&] { f.type("j"); }, "Type: Container j not found");
    // The parentheses around the vector keep the commas inside its braces from splitting the
    // macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"i", "x", "p"}), f.arguments());
    EXPECT_EQ((std::vector<std::string>{"n", "table"}), f.externals());

    struct Case {
        const char* name;
        bool argument, external, transient;
    };
    // The last row was never added, yet it counts as transient: the answer means neither argument
    // nor external and does not prove that the container exists.
    const Case cases[] = {
        {"i", true, false, false},
        {"n", false, true, false},
        {"tmp", false, false, true},
        {"nothing", false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.is_argument(c.name), c.argument) << c.name;
        EXPECT_EQ(f.is_external(c.name), c.external) << c.name;
        EXPECT_EQ(f.is_transient(c.name), c.transient) << c.name;
    }
    EXPECT_EQ(f.linkage_type("n"), krel::LinkageType_External);
    EXPECT_NE(f.linkage_type("table"), 0);
    // A linkage is recorded by add_external alone, so a container that exists but is not external
    // has none to return.
    expect_krel_error([&] { f.linkage_type("tmp"); }, "Linkage type: tmp not found");

    std::map<std::string, std::string> seen;
    for (const auto& [name, type] : f.containers()) {
        seen[name] = type.print();
    }
    // Four plain containers and two externals share one map, which makes 6.
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen["tmp"], "Array(Scalar(Float))");

    // Only integer and Bool scalars among arguments and externals are parameters.
    const auto parameters = f.parameters();
    // The names are sorted before the comparison, so the order of parameters() does not matter. Of
    // the five arguments and externals, x drops out as a Double and p and table as pointers.
    std::vector<std::string> names;
    for (const auto& s : parameters) {
        names.push_back(s->get_name());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"i", "n"}));
}

TEST(Function, NullPointerSymbolHasAnOpaqueType) {
    const TestFunction f;
    const auto& type = f.type("__tavio_nullptr");
    // This has to be an ASSERT, because the static_cast below would be undefined on another kind
    // of type.
    ASSERT_EQ(type.type_id(), krel::types::TypeID::Pointer);
    EXPECT_FALSE(static_cast<const Pointer&>(type).has_pointee_type());
    EXPECT_FALSE(f.exists("__tavio_nullptr"));
    // The names the symbol check refuses are refused here with its error.
    EXPECT_THROW(f.type("nullptr"), InvalidKRELException);
}

TEST(Function, Structures) {
    TestFunction f;
    // The returned reference points at the definition owned by f, so a member added afterwards is
    // visible through f.structure().
    auto& point = f.add_structure("point", true);
    point.add_member(Scalar(PrimitiveType::Float));
    EXPECT_EQ(f.structure("point").num_members(), 1u);
    EXPECT_TRUE(f.structure("point").is_packed());
    expect_krel_error([&] { f.structure("Point"); }, "Structure: Point not found");
    int count = 0;
    for (const auto& [name, definition] : f.structures()) {
        // The key in the map and the name held by the definition have to agree.
        EXPECT_EQ(name, definition.name());
        ++count;
    }
    EXPECT_EQ(count, 1);
}

TEST(Function, Assumptions) {
    TestFunction f;
    const auto n = symbol("n");
    EXPECT_FALSE(f.has_assumption(n));
    expect_krel_error([&] { f.assumption(n); }, "Assumption does not exist in KREL");
    // The cast selects the const overload, which must fail in the same way as the mutable one.
    expect_krel_error([&] { static_cast<const Function&>(f).assumption(n); },
                      "Assumption does not exist in KREL");
    f.add_assumption(Assumption::create(n, Scalar(PrimitiveType::Int32)));
    // Found through another symbol object of the same name.
    EXPECT_TRUE(f.has_assumption(symbol("n")));
    // The mutable overload hands out the stored assumption itself, so the change made here is seen
    // through the const overload below.
    f.assumption(symbol("n")).constant(true);
    EXPECT_TRUE(static_cast<const Function&>(f).assumption(n).constant());
}

TEST(Function, Metadata) {
    TestFunction f;
    f.add_metadata("k", "v1");
    // A second value under the same key replaces the first, so the size stays 1.
    f.add_metadata("k", "v2");
    EXPECT_EQ(f.metadata("k"), "v2");
    EXPECT_EQ(f.metadata().size(), 1u);
    ASSERT_NE(f.metadata_if_exists("k"), nullptr);
    EXPECT_EQ(*f.metadata_if_exists("k"), "v2");
    EXPECT_EQ(f.metadata_if_exists("absent"), nullptr);
    // The throwing lookup reports std::out_of_range, while metadata_if_exists answers nullptr for
    // the same key.
    EXPECT_THROW(f.metadata("absent"), std::out_of_range);
    // Removing a key that was never added does nothing and must not throw.
    f.remove_metadata("absent");
    f.remove_metadata("k");
    EXPECT_TRUE(f.metadata().empty());
}

}  // namespace
