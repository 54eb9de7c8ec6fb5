// Outer types of containers declared without an element type: inferred from the base types of the
// memlets at their access nodes (pointees for dereferences), unknown when uses disagree or are absent,
// restricted to a region for a scoped instance; informative declarations answer for themselves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/type_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::TypeAnalysis;
namespace df = krel::data_flow;

const types::Scalar float32(types::PrimitiveType::Float);
const types::Scalar int32(types::PrimitiveType::Int32);
const types::Scalar int64(types::PrimitiveType::Int64);
const types::Pointer pointer_to_int64(int64);
// A pointer to a pointer: the inner one is passed as an IType, or the outer would be its copy.
const types::Pointer pointer_to_pointer(static_cast<const types::IType&>(pointer_to_int64));

// Holds a function with A, an opaque pointer whose declaration does not say what it points to, a
// float32 x for the other end of the copies, and q, whose pointee is itself a pointer.
class TypeAnalysisTest : public ::testing::Test {
protected:
    TypeAnalysisTest() : builder("f", krel::FunctionType_CPU), function(builder.subject()) {
        builder.add_container("A", types::Pointer(), true);
        builder.add_container("x", float32);
        builder.add_container("q", pointer_to_pointer);
    }

    // x = A[0] through a tasklet, the memlet out of A carrying `base`.
    df::Memlet& read(scf::Sequence& parent, const types::IType& base) {
        scf::Block& block = builder.add_block(parent);
        df::Tasklet& tasklet = builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
        // The memlet is kept and returned because the tests compare the address of its base type
        // with the answer.
        df::Memlet& memlet = builder.add_computational_memlet(block, builder.add_access(block, "A"), tasklet,
                                                              "in", {sym::zero()}, base);
        builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "x"), {});
        return memlet;
    }
    // A[0] = x, the memlet into A carrying `base`.
    df::Memlet& write(scf::Sequence& parent, const types::IType& base) {
        scf::Block& block = builder.add_block(parent);
        df::Tasklet& tasklet = builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
        builder.add_computational_memlet(block, builder.add_access(block, "x"), tasklet, "in", {});
        return builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "A"),
                                                {sym::zero()}, base);
    }

    const types::IType* outer(const std::string& name) {
        // A new manager for each call lets a test query, add a use and query again without meeting
        // an earlier result. The pointer is used after this manager is gone, so it has to refer to
        // a type held by the function, not by the analysis.
        AnalysisManager manager(function);
        return manager.get<TypeAnalysis>().get_outer_type(name);
    }

    // builder must stay declared before function: members are initialised in declaration order,
    // and function is bound to the subject of builder.
    krel::builder::StructuredKRELBuilder builder;
    krel::StructuredKREL& function;
};

TEST_F(TypeAnalysisTest, InformativeDeclarationsAnswerForThemselves) {
    builder.add_container("typed", types::Pointer(types::Scalar(types::PrimitiveType::Double)));
    builder.add_container("array", types::Array(int64, sym::integer(3)));
    builder.add_container("record", types::Structure("Point"));
    // A use that disagrees with the declaration changes nothing.
    scf::Block& block = builder.add_block(function.root());
    df::Tasklet& tasklet = builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
    // typed is declared as a pointer to double, while this memlet treats it as a pointer to int32.
    builder.add_computational_memlet(block, builder.add_access(block, "typed"), tasklet, "in", {sym::zero()},
                                     types::Pointer(int32));
    builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "x"), {});
    for (const char* name : {"typed", "array", "record", "x"}) {
        // The answer has to be the declared type object itself, not just an equal type.
        EXPECT_EQ(outer(name), &function.type(name)) << name;
    }
}

TEST_F(TypeAnalysisTest, AgreeingUsesGiveTheFirstRecordedType) {
    const df::Memlet& first = write(function.root(), types::Pointer(float32));
    read(function.root(), types::Pointer(float32));
    // Both uses carry equal types, so only the address shows that the first one answered.
    EXPECT_EQ(outer("A"), &first.base_type());
}

TEST_F(TypeAnalysisTest, UnknownWhenUsesDisagreeOrAreMissing) {
    EXPECT_EQ(outer("A"), nullptr);
    read(function.root(), types::Pointer(float32));
    // float32 against int32 is a contradiction, and it gives the same null as having no use at
    // all.
    read(function.root(), types::Pointer(int32));
    EXPECT_EQ(outer("A"), nullptr);
}

TEST_F(TypeAnalysisTest, OpaqueAndStructureBaseTypesAddNothing) {
    read(function.root(), types::Pointer());
    read(function.root(), types::Structure("Point"));
    EXPECT_EQ(outer("A"), nullptr);
    // The two earlier uses are still present. Had they counted as disagreeing, this third one
    // could not settle the type.
    const df::Memlet& typed = read(function.root(), types::Pointer(float32));
    EXPECT_EQ(outer("A"), &typed.base_type());
}

TEST_F(TypeAnalysisTest, DereferencesContributeThePointee) {
    // The cast holds only for memlets whose base type is a pointer, as in the two dereference
    // cases below.
    const auto pointee = [](const df::Memlet& memlet) {
        return &static_cast<const types::Pointer&>(memlet.base_type()).pointee_type();
    };
    struct Case {
        std::string label;
        std::function<const types::IType*(scf::Block&)> build;
    };
    const std::vector<Case> cases = {
        {"a load into A (a move of A)",
         [&](scf::Block& block) {
             // The base type describes q, a pointer to a pointer to int64. Loading through it puts
             // a pointer to int64 into A, so one level is taken off.
             return pointee(builder.add_dereference_memlet(block, builder.add_access(block, "q"),
                                                           builder.add_access(block, "A"), true,
                                                           pointer_to_pointer));
         }},
        {"a store of A through q (a view of A)",
         [&](scf::Block& block) {
             // With the flag false, q is the destination and A the value stored through it. The
             // type of A is again the pointee of the base type.
             return pointee(builder.add_dereference_memlet(block, builder.add_access(block, "A"),
                                                           builder.add_access(block, "q"), false,
                                                           pointer_to_pointer));
         }},
        {"a reference out of A keeps the base type",
         [&](scf::Block& block) {
             return &builder
                         .add_reference_memlet(block, builder.add_access(block, "A"),
                                               builder.add_access(block, "q"), {sym::zero()},
                                               pointer_to_pointer)
                         .base_type();
         }},
        {"a reference into A keeps the base type",
         [&](scf::Block& block) {
             // A plain scalar base type counts as information here, unlike the structure in the
             // test above.
             return &builder
                         .add_reference_memlet(block, builder.add_access(block, "x"),
                                               builder.add_access(block, "A"), {}, float32)
                         .base_type();
         }},
    };
    for (const Case& c : cases) {
        // Uses left from an earlier row would join in: the pointer to int64 from the dereferences
        // would contradict the base type of the reference out of A, and the answer would be null.
        builder.remove_children(function.root());
        const types::IType* expected = c.build(builder.add_block(function.root()));
        EXPECT_EQ(outer("A"), expected) << c.label;
    }
}

TEST_F(TypeAnalysisTest, SharedPointersAreInferredLikeOpaquePointers) {
    builder.add_container("shared", types::Structure("std::shared_ptr"));
    scf::Block& block = builder.add_block(function.root());
    df::Tasklet& tasklet = builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
    // The declaration is a structure, as "record" was above, yet here the answer comes from the
    // memlet and not from the declared type.
    const df::Memlet& memlet = builder.add_computational_memlet(
        block, builder.add_access(block, "shared"), tasklet, "in", {sym::zero()}, types::Pointer(float32));
    builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "x"), {});
    EXPECT_EQ(outer("shared"), &memlet.base_type());
}

TEST_F(TypeAnalysisTest, AScopedInstanceSeesOnlyItsRegion) {
    builder.add_container("i", int64);
    scf::For& loop = builder.add_for(function.root(), s("i"), cond("i < 4"), sym::zero(), e("i + 1"));
    const df::Memlet& inside = read(loop.root(), types::Pointer(float32));
    // This use lies outside the loop and contradicts the one inside, so the answer for A depends
    // on the region: float32 pointer within the loop, null for the whole function.
    read(function.root(), types::Pointer(int32));

    AnalysisManager manager(function);
    const TypeAnalysis scoped(function, &loop, manager);
    EXPECT_EQ(scoped.get_outer_type("A"), &inside.base_type());
    EXPECT_EQ(manager.get<TypeAnalysis>().get_outer_type("A"), nullptr);
    // A null node means no restriction, so this instance agrees with the one the manager supplies.
    const TypeAnalysis whole(function, nullptr, manager);
    EXPECT_EQ(whole.get_outer_type("A"), nullptr);
}

TEST_F(TypeAnalysisTest, UsesOutsideAccessNodesAddNothing) {
    builder.add_container("i", int64);
    // The assignment reads A without a memlet, so there is no base type to infer from.
    builder.add_assignments(function.root(), {{s("i"), e("A")}});
    EXPECT_EQ(outer("A"), nullptr);
}

TEST_F(TypeAnalysisTest, UnknownContainersFailAsTheFunctionDoes) {
    AnalysisManager manager(function);
    const TypeAnalysis& analysis = manager.get<TypeAnalysis>();
    try {
        analysis.get_outer_type("nope");
        // FAIL leaves the test when nothing is thrown. An exception of another type is not caught
        // here and fails the test through the framework. The catch block is needed to check the
        // exact message as well as the type.
        FAIL() << "no exception";
    } catch (const krel::InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "Type: Container nope not found");
    }
}

}  // namespace
}  // namespace analysis_test
