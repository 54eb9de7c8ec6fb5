// Which BLAS nodes the Tenstorrent mapping sends to the device: the strict mapper of the target's
// library-node pass, the looser element-type rule of the free functions and of the visitor, the
// implementation types neither may overwrite, and a node whose class does not match its code.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/passes/tt_lib_node_mapper.h"

namespace krel::tenstorrent::testing::mapper {
namespace {

namespace blas = math::blas;
namespace scf = structured_control_flow;
using blas::BLAS_Layout;
using blas::BLAS_Precision;
using blas::BLAS_Transpose;
using symbolic::Expression;

// The type a mapped node must end up with. One case also gives it to a node from the start, and
// both rules then decline, so mapping a second time changes nothing.
const std::string kTT = "TENSTORRENT_WithTransfers";

// The defaults are a shape both rules accept, so a case that names one field shows what that field
// alone decides. Field order matters: designated initializers must follow it, and a positional
// list such as {s, Trans} sets precision and then trans_a.
struct GemmShape {
    BLAS_Precision precision = BLAS_Precision::s;
    BLAS_Transpose trans_a = BLAS_Transpose::NoTrans;
    BLAS_Transpose trans_b = BLAS_Transpose::NoTrans;
    BLAS_Layout layout = BLAS_Layout::RowMajor;
};

// Strides are expressions, not numbers, so a case can pass the constant 2 or an unknown symbol.
// Both fail the mapper's unit-stride rule.
struct DotShape {
    BLAS_Precision precision = BLAS_Precision::s;
    Expression incx = symbolic::one();
    Expression incy = symbolic::one();
};

// One block holding the one node that `add` puts there.
struct OneNode {
    // Members are initialized in the order they are declared, whatever this list says: the builder
    // exists before add_block runs, and block is bound before add uses it. Keep builder first and
    // node last.
    explicit OneNode(
        const std::function<data_flow::LibraryNode&(builder::StructuredKRELBuilder&, scf::Block&)>& add)
        : block(builder.add_block(builder.subject().root())), node(add(builder, block)) {}

    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    // Both references point into the function that builder owns, so they are valid no longer than
    // this object.
    scf::Block& block;
    data_flow::LibraryNode& node;
};

// Returns a recipe instead of a node, because a node can be made only inside the builder that
// OneNode creates later. The arguments are captured by copy, so a recipe stored in a case table
// outlives the call that made it.
auto gemm(const std::string& implementation, GemmShape shape) {
    return [implementation, shape](builder::StructuredKRELBuilder& b,
                                   scf::Block& block) -> data_flow::LibraryNode& {
        const Expression n = symbolic::symbol("n");
        return b.add_library_node<blas::GEMMNode>(block, DebugInfo(), StringEnum(implementation),
                                                  shape.precision, shape.layout, shape.trans_a, shape.trans_b,
                                                  n, n, n, n, n, n);
    };
}

// As for gemm, the shape is copied into the recipe. The vector length stays the symbol n, so
// precision, strides and the starting type are what tell the dot cases apart.
auto dot(const std::string& implementation, DotShape shape) {
    return [implementation, shape](builder::StructuredKRELBuilder& b,
                                   scf::Block& block) -> data_flow::LibraryNode& {
        return b.add_library_node<blas::DotNode>(block, DebugInfo(), StringEnum(implementation),
                                                 shape.precision, symbolic::symbol("n"), shape.incx,
                                                 shape.incy);
    };
}

// Already has the signature that Case::add needs, so the table names it without calling it. It is
// float, row-major, not transposed and has no implementation chosen, which leaves its kind as the
// reason that both rules decline it.
auto batched_gemm(builder::StructuredKRELBuilder& b, scf::Block& block) -> data_flow::LibraryNode& {
    const Expression n = symbolic::symbol("n");
    return b.add_library_node<blas::BatchedGEMMNode>(
        block, DebugInfo(), data_flow::ImplementationType_NONE, BLAS_Precision::s, BLAS_Layout::RowMajor,
        BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, n, n, n, n, n, n, n, n, n, n);
}

// Runs each case once per rule on a new node and checks the answer and the resulting type
// separately, since the visitor's answer says nothing about what it mapped.
TEST(TTLibNodeMapper, TheMapperTakesOnlyUnitStrideRowMajorFloatNodesTheVisitorEveryOpenFloatOne) {
    struct Case {
        const char* title;
        std::function<data_flow::LibraryNode&(builder::StructuredKRELBuilder&, scf::Block&)> add;
        // Whether each rule gives it the Tenstorrent type; otherwise it keeps its own.
        bool by_mapper;
        // The visitor's rule is the looser one: wherever by_mapper is true in the table, this is
        // true as well.
        bool by_visitor;
    };
    // The starting types "" and "BLAS" count as open. A node typed for another target, or for
    // Tenstorrent already, keeps its type under both rules, even when its shape would qualify.
    const std::vector<Case> cases = {
        {"float GEMM", gemm("", {}), true, true},
        {"float GEMM of the CBLAS call", gemm("BLAS", {}), true, true},
        {"float GEMM, A transposed", gemm("", {.trans_a = BLAS_Transpose::Trans}), false, true},
        {"float GEMM, B conjugate-transposed", gemm("BLAS", {.trans_b = BLAS_Transpose::ConjTrans}), false,
         true},
        {"float GEMM, column-major", gemm("", {.layout = BLAS_Layout::ColMajor}), false, true},
        {"double GEMM", gemm("", {.precision = BLAS_Precision::d}), false, false},
        {"half GEMM", gemm("BLAS", {.precision = BLAS_Precision::h}), false, false},
        {"float GEMM another target chose", gemm("CUDAWithoutTransfers", {}), false, false},
        {"float GEMM a mapping chose already", gemm(kTT, {}), false, false},
        {"float dot", dot("", {}), true, true},
        {"float dot of the CBLAS call", dot("BLAS", {}), true, true},
        {"float dot, x stride 2", dot("", {.incx = symbolic::integer(2)}), false, true},
        {"float dot, symbolic y stride", dot("BLAS", {.incy = symbolic::symbol("s")}), false, true},
        {"double dot", dot("", {.precision = BLAS_Precision::d}), false, false},
        {"half dot", dot("", {.precision = BLAS_Precision::h}), false, false},
        {"float dot on device buffers", dot("TENSTORRENT_WithoutTransfers", {}), false, false},
        {"float batched GEMM", batched_gemm, false, false},
    };
    for (const Case& c : cases) {
        for (const bool strict : {true, false}) {
            SCOPED_TRACE(std::string(c.title) + (strict ? " (mapper)" : " (visitor)"));
            // A new node for each rule: if the mapper's pass had already set the Tenstorrent type,
            // the visitor would find the node taken and the second check would prove nothing.
            OneNode p(c.add);
            // Copied before the call, because a successful mapping overwrites the node's type.
            const std::string before = p.node.implementation_type().value();
            const bool maps = strict ? c.by_mapper : c.by_visitor;
            // The visitor answers false whatever it maps, so that its walk goes on.
            EXPECT_EQ(strict ? TTLibNodeMapper().try_map(p.builder, p.manager, p.node)
                             : MathNodeImplementationOverride(p.builder, p.manager).visit(),
                      maps && strict);
            // Example: for the float GEMM with A transposed, both calls answer false, but the type
            // stays "" after the mapper and becomes kTT after the visitor.
            EXPECT_EQ(p.node.implementation_type().value(), maps ? kTT : before);
        }
    }
}

// The function holds an empty block, a block with just an access node, a dot at top level and a
// GEMM inside a map, so the walk has to pass over blocks with nothing to map and also go down into
// a loop body.
TEST(TTLibNodeMapper, TheVisitorReachesEveryBlockAndLeavesBlocksWithoutBlasNodesAlone) {
    builder::StructuredKRELBuilder b{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{b.subject()};
    b.add_container("i", types::Scalar(types::PrimitiveType::Int64));
    b.add_container("x", types::Scalar(types::PrimitiveType::Float));
    scf::Block& empty = b.add_block(b.subject().root());
    scf::Block& plain = b.add_block(b.subject().root());
    b.add_access(plain, "x");
    // The recipe is called directly here, since OneNode would bring a builder of its own and this
    // test needs several blocks in one function.
    auto& first = dot("", {})(b, b.add_block(b.subject().root()));
    auto& map = b.add_map(b.subject().root(), symbolic::symbol("i"),
                          symbolic::Lt(symbolic::symbol("i"), symbolic::integer(4)), symbolic::zero(),
                          symbolic::add(symbolic::symbol("i"), symbolic::one()),
                          scf::ScheduleType_Sequential::create());
    // Placed in the map's body, so it is reached only if the walk descends and does not stop after
    // mapping the dot before it.
    auto& nested = gemm("BLAS", {})(b, b.add_block(map.root()));
    EXPECT_FALSE(MathNodeImplementationOverride(b, manager).visit());
    EXPECT_EQ(first.implementation_type().value(), kTT);
    EXPECT_EQ(nested.implementation_type().value(), kTT);
    // Node counts of 0 and 1 show that the visit neither added nor removed anything in these two
    // blocks.
    EXPECT_EQ(empty.dataflow().nodes().size(), 0u);
    EXPECT_EQ(plain.dataflow().nodes().size(), 1u);
}

// Covers the overload that sees a code alone, the one that also sees an element type, and the one
// that takes a whole BLAS node.
TEST(TTLibNodeMapper, TheFreeFunctionsMapGemmAndDotCodesOfFloat) {
    struct Case {
        StringEnum code;
        std::optional<types::PrimitiveType> element;
        std::optional<std::string> result;
    };
    // With no element type given, the GEMM and DOT codes map; a given type other than float turns
    // the same codes down. The code must match exactly: "gemm" in lower case is not taken for
    // GEMM.
    const std::vector<Case> cases = {
        {blas::LibraryNodeType_GEMM, std::nullopt, kTT},
        {blas::LibraryNodeType_DOT, std::nullopt, kTT},
        {blas::LibraryNodeType_BatchedGEMM, std::nullopt, std::nullopt},
        {StringEnum("gemm"), std::nullopt, std::nullopt},
        {blas::LibraryNodeType_GEMM, types::PrimitiveType::Float, kTT},
        {blas::LibraryNodeType_DOT, types::PrimitiveType::Float, kTT},
        {blas::LibraryNodeType_GEMM, types::PrimitiveType::Int32, std::nullopt},
        {blas::LibraryNodeType_DOT, types::PrimitiveType::Double, std::nullopt},
        {blas::LibraryNodeType_BatchedGEMM, types::PrimitiveType::Float, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.value() + (c.element ? " with an element type" : ""));
        EXPECT_EQ(c.element ? try_map_library_node_implementation(c.code, *c.element)
                            : try_map_library_node_implementation(c.code),
                  c.result);
    }
    // A node carries its precision, so half is refused here although the DOT code by itself would
    // map.
    OneNode half(dot("", {BLAS_Precision::h}));
    EXPECT_EQ(try_map_blas_node_implementation(dynamic_cast<blas::BLASNode&>(half.node)), std::nullopt);
    // This function does not apply the mapper's shape rule: the transposed GEMM that try_map
    // declines is accepted.
    OneNode transposed(gemm("", {BLAS_Precision::s, BLAS_Transpose::Trans}));
    EXPECT_EQ(try_map_blas_node_implementation(dynamic_cast<blas::BLASNode&>(transposed.node)), kTT);
}

// A node under a BLAS code that is of no BLAS class.
class Impostor : public data_flow::LibraryNode {
public:
    // The code is a parameter, so the same class can pose as GEMM or DOT and can also stand under
    // a code that the mapper does not handle.
    Impostor(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph,
             const StringEnum& code, const StringEnum& implementation)
        : LibraryNode(id, info, vertex, graph, code, {"_out"}, {"_in"}, false, implementation) {}

    // The node holds no expressions, so there is nothing to replace, in keeping with the empty set
    // from symbols(). The using declaration below is needed because this override would otherwise
    // hide the other replace overloads of the base.
    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        // Passes on the code and the implementation type, so a copy is under the same false code
        // as its source. The caller owns the copy.
        return std::make_unique<Impostor>(id, debug_info(), vertex, graph, code(), implementation_type());
    }
    symbolic::SymbolSet symbols() const override { return {}; }
};

// The cast comes before the check of the implementation type: even a node typed for CUDA throws,
// whereas a real GEMM typed for CUDA is quietly declined.
TEST(TTLibNodeMapper, ANodeWhoseClassDoesNotMatchItsCodeIsABadCast) {
    for (const StringEnum& code : {blas::LibraryNodeType_GEMM, blas::LibraryNodeType_DOT}) {
        for (const char* implementation : {"", "CUDAWithTransfers"}) {
            SCOPED_TRACE(code.value() + " typed \"" + implementation + "\"");
            // Capturing by reference is enough here, because OneNode calls the lambda in its
            // constructor, while both loop variables are alive.
            OneNode p([&](builder::StructuredKRELBuilder& b, scf::Block& block) -> data_flow::LibraryNode& {
                return b.add_library_node<Impostor>(block, DebugInfo(), code, StringEnum(implementation));
            });
            EXPECT_THROW(TTLibNodeMapper().try_map(p.builder, p.manager, p.node), std::bad_cast);
            // The failed cast must leave the node as it was, with no type half set.
            EXPECT_EQ(p.node.implementation_type().value(), implementation);
        }
    }
    // Any other code is declined without a look at the class.
    OneNode other([](builder::StructuredKRELBuilder& b, scf::Block& block) -> data_flow::LibraryNode& {
        return b.add_library_node<Impostor>(block, DebugInfo(), StringEnum("Call"),
                                            data_flow::ImplementationType_NONE);
    });
    EXPECT_FALSE(TTLibNodeMapper().try_map(other.builder, other.manager, other.node));
}

}  // namespace
}  // namespace krel::tenstorrent::testing::mapper
