// The transfer-minimisation pass on small programs of test transfers: the tree before and after, with the
// result validated and read back from its JSON form; pairs it cannot prove safe leave the document as it
// was, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/control_flow_analysis.h"
#include "krel/analysis/data_transfer_elimination.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/testing/transfer_program.h"

namespace krel::passes {
namespace {

namespace scf = structured_control_flow;
using krel::testing::transfers::D;
using krel::testing::transfers::L;
using krel::testing::transfers::TransferProgram;
using krel::testing::transfers::tree_items;
using P = TransferProgram;

// Builds small programs of copies, allocations and frees, runs the transfer minimisation over them
// and compares the printed tree with the expected one. The table test drives the whole pass; the
// other two tests run the elimination analysis themselves and hand its candidates to the pass's
// inner steps, once with duplicates added and once with a device access removed. The fixture
// registers the serializers before each test, because the comparisons go through the JSON form of
// the function.
class DataTransferMinimization : public ::testing::Test {
protected:
    void SetUp() override {
        krel::testing::transfers::register_transfer_serializers();
        serializer::register_library_node_serializer<offloading::ExternalDataOffloadingNodeSerializer>(
            offloading::LibraryNodeType_External_Offloading);
    }

    static nlohmann::json document(const StructuredKREL& function) {
        return krel::testing::transfers::document(function);
    }
    // Valid, and the same after a trip through JSON.
    static void expect_sound(const StructuredKREL& function) {
        // Validation comes first; then the document is read back and written again. Comparing the
        // printed trees as well shows that the function read back has the same structure, not
        // merely the same text.
        EXPECT_NO_THROW(function.validate());
        const nlohmann::json written = document(function);
        const auto read = serializer::JSONSerializer().deserialize(written);
        EXPECT_EQ(document(*read), written);
        EXPECT_EQ(tree_items(read->root()), tree_items(function.root()));
    }
};

struct RewriteCase {
    const char* name;
    // Fills a fresh program; the pass runs only after it returns.
    std::function<void(P&)> build;
    // Empty: the IR must stay as it was.
    const char* after;
    // A second run leaves what the first made; false where the first run's rewrite opens a new one.
    bool settled = true;
};

// (copy in, write on the device, copy back and free) through the device buffer `device`.
void round_trip(P& p, scf::Sequence& parent, const std::string& device) {
    // With their default lifecycles the upload allocates the device buffer and the download frees
    // it, so a round trip owns its buffer from start to end.
    p.upload(parent, "A", device);
    p.write(parent, device);
    p.download(parent, device, "A");
}

// In the expected trees each pair of braces is a block, and empty braces are a block whose
// transfer was removed. H2D copies from host to device, D2H copies back, and NONE moves no data;
// the word after it says whether the device buffer is allocated, freed or left as it is. An item
// such as &dA>dB makes dB a reference to the buffer of dA.
std::vector<RewriteCase> rewrite_cases() {
    return {
        {"no transfers", [](P& p) { p.write(p.root, "A"); }, ""},
        {"a fresh host buffer copied into a new device buffer",
         [](P& p) {
             // Memory fresh from malloc holds no defined data, so the copy can go while the
             // allocation of dA has to stay.
             p.malloc_host(p.root, "H");
             p.upload(p.root, "H", "dA");
         },
         "({H,Malloc} {NONE ALLOC,dA})"},
        {"a copy back of a buffer only read",
         [](P& p) {
             // The device only reads dA, so A still holds the same data and the copy back is
             // redundant. Its free is not, which is why NONE FREE remains.
             p.upload(p.root, "A", "dA");
             p.read(p.root, "dA");
             p.download(p.root, "dA", "A");
         },
         "({A,H2D ALLOC,dA} {*,dA,x} {NONE FREE,dA})"},
        {"an allocation without a copy in keeps its copy back",
         [](P& p) {
             // Nothing from A ever reached dA, so the two cannot be taken as equal even though the
             // device only reads dA.
             p.allocate(p.root, "dA");
             p.read(p.root, "dA");
             p.download(p.root, "dA", "A");
         },
         ""},
        {"malloc-first goes before the copy back would",
         [](P& p) {
             // Either copy could be dropped on its own: H is fresh, and dA is unchanged since the
             // copy in. Once the copy in is gone dA no longer mirrors H, so the copy back has to
             // stay.
             p.malloc_host(p.root, "H");
             p.upload(p.root, "H", "dA");
             p.download(p.root, "dA", "H");
         },
         "({H,Malloc} {NONE ALLOC,dA} {D2H FREE,H,dA})"},
        {"a pair of the same name",
         [](P& p) {
             // The copy back loses its free, FREE becoming NO_CHANGE, because the later read now
             // uses the buffer that free would have released. The copy in leaves an empty block.
             p.download(p.root, "dA", "A");
             p.upload(p.root, "A", "dA");
             p.read(p.root, "dA");
         },
         "({A,D2H NO_CHANGE,dA} {} {*,dA,x})"},
        {"a pair of two names and one later free",
         [](P& p) {
             // The free of dA is dropped and dB becomes a reference to dA, so the release of dB at
             // the end now frees the one buffer, exactly once.
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             p.release(p.root, "dA");
             p.upload(p.root, "A", "dB");
             p.read(p.root, "dB");
             p.release(p.root, "dB");
         },
         "({A,D2H NO_CHANGE,dA} {} {&dA>dB,dA,dB} {*,dB,x} {NONE FREE,dB})"},
        {"two frees of the first buffer in an if/else",
         [](P& p) {
             // Each path frees dA once, but through two separate nodes, and the pass leaves such a
             // split free alone.
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             scf::IfElse& node = p.branch(p.root, true);
             p.release(P::arm(node, 0), "dA");
             p.release(P::arm(node, 1), "dA");
             p.upload(p.root, "A", "dB");
             p.release(p.root, "dB");
         },
         ""},
        {"both frees and the copy in in one block",
         [](P& p) {
             // The same transfers as in the pair of two names, except that both frees and the copy
             // in share one block instead of having a block each.
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             scf::Block& block = p.builder.add_block(p.root);
             p.transfer_in(block, D::NONE, L::FREE, "", "dA");
             p.transfer_in(block, D::H2D, L::ALLOC, "A", "dB");
             p.transfer_in(block, D::NONE, L::FREE, "", "dB");
         },
         ""},
        {"a second buffer that is never freed would use the freed first one",
         [](P& p) {
             // The download frees dA. Keeping that free would leave dB dangling as a reference,
             // and dropping it would leak the buffer, as no release of dB takes over.
             p.download(p.root, "dA", "A");
             p.upload(p.root, "A", "dB");
             p.read(p.root, "dB");
         },
         ""},
        {"a second buffer freed in one case only",
         [](P& p) {
             // On the path that skips the release, nothing would free a buffer handed over from dA
             // to dB.
             p.download(p.root, "dA", "A");
             p.upload(p.root, "A", "dB");
             p.read(p.root, "dB");
             p.release(P::arm(p.branch(p.root, false), 0), "dB");
         },
         ""},
        {"a first buffer that is never freed",
         [](P& p) {
             // dA stays allocated here. If dB referred to it, the release of dB would free a
             // buffer this program leaves alive.
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             p.upload(p.root, "A", "dB");
             p.release(p.root, "dB");
         },
         ""},
        {"a copy back kept, then the same name allocated anew",
         [](P& p) {
             // Unlike the accepted pair of the same name, the free of dA is a transfer of its own
             // between the two copies.
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             p.release(p.root, "dA");
             p.upload(p.root, "A", "dA");
             p.release(p.root, "dA");
         },
         ""},
        {"a host access node that feeds a second copy stays",
         [](P& p) {
             p.malloc_host(p.root, "H");
             scf::Block& block = p.builder.add_block(p.root);
             // One access node feeds both copies. The first run turns one copy into a bare
             // allocation and must keep this node, since the other still reads H through it. That
             // remaining copy is open to a later run, so the case is not marked as settled.
             auto& host = p.builder.add_access(block, "H");
             for (const char* device : {"dA", "dB"}) {
                 auto& node = p.make_node(p.builder, block, D::H2D, L::ALLOC, symbolic::parse("8*n"));
                 p.builder.add_memlet(block, host, "void", node, node.host_in_conn(), {},
                                      krel::testing::transfers::kRealPointerType);
                 p.builder.add_memlet(block, node, node.dev_out_conn(), p.builder.add_access(block, device),
                                      "void", {}, krel::testing::transfers::kRealPointerType);
             }
         },
         "({H,Malloc} {H,H2D ALLOC,NONE ALLOC,dA,dB})", false},
        {"a copy in repeated in a loop after the copy back",
         [](P& p) {
             // The copy back runs once, but the loop copies in and frees on each iteration. Had dB
             // taken over dA, the second iteration would find the buffer already freed.
             p.download(p.root, "dA", "A");
             round_trip(p, p.loop(p.root), "dB");
         },
         ""},
        {"three round trips through one host array share the first buffer",
         [](P& p) {
             // The references chain from dA through dB to dC, leaving one allocation, one copy in
             // and one free. The three copies back stay, because each follows a device write that
             // A has to receive.
             round_trip(p, p.root, "dA");
             round_trip(p, p.root, "dB");
             round_trip(p, p.root, "dC");
         },
         "({A,H2D ALLOC,dA} {*,dA,x} {A,D2H NO_CHANGE,dA} {&dA>dB,dA,dB} {*,dB,x} {A,D2H NO_CHANGE,dB} "
         "{&dB>dC,dB,dC} {*,dC,x} {A,D2H FREE,dC})"},
        {"a copy back into another host container than the one copied in",
         [](P& p) {
             // The device only reads dA, yet B has not received the data of A, so this copy back
             // is no repeat of what the host already holds.
             p.upload(p.root, "A", "dA");
             p.read(p.root, "dA");
             p.download(p.root, "dA", "B");
         },
         ""},
        {"an external copy out into the host container between a pair",
         [](P& p) {
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             p.release(p.root, "dA");
             // This transfer writes A from dC, so A no longer matches dA when the copy into dB
             // runs.
             scf::Block& block = p.builder.add_block(p.root);
             auto& node = p.builder.add_library_node<offloading::ExternalDataOffloadingNode>(
                 block, DebugInfo(), std::vector<std::string>{"A"}, "dev", 0, D::D2H, L::NO_CHANGE);
             const types::IType& pointer = krel::testing::transfers::kRealPointerType;
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "A"), node, "A", {},
                                                pointer);
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "dC"), node,
                                                node.inputs().back(), {}, pointer);
             // A is wired both as an input and as an output; this outgoing edge is what makes the
             // block a write of A.
             p.builder.add_computational_memlet(block, node, "A", p.builder.add_access(block, "A"), {},
                                                pointer);
             p.upload(p.root, "A", "dB");
             p.read(p.root, "dB");
             p.release(p.root, "dB");
         },
         ""},
        {"the size assigned between a pair",
         [](P& p) {
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             p.release(p.root, "dA");
             // Equal size expressions on either side of this assignment need not mean equal sizes:
             // 8*n is 32 bytes after it, whatever it was before.
             p.builder.add_assignments(p.root, {{symbolic::symbol("n"), symbolic::integer(4)}});
             p.upload(p.root, "A", "dB");
             p.read(p.root, "dB");
             p.release(p.root, "dB");
         },
         ""},
    };
}

TEST_F(DataTransferMinimization, RewritesBeforeAndAfter) {
    for (const RewriteCase& c : rewrite_cases()) {
        SCOPED_TRACE(c.name);
        P p;
        c.build(p);
        const std::string before = tree_items(p.root);
        // Both baselines are taken before the pass edits the function in place.
        const nlohmann::json written = document(p.builder.subject());
        DataTransferMinimizationPass pass;
        const bool changed = pass.run(p.builder, p.manager, false);
        EXPECT_EQ(changed, *c.after != '\0');
        if (*c.after == '\0') {
            EXPECT_EQ(tree_items(p.root), before);
            EXPECT_EQ(document(p.builder.subject()).dump(), written.dump());
        } else {
            EXPECT_EQ(tree_items(p.root), c.after);
        }
        // Checked for declined programs too, not just for rewritten ones.
        expect_sound(p.builder.subject());
        // A second run finds nothing more to do on what the first left.
        if (changed && c.settled) {
            const std::string once = tree_items(p.root);
            pass.run(p.builder, p.manager, false);
            EXPECT_EQ(tree_items(p.root), once);
        }
    }
}

// Two identical programs are compared: q goes through the ordinary pass, while p is handed a
// candidate list in which each entry stands twice. When the second copy is reached its transfer
// has already been rewritten, so it must be skipped without harm.
TEST_F(DataTransferMinimization, RepeatedAndStaleCandidatesAreTakenOnce) {
    P p;
    p.malloc_host(p.root, "H");
    p.upload(p.root, "H", "dA");
    round_trip(p, p.root, "dB");
    round_trip(p, p.root, "dC");
    P q;
    q.malloc_host(q.root, "H");
    q.upload(q.root, "H", "dA");
    round_trip(q, q.root, "dB");
    round_trip(q, q.root, "dC");
    ASSERT_TRUE(DataTransferMinimizationPass().run(q.builder, q.manager, false));

    analysis::DataTransferEliminationAnalysis analysis(p.builder.subject(), p.manager);
    analysis.run();
    // H copied into dA gives the malloc-first candidate; the copy back from dB followed by the
    // copy into dC gives the pair.
    ASSERT_EQ(analysis.malloc_first_transfers.size(), 1u);
    ASSERT_EQ(analysis.transfer_pairs.size(), 1u);
    analysis.malloc_first_transfers.push_back(analysis.malloc_first_transfers.front());
    analysis.transfer_pairs.push_back(analysis.transfer_pairs.front());
    EXPECT_TRUE(DataTransferMinimizationPass().eliminate_candidates(p.builder, p.manager, analysis));
    // The tree of q is the reference, so the duplicates may neither add a rewrite nor undo one.
    EXPECT_EQ(tree_items(p.root), tree_items(q.root));
    expect_sound(p.builder.subject());
}

TEST_F(DataTransferMinimization, APairWithoutADeviceAccessIsDeclined) {
    P p;
    round_trip(p, p.root, "dA");
    round_trip(p, p.root, "dB");
    const std::string before = tree_items(p.root);
    analysis::DataTransferEliminationAnalysis analysis(p.builder.subject(), p.manager);
    analysis.run();
    ASSERT_EQ(analysis.transfer_pairs.size(), 1u);
    // The holder is the copy back from dA and the killer the copy into dB. Both are copied, so
    // clearing a field below does not alter the analysis's own entries.
    analysis::OffloadHolder first = *analysis.transfer_pairs.front().holder;
    analysis::OffloadHolder second = *analysis.transfer_pairs.front().killer;
    DataTransferMinimizationPass pass;
    for (analysis::OffloadHolder* holder : {&first, &second}) {
        // Fresh copies in each round, so exactly one side lacks its device access: first the copy
        // back, then the copy in.
        analysis::OffloadHolder changed_first = first;
        analysis::OffloadHolder changed_second = second;
        (holder == &first ? changed_first : changed_second).device_access = nullptr;
        // The step is called directly with the incomplete pair. Round trips of this shape are
        // rewritten in the table test, so the missing access is what makes it decline.
        EXPECT_FALSE(pass.eliminate_transfer_pair(p.builder, changed_first, changed_second, analysis,
                                                  p.manager.get<analysis::ControlFlowAnalysis>(),
                                                  p.manager.get<analysis::Users>(),
                                                  p.manager.get<analysis::DominanceAnalysis>(), false));
    }
    // Compared after both rounds: declining must come before any edit, not halfway through a
    // rewrite.
    EXPECT_EQ(tree_items(p.root), before);
}

}  // namespace
}  // namespace krel::passes
