// Einsum2Dot and Einsum2Gemm on einsum nodes built as the einsum steps leave them (every memlet with an
// empty subset and the container's type): the dot node and its accumulating addition, the GEMM node's
// parameters, connectors and leading dimensions for each operand shape, the shapes either refuses
// (unchanged JSON), the flat descriptions and the replay check.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/array.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/transformations/einsum_to_dot.h"
#include "krel/transformations/einsum_to_gemm.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::einsum_conversion_checks {
namespace {

using math::tensor::EinsumNode;
using types::PrimitiveType;

// One factor of the product as the test tables spell it: the einsum input connector, the container
// read there, and the index expressions as text. Empty indices mean a plain scalar factor such as
// s. The container text "1.5" is special: einsum() turns it into a constant node instead of
// looking up a container.
struct Operand {
    std::string connector, container;
    std::vector<std::string> indices;
};
using Dim = std::tuple<std::string, std::string, std::string>;

// f(N, M, K, x, y, xf, xi, A, B, C, Af, Bf, Cf, P, W): vectors, rows of 12 (W: rows of 5), a flat pointer
// P; the scalars d, f, n32 (int32) and s, and the loop variables i, j, k.
class ConversionProgram {
public:
    // The containers added with a trailing true are the arguments in the signature above; the rest
    // are locals. The analysis manager is created last, over the finished set of containers.
    ConversionProgram() : builder_("f", FunctionType_CPU) {
        serializer::register_default_serializers();
        for (const char* name : {"N", "M", "K"}) {
            builder_.add_container(name, kIndex, true);
        }
        const types::Scalar single(PrimitiveType::Float), int32(PrimitiveType::Int32);
        builder_.add_container("x", types::Pointer(kReal), true);
        builder_.add_container("y", types::Pointer(kReal), true);
        builder_.add_container("xf", types::Pointer(single), true);
        builder_.add_container("xi", types::Pointer(int32), true);
        for (const char* name : {"A", "B", "C"}) {
            // The 12 is the row length that the GEMM cases expect back as leading dimension: lda,
            // ldb and ldc are read off this array type, not off the loop bounds.
            builder_.add_container(name, types::Pointer(types::Array(kReal, sym::integer(12))), true);
        }
        for (const char* name : {"Af", "Bf", "Cf"}) {
            builder_.add_container(name, types::Pointer(types::Array(single, sym::integer(12))), true);
        }
        builder_.add_container("P", types::Pointer(kReal), true);
        // Rows of 5 set W apart from the matrices with rows of 12, so swapped leading dimensions
        // would show: the case with W as second operand expects "12 5 12".
        builder_.add_container("W", types::Pointer(types::Array(kReal, sym::integer(5))), true);
        builder_.add_container("d", kReal);
        builder_.add_container("f", single);
        builder_.add_container("n32", int32);
        builder_.add_container("s", kReal);
        for (const char* name : {"i", "j", "k"}) {
            builder_.add_container(name, kIndex);
        }
        manager_ = std::make_unique<analysis::AnalysisManager>(builder_.subject());
    }

    builder::StructuredKRELBuilder& b() { return builder_; }
    analysis::AnalysisManager& manager() { return *manager_; }
    std::string json() { return krel::testing::loop_nests::corpus_json(builder_.subject()); }

    // out[out_indices] += product of the operands over the dimensions, in a block of its own.
    EinsumNode& einsum(const std::vector<Dim>& dims, const std::vector<Operand>& operands,
                       const std::string& out, const std::vector<std::string>& out_indices) {
        // Each call opens a new block and points block_ and written_ at it. block(), written(),
        // nodes() and feeds() therefore describe the latest einsum; nodes of an earlier call have
        // to be kept by reference, as the description test does.
        block_ = &builder_.add_block(builder_.subject().root());
        std::vector<std::string> inputs;
        std::vector<std::vector<sym::Expression>> in_indices;
        // Connector names and index lists are filled in the same pass, so position n of inputs and
        // position n of in_indices belong to the same operand.
        for (const Operand& operand : operands) {
            inputs.push_back(operand.connector);
            in_indices.push_back(parsed(operand.indices));
        }
        std::vector<math::tensor::EinsumDimension> dimensions;
        // A dimension is variable, start and exclusive bound: {"j", "0", "7"} runs j over 0 to 6.
        for (const auto& [v, init, bound] : dims) {
            dimensions.push_back({sym::symbol(v), e(init), e(bound)});
        }
        auto& node = builder_.add_library_node<EinsumNode>(*block_, DebugInfo(), inputs, dimensions,
                                                           parsed(out_indices), in_indices, false);
        const StructuredKREL& f = builder_.subject();
        for (const Operand& operand : operands) {
            // Every operand gets an access node of its own, even when a container repeats. x . x
            // and A . A thus start with two nodes for one container, which lets the tests see that
            // the conversions merge them.
            data_flow::AccessNode& source = operand.container == "1.5"
                                                ? builder_.add_constant(*block_, "1.5", kReal)
                                                : builder_.add_access(*block_, operand.container);
            // A constant is no container of the program, so its type cannot come from f.type() and
            // is given as kReal directly.
            const types::IType& type = operand.container == "1.5" ? static_cast<const types::IType&>(kReal)
                                                                  : f.type(operand.container);
            builder_.add_memlet(*block_, source, "void", node, operand.connector, {}, type);
        }
        // The old value of out is read through one access node and the result written through a
        // second one, both on the accumulator connector. This is the += form the conversions have
        // to preserve.
        builder_.add_memlet(*block_, builder_.add_access(*block_, out), "void", node, EinsumNode::accumulator,
                            {}, f.type(out));
        // The written node is remembered so that a test can hang a later reader on it and make
        // that reader depend on the einsum result.
        written_ = &builder_.add_access(*block_, out);
        builder_.add_memlet(*block_, node, EinsumNode::accumulator, *written_, "void", {}, f.type(out));
        return node;
    }

    scf::Block& block() { return *block_; }
    data_flow::AccessNode& written() { return *written_; }

    // Collects the nodes of the current block whose dynamic type is Node or derives from it.
    // ConstantNode derives from AccessNode, so asking for access nodes returns constants as well.
    // The pointers go into the live graph, so the tests call this again after apply() instead of
    // reusing an earlier result.
    template <class Node> std::vector<Node*> nodes() {
        std::vector<Node*> found;
        for (data_flow::DataFlowNode& node : block_->dataflow().nodes()) {
            if (auto* typed = dynamic_cast<Node*>(&node)) {
                found.push_back(typed);
            }
        }
        return found;
    }

    // "connector <- container" for the memlets into the node, by connector name.
    std::string feeds(const data_flow::DataFlowNode& node) {
        // The map makes the text independent of the order of the edges. Names sort by character
        // code, so capitals come before small letters: __A, __B, __C, __alpha, __beta, the order
        // the expected strings use. If a connector had two memlets, the last one visited would
        // remain.
        std::map<std::string, std::string> by_connector;
        for (const data_flow::Memlet& memlet : block_->dataflow().in_edges(node)) {
            // The cast is unchecked: the memlets into the node must start at access nodes or
            // constants, which holds for the GEMM node and the fp_add tasklet the tests pass in.
            by_connector[memlet.dst_conn()] = static_cast<const data_flow::AccessNode&>(memlet.src()).data() +
                                              " as " + memlet.base_type().print();
        }
        std::string text;
        for (const auto& [connector, source] : by_connector) {
            text += (text.empty() ? "" : "; ") + connector + " <- " + source;
        }
        return text;
    }

private:
    // An empty list stays empty, and that is how a scalar operand or a scalar result reaches the
    // einsum node.
    static std::vector<sym::Expression> parsed(const std::vector<std::string>& texts) {
        std::vector<sym::Expression> result;
        for (const std::string& text : texts) {
            result.push_back(e(text));
        }
        return result;
    }

    // Declared before manager_, so it is destroyed after it and the program outlives the analyses
    // that refer to it.
    builder::StructuredKRELBuilder builder_;
    std::unique_ptr<analysis::AnalysisManager> manager_;
    // Null until the first einsum() call; block(), nodes() and feeds() dereference it without a
    // test.
    scf::Block* block_ = nullptr;
    data_flow::AccessNode* written_ = nullptr;
};

// ---- Einsum2Dot ----

TEST(Einsum2Dot, ADotProductBecomesABlasDotNodeThatKeepsTheAccumulator) {
    struct Case {
        const char* x;
        const char* y;
        const char* out;
        math::blas::BLAS_Precision precision;
    };
    // The first row has two different vectors in double precision. The second passes xf twice, so
    // it covers single precision and the sharing of one access node together.
    for (const Case& c : std::vector<Case>{{"x", "y", "d", math::blas::BLAS_Precision::d},
                                           {"xf", "xf", "f", math::blas::BLAS_Precision::s}}) {
        SCOPED_TRACE(c.x);
        ConversionProgram p;
        EinsumNode& node = p.einsum({{"i", "0", "N"}}, {{"a", c.x, {"i"}}, {"b", c.y, {"i"}}}, c.out, {});
        Einsum2Dot dot(node);
        // Applying is tied to a positive check by the ASSERT. After apply() the einsum node is no
        // longer in the block, so node and dot are not used again below.
        ASSERT_TRUE(dot.can_be_applied(p.b(), p.manager()));
        dot.apply(p.b(), p.manager());
        EXPECT_TRUE(p.nodes<EinsumNode>().empty());
        const auto dots = p.nodes<math::blas::DotNode>();
        ASSERT_EQ(dots.size(), 1u);
        EXPECT_EQ(dots[0]->precision(), c.precision);
        EXPECT_EQ(dots[0]->implementation_type(), math::blas::ImplementationType_BLAS);
        // The dimension starts at 0, so its exclusive bound is also the element count: N - 0 = N.
        EXPECT_EQ(dots[0]->n()->__str__(), "N");
        // x . x: one access node feeds both inputs.
        const auto accesses = p.nodes<data_flow::AccessNode>();
        // In the xf row einsum() created two access nodes for xf, so a count of 1 shows that they
        // were merged; in the x row there was one from the start.
        const auto x_nodes = std::count_if(accesses.begin(), accesses.end(),
                                           [&](const data_flow::AccessNode* a) { return a->data() == c.x; });
        EXPECT_EQ(x_nodes, 1);
        // The product goes to a fresh scalar; an fp_add adds the accumulator's old value into out.
        const auto tasklets = p.nodes<data_flow::Tasklet>();
        ASSERT_EQ(tasklets.size(), 1u);
        EXPECT_EQ(tasklets[0]->code(), data_flow::TaskletCode::fp_add);
        // The checks below search for a part of the text because each entry continues with " as "
        // and the memlet's type.
        const std::string feeds = p.feeds(*tasklets[0]);
        EXPECT_NE(feeds.find("_in0 <- _einsum_dot_0"), std::string::npos) << feeds;
        EXPECT_NE(feeds.find(std::string("_in1 <- ") + c.out), std::string::npos) << feeds;
        const data_flow::Memlet& result = *p.block().dataflow().out_edges(*tasklets[0]).begin();
        EXPECT_EQ(static_cast<const data_flow::AccessNode&>(result.dst()).data(), c.out);
        // The temporary must have the element type of the dot node's result: a double temporary in
        // the xf row would mix precisions in the addition.
        EXPECT_EQ(p.b().subject().type("_einsum_dot_0").primitive_type(), dots[0]->scalar_primitive());
        p.b().subject().validate();
    }
}

// Each row departs from the accepted form, a sum over one dimension from 0 of x[i] * y[i] into a
// scalar, with both vectors and the result of one floating-point type.
TEST(Einsum2Dot, WhatIsNoScalarDotProductOfOnePrecisionIsRefused) {
    struct Case {
        const char* name;
        std::vector<Dim> dims;
        std::vector<Operand> operands;
        const char* out;
        std::vector<std::string> out_indices;
    };
    // Some rows are refused for less visible reasons. With a start of 1 the sum has N - 1 terms
    // and begins at x[1], not at the vector's first element. y[2*i] is a stride of 2, and the
    // conversion takes unit strides. In the vector result, i indexes W and x but is no dimension
    // of the einsum. 1.5 has no index, so it is no vector, and A[i] is a whole row of 12 values,
    // not a number.
    const std::vector<Case> cases{
        {"mixed precisions", {{"i", "0", "N"}}, {{"a", "x", {"i"}}, {"b", "xf", {"i"}}}, "d", {}},
        {"integers", {{"i", "0", "N"}}, {{"a", "xi", {"i"}}, {"b", "xi", {"i"}}}, "n32", {}},
        {"a start of 1", {{"i", "1", "N"}}, {{"a", "x", {"i"}}, {"b", "y", {"i"}}}, "d", {}},
        {"x[i + 1]", {{"i", "0", "N"}}, {{"a", "x", {"i + 1"}}, {"b", "y", {"i"}}}, "d", {}},
        {"y[2*i]", {{"i", "0", "N"}}, {{"a", "x", {"i"}}, {"b", "y", {"2*i"}}}, "d", {}},
        {"two dimensions",
         {{"i", "0", "N"}, {"j", "0", "M"}},
         {{"a", "x", {"i"}}, {"b", "y", {"j"}}},
         "d",
         {}},
        {"a vector result", {{"j", "0", "N"}}, {{"a", "W", {"i", "j"}}, {"b", "y", {"j"}}}, "x", {"i"}},
        {"a subtraction's constant", {{"i", "0", "N"}}, {{"a", "x", {"i"}}, {"b", "1.5", {}}}, "d", {}},
        {"rows instead of vectors", {{"i", "0", "N"}}, {{"a", "A", {"i"}}, {"b", "B", {"i"}}}, "d", {}},
        {"three factors",
         {{"i", "0", "N"}},
         {{"a", "x", {"i"}}, {"b", "y", {"i"}}, {"c", "x", {"i"}}},
         "d",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionProgram p;
        EinsumNode& node = p.einsum(c.dims, c.operands, c.out, c.out_indices);
        // Taken after einsum() has built the node and before the attempt, so a refusal that had
        // already changed part of the program would show as a difference.
        const std::string before = p.json();
        EXPECT_FALSE(Einsum2Dot(node).try_apply(p.b(), p.manager()));
        EXPECT_EQ(p.json(), before);
    }
}

// ---- Einsum2Gemm ----

struct GemmCase {
    const char* name;
    std::vector<Dim> dims;
    std::vector<Operand> operands;
    // The container the product is accumulated into; the test indexes it [i][j] in every row.
    const char* c;
    // Expected: "precision trans_a trans_b m n k lda ldb ldc", and what feeds the node.
    const char* node;
    const char* feeds;
};

// Flattens the node's parameters into one line to compare with GemmCase::node. "d NT M N K 12 5
// 12" reads as double, A as stored, B transposed, m = M, n = N, k = K, lda = 12, ldb = 5, ldc =
// 12. Both choices are two-way: a precision other than d prints as s, and a transpose mode other
// than NoTrans prints as T.
std::string gemm_text(const math::blas::GEMMNode& gemm) {
    const auto trans = [](math::blas::BLAS_Transpose t) {
        return t == math::blas::BLAS_Transpose::NoTrans ? "N" : "T";
    };
    return std::string(gemm.precision() == math::blas::BLAS_Precision::d ? "d" : "s") + " " +
           trans(gemm.trans_a()) + trans(gemm.trans_b()) + " " + gemm.m()->__str__() + " " +
           gemm.n()->__str__() + " " + gemm.k()->__str__() + " " + gemm.lda()->__str__() + " " +
           gemm.ldb()->__str__() + " " + gemm.ldc()->__str__();
}

TEST(Einsum2Gemm, AMatrixProductBecomesARowMajorBlasGemmNode) {
    // i counts the rows of C, j its columns, and k is summed away, which gives m = M, n = N and k
    // = K. These roles follow from where the variables occur in the indices, so listing the
    // dimensions as k, i, j must give the same node.
    const std::vector<Dim> ijk{{"i", "0", "M"}, {"j", "0", "N"}, {"k", "0", "K"}};
    // The einsum memlets carry pointers to rows, while the GEMM memlets are expected to carry
    // pointers to the element type. The constant 1.0 on __beta keeps the old contents of C, as +=
    // requires, and 1.0 on __alpha stands in when the product has no scale factor.
    const char* plain = "__A <- A as Pointer(Scalar(Double)); __B <- B as Pointer(Scalar(Double)); __C <- C "
                        "as Pointer(Scalar(Double)); __alpha <- 1.0 as Scalar(Double); "
                        "__beta <- 1.0 as Scalar(Double)";
    // A[k][i] turns trans_a into T but leaves lda at 12, because a leading dimension is the stored
    // row length whichever way the matrix is read. The scale t comes first in its operand list, so
    // the matrices have to be found by their indices and not by position. M, N and K are symbols
    // that cannot be compared with 12 or 5 here, and the rows are accepted all the same.
    const std::vector<GemmCase> cases{
        {"plain", ijk, {{"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}}, "C", "d NN M N K 12 12 12", plain},
        {"dimensions listed k, i, j",
         {{"k", "0", "K"}, {"i", "0", "M"}, {"j", "0", "N"}},
         {{"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}},
         "C",
         "d NN M N K 12 12 12",
         plain},
        {"A stored transposed",
         ijk,
         {{"a", "A", {"k", "i"}}, {"b", "B", {"k", "j"}}},
         "C",
         "d TN M N K 12 12 12",
         plain},
        {"B stored transposed",
         ijk,
         {{"a", "A", {"i", "k"}}, {"b", "W", {"j", "k"}}},
         "C",
         "d NT M N K 12 5 12",
         "__A <- A as Pointer(Scalar(Double)); __B <- W as Pointer(Scalar(Double)); __C <- C as "
         "Pointer(Scalar(Double)); __alpha <- 1.0 as Scalar(Double); "
         "__beta <- 1.0 as Scalar(Double)"},
        {"single precision",
         ijk,
         {{"a", "Af", {"i", "k"}}, {"b", "Bf", {"k", "j"}}},
         "Cf",
         "s NN M N K 12 12 12",
         "__A <- Af as Pointer(Scalar(Float)); __B <- Bf as Pointer(Scalar(Float)); __C <- Cf as "
         "Pointer(Scalar(Float)); __alpha <- 1.0 as Scalar(Float); "
         "__beta <- 1.0 as Scalar(Float)"},
        {"a scale input",
         ijk,
         {{"t", "s", {}}, {"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}},
         "C",
         "d NN M N K 12 12 12",
         "__A <- A as Pointer(Scalar(Double)); __B <- B as Pointer(Scalar(Double)); __C <- C as "
         "Pointer(Scalar(Double)); __alpha <- s as Scalar(Double); "
         "__beta <- 1.0 as Scalar(Double)"},
        {"A . A",
         ijk,
         {{"a", "A", {"i", "k"}}, {"b", "A", {"k", "j"}}},
         "C",
         "d NN M N K 12 12 12",
         "__A <- A as Pointer(Scalar(Double)); __B <- A as Pointer(Scalar(Double)); __C <- C as "
         "Pointer(Scalar(Double)); __alpha <- 1.0 as Scalar(Double); "
         "__beta <- 1.0 as Scalar(Double)"},
    };
    for (const GemmCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionProgram p;
        EinsumNode& node = p.einsum(c.dims, c.operands, c.c, {"i", "j"});
        // The dot conversion must decline every matrix product, so the two conversions do not
        // compete for one node. This has to run before gemm.apply() takes the node out of the
        // block.
        EXPECT_FALSE(Einsum2Dot(node).can_be_applied(p.b(), p.manager()));
        Einsum2Gemm gemm(node);
        ASSERT_TRUE(gemm.can_be_applied(p.b(), p.manager()));
        gemm.apply(p.b(), p.manager());
        EXPECT_TRUE(p.nodes<EinsumNode>().empty());
        const auto gemms = p.nodes<math::blas::GEMMNode>();
        ASSERT_EQ(gemms.size(), 1u);
        EXPECT_EQ(gemm_text(*gemms[0]), c.node);
        // Row-major order is what makes the row length of the array type the right leading
        // dimension.
        EXPECT_EQ(gemms[0]->layout(), math::blas::BLAS_Layout::RowMajor);
        EXPECT_EQ(gemms[0]->implementation_type(), math::blas::ImplementationType_BLAS);
        // The whole text is compared, so a missing connector, an extra one or a wrong memlet type
        // fails the case.
        EXPECT_EQ(p.feeds(*gemms[0]), c.feeds);
        // The node E wrote is gone: GEMM updates C through "__C". One access node per container.
        std::map<std::string, int> accesses;
        for (const data_flow::AccessNode* access : p.nodes<data_flow::AccessNode>()) {
            // Constants are access nodes too, and __alpha and __beta may both read 1.0; counted
            // here, they could give 2 under the same name.
            if (dynamic_cast<const data_flow::ConstantNode*>(access) == nullptr) {
                ++accesses[access->data()];
            }
        }
        // For A . A the single A node feeds both __A and __B. For C the count drops from the two
        // nodes einsum() made, one read and one written, to the one that feeds __C.
        for (const auto& [container, count] : accesses) {
            EXPECT_EQ(count, 1) << container;
        }
        EXPECT_EQ(p.block().dataflow().out_degree(*gemms[0]), 0u);
        p.b().subject().validate();
    }
}

TEST(Einsum2Gemm, ShapesNoGemmCallComputesAreRefused) {
    const std::vector<Dim> ijk{{"i", "0", "M"}, {"j", "0", "N"}, {"k", "0", "K"}};
    // The operands of the plain accepted case, shared by the rows where just a bound or the result
    // is at odds with GEMM.
    const std::vector<Operand> product{{"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}};
    struct Case {
        const char* name;
        std::vector<Dim> dims;
        std::vector<Operand> operands;
        const char* c;
        // Unlike in GemmCase the result's indices vary by row, since a scalar or one-dimensional
        // result is itself a reason to refuse.
        std::vector<std::string> out_indices;
    };
    // With j bounded by i, the column count would change from row to row. A[i][j] lacks the summed
    // k. When C is also a factor, GEMM would read entries it is overwriting. P[i*K + k] has a
    // single index and no row type to take a leading dimension from. For W, j runs to 7 over rows
    // of 5, and a row-major call needs ldb of at least n, but 5 < 7. x as a scale has no index yet
    // is a pointer, so there is no scalar value for __alpha.
    const std::vector<Case> cases{
        {"a start of 1", {{"i", "1", "M"}, {"j", "0", "N"}, {"k", "0", "K"}}, product, "C", {"i", "j"}},
        {"a triangular bound", {{"i", "0", "M"}, {"j", "0", "i"}, {"k", "0", "K"}}, product, "C", {"i", "j"}},
        {"A[i][i]", ijk, {{"a", "A", {"i", "i"}}, {"b", "B", {"k", "j"}}}, "C", {"i", "j"}},
        {"A[i][j]", ijk, {{"a", "A", {"i", "j"}}, {"b", "B", {"k", "j"}}}, "C", {"i", "j"}},
        {"two dimensions",
         {{"i", "0", "M"}, {"k", "0", "K"}},
         {{"a", "A", {"i", "k"}}, {"b", "x", {"k"}}},
         "x",
         {"i"}},
        {"a scalar result", ijk, product, "d", {}},
        {"mixed precisions", ijk, {{"a", "A", {"i", "k"}}, {"b", "Bf", {"k", "j"}}}, "C", {"i", "j"}},
        {"C += C . B", ijk, {{"a", "C", {"i", "k"}}, {"b", "B", {"k", "j"}}}, "C", {"i", "j"}},
        {"C += A . C", ijk, {{"a", "A", {"i", "k"}}, {"b", "C", {"k", "j"}}}, "C", {"i", "j"}},
        {"a flat pointer indexed P[i*K + k]",
         ijk,
         {{"a", "P", {"i*K + k"}}, {"b", "B", {"k", "j"}}},
         "C",
         {"i", "j"}},
        {"a row length shorter than the product's rows",
         {{"i", "0", "M"}, {"j", "0", "7"}, {"k", "0", "K"}},
         {{"a", "A", {"i", "k"}}, {"b", "W", {"k", "j"}}},
         "C",
         {"i", "j"}},
        {"a scale read through a pointer",
         ijk,
         {{"t", "x", {}}, {"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}},
         "C",
         {"i", "j"}},
        {"a dot product", {{"i", "0", "N"}}, {{"a", "x", {"i"}}, {"b", "y", {"i"}}}, "d", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionProgram p;
        EinsumNode& node = p.einsum(c.dims, c.operands, c.c, c.out_indices);
        const std::string before = p.json();
        EXPECT_FALSE(Einsum2Gemm(node).try_apply(p.b(), p.manager()));
        EXPECT_EQ(p.json(), before);
    }
    // Integer matrices: the rows of an int32 pointer argument added for the case.
    ConversionProgram p;
    // Rows of 12 as in the plain case, so the element type is the one thing that differs. The
    // containers have to exist before einsum(), which looks up their types.
    const types::Pointer rows(types::Array(types::Scalar(PrimitiveType::Int32), sym::integer(12)));
    for (const char* name : {"Ai", "Bi", "Ci"}) {
        p.b().add_container(name, rows, true);
    }
    EinsumNode& node = p.einsum(ijk, {{"a", "Ai", {"i", "k"}}, {"b", "Bi", {"k", "j"}}}, "Ci", {"i", "j"});
    EXPECT_FALSE(Einsum2Gemm(node).try_apply(p.b(), p.manager()));
}

// The accepted form writes C through __C and has no output edge, so the node the einsum wrote
// disappears. A reader attached to that node would lose the edge that places it after the product,
// hence the refusal.
TEST(Einsum2Gemm, AWrittenNodeThatALaterReaderUsesIsRefused) {
    ConversionProgram p;
    EinsumNode& node = p.einsum({{"i", "0", "M"}, {"j", "0", "N"}, {"k", "0", "K"}},
                                {{"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}}, "C", {"i", "j"});
    // A later reader of C in the same block: d = C[0][0].
    auto& copy = p.b().add_tasklet(p.block(), data_flow::TaskletCode::assign, "out", {"in0"});
    // The memlet starts at written() and not at a new access node for C: that edge is what makes
    // the copy run after the einsum.
    p.b().add_computational_memlet(p.block(), p.written(), copy, "in0", {e("0"), e("0")});
    p.b().add_computational_memlet(p.block(), copy, "out", p.b().add_access(p.block(), "d"), {});
    const std::string before = p.json();
    EXPECT_FALSE(Einsum2Gemm(node).try_apply(p.b(), p.manager()));
    EXPECT_EQ(p.json(), before);
    // Operand 0 is A[i][k]. The check accepts the two variables in either order, since the swapped
    // order is just a transposed matrix, and rejects i with j because j does not index A. It looks
    // at the indices alone, so it still answers true for a node the conversion refuses.
    EXPECT_TRUE(Einsum2Gemm(node).check_matrix_indices(0, sym::symbol("i"), sym::symbol("k")));
    EXPECT_TRUE(Einsum2Gemm(node).check_matrix_indices(0, sym::symbol("k"), sym::symbol("i")));
    EXPECT_FALSE(Einsum2Gemm(node).check_matrix_indices(0, sym::symbol("i"), sym::symbol("j")));
}

// ---- Descriptions and replay ----

TEST(EinsumConversionDescriptions, TheFlatFormReadsBackAndReplays) {
    // Both einsums live in one program but in separate blocks; after the second call block() is
    // the GEMM product's block.
    ConversionProgram p;
    EinsumNode& dot_node = p.einsum({{"i", "0", "N"}}, {{"a", "x", {"i"}}, {"b", "y", {"i"}}}, "d", {});
    EinsumNode& gemm_node = p.einsum({{"i", "0", "M"}, {"j", "0", "N"}, {"k", "0", "K"}},
                                     {{"a", "A", {"i", "k"}}, {"b", "B", {"k", "j"}}}, "C", {"i", "j"});
    nlohmann::json dot_description, gemm_description;
    Einsum2Dot(dot_node).to_json(dot_description);
    Einsum2Gemm(gemm_node).to_json(gemm_description);
    // Equality of the whole object also rules out further keys: the description is the type name
    // and the element id, with no nesting.
    EXPECT_EQ(dot_description, (nlohmann::json{{"transformation_type", "Einsum2Dot"},
                                               {"einsum_node_element_id", dot_node.element_id()}}));
    EXPECT_EQ(gemm_description, (nlohmann::json{{"transformation_type", "Einsum2Gemm"},
                                                {"einsum_node_element_id", gemm_node.element_id()}}));
    // The id of an existing element of another kind, so from_json gets past the lookup and has to
    // reject the element for its type.
    const std::uint64_t block_id = p.block().element_id();
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two lambdas would have different types and the braced list could not be deduced for the
    // loop.
    for (const auto& read :
         {+[](builder::StructuredKRELBuilder&b, const nlohmann::json&j) { Einsum2Dot::from_json(b, j); },
          +[](builder::StructuredKRELBuilder&b, const nlohmann::json&j) {
              Einsum2Gemm::from_json(b, j);
          }}) {
        try {
            read(p.b(), {{"einsum_node_element_id", block_id}});
            // Reached when from_json returns normally, so a description that is wrongly accepted
            // fails the test instead of passing unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidTransformationDescriptionException& error) {
            // The full message is compared, so both conversions must report the offending id in
            // the same words.
            EXPECT_EQ(std::string(error.what()),
                      "Element with ID " + std::to_string(block_id) + " is not an EinsumNode");
        }
    }
    Einsum2Dot dot(dot_node);
    // An empty string means the replay gave no difference; comparing text makes a failure print
    // what differed. The dot and GEMM nodes sit in different blocks, so each replay concerns a
    // block of its own.
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.b(), p.manager(), dot), "");
    Einsum2Gemm gemm(gemm_node);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.b(), p.manager(), gemm), "");
    p.b().subject().validate();
}

}  // namespace
}  // namespace krel::transformations::testing::einsum_conversion_checks
