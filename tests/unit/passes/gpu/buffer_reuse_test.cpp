// The device buffer reuse marker and pass on small programs of test transfers: the candidates and the
// interference graph the marker finds, and the tree the pass leaves, validated and read back from JSON;
// where nothing may be merged, the document stays as it was, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/buffer_reuse.h"
#include "krel/testing/transfer_program.h"

namespace krel::passes::buffer_reuse_testing {
namespace {

namespace scf = structured_control_flow;
using krel::testing::transfers::D;
using krel::testing::transfers::document;
using krel::testing::transfers::L;
using krel::testing::transfers::TransferProgram;
using krel::testing::transfers::tree_items;

// Its element type differs from that of the other device buffers, and that alone must keep dI from
// being merged with them, even at equal size.
const types::Pointer kIntPointer{types::Scalar(types::PrimitiveType::Int32)};

// The test program with one more device buffer, dI, of another primitive type.
struct Program : TransferProgram {
    // The base class is constructed first, so its builder is ready here. dI is therefore declared
    // in every program, also in those that never use it.
    Program() { builder.add_container("dI", kIntPointer); }

    // Allocated, written on the device and freed, each in a block of its own.
    void life(scf::Sequence& parent, const std::string& device, const std::string& size = "8*n") {
        // NONE with ALLOC allocates without moving data, and the host name stays empty. An
        // allocation that also copies in is no candidate for the marker, so the two must not be
        // combined here.
        transfer(parent, D::NONE, L::ALLOC, "", device, size);
        write(parent, device);
        release(parent, device);
    }
};

// "dA dB(open) | 0-1": the candidates in index order, "(open)" for one without both users, then every
// edge once.
std::string describe(const BufferReuseMarker& marker) {
    std::string text;
    for (const Candidate& candidate : marker.candidates) {
        // The separator goes before each name but the first, so a program without candidates gives
        // just " |".
        text += (text.empty() ? "" : " ") + candidate.container + (candidate.complete() ? "" : "(open)");
    }
    text += " |";
    for (std::size_t a = 0; a < marker.graph.size(); ++a) {
        // Starting b at a + 1 prints an edge once, with the smaller index first: 0-2, not 2-0. The
        // numbers are positions in the candidate list, so "dA(open) dB dC | 0-1 0-2" says that dA
        // interferes with dB and with dC, while those two do not interfere.
        for (std::size_t b = a + 1; b < marker.graph.size(); ++b) {
            if (marker.graph[a].count(b) > 0) {
                EXPECT_EQ(marker.graph[b].count(a), 1u) << "edges are symmetric";
                text += " " + std::to_string(a) + "-" + std::to_string(b);
            }
        }
    }
    return text;
}

// One program and the exact text describe() must give for it. The whole string is compared, so
// candidate order and spacing count.
struct MarkerCase {
    const char* name;
    std::function<void(Program&)> build;
    const char* found;
};

std::vector<MarkerCase> marker_cases() {
    return {
        {"no buffers", [](Program& p) { p.write(p.root, "A"); }, " |"},
        {"allocated and freed without a use",
         [](Program& p) {
             // dA has no use between its allocation and its free, yet it is still a complete
             // candidate and gets no edge.
             p.life(p.root, "dB");
             p.allocate(p.root, "dA");
             p.release(p.root, "dA");
         },
         "dB dA |"},
        {"an allocation that copies in",
         [](Program& p) {
             p.upload(p.root, "A", "dA");
             p.write(p.root, "dA");
             p.release(p.root, "dA");
         },
         " |"},
        {"a transfer touches the buffer before its first use",
         [](Program& p) {
             // The allocation itself moves no data, but the upload that follows fills dA before
             // the first write on the device. That is enough to drop it from the candidates
             // altogether, not just to leave it open.
             p.allocate(p.root, "dA");
             p.upload(p.root, "A", "dA", L::NO_CHANGE);
             p.write(p.root, "dA");
             p.release(p.root, "dA");
         },
         " |"},
        {"a free that also copies out leaves the buffer open",
         [](Program& p) {
             // Since the copying free does not close dA, it counts as live to the end. Hence the
             // edge to dB, although dB is allocated only after that free.
             p.allocate(p.root, "dA");
             p.write(p.root, "dA");
             p.download(p.root, "dA", "A");
             p.life(p.root, "dB");
         },
         "dA(open) dB | 0-1"},
        {"uses in two cases of an if/else",
         [](Program& p) {
             // Only one case runs, yet the marker is expected to report an edge, which keeps the
             // buffers of the two cases apart.
             scf::IfElse& node = p.branch(p.root, true);
             p.life(Program::arm(node, 0), "dA");
             p.life(Program::arm(node, 1), "dB");
         },
         "dA dB | 0-1"},
        {"a buffer never freed",
         [](Program& p) {
             // Without a free dA stays live past both later buffers, giving 0-1 and 0-2. dB and dC
             // follow each other, so there is no 1-2.
             p.allocate(p.root, "dA");
             p.write(p.root, "dA");
             p.life(p.root, "dB");
             p.life(p.root, "dC");
         },
         "dA(open) dB dC | 0-1 0-2"},
        {"one after the other",
         [](Program& p) {
             p.life(p.root, "dA");
             p.life(p.root, "dB");
         },
         "dA dB |"},
        {"a buffer used only inside a while loop",
         [](Program& p) {
             // dB is freed only after the loop, so the lives overlap. The marker can find this
             // only if it descends into the loop body, where the sole use of dA sits.
             p.allocate(p.root, "dB");
             p.write(p.root, "dB");
             p.allocate(p.root, "dA");
             p.write(p.while_loop(p.root), "dA");
             p.release(p.root, "dB");
             p.release(p.root, "dA");
         },
         "dB dA | 0-1"},
        {"a buffer used only through a reference",
         [](Program& p) {
             // The same overlap as in the loop case, but here taking a reference must count as a
             // use of dA.
             p.allocate(p.root, "dB");
             p.write(p.root, "dB");
             p.allocate(p.root, "dA");
             p.escape(p.root, "dA");
             p.release(p.root, "dB");
             p.release(p.root, "dA");
         },
         "dB dA | 0-1"},
        {"two buffers first used in one block open in name order",
         [](Program& p) {
             // dC is allocated first but ends up at index 1: the index follows the first use, not
             // the allocation. Both first uses fall in the one block below, so the names decide.
             p.allocate(p.root, "dC");
             p.allocate(p.root, "dA");
             scf::Block& block = p.builder.add_block(p.root);
             p.builder.add_memlet(block, p.builder.add_access(block, "dC"), "void",
                                  p.builder.add_access(block, "dA"), "void", {},
                                  testing::transfers::kRealPointerType);
             p.release(p.root, "dA");
             p.release(p.root, "dC");
         },
         "dA dC | 0-1"},
    };
}

TEST(BufferReuseMarker, FindsCandidatesAndInterference) {
    for (const MarkerCase& c : marker_cases()) {
        SCOPED_TRACE(c.name);
        Program p;
        c.build(p);
        // Fetched only after the case has built its program, because the marker is to work on the
        // finished tree.
        analysis::Users& users = p.manager.get<analysis::Users>();
        BufferReuseMarker marker(p.builder, p.manager, users);
        marker.visit();
        EXPECT_EQ(describe(marker), c.found);
        // Graph indices are candidate indices, so there must be one graph entry per candidate,
        // also for those without edges and when there are none.
        EXPECT_EQ(marker.graph.size(), marker.candidates.size());
    }
}

// The first allocation has no use before the second one replaces it as the opener. The candidate
// must pair the second with the free.
TEST(BufferReuseMarker, TheLaterOfTwoAllocationsOpensTheBuffer) {
    Program p;
    p.allocate(p.root, "dA");
    offloading::DataOffloadingNode& later = p.allocate(p.root, "dA");
    p.write(p.root, "dA");
    offloading::DataOffloadingNode& free = p.release(p.root, "dA");
    BufferReuseMarker marker(p.builder, p.manager, p.manager.get<analysis::Users>());
    marker.visit();
    ASSERT_EQ(marker.candidates.size(), 1u);
    // Node addresses are compared because both allocations were made with the same arguments and
    // would look alike by value.
    EXPECT_EQ(marker.candidates[0].alloc_node, &later);
    EXPECT_EQ(marker.candidates[0].free_node, &free);
    EXPECT_TRUE(marker.candidates[0].complete());

    InterferenceGraph graph(2);
    // An edge from a buffer to itself must be ignored, or a candidate would count as interfering
    // with itself.
    add_edge(graph, 1, 1);
    EXPECT_TRUE(graph[1].empty());
}

class DeviceBufferReuse : public ::testing::Test {
protected:
    // The merge test writes programs to JSON and reads them back, which the marker tests above do
    // not do, so only this fixture registers the serializers.
    void SetUp() override { krel::testing::transfers::register_transfer_serializers(); }
};

struct ReuseCase {
    const char* name;
    std::function<void(Program&)> build;
    // Empty: the IR must stay as it was.
    const char* after;
    // Handed to the pass. When true, two lives in sequence are not enough for a merge: a container
    // must also link them, as the last two cases show.
    bool check_serialization = false;
    // The size of the one allocation left of the representative, where it matters.
    const char* kept_size = "";
};

// In the expected trees braces enclose a block and the outer parentheses the root sequence. A read
// and a write of a buffer print alike, as {*,dA,x}, so the trees show which buffer a block uses
// but not in which direction.
std::vector<ReuseCase> reuse_cases() {
    return {
        {"a single buffer", [](Program& p) { p.life(p.root, "dA"); }, ""},
        {"two buffers one after the other",
         [](Program& p) {
             // Six blocks become four: the free of dA and the allocation of dB go, and the write
             // and the free of dB now name dA.
             p.life(p.root, "dA");
             p.life(p.root, "dB");
         },
         "({NONE ALLOC,dA} {*,dA,x} {*,dA,x} {NONE FREE,dA})", false, "8*n"},
        {"the provably larger buffer leads",
         [](Program& p) {
             // 128 is provably more than 64, so the later buffer gives its name and size, and the
             // allocation at the front must be the 128-byte one. Keeping 64 bytes would be too
             // small for the second life.
             p.life(p.root, "dA", "64");
             p.life(p.root, "dB", "128");
         },
         "({NONE ALLOC,dB} {*,dB,x} {*,dB,x} {NONE FREE,dB})", false, "128"},
        {"two primitive types",
         [](Program& p) {
             p.life(p.root, "dA");
             p.life(p.root, "dI");
         },
         ""},
        {"400, 800 and 100 bytes share the 800-byte buffer's name",
         [](Program& p) {
             // The largest is neither first nor last, so the choice cannot rest on position. Nine
             // blocks shrink to five: one allocation, three writes, one free.
             p.life(p.root, "dA", "400");
             p.life(p.root, "dB", "800");
             p.life(p.root, "dC", "100");
         },
         "({NONE ALLOC,dB} {*,dB,x} {*,dB,x} {*,dB,x} {NONE FREE,dB})", false, "800"},
        {"a buffer never freed stays alone",
         [](Program& p) {
             // An open buffer does not block the others: dB and dC still merge, while dA keeps its
             // allocation and gains no free.
             p.allocate(p.root, "dA");
             p.write(p.root, "dA");
             p.life(p.root, "dB");
             p.life(p.root, "dC");
         },
         "({NONE ALLOC,dA} {*,dA,x} {NONE ALLOC,dB} {*,dB,x} {*,dB,x} {NONE FREE,dB})"},
        {"buffers of two cases of an if/else",
         [](Program& p) {
             scf::IfElse& node = p.branch(p.root, true);
             p.life(Program::arm(node, 0), "dA");
             p.life(Program::arm(node, 1), "dB");
         },
         ""},
        {"no allocation provably first: one buffer lives in one case only",
         [](Program& p) {
             // The allocation of dA runs only when the branch is taken, so it cannot serve dB.
             // That of dB comes after the branch, too late for dA.
             p.life(Program::arm(p.branch(p.root, false), 0), "dA");
             p.life(p.root, "dB");
         },
         ""},
        {"an allocation block holding another node keeps it",
         [](Program& p) {
             // Only the allocation node of dB is removed from the shared block. Deleting the whole
             // block would lose the allocation of dI, which stays a buffer of its own.
             p.life(p.root, "dA");
             scf::Block& block = p.builder.add_block(p.root);
             p.transfer_in(block, D::NONE, L::ALLOC, "", "dB");
             p.transfer_in(block, D::NONE, L::ALLOC, "", "dI");
             p.write(p.root, "dB");
             p.write(p.root, "dI");
             p.release(p.root, "dB");
             p.release(p.root, "dI");
         },
         "({NONE ALLOC,dA} {*,dA,x} {NONE ALLOC,dI} {*,dA,x} {*,dI,x} {NONE FREE,dA} {NONE FREE,dI})"},
        {"a free and the next allocation in one block both go",
         [](Program& p) {
             // Both nodes of the middle block are dropped, and the expected tree shows no empty
             // block in its place.
             p.allocate(p.root, "dA");
             p.write(p.root, "dA");
             scf::Block& block = p.builder.add_block(p.root);
             p.transfer_in(block, D::NONE, L::FREE, "", "dA");
             p.transfer_in(block, D::NONE, L::ALLOC, "", "dB");
             p.write(p.root, "dB");
             p.release(p.root, "dB");
         },
         "({NONE ALLOC,dA} {*,dA,x} {*,dA,x} {NONE FREE,dA})"},
        {"two buffers one after the other inside one loop body",
         [](Program& p) {
             // The shared allocation and free stay inside the body, so they still run once per
             // iteration.
             scf::Sequence& body = p.loop(p.root);
             p.life(body, "dA");
             p.life(body, "dB");
         },
         "(for[{NONE ALLOC,dA} {*,dA,x} {*,dA,x} {NONE FREE,dA}])"},
        {"a name with two lives is left alone",
         [](Program& p) {
             p.life(p.root, "dA");
             p.life(p.root, "dB");
             p.life(p.root, "dA");
         },
         ""},
        {"an argument's buffer keeps its name",
         [](Program& p) {
             // dArg has the same pointer type as the other buffers and its life follows that of
             // dA, so being an argument is what sets this case apart from the plain merge.
             p.builder.add_container("dArg", testing::transfers::kRealPointerType, true);
             p.life(p.root, "dA");
             p.life(p.root, "dArg");
         },
         ""},
        {"ordered, but no third container links the two: apart",
         [](Program& p) {
             // This program merges when the flag is off. Here both lives only write their buffer,
             // so nothing produced in the first is consumed in the second.
             p.life(p.root, "dA");
             p.life(p.root, "dB");
         },
         "", true},
        {"ordered, and a container written in the first life is read in the second: merged",
         [](Program& p) {
             p.allocate(p.root, "dA");
             p.read(p.root, "dA");
             p.release(p.root, "dA");
             p.allocate(p.root, "dB");
             p.write(p.root, "dB");
             p.release(p.root, "dB");
         },
         "({NONE ALLOC,dA} {*,dA,x} {*,dA,x} {NONE FREE,dA})", true},
    };
}

TEST_F(DeviceBufferReuse, MergesBuffersThatNeverLiveTogether) {
    for (const ReuseCase& c : reuse_cases()) {
        SCOPED_TRACE(c.name);
        Program p;
        c.build(p);
        // Both snapshots are taken before the pass changes the program in place. The tree gives
        // readable failures, while the JSON text also catches changes the tree does not print.
        const std::string before = tree_items(p.root);
        const nlohmann::json written = document(p.builder.subject());
        DeviceBufferReusePass pass(c.check_serialization);
        EXPECT_EQ(pass.name(), "DeviceBufferReuse");
        const bool changed = pass.run(p.builder, p.manager, false);
        // The return value must agree with the tree: false where the case expects no change, true
        // otherwise. The first character is tested because comparing the pointers would compare
        // addresses, not text.
        EXPECT_EQ(changed, *c.after != '\0');
        if (*c.after == '\0') {
            EXPECT_EQ(tree_items(p.root), before);
            EXPECT_EQ(document(p.builder.subject()).dump(), written.dump());
            // The checks below concern a merged program only.
            continue;
        }
        EXPECT_EQ(tree_items(p.root), c.after);
        if (*c.kept_size != '\0') {
            int allocations = 0;
            // The kept allocation stands first in these programs.
            for (const auto& node : static_cast<scf::Block&>(p.root.at(0)).dataflow().nodes()) {
                // The block also holds access nodes, so the cast picks out the transfers.
                if (const auto* offload = dynamic_cast<const offloading::DataOffloadingNode*>(&node)) {
                    ++allocations;
                    EXPECT_TRUE(
                        symbolic::is_true(symbolic::Eq(offload->size(), symbolic::parse(c.kept_size))))
                        << offload->size()->__str__();
                }
            }
            // Without this count, a block holding no transfer would pass with its size never
            // checked.
            EXPECT_EQ(allocations, 1);
        }
        EXPECT_NO_THROW(p.builder.subject().validate());
        const auto read = serializer::JSONSerializer().deserialize(document(p.builder.subject()));
        EXPECT_EQ(tree_items(read->root()), tree_items(p.root));
        // Merged members leave no container behind.
        const auto mentions = [](const std::string& tree, const std::string& name) {
            // In the tree a name is followed by a comma or a closing brace, as in {*,dA,x} and
            // {NONE ALLOC,dA}. A bare search for dA would also hit dArg.
            return tree.find(name + ",") != std::string::npos || tree.find(name + "}") != std::string::npos;
        };
        for (const char* name : {"dA", "dB", "dC", "dI"}) {
            // Only names the program used before are checked. dI, for one, is declared in every
            // program and rightly still exists where no block mentions it.
            if (mentions(before, name) && !mentions(c.after, name)) {
                EXPECT_FALSE(p.builder.subject().exists(name)) << name;
            }
        }
        // A second run finds nothing more to merge.
        const std::string once = tree_items(p.root);
        EXPECT_FALSE(pass.run(p.builder, p.manager, false));
        EXPECT_EQ(tree_items(p.root), once);
    }
}

}  // namespace
}  // namespace krel::passes::buffer_reuse_testing
