// EinsumDetectionPass and EinsumConversion over whole programs: no block, the order in which blocks and
// their tasklets are lifted, a dot product converted by Einsum2Dot and a matrix product by Einsum2Gemm
// with and without a report consumer, and two runs on one program giving the same JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/passes/einsum_detection.h"
#include "krel/passes/visitor_pass.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/transformations/pass_report_consumer.h"

namespace krel::passes::einsum_detection_test {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

// Both files' worth of containers in program() build on these two: 64-bit integers for N and the
// loop variables, doubles for all data.
const types::Scalar kInt(types::PrimitiveType::Int64);
const types::Scalar kDouble(types::PrimitiveType::Double);

// The bound is parsed as an expression, so it may be a name or a number: below("l", "N") gives l <
// N and below("i", "8") gives i < 8.
sym::Condition below(const std::string& v, const std::string& bound) {
    return sym::Lt(sym::symbol(v), sym::parse(bound));
}

// f(N, x, y, A, B, C, out): out[0] += x . y in a loop, C += A . B in three loops, and a block of two
// independent accumulations out[1] += x[0], out[2] += y[0] followed by a block with out[3] += x[1].
std::unique_ptr<StructuredKREL> program() {
    // After detection and conversion the program holds library nodes, and json() can write those
    // only through registered serializers.
    serializer::register_default_serializers();
    builder::StructuredKRELBuilder b("f", FunctionType_CPU);
    b.add_container("N", kInt, true);
    b.add_container("x", types::Pointer(kDouble), true);
    b.add_container("y", types::Pointer(kDouble), true);
    for (const char* name : {"A", "B", "C"}) {
        // Rows of eight doubles give the matrices two indices, and the three loops below run to
        // the same eight, so no access leaves a row.
        b.add_container(name, types::Pointer(types::Array(kDouble, sym::integer(8))), true);
    }
    b.add_container("out", types::Pointer(kDouble), true);
    // The dot product accumulates in this local scalar and not in memory: it is loaded from
    // out[0], updated in the loop over l, and stored back to out[0] afterwards.
    b.add_container("d", kDouble);
    for (const char* name : {"i", "j", "k", "l"}) {
        b.add_container(name, kInt);
    }
    scf::Sequence& root = b.subject().root();
    add_computation(b, root, TaskletCode::assign, "d", "", {{"out", "0"}});
    auto& dot = b.add_for(root, sym::symbol("l"), below("l", "N"), sym::zero(), sym::parse("l + 1"));
    // The inputs of the fused multiply-add are two factors and then the addend, so this is d =
    // x[l] * y[l] + d.
    add_computation(b, dot.root(), TaskletCode::fp_fma, "d", "", {{"x", "l"}, {"y", "l"}, {"d", ""}});
    add_computation(b, root, TaskletCode::assign, "out", "0", {{"d", ""}});
    scf::Sequence* body = &root;
    for (const char* v : {"i", "j", "k"}) {
        // Each pass opens a loop inside the previous one and moves body into it. After the third
        // pass i is outermost, k innermost, and body is where the product block belongs.
        body =
            &b.add_for(*body, sym::symbol(v), below(v, "8"), sym::zero(), sym::parse(std::string(v) + " + 1"))
                 .root();
    }
    scf::Block& product = b.add_block(*body);
    // One iteration computes C[i][j] = A[i][k] * B[k][j] + C[i][j]. Since k is missing from the
    // output indices, it is the index summed over.
    auto& fma = b.add_tasklet(product, TaskletCode::fp_fma, "out", {"in0", "in1", "in2"});
    const auto at = [](const char* first, const char* second) {
        return std::vector<sym::Expression>{sym::symbol(first), sym::symbol(second)};
    };
    b.add_computational_memlet(product, b.add_access(product, "A"), fma, "in0", at("i", "k"));
    b.add_computational_memlet(product, b.add_access(product, "B"), fma, "in1", at("k", "j"));
    b.add_computational_memlet(product, b.add_access(product, "C"), fma, "in2", at("i", "j"));
    // The write goes to an access node of its own, apart from the one that is read, which keeps
    // the block's data flow free of cycles.
    b.add_computational_memlet(product, fma, "out", b.add_access(product, "C"), at("i", "j"));
    scf::Block& two = add_computation(b, root, TaskletCode::fp_add, "out", "1", {{"out", "1"}, {"x", "0"}});
    auto& out2 = b.add_access(two, "out");
    // The second accumulation goes into the block that already holds out[1] += x[0], but with its
    // own access nodes. No edge joins the two, so nothing in the data flow orders them.
    krel::testing::add_tasklet_between(b, two, TaskletCode::fp_add, out2, "2",
                                       {{&b.add_access(two, "out"), "2"}, {&b.add_access(two, "y"), "0"}});
    // This one has a block to itself, later in the sequence, so that the detection test can
    // compare its element id with those of the block before.
    add_computation(b, root, TaskletCode::fp_add, "out", "3", {{"out", "3"}, {"x", "1"}});
    b.subject().validate();
    return b.move();
}

std::string json(const StructuredKREL& function) {
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

// Collects the nodes of one library type from the whole tree under the given node, nested loops
// included. Sorting by element id makes the result independent of the order of the walk.
template <class Node> std::vector<Node*> nodes_of(scf::ControlFlowNode& node) {
    std::vector<Node*> found;
    // The lambda hands itself to for_each_child, so it needs a named std::function that it can
    // capture by reference.
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& current) {
        if (auto* block = dynamic_cast<scf::Block*>(&current)) {
            for (data_flow::LibraryNode* library : block->dataflow().library_nodes()) {
                if (auto* typed = dynamic_cast<Node*>(library)) {
                    found.push_back(typed);
                }
            }
        }
        analysis::for_each_child(current, walk);
    };
    walk(node);
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->element_id() < b->element_id(); });
    return found;
}

// The JSON is compared as well as the return values, since a pass could report no change and still
// have altered the function.
TEST(EinsumDetectionPass, AProgramWithoutBlocksIsLeftAlone) {
    builder::StructuredKRELBuilder b("empty", FunctionType_CPU);
    analysis::AnalysisManager manager(b.subject());
    const std::string before = json(b.subject());
    EXPECT_FALSE(EinsumDetectionPass().run(b, manager, false));
    EXPECT_FALSE(VisitorPass<EinsumConversion>().run(b, manager, false));
    EXPECT_EQ(json(b.subject()), before);
}

TEST(EinsumDetectionPass, LiftsEveryTaskletOfABlockBeforeTheNextAndPromotesEveryLoop) {
    auto function = program();
    builder::StructuredKRELBuilder b(*function);
    analysis::AnalysisManager manager(*function);
    EXPECT_TRUE(EinsumDetectionPass().run(b, manager, false));
    const auto einsums = nodes_of<math::tensor::EinsumNode>(function->root());
    // Five nodes are the dot product, the matrix product and the three single-element
    // accumulations. The assignments that load and store d give none.
    ASSERT_EQ(einsums.size(), 5u);
    std::vector<std::size_t> dims;
    for (const auto* node : einsums) {
        dims.push_back(node->dims().size());
    }
    // The two accumulations of one block were lifted before the block after it: lower ids. The dot and
    // matrix products were promoted last, so theirs are the highest.
    const auto at = [&](const char* index) {
        // Only a node with exactly one output index is considered. The dot product writes the
        // scalar d and the matrix product has two output indices, so "1", "2" and "3" pick out the
        // accumulations into out.
        for (const auto* node : einsums) {
            if (node->out_indices().size() == 1 && node->out_index(0)->__str__() == index) {
                return node->element_id();
            }
        }
        return std::size_t{0};
    };
    EXPECT_LT(at("1"), at("3"));
    EXPECT_LT(at("2"), at("3"));
    std::sort(dims.begin(), dims.end());
    // Each promoted loop adds a dimension: none for the three accumulations, one for the loop over
    // l, and three for i, j and k.
    EXPECT_EQ(dims, (std::vector<std::size_t>{0, 0, 0, 1, 3}));
    // The lifted program offers nothing more to lift or promote, so a repeated run must report no
    // change.
    EXPECT_FALSE(EinsumDetectionPass().run(b, manager, false));
    function->validate();
}

// All three kinds of report go into one counter, so a count of zero rules out each of them.
class CountingConsumer : public PassReportConsumer {
public:
    void report_impossible(const std::string&, const std::string&) override { ++calls; }
    void report_possible(const std::string&) override { ++calls; }
    void report_applied(const std::string&, const nlohmann::json&) override { ++calls; }
    int calls = 0;
};

TEST(EinsumConversion, DotProductsBecomeDotNodesAndMatrixProductsGemmNodes) {
    // The consumer is optional, and a null pointer must lead to the same conversions as a real
    // one.
    for (const bool with_consumer : {false, true}) {
        SCOPED_TRACE(with_consumer);
        auto function = program();
        builder::StructuredKRELBuilder b(*function);
        analysis::AnalysisManager manager(*function);
        ASSERT_TRUE(EinsumDetectionPass().run(b, manager, false));
        CountingConsumer consumer;
        // The visitor is constructed directly here, because its constructor is where the consumer
        // is passed in.
        EinsumConversion conversion(b, manager, with_consumer ? &consumer : nullptr);
        EXPECT_TRUE(conversion.visit());
        // These counts account for all five einsum nodes that detection leaves: one dot, one GEMM
        // and three unchanged.
        EXPECT_EQ(nodes_of<math::blas::DotNode>(function->root()).size(), 1u);
        EXPECT_EQ(nodes_of<math::blas::GEMMNode>(function->root()).size(), 1u);
        // The three dimensionless accumulations stay einsum nodes.
        EXPECT_EQ(nodes_of<math::tensor::EinsumNode>(function->root()).size(), 3u);
        function->validate();
        // The conversions report nothing of their own.
        EXPECT_EQ(consumer.calls, 0);
        // A new visitor meets only the three nodes that neither conversion accepts, so it must
        // report no change.
        EinsumConversion again(b, manager, nullptr);
        EXPECT_FALSE(again.visit());
    }
}

// The program is built anew for each run, so the two texts can differ only if building, detection
// or conversion depends on something unstable, such as the order of pointers.
TEST(EinsumConversion, TwoRunsOnOneProgramGiveTheSameJson) {
    std::vector<std::string> results;
    for (int run = 0; run < 2; ++run) {
        auto function = program();
        builder::StructuredKRELBuilder b(*function);
        analysis::AnalysisManager manager(*function);
        EinsumDetectionPass().run(b, manager, false);
        VisitorPass<EinsumConversion>().run(b, manager, false);
        results.push_back(json(*function));
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace krel::passes::einsum_detection_test
