// The reference clean-ups on small functions: reference propagation folding p = &A[S] into the uses of p,
// byte-reference elimination folding a byte offset into uses of their own element type, and the
// conversion of a reference to element 0 of a pointer to pointers into a byte reference. Each row states
// the memlets after one run of one pass; the MemletCombine pipeline then runs them together.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/byte_reference_elimination.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/reference_propagation.h"
#include "krel/passes/trivial_reference_conversion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "memlet_picture.h"

namespace krel::testing::memlet_combine {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;

// The constants below build on one another in order (kRealPointer from kReal, kRowPointer from
// kRow), and dynamic initialisation within one source file follows the order of definition, so a
// new type goes after the ones it uses.
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Scalar kFloat(types::PrimitiveType::Float);
const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Pointer kRealPointer(kReal);
const types::Pointer kBytePointer{types::Scalar(types::PrimitiveType::UInt8)};
// Rows hold four doubles, so a double in B takes two indices, the last one from 0 to 3, while one
// index names a whole row.
const types::Array kRow(kReal, sym::integer(4));
const types::Pointer kRowPointer(kRow);
const types::Pointer kFloatPointer(kFloat);
// Through IType: a Pointer argument would be copied, not pointed at.
const types::Pointer kPointerPointer(static_cast<const types::IType&>(kFloatPointer));

using Body = std::function<void(StructuredKRELBuilder&, scf::Sequence&)>;

// Arguments: A, X, R (double pointers), B (rows of 4 doubles), F (float pointer), PP (pointer to float
// pointers), i, n. Transients: r, p, P (double pointers), pf (float pointer), q (pointer to float
// pointers), y, yf (scalars), m (a symbol).
std::unique_ptr<StructuredKREL> make_function(const Body& body) {
    // Every row starts from the same containers, so a row's picture depends on its body alone. The
    // trailing true marks a container as an argument; those added without it are the transients.
    // The distinction matters to the rows that define R, which both passes leave as it is, where r
    // or p would be rewritten.
    StructuredKRELBuilder b("references", FunctionType_CPU);
    for (const char* name : {"A", "X", "R"}) {
        b.add_container(name, kRealPointer, true);
    }
    b.add_container("B", kRowPointer, true);
    b.add_container("F", types::Pointer(kFloat), true);
    b.add_container("PP", kPointerPointer, true);
    b.add_container("i", kIndex, true);
    b.add_container("n", kIndex, true);
    for (const char* name : {"r", "p", "P"}) {
        b.add_container(name, kRealPointer);
    }
    b.add_container("pf", types::Pointer(kFloat));
    b.add_container("q", kPointerPointer);
    b.add_container("y", kReal);
    b.add_container("yf", kFloat);
    b.add_container("m", kIndex);
    // The body appends to the root in execution order. Validating afterwards makes a badly built
    // input fail here, before a pass has touched it and could be blamed.
    body(b, b.subject().root());
    b.subject().validate();
    // Ownership passes to the caller and the builder ends with this call, which is why the tests
    // construct a second builder on the returned function.
    return b.move();
}

// One text per dimension, outermost first: {"i", "1"} on B is row i, column 1.
std::vector<sym::Expression> indices(const std::vector<std::string>& texts) {
    std::vector<sym::Expression> subset;
    for (const std::string& text : texts) {
        subset.push_back(sym::parse(text));
    }
    return subset;
}

// target = &source[subset] as the base type, in a block of its own.
void refer(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& source,
           const std::string& target, const std::vector<std::string>& subset, const types::IType& base) {
    // Two fresh access nodes and one block per call, so each reference forms its own segment of
    // the picture, in the order of the calls.
    auto& block = b.add_block(parent);
    b.add_reference_memlet(block, b.add_access(block, source), b.add_access(block, target), indices(subset),
                           base);
}

void copy(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& dst, const std::string& source,
          const std::string& index) {
    // The empty index makes dst a scalar write, while the source is read at one index. After a
    // pass, the read side is where the folded offset shows.
    add_computation(b, parent, TaskletCode::assign, dst, "", {{source, index}});
}

// dst = source[first] + source[second] in one block, through two access nodes of the source.
scf::Block& add_two(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& dst,
                    const std::string& source, const std::string& first, const std::string& second) {
    // Two nodes for one container are deliberate: once both are rewritten to the same source they
    // can be merged, which the access node count then checks. A single shared node would be a
    // different case, with two memlets on one node.
    auto& block = b.add_block(parent);
    add_tasklet_between(b, block, TaskletCode::fp_add, b.add_access(block, dst), "",
                        {{&b.add_access(block, source), first}, {&b.add_access(block, source), second}});
    return block;
}

// Walks the tree with an explicit stack. The visiting order is reversed, which a count does not
// notice. It descends through sequences and looks into blocks, but not into branches or loops, so
// a row that names a container has to keep its accesses in straight-line code.
std::size_t access_nodes_of(const StructuredKREL& function, const std::string& container) {
    std::size_t count = 0;
    std::vector<const scf::ControlFlowNode*> work{&function.root()};
    while (!work.empty()) {
        const scf::ControlFlowNode* node = work.back();
        work.pop_back();
        if (const auto* sequence = dynamic_cast<const scf::Sequence*>(node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                work.push_back(&sequence->at(k));
            }
        } else if (const auto* block = dynamic_cast<const scf::Block*>(node)) {
            for (const data_flow::AccessNode* access : block->dataflow().data_nodes()) {
                count += access->data() == container ? 1 : 0;
            }
        }
    }
    return count;
}

using MakePass = std::function<std::unique_ptr<passes::Pass>()>;

// Returns a factory instead of a pass, so each test run gets a new object and no state carries
// over between rows. P must be default constructible.
template <class P> MakePass make() {
    return [] {
        return std::make_unique<P>();
    };
}

// One row of the table. An empty `after` asserts two things: the picture is the same as before and
// the pass returned false. A null `container` skips the node count.
struct RewriteCase {
    const char* name;
    MakePass pass;
    Body body;
    const char* after;  // the memlets after one run; empty when the run changes nothing
    const char* container = nullptr;
    std::size_t nodes = 0;  // access nodes of `container` after the run, when one is named
};

// Test names come from the position in this list, so a row inserted in the middle renumbers those
// behind it.
const std::vector<RewriteCase> rewrite_cases = {
    // Reference propagation.
    {"a reference to element 0 hands the use its container", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The definition stays in the expected picture: a single run rewrites the use, r[i] to
         // A[0 + i] = A[i], and does not remove the reference.
         refer(b, root, "A", "r", {"0"}, kRealPointer);
         copy(b, root, "y", "r", "i");
     },
     "A[0]->r@Pointer(Scalar(Double)) | A[i]->T T->y"},
    {"a reference to A[i] folds its index into the use's", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // r[1] lies one element after A[i], hence A[1 + i]; the order of the terms is that of the
         // symbolic printer, and the text must match it exactly.
         refer(b, root, "A", "r", {"i"}, kRealPointer);
         copy(b, root, "y", "r", "1");
     },
     "A[i]->r@Pointer(Scalar(Double)) | A[1 + i]->T T->y"},
    {"a use reached by the definitions of both branches stays", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The two conditions cover every n, so r is always set, but to A[1] for n < 2 and to A[2]
         // otherwise. No single subset is right for the read after the branch.
         auto& branch = b.add_if_else(root);
         refer(b, b.add_case(branch, sym::Lt(sym::symbol("n"), sym::integer(2))), "A", "r", {"1"},
               kRealPointer);
         refer(b, b.add_case(branch, sym::Ge(sym::symbol("n"), sym::integer(2))), "A", "r", {"2"},
               kRealPointer);
         copy(b, root, "y", "r", "0");
     },
     ""},
    {"a use before the definition stays", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // At this read r does not yet hold &A[i], so a definition further down must not be folded
         // backwards.
         copy(b, root, "y", "r", "0");
         refer(b, root, "A", "r", {"i"}, kRealPointer);
     },
     ""},
    {"a use after the referenced pointer was re-pointed stays", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // r keeps the address of element 2 of the old P. After P = &A[1], writing the use as P[2]
         // would read A[3] instead.
         refer(b, root, "P", "r", {"2"}, kRealPointer);
         refer(b, root, "A", "P", {"1"}, kRealPointer);
         copy(b, root, "y", "r", "0");
     },
     ""},
    {"a use after a symbol of the subset changed stays", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // r is &A[n], taken while m equals n. At the use m is n + 1, so A[m] would read one
         // element too far.
         b.add_assignments(root, {{sym::symbol("m"), sym::symbol("n")}});
         refer(b, root, "A", "r", {"m"}, kRealPointer);
         b.add_assignments(root, {{sym::symbol("m"), sym::parse("m + 1")}});
         copy(b, root, "y", "r", "0");
     },
     ""},
    {"a use while the symbol of the subset holds still is rewritten", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The same statements as in the row before, with the increment moved behind the use. m
         // still has the value it had at the definition, so A[m] names the same element. The
         // assignments add no segment to the picture.
         b.add_assignments(root, {{sym::symbol("m"), sym::symbol("n")}});
         refer(b, root, "A", "r", {"m"}, kRealPointer);
         copy(b, root, "y", "r", "0");
         b.add_assignments(root, {{sym::symbol("m"), sym::parse("m + 1")}});
     },
     "A[m]->r@Pointer(Scalar(Double)) | A[m]->T T->y"},
    {"an argument pointer is no reference to propagate", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         refer(b, root, "A", "R", {"i"}, kRealPointer);
         copy(b, root, "y", "R", "0");
     },
     ""},
    {"a scalar read at 0 through a reference to a row is written on the rows",
     make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // r points at a whole row, and its first double is the row's column 0, so the use gains a
         // second index: B[i, 0].
         refer(b, root, "B", "r", {"i"}, kRowPointer);
         copy(b, root, "y", "r", "0");
     },
     "B[i]->r@Pointer(Array(Scalar(Double))) | B[i, 0]->T T->y"},
    {"a reference into a row adds the use's index to the last index", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // Column 1 plus offset 2 gives column 3, the last one of a row of four.
         refer(b, root, "B", "r", {"i", "1"}, kRowPointer);
         copy(b, root, "y", "r", "2");
     },
     "B[i, 1]->r@Pointer(Array(Scalar(Double))) | B[i, 3]->T T->y"},
    {"two uses feeding one tasklet end as one access node", make<passes::ReferencePropagation>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The reads become A[i] and A[1 + i]. The expected 2 nodes of A are the one in the
         // defining block and one shared by both reads; without the merge there would be 3.
         refer(b, root, "A", "r", {"i"}, kRealPointer);
         add_two(b, root, "y", "r", "0", "1");
     },
     "A[i]->r@Pointer(Scalar(Double)) | A[1 + i]->T A[i]->T T->y", "A", 2},
    // Byte-reference elimination.
    {"8 bytes into doubles are one element", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The base type counts the subset in bytes, while the use counts doubles: 8 / 8 = 1, so
         // p[i] is X[1 + i].
         refer(b, root, "X", "p", {"8"}, kBytePointer);
         copy(b, root, "y", "p", "i");
     },
     "X[8]->p@Pointer(Scalar(UInt8)) | T->y X[1 + i]->T"},
    {"8 bytes into floats are two elements", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The same 8 bytes divided by a float's 4 give 2 elements, so the divisor has to come
         // from the element type of the use.
         refer(b, root, "F", "pf", {"8"}, kBytePointer);
         copy(b, root, "yf", "pf", "i");
     },
     "F[8]->pf@Pointer(Scalar(UInt8)) | F[2 + i]->T T->yf"},
    {"6 bytes into floats are no whole element", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // 6 / 4 leaves a remainder of 2, and an index cannot express half an element.
         refer(b, root, "F", "pf", {"6"}, kBytePointer);
         copy(b, root, "yf", "pf", "i");
     },
     ""},
    {"a byte offset held in a symbol is left alone", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // Whether n is a multiple of 8 is not known before the function runs.
         refer(b, root, "X", "p", {"n"}, kBytePointer);
         copy(b, root, "y", "p", "i");
     },
     ""},
    {"a pointer set twice is left alone", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The first definition does reach the read between the two, yet the row expects no
         // rewrite: a second definition anywhere in the function is enough to rule the pointer
         // out.
         refer(b, root, "X", "p", {"8"}, kBytePointer);
         copy(b, root, "y", "p", "i");
         refer(b, root, "X", "p", {"16"}, kBytePointer);
     },
     ""},
    {"an argument pointer is left alone", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         refer(b, root, "X", "R", {"8"}, kBytePointer);
         copy(b, root, "y", "R", "i");
     },
     ""},
    {"a node with two memlets stays, a single use elsewhere is rewritten",
     make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The shared node feeds two memlets, so renaming it would affect both; p[0] and p[1]
         // stay. The separate read in the next block is still rewritten, p[2] to X[1 + 2] = X[3],
         // so one refused use does not block the others.
         refer(b, root, "X", "p", {"8"}, kBytePointer);
         auto& block = b.add_block(root);
         auto& shared = b.add_access(block, "p");
         add_tasklet_between(b, block, TaskletCode::fp_add, b.add_access(block, "y"), "",
                             {{&shared, "0"}, {&shared, "1"}});
         copy(b, root, "y", "p", "2");
     },
     "X[8]->p@Pointer(Scalar(UInt8)) | T->y p[0]->T p[1]->T | T->y X[3]->T"},
    {"a use before the definition stays", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         copy(b, root, "y", "p", "i");
         refer(b, root, "X", "p", {"8"}, kBytePointer);
     },
     ""},
    {"a use after the pointed-to pointer moved stays", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // p is the old P plus one double. Once P points at A, P[1] would be A[1], a different
         // address.
         refer(b, root, "P", "p", {"8"}, kBytePointer);
         refer(b, root, "A", "P", {"0"}, kRealPointer);
         copy(b, root, "y", "p", "0");
     },
     ""},
    {"two rewritten nodes feeding one tasklet end as one", make<passes::ByteReferenceElimination>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // 16 / 8 = 2 turns the reads into X[2] and X[2 + i]. As in the propagation row, 2 nodes
         // of X means one for the definition and one for the merged reads.
         refer(b, root, "X", "p", {"16"}, kBytePointer);
         add_two(b, root, "y", "p", "0", "i");
     },
     "X[16]->p@Pointer(Scalar(UInt8)) | T->y X[2 + i]->T X[2]->T", "X", 2},
    // Trivial-reference conversion.
    {"element 0 of a pointer to pointers becomes byte 0",
     make<passes::VisitorPass<passes::TrivialReferenceConversion>>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) { refer(b, root, "PP", "q", {"0"}, kPointerPointer); },
     "PP[0]->q@Pointer(Scalar(Int8))"},
    {"element 1 of a pointer to pointers stays",
     make<passes::VisitorPass<passes::TrivialReferenceConversion>>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) { refer(b, root, "PP", "q", {"1"}, kPointerPointer); },
     ""},
    {"element 0 of a pointer to floats stays",
     make<passes::VisitorPass<passes::TrivialReferenceConversion>>(),
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // Element 0 again, but the pointee is a float and not a pointer, so the conversion does
         // not apply.
         refer(b, root, "F", "pf", {"0"}, types::Pointer(kFloat));
     },
     ""},
};

class ReferenceRewrites : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(ReferenceRewrites, RewriteExactlyTheUsesTheirDefinitionReaches) {
    const RewriteCase& row = GetParam();
    SCOPED_TRACE(row.name);
    auto function = make_function(row.body);
    // Taken before the pass runs, since the pass edits the function in place and the unchanged
    // rows compare against this text.
    const std::string before = memlet_picture(*function);
    StructuredKRELBuilder builder(*function);
    analysis::AnalysisManager manager(*function);
    const std::unique_ptr<passes::Pass> pass = row.pass();
    const bool changed = pass->run(builder, manager, false);
    // Checked ahead of the comparisons, so a pass that leaves a malformed function stops the test
    // here.
    ASSERT_NO_THROW(function->validate());
    EXPECT_EQ(memlet_picture(*function), *row.after == '\0' ? before : std::string(row.after));
    // The return value has to agree with the picture: a pass that rewrites and reports false, or
    // does nothing and reports true, fails even when the memlets are right.
    EXPECT_EQ(changed, *row.after != '\0');
    if (row.container != nullptr) {
        EXPECT_EQ(access_nodes_of(*function, row.container), row.nodes);
    }
}

// GoogleTest allows no spaces in a test name, so the index is used and the readable row name
// appears through SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(Rows, ReferenceRewrites, ::testing::ValuesIn(rewrite_cases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(ReferenceRewrites, TheVisitorPassesReportTheirNames) {
    EXPECT_EQ(passes::VisitorPass<passes::TrivialReferenceConversion>().name(), "TrivialReferenceConversion");
    EXPECT_EQ(passes::ReferencePropagation().name(), "ReferencePropagation");
    EXPECT_EQ(passes::ByteReferenceElimination().name(), "ByteReferenceElimination");
}

TEST(ReferenceRewrites, CompatibleTypesTable) {
    auto function = make_function([](StructuredKRELBuilder& b, scf::Sequence& root) {
        refer(b, root, "B", "r", {"i"}, kRowPointer);
        refer(b, root, "A", "p", {"i"}, kRealPointer);
        copy(b, root, "y", "r", "0");
        copy(b, root, "y", "r", "1");
    });
    // Finds the first memlet in the given root child that leaves an access node and is, or is not,
    // a reference. The cast is unchecked, so the index must name a block: 0 and 1 are the
    // references to B and A, 2 and 3 the reads at 0 and 1. The result points into `function`,
    // which has to outlive it.
    const auto memlet_of = [&](std::size_t block, bool reference) -> const data_flow::Memlet& {
        const auto& graph = static_cast<const scf::Block&>(function->root().at(block)).dataflow();
        for (const data_flow::Memlet& memlet : graph.edges()) {
            if ((memlet.type() == data_flow::MemletType::Reference) == reference &&
                dynamic_cast<const data_flow::AccessNode*>(&memlet.src()) != nullptr) {
                return memlet;
            }
        }
        // GoogleTest reports the exception as a failure, and there is no memlet a reference could
        // be returned to.
        throw std::logic_error("no such memlet");
    };
    const data_flow::Memlet& row_reference = memlet_of(0, true);
    const data_flow::Memlet& element_reference = memlet_of(1, true);
    const data_flow::Memlet& read_at_zero = memlet_of(2, false);
    const data_flow::Memlet& read_at_one = memlet_of(3, false);
    using passes::ReferencePropagation;
    // The two reads differ in their index alone: r[0] can be written as B[i, 0], while the read at
    // 1 is refused.
    EXPECT_TRUE(ReferencePropagation::compatible_type(*function, row_reference, read_at_zero));
    EXPECT_FALSE(ReferencePropagation::compatible_type(*function, row_reference, read_at_one));
    // The definition points at doubles, not at rows or structures.
    EXPECT_FALSE(ReferencePropagation::compatible_type(*function, element_reference, read_at_zero));
    // The use is a reference, whose base type points at rows.
    EXPECT_FALSE(ReferencePropagation::compatible_type(*function, row_reference, row_reference));
}

TEST(MemletCombine, FoldsTheReferenceAndDropsItsDefinitionAtAFixedPoint) {
    auto function = make_function([](StructuredKRELBuilder& b, scf::Sequence& root) {
        // Three independent chains, one per pass: a double reference to fold, a byte offset to
        // fold, and a pointer reference without any use, which must disappear as well.
        refer(b, root, "A", "r", {"i"}, kRealPointer);
        copy(b, root, "y", "r", "1");
        refer(b, root, "X", "p", {"8"}, kBytePointer);
        copy(b, root, "y", "p", "i");
        refer(b, root, "PP", "q", {"0"}, kPointerPointer);
    });
    StructuredKRELBuilder builder(*function);
    analysis::AnalysisManager manager(*function);
    passes::Pipeline pipeline = passes::Pipeline::memlet_combine();
    EXPECT_TRUE(pipeline.run(builder, manager));
    ASSERT_NO_THROW(function->validate());
    // Five blocks give five segments. The first, third and fifth are empty because the definitions
    // are gone while their blocks remain, so the separators stay. r[1] became A[1 + i], and 8
    // bytes became one double in X[1 + i].
    EXPECT_EQ(memlet_picture(*function), " | A[1 + i]->T T->y |  | T->y X[1 + i]->T | ");
    // The containers themselves must go too, not just the memlets that set them.
    EXPECT_FALSE(function->exists("r"));
    EXPECT_FALSE(function->exists("p"));
    EXPECT_FALSE(function->exists("q"));
    // A second run has to find nothing left to do, which shows that the first one stopped at a
    // fixed point.
    EXPECT_FALSE(pipeline.run(builder, manager));
}

}  // namespace
}  // namespace krel::testing::memlet_combine
