// The GEMM node itself: its connectors and text, the spans its pointer metadata reports, substitution and
// cloning, the operation count with its gating conditions, validation of its wiring and types, the JSON
// form (every field kept, bad objects refused before the block changes) and the builder helper.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gemm_fixture.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/blas/gemm_serializer.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/json_serializer.h"
#include "matrix_product_fixture.h"
#include "stdlib_fixture.h"

namespace krel::math::blas::gemm_testing {
namespace {

using symbolic::parse;

// Casting from a raw number lets the tests build layouts that have no enumerator, such as 103,
// which a named constant could not express. The two helpers below do the same for transposes and
// precisions.
BLAS_Layout layout_value(std::uint32_t value) {
    return static_cast<BLAS_Layout>(value);
}
BLAS_Transpose transpose_value(std::uint32_t value) {
    return static_cast<BLAS_Transpose>(value);
}
BLAS_Precision precision_value(std::uint32_t value) {
    return static_cast<BLAS_Precision>(value);
}

using product_testing::exception_text;

// The expected side is written as text and parsed, so a table can hold "4*L" and the comparison is
// still made between expressions, not between strings.
bool same(const symbolic::Expression& a, const std::string& b) {
    return symbolic::eq(a, parse(b));
}

TEST(GEMMNode, HasFiveInputsNoOutputsASideEffectAndItsText) {
    GemmFunction g;
    GemmShape shape;
    // B is transposed here, so it is stored as N rows of K elements. A row-major line of it is K
    // long, which is why ldb moves from the fixture's N to K.
    shape.ldb = "K";
    const GEMMNode& node =
        g.add("alpha", "beta", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::Trans, shape);
    EXPECT_TRUE(node.outputs().empty());
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"__A", "__B", "__C", "__alpha", "__beta"}));
    EXPECT_TRUE(node.side_effect());
    EXPECT_EQ(node.code(), LibraryNodeType_GEMM);
    // After precision, layout and the two transposes come m, n, k, lda, ldb and ldc. The fifth
    // expression is therefore the K set for ldb above.
    EXPECT_EQ(node.toStr(), "GEMM(d, RowM, NT, M, N, K, K, K, N)");
    // Validation has to run before the next node is added: that one is single precision over the
    // fixture's double matrices, a pairing that validation refuses.
    EXPECT_NO_THROW(g.function().validate());
    EXPECT_EQ(g.add("alpha", "beta", BLAS_Layout::ColMajor, BLAS_Transpose::ConjTrans,
                    BLAS_Transpose::NoTrans, GemmShape(), BLAS_Precision::s)
                  .toStr(),
              "GEMM(s, ColM, CN, M, N, K, K, N, N)");
}

TEST(GEMMNode, TextRefusesLayoutsAndTransposesOutsideTheTablesLayoutFirst) {
    struct Case {
        std::uint32_t layout, trans_a, trans_b;
        const char* message;
    };
    // The rows fix the order of the checks. In the first, all three values are bad and the layout
    // is named; in the second, the layout passes and A's 114 is named before B's 110; in the
    // third, A's 111 passes and B's 110 is reached. Building the node accepts all of them, and the
    // refusal comes when the text is made.
    for (const Case& c : std::vector<Case>{{103, 114, 114, "Invalid BLAS_Layout value"},
                                           {101, 114, 110, "Invalid BLAS_Transpose value: 114"},
                                           {102, 111, 110, "Invalid BLAS_Transpose value: 110"}}) {
        GemmFunction g;
        const GEMMNode& node = g.add("alpha", "beta", layout_value(c.layout), transpose_value(c.trans_a),
                                     transpose_value(c.trans_b));
        // exception_text yields an empty string when nothing is thrown, so a toStr that succeeded
        // would fail this search as well.
        EXPECT_NE(exception_text([&] { (void)node.toStr(); }).find(c.message), std::string::npos)
            << c.message;
    }
}

TEST(GEMMNode, EveryExpressionIsRequiredBeforeTheNodeExists) {
    GemmFunction g;
    // The builder is called directly so that a null expression can be passed. It stands fifth of
    // the six, in the place of ldb, with valid expressions on both sides of it.
    EXPECT_THROW(g.builder.add_library_node<GEMMNode>(
                     *g.block, DebugInfo(), data_flow::ImplementationType_NONE, BLAS_Precision::d,
                     BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, parse("M"),
                     parse("N"), parse("K"), parse("K"), symbolic::Expression(), parse("N")),
                 InvalidKRELException);
    // The count shows that the refusal comes before anything is inserted, so a caller that catches
    // the exception still has an unchanged block.
    EXPECT_EQ(g.block->dataflow().nodes().size(), 0u);
}

TEST(GEMMNodeMetadata, TheMatricesReportTheSpanOfTheirStoredLines) {
    struct Case {
        BLAS_Layout layout;
        BLAS_Transpose trans;
        const char* span;  // of A with m = 4, k = 3, lda = L, and of B with k = 4, n = 3, ldb = L
    };
    // The span is the number of stored lines times the leading dimension. An untransposed 4 by 3
    // matrix has 4 rows, giving 4*L in row-major order, and 3 columns, giving 3*L in column-major
    // order. A transposed one is stored as 3 by 4, which swaps the two results, and a conjugate
    // transpose is stored like a plain one. The last line counts with its padding, so the span is
    // 4*L and not 3*L + 3.
    for (const Case& c : std::vector<Case>{{BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, "4*L"},
                                           {BLAS_Layout::ColMajor, BLAS_Transpose::Trans, "4*L"},
                                           {BLAS_Layout::ColMajor, BLAS_Transpose::NoTrans, "3*L"},
                                           {BLAS_Layout::RowMajor, BLAS_Transpose::Trans, "3*L"},
                                           {BLAS_Layout::RowMajor, BLAS_Transpose::ConjTrans, "3*L"}}) {
        GemmFunction g;
        GemmShape shape{"4", "3", "3", "L", "L", "3"};
        const GEMMNode& a_node = g.add("alpha", "beta", c.layout, c.trans, BLAS_Transpose::NoTrans, shape);
        const auto a = a_node.pointer_access_type(0);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->may_contain_reads());
        EXPECT_FALSE(a->may_contain_writes());
        EXPECT_TRUE(a->no_capture());
        // The size exists only on the sized access type, so the cast relies on matrices always
        // reporting that type; the assertion above rules out only an empty result.
        EXPECT_TRUE(same(static_cast<const data_flow::SizedPointerAccess&>(*a).size(), c.span)) << c.span;

        // With k = 4 and n = 3, B has the same 4 by 3 shape that A had, so one expected span
        // serves both. Only ldb is L here, which shows that B's span is built from its own leading
        // dimension and not from lda.
        GemmShape b_shape{"3", "3", "4", "3", "L", "3"};
        const GEMMNode& b_node = g.add("alpha", "beta", c.layout, BLAS_Transpose::NoTrans, c.trans, b_shape);
        const auto b = b_node.pointer_access_type(1);
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->may_contain_writes());
        EXPECT_TRUE(same(static_cast<const data_flow::SizedPointerAccess&>(*b).size(), c.span)) << c.span;
        // Indices follow the order of the inputs: 3 and 4 are the scalars alpha and beta, which
        // have no pointer to describe, while 5 and -1 lie outside the five connectors. All of them
        // give an empty result instead of an exception.
        for (const int other : {3, 4, 5, -1}) {
            EXPECT_FALSE(b_node.pointer_access_type(other)) << other;
        }
    }
}

TEST(GEMMNodeMetadata, CIsWrittenInFullOnlyWithoutBetaAndGapsOtherwiseReadAndWritten) {
    GemmFunction g;
    // With beta the constant 0 the old C is not needed, and with ldc = N its rows touch, so the
    // call overwrites all M*N elements. Both facts are required before the read can be dropped.
    const auto full = g.add("alpha", "0").pointer_access_type(2);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->may_contain_reads());
    EXPECT_TRUE(full->may_contain_writes());
    EXPECT_TRUE(same(static_cast<const data_flow::SizedPointerAccess&>(*full).size(), "M*N"));
    GemmShape column_major;
    // In column-major order a stored line is a column of M elements, so the gapless leading
    // dimension is M instead of N.
    column_major.ldc = "M";
    const auto full_column = g.add("alpha", "0", BLAS_Layout::ColMajor, BLAS_Transpose::NoTrans,
                                   BLAS_Transpose::NoTrans, column_major)
                                 .pointer_access_type(2);
    ASSERT_TRUE(full_column);
    EXPECT_FALSE(full_column->may_contain_reads());

    // beta times C reads C; a column-major C with ldc = N, like a row-major one with ldc = M, has gaps.
    struct ReadCase {
        const char* beta;
        BLAS_Layout layout;
        const char* ldc;
    };
    // The first two rows keep the read through beta: a container's value is unknown here, and 0.5
    // is not zero. The last two have beta 0 but a leading dimension that is not the line length as
    // an expression. M and N are separate symbols, so they may not be taken as equal, and the
    // cautious answer is read and write.
    for (const ReadCase& c :
         {ReadCase{"beta", BLAS_Layout::RowMajor, "N"}, ReadCase{"0.5", BLAS_Layout::RowMajor, "N"},
          ReadCase{"0", BLAS_Layout::ColMajor, "N"}, ReadCase{"0", BLAS_Layout::RowMajor, "M"}}) {
        GemmShape shape;
        shape.ldc = c.ldc;
        const auto read =
            g.add("alpha", c.beta, c.layout, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, shape)
                .pointer_access_type(2);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->may_contain_reads()) << c.beta << " " << c.ldc;
        EXPECT_TRUE(read->may_contain_writes());
    }

    // Neither value can be shown to equal the row length N. For M = 2, N = 3 and ldc = 4 the span
    // is 8 elements, of which the product fills 6. The other 2 keep their old contents, so the
    // span must not be taken as wholly overwritten.
    for (const char* ldc : {"N + 1", "L"}) {
        GemmShape shape;
        shape.ldc = ldc;
        const auto gapped = g.add("alpha", "0", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                                  BLAS_Transpose::NoTrans, shape)
                                .pointer_access_type(2);
        ASSERT_TRUE(gapped);
        EXPECT_TRUE(gapped->may_contain_reads());
        EXPECT_TRUE(gapped->may_contain_writes());
        EXPECT_TRUE(gapped->no_capture());
        const auto read = gapped->access_read_pattern();
        const auto write = gapped->access_write_pattern();
        ASSERT_TRUE(read && write);
        const auto* pattern = dynamic_cast<const data_flow::ConvexAccessPattern*>(write.get());
        ASSERT_NE(pattern, nullptr);
        // A pass that saw every element marked as accessed could discard earlier writes to the
        // gaps, so the pattern gives the full span as its size but denies complete coverage.
        EXPECT_FALSE(pattern->every_element_accessed());
        EXPECT_TRUE(same(pattern->size(), std::string("M*(") + ldc + ")")) << ldc;
    }
}

TEST(GEMMNodeExpressions, SubstitutionTouchesOnlyTheSixExpressionsAndAClonesKeepsEverything) {
    GemmFunction g;
    GemmShape shape{"M", "N", "K", "K", "N", "N"};
    GEMMNode& node =
        g.add("alpha", "beta", BLAS_Layout::ColMajor, BLAS_Transpose::Trans, BLAS_Transpose::NoTrans, shape,
              BLAS_Precision::s, math::blas::ImplementationType_BLAS);
    std::vector<std::string> symbols;
    // Each symbol is listed once, however often it is used: N stands for n, ldb and ldc, and K for
    // k and lda, yet three names come back.
    for (const symbolic::Symbol& symbol : node.symbols()) {
        symbols.push_back(symbol->get_name());
    }
    EXPECT_EQ(symbols, (std::vector<std::string>{"K", "M", "N"}));
    node.replace(parse("N"), parse("64"));
    EXPECT_EQ(node.toStr(), "GEMM(s, ColM, TN, M, 64, K, K, 64, 64)");
    // All at once: M and K trade places.
    node.replace(symbolic::ExpressionMap{{parse("M"), parse("K")}, {parse("K"), parse("M")}});
    // Replacing M by K first and then K by M would leave M in m, k and lda alike. Getting K, 64,
    // M, M shows that every replacement reads the old expressions.
    EXPECT_EQ(node.toStr(), "GEMM(s, ColM, TN, K, 64, M, M, 64, 64)");

    // The clone takes the id it is handed and copies the rest from the node's present state, so it
    // must show the substituted expressions and not those given at construction.
    const auto copy = node.clone(77, node.vertex(), node.get_parent());
    const auto& cloned = dynamic_cast<const GEMMNode&>(*copy);
    EXPECT_EQ(cloned.element_id(), 77u);
    EXPECT_EQ(cloned.toStr(), node.toStr());
    EXPECT_EQ(cloned.precision(), BLAS_Precision::s);
    // The text does not mention the implementation type, so comparing the two texts would not
    // notice its loss.
    EXPECT_EQ(cloned.implementation_type(), math::blas::ImplementationType_BLAS);
}

TEST(GEMMNodeFlops, EachConditionGatesItsOwnTerms) {
    GemmFunction g;
    const GEMMNode& node = g.add();
    // The four conditions use different symbols so that they stay distinct expressions, and each
    // can be given its own value in the substitution below.
    const symbolic::Condition c1 = symbolic::Lt(parse("M"), parse("8"));
    const symbolic::Condition c2 = symbolic::Lt(parse("N"), parse("8"));
    const symbolic::Condition c3 = symbolic::Lt(parse("K"), parse("8"));
    const symbolic::Condition c4 = symbolic::Lt(parse("L"), parse("8"));
    const symbolic::Expression count = node.flops(c1, c2, c3, c4);
    const long m = 2, n = 3, k = 5;
    for (int bits = 0; bits < 16; ++bits) {
        const bool b1 = bits & 1, b2 = bits & 2, b3 = bits & 4, b4 = bits & 8;
        // Each condition, and each conjunction the count holds, stands for 0 or 1.
        symbolic::ExpressionMap values{{parse("M"), symbolic::integer(m)},
                                       {parse("N"), symbolic::integer(n)},
                                       {parse("K"), symbolic::integer(k)},
                                       {c1, symbolic::integer(b1)},
                                       {c3, symbolic::integer(b3)},
                                       {symbolic::And(c2, c1), symbolic::integer(b2 && b1)},
                                       {symbolic::And(c4, c3), symbolic::integer(b4 && b3)}};
        // With m = 2, n = 3 and k = 5, c1 alone gives 30 multiplications and 24 additions, 54 in
        // all. Adding c2 brings 6 more, c3 alone gives 6, and c3 with c4 gives 12, so all four
        // together make 72. c2 or c4 without its partner adds nothing.
        const long expected = (b1 ? m * n * k + m * n * (k - 1) : 0) + (b1 && b2 ? m * n : 0) +
                              (b3 && b4 ? m * n : 0) + (b3 ? m * n : 0);
        EXPECT_TRUE(same(symbolic::substitute({count}, values).front(), std::to_string(expected))) << bits;
    }
    const symbolic::Condition yes = symbolic::__true__();
    // This comparison is made on the symbolic counts, before any numbers are put in, so it holds
    // for all sizes and not just for the ones tried above.
    EXPECT_TRUE(symbolic::eq(node.flop(), node.flops(yes, yes, yes, yes)));
}

TEST(GEMMNodeValidation, RefusesWiringAndTypesThatBreakTheNode) {
    const types::Pointer int_pointer(kGemmInt64);
    const types::Scalar float_scalar(types::PrimitiveType::Float);
    struct Case {
        const char* name;
        std::function<void(GemmFunction&)> build;
        const char* message;  // empty: valid
    };
    const auto plain = [](GemmFunction& g) {
        g.add();
    };
    const std::vector<Case> cases{
        {"well formed", plain, ""},
        {"constants as scalars", [](GemmFunction& g) { g.add("2.5", "0"); }, ""},
        {"complex precision, kinds only",
         [](GemmFunction& g) {
             // The containers stay double although the precision is z, and the node is still
             // valid: for this precision the check asks whether an input is a pointer or a scalar,
             // not which element type it has.
             g.add("alpha", "beta", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans,
                   GemmShape(), BLAS_Precision::z);
         },
         ""},
        {"memlet on another connector",
         [](GemmFunction& g) {
             GEMMNode& node = g.add();
             g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "L"), node, "__D",
                                                {}, kGemmInt64);
         },
         "GEMMNode has unexpected input: __D"},
        {"two memlets on one connector",
         [](GemmFunction& g) {
             // The fixture has already wired alpha, so this second memlet makes the connector
             // ambiguous.
             GEMMNode& node = g.add();
             g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "M"), node,
                                                "__alpha", {}, kGemmDouble);
         },
         "input __alpha has more than one memlet"},
        {"unconnected scalar",
         [](GemmFunction& g) {
             GEMMNode& node = g.add();
             for (data_flow::Memlet& memlet : g.block->dataflow().in_edges(node)) {
                 if (memlet.dst_conn() == "__beta") {
                     // The loop must end right after the removal, since the edges it walks over
                     // have just changed and the memlet reference is no longer usable.
                     g.builder.remove_memlet(*g.block, memlet);
                     break;
                 }
             }
         },
         "input __beta is unconnected"},
        {"an output memlet",
         [](GemmFunction& g) {
             GEMMNode& node = g.add();
             g.builder.add_computational_memlet(*g.block, node, "__C", g.builder.add_access(*g.block, "L"),
                                                {}, kGemmInt64);
         },
         "the node has no outputs, but 1 memlet(s) leave it"},
        {"matrix of another element type",
         [&](GemmFunction& g) {
             g.builder.add_container("I", int_pointer, true);
             // A's container and its memlet type are both integer pointers, so they agree with
             // each other and the only mismatch left is with the node's precision.
             g.add_typed("I", "alpha", int_pointer, kGemmDoublePointer, kGemmDouble, BLAS_Precision::d);
         },
         "input __A must be a pointer to Scalar(Double), not Pointer(Scalar(Int64))"},
        {"single precision on double matrices",
         [](GemmFunction& g) {
             g.add("alpha", "beta", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans,
                   GemmShape(), BLAS_Precision::s);
         },
         "input __A must be a pointer to Scalar(Float), not Pointer(Scalar(Double))"},
        {"matrix passed as a scalar",
         [](GemmFunction& g) {
             // The fourth argument sets the type used for C. Precision z leaves the element type
             // unchecked, so what is refused here is the kind alone.
             g.add_typed("A", "alpha", kGemmDoublePointer, kGemmDouble, kGemmDouble, BLAS_Precision::z);
         },
         "input __C must be a pointer, not Scalar(Double)"},
        {"scalar of another type",
         [&](GemmFunction& g) {
             g.builder.add_container("f", float_scalar, true);
             g.add_typed("A", "f", kGemmDoublePointer, kGemmDoublePointer, float_scalar, BLAS_Precision::d);
         },
         "input __alpha must be a scalar Scalar(Double), not Scalar(Float)"},
    };
    for (const Case& c : cases) {
        GemmFunction g;
        c.build(g);
        const std::string message = exception_text([&] { g.function().validate(); });
        // An empty expected text needs an exact comparison, because searching for an empty string
        // succeeds in any message and would let an unexpected exception pass.
        if (std::string(c.message).empty()) {
            EXPECT_EQ(message, "") << c.name;
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
    }
}

TEST(GEMMNodeJSON, ReadingBackKeepsEveryFieldValuesOutsideTheTablesIncluded) {
    GemmFunction g;
    GemmShape shape{"M + 1", "N", "2*K", "L", "K + 3", "N + 1"};
    g.add("2.5", "beta", BLAS_Layout::ColMajor, BLAS_Transpose::ConjTrans, BLAS_Transpose::Trans, shape,
          BLAS_Precision::s, math::blas::ImplementationType_BLAS);
    // These three values are outside the enumerators. They must survive as plain numbers, so
    // neither writing nor reading may go through the tables that toStr uses.
    g.add("alpha", "0", layout_value(103), transpose_value(114), BLAS_Transpose::NoTrans, GemmShape(),
          precision_value(120));
    const std::string text = stdlib::testing::json_text(g.function());
    const auto read = stdlib::testing::read_json(text);
    // Equal text shows that nothing changed between two writings, but a field left out both times
    // would go unnoticed. The checks on the nodes themselves cover that.
    EXPECT_EQ(stdlib::testing::json_text(*read), text);

    std::vector<const GEMMNode*> nodes;
    const auto& block = static_cast<const structured_control_flow::Block&>(read->root().at(0));
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        nodes.push_back(&dynamic_cast<const GEMMNode&>(*node));
    }
    ASSERT_EQ(nodes.size(), 2u);
    // The test does not rely on the order in which the graph lists its library nodes. The node
    // added first has the smaller id, so sorting by id puts it at index 0.
    if (nodes[0]->element_id() > nodes[1]->element_id()) {
        std::swap(nodes[0], nodes[1]);
    }
    // Sums come back in the printer's own order, so "M + 1" reads "1 + M"; the expression is the
    // same.
    EXPECT_EQ(nodes[0]->toStr(), "GEMM(s, ColM, CT, 1 + M, N, 2*K, L, 3 + K, 1 + N)");
    EXPECT_EQ(nodes[0]->implementation_type(), math::blas::ImplementationType_BLAS);
    // The second node is checked field by field because its layout 103 would make toStr throw.
    EXPECT_EQ(nodes[1]->precision(), precision_value(120));
    EXPECT_EQ(nodes[1]->layout(), layout_value(103));
    EXPECT_EQ(nodes[1]->trans_a(), transpose_value(114));
    EXPECT_EQ(nodes[1]->implementation_type(), data_flow::ImplementationType_NONE);
}

TEST(GEMMNodeJSON, AnObjectWithAnotherCodeOrAMissingOrMistypedKeyAddsNothing) {
    GemmFunction g;
    GEMMNodeSerializer serializer;
    nlohmann::json good = serializer.serialize(g.add());
    good["debug_info"] = nlohmann::json::parse(R"({"has": false})");
    good["element_id"] = 9;
    good["implementation_type"] = "";
    GemmFunction target;
    // Reading the unbroken object first proves that it is acceptable, so each refusal below can
    // only come from the one key that was altered. Exactly one node appears, since access nodes
    // and memlets are not part of this object.
    serializer.deserialize(good, target.builder, *target.block);
    EXPECT_EQ(target.block->dataflow().nodes().size(), 1u) << "the object itself is good";

    struct Case {
        const char* key;
        nlohmann::json value;  // null: the key is removed
        const char* message;
    };
    // The removed keys are ldc and implementation_type. The mistyped ones are a number where m
    // needs text, text where layout needs a number, and a negative value for the unsigned
    // precision.
    for (const Case& c : std::vector<Case>{{"code", "DOT", "Invalid library node code"},
                                           {"ldc", nullptr, "ldc"},
                                           {"m", 3, "m"},
                                           {"layout", "RowMajor", "layout"},
                                           {"precision", -1, "precision"},
                                           {"implementation_type", nullptr, "implementation_type"}}) {
        // Each case starts from a new copy of the good object and a new function, so neither
        // broken keys nor added nodes carry over to the next.
        nlohmann::json broken = good;
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        GemmFunction fresh;
        const std::string message =
            exception_text([&] { serializer.deserialize(broken, fresh.builder, *fresh.block); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.key << ": " << message;
        EXPECT_EQ(fresh.block->dataflow().nodes().size(), 0u) << c.key;
    }
}

TEST(AddGemmNode, AddsTheNodeAndTheMatricesAllFeedingTheNodeWithTheirDebugInformation) {
    GemmFunction g;
    data_flow::AccessNode& alpha = g.builder.add_access(*g.block, "alpha");
    data_flow::AccessNode& beta = g.builder.add_access(*g.block, "beta");
    // Each piece gets its own line number, so an argument passed on to the wrong node or memlet
    // shows up as a wrong start line.
    const auto at = [](int line) {
        return DebugInfo("gemm.py", "f", line, 1, line, 2);
    };
    // Matrices are passed by container name and the helper makes their access nodes, whereas alpha
    // and beta are nodes that already exist. Of the debug arguments, 1 belongs to the node, 2 to 4
    // to the access nodes of A, B and C, and 5 to 7 to their memlets.
    GEMMNode& node = add_gemm_node(
        g.builder, *g.block, "A", "B", "C", alpha, beta, BLAS_Precision::d, BLAS_Layout::RowMajor,
        BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, parse("M"), parse("N"), parse("K"), parse("K"),
        parse("N"), parse("N"), kGemmDoublePointer, kGemmDoublePointer, kGemmDoublePointer, kGemmDouble,
        at(1), at(2), at(3), at(4), at(5), at(6), at(7), math::blas::ImplementationType_BLAS);
    const data_flow::DataFlowGraph& graph = g.block->dataflow();
    // The six nodes are the two scalars added above, the three matrices and the GEMM node; there
    // is one edge for each of the five inputs.
    EXPECT_EQ(graph.nodes().size(), 6u);
    EXPECT_EQ(graph.edges().size(), 5u);
    EXPECT_EQ(node.debug_info().start_line(), 1u);
    EXPECT_EQ(node.implementation_type(), math::blas::ImplementationType_BLAS);
    struct Expected {
        std::string source;
        int node_line, memlet_line;
    };
    const std::map<std::string, Expected> expected{{"__A", {"A", 2, 5}},
                                                   {"__B", {"B", 3, 6}},
                                                   {"__C", {"C", 4, 7}},
                                                   {"__alpha", {"alpha", 0, 1}},
                                                   {"__beta", {"beta", 0, 1}}};
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        // A connector that is not in the table makes at() throw, so a wrongly named input fails
        // the test instead of being skipped.
        const Expected& e = expected.at(memlet.dst_conn());
        const auto& source = dynamic_cast<const data_flow::AccessNode&>(memlet.src());
        EXPECT_EQ(source.data(), e.source);
        EXPECT_TRUE(memlet.subset().empty());
        EXPECT_EQ(memlet.debug_info().start_line(), static_cast<std::size_t>(e.memlet_line)) << e.source;
        if (e.node_line != 0) {
            EXPECT_EQ(source.debug_info().start_line(), static_cast<std::size_t>(e.node_line)) << e.source;
        }
    }
    // Validation also refuses unconnected and doubly connected inputs, which completes the count
    // of five edges: each connector has exactly one.
    EXPECT_NO_THROW(g.function().validate());
}

}  // namespace
}  // namespace krel::math::blas::gemm_testing
