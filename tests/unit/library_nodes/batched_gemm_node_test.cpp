// The batched GEMM node as analyses and passes see it: its connectors, symbols, substitution, flop count
// and pointer-access metadata, its text form and the refusals of values outside the tables, its JSON
// form with every refusal leaving the block as it was, cloning, and what validation reports.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batched_gemm_fixture.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/sequence.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "matrix_product_fixture.h"
#include "stdlib_fixture.h"

namespace krel::math::blas::batched_testing::node {
namespace {

using nlohmann::json;
using symbolic::parse;
namespace df = data_flow;

// Copies the names into an ordered set, so that a comparison depends neither on the iteration
// order of the SymbolSet nor on how often a symbol occurs in the sizes.
std::set<std::string> symbol_names(const symbolic::SymbolSet& symbols) {
    std::set<std::string> result;
    for (const auto& s : symbols) {
        result.insert(s->get_name());
    }
    return result;
}

using product_testing::exception_text;

// An empty spec gives the default node: double precision, row-major, nothing transposed. C is an
// input although the node writes it: the result goes through the pointer fed to __C, so there is
// no output connector, and the side effect is what tells a pass that the node does something.
TEST(BatchedGEMMNode, HasFiveInputsNoOutputsAndAlwaysASideEffect) {
    BatchedGemmProgram program;
    auto& node = program.place({});
    EXPECT_EQ(node.code(), LibraryNodeType_BatchedGEMM);
    EXPECT_EQ(node.code().value(), "BatchedGEMM");
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"__A", "__B", "__C", "__alpha", "__beta"}));
    EXPECT_TRUE(node.outputs().empty());
    EXPECT_TRUE(node.side_effect());
    EXPECT_EQ(node.implementation_type(), df::ImplementationType_NONE);
    EXPECT_EQ(node.precision(), BLAS_Precision::d);
    EXPECT_EQ(node.scalar_primitive(), types::PrimitiveType::Double);
    EXPECT_NO_THROW(program.function().validate());
}

// Ten sizes but seven symbols in the default spec: K stands for both k and lda, and N for n, ldb
// and ldc. A replacement has to reach each size that uses the symbol, or the dimensions and the
// leading dimensions would drift apart.
TEST(BatchedGEMMNode, ReportsAndSubstitutesTheSymbolsOfItsTenSizes) {
    BatchedGemmProgram program;
    auto& node = program.place({});
    EXPECT_EQ(symbol_names(node.symbols()), (std::set<std::string>{"B", "M", "N", "K", "SA", "SB", "SC"}));

    node.replace(parse("K"), parse("2*P"));
    EXPECT_EQ(node.toStr(),
              "BatchedGEMM(d, RowM, NN, batch=B, M, N, 2*P, lda=2*P, ldb=N, ldc=N, strA=SA, strB=SB, "
              "strC=SC)");
    // K is gone and P has come in; the factor 2 adds no symbol.
    EXPECT_EQ(symbol_names(node.symbols()), (std::set<std::string>{"B", "M", "N", "P", "SA", "SB", "SC"}));

    // All pairs at once: M and N change places instead of both becoming one of them.
    node.replace(symbolic::ExpressionMap{
        {parse("M"), parse("N")}, {parse("N"), parse("M")}, {parse("SC"), parse("0")}});
    EXPECT_EQ(node.toStr(),
              "BatchedGEMM(d, RowM, NN, batch=B, N, M, 2*P, lda=2*P, ldb=M, ldc=M, strA=SA, strB=SB, "
              "strC=0)");
    // A stride that has become the number 0 no longer contributes a symbol, so SC disappears from
    // the set.
    EXPECT_EQ(symbol_names(node.symbols()), (std::set<std::string>{"B", "M", "N", "P", "SA", "SB"}));
}

// An element of the product takes K multiplications and K - 1 additions, giving B*(M*N*K + M*N*(K
// - 1)) in all. For 2, 2, 3, 4 that is 2*(24 + 18) = 84; with K = 1 no addition is left, so 3, 2,
// 2, 1 gives 3*(4 + 0) = 12. Scaling by alpha and beta is not counted.
TEST(BatchedGEMMNode, CountsOneMultiplyAndOneAddPerInnerStepLessOneAddPerElement) {
    struct Case {
        const char *batch, *m, *n, *k;
        const char* flop;
    };
    for (const Case& c : std::vector<Case>{{"2", "2", "3", "4", "84"},
                                           {"1", "1", "1", "1", "1"},
                                           {"3", "2", "2", "1", "12"},
                                           {"0", "5", "5", "5", "0"},
                                           {"B", "M", "N", "K", "B*(M*N*K + M*N*(K - 1))"}}) {
        BatchedGemmSpec spec;
        spec.batch_count = c.batch;
        spec.m = c.m;
        spec.n = c.n;
        spec.k = c.k;
        BatchedGemmProgram program;
        const symbolic::Expression flop = program.place(spec).flop();
        // Has to stop the test here, since the failure text below dereferences the expression.
        ASSERT_FALSE(flop.is_null());
        // Both sides are expanded first, so the check accepts the same polynomial in another
        // factoring.
        EXPECT_TRUE(symbolic::eq(symbolic::expand(flop), symbolic::expand(parse(c.flop))))
            << c.batch << " " << c.m << " " << c.n << " " << c.k << ": " << flop->__str__();
    }
}

// The enumerations are cast from raw numbers because the constructor takes values outside the
// tables; the refusal comes when the node is rendered as text. A pass may therefore hold such a
// node without noticing until toStr runs.
TEST(BatchedGEMMNode, TextNamesEveryFieldAndRefusesLayoutsAndTransposesOutsideTheTables) {
    struct Case {
        std::uint32_t precision, layout, trans_a, trans_b;
        std::string text;  // or the start of the message
    };
    // The sizes are those of the default spec in each row, so the rows differ just in the part
    // before them.
    const std::string sizes = ", batch=B, M, N, K, lda=K, ldb=N, ldc=N, strA=SA, strB=SB, strC=SC)";
    for (const Case& c : std::vector<Case>{
             {115, 101, 111, 111, "BatchedGEMM(s, RowM, NN" + sizes},
             {100, 102, 112, 111, "BatchedGEMM(d, ColM, TN" + sizes},
             {104, 101, 111, 113, "BatchedGEMM(h, RowM, NC" + sizes},
             {122, 102, 113, 112, "BatchedGEMM(z, ColM, CT" + sizes},
             // The precision letter is the low byte, unchecked.
             {120, 101, 111, 111, "BatchedGEMM(x, RowM, NN" + sizes},
             {115, 103, 111, 111, "Invalid BLAS_Layout value"},
             {115, 101, 110, 111, "Invalid BLAS_Transpose value"},
             {115, 101, 111, 114, "Invalid BLAS_Transpose value"},
         }) {
        BatchedGemmSpec spec;
        spec.precision = static_cast<BLAS_Precision>(c.precision);
        spec.layout = static_cast<BLAS_Layout>(c.layout);
        spec.trans_a = static_cast<BLAS_Transpose>(c.trans_a);
        spec.trans_b = static_cast<BLAS_Transpose>(c.trans_b);
        BatchedGemmProgram program;
        // Placed outside exception_text on purpose: an exception from building the node would fail
        // the test instead of passing for the expected refusal.
        const auto& node = program.place(spec);
        std::string text;
        const std::string failure = exception_text([&] { text = node.toStr(); });
        // An expected text that starts with "Invalid" marks a row that must throw. Just the start
        // of the message is compared, so whatever follows it may change freely.
        if (c.text.rfind("Invalid", 0) == 0) {
            EXPECT_EQ(failure.rfind(c.text, 0), 0u) << failure;
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(text, c.text);
        }
    }
}

// The metadata is compared as dumped JSON. nlohmann::json keeps object keys sorted, which is why
// the expected texts below list their keys alphabetically; a new key has to go in at its sorted
// place.
TEST(BatchedGEMMNode, PointerMetadataCoversEachOperandOverTheBatch) {
    // Sizes in the printer's order of the factors.
    const auto printed = [](const std::string& size) {
        // Runs the size through the serializer's own printer, so a case may write B*M*N in
        // whatever factor order reads best.
        return serializer::JSONSerializer::expression(parse(size));
    };
    const auto read_only = [&](const std::string& size) {
        return R"({"no_capture":true,"size":")" + printed(size) + R"(","type":"PointerReadOnly"})";
    };
    const auto full_write = [&](const std::string& size) {
        return R"({"no_capture":true,"size":")" + printed(size) + R"(","type":"PointerWriteOnly"})";
    };
    // Used for C when its old contents matter or when elements inside the range may stay
    // unwritten. Read and write pattern are the same text, and neither claims that every element
    // is touched.
    const auto read_write = [&](const std::string& size) {
        const std::string pattern =
            R"({"not_sparse":false,"size":")" + printed(size) + R"(","type":"ConvexAccessPattern"})";
        return R"({"no_capture":true,"read_pattern":)" + pattern +
               R"(,"type":"PointerGenericAccess","write_pattern":)" + pattern + "}";
    };
    // The input is an index into the connectors in their order __A, __B, __C, __alpha, __beta, so
    // 0 to 2 are the matrices and 3 and 4 the scalars.
    struct Case {
        const char* title;
        BatchedGemmSpec spec;
        int input;
        std::string meta;
    };
    // The specs below are built from one another, each changing one thing or a few that belong
    // together. A change to an early one also reaches those copied from it.
    BatchedGemmSpec row_major;  // A is M x K (lda K), B is K x N (ldb N), C is M x N (ldc N)
    BatchedGemmSpec beta_zero = row_major;
    beta_zero.beta = "0.0";
    beta_zero.beta_constant = true;
    BatchedGemmSpec dense = beta_zero;
    // One C holds M*N elements, so with this stride each matrix starts right where the previous
    // one ends. Together with ldc equal to N and a zero beta this is what allows C to be reported
    // as write-only.
    dense.stride_c = "N*M";
    BatchedGemmSpec single = beta_zero;
    // With one matrix there is no next one to leave a gap before, so the symbolic stride SC does
    // not stand in the way of write-only.
    single.batch_count = "1";
    BatchedGemmSpec wide_rows = dense;
    // Rows now start L elements apart while N of them are written, and nothing says that L equals
    // N, so the write can't be reported as complete.
    wide_rows.ldc = "L";
    BatchedGemmSpec trans_a = row_major;
    trans_a.trans_a = BLAS_Transpose::Trans;
    // The stored A is K x M when transposed, hence a leading dimension of M. The span stays K*M,
    // the same product as before.
    trans_a.lda = "M";
    BatchedGemmSpec column_major = dense;
    column_major.layout = BLAS_Layout::ColMajor;
    // In column-major order the leading dimension is the length of a stored column: M for A and C,
    // K for B.
    column_major.lda = "M";
    column_major.ldb = "K";
    column_major.ldc = "M";
    BatchedGemmSpec column_major_rows = column_major;
    // A column of C has M elements, so a leading dimension of N is not known to be dense here,
    // although the same value is dense in row-major order.
    column_major_rows.ldc = "N";
    BatchedGemmSpec column_trans_b = column_major;
    column_trans_b.trans_b = BLAS_Transpose::Trans;
    // The transposed B is stored as N x K, so its columns have N elements and there are K of them.
    column_trans_b.ldb = "N";
    BatchedGemmSpec beta_one = dense;
    // Still marked constant through the copy from dense, so this case shows that being a literal
    // is not enough: the value has to be zero for C to go unread.
    beta_one.beta = "1.0";
    // A and B from the first matrix to the end of the last: (B - 1) strides and one matrix.
    const std::string a_span = "max(0, min(1, B))*((-1 + B)*SA + M*K)";
    // The leading factor is 1 for a batch of one or more and 0 for an empty or negative one. With
    // B = 3, SB = 20 and N*K = 12 the span is 1*(2*20 + 12) = 52. With B = 0 the bracket would be
    // 12 - 20 = -8, and the factor turns it into 0.
    const std::string b_span = "max(0, min(1, B))*((-1 + B)*SB + N*K)";
    for (const Case& c : std::vector<Case>{
             {"row-major A", row_major, 0, read_only(a_span)},
             {"row-major B", row_major, 1, read_only(b_span)},
             {"row-major A transposed spans K rows", trans_a, 0, read_only(a_span)},
             {"column-major A spans K columns", column_major, 0, read_only(a_span)},
             {"column-major B spans N columns", column_major, 1, read_only(b_span)},
             {"column-major B transposed spans K columns", column_trans_b, 1, read_only(b_span)},
             // Beta times C reads it: only a zero beta leaves C unread.
             {"C read and written", row_major, 2, read_write("B*M*N")},
             {"beta not zero", beta_one, 2, read_write("B*M*N")},
             {"beta zero, batch dense", dense, 2, full_write("B*M*N")},
             {"beta zero, a single product", single, 2, full_write("M*N")},
             // A gap between the matrices of the batch, or between the rows, is not written.
             {"beta zero, stride unknown", beta_zero, 2, read_write("B*M*N")},
             {"rows longer than N", wide_rows, 2, read_write("B*M*L")},
             {"column-major C dense", column_major, 2, full_write("B*M*N")},
             {"column-major C with ldc N", column_major_rows, 2, read_write("B*N*N")},
             {"alpha", row_major, 3, "none"},
             {"beta", row_major, 4, "none"},
             {"past the inputs", row_major, 5, "none"},
             {"far past the inputs", row_major, 7, "none"},
             {"negative", row_major, -1, "none"},
         }) {
        BatchedGemmProgram program;
        const auto& node = program.place(c.spec);
        // An index that names no matrix, whether a scalar, past the end or negative, must give an
        // empty handle, which prints as "none", and must not throw.
        EXPECT_EQ(pointer_meta_text(node.pointer_access_type(c.input)), c.meta) << c.title;
    }
}

// The spec departs from the defaults in precision, layout, trans_b and implementation type, so a
// field that clone forgot and left at a default would show up.
TEST(BatchedGEMMNode, CloneKeepsEveryFieldTheImplementationTypeAndTheLocation) {
    BatchedGemmSpec spec;
    spec.precision = BLAS_Precision::s;
    spec.layout = BLAS_Layout::ColMajor;
    spec.trans_b = BLAS_Transpose::Trans;
    spec.implementation_type = "CUDAWithTransfers";
    BatchedGemmProgram program(types::PrimitiveType::Float);
    const auto& node = program.place(spec);
    auto& other = program.builder.add_block(program.function().root());
    // The copy takes the id it is given, not the id of the original. The reference below is valid
    // as long as this owner lives.
    const auto copy = node.clone(99, nullptr, other.dataflow());
    const auto& clone = dynamic_cast<const BatchedGEMMNode&>(*copy);
    EXPECT_EQ(clone.element_id(), 99u);
    EXPECT_EQ(clone.toStr(), node.toStr());
    EXPECT_EQ(clone.implementation_type().value(), "CUDAWithTransfers");
    // Columns 5 and 30 are those place() gives the node. The fixture's block has 1 and 40, so a
    // location taken from the block instead would be caught.
    EXPECT_EQ(clone.debug_info().start_column(), 5u);
    EXPECT_EQ(clone.debug_info().end_column(), 30u);
    EXPECT_EQ(clone.layout(), BLAS_Layout::ColMajor);
    EXPECT_EQ(clone.trans_b(), BLAS_Transpose::Trans);
    EXPECT_EQ(clone.inputs(), node.inputs());
    EXPECT_TRUE(clone.side_effect());
}

// Each of the ten size positions is left empty once while the other nine hold a valid expression,
// so no position can hide behind the refusal of another.
TEST(BatchedGEMMNode, ASizeWithoutAnExpressionIsRefusedBeforeTheNodeIsAdded) {
    BatchedGemmProgram program;
    const symbolic::Expression x = parse("X");
    for (int missing = 0; missing < 10; ++missing) {
        std::vector<symbolic::Expression> sizes(10, x);
        sizes[missing] = symbolic::Expression();
        const std::string failure = exception_text([&] {
            program.builder.add_library_node<BatchedGEMMNode>(
                *program.block, DebugInfo(), df::ImplementationType_NONE, BLAS_Precision::d,
                BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, sizes[0], sizes[1],
                sizes[2], sizes[3], sizes[4], sizes[5], sizes[6], sizes[7], sizes[8], sizes[9]);
        });
        EXPECT_NE(failure.find("has no expression"), std::string::npos) << missing << ": " << failure;
    }
    // Checked after all ten attempts: the exception has to come before the block takes the node
    // in, or a caller that catches it would be left with a half-made node.
    EXPECT_EQ(program.block->dataflow().nodes().size(), 0u);
}

// The checks are those of GEMM (validate_matrix_product_inputs, tested with the GEMM node); here each
// kind of fault once, named for this node.
TEST(BatchedGEMMNode, ValidationRefusesWiringAndTypesThatBreakTheNode) {
    struct Case {
        const char* title;
        std::function<void(BatchedGemmProgram&)> build;
        std::string message;  // "" when valid
    };
    // Starts from a fully wired node and adds one memlet from a new access node. Pass a container
    // that place() has not already used, since a second access node of the same data can meet a
    // refusal of its own. The inner lambda captures by value because it outlives this call; the
    // pointers are to string literals, which stay valid.
    const auto with_a_memlet = [](const char* container, const char* connector) {
        return [=](BatchedGemmProgram& p) {
            auto& node = p.place({});
            p.builder.add_computational_memlet(*p.block, p.builder.add_access(*p.block, container), node,
                                               connector, {}, p.function().type(container));
        };
    };
    for (const Case& c : std::vector<Case>{
             {"well connected", [](BatchedGemmProgram& p) { p.place({}); }, ""},
             {"constant scalars",
              [](BatchedGemmProgram& p) {
                  BatchedGemmSpec spec;
                  spec.alpha = "2.0";
                  spec.alpha_constant = true;
                  // An integer text is accepted for a constant of a floating-point type; the
                  // constant node gets its type from the fixture, not from the literal.
                  spec.beta = "0";
                  spec.beta_constant = true;
                  p.place(spec);
              },
              ""},
             {"complex precision, kinds only",
              [](BatchedGemmProgram& p) {
                  BatchedGemmSpec spec;
                  // The matrices stay pointers to Double and the scalars Double, and this passes:
                  // for a complex precision the check covers pointer against scalar and leaves the
                  // element type alone.
                  spec.precision = BLAS_Precision::z;
                  p.place(spec);
              },
              ""},
             {"A and B from two access nodes of one container",
              [](BatchedGemmProgram& p) {
                  // Built by hand because place() always feeds a, b and c. The sizes describe A
                  // times its own transpose, a sensible product, so the fault lies in the wiring
                  // alone: one container needs one access node. C, alpha and beta stay unfed, yet
                  // the repeated container is what gets reported.
                  auto& node = p.builder.add_library_node<BatchedGEMMNode>(
                      *p.block, DebugInfo(), df::ImplementationType_NONE, BLAS_Precision::d,
                      BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::Trans, parse("1"),
                      parse("M"), parse("M"), parse("K"), parse("K"), parse("K"), parse("M"), parse("0"),
                      parse("0"), parse("0"));
                  for (const char* connector : {"__A", "__B"}) {
                      p.builder.add_computational_memlet(*p.block, p.builder.add_access(*p.block, "a"), node,
                                                         connector, {}, p.pointer);
                  }
              },
              "Two access nodes with the same data as iedge: a"},
             {"a connector the node lacks", with_a_memlet("K", "__D"),
              "BatchedGEMMNode has unexpected input: __D"},
             {"an input fed twice", with_a_memlet("SA", "__beta"), "input __beta has more than one memlet"},
             {"a memlet out of the node",
              [](BatchedGemmProgram& p) {
                  // __C is written through its pointer, but a memlet leaving the node there is
                  // still refused, because the node has no outputs.
                  auto& node = p.place({});
                  p.builder.add_computational_memlet(
                      *p.block, node, "__C", p.builder.add_access(*p.block, "K"), {}, p.function().type("K"));
              },
              "the node has no outputs, but 1 memlet(s) leave it"},
             {"single precision on double matrices",
              [](BatchedGemmProgram& p) {
                  BatchedGemmSpec spec;
                  spec.precision = BLAS_Precision::s;
                  p.place(spec);
              },
              "input __A must be a pointer to Scalar(Float), not Pointer(Scalar(Double))"},
             {"a size as alpha",
              [](BatchedGemmProgram& p) {
                  BatchedGemmSpec spec;
                  // The memlet takes the container's own type, Int64 here, so the mismatch reaches
                  // the node's check.
                  spec.alpha = "K";
                  p.place(spec);
              },
              "input __alpha must be a scalar Scalar(Double), not Scalar(Int64)"},
         }) {
        BatchedGemmProgram program;
        // The builder accepts the faulty wiring; validate() is what reports it. An exception while
        // building would escape and fail the test.
        c.build(program);
        const std::string failure = exception_text([&] { program.function().validate(); });
        if (c.message.empty()) {
            EXPECT_EQ(failure, "") << c.title;
        } else {
            EXPECT_NE(failure.find(c.message), std::string::npos) << c.title << ": " << failure;
        }
    }
    // The node is named by its class and id.
    BatchedGemmProgram program;
    BatchedGemmSpec spec;
    spec.precision = BLAS_Precision::s;
    const auto& node = program.place(spec);
    // The prefix must stand at position 0: for a node with id 9 the message begins with
    // "BatchedGEMMNode #9: ". The precision of s on Double matrices serves just to provoke a
    // message.
    EXPECT_EQ(exception_text([&] {
                  program.function().validate();
              }).rfind("BatchedGEMMNode #" + std::to_string(node.element_id()) + ": ", 0),
              0u);
}

// ---- JSON ----

const df::LibraryNode& only_library_node(const StructuredKREL& function) {
    // Expects the first child of the root to be a block; the cast throws std::bad_cast otherwise.
    // The result refers to the node inside the function, not to the local set, so the function
    // must outlive it.
    const auto& block = dynamic_cast<const structured_control_flow::Block&>(function.root().at(0));
    const auto nodes = block.dataflow().library_nodes();
    EXPECT_EQ(nodes.size(), 1u);
    return **nodes.begin();
}

TEST(BatchedGEMMJSON, WritesTheFieldsAsNumbersAndTextsAndReadsThemBack) {
    BatchedGemmSpec spec;
    spec.precision = BLAS_Precision::s;
    spec.layout = BLAS_Layout::ColMajor;
    spec.trans_a = BLAS_Transpose::Trans;
    // This size and stride_c are written in an order the printer changes, to "1 + B" and "max(SC,
    // M*N)". The expected JSON holds the printer's form, and reading it back must still give an
    // equal expression.
    spec.batch_count = "B + 1";
    spec.stride_c = "max(M*N, SC)";
    spec.implementation_type = "ROCMWithoutTransfers";
    BatchedGemmProgram program(types::PrimitiveType::Float);
    const auto& node = program.place(spec);

    serializer::register_default_serializers();
    // The node's own serializer writes the code, the enumerations and the sizes. Element id,
    // implementation type and debug information are not part of its object; they are checked below
    // through the JSON of the whole function.
    const json written = BatchedGEMMNodeSerializer().serialize(node);
    EXPECT_EQ(written,
              json::parse(R"j({"code": "BatchedGEMM", "precision": 115, "layout": 102, "trans_a": 112,
        "trans_b": 111, "batch_count": "1 + B", "m": "M", "n": "N", "k": "K", "lda": "K", "ldb": "N", "ldc": "N",
        "stride_a": "SA", "stride_b": "SB", "stride_c": "max(SC, M*N)"})j"));

    const std::string text = stdlib::testing::json_text(program.function());
    const auto read = stdlib::testing::read_json(text);
    const auto& back = dynamic_cast<const BatchedGEMMNode&>(only_library_node(*read));
    EXPECT_EQ(back.toStr(), node.toStr());
    EXPECT_EQ(back.element_id(), node.element_id());
    EXPECT_EQ(back.implementation_type().value(), "ROCMWithoutTransfers");
    EXPECT_EQ(back.debug_info().filename(), "model.py");
    EXPECT_EQ(back.debug_info().start_column(), 5u);
    EXPECT_TRUE(symbolic::eq(back.stride_c(), node.stride_c()));
    // Writing what was read gives the same text again, so a second round trip changes nothing.
    EXPECT_EQ(stdlib::testing::json_text(*read), text);
}

// Reading does not check the enumerations against the tables: the numbers are kept and written
// back as they came, and toStr is where a bad one is refused.
TEST(BatchedGEMMJSON, KeepsEnumerationValuesOutsideTheTablesForTheRenderingsToRefuse) {
    BatchedGemmProgram program;
    program.place({});
    json document = json::parse(stdlib::testing::json_text(program.function()));
    json* node = nullptr;
    // The node list also holds the access nodes, so the entry is picked by its type. The pointer
    // stays valid because the edits below replace values of existing keys and add or remove no
    // entries.
    for (json& entry : document["root"]["children"][0]["dataflow"]["nodes"]) {
        if (entry["type"] == "library_node") {
            node = &entry;
        }
    }
    ASSERT_NE(node, nullptr);

    (*node)["trans_a"] = 113;
    // 113 is within the table, so this edit reads and renders as C; the next three lie outside it.
    const auto conjugate = stdlib::testing::read_json(document.dump());
    EXPECT_EQ(only_library_node(*conjugate).toStr().substr(0, 23), "BatchedGEMM(d, RowM, CN");

    (*node)["trans_b"] = 4000000000u;
    (*node)["layout"] = 7;
    (*node)["precision"] = 65;
    const auto outside = stdlib::testing::read_json(document.dump());
    const auto& kept = dynamic_cast<const BatchedGEMMNode&>(only_library_node(*outside));
    // Larger than 2147483647, the greatest signed 32-bit value, but still within an unsigned one,
    // so a detour through a signed type would show.
    EXPECT_EQ(static_cast<std::uint32_t>(kept.trans_b()), 4000000000u);
    EXPECT_EQ(static_cast<std::uint32_t>(kept.layout()), 7u);
    // A precision with no matching element type gives Void instead of an exception.
    EXPECT_EQ(kept.scalar_primitive(), types::PrimitiveType::Void);
    // The transposition is outside its table too, but the layout is rendered before it and so is
    // the one named.
    EXPECT_EQ(exception_text([&] { kept.toStr(); }).rfind("Invalid BLAS_Layout value", 0), 0u);
    EXPECT_EQ(BatchedGEMMNodeSerializer().serialize(kept)["trans_b"], 4000000000u);
}

TEST(BatchedGEMMJSON, ABadObjectIsRefusedBeforeTheBlockChanges) {
    BatchedGemmProgram program;
    const json good = BatchedGEMMNodeSerializer().serialize(program.place({}));
    // The serializer's object lacks the fields that go with a node in a function's JSON, so they
    // are added by hand to make an object that deserialize accepts. The last check of this test
    // confirms that it does, so each failure above it comes from the edit alone.
    json base = good;
    base["type"] = "library_node";
    base["element_id"] = 7;
    base["implementation_type"] = "";
    base["debug_info"] = json::parse(R"({"filename": "", "function": "", "start_line": 0, "start_column": 0,
        "end_line": 0, "end_column": 0, "has": false})");

    struct Case {
        const char* title;
        std::function<void(json&)> edit;
        std::string message;  // a part of it
    };
    std::vector<Case> cases{
        {"another code", [](json& j) { j["code"] = "GEMM"; }, "Invalid library node code"},
        {"a code that is no string", [](json& j) { j["code"] = 3; }, "code"},
        {"not an object",
         [](json& j) {
             // Replaces the whole value, so there are no keys to look up at all.
             j = json::array({1, 2});
         },
         "library node"},
        {"no debug information", [](json& j) { j.erase("debug_info"); }, "debug_info"},
        {"a precision as text", [](json& j) { j["precision"] = "s"; }, "precision"},
        {"a negative layout", [](json& j) { j["layout"] = -1; }, "layout"},
        {"a transposition beyond 32 bits", [](json& j) { j["trans_b"] = 4294967296ull; }, "trans_b"},
        {"a size as a number", [](json& j) { j["m"] = 4; }, "m"},
        {"a size that does not parse", [](json& j) { j["ldc"] = "N +* 2"; }, "N +* 2"},
        {"an implementation type that is no string", [](json& j) { j["implementation_type"] = 1; },
         "implementation_type"},
    };
    // Each of these keys is required: it is erased once, and its name must appear in the message.
    // The list holds the implementation type as well, although the node's serializer does not
    // write it.
    for (const char* key : {"code", "precision", "layout", "trans_a", "trans_b", "batch_count", "m", "n", "k",
                            "lda", "ldb", "ldc", "stride_a", "stride_b", "stride_c", "implementation_type"}) {
        cases.push_back({key, [key](json& j) { j.erase(key); }, key});
    }
    for (const Case& c : cases) {
        // Edits a copy, so the cases don't build on one another and base is intact for the final
        // read.
        json j = base;
        c.edit(j);
        BatchedGemmProgram target;
        // Counted before the attempt and compared after it: a refusal must leave no node behind,
        // even when the bad field is the last one read.
        const std::size_t nodes = target.block->dataflow().nodes().size();
        const std::string failure = exception_text(
            [&] { BatchedGEMMNodeSerializer().deserialize(j, target.builder, *target.block); });
        EXPECT_NE(failure.find(c.message), std::string::npos) << c.title << ": " << failure;
        EXPECT_EQ(target.block->dataflow().nodes().size(), nodes) << c.title;
    }

    // The untouched object reads.
    BatchedGemmProgram target;
    auto& read = BatchedGEMMNodeSerializer().deserialize(base, target.builder, *target.block);
    EXPECT_EQ(read.toStr(),
              "BatchedGEMM(d, RowM, NN, batch=B, M, N, K, lda=K, ldb=N, ldc=N, strA=SA, strB=SB, strC=SC)");
}

// The wrong code begins with the right one, so a comparison by prefix would let it through. The
// table above checks message texts; this test fixes the exception type that callers can catch.
TEST(BatchedGEMMJSON, AnotherCodeIsARuntimeError) {
    BatchedGemmProgram program;
    json j = BatchedGEMMNodeSerializer().serialize(program.place({}));
    j["code"] = "BatchedGEMM2";
    EXPECT_THROW(BatchedGEMMNodeSerializer().deserialize(j, program.builder, *program.block),
                 std::runtime_error);
}

}  // namespace
}  // namespace krel::math::blas::batched_testing::node
