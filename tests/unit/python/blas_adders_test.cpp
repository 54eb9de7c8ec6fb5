// The GEMM adder of the Python builder's native object: the two blocks it appends, operands passed
// directly or as views, literal and container scalars, the precision and the default leading dimensions,
// and every refusal made before the program changes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::python::blas_adders_test {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using math::blas::GEMMNode;
using types::PrimitiveType;

// The pointer types further down are built from these scalars, so they have to be defined after
// them in this file.
const types::Scalar kInt64(PrimitiveType::Int64);
const types::Scalar kDouble(PrimitiveType::Double);
const types::Scalar kFloat(PrimitiveType::Float);
const types::Pointer kDoublePointer(kDouble);
const types::Pointer kFloatPointer(kFloat);
const types::Pointer kInt64Pointer(kInt64);
const DebugInfo kAt("gemm.py", "f", 3, 1, 3, 20);

// g(M, N, K, A, B, C, X: double*, F: float*, I: int64*, O: opaque pointer, a: double, f: float, i: int64).
void declare(PyStructuredKRELBuilder& builder) {
    for (const char* name : {"M", "N", "K", "i"}) {
        builder.add_container(name, kInt64, true);
    }
    for (const char* name : {"A", "B", "C", "X"}) {
        builder.add_container(name, kDoublePointer, true);
    }
    builder.add_container("F", kFloatPointer, true);
    builder.add_container("I", kInt64Pointer, true);
    // A pointer without an element type, so no precision can be derived from it.
    builder.add_container("O", types::Pointer(), true);
    builder.add_container("a", kDouble, true);
    builder.add_container("f", kFloat, true);
}

// The text covers the serialized function as a whole, so equal text before and after a call shows
// that a refusal left nothing behind.
std::string document(const StructuredKREL& function) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

// The defaults form a valid call, and a test overwrites only what it is about. They cover both
// kinds of scalar, alpha as the container a and beta as the literal 1.0. An empty leading
// dimension asks for the default, an empty subset for the operand itself.
struct Call {
    std::string a = "A", b = "B", c = "C", alpha = "a", beta = "1.0", m = "M", n = "N", k = "K";
    bool trans_a = false, trans_b = false;
    std::vector<std::string> a_subset, b_subset, c_subset;
    std::string lda, ldb, ldc;

    void on(PyStructuredKRELBuilder& builder) const {
        builder.add_gemm(a, b, c, alpha, beta, m, n, k, trans_a, trans_b, a_subset, b_subset, c_subset, lda,
                         ldb, ldc, kAt);
    }
};

// The GEMM node of the last block, and what feeds each of its connectors.
struct Added {
    // The pointers refer to nodes owned by the builder's function, so the result must not outlive
    // the builder.
    const scf::Block* view_block;
    const scf::Block* gemm_block;
    const GEMMNode* node;
    std::map<std::string, const df::Memlet*> feeds;
};

// Relies on the GEMM call having been the last change, since it takes the final two children of
// the root as the view block and the GEMM block. The reference casts throw if a child or library
// node is of another kind, which fails the test.
Added added(PyStructuredKRELBuilder& builder) {
    const scf::Sequence& root = builder.subject().root();
    Added result{};
    result.view_block = &dynamic_cast<const scf::Block&>(root.at(root.size() - 2));
    result.gemm_block = &dynamic_cast<const scf::Block&>(root.at(root.size() - 1));
    for (const df::LibraryNode* node : result.gemm_block->dataflow().library_nodes()) {
        result.node = &dynamic_cast<const GEMMNode&>(*node);
    }
    for (const df::Memlet& memlet : result.gemm_block->dataflow().in_edges(*result.node)) {
        // Keyed by the connector, so two edges into one connector would leave a single entry. The
        // count of five in the first test therefore also shows that no connector is missing.
        result.feeds[memlet.dst_conn()] = &memlet;
    }
    return result;
}

// Works only for edges that start at a container. A literal comes from a constant node, for which
// this cast throws, so the test looks at beta separately.
std::string source_of(const df::Memlet& memlet) {
    return dynamic_cast<const df::AccessNode&>(memlet.src()).data();
}

TEST(AddGemm, OperandsWithoutSubsetsFeedTheNodeDirectlyAndTheViewBlockStaysEmpty) {
    PyStructuredKRELBuilder builder("g");
    declare(builder);
    Call().on(builder);
    const Added gemm = added(builder);
    // Both blocks are appended even if no operand needs a view, so callers can count on the same
    // two children.
    EXPECT_EQ(builder.subject().root().size(), 2u);
    EXPECT_EQ(gemm.view_block->dataflow().nodes().size(), 0u);
    EXPECT_EQ(gemm.gemm_block->debug_info().start_line(), 3u);
    // The rows decide the last three entries in row-major order: A is M by K, B is K by N and C is
    // M by N, which gives K, N and N.
    EXPECT_EQ(gemm.node->toStr(), "GEMM(d, RowM, NN, M, N, K, K, N, N)");
    EXPECT_EQ(gemm.node->implementation_type(), math::blas::ImplementationType_BLAS);
    ASSERT_EQ(gemm.feeds.size(), 5u);
    for (const auto& [connector, container] : std::vector<std::pair<std::string, std::string>>{
             {"__A", "A"}, {"__B", "B"}, {"__C", "C"}, {"__alpha", "a"}}) {
        EXPECT_EQ(source_of(*gemm.feeds.at(connector)), container);
        EXPECT_TRUE(gemm.feeds.at(connector)->subset().empty());
    }
    EXPECT_EQ(gemm.feeds.at("__A")->base_type(), kDoublePointer);
    EXPECT_EQ(gemm.feeds.at("__alpha")->base_type(), kDouble);
    // The literal arrives as a constant node, with its text unchanged and the element type of the
    // matrices.
    const auto* one = dynamic_cast<const df::ConstantNode*>(&gemm.feeds.at("__beta")->src());
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->data(), "1.0");
    EXPECT_EQ(one->type(), kDouble);
    EXPECT_NO_THROW(builder.subject().validate());
}

TEST(AddGemm, AnOperandWithASubsetIsPassedAsAViewOfItsElement) {
    PyStructuredKRELBuilder builder("g");
    declare(builder);
    // Occupies the first view name for A, so the new view has to become A_view_1 while C still
    // gets C_view_0.
    builder.add_container("A_view_0", kDoublePointer, false);
    Call call;
    call.a_subset = {"2*i + 1"};
    call.c_subset = {"i"};
    call.on(builder);
    const Added gemm = added(builder);
    EXPECT_EQ(source_of(*gemm.feeds.at("__A")), "A_view_1");
    EXPECT_EQ(source_of(*gemm.feeds.at("__B")), "B");
    EXPECT_EQ(source_of(*gemm.feeds.at("__C")), "C_view_0");
    EXPECT_EQ(builder.subject().type("A_view_1"), kDoublePointer);
    EXPECT_FALSE(builder.subject().is_argument("C_view_0"));
    std::map<std::string, std::string> references;
    for (const df::Memlet& memlet : gemm.view_block->dataflow().edges()) {
        EXPECT_EQ(memlet.type(), df::MemletType::Reference);
        // An assertion and not an expectation, because the index is read just below.
        ASSERT_EQ(memlet.subset().size(), 1u);
        references[dynamic_cast<const df::AccessNode&>(memlet.dst()).data()] =
            source_of(memlet) + "[" + memlet.subset()[0]->__str__() + "]";
    }
    // B has no subset and so no entry here. The index 2*i + 1 appears as 1 + 2*i because it was
    // parsed into a symbolic expression and printed again.
    EXPECT_EQ(references,
              (std::map<std::string, std::string>{{"A_view_1", "A[1 + 2*i]"}, {"C_view_0", "C[i]"}}));
    EXPECT_NO_THROW(builder.subject().validate());
}

TEST(AddGemm, ThePrecisionFollowsTheElementTypeAndLeadingDimensionsTheTransposes) {
    struct Case {
        Call call;
        const char* text;
    };
    Call single;
    single.a = single.b = single.c = "F";
    single.alpha = "f";
    single.beta = "-0.5";
    Call transposed;
    // With both transposed, A is stored as K by M and B as N by K, so the defaults become M and K.
    // C is not affected and keeps N.
    transposed.trans_a = transposed.trans_b = true;
    Call explicit_ld;
    // The defaults for this transpose would be M, N and N, so each of the three given values
    // visibly replaces one.
    explicit_ld.trans_a = true;
    explicit_ld.lda = "M + 2";
    explicit_ld.ldb = "2*N";
    explicit_ld.ldc = "N + 1";
    for (const Case& c : std::vector<Case>{{single, "GEMM(s, RowM, NN, M, N, K, K, N, N)"},
                                           {transposed, "GEMM(d, RowM, TT, M, N, K, M, K, N)"},
                                           {explicit_ld, "GEMM(d, RowM, TN, M, N, K, 2 + M, 2*N, 1 + N)"}}) {
        PyStructuredKRELBuilder builder("g");
        declare(builder);
        c.call.on(builder);
        EXPECT_EQ(added(builder).node->toStr(), c.text);
    }
}

TEST(AddGemm, RefusalsLeaveTheProgramAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Call&)> change;
        // A fragment to look for in the message. An empty one matches any text, so those cases
        // only ask for an exception with some message.
        const char* message;
    };
    const std::vector<Case> cases{
        {"missing container", [](Call& c) { c.b = "Z"; }, "Type: Container Z not found"},
        {"scalar operand", [](Call& c) { c.c = "a"; },
         "BLAS operand a must be a pointer, not Scalar(Double)"},
        {"integer elements", [](Call& c) { c.a = c.b = c.c = "I"; },
         "add_gemm: I must be a pointer to Float or Double"},
        {"opaque pointer", [](Call& c) { c.c = "O"; }, "add_gemm: O must be a pointer to Float or Double"},
        {"mixed element types", [](Call& c) { c.c = "F"; }, "A, B and C must point to one element type"},
        {"infinity as alpha", [](Call& c) { c.alpha = "inf"; },
         "alpha is neither a decimal number nor a container: inf"},
        {"NaN as beta", [](Call& c) { c.beta = "nan"; },
         "beta is neither a decimal number nor a container: nan"},
        {"hexadecimal alpha", [](Call& c) { c.alpha = "0x1p3"; }, "alpha is neither"},
        {"suffixed alpha", [](Call& c) { c.alpha = "1.0f"; }, "alpha is neither"},
        {"partly numeric", [](Call& c) { c.beta = "2x"; },
         "beta is neither a decimal number nor a container: 2x"},
        {"code as alpha", [](Call& c) { c.alpha = "1); system(\"x\""; }, "alpha is neither"},
        {"integer scalar", [](Call& c) { c.beta = "i"; },
         "beta container i must be a Float or Double scalar"},
        {"pointer scalar", [](Call& c) { c.alpha = "X"; },
         "alpha container X must be a Float or Double scalar"},
        {"bad size", [](Call& c) { c.k = "K +"; }, ""},
        {"bad subset",
         [](Call& c) {
             // The first index parses and the second does not, so the refusal comes with part of
             // the subset already accepted.
             c.b_subset = {"i", "("};
         },
         ""},
        {"subset deeper than the operand",
         [](Call& c) {
             // Two indices on a pointer to plain doubles, which has only one level to index.
             c.c_subset = {"i", "0"};
         },
         ""},
    };
    for (const Case& c : cases) {
        PyStructuredKRELBuilder builder("g");
        declare(builder);
        Call call;
        c.change(call);
        // Taken after the containers are declared and right before the call, so only what the call
        // itself does can make a difference.
        const std::string before = document(builder.subject());
        std::string message;
        try {
            call.on(builder);
        } catch (const std::exception& error) {
            message = error.what();
        }
        // The message stays empty when nothing was thrown, so this is the check that the call was
        // refused at all.
        EXPECT_FALSE(message.empty()) << c.name;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(document(builder.subject()), before) << c.name;
    }
}

}  // namespace
}  // namespace krel::python::blas_adders_test
