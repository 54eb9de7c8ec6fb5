// The batched matrix-product and concatenation expanders of the GPU expansions, without compiling: the
// batched GEMM's fields for the products it takes and each refusal with the IR's JSON byte-identical;
// the concatenation's copy nests with their offsets along the axis, and its refusals and errors, which
// also leave the JSON as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/passes/visitor_pass.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/batched_matmul_expander.h"
#include "krel/targets/gpu/passes/concat_expander.h"
#include "krel/targets/gpu/passes/gpu_expansion_passes.h"
#include "krel/testing/library_node_block.h"

namespace krel::offloading {
namespace {

namespace scf = structured_control_flow;
using math::tensor::ConcatNode;
using math::tensor::MatMulNode;
using math::tensor::TensorLayout;
using types::PrimitiveType;

// The results keep the order of the texts, so the position of a string in a case is the dimension
// it describes.
std::vector<symbolic::Expression> parsed(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

// The cases give sizes as text and mostly leave the strides out. Such a layout counts as row-major
// without gaps: for {b, m, k} the first case below expects a row distance of k and a distance of
// m*k between matrices.
TensorLayout layout(const std::vector<std::string>& shape, const std::vector<std::string>& strides = {},
                    const std::string& offset = "0") {
    return TensorLayout(parsed(shape), parsed(strides), symbolic::parse(offset));
}

// One function with the containers the cases name. Z is there for the extras that need a further
// pointer, and m and n serve both as sizes and as data for a plain assignment. Each check builds
// its own Program, because an accepted expansion rewrites it.
struct Program {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};

    explicit Program(PrimitiveType type = PrimitiveType::Float) {
        // document() needs the serializers, so they are registered before a case can take its
        // first snapshot.
        serializer::register_default_serializers();
        for (const char* name : {"A", "B", "Y", "Z"}) {
            builder.add_container(name, types::Pointer(types::Scalar(type)), true);
        }
        for (const char* name : {"b", "b2", "m", "k", "n", "P", "Q", "R"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
    }
    scf::Sequence& root() { return builder.subject().root(); }
    // The whole function as one string. Comparing it before and after a refusal catches any edit,
    // including a container or an empty block left behind by a half-done expansion.
    std::string document() {
        return serializer::JSONSerializer().serialize(builder.subject(), nullptr, nullptr).dump();
    }
};

// Sizes are compared by their printed form, so an expected text must use the printer's order of
// factors: m*k is written "k*m" in the tables.
std::string text(const symbolic::Expression& e) {
    return e->__str__();
}

// ---- Batched matrix products ----

struct MatMulCase {
    // The cases fill these fields by position, so a new field belongs at the end or every row has
    // to be adapted.
    std::string name;
    TensorLayout a, b;
    PrimitiveType element = PrimitiveType::Float;
    // Without a value add_matmul derives a result layout from a and b; a case sets it only to give
    // Y unusual strides or an offset.
    std::optional<TensorLayout> y = std::nullopt;
    PrimitiveType quantization = PrimitiveType::Void;
    // Adds to the node's block what the case needs.
    std::function<void(Program&, scf::Block&, MatMulNode&)> extra = nullptr;
    // batch_count, lda, ldb, ldc, stride_a, stride_b, stride_c; empty: refused.
    std::vector<std::string> sizes = {};
    // Compared only for accepted products, so refused cases leave it alone.
    math::blas::BLAS_Transpose trans_b = math::blas::BLAS_Transpose::NoTrans;
};

// Adds the product at the end of the root in a block of its own. The operand types are built from
// c.element, which has to agree with the element type the Program was made with.
MatMulNode& add_matmul(Program& p, const MatMulCase& c) {
    const types::Scalar element(c.element);
    TensorLayout y = c.y.value_or(TensorLayout(
        [&] {
            // The result takes A's shape with the last size replaced by B's: {b, m, k} times {b,
            // k, n} gives {b, m, n}. The batch sizes therefore come from A, also in the case where
            // B names a different one.
            std::vector<symbolic::Expression> shape = c.a.shape();
            shape.back() = c.b.shape().back();
            return shape;
        }(),
        {}, symbolic::zero()));
    using krel::testing::shared_type;
    return krel::testing::add_library_node_block<MatMulNode>(
        p.builder, p.root(),
        {{"Y", "Y", shared_type(types::Tensor(element, y))},
         {"A", "A", shared_type(types::Tensor(element, c.a))},
         {"B", "B", shared_type(types::Tensor(element, c.b))}},
        DebugInfo("mm.py", "f", 3, 1, 3, 20), c.a, c.b, c.quantization, data_flow::ImplementationType_NONE);
}

// Puts the assignment n = m beside the product, with no edge between the two. The block then holds
// more than the product and its operands, which is reason enough for a refusal. The node parameter
// is there only to fit MatMulCase::extra.
void unrelated_tasklet(Program& p, scf::Block& block, MatMulNode&) {
    auto& tasklet = p.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
    p.builder.add_computational_memlet(block, p.builder.add_access(block, "m"), tasklet, "_in", {});
    p.builder.add_computational_memlet(block, tasklet, "_out", p.builder.add_access(block, "n"), {});
}

// Gives A's access node an incoming edge from Z, so that the pointer the product reads is set
// within the same block. An expansion that kept only the container name A would lose that step.
void feeds_a(Program& p, scf::Block& block, MatMulNode& node) {
    for (data_flow::Memlet& memlet : block.dataflow().in_edges(node)) {
        if (memlet.dst_conn() == "A") {
            auto& a = static_cast<data_flow::AccessNode&>(memlet.src());
            const types::Pointer pointer{types::Scalar(PrimitiveType::Float)};
            p.builder.add_reference_memlet(block, p.builder.add_access(block, "Z"), a, {symbolic::zero()},
                                           pointer);
            // Leaves the loop as soon as the edge is in, so the range of edges is not advanced
            // over a graph that has just changed.
            return;
        }
    }
}

// Adds an edge that leaves the product for Z, the only one these cases draw out of the node by
// hand; the product must then be refused.
void writes_out(Program& p, scf::Block& block, MatMulNode& node) {
    p.builder.add_memlet(block, node, "void", p.builder.add_access(block, "Z"), "void", {},
                         types::Pointer(types::Scalar(PrimitiveType::Float)));
}

TEST(GpuBatchedMatMulExpander, OneBatchedGemmForPlainOperandsAndNothingChangedOtherwise) {
    using math::blas::BLAS_Transpose;
    // Rows without sizes are the refusals. In "B transposed" the strides {k*n, 1, k} put element
    // (i, j) of a matrix at i + j*k, so B lies in memory as n rows of k values: hence ldb is k
    // instead of n, together with Trans. The distance between matrices stays k*n.
    const std::vector<MatMulCase> cases{
        {"3-D float",
         layout({"b", "m", "k"}),
         layout({"b", "k", "n"}),
         PrimitiveType::Float,
         std::nullopt,
         PrimitiveType::Void,
         nullptr,
         {"b", "k", "n", "n", "k*m", "k*n", "m*n"}},
        {"4-D double",
         layout({"2", "3", "m", "k"}),
         layout({"2", "3", "k", "n"}),
         PrimitiveType::Double,
         std::nullopt,
         PrimitiveType::Void,
         nullptr,
         {"6", "k", "n", "n", "k*m", "k*n", "m*n"}},
        {"B transposed",
         layout({"b", "m", "k"}),
         layout({"b", "k", "n"}, {"k*n", "1", "k"}),
         PrimitiveType::Float,
         std::nullopt,
         PrimitiveType::Void,
         nullptr,
         {"b", "k", "k", "n", "k*m", "k*n", "m*n"},
         BLAS_Transpose::Trans},
        {"2-D", layout({"m", "k"}), layout({"k", "n"})},
        {"different batch symbols", layout({"b", "m", "k"}), layout({"b2", "k", "n"})},
        {"Half", layout({"b", "m", "k"}), layout({"b", "k", "n"}), PrimitiveType::Half},
        {"a quantization unlike the operands", layout({"b", "m", "k"}), layout({"b", "k", "n"}),
         PrimitiveType::Float, std::nullopt, PrimitiveType::Double},
        {"A at an offset", layout({"b", "m", "k"}, {}, "5"), layout({"b", "k", "n"})},
        {"Y strided", layout({"b", "m", "k"}), layout({"b", "k", "n"}), PrimitiveType::Float,
         layout({"b", "m", "n"}, {"2*m*n", "2*n", "2"})},
        {"Y at an offset", layout({"b", "m", "k"}), layout({"b", "k", "n"}), PrimitiveType::Float,
         layout({"b", "m", "n"}, {}, "3")},
        {"another node in the block", layout({"b", "m", "k"}), layout({"b", "k", "n"}), PrimitiveType::Float,
         std::nullopt, PrimitiveType::Void, unrelated_tasklet},
        {"A's access node written in the block", layout({"b", "m", "k"}), layout({"b", "k", "n"}),
         PrimitiveType::Float, std::nullopt, PrimitiveType::Void, feeds_a},
        {"an outgoing memlet", layout({"b", "m", "k"}), layout({"b", "k", "n"}), PrimitiveType::Float,
         std::nullopt, PrimitiveType::Void, writes_out},
    };
    for (const MatMulCase& c : cases) {
        // Both runtimes must take and refuse the same products; only the implementation type of
        // the new node differs.
        for (const bool rocm : {false, true}) {
            const std::string name = c.name + (rocm ? ", ROCm" : ", CUDA");
            Program p(c.element);
            // An empty block in front moves the product to index 1. The expansion then has to find
            // the product's real position in the root, which a lone block at index 0 would not
            // show.
            p.builder.add_block(p.root());
            MatMulNode& node = add_matmul(p, c);
            if (c.extra) {
                // Index 1 is the product's block because of the empty block added first; the
                // static_cast relies on that.
                c.extra(p, static_cast<scf::Block&>(p.root().at(1)), node);
            }
            // Taken after the extra has run, so that the comparison covers only what expand does.
            const std::string before = p.document();
            analysis::AnalysisManager manager(p.builder.subject());
            // From here on node is not used: in an accepted case its block has been replaced, so
            // the checks look the new node up through the root.
            const bool expanded = rocm ? RocmBatchedMatMulExpander(node).expand(p.builder, manager)
                                       : CudaBatchedMatMulExpander(node).expand(p.builder, manager);
            EXPECT_EQ(expanded, !c.sizes.empty()) << name;
            if (!expanded) {
                EXPECT_EQ(p.document(), before) << name;
                continue;
            }
            // Still two children: the new sequence stands in the place of the old block rather
            // than beside it. This is an ASSERT because the next line reads index 1.
            ASSERT_EQ(p.root().size(), 2u) << name;
            // A cast to a reference throws when the child is of another kind, so a block left in
            // place fails the test here.
            const auto& sequence = dynamic_cast<const scf::Sequence&>(p.root().at(1));
            ASSERT_EQ(sequence.size(), 1u) << name;
            const auto& block = dynamic_cast<const scf::Block&>(sequence.at(0));
            // The pointer form of the cast gives null for any other library node, which the ASSERT
            // below turns into a failure before the fields are read.
            const auto* gemm =
                dynamic_cast<const math::blas::BatchedGEMMNode*>(*block.dataflow().library_nodes().begin());
            ASSERT_NE(gemm, nullptr) << name;
            EXPECT_EQ(gemm->implementation_type().value(), rocm ? "ROCMWithTransfers" : "CUDAWithTransfers")
                << name;
            // Two outcomes are enough, as the table accepts only Float and Double; Half is among
            // the refusals.
            EXPECT_EQ(gemm->precision(), c.element == PrimitiveType::Float ? math::blas::BLAS_Precision::s
                                                                           : math::blas::BLAS_Precision::d)
                << name;
            EXPECT_EQ(gemm->trans_a(), BLAS_Transpose::NoTrans) << name;
            EXPECT_EQ(gemm->trans_b(), c.trans_b) << name;
            // With rows stored one after another, the leading dimension of an untransposed matrix
            // is its column count: k for A, n for B and n for the result.
            EXPECT_EQ(gemm->layout(), math::blas::BLAS_Layout::RowMajor) << name;
            EXPECT_EQ(text(gemm->m()), "m") << name;
            EXPECT_EQ(text(gemm->n()), "n") << name;
            EXPECT_EQ(text(gemm->k()), "k") << name;
            // Same order as MatMulCase::sizes. For the 4-D case the two leading sizes fold into
            // one batch count, 2*3 = 6, while the strides still step over single matrices: m*k for
            // A, k*n for B and m*n for Y.
            EXPECT_EQ((std::vector<std::string>{text(gemm->batch_count()), text(gemm->lda()),
                                                text(gemm->ldb()), text(gemm->ldc()), text(gemm->stride_a()),
                                                text(gemm->stride_b()), text(gemm->stride_c())}),
                      c.sizes)
                << name;
            // Each incoming edge becomes "connector<-container", which ties every operand to its
            // connector. The factors appear as access nodes too: alpha 1.0 and beta 0.0, so the
            // result is the plain product and nothing of Y's former content is added.
            std::vector<std::string> inputs;
            for (const data_flow::Memlet& memlet : block.dataflow().in_edges(*gemm)) {
                inputs.push_back(memlet.dst_conn() + "<-" +
                                 static_cast<const data_flow::AccessNode&>(memlet.src()).data());
            }
            // Sorting makes the check independent of the order of the edges. Capital letters sort
            // before small ones, so __A, __B and __C come ahead of __alpha and __beta in the
            // expected list.
            std::sort(inputs.begin(), inputs.end());
            EXPECT_EQ(inputs,
                      (std::vector<std::string>{"__A<-A", "__B<-B", "__C<-Y", "__alpha<-1.0", "__beta<-0.0"}))
                << name;
            p.builder.subject().validate();
        }
    }
}

// ---- Concatenations ----

struct ConcatCase {
    // Filled by position like MatMulCase; the rows spell out empty lists to reach the later
    // fields.
    std::string name;
    std::vector<TensorLayout> inputs;
    TensorLayout result;
    // Signed and unchecked here, so that a case can pass a dimension beyond the rank and see the
    // expander's own error.
    std::int64_t dim;
    // The containers of the inputs (default X0, X1, ...), connectors left without memlet.
    std::vector<std::string> containers = {};
    // Names connectors, not containers, and may hold "Y" as well as an input.
    std::vector<std::string> unconnected = {};
    // Adds an assignment beside the concatenation, which must make the expander return false
    // rather than throw.
    bool crowded = false;
    // Per input: the result memlet's index at dim; or the refusal's message ("false" for a plain false).
    std::vector<std::string> offsets = {};
    std::string failure = "";
};

// Builds the node first and then feeds its connectors one by one, so that a case can leave one of
// them open.
ConcatNode& add_concat(Program& p, const ConcatCase& c) {
    const types::Scalar element(PrimitiveType::Float);
    auto& block = p.builder.add_block(p.root());
    std::vector<std::string> connectors;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        connectors.push_back("X" + std::to_string(i));
    }
    auto& node = p.builder.add_library_node<ConcatNode>(block, DebugInfo(), "Y", c.result, connectors,
                                                        c.inputs, c.dim, data_flow::ImplementationType_NONE);
    // One access node per container. A container given for two inputs then has a single access
    // node with two edges, as in the case that passes A twice.
    std::map<std::string, data_flow::AccessNode*> made;
    const auto feed = [&](const std::string& connector, const std::string& container, const TensorLayout& l) {
        if (std::find(c.unconnected.begin(), c.unconnected.end(), connector) != c.unconnected.end()) {
            return;
        }
        if (made.count(container) == 0) {
            // A, B, Y and Z exist from the start, while X0, X1 and so on are added on first use;
            // the check keeps a container from being added twice.
            if (!p.builder.subject().exists(container)) {
                p.builder.add_container(container, types::Pointer(element), true);
            }
            made[container] = &p.builder.add_access(block, container);
        }
        // The layout sits on the edge, not on the container, so two inputs from one container can
        // each have their own.
        p.builder.add_computational_memlet(block, *made[container], node, connector, {},
                                           types::Tensor(element, l));
    };
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        feed(connectors[i], i < c.containers.size() ? c.containers[i] : connectors[i], c.inputs[i]);
    }
    // The result is fed like an input: the node takes the pointer to Y through an incoming edge.
    // That is why leaving it out gives the same "in edge" error as a missing input.
    feed("Y", "Y", c.result);
    if (c.crowded) {
        auto& tasklet = p.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
        p.builder.add_computational_memlet(block, p.builder.add_access(block, "m"), tasklet, "_in", {});
        p.builder.add_computational_memlet(block, tasklet, "_out", p.builder.add_access(block, "n"), {});
    }
    return node;
}

TEST(GpuConcatExpander, OneCopyNestPerInputAtItsOffsetAlongTheAxis) {
    // Each input has one loop per dimension and the loop variables are numbered on across inputs,
    // so input t uses _i(2t) and _i(2t+1). With sizes 2, 4 and P along dim 0 the copies start at
    // 0, 2 and 2+4 = 6, which gives _i0, 2 + _i2 and 6 + _i4. With no inputs the sizes sum to 0,
    // which fits a result of 0 rows but not one of 2.
    const std::vector<ConcatCase> cases{
        {"two inputs along dim 1",
         {layout({"P", "Q"}), layout({"P", "R"})},
         layout({"P", "Q + R"}),
         1,
         {},
         {},
         false,
         {"_i1", "Q + _i3"}},
        {"three inputs along dim 0",
         {layout({"2", "3"}), layout({"4", "3"}), layout({"P", "3"})},
         layout({"6 + P", "3"}),
         0,
         {},
         {},
         false,
         {"_i0", "2 + _i2", "6 + _i4"}},
        {"one container given twice",
         {layout({"P", "Q"}), layout({"P", "Q"})},
         layout({"P", "2*Q"}),
         1,
         {"A", "A"},
         {},
         false,
         {"_i1", "Q + _i3"}},
        {"no inputs, an empty result", {}, layout({"0", "3"}), 0, {}, {}, false, {}},
        {"no inputs, a result of 2 rows",
         {},
         layout({"2", "3"}),
         0,
         {},
         {},
         false,
         {},
         "ConcatNode: Cat dimension does not match with the sum of tensor dimensions: 0 != 2"},
        {"an input without memlet",
         {layout({"P", "Q"}), layout({"P", "R"})},
         layout({"P", "Q + R"}),
         1,
         {},
         {"X1"},
         false,
         {},
         "ConcatNode: Cannot get in edge for connector: X1"},
        {"the result without memlet",
         {layout({"P", "Q"})},
         layout({"P", "Q"}),
         1,
         {},
         {"Y"},
         false,
         {},
         "ConcatNode: Cannot get in edge for connector: Y"},
        {"dim past the rank",
         {layout({"P", "Q"}), layout({"P", "R"})},
         layout({"P", "Q + R"}),
         2,
         {},
         {},
         false,
         {},
         "ConcatNode: Cat dimension must be in [0, 1] but got: 2"},
        {"another node in the block", {layout({"P", "Q"})}, layout({"P", "Q"}), 1, {}, {}, true, {}, "false"},
    };
    for (const ConcatCase& c : cases) {
        for (const bool rocm : {false, true}) {
            const std::string name = c.name + (rocm ? ", ROCm" : ", CUDA");
            Program p;
            ConcatNode& node = add_concat(p, c);
            const std::string before = p.document();
            analysis::AnalysisManager manager(p.builder.subject());
            // The three outcomes end up in one string: empty after an expansion, "false" for a
            // refusal, the message for an exception. One comparison then also tells a refusal from
            // an error.
            std::string failure;
            // Stays false when expand throws, so the unchanged-document check below covers errors
            // as well as refusals.
            bool expanded = false;
            try {
                expanded = rocm ? RocmConcatExpander(node).expand(p.builder, manager)
                                : CudaConcatExpander(node).expand(p.builder, manager);
                failure = expanded ? "" : "false";
            } catch (const std::exception& error) {
                failure = error.what();
            }
            EXPECT_EQ(failure, c.failure) << name;
            if (!expanded) {
                EXPECT_EQ(p.document(), before) << name;
                continue;
            }
            ASSERT_EQ(p.root().size(), 1u) << name;
            const auto& sequence = dynamic_cast<const scf::Sequence&>(p.root().at(0));
            // One nest per input, and none for the accepted case without inputs, where the block
            // gives way to an empty sequence.
            ASSERT_EQ(sequence.size(), c.inputs.size()) << name;
            for (std::size_t t = 0; t < c.inputs.size(); ++t) {
                const scf::ControlFlowNode* at = &sequence.at(t);
                // Two levels, because the inputs of all accepted cases have rank 2; a case of
                // another rank would need this bound changed.
                for (std::size_t d = 0; d < 2; ++d) {
                    const auto& map = dynamic_cast<const scf::Map&>(*at);
                    // Each loop runs over the input's own size, not the result's. In the first
                    // case the second nest stops at R along dim 1, and the offset Q in the index
                    // moves the copy to its place.
                    EXPECT_EQ(text(map.condition()), text(symbolic::Lt(map.indvar(), c.inputs[t].shape()[d])))
                        << name;
                    // Steps into the loop body; after the second level this is the block that does
                    // the copy.
                    at = &map.root().at(0);
                }
                const auto& block = dynamic_cast<const scf::Block&>(*at);
                for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
                    const auto* target = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
                    // An edge into Y is the write. Only its index along the axis is compared.
                    if (target != nullptr && target->data() == "Y") {
                        EXPECT_EQ(text(memlet.subset()[c.dim]), c.offsets[t]) << name << ", input " << t;
                    } else if (target == nullptr) {
                        const auto& source = static_cast<const data_flow::AccessNode&>(memlet.src());
                        EXPECT_EQ(source.data(),
                                  t < c.containers.size() ? c.containers[t] : "X" + std::to_string(t))
                            << name;
                    }
                }
            }
            p.builder.subject().validate();
        }
    }
}

// ---- The expansion passes ----

MatMulCase plain_product() {
    return {"", layout({"b", "m", "k"}), layout({"b", "k", "n"})};
}

// Concatenates sizes Q and R along dim 1, the same shapes as the first concatenation case.
ConcatCase plain_concatenation() {
    return {"", {layout({"P", "Q"}), layout({"P", "R"})}, layout({"P", "Q + R"}), 1};
}

struct PassCase {
    std::string name;
    // Called once per target on a new Program, so it must build everything the case needs and keep
    // nothing between calls.
    std::function<void(Program&)> build;
    bool changed;
    // Per child of the root: "sequence" where a block was replaced, "block" where it stayed.
    std::vector<std::string> children;
};

TEST(GpuExpansionPasses, EachTargetHandsItsNodesToTheirExpandersAndReportsAChange) {
    // The last row puts a refusal first: the pass must go on to the next block and still report
    // the change made there. Blocks are appended in the order of the calls, which is also the
    // order of the expected children.
    const std::vector<PassCase> cases{
        {"an accepted product", [](Program& p) { add_matmul(p, plain_product()); }, true, {"sequence"}},
        {"a product with an implementation type",
         [](Program& p) {
             MatMulNode& node = add_matmul(p, plain_product());
             // The nodes are created with ImplementationType_NONE. One that already names an
             // implementation must be left to it, although its operands would be accepted.
             node.implementation_type() = StringEnum("BLAS");
         },
         false,
         {"block"}},
        {"an accepted concatenation",
         [](Program& p) { add_concat(p, plain_concatenation()); },
         true,
         {"sequence"}},
        {"a refused concatenation",
         [](Program& p) {
             ConcatCase c = plain_concatenation();
             c.crowded = true;
             add_concat(p, c);
         },
         false,
         {"block"}},
        {"two blocks with an accepted node each",
         [](Program& p) {
             add_matmul(p, plain_product());
             add_concat(p, plain_concatenation());
         },
         true,
         {"sequence", "sequence"}},
        {"a refused product before an accepted concatenation",
         [](Program& p) {
             MatMulNode& node = add_matmul(p, plain_product());
             // Here the product's block is at index 0, since no empty block was added before it.
             unrelated_tasklet(p, static_cast<scf::Block&>(p.root().at(0)), node);
             add_concat(p, plain_concatenation());
         },
         true,
         {"block", "sequence"}},
    };
    for (const PassCase& c : cases) {
        for (const bool rocm : {false, true}) {
            const std::string name = c.name + (rocm ? ", ROCm" : ", CUDA");
            Program p;
            c.build(p);
            const std::string before = p.document();
            analysis::AnalysisManager manager(p.builder.subject());
            // The returned flag stands for the whole run: true as soon as one node was expanded,
            // even if another was refused.
            const bool changed =
                rocm ? passes::VisitorPass<passes::RocmExpansion>().run(p.builder, manager, false)
                     : passes::VisitorPass<passes::CudaExpansion>().run(p.builder, manager, false);
            EXPECT_EQ(changed, c.changed) << name;
            if (!changed) {
                EXPECT_EQ(p.document(), before) << name;
            }
            std::vector<std::string> children;
            for (std::size_t i = 0; i < p.root().size(); ++i) {
                // Anything that is not a sequence is labelled "block", which suffices because the
                // builders above add only blocks to the root.
                children.push_back(p.root().at(i).element_type() == ElementType_Sequence ? "sequence"
                                                                                         : "block");
            }
            EXPECT_EQ(children, c.children) << name;
            p.builder.subject().validate();
        }
    }
    EXPECT_EQ(passes::VisitorPass<passes::CudaExpansion>().name(), "CudaExpansion");
    EXPECT_EQ(passes::VisitorPass<passes::RocmExpansion>().name(), "RocmExpansion");
}

}  // namespace
}  // namespace krel::offloading
