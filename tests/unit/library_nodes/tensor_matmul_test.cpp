// The matrix-multiplication node without a compiler: construction, counts and texts, the stride
// predicates, validation with the batch and output checks, the lowering's refusals (each before anything
// changes), the structure the lowering builds (maps, references and the GEMM's parameters per layout),
// and the JSON forms with their readers' refusals.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "blas_fixture.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::matmul {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using symbolic::parse;

const PrimitiveType f = PrimitiveType::Float;

std::vector<symbolic::Expression> parsed(std::initializer_list<const char*> texts) {
    std::vector<symbolic::Expression> result;
    for (const char* text : texts) {
        result.push_back(parse(text));
    }
    return result;
}

// Omitted strides are handed over as an empty list, which TensorLayout completes to dense
// row-major ones: the shape M, K prints with strides [K, 1]. The tests rely on this for every
// layout written with a shape only.
TensorLayout layout(std::initializer_list<const char*> shape, std::initializer_list<const char*> strides = {},
                    const char* offset = "0") {
    return TensorLayout(parsed(shape), parsed(strides), parse(offset));
}

// A function whose symbols M, K, N are Int64 arguments, besides the fixture's buffers.
struct MatMulFunction : TensorFunction {
    MatMulFunction() {
        for (const char* name : {"M", "K", "N"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
    }
    // A block with the node; each operand is fed from the container of its name (a pointer to `type`,
    // one type per function) with the tensor type of its layout, Y's given or else dense: [batch..., M, N]
    // with A's batch axes (the cases that rely on the default give A every batch axis).
    MatMulNode& add(const TensorLayout& a, const TensorLayout& b, PrimitiveType type = f,
                    std::optional<TensorLayout> y = std::nullopt,
                    PrimitiveType quantization = PrimitiveType::Void) {
        const types::Scalar element(type);
        // The default copies the shape of A and puts the last extent of B in place of its own: A
        // [2, 3, M, K] and B [3, K, N] give Y [2, 3, M, N]. A batch axis that only B has would be
        // lost, so such a case must pass its own Y.
        if (!y) {
            std::vector<symbolic::Expression> shape = a.shape();
            // An A with one axis keeps its shape, so the call goes on to the node's own complaint
            // about the rank.
            if (shape.size() >= 2) {
                shape.back() = b.shape().back();
            }
            y = TensorLayout(shape, {}, symbolic::zero());
        }
        // The first call creates the three pointer arguments and later calls reuse them, so
        // several nodes in one function share A, B and Y.
        if (!function().exists("A")) {
            for (const char* name : {"A", "B", "Y"}) {
                builder.add_container(name, types::Pointer(element), true);
            }
        }
        // Each operand layout is passed twice, in the tensor type of its memlet and as a parameter
        // of the node. Y has only the memlet, so a check of the output's shape has to look there.
        // The lowering test later finds the file name mm.py again on the GEMM.
        return krel::testing::add_library_node_block<MatMulNode>(
            builder, root(),
            {{"Y", "Y", shared_type(types::Tensor(element, *y))},
             {"A", "A", shared_type(types::Tensor(element, a))},
             {"B", "B", shared_type(types::Tensor(element, b))}},
            DebugInfo("mm.py", "f", 3, 1, 3, 20), a, b, quantization, data_flow::ImplementationType_NONE);
    }
};

TEST(MatMulNode, CountsPrintsAndComparesAsItsLayoutsSay) {
    MatMulFunction t;
    struct Case {
        TensorLayout a, b;
        std::string flop, failure;
    };
    // The number in the message counts axes from the innermost end, starting at 0 for the columns,
    // so 2 is the batch axis next to the matrix.
    const std::string mismatch = "Batch dimension 2 mismatch between A and B. A has ";
    // The expected count is M*N*K multiplications plus M*N*(K - 1) additions, times the number of
    // matrices: 2 by 2 gives 8 + 4 = 12. In the fourth case the batch is 2 * 3 = 6 although B has
    // only the 3. The last row shows that an extent of 1 is not stretched to 4.
    const std::vector<Case> cases{
        {layout({"2", "2"}), layout({"2", "2"}), "12", ""},
        {layout({"M", "K"}), layout({"K", "N"}), "M*N*K + M*N*(K - 1)", ""},
        {layout({"4", "M", "K"}), layout({"K", "N"}), "4*(M*N*K + M*N*(K - 1))", ""},
        {layout({"2", "3", "M", "K"}), layout({"3", "K", "N"}), "6*(M*N*K + M*N*(K - 1))", ""},
        {layout({"3", "M", "K"}), layout({"4", "K", "N"}), "", mismatch + "3, B has 4"},
        {layout({"1", "M", "K"}), layout({"4", "K", "N"}), "", mismatch + "1, B has 4"},
    };
    for (const Case& c : cases) {
        // A mismatched pair gets the layout of A as a placeholder for Y, which is enough because
        // the function is never validated here and the count is refused over A and B alone.
        MatMulNode& node = t.add(c.a, c.b, f, c.failure.empty() ? std::nullopt : std::optional(c.a));
        if (!c.failure.empty()) {
            EXPECT_EQ(failure_of([&] { node.flop(); }), c.failure);
            continue;
        }
        // Both sides are expanded first because the comparison looks at the form of an expression:
        // a factored 6*(...) and its multiplied-out equal would otherwise count as different.
        EXPECT_TRUE(symbolic::eq(symbolic::expand(node.flop()), symbolic::expand(parse(c.flop))))
            << node.flop()->__str__() << " for " << c.flop;
    }

    MatMulNode& node = t.add(layout({"M", "K"}), layout({"K", "N"}));
    EXPECT_EQ(node.toStr(),
              "MatMul(Void, A: {shape=[M, K], strides=[K, 1]}, B: {shape=[K, N], strides=[N, 1]})");
    // An offset is printed only when it is not zero, which is why the text above has no off= part.
    MatMulNode& shifted = t.add(layout({"M", "K"}, {}, "8"), layout({"K", "N"}));
    EXPECT_NE(shifted.toStr().find("A: {shape=[M, K], strides=[K, 1], off=8}"), std::string::npos);
    EXPECT_TRUE(symbolic::eq(node.m(), parse("M")));
    EXPECT_TRUE(symbolic::eq(node.n(), parse("N")));
    EXPECT_TRUE(symbolic::eq(node.k(), parse("K")));
    std::vector<std::string> names;
    for (const symbolic::Symbol& symbol : node.symbols()) {
        names.push_back(symbol->__str__());
    }
    // K occurs in both layouts but is reported once.
    EXPECT_EQ(names, (std::vector<std::string>{"K", "M", "N"}));
    // Replacing a symbol rewrites the layouts the node holds. M occurs only in A, so m() changes
    // while the layout of B has to come out equal to what it was.
    node.replace(parse("M"), parse("64"));
    EXPECT_TRUE(symbolic::eq(node.m(), parse("64")));
    EXPECT_EQ(node.layout_b(), layout({"K", "N"}));

    const data_flow::DataFlowGraph& graph = node.get_parent();
    // Each row is the fixed type, the result type and the type shared by everything, over Float
    // operands. A fixed Void means the type is taken from the data, giving Float. A fixed Double
    // decides the result but no longer agrees with the operands, so there is no uniform type.
    const std::vector<std::tuple<PrimitiveType, PrimitiveType, std::optional<PrimitiveType>>> quantizations{
        {PrimitiveType::Void, f, f}, {PrimitiveType::Double, PrimitiveType::Double, std::nullopt}, {f, f, f}};
    for (const auto& [fixed, quantization, uniform] : quantizations) {
        node.set_fixed_quantization(fixed);
        EXPECT_EQ(node.quantization(graph), quantization);
        EXPECT_EQ(node.uniform_quantization(graph), uniform);
    }
    // The value 40 names no element type, and printing is where that is noticed, not the setter.
    // Void is put back right after, since the clone below is compared against it.
    node.set_fixed_quantization(static_cast<PrimitiveType>(40));
    EXPECT_EQ(failure_of([&] { node.toStr(); }), "Invalid primitive type");
    node.set_fixed_quantization(PrimitiveType::Void);
    auto& block = *dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    const auto clone = node.clone(99, nullptr, block.dataflow());
    EXPECT_EQ(dynamic_cast<MatMulNode&>(*clone).layout_a(), node.layout_a());
    EXPECT_EQ(dynamic_cast<MatMulNode&>(*clone).fixed_quantization(), PrimitiveType::Void);

    // The rank is checked while the node is being added, so these two refusals appear without any
    // call to validate().
    EXPECT_EQ(failure_of([&] {
                  t.add(layout({"K"}), layout({"K", "N"}));
              }),
              "MatMulNode: Input A must have at least 2 dimensions");
    EXPECT_EQ(failure_of([&] {
                  t.add(layout({"M", "K"}), layout({"K"}));
              }),
              "MatMulNode: Input B must have at least 2 dimensions");
}

TEST(MatMulNode, StridePredicatesAndTheInnermostStride) {
    const auto ints = [](std::initializer_list<long> values) {
        std::vector<symbolic::Expression> result;
        for (const long value : values) {
            result.push_back(symbolic::integer(value));
        }
        return result;
    };
    // Basic strides are the products of the extents further in, so {2, 3} needs {3, 1}. Transposed
    // strides are those of the matrix stored with its last two axes exchanged: {2, 3} is stored as
    // 3 rows of 2, which gives {1, 2}.
    EXPECT_TRUE(MatMulNode::has_basic_strides(ints({2, 3}), ints({3, 1})));
    EXPECT_FALSE(MatMulNode::has_basic_strides(ints({2, 3}), ints({1, 2})));
    EXPECT_TRUE(MatMulNode::has_transposed_strides(ints({2, 3}), ints({1, 2})));
    EXPECT_FALSE(MatMulNode::has_transposed_strides(ints({2, 3}), ints({3, 1})));
    // The batch stride stays the size of a whole matrix, m*k, and only the last two strides change
    // their roles; symbolic extents are compared as expressions.
    EXPECT_TRUE(MatMulNode::has_transposed_strides(parsed({"b", "m", "k"}), parsed({"m*k", "1", "m"})));
    // Lists of unequal length, a shape with one axis and missing strides are answered with false
    // and not with an exception, so a caller may ask before it has checked ranks.
    EXPECT_FALSE(MatMulNode::has_basic_strides(ints({2, 3, 4}), ints({4, 1})));
    EXPECT_FALSE(MatMulNode::has_transposed_strides(ints({2, 3, 4}), ints({4, 1})));
    EXPECT_FALSE(MatMulNode::has_transposed_strides(ints({3}), ints({1})));
    EXPECT_FALSE(MatMulNode::has_transposed_strides(ints({2, 3}), ints({})));
    const TensorLayout strided(ints({2, 3, 4}), ints({12, 4, 1}), symbolic::zero());
    // The argument counts from the innermost axis: 0 gives the last stride, 1 the one before it.
    // An index equal to the number of axes is already out of range.
    EXPECT_EQ(strided.get_stride_innermost(0)->__str__(), "1");
    EXPECT_EQ(strided.get_stride_innermost(1)->__str__(), "4");
    EXPECT_THROW(strided.get_stride_innermost(3), std::out_of_range);
}

// Each refusal is tried in a function of its own, through expect_refusal, which receives the
// function, the node and the message. An empty message marks the layouts that have to be accepted.
TEST(MatMulNode, ValidationAndTheLoweringRefuseMismatchesBeforeAnythingChanges) {
    serializer::register_default_serializers();
    struct Case {
        std::string name;
        TensorLayout a, b;
        std::optional<TensorLayout> y;
        std::string failure;
    };
    // Y may have rows further apart than they are long, such as stride 7 for 3 columns, but not
    // closer: with stride 2, row 1 would begin on the last element of row 0. Batch extents must be
    // equal, with 1 getting no special treatment, and Y must carry every batch axis of the
    // operands.
    const std::vector<Case> cases{
        {"2-D", layout({"4", "5"}), layout({"5", "3"}), std::nullopt, ""},
        {"Y a row-major view of wider rows", layout({"4", "5"}), layout({"5", "3"}),
         layout({"4", "3"}, {"7", "1"}, "2"), ""},
        {"K", layout({"4", "5"}), layout({"6", "3"}), layout({"4", "3"}),
         "MatMulNode: K dimension mismatch. A has K=5, B has K=6"},
        {"3 against 4", layout({"3", "4", "5"}), layout({"4", "5", "3"}), layout({"3", "4", "3"}),
         "Batch dimension 2 mismatch between A and B. A has 3, B has 4"},
        {"1 against 4", layout({"1", "4", "5"}), layout({"4", "5", "3"}), layout({"4", "4", "3"}),
         "Batch dimension 2 mismatch between A and B. A has 1, B has 4"},
        {"outer batch 2 against 1", layout({"2", "3", "4", "5"}), layout({"1", "3", "5", "3"}),
         layout({"2", "3", "4", "3"}), "Batch dimension 3 mismatch between A and B. A has 2, B has 1"},
        {"Y without the batch", layout({"2", "4", "5"}), layout({"5", "3"}), layout({"4", "3"}),
         "output tensor shape must match node shape dims: Given: 2 Required: 3"},
        {"Y of another extent", layout({"4", "5"}), layout({"5", "3"}), layout({"4", "2"}),
         "output tensor shape must match shape: Given: 2 Expected shape: 3"},
        {"Y transposed", layout({"4", "5"}), layout({"5", "3"}), layout({"4", "3"}, {"1", "4"}),
         "MatMulNode: Y must hold row-major matrices but got: {shape=[4, 3], strides=[1, 4]}"},
        {"Y rows overlapping", layout({"4", "5"}), layout({"5", "3"}), layout({"4", "3"}, {"2", "1"}),
         "MatMulNode: Y must hold row-major matrices but got: {shape=[4, 3], strides=[2, 1]}"},
    };
    for (const Case& c : cases) {
        MatMulFunction t;
        MatMulNode& node = t.add(c.a, c.b, f, c.y);
        expect_refusal(t, node, c.failure, c.name);
    }
    // The wiring, as the Part words it.
    MatMulFunction t;
    // A valid node is broken twice, first with an edge too many and then with an edge too few.
    MatMulNode& node = t.add(layout({"4", "5"}), layout({"5", "3"}));
    auto& block = *dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    auto& extra = t.builder.add_access(block, "F");
    // Y is passed in as a pointer and written through it, so even the result is an input connector
    // and any outgoing edge is wrong.
    t.builder.add_computational_memlet(block, node, "Y", extra, {}, *krel::testing::tensor_view(f, {4, 3}));
    EXPECT_NE(failure_of([&] { t.function().validate(); }).find("MatMulNode: Expected no outputs"),
              std::string::npos);
    // The surplus output has to go first, so that the next message can only come from the missing
    // input.
    t.builder.remove_memlet(block, *block.dataflow().out_edges(node).begin());
    // The edges are looked up in connector order, so input_B finds the edge of B regardless of the
    // order in which the memlets were added.
    t.builder.remove_memlet(block, *block.dataflow().in_edges_by_connector(node)[MatMulNode::input_B]);
    EXPECT_NE(
        failure_of([&] { t.function().validate(); }).find("MatMulNode: Expected exactly 3 inputs (Y, A, B)"),
        std::string::npos);
    // With B unconnected the expansion may decline or fail, but must not report success.
    EXPECT_NE(expand(t, node), std::optional<bool>(true));
}

// The lowering turns a node down in two ways: an element type it has no GEMM for makes it decline
// without an exception, while an operand layout it cannot describe to GEMM makes it throw. In both
// the serialized function must be the same before and after.
TEST(MatMulNode, TheLoweringDeclinesElementTypesWithoutGEMMAndOperandsOfOtherLayouts) {
    serializer::register_default_serializers();
    struct Case {
        std::string name;
        PrimitiveType type, quantization;
        TensorLayout a;
        std::string failure;  // empty: unable()
    };
    // For shape {4, 5} the accepted strides are {5, 1} and, transposed, {1, 4}. {10, 2} skips
    // every second element and {0, 1} repeats one row, and neither matches. The Double row has
    // supported types on both sides, but the fixed result type differs from that of the operands.
    const std::vector<Case> cases{
        {"Int32", PrimitiveType::Int32, PrimitiveType::Void, layout({"4", "5"}), ""},
        {"BFloat", PrimitiveType::BFloat, PrimitiveType::Void, layout({"4", "5"}), ""},
        {"Double result of float data", f, PrimitiveType::Double, layout({"4", "5"}), ""},
        {"every other element", f, PrimitiveType::Void, layout({"4", "5"}, {"10", "2"}),
         "A must be in c-order but got: TLayout(shape=[4,5,], strides=[10,2,])"},
        {"broadcast rows", f, PrimitiveType::Void, layout({"4", "5"}, {"0", "1"}),
         "A must be in c-order but got: TLayout(shape=[4,5,], strides=[0,1,])"},
    };
    for (const Case& c : cases) {
        MatMulFunction t;
        MatMulNode& node = t.add(c.a, layout({"5", "3"}), c.type, std::nullopt, c.quantization);
        const std::string before = document_of(t);
        // Stays empty when expand throws. The message tells the two outcomes apart: it is empty
        // for a decline and filled for a thrown refusal.
        std::optional<bool> result;
        const std::string message = failure_of([&] { result = expand(t, node); });
        if (c.failure.empty()) {
            EXPECT_EQ(message, "") << c.name;
            EXPECT_NE(result, std::optional<bool>(true)) << c.name;
        } else {
            EXPECT_EQ(message, c.failure) << c.name;
        }
        EXPECT_EQ(document_of(t), before) << c.name;
    }
    // B is classified after A, with its own name.
    MatMulFunction t;
    // A is dense here, so its check passes and the one for B is reached; B would need strides {3,
    // 1} or {1, 5}.
    MatMulNode& node = t.add(layout({"4", "5"}), layout({"5", "3"}, {"6", "2"}));
    EXPECT_EQ(failure_of([&] { expand(t, node); }),
              "B must be in c-order but got: TLayout(shape=[5,3,], strides=[6,2,])");
}

// What one lowering built: the batch maps, the reference block and the GEMM block below them.
struct Lowered {
    // Outermost map first, and empty for a product without batch axes. The three pointers below
    // stay null when the expected block or node is not found, so a caller has to check them before
    // use.
    std::vector<scf::Map*> maps;
    scf::Block* references = nullptr;
    scf::Block* product = nullptr;
    blas::GEMMNode* gemm = nullptr;
};

// Expects the expansion at position `at` of the root, as a sequence; the cast to a reference
// throws if anything else is there.
Lowered lowered(MatMulFunction& t, std::size_t at) {
    Lowered result;
    scf::Sequence* current = &dynamic_cast<scf::Sequence&>(t.root().at(at));
    // Goes down as long as a map is the only child. The innermost sequence has two children, so
    // the loop ends there, and with no batch it ends at once.
    while (current->size() == 1 && dynamic_cast<scf::Map*>(&current->at(0)) != nullptr) {
        result.maps.push_back(dynamic_cast<scf::Map*>(&current->at(0)));
        current = &result.maps.back()->root();
    }
    EXPECT_EQ(current->size(), 2u);
    // The order of the two blocks matters: the first sets the _ref pointers that the GEMM in the
    // second one reads.
    result.references = dynamic_cast<scf::Block*>(&current->at(0));
    result.product = dynamic_cast<scf::Block*>(&current->at(1));
    if (result.product != nullptr) {
        for (data_flow::LibraryNode* node : result.product->dataflow().library_nodes()) {
            result.gemm = dynamic_cast<blas::GEMMNode*>(node);
        }
    }
    return result;
}

TEST(MatMulExpansion, BuildsBatchMapsReferencesAndOneGEMMPerLayout) {
    serializer::register_default_serializers();
    struct Case {
        std::string name;
        TensorLayout a, b;
        std::optional<TensorLayout> y;
        PrimitiveType type;
        std::vector<std::string> bounds;
        std::vector<std::string> references;  // the reference memlets, sorted
        std::string gemm;                     // its toStr
    };
    const std::string fp = "Pointer(Scalar(Float))";
    // After the two transposition letters the GEMM text lists M, N, K and then the row distances
    // of A, B and Y. A with strides {1, M} becomes T with distance M, B with {1, K} becomes T with
    // K, and a Y with strides {2*N, 1} ends in 2*N. Reference offsets are the layout's own offset
    // plus batch index times batch stride, and an operand without a batch axis lacks that index:
    // in the fourth case B has only _b1, giving 7 + K*N*_b1.
    const std::vector<Case> cases{
        {"2-D",
         layout({"M", "K"}, {}, "5"),
         layout({"K", "N"}),
         std::nullopt,
         f,
         {},
         {"A -> A_ref0 [5] : " + fp, "B -> B_ref0 [0] : " + fp, "Y -> Y_ref0 [0] : " + fp},
         "GEMM(s, RowM, NN, M, N, K, K, N, N)"},
        {"A transposed through its strides",
         layout({"M", "K"}, {"1", "M"}),
         layout({"K", "N"}),
         std::nullopt,
         f,
         {},
         {"A -> A_ref0 [0] : " + fp, "B -> B_ref0 [0] : " + fp, "Y -> Y_ref0 [0] : " + fp},
         "GEMM(s, RowM, TN, M, N, K, M, N, N)"},
        {"batch on A only",
         layout({"2", "M", "K"}),
         layout({"K", "N"}, {"1", "K"}),
         std::nullopt,
         f,
         {"_b0 < 2"},
         {"A -> A_ref0 [K*M*_b0] : " + fp, "B -> B_ref0 [0] : " + fp, "Y -> Y_ref0 [M*N*_b0] : " + fp},
         "GEMM(s, RowM, NT, M, N, K, K, K, N)"},
        {"batch on both, B has the inner one",
         layout({"3", "4", "M", "K"}),
         layout({"4", "K", "N"}, {}, "7"),
         std::nullopt,
         f,
         {"_b0 < 3", "_b1 < 4"},
         {"A -> A_ref0 [4*K*M*_b0 + K*M*_b1] : " + fp, "B -> B_ref0 [7 + K*N*_b1] : " + fp,
          "Y -> Y_ref0 [4*M*N*_b0 + M*N*_b1] : " + fp},
         "GEMM(s, RowM, NN, M, N, K, K, N, N)"},
        {"batch on B only, Y a strided view",
         layout({"4", "M", "K"}),
         layout({"3", "4", "K", "N"}),
         layout({"3", "4", "M", "N"}, {"100", "20", "N", "1"}, "9"),
         f,
         {"_b0 < 3", "_b1 < 4"},
         {"A -> A_ref0 [K*M*_b1] : " + fp, "B -> B_ref0 [4*K*N*_b0 + K*N*_b1] : " + fp,
          "Y -> Y_ref0 [9 + 100*_b0 + 20*_b1] : " + fp},
         "GEMM(s, RowM, NN, M, N, K, K, N, N)"},
        {"double",
         layout({"M", "K"}),
         layout({"K", "N"}),
         layout({"M", "N"}, {"2*N", "1"}),
         PrimitiveType::Double,
         {},
         {"A -> A_ref0 [0] : Pointer(Scalar(Double))", "B -> B_ref0 [0] : Pointer(Scalar(Double))",
          "Y -> Y_ref0 [0] : Pointer(Scalar(Double))"},
         "GEMM(d, RowM, NN, M, N, K, K, N, 2*N)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new function for each case lets the generated names start again at _b0 and A_ref0,
        // which the expected texts depend on.
        MatMulFunction t;
        MatMulNode& node = t.add(c.a, c.b, c.type, c.y);
        t.function().validate();
        // Stops the test on failure, because lowered() can only walk a tree that the expansion has
        // built.
        ASSERT_EQ(expand(t, node), std::optional<bool>(true));
        const Lowered l = lowered(t, 0);
        std::vector<std::string> bounds;
        for (const scf::Map* map : l.maps) {
            // The induction variable's name is part of the condition text, so this checks both the
            // naming and the bound, outermost axis first.
            bounds.push_back(map->condition()->__str__());
            EXPECT_EQ(map->schedule_type().value(), "SEQUENTIAL");
            EXPECT_EQ(t.function().type(map->indvar()->get_name()).print(), "Scalar(UInt64)");
        }
        EXPECT_EQ(bounds, c.bounds);
        ASSERT_NE(l.references, nullptr);
        ASSERT_NE(l.gemm, nullptr);
        // The expected memlets are sorted so that the order in which the lowering added them does
        // not count.
        EXPECT_EQ(memlets_of(*l.references), sorted(c.references));
        EXPECT_EQ(l.gemm->toStr(), c.gemm);
        EXPECT_EQ(l.gemm->implementation_type(), blas::ImplementationType_BLAS);
        EXPECT_EQ(l.gemm->debug_info().filename(), "mm.py");
        const std::string scalar = types::Scalar(c.type).print();
        const std::string pointer = types::Pointer(types::Scalar(c.type)).print();
        // BLAS computes C = alpha * A * B + beta * C. Alpha 1 and beta 0 make the product replace
        // what Y held and not add to it. The pointers arrive without an offset, as the reference
        // block has already applied it.
        EXPECT_EQ(memlets_of(*l.product),
                  sorted({"'0.0' -> GEMM.__beta [] : " + scalar, "'1.0' -> GEMM.__alpha [] : " + scalar,
                          "A_ref0 -> GEMM.__A [] : " + pointer, "B_ref0 -> GEMM.__B [] : " + pointer,
                          "Y_ref0 -> GEMM.__C [] : " + pointer}));
        // The container itself is an untyped pointer; the element type is supplied by the memlets
        // on either side of it.
        EXPECT_EQ(t.function().type("A_ref0").print(), "Pointer(Scalar(Void))");
        t.function().validate();
    }
    // Names in use make find_new_name count on; a Half product asks for the 'h' GEMM.
    MatMulFunction t;
    // Only the names taken here move on, to _b1 and A_ref1, while B_ref0 and Y_ref0 are still
    // free. The batch steps are whole matrices: 4 * 5 = 20 elements for A and 4 * 3 = 12 for Y.
    t.builder.add_container("_b0", types::Scalar(PrimitiveType::UInt64));
    t.builder.add_container("A_ref0", types::Pointer(types::Scalar(PrimitiveType::Void)));
    MatMulNode& half = t.add(layout({"2", "4", "5"}), layout({"5", "3"}), PrimitiveType::Half);
    ASSERT_EQ(expand(t, half), std::optional<bool>(true));
    const Lowered l = lowered(t, 0);
    ASSERT_EQ(l.maps.size(), 1u);
    EXPECT_EQ(l.maps[0]->condition()->__str__(), "_b1 < 2");
    EXPECT_EQ(memlets_of(*l.references), sorted({"A -> A_ref1 [20*_b1] : Pointer(Scalar(Half))",
                                                 "B -> B_ref0 [0] : Pointer(Scalar(Half))",
                                                 "Y -> Y_ref0 [12*_b1] : Pointer(Scalar(Half))"}));
    ASSERT_NE(l.gemm, nullptr);
    EXPECT_EQ(l.gemm->toStr(), "GEMM(h, RowM, NN, 4, 3, 5, 5, 3, 3)");
}

TEST(MatMulSerializer, RoundTripsReadsTheLegacyFormAndRefusesMissingKeys) {
    serializer::register_default_serializers();
    MatMulFunction t;
    auto& block = t.builder.add_block(t.root());
    // The nodes are added without memlets, which is enough here since only their own parameters
    // are written and read back. The first has a batch, transposed strides and an offset, the
    // second a fixed result type.
    t.builder.add_library_node<MatMulNode>(
        block, DebugInfo("m.py", "f", 1, 2, 1, 9), layout({"2", "M", "K"}, {"M*K", "1", "M"}, "3"),
        layout({"K", "N"}), PrimitiveType::Void, data_flow::ImplementationType_NONE);
    t.builder.add_library_node<MatMulNode>(block, DebugInfo(), layout({"M", "K"}), layout({"K", "N"}),
                                           PrimitiveType::Double, data_flow::ImplementationType_NONE);
    const std::vector<nlohmann::json> objects = round_tripped_library_nodes(t);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["code"], "ml::MatMul");
    // The stride given as M*K comes back as K*M, because the symbolic library puts factors into an
    // order of its own.
    EXPECT_EQ(objects[0]["layout_a"]["strides"], nlohmann::json({"K*M", "1", "M"}));
    EXPECT_EQ(objects[0]["layout_a"]["offset"], "3");
    EXPECT_EQ(objects[0]["result_quant"], 0);
    EXPECT_EQ(objects[1]["result_quant"], static_cast<int>(PrimitiveType::Double));

    // Returns the printed layouts and type when reading works and the error text when it does not,
    // so one helper serves the accepted and the refused objects.
    const auto read_one = [](const nlohmann::json& object) -> std::string {
        MatMulFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        std::string text;
        const std::string message = failure_of([&] {
            const auto& node = dynamic_cast<const MatMulNode&>(
                MatMulNodeSerializer().deserialize(object, fresh.builder, target));
            std::ostringstream layouts;
            layouts << node.layout_a() << " " << node.layout_b() << " "
                    << types::primitive_type_to_string(node.fixed_quantization());
            text = layouts.str();
        });
        if (!message.empty()) {
            // A refused object must leave the block empty: whatever is wrong has to be found
            // before a node is inserted.
            EXPECT_EQ(target.dataflow().nodes().size(), 0u) << object.dump();
            return message;
        }
        return text;
    };
    // The older form has flat keys for each operand and no nested layouts. Starting from the
    // object with the Double type shows the default: once result_quant is gone, the node reads as
    // Void. Missing strides become dense ones and a missing offset becomes zero.
    nlohmann::json legacy = objects[1];
    legacy.erase("layout_a");
    legacy.erase("layout_b");
    legacy.erase("result_quant");
    legacy["shape_a"] = {"M", "K"};
    legacy["shape_b"] = {"K", "N"};
    EXPECT_EQ(read_one(legacy), "{shape=[M, K], strides=[K, 1]} {shape=[K, N], strides=[N, 1]} Void");
    // Strides for A and an offset for B alone show that each optional key is read by itself, with
    // the others still taking their defaults.
    nlohmann::json strided = legacy;
    strided["strides_a"] = {"1", "M"};
    strided["offset_b"] = "2*N";
    EXPECT_EQ(read_one(strided),
              "{shape=[M, K], strides=[1, M]} {shape=[K, N], strides=[N, 1], off=2*N} Void");

    // Only a fragment of each message is compared, often just the name of the offending key. The
    // inputs cover absent keys, a well-formed layout with too few axes, a number that is no
    // element type, numbers where expression texts are required, one stride for two axes, and the
    // code of another node.
    const std::vector<std::pair<nlohmann::json, std::string>> refusals{
        {json_without(objects[0], "layout_b"), "layout_b"},
        {json_with(objects[0], "layout_a", {{"shape", {"M", "K"}}}), "strides"},
        {json_with(objects[0], "layout_a", {{"shape", {"K"}}, {"strides", {"1"}}, {"offset", "0"}}),
         "MatMulNode: Input A must have at least 2 dimensions"},
        {json_with(objects[0], "result_quant", 99), "result_quant"},
        {json_without(legacy, "shape_a"), "missing key \"shape_a\""},
        {json_without(legacy, "shape_b"), "missing key \"shape_b\""},
        {json_with(legacy, "shape_b", {"K", 3}), "shape_b"},
        {json_with(legacy, "strides_a", {"1"}), "stride per axis"},
        {json_with(legacy, "offset_a", 4), "offset_a"},
        {json_with(objects[0], "code", "ml::Index"), "Invalid library node code"},
    };
    for (const auto& [object, failure] : refusals) {
        const std::string message = read_one(object);
        EXPECT_NE(message.find(failure), std::string::npos) << object.dump() << ": " << message;
    }
}

TEST(FreeAfterCopy, AppendsABlockThatFreesTheContainerAsAnUntypedPointer) {
    MatMulFunction t;
    // The block put in first lets the test see that the new one is appended after it, at position
    // 1.
    t.builder.add_block(t.root());
    free_after_copy("F", t.builder, t.root());
    ASSERT_EQ(t.root().size(), 2u);
    auto& block = dynamic_cast<scf::Block&>(t.root().at(1));
    ASSERT_EQ(block.dataflow().library_nodes().size(), 1u);
    EXPECT_NE(dynamic_cast<const stdlib::FreeNode*>(*block.dataflow().library_nodes().begin()), nullptr);
    // F is a typed buffer of the fixture, yet the free node is given it as a pointer to Void,
    // whatever its element type.
    EXPECT_EQ(memlets_of(block), std::vector<std::string>{"F -> Free._ptr [] : Pointer(Scalar(Void))"});
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::matmul
