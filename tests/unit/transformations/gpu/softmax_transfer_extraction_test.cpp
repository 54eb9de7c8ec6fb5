// The CUDA softmax transfer extraction at IR level: the five blocks around the node's block in their
// order, the two device containers (names, storage, the shape's bytes), the node's access nodes on the
// device and its new type; a host container shared by X and Y; every refusal and error leaving the IR's
// JSON as it was; the description; the extraction pass taking the node once and never a ROCm one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/passes/transfer_extraction_passes.h"
#include "krel/targets/gpu/transformations/softmax_transfer_extraction.h"
#include "krel/testing/gpu_library_node_blocks.h"
#include "krel/testing/library_node_block.h"
#include "krel/testing/thrown_message.h"

namespace krel::cuda::softmax_transfer_extraction_test {
namespace {

using krel::testing::block_plan;
using krel::testing::GpuNodeProgram;
using Lines = std::vector<std::string>;
using types::PrimitiveType;

// A reference to the one type the extraction accepts. Nearly every case below sets it, so a
// refusal there has to come from something other than the implementation type.
const StringEnum& kWith = ImplementationType_CUDAWithTransfers;

// Builds the tensor view a memlet carries. Shape, strides and offset are given as text, so a case
// can mix symbols such as "n" with numbers. Strides left empty mean the dense layout of the shape.
std::shared_ptr<const types::IType> view(PrimitiveType type, const std::vector<std::string>& shape,
                                         const std::vector<std::string>& strides = {},
                                         const std::string& offset = "0") {
    return std::make_shared<types::Tensor>(types::Scalar(type), krel::testing::parsed_expressions(shape),
                                           krel::testing::parsed_expressions(strides),
                                           symbolic::parse(offset));
}

// How the operands reach the node: each through an access node of its own, X and Y through one, or Y not
// at all.
enum class Feeds { own, one_access_node, no_y };

// softmax over `shape` and `axes` from x into y (views given, else dense double tensors), alone in a new
// block at the end of the root.
math::tensor::SoftmaxNode&
add_softmax(GpuNodeProgram& p, const StringEnum& type, const std::vector<std::string>& shape,
            const std::vector<std::int64_t>& axes, const std::string& x = "A", const std::string& y = "B",
            std::shared_ptr<const types::IType> x_view = nullptr,
            std::shared_ptr<const types::IType> y_view = nullptr, Feeds feeds = Feeds::own) {
    x_view = x_view ? x_view : view(PrimitiveType::Double, shape);
    y_view = y_view ? y_view : view(PrimitiveType::Double, shape);
    // Each call appends its own block, so the order of the calls is the order of the blocks that
    // block_plan later lists.
    auto& block = p.builder.add_block(p.root());
    auto& node = p.builder.add_library_node<math::tensor::SoftmaxNode>(
        block, DebugInfo(), krel::testing::parsed_expressions(shape), axes, false);
    node.implementation_type() = type;
    auto& x_access = p.builder.add_access(block, x);
    if (feeds != Feeds::no_y) {
        // With one_access_node the name in y is ignored and a single access node feeds both
        // connectors. With own there are two access nodes even when x and y name the same
        // container, a difference that decides between acceptance and refusal.
        auto& y_access = feeds == Feeds::one_access_node ? x_access : p.builder.add_access(block, y);
        // Y is wired as an edge into the node although softmax writes through it: the node
        // receives the address of its output. That is why wiring finds both X and Y among the
        // in-edges.
        p.builder.add_computational_memlet(block, y_access, node, "Y", {}, *y_view);
    }
    p.builder.add_computational_memlet(block, x_access, node, "X", {}, *x_view);
    return node;
}

// Asks first and applies only on a yes, as a pass would. False therefore means that apply was not
// called. The analysis manager is new on each call, so no analysis cached before an earlier change
// can leak in.
bool extract(GpuNodeProgram& p, math::tensor::SoftmaxNode& node) {
    analysis::AnalysisManager manager(p.builder.subject());
    CUDASoftmaxDataTransferExtraction extraction(node);
    if (!extraction.can_be_applied(p.builder, manager)) {
        return false;
    }
    // The node is rewired in place and not replaced, so the caller's reference stays usable
    // afterwards; the tests go on to read its edges and extract it again.
    extraction.apply(p.builder, manager);
    return true;
}

// The container must have an allocation size, because the pointer is dereferenced without a check.
std::string storage_of(GpuNodeProgram& p, const std::string& container) {
    const types::StorageType& storage = p.builder.subject().type(container).storage_type();
    return storage.value() + " " + storage.allocation_size()->__str__();
}

// "connector <- container" for the node's memlets.
Lines wiring(const math::tensor::SoftmaxNode& node) {
    Lines lines;
    for (const data_flow::Memlet& memlet : node.get_parent().in_edges(node)) {
        lines.push_back(memlet.dst_conn() + " <- " +
                        static_cast<const data_flow::AccessNode&>(memlet.src()).data());
    }
    // add_softmax adds Y before X, and the extraction may leave another edge order; sorting makes
    // the comparison independent of both.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(CUDASoftmaxDataTransferExtraction, InputInOutputAllocatedTheNodeInputFreedOutputBackAndFreed) {
    struct Case {
        std::string name;
        std::vector<std::string> shape;
        std::string x, y;
        PrimitiveType element;
        std::string bytes;
    };
    // The bytes are the product of the shape times the element size: 4 * 10 * 4 = 160 for the
    // floats, 3 * 5 * 8 = 120 for the doubles.
    const std::vector<Case> cases{
        {"[n, m] of doubles", {"n", "m"}, "A", "B", PrimitiveType::Double, "8*n*m"},
        {"[4, 10] of floats", {"4", "10"}, "F", "G", PrimitiveType::Float, "160"},
        // One host container through two access nodes: X in from it, Y back into it after X is freed.
        {"X and Y of one container", {"3", "5"}, "A", "A", PrimitiveType::Double, "120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        // The float case needs a second float container for its output. It is added for every
        // case, which does no harm to those that leave it unused.
        p.builder.add_container("G", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        auto& node = add_softmax(p, kWith, c.shape, {-1}, c.x, c.y, view(c.element, c.shape),
                                 view(c.element, c.shape));
        ASSERT_TRUE(extract(p, node));
        // Parsed and printed again so that the expected text has the term order of the symbolic
        // printer, which need not be the order written in the case.
        const std::string bytes = symbolic::parse(c.bytes)->__str__();
        // The order matters: both device buffers exist before the node runs, and Y is copied back
        // only after it. X is only read, so its buffer is freed with no copy and no size, while
        // the output's copy back needs the byte count.
        EXPECT_EQ(block_plan(p.root()),
                  (Lines{"H2D ALLOC hst=" + c.x + " dev=->_cuda_0 size=" + bytes,
                         "NONE ALLOC hst= dev=->_cuda_1 size=" + bytes, "ml::Softmax CUDAWithoutTransfers",
                         "NONE FREE hst= dev=_cuda_0 size=none",
                         "D2H FREE hst=" + c.y + " dev=_cuda_1 size=" + bytes}));
        EXPECT_EQ(storage_of(p, "_cuda_0"), "NV_Generic " + bytes);
        EXPECT_EQ(storage_of(p, "_cuda_1"), "NV_Generic " + bytes);
        EXPECT_EQ(wiring(node), (Lines{"X <- _cuda_0", "Y <- _cuda_1"}));
        p.builder.subject().validate();
        // The node is now the without-transfers one and is not taken again.
        EXPECT_FALSE(extract(p, node));
    }
}

TEST(CUDASoftmaxDataTransferExtraction, RefusalsAndErrorsLeaveTheJsonAsItWas) {
    struct Case {
        std::string name;
        // The lambdas below spell out their reference return type; without it they would deduce a
        // value and return a copy, not the node inside the program.
        std::function<math::tensor::SoftmaxNode&(GpuNodeProgram&)> build;
        // The error of apply called anyway; empty where apply would work on the IR as it is.
        std::string error;
    };
    const std::vector<Case> cases{
        {"another type",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             return add_softmax(p, ImplementationType_CUDAWithoutTransfers, {"4", "10"}, {1});
         },
         ""},
        {"no type",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             return add_softmax(p, data_flow::ImplementationType_NONE, {"4", "10"}, {1});
         },
         ""},
        {"one access node on X and Y",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             // The container pair A and A is accepted in the test above, where each operand has
             // its own access node. Here one access node feeds both.
             return add_softmax(p, kWith, {"4", "10"}, {1}, "A", "A", nullptr, nullptr,
                                Feeds::one_access_node);
         },
         ""},
        {"another node in the block",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             auto& node = add_softmax(p, kWith, {"4", "10"}, {1});
             // The root held no blocks before add_softmax, so index 0 is the node's block. The
             // added access node has no edges; its presence alone causes the refusal.
             p.builder.add_access(static_cast<structured_control_flow::Block&>(p.root().at(0)), "C");
             return node;
         },
         ""},
        {"axes 0 and 2",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             // A single axis is accepted elsewhere in these tests, both the last (-1) and the
             // first (0). This one has two axes with an unlisted one between them.
             return add_softmax(p, kWith, {"2", "3", "5"}, {0, 2});
         },
         ""},
        {"a transposed X",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             // Strides 1 and 4 put element (1, 2) at 1 + 2 * 4 = 9, where the dense layout has it
             // at 1 * 10 + 2 = 12. Copying the bytes unchanged would not give the dense order.
             return add_softmax(p, kWith, {"4", "10"}, {1}, "A", "B",
                                view(PrimitiveType::Double, {"4", "10"}, {"1", "4"}));
         },
         ""},
        {"Y past its container's start",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             // With offset 2 the 40 elements occupy positions 2 to 41, but a buffer of the shape's
             // 320 bytes ends at position 39.
             return add_softmax(p, kWith, {"4", "10"}, {1}, "A", "B", nullptr,
                                view(PrimitiveType::Double, {"4", "10"}, {}, "2"));
         },
         ""},
        {"no memlet into Y",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             return add_softmax(p, kWith, {"4", "10"}, {1}, "A", "", nullptr, nullptr, Feeds::no_y);
         },
         "CUDASoftmaxDataTransferExtraction: Softmax node is missing X or Y connector"},
        {"X and Y of different element types",
         [](GpuNodeProgram& p) -> math::tensor::SoftmaxNode& {
             // Only X gets a float view; Y falls back to the default double one.
             return add_softmax(p, kWith, {"4", "10"}, {1}, "F", "B",
                                view(PrimitiveType::Float, {"4", "10"}));
         },
         "TensorNode: All input memlets must have the same primitive type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        auto& node = c.build(p);
        const std::string before = p.document();
        EXPECT_FALSE(extract(p, node));
        EXPECT_EQ(p.document(), before);
        if (!c.error.empty()) {
            analysis::AnalysisManager manager(p.builder.subject());
            // Skips can_be_applied on purpose: apply has to detect these errors by itself, and do
            // so before its first change to the IR, or the JSON comparison below fails.
            const std::string message = krel::testing::thrown_message<InvalidKRELException>(
                [&] { CUDASoftmaxDataTransferExtraction(node).apply(p.builder, manager); });
            // Looks for the text anywhere in the message, so a prefix or suffix added by the
            // exception does not matter.
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            EXPECT_EQ(p.document(), before);
        }
    }
}

TEST(CUDASoftmaxDataTransferExtraction, DescriptionHasTheSoftmaxKeyAndNoParameters) {
    GpuNodeProgram p;
    auto& node = add_softmax(p, kWith, {"4", "10"}, {1});
    nlohmann::json j;
    CUDASoftmaxDataTransferExtraction(node).to_json(j);
    // Compares the whole object, so an extra key fails as well as a missing one. The ids are read
    // from the node because the builder assigns them.
    EXPECT_EQ(j,
              (nlohmann::json{{"transformation_type", "CUDASoftmaxDataTransferExtraction"},
                              {"subgraph", {{"0", {{"element_id", node.element_id()}, {"type", "unknown"}}}}},
                              {"softmax_node_element_id", node.element_id()}}));
}

TEST(CUDASoftmaxDataTransferExtraction, TheCUDAPassTakesEachNodeOnceAndTheROCmPassNone) {
    GpuNodeProgram p;
    add_softmax(p, kWith, {"4", "10"}, {1});
    // Reads B and writes A, the reverse of the first node, so the pass must handle a second node
    // whose input is the first one's output.
    add_softmax(p, kWith, {"n", "m"}, {0}, "B", "A");
    add_softmax(p, rocm::ImplementationType_ROCMWithTransfers, {"4", "10"}, {1});
    analysis::AnalysisManager manager(p.builder.subject());
    // Taken before either pass runs, so the ROCm pass is checked against an untouched program that
    // includes a node of its own type.
    const std::string before = p.document();
    EXPECT_FALSE(rocm::RocmLibraryNodeTransferExtractionPass().run(p.builder, manager, false));
    EXPECT_EQ(p.document(), before);
    EXPECT_TRUE(CudaLibraryNodeTransferExtractionPass().run(p.builder, manager, false));
    Lines kinds;
    for (const std::string& line : block_plan(p.root())) {
        // Keeps only the kind of each block, since container names and sizes differ between the
        // two nodes: "H2D ALLOC hst=A ..." becomes "H2D ALLOC". A softmax line has no " hst=", so
        // find gives npos and substr keeps the line whole.
        kinds.push_back(line.substr(0, line.find(" hst=")));
    }
    const Lines extracted{"H2D ALLOC", "NONE ALLOC", "ml::Softmax CUDAWithoutTransfers", "NONE FREE",
                          "D2H FREE"};
    Lines expected = extracted;
    // Two CUDA nodes give five blocks each, in the order of the nodes, followed by the ROCm block
    // as it was: eleven in all.
    expected.insert(expected.end(), extracted.begin(), extracted.end());
    expected.push_back("ml::Softmax ROCMWithTransfers");
    EXPECT_EQ(kinds, expected);
    p.builder.subject().validate();
    const std::string after = p.document();
    // The first run left both CUDA nodes as CUDAWithoutTransfers, so a second finds nothing to
    // take and must report no change.
    EXPECT_FALSE(CudaLibraryNodeTransferExtractionPass().run(p.builder, manager, false));
    EXPECT_EQ(p.document(), after);
}

}  // namespace
}  // namespace krel::cuda::softmax_transfer_extraction_test
