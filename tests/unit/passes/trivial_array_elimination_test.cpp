// Trivial array elimination: which containers lose a level of extent one, what becomes of the type and
// of every memlet of the container, one level per run, and the containers it must leave exactly as they
// were: arguments, viewed or moved buffers, symbolic extents, and buffers with a use the rewrite does not
// fit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/trivial_array_elimination.h"
#include "structure_fixture.h"

namespace krel::testing::trivial_array_elimination_test {
namespace {

using passes::TrivialArrayElimination;
using tree_symbols::c;
using tree_symbols::i;
using tree_symbols::j;
using tree_symbols::k;
using tree_symbols::n;

const types::Scalar kReal(types::PrimitiveType::Double);

// Nested calls read from the inside out: array(array(kReal, c(8)), c(1)) has the outer extent 1
// and the inner extent 8, that is double[1][8].
types::Array array(const types::IType& element, const sym::Expression& extent) {
    return types::Array(element, extent);
}

// C's spelling: double[1][8] is one row of eight, a pointer ends in "*".
std::string describe(const types::IType& type) {
    if (const auto* level = dynamic_cast<const types::Array*>(&type)) {
        // Collects the extents from the outermost level inwards and puts the element type in front
        // only at the end. Calling describe() once per level and appending the extent would give
        // double[8][1] for one row of eight.
        std::string extents;
        const types::IType* inner = level;
        while (const auto* nested = dynamic_cast<const types::Array*>(inner)) {
            extents += "[" + symcore::str(*nested->num_elements()) + "]";
            inner = &nested->element_type();
        }
        return describe(*inner) + extents;
    }
    // The star follows the complete pointee, so a pointer to an array of one double prints as
    // double[1]*.
    if (const auto* pointer = dynamic_cast<const types::Pointer*>(&type)) {
        return describe(pointer->pointee_type()) + "*";
    }
    return type.primitive_type() == types::PrimitiveType::Double ? "double" : type.print();
}

// A tree around one container T: A is written into T and T read into B, at the subsets given.
struct Buffer : Tree {
    // The memlets at T in the order of the write() and read() calls. state() follows these
    // pointers after the runs, so they have to outlive a rewrite; memlets that a case adds by hand
    // are not listed.
    std::vector<data_flow::Memlet*> memlets;

    void write(const std::vector<sym::Expression>& subset) {
        scf::Block& block = builder.add_block(root);
        auto& tasklet = builder.add_tasklet(block, data_flow::TaskletCode::assign, "out", {"in0"});
        builder.add_computational_memlet(block, builder.add_access(block, "A"), tasklet, "in0", {});
        // The base type is T's type at the moment of the call, so a case has to declare T before
        // it calls write() or read().
        memlets.push_back(&builder.add_computational_memlet(
            block, tasklet, "out", builder.add_access(block, "T"), subset, builder.subject().type("T")));
    }
    // A null base_type stands for T's own type. Only the case that reads T through another type
    // passes one.
    void read(const std::vector<sym::Expression>& subset, const types::IType* base_type = nullptr) {
        scf::Block& block = builder.add_block(root);
        auto& tasklet = builder.add_tasklet(block, data_flow::TaskletCode::assign, "out", {"in0"});
        memlets.push_back(&builder.add_computational_memlet(
            block, builder.add_access(block, "T"), tasklet, "in0", subset,
            base_type != nullptr ? *base_type : builder.subject().type("T")));
        builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "B"), {});
    }

    // T's type, then the subset and base type of each of its memlets.
    std::string state() const {
        // Type and memlets go into one string, so a comparison catches a type changed without its
        // memlets and the reverse. A 1 x 8 buffer written at (0, j) reads "double[1][8] | (0, j)
        // of double[1][8]".
        std::string result = describe(builder.subject().type("T"));
        for (const data_flow::Memlet* memlet : memlets) {
            result += " | (";
            for (std::size_t k = 0; k < memlet->subset().size(); ++k) {
                result += (k ? ", " : "") + symcore::str(*memlet->subset()[k]);
            }
            result += ") of " + describe(memlet->base_type());
        }
        return result;
    }
    bool run() { return TrivialArrayElimination().run(builder, manager, false); }
};

// One scenario: build fills a fresh Buffer, then the pass runs once for each entry of changed,
// always on the same Buffer, so a later entry describes what happens to the result of the one
// before.
struct Case {
    const char* name;
    std::function<void(Buffer&)> build;
    // T after the first and after the second run, and what the runs report.
    std::vector<bool> changed;
    // Must have at least as many entries as changed, because the test indexes both by the run
    // number.
    std::vector<std::string> states;
};

std::vector<Case> cases() {
    // A local of this function, so the lambda that uses it captures it by value: the cases are run
    // after cases() has returned.
    const sym::Expression m = sym::symbol("M");
    return {
        {"1 x N: the outer level goes",
         [](Buffer& f) {
             // Removing the outer level also removes the first index: (0, j) becomes (j) and (0, j
             // + 1) becomes (1 + j). The remaining extent is 8, so the second run has nothing to
             // do.
             f.builder.add_container("T", array(array(kReal, c(8)), c(1)));
             f.write({c(0), j});
             f.read({c(0), sym::add(j, c(1))});
         },
         {true, false},
         {"double[8] | (j) of double[8] | (1 + j) of double[8]",
          "double[8] | (j) of double[8] | (1 + j) of double[8]"}},
        {"N x 1: the inner level goes",
         [](Buffer& f) {
             // Here the second index goes and the first stays, so the index removed has to match
             // the position of the level. The symbolic outer extent n does not prevent the removal
             // of the inner level.
             f.builder.add_container("T", array(array(kReal, c(1)), n));
             f.write({i, c(0)});
             f.read({i, c(0)});
         },
         {true, false},
         {"double[n] | (i) of double[n] | (i) of double[n]",
          "double[n] | (i) of double[n] | (i) of double[n]"}},
        {"1 x 1: one level per run",
         [](Buffer& f) {
             // The first run leaves double[1] with the subset (0), the second a plain double with
             // an empty subset. The third has no array level left and reports no change.
             f.builder.add_container("T", array(array(kReal, c(1)), c(1)));
             f.write({c(0), c(0)});
             f.read({c(0), c(0)});
         },
         {true, true, false},
         {"double[1] | (0) of double[1] | (0) of double[1]", "double | () of double | () of double",
          "double | () of double | () of double"}},
        {"a symbolic extent, even one that is 1 at run time",
         [m](Buffer& f) {
             // M is declared as an argument, so its value is not known to the pass. The extent has
             // to be the constant 1 for the level to go.
             f.builder.add_container("M", types::Scalar(types::PrimitiveType::Int64), true);
             f.builder.add_container("T", array(array(kReal, c(8)), m));
             f.write({c(0), j});
         },
         {false},
         {"double[M][8] | (0, j) of double[M][8]"}},
        {"an argument",
         [](Buffer& f) {
             f.builder.add_container("T", array(array(kReal, c(8)), c(1)), true);
             f.write({c(0), j});
         },
         {false},
         {"double[1][8] | (0, j) of double[1][8]"}},
        {"an external",
         [](Buffer& f) {
             // The two flags differ from the case above: the container is not an argument but
             // external, which is enough on its own to keep its type.
             f.builder.add_container("T", array(array(kReal, c(8)), c(1)), false, true);
             f.write({c(0), j});
         },
         {false},
         {"double[1][8] | (0, j) of double[1][8]"}},
        {"a viewed buffer",
         [](Buffer& f) {
             f.builder.add_container("T", array(array(kReal, c(8)), c(1)));
             f.builder.add_container("p", types::Pointer(kReal));
             f.write({c(0), j});
             scf::Block& view = f.builder.add_block(f.root);
             // T is the source of this reference memlet, so p points into the buffer. The edge is
             // not in memlets, so state() shows just the write, which must still carry both
             // indices.
             f.builder.add_reference_memlet(view, f.builder.add_access(view, "T"),
                                            f.builder.add_access(view, "p"), {c(0), c(0)},
                                            f.builder.subject().type("T"));
         },
         {false},
         {"double[1][8] | (0, j) of double[1][8]"}},
        {"a moved buffer",
         [](Buffer& f) {
             f.builder.add_container("T", array(kReal, c(1)));
             f.builder.add_container("q", array(kReal, c(4)));
             f.write({c(0)});
             scf::Block& move = f.builder.add_block(f.root);
             // The reference memlet ends at T, the opposite direction of the viewed buffer: T
             // itself is made to refer to storage of q, and so it keeps its type although its
             // extent is 1.
             f.builder.add_reference_memlet(move, f.builder.add_access(move, "q"),
                                            f.builder.add_access(move, "T"), {c(0)},
                                            f.builder.subject().type("q"));
         },
         {false},
         {"double[1] | (0) of double[1]"}},
        {"a scalar and a pointer",
         [](Buffer& f) {
             f.builder.add_container("T", kReal);
             // The extent of one lies behind a pointer and is not a level of the container P
             // itself. P does not appear in the state; the reported result of false is what shows
             // that it was left alone.
             f.builder.add_container("P", types::Pointer(array(kReal, c(1))));
             f.write({});
         },
         {false},
         {"double | () of double"}},
        {"a memlet without an index at the dropped level leaves the whole buffer alone",
         [](Buffer& f) {
             f.builder.add_container("T", array(array(kReal, c(8)), c(1)));
             f.write({c(0), j});
             // An empty subset has no index that could be removed for the outer level. The memlets
             // before and after it would fit, yet they must stay as well, since all of them share
             // the one type of T.
             f.read({});
             f.read({c(0), c(3)});
         },
         {false},
         {"double[1][8] | (0, j) of double[1][8] | () of double[1][8] | (0, 3) of double[1][8]"}},
        {"a memlet through another type leaves the whole buffer alone",
         [](Buffer& f) {
             f.builder.add_container("T", array(array(kReal, c(8)), c(1)));
             f.write({c(0), j});
             const types::Pointer flat(kReal);
             // Through double* the index 5 counts elements of the flat buffer. It does not belong
             // to the level of extent one, and dropping it would lose the position.
             f.read({c(5)}, &flat);
         },
         {false},
         {"double[1][8] | (0, j) of double[1][8] | (5) of double*"}},
    };
}

TEST(TrivialArrayElimination, LevelsOfExtentOneLeaveLocalBuffers) {
    EXPECT_EQ(TrivialArrayElimination().name(), "TrivialArrayElimination");
    for (const Case& test : cases()) {
        SCOPED_TRACE(test.name);
        Buffer f;
        test.build(f);
        for (std::size_t run = 0; run < test.changed.size(); ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            EXPECT_EQ(f.run(), test.changed[run]);
            EXPECT_EQ(f.state(), test.states[run]);
        }
    }
}

// Containers are looked up by name, so one that changes does not disturb the others in the same run.
TEST(TrivialArrayElimination, EveryCandidateChangesInTheSameRun) {
    Buffer f;
    // T loses its outer level and U its inner one, so the same run has to remove the first index
    // for one container and the second for the other.
    f.builder.add_container("T", array(array(kReal, c(4)), c(1)));
    f.builder.add_container("U", array(array(kReal, c(1)), c(3)));
    f.write({c(0), j});
    scf::Block& block = f.builder.add_block(f.root);
    auto& tasklet = f.builder.add_tasklet(block, data_flow::TaskletCode::fp_add, "out", {"in0", "in1"});
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "T"), tasklet, "in0", {c(0), c(1)});
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "T"), tasklet, "in1", {c(0), c(2)});
    // Expected to go from (2, 0) to (2): the row index survives and the index of the unit level is
    // removed.
    data_flow::Memlet& into_u = f.builder.add_computational_memlet(
        block, tasklet, "out", f.builder.add_access(block, "U"), {c(2), c(0)});
    EXPECT_TRUE(f.run());
    EXPECT_EQ(describe(f.builder.subject().type("T")), "double[4]");
    EXPECT_EQ(describe(f.builder.subject().type("U")), "double[3]");
    EXPECT_EQ(into_u.subset().size(), 1u);
    // Container types and memlets are changed separately; validation of the whole program checks
    // that they still agree after both containers were rewritten.
    EXPECT_NO_THROW(f.builder.subject().validate());
}

}  // namespace
}  // namespace krel::testing::trivial_array_elimination_test
