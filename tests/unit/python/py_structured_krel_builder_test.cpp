// The object behind the Python builder, without an interpreter: it builds what the IR builder builds,
// and every refusal leaves the document and the scope stack exactly as they were.
#include "krel/python/py_structured_krel_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder_programs.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace df = krel::data_flow;
using krel::DebugInfo;
using krel::python::PyStructuredKREL;
using krel::python::PyStructuredKRELBuilder;
using krel::types::PrimitiveType;

const krel::types::Scalar int64(PrimitiveType::Int64);
const krel::types::Scalar float64(PrimitiveType::Double);
const krel::types::Pointer float64_pointer(float64);
const DebugInfo none;

std::string document(const krel::StructuredKREL& function) {
    return krel::serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump(2);
}

// The message of what the call throws, "" when it throws nothing.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

bool same_scopes(const std::vector<PyStructuredKRELBuilder::Scope>& a,
                 const std::vector<PyStructuredKRELBuilder::Scope>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index)
        if (a[index].sequence != b[index].sequence || a[index].node != b[index].node ||
            a[index].case_index != b[index].case_index)
            return false;
    return true;
}

TEST(PyStructuredKRELBuilder, BuildsWhatTheIRBuilderBuilds) {
    krel::serializer::register_default_serializers();
    for (const auto& [name, program] : krel::testing::builder_programs()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(document(program.with_python_builder()->krel()), document(*program.with_ir_builder()));
    }
}

TEST(PyStructuredKRELBuilder, RefusesAFunctionNameThatIsNoIdentifier) {
    EXPECT_EQ(refusal([] { PyStructuredKRELBuilder("my function"); }),
              "Program name my function contains a space");
}

TEST(PyStructuredKRELBuilder, StartsWithTheRootScopeOfANewFunction) {
    PyStructuredKRELBuilder builder("f");
    ASSERT_EQ(builder.scopes().size(), 1u);
    const auto& root = builder.scopes().front();
    EXPECT_EQ(root.sequence, &builder.subject().root());
    EXPECT_EQ(root.node, nullptr);
    EXPECT_EQ(root.case_index, -1);
    EXPECT_EQ(builder.subject().type(), krel::FunctionType_CPU);
    EXPECT_EQ(builder.subject().return_type().primitive_type(), PrimitiveType::Void);
    EXPECT_TRUE(builder.owns_krel());
}

// A builder with a few scopes open and one of each kind of node in a block, and the refusals it must
// take without any change.
struct RefusalCase {
    std::string name;
    std::function<void(PyStructuredKRELBuilder&)> call;
    std::string message;
};

TEST(PyStructuredKRELBuilder, RefusalsChangeNeitherTheDocumentNorTheScopes) {
    PyStructuredKRELBuilder builder("f");
    builder.add_container("N", int64, true);
    builder.add_container("i", int64, false);
    builder.add_container("x", float64, false);
    builder.add_container("A", float64_pointer, true);
    builder.add_container("bare", krel::types::Pointer(), false);
    scf::Block& block = builder.add_block(none);
    df::AccessNode& a = builder.add_access(block, "A", none);
    df::Tasklet& t1 = builder.add_tasklet(block, df::TaskletCode::assign, {"_in"}, {"_out"}, none);
    df::Tasklet& t2 = builder.add_tasklet(block, df::TaskletCode::assign, {"_in"}, {"_out"}, none);
    df::AccessNode& ghost = builder.add_access(block, "ghost", none);
    builder.begin_for("i", "0", "N", "1", none);
    builder.begin_if("i < N", none);

    auto foreign_program = PyStructuredKRELBuilder("g").move();
    PyStructuredKRELBuilder foreign(*foreign_program);

    const std::vector<RefusalCase> cases = {
        {"end_while", [](auto& b) { b.end_while(); }, "Cannot end_while: not in a while loop"},
        {"end_for", [](auto& b) { b.end_for(); }, "Cannot end_for: not in a for loop"},
        {"end_reduce", [](auto& b) { b.end_reduce(); }, "Cannot end_reduce: not in a reduce"},
        {"condition", [](auto& b) { b.begin_if("i + 1", none); },
         "Condition must be a boolean expression: i + 1"},
        {"parse", [](auto& b) { b.begin_for("i", "0", "N)", "1", none); }, ""},
        {"null", [](auto& b) { b.begin_map("null", "0", "N", "1", nullptr, none); },
         "null is not a valid symbol"},
        {"reduction",
         [](auto& b) {
             b.begin_reduce("i", "0", "N", "1", {{"add", "x"}, {"avg", "x"}}, nullptr, none);
         },
         "Reduce: unknown reduction operation 'avg'"},
        {"assignments", [](auto& b) { b.add_assignments("i + 1", "0", none); },
         "rcp_dynamic_cast: cannot convert."},
        {"unknown name", [](auto& b) { b.add_assignment("x", "x + N + M", none); },
         "Unsupported assignment expression: x + N + M (M is no container of the program)"},
        {"floating quotient", [](auto& b) { b.add_assignment("x", "x*N*idiv(x, 2)", none); },
         "Unsupported assignment expression: x*N*idiv(x, 2) (idiv takes integers: x is Double)"},
        {"power", [](auto& b) { b.add_assignment("x", "x**3", none); },
         "Unsupported assignment expression: x**3 (a value holds numbers, containers, + - * /, idiv(a, b) "
         "and "
         "imod(a, b); \"**\" is none of them)"},
        {"integer division by zero", [](auto& b) { b.add_assignment("i", "i + N/0", none); },
         "Unsupported assignment expression: i + N/0 (N/0 divides an integer by zero)"},
        {"unbalanced", [](auto& b) { b.add_assignment("A(i", "1", none); },
         "Invalid target format: unbalanced parentheses"},
        {"no target", [](auto& b) { b.add_assignment("y", "1", none); }, "Target container not found: y"},
        {"no pointee", [](auto& b) { b.add_assignment("bare(i)", "1", none); },
         "Target container bare is a pointer without pointee type"},
        {"operand index", [](auto& b) { b.add_assignment("A(i)", "A(i, N)", none); }, ""},
        {"no output", [&](auto& b) { b.add_tasklet(block, df::TaskletCode::assign, {}, {}, none); },
         "Tasklet must have at least one output"},
        {"memlet type", [&](auto& b) { b.add_memlet(block, t1, "_out", t2, "_in", "", nullptr, none); },
         "Could not determine type for memlet (neither src nor dst is AccessNode/ConstantNode)"},
        {"memlet kinds", [&](auto& b) { b.add_memlet(block, t1, "_out", t2, "_in", "", &float64, none); },
         "Unsupported memlet connection (must be Access<->Tasklet/LibraryNode)"},
        {"memlet subset", [&](auto& b) { b.add_memlet(block, a, "void", t1, "_in", "i,(", nullptr, none); },
         ""},
        {"memlet container",
         [&](auto& b) { b.add_memlet(block, ghost, "void", t1, "_in", "", nullptr, none); },
         "Type: Container ghost not found"},
        {"reference", [&](auto& b) { b.add_reference_memlet(block, ghost, a, "0", nullptr, none); },
         "Type: Container ghost not found"},
        {"dereference", [&](auto& b) { b.add_dereference_memlet(block, a, ghost, false, nullptr, none); },
         "Type: Container ghost not found"},
        {"foreign block", [&](auto& b) { b.add_access(foreign.add_block(none), "x", none); }, ""},
        {"loop variable", [](auto& b) { b.begin_for("i-1", "0", "N", "1", none); },
         "Induction variable name i-1 contains a minus sign"},
        {"reduction container",
         [](auto& b) {
             b.begin_reduce("i", "0", "N", "1", {{"add", "x y"}}, nullptr, none);
         },
         "Reduction container name x y contains a space"},
        {"tasklet connector",
         [&](auto& b) { b.add_tasklet(block, df::TaskletCode::assign, {"a=b"}, {"_out"}, none); },
         "Connector name a=b contains an equal sign"},
        {"memlet connector", [&](auto& b) { b.add_memlet(block, a, "void", t1, "*in", "", nullptr, none); },
         "Connector name *in contains a star"},
        {"container", [](auto& b) { b.add_container("x", int64, false); }, "Container x already exists"},
        {"assumption", [](auto& b) { b.add_assumption_lb("x", "0"); }, "Assumption does not exist in KREL"},
        {"bound", [](auto& b) { b.add_assumption_ub("N", "(("); }, ""},
        {"metadata", [](auto& b) { b.get_metadata("none"); }, "unordered_map::at"},
        {"malloc block container", [](auto& b) { b.add_malloc_block("ghost", "8", none); },
         "Type: Container ghost not found"},
        {"malloc block size", [](auto& b) { b.add_malloc_block("A", "8*(N", none); }, ""},
        {"memcpy block source", [](auto& b) { b.add_memcpy_block("ghost", "A", "8", none); },
         "Type: Container ghost not found"},
        {"memcpy block destination", [](auto& b) { b.add_memcpy_block("A", "ghost", "8", none); },
         "Type: Container ghost not found"},
        {"memcpy block count", [](auto& b) { b.add_memcpy_block("A", "A", "8)", none); }, ""},
        {"free block container", [](auto& b) { b.add_free_block("ghost", none); },
         "Type: Container ghost not found"},
        {"malloc size", [&](auto& b) { b.add_malloc(block, "8*", none); }, ""},
        {"memset num", [&](auto& b) { b.add_memset(block, "0", "N)", none); }, ""},
        {"memcpy in a foreign block", [&](auto& b) { b.add_memcpy(foreign.add_block(none), "8", none); }, ""},
        {"free in a foreign block", [&](auto& b) { b.add_free(foreign.add_block(none), none); }, ""},
        {"hoistable size", [](auto& b) { b.is_hoistable_size("N +"); }, ""},
    };
    for (const RefusalCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        const std::string before = document(builder.subject());
        const auto scopes = builder.scopes();
        const std::string message = refusal([&] { refused.call(builder); });
        EXPECT_FALSE(message.empty());
        if (!refused.message.empty()) {
            EXPECT_EQ(message, refused.message);
        }
        EXPECT_EQ(document(builder.subject()), before);
        EXPECT_TRUE(same_scopes(builder.scopes(), scopes));
    }
}

TEST(PyStructuredKRELBuilder, BorrowingBuilderLeavesTheDebugInformationWhenItCannotMove) {
    // Locations not yet spread up the tree, as a loaded document may hold them.
    krel::builder::StructuredKRELBuilder ir_builder("f", krel::FunctionType_CPU);
    ir_builder.add_container("i", int64);
    auto& loop = ir_builder.add_for(
        ir_builder.subject().root(), krel::symbolic::symbol("i"),
        krel::symbolic::Lt(krel::symbolic::symbol("i"), krel::symbolic::integer(4)), krel::symbolic::zero(),
        krel::symbolic::add(krel::symbolic::symbol("i"), krel::symbolic::one()));
    ir_builder.add_block(loop.root(), DebugInfo("prog.py", "f", 3, 1, 3, 9));
    PyStructuredKREL program(ir_builder.move());
    const std::string before = document(program.krel());
    PyStructuredKRELBuilder borrowing(program);
    EXPECT_EQ(refusal([&] { borrowing.move(); }), "StructuredKRELBuilder: Cannot move a non-owned KREL");
    EXPECT_EQ(document(program.krel()), before);
    EXPECT_FALSE(loop.debug_info().has());
    // Still borrowing and usable.
    borrowing.add_empty_assignments(none);
    EXPECT_EQ(program.krel().root().size(), 2u);
}

TEST(PyStructuredKRELBuilder, EmptiedBuilderRefusesEveryCall) {
    PyStructuredKRELBuilder builder("f");
    builder.add_container("i", int64, false);
    builder.begin_while(none);
    auto program = builder.move();
    const std::string before = document(program->krel());
    EXPECT_TRUE(builder.emptied());
    const std::string message = "StructuredKRELBuilder: the KREL has been moved out of this builder";
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { builder.move(); }, [&] { builder.end_while(); }, [&] { builder.begin_else(none); },
             [&] { builder.end_reduce(); }, [&] { builder.add_break(none); }, [&] { builder.exists("i"); },
             [&] { builder.add_structure("S", {}); },
             [&] {
                 builder.add_assignment("i", "1", none);
             }}) {
        EXPECT_EQ(refusal(call), message);
    }
    EXPECT_EQ(document(program->krel()), before);
}

TEST(PyStructuredKRELBuilder, ReductionsKeepTheirOrder) {
    PyStructuredKRELBuilder builder("f");
    builder.add_container("i", int64, false);
    scf::Reduce& loop =
        builder.begin_reduce("i", "0", "8", "1", {{"add", "acc"}, {"max", "m"}}, nullptr, none);
    ASSERT_EQ(loop.reductions().size(), 2u);
    EXPECT_EQ(loop.reductions()[0].op, scf::ReductionOperation_Add);
    EXPECT_EQ(loop.reductions()[0].container, "acc");
    EXPECT_EQ(loop.reductions()[1].op, scf::ReductionOperation_Max);
    EXPECT_EQ(loop.reductions()[1].container, "m");
    EXPECT_EQ(loop.schedule_type().value(), "SEQUENTIAL");
}

TEST(PyStructuredKRELBuilder, AssumptionBoundsAreParsedOnly) {
    PyStructuredKRELBuilder builder("f");
    builder.add_container("N", int64, true);
    builder.add_container("M", int64, true);
    builder.add_assumption_ub("N", "(M + 1)*(M + 1)");
    builder.add_assumption_ub("N", "(M + 1)*(M + 1)");
    builder.add_assumption_lb("N", "2 - 1");
    builder.add_assumption_const("N", true);
    const auto& assumption = builder.subject().assumption(krel::symbolic::symbol("N"));
    EXPECT_TRUE(assumption.contains_upper_bound(krel::symbolic::parse("(M + 1)*(M + 1)")));
    EXPECT_FALSE(assumption.contains_upper_bound(krel::symbolic::parse("M**2 + 2*M + 1")));
    EXPECT_TRUE(assumption.contains_lower_bound(krel::symbolic::one()));
    EXPECT_TRUE(assumption.constant());
    builder.add_assumption_const("N", false);
    EXPECT_FALSE(assumption.constant());
}

TEST(PyStructuredKRELBuilder, StructuresAreDefinedOnce) {
    PyStructuredKRELBuilder builder("f");
    builder.add_structure("S", {&int64, &float64_pointer});
    builder.add_structure("S", {&float64});
    builder.add_structure("Empty", {});
    const auto& definition = builder.subject().structure("S");
    EXPECT_FALSE(definition.is_packed());
    ASSERT_EQ(definition.num_members(), 2u);
    EXPECT_EQ(definition.member_type(symcore::integer(1)).type_id(), krel::types::TypeID::Pointer);
    EXPECT_EQ(builder.subject().structure("Empty").num_members(), 0u);
}

TEST(PyStructuredKRELBuilder, FindNewNameCountsContainersOnly) {
    PyStructuredKRELBuilder builder("f");
    builder.add_container("tmp_0", int64, false);
    builder.add_container("tmp_1", int64, false);
    builder.add_structure("tmp_2", {});
    builder.add_metadata("tmp_3", "v");
    EXPECT_EQ(builder.find_new_name("tmp_"), "tmp_2");
    builder.add_container("x", int64, false);
    EXPECT_EQ(builder.find_new_name("x"), "x0");
}

TEST(LoopInfoRepr, PrintsTheFourFields) {
    krel::analysis::LoopInfo info;
    info.element_id = 7;
    info.num_loops = 2;
    info.max_depth = 2;
    info.is_perfectly_nested = true;
    info.num_maps = 5;
    EXPECT_EQ(krel::python::loop_info_repr(info),
              "<LoopInfo element_id=7 num_loops=2 max_depth=2 is_perfectly_nested=True>");
    info.is_perfectly_nested = false;
    info.element_id = 18446744073709551615ull;
    EXPECT_EQ(krel::python::loop_info_repr(info),
              "<LoopInfo element_id=18446744073709551615 num_loops=2 max_depth=2 is_perfectly_nested=False>");
}

}  // namespace
