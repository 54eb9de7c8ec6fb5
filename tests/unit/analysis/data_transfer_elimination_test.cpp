// The data-transfer elimination analysis: what a node records of its transfers, how an exposed transfer
// meets the next node (killed, matched, passed on, re-exposed), and which candidates the solver finds over
// sequences, branches and loops; also the two refusals of nodes the analysis cannot read.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/data_transfer_elimination.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/transfer_program.h"

namespace krel::analysis {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using krel::testing::transfers::D;
using krel::testing::transfers::L;
using krel::testing::transfers::transfer_kind;
using krel::testing::transfers::TransferProgram;

// A holder with malloc set is named by its host side alone; otherwise offload is dereferenced
// unchecked, so a holder passed here needs one of the two. A missing access node prints as "-", so
// an allocation without a copy reads "NONE ALLOC - dA".
std::string label(const OffloadHolder& holder) {
    const auto name = [](const data_flow::AccessNode* access) {
        return access == nullptr ? "-" : access->data();
    };
    if (holder.malloc != nullptr) {
        return "malloc " + name(holder.host_access);
    }
    return transfer_kind(*holder.offload) + " " + name(holder.host_access) + " " + name(holder.device_access);
}

// Puts the holder, the transfer that was exposed, before the slash and the killer it met after it.
// Both pointers are dereferenced, so a candidate needs both ends set.
std::string listed(const std::vector<EliminationCandidate>& candidates) {
    std::string text;
    for (const EliminationCandidate& candidate : candidates) {
        text += (text.empty() ? "" : "; ") + label(*candidate.holder) + " / " + label(*candidate.killer);
    }
    return text;
}

// "P: ... | M: ... | R: ..." with the lists that are not empty.
std::string found(const DataTransferEliminationCandidateCollector& collector) {
    std::string text;
    // The tags come in a fixed order, P then M then R, whichever list was filled first. An
    // expected "" therefore asserts that all three lists are empty.
    for (const auto& [tag, list] :
         {std::pair{"P: ", &collector.transfer_pairs}, std::pair{"M: ", &collector.malloc_first_transfers},
          std::pair{"R: ", &collector.redundant_d2h_transfers}}) {
        if (!list->empty()) {
            text += (text.empty() ? "" : " | ") + std::string(tag) + listed(*list);
        }
    }
    return text;
}

// The name before the colon is the container the entry is kept under, which can differ from the
// buffer its transfer touches: "A:NONE FREE - dA" is a free of dA kept under A.
std::string exposed(const OffloadEntryMap& entries) {
    std::string text;
    for (const auto& [id, entry] : entries) {
        text += (text.empty() ? "" : "; ") + entry.container + ":" + label(*entry.holder);
    }
    return text;
}

// Records every library node of the block on the state, in graph order.
void record(OffloadState& state, scf::Block& block) {
    // Only offloading and malloc nodes are reported. Plain reads, writes and escapes go unseen
    // here, so tests that need them call the state's found_ptr_read, found_ptr_write or
    // found_escape themselves.
    for (data_flow::DataFlowNode* node : block.dataflow().topological_sort()) {
        if (auto* offload = dynamic_cast<offloading::DataOffloadingNode*>(node)) {
            state.found_offload_node(block, *offload);
        } else if (auto* malloc = dynamic_cast<stdlib::MallocNode*>(node)) {
            state.found_malloc(block, *malloc);
        }
    }
}

TEST(OffloadRecording, EachDirectionAndLifecycle) {
    const struct {
        D direction;
        L lifecycle;
        const char* parts;  // alloc, free, h2d, d2h
        // The prefix tells which map took the node, "h2d " for h2d_entries or "holder " for
        // node_holders; the rest is the holder's label. Empty means neither map did.
        const char* recorded;
        // Host containers the node overwrites. In the table the three copies back kill A, while a
        // copy in or a bare allocation or free kills nothing.
        const char* killed;
        // Device containers listed in the collector's free sites. This follows the free part, not
        // the lifecycle: H2D with FREE has parts "0010" and lists no free, just as D2H with ALLOC
        // has no alloc part.
        const char* freed;
    } cases[] = {
        {D::D2H, L::FREE, "0101", "holder D2H FREE A dA", "A", "dA"},
        {D::D2H, L::NO_CHANGE, "0001", "holder D2H NO_CHANGE A dA", "A", ""},
        {D::D2H, L::ALLOC, "0001", "holder D2H ALLOC A dA", "A", ""},
        {D::H2D, L::ALLOC, "1010", "h2d H2D ALLOC A dA", "", ""},
        {D::H2D, L::NO_CHANGE, "0010", "h2d H2D NO_CHANGE A dA", "", ""},
        {D::H2D, L::FREE, "0010", "h2d H2D FREE A dA", "", ""},
        {D::NONE, L::ALLOC, "1000", "h2d NONE ALLOC - dA", "", ""},
        {D::NONE, L::FREE, "0100", "holder NONE FREE - dA", "", "dA"},
        {D::NONE, L::NO_CHANGE, "", "", "", ""},
    };
    // Each row gets its own program, collector and state, so nothing recorded for one direction
    // can show up in the next.
    for (const auto& c : cases) {
        TransferProgram p;
        scf::Block& block = p.builder.add_block(p.root);
        const auto& node = p.transfer_in(block, c.direction, c.lifecycle, "A", "dA");
        SCOPED_TRACE(transfer_kind(node));
        DataTransferEliminationCandidateCollector collector;
        OffloadState state(collector);
        record(state, block);
        std::string recorded;
        std::string parts;
        // Both maps are walked into the same two strings. A node that landed in both would give
        // two labels and eight digits instead of four and fail the comparison.
        for (const auto& [tag, holders] :
             {std::pair{"h2d ", &state.h2d_entries}, std::pair{"holder ", &state.node_holders}}) {
            for (const auto& [id, holder] : *holders) {
                // Both maps are keyed by the element id of the recorded node, and the holder
                // points back to the block that contains it.
                EXPECT_EQ(id, node.element_id());
                EXPECT_EQ(holder->block, &block);
                recorded += tag + label(*holder);
                for (bool part :
                     {holder->alloc_part, holder->free_part, holder->h2d_part, holder->d2h_part}) {
                    parts += part ? "1" : "0";
                }
            }
        }
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(parts, c.parts);
        std::string killed;
        for (const std::string& name : state.killed_containers) {
            killed += name;
        }
        EXPECT_EQ(killed, c.killed);
        std::string freed;
        for (const auto& [name, sites] : collector.device_free_sites) {
            // This has to be an ASSERT, because front() on an empty vector is undefined.
            ASSERT_EQ(sites.size(), 1u);
            EXPECT_EQ(sites.front().node, &node);
            freed += name;
        }
        EXPECT_EQ(freed, c.freed);
        // A second walk over the same node lists its free once.
        record(state, block);
        for (const auto& [name, sites] : collector.device_free_sites) {
            EXPECT_EQ(sites.size(), 1u);
        }
    }
}

// The first two parts compare the whole message and so use try and catch. ADD_FAILURE is reached
// only when nothing was thrown, and an exception of another type leaves the test and fails it.
TEST(OffloadRecording, NodesItCannotReadAreRefused) {
    {
        TransferProgram p;
        scf::Block& block = p.malloc_host(p.root, "H");
        auto* malloc = *block.dataflow().library_nodes().begin();
        // A second memlet on the same output connector gives the malloc two outgoing edges, to H
        // and to q, so no single host container can be named for it.
        p.builder.add_memlet(block, *malloc, malloc->outputs().at(0), p.builder.add_access(block, "q"),
                             "void", {}, testing::transfers::kRealPointerType);
        DataTransferEliminationCandidateCollector collector;
        OffloadState state(collector);
        try {
            record(state, block);
            ADD_FAILURE() << "a malloc with two outputs was recorded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported: malloc node " +
                                                 std::to_string(malloc->element_id()) +
                                                 " with other than 1 output");
        }
    }
    {
        TransferProgram p;
        scf::Block& block = p.builder.add_block(p.root);
        auto& node = p.transfer_in(block, D::D2H, L::ALLOC, "A", "dA");
        // The node's _dev output already leads to dA. This second edge to dB makes the device
        // container ambiguous, and the message names the connector.
        p.builder.add_memlet(block, node, "_dev", p.builder.add_access(block, "dB"), "void", {},
                             testing::transfers::kRealPointerType);
        DataTransferEliminationCandidateCollector collector;
        OffloadState state(collector);
        try {
            record(state, block);
            ADD_FAILURE() << "an output with two memlets was recorded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported: offload node " +
                                                 std::to_string(node.element_id()) +
                                                 " with multiple outputs edges on _dev");
        }
    }
    {
        TransferProgram p;
        scf::Block& block = p.builder.add_block(p.root);
        // The node is made directly, without transfer_in and without a memlet added here. The
        // refusal is an out_of_range, which derives from logic_error, so a handler for
        // runtime_error would not catch it.
        auto& node = p.make_node(p.builder, block, D::NONE, L::ALLOC, sym::symbol("n"));
        // The node is needed only for its presence in the block; the cast keeps the reference from
        // counting as unused.
        static_cast<void>(node);
        DataTransferEliminationCandidateCollector collector;
        OffloadState state(collector);
        EXPECT_THROW(record(state, block), std::out_of_range);
    }
}

// The entry made by the first block's transfer meets the second block.
struct MatchCase {
    const char* name;
    // Has to put a block at position 0 of the sequence and leave exactly one exposed entry, since
    // the test casts root.at(0) to a block and asserts a size of one.
    std::function<void(TransferProgram&, scf::Sequence&)> first;
    // Builds the second block's transfers; the events are reported to its state afterwards.
    std::function<void(TransferProgram&, scf::Block&)> second;
    // Runs after the second block's transfers are recorded. A write to A reported here can thus
    // end both the incoming entry and an upload from A made in that same block.
    std::function<void(OffloadState&)> events;
    // The first member of what find_killing_entry_node returns. It describes the node that was
    // met, not whether a candidate results: with a write to dA reported, the copy in still gives 2
    // although no pair is listed.
    int kind;
    const char* candidates;
    const char* exposed_after;
};

std::vector<MatchCase> match_cases() {
    const auto nothing = [](OffloadState&) {
    };
    // Despite its name this builds a transfer of any direction in the second block. The size can
    // be set per row so that it differs from the first transfer's, as "4*n" does against "8*n".
    const auto d2h = [](D direction, L lifecycle, std::string host, std::string device,
                        std::string size = "8*n") {
        // The captures are copies because the returned function is stored in the table and called
        // long after these parameters are gone; references would dangle.
        return [=](TransferProgram& p, scf::Block& block) {
            p.transfer_in(block, direction, lifecycle, host, device, size);
        };
    };
    const auto first = [](D direction, L lifecycle, std::string host, std::string device) {
        return [=](TransferProgram& p, scf::Sequence& s) {
            p.transfer(s, direction, lifecycle, host, device);
        };
    };
    const auto malloc_h = [](TransferProgram& p, scf::Sequence& s) {
        p.malloc_host(s, "H");
    };
    // Leaves the second block empty, so whatever happens to the entry comes from the reported
    // events alone.
    const auto none = [](TransferProgram&, scf::Block&) {
    };
    // Take D2H FREE A dA followed by H2D ALLOC A dB. With equal sizes the kind is 2, a pair is
    // listed and the upload is exposed under dB. With "4*n" in the second the kind is 1 and no
    // pair is listed, yet the old entry is gone and the upload is exposed all the same.
    return {
        {"a fresh host buffer read through its pointer ends", malloc_h, none,
         [](OffloadState& s) { s.found_ptr_read("H", nullptr); }, 0, "", ""},
        {"a copied-back host buffer that is read stays", first(D::D2H, L::NO_CHANGE, "A", "dA"), none,
         [](OffloadState& s) { s.found_ptr_read("A", nullptr); }, 0, "", "A:D2H NO_CHANGE A dA"},
        {"a host write kills before the copy in matches", first(D::D2H, L::NO_CHANGE, "A", "dA"),
         d2h(D::H2D, L::ALLOC, "A", "dB"), [](OffloadState& s) { s.found_ptr_write("A", nullptr); }, 2, "",
         ""},
        {"a free of the filled buffer is exposed in its place", first(D::H2D, L::ALLOC, "A", "dA"),
         d2h(D::NONE, L::FREE, "", "dA"), nothing, 4, "", "A:NONE FREE - dA"},
        {"a copy back and free of the unchanged buffer", first(D::H2D, L::ALLOC, "A", "dA"),
         d2h(D::D2H, L::FREE, "A", "dA"), nothing, 5, "R: H2D ALLOC A dA / D2H FREE A dA", "A:D2H FREE A dA"},
        {"a free of another size only kills", first(D::H2D, L::ALLOC, "A", "dA"),
         d2h(D::NONE, L::FREE, "", "dA", "4*n"), nothing, 1, "", ""},
        {"an allocation without a copy in is freed without a trace", first(D::NONE, L::ALLOC, "", "dA"),
         d2h(D::NONE, L::FREE, "", "dA"), nothing, 4, "", ""},
        {"a copy back and a copy in of the same host data", first(D::D2H, L::FREE, "A", "dA"),
         d2h(D::H2D, L::ALLOC, "A", "dB"), nothing, 2, "P: D2H FREE A dA / H2D ALLOC A dB",
         "dB:H2D ALLOC A dB"},
        {"a copy in of another size only kills", first(D::D2H, L::FREE, "A", "dA"),
         d2h(D::H2D, L::ALLOC, "A", "dB", "4*n"), nothing, 1, "", "dB:H2D ALLOC A dB"},
        {"a fresh host buffer copied into a new device buffer", malloc_h, d2h(D::H2D, L::ALLOC, "H", "dA"),
         nothing, 3, "M: malloc H / H2D ALLOC H dA", "dA:H2D ALLOC H dA"},
        {"a fresh host buffer copied into an existing device buffer", malloc_h,
         d2h(D::H2D, L::NO_CHANGE, "H", "dA"), nothing, 1, "", ""},
        {"a device write kills a copy back", first(D::D2H, L::NO_CHANGE, "A", "dA"),
         d2h(D::H2D, L::ALLOC, "A", "dB"), [](OffloadState& s) { s.found_ptr_write("dA", nullptr); }, 2, "",
         "dB:H2D ALLOC A dB"},
        {"a host write kills a filled buffer", first(D::H2D, L::ALLOC, "A", "dA"),
         d2h(D::D2H, L::FREE, "A", "dA"), [](OffloadState& s) { s.found_ptr_write("A", nullptr); }, 5, "",
         ""},
        {"an escape of the host container kills", first(D::D2H, L::NO_CHANGE, "A", "dA"), none,
         [](OffloadState& s) { s.found_escape("A"); }, 0, "", ""},
        {"a copy into the device buffer kills a copy back", first(D::D2H, L::NO_CHANGE, "A", "dA"),
         d2h(D::H2D, L::NO_CHANGE, "B", "dA"), nothing, 0, "", ""},
        {"a new allocation of the device buffer kills a copy back", first(D::D2H, L::NO_CHANGE, "A", "dA"),
         d2h(D::NONE, L::ALLOC, "", "dA"), nothing, 0, "", "dA:NONE ALLOC - dA"},
        {"a copy back from another buffer kills a filled buffer", first(D::H2D, L::ALLOC, "A", "dA"),
         d2h(D::D2H, L::NO_CHANGE, "A", "dB"), nothing, 0, "", "A:D2H NO_CHANGE A dB"},
    };
}

TEST(OffloadMatching, AnExposedEntryMeetsTheNextNode) {
    for (const MatchCase& c : match_cases()) {
        SCOPED_TRACE(c.name);
        TransferProgram p;
        c.first(p, p.root);
        scf::Block& second = p.builder.add_block(p.root);
        c.second(p, second);
        DataTransferEliminationCandidateCollector collector;
        OffloadState before(collector);
        // The first block is recorded in a state of its own, as the solver's entries also come
        // from an earlier block. The cast is unchecked and relies on the first step having added a
        // plain block.
        record(before, static_cast<scf::Block&>(p.root.at(0)));
        OffloadEntryMap entries;
        // Applied to an empty map there is nothing to kill or match, so the map afterwards holds
        // just what the first block exposes.
        before.apply_kills_and_changes(entries);
        // Stops the case here, because the lookup below dereferences entries.begin().
        ASSERT_EQ(entries.size(), 1u);
        // A fresh state keeps the first block's nodes from being matched against themselves, while
        // the shared collector gathers what both states report.
        OffloadState state(collector);
        record(state, second);
        c.events(state);
        // Has to come before apply_kills_and_changes, which may erase or replace the entry being
        // asked about.
        EXPECT_EQ(state.find_killing_entry_node(entries.begin()->second).first, c.kind);
        state.apply_kills_and_changes(entries);
        EXPECT_EQ(found(collector), c.candidates);
        EXPECT_EQ(exposed(entries), c.exposed_after);
    }
}

// Keys are added but not overwritten, and the return value tells whether one was added. The second
// call under key 7 brings another holder and container and still counts as no change.
TEST(OffloadMatching, AnEntryKeepsTheFirstValueStoredUnderItsKey) {
    DataTransferEliminationCandidateCollector collector;
    OffloadState state(collector);
    OffloadHolder one;
    OffloadHolder two;
    EXPECT_TRUE(state.update_forward_exposed({{7, {&one, "A"}}}));
    EXPECT_FALSE(state.update_forward_exposed({{7, {&two, "B"}}}));
    EXPECT_EQ(state.forward_exposed().at(7).holder, &one);
    EXPECT_EQ(state.forward_exposed().at(7).container, "A");
    // Incoming entries too; a state that ran and sees nothing new reports no change.
    EXPECT_TRUE(state.update_incoming({{7, {&one, "A"}}}));
    EXPECT_FALSE(state.update_incoming({{7, {&two, "B"}}}));
    EXPECT_FALSE(state.update({{7, {&two, "B"}}}));
}

// An external copy out of `device` into `host`: the callee writes the host datum.
void external_copy_out(TransferProgram& p, scf::Sequence& parent, const std::string& host,
                       const std::string& device) {
    // The transfer gets a block of its own, so an entry from an earlier block meets it as an
    // incoming one.
    scf::Block& block = p.builder.add_block(parent);
    auto& node = p.builder.add_library_node<offloading::ExternalDataOffloadingNode>(
        block, DebugInfo(), std::vector<std::string>{host}, "dev", 0, D::D2H, L::NO_CHANGE);
    const types::IType& pointer = testing::transfers::kRealPointerType;
    // The host pointer goes in through a connector with the same name as the container. Taken
    // alone this edge looks like a read; the write shows in the output edge below.
    p.builder.add_computational_memlet(block, p.builder.add_access(block, host), node, host, {}, pointer);
    // The device pointer is wired to the last input, so this depends on the node listing its host
    // arguments before the device one.
    p.builder.add_computational_memlet(block, p.builder.add_access(block, device), node, node.inputs().back(),
                                       {}, pointer);
    // This edge marks the host container as written by the call. The cases that place this copy
    // between two transfers of A rely on it to end the entry.
    p.builder.add_computational_memlet(block, node, host, p.builder.add_access(block, host), {}, pointer);
}

// The build step fills an empty program from its root, and the expected text has the format that
// found produces.
struct SolveCase {
    const char* name;
    std::function<void(TransferProgram&)> build;
    const char* candidates;
};

std::vector<SolveCase> solve_cases() {
    using P = TransferProgram;
    return {
        {"copy back, then copy in in the next block",
         [](P& p) {
             // Without a lifecycle argument download makes a D2H FREE and upload an H2D ALLOC, as
             // the expected text shows. The rows below vary what stands between these two.
             p.download(p.root, "dA", "A");
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"both in one block",
         [](P& p) {
             // An entry is matched against the nodes of a later block. Two transfers that share a
             // block never meet that way, so no pair is found.
             scf::Block& block = p.builder.add_block(p.root);
             p.transfer_in(block, D::D2H, L::FREE, "A", "dA");
             p.transfer_in(block, D::H2D, L::ALLOC, "A", "dB");
         },
         ""},
        {"a host write between",
         [](P& p) {
             p.download(p.root, "dA", "A");
             p.write(p.root, "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a host read between",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // Reading A leaves its contents equal to what was copied back, so the entry survives.
             // A fresh malloc entry behaves differently and is ended by a read.
             p.read(p.root, "A");
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"a device write between",
         [](P& p) {
             // NO_CHANGE keeps dA allocated, so it can still be written. After that write dA no
             // longer holds what A holds and could not stand in for the copy into dB.
             p.download(p.root, "dA", "A", L::NO_CHANGE);
             p.write(p.root, "dA");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a complete if/else that lets it pass",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // The entry has to come out of every arm. Arm 0 only reads A and arm 1 is left empty,
             // so both pass it on.
             scf::IfElse& node = p.branch(p.root, true);
             p.read(P::arm(node, 0), "A");
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"a complete if/else that kills in one case",
         [](P& p) {
             p.download(p.root, "dA", "A");
             scf::IfElse& node = p.branch(p.root, true);
             // One arm that writes A is enough to end the entry after the branch, even though the
             // other arm leaves it alone.
             p.write(P::arm(node, 1), "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"an if without else that lets it pass",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // Without an else there is also a path around the case. It carries the entry
             // unchanged, and the read inside does too, so both paths agree.
             p.read(P::arm(p.branch(p.root, false), 0), "A");
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"an if without else that kills",
         [](P& p) {
             p.download(p.root, "dA", "A");
             p.write(P::arm(p.branch(p.root, false), 0), "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"an if without else whose case makes the entry",
         [](P& p) {
             // The copy back happens only when the case is taken. On the path around it there is
             // no entry, so the upload must not be paired.
             p.download(P::arm(p.branch(p.root, false), 0), "dA", "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a copy back inside a loop, the copy in after it",
         [](P& p) {
             // The body may run zero times, in which case nothing was copied back before the
             // upload.
             p.download(p.loop(p.root), "dA", "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a loop that lets it pass",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // A body that only reads A passes the entry over the loop, whether it runs or not.
             p.read(p.loop(p.root), "A");
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"a loop that kills",
         [](P& p) {
             p.download(p.root, "dA", "A");
             p.write(p.loop(p.root), "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a while loop that kills",
         [](P& p) {
             p.download(p.root, "dA", "A");
             p.write(p.while_loop(p.root), "A");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a copy back before a loop, the copy in inside it",
         [](P& p) {
             // The copy back runs once but the upload runs in each iteration, so the two do not
             // correspond one to one and no pair is formed.
             p.download(p.root, "dA", "A");
             p.upload(p.loop(p.root), "A", "dB");
         },
         ""},
        {"the next iteration's copy in",
         [](P& p) {
             scf::Sequence& body = p.loop(p.root);
             // The upload comes first in the body, so it could only meet the copy back of the
             // iteration before. Entries are not paired across iterations.
             p.upload(body, "A", "dB");
             p.download(body, "dA", "A");
         },
         ""},
        {"both in one iteration",
         [](P& p) {
             scf::Sequence& body = p.loop(p.root);
             // In this order both transfers run once per iteration, the copy back first, so they
             // pair just as they would outside a loop.
             p.download(body, "dA", "A");
             p.upload(body, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"a pointer read in a branch condition",
         [](P& p) {
             p.download(p.root, "dA", "A");
             scf::IfElse& node = p.builder.add_if_else(p.root);
             // The condition uses the pointer A itself, which counts as a read and not as a write.
             // Lt and Ge with the same bound cover all values, so the branch is complete.
             p.builder.add_case(node, sym::Lt(sym::symbol("A"), sym::integer(2)));
             p.builder.add_case(node, sym::Ge(sym::symbol("A"), sym::integer(2)));
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"a fresh buffer copied in",
         [](P& p) {
             p.malloc_host(p.root, "H");
             p.upload(p.root, "H", "dA");
         },
         "M: malloc H / H2D ALLOC H dA"},
        {"a fresh buffer read before the copy",
         [](P& p) {
             p.malloc_host(p.root, "H");
             // A read before the copy means the host buffer is used for something besides filling
             // dA, so the malloc entry ends and no M candidate appears.
             p.read(p.root, "H");
             p.upload(p.root, "H", "dA");
         },
         ""},
        {"a buffer only read on the device, copied back",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             // A device read leaves dA equal to A. Copying it back would store values A already
             // has, which makes the download redundant.
             p.read(p.root, "dA");
             p.download(p.root, "dA", "A");
         },
         "R: H2D ALLOC A dA / D2H FREE A dA"},
        {"a buffer written on the device, copied back",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             p.write(p.root, "dA");
             p.download(p.root, "dA", "A");
         },
         ""},
        {"a host write between filling and copying back",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             p.write(p.root, "A");
             p.download(p.root, "dA", "A");
         },
         ""},
        {"a copy back into another host container",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             p.read(p.root, "dA");
             // B was not the source of the upload, so this copy brings B new data even though dA
             // is unchanged.
             p.download(p.root, "dA", "B");
         },
         ""},
        {"the size assigned between the pair",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // The size expression reads the same on both sides but its value changes: at 8*n with
             // n = 4, the copy back moves 32 and the copy in 40. An assignment to a symbol in the
             // size therefore ends the entry.
             p.builder.add_assignments(p.root, {{sym::symbol("n"), sym::add(sym::symbol("n"), sym::one())}});
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"the size assigned between filling and copying back",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             p.builder.add_assignments(p.root, {{sym::symbol("n"), sym::integer(1)}});
             p.download(p.root, "dA", "A");
         },
         ""},
        {"the size written by a tasklet between the pair",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // Here n changes through a tasklet writing the container and not through an
             // assignment, and that has to end the entry as well.
             testing::add_computation(p.builder, p.root, data_flow::TaskletCode::assign, "n", "",
                                      {{"i", ""}});
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"the size assigned in the block of the copy back",
         [](P& p) {
             // The assignment follows the copy back inside the inner sequence. The entry has to
             // end there, before the upload in the outer sequence can see it.
             scf::Sequence& inner = p.builder.add_sequence(p.root);
             p.download(inner, "dA", "A");
             p.builder.add_assignments(inner, {{sym::symbol("n"), sym::integer(3)}});
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a loop whose index is the size, between the pair",
         [](P& p) {
             // Both sizes are 8*i and the loop steps i, so the same expression stands for
             // different sizes before and after the loop.
             p.transfer(p.root, D::D2H, L::FREE, "A", "dA", "8*i");
             p.read(p.loop(p.root), "A");
             p.transfer(p.root, D::H2D, L::ALLOC, "A", "dB", "8*i");
         },
         ""},
        {"a loop over another index between the pair",
         [](P& p) {
             p.transfer(p.root, D::D2H, L::FREE, "A", "dA", "8*i");
             // The new index has to exist as a container before the loop can use it. The loop
             // changes k and leaves i alone, so 8*i keeps its value and the pair is found.
             p.builder.add_container("k", testing::transfers::kIndexType);
             const sym::Symbol k = sym::symbol("k");
             p.read(
                 p.builder
                     .add_for(p.root, k, sym::Lt(k, sym::symbol("n")), sym::zero(), sym::add(k, sym::one()))
                     .root(),
                 "A");
             p.transfer(p.root, D::H2D, L::ALLOC, "A", "dB", "8*i");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"an external copy out into the host container between the pair",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // The external copy overwrites A with data from dC, so the upload no longer sends
             // what came from dA.
             external_copy_out(p, p.root, "A", "dC");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"an external copy out into the host container after filling",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             // A has changed since dA was filled from it, so the later download really alters A
             // and is not redundant.
             external_copy_out(p, p.root, "A", "dC");
             p.download(p.root, "dA", "A");
         },
         ""},
        {"an external copy out into another container between the pair",
         [](P& p) {
             p.download(p.root, "dA", "A");
             // The same call writing B does not touch the entry for A, which shows that the kill
             // follows the container and not the kind of node.
             external_copy_out(p, p.root, "B", "dC");
             p.upload(p.root, "A", "dB");
         },
         "P: D2H FREE A dA / H2D ALLOC A dB"},
        {"a host free between the pair",
         [](P& p) {
             p.download(p.root, "dA", "A");
             stdlib::add_free_block(p.builder, p.root, "A", testing::transfers::kRealPointerType,
                                    DebugInfo());
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"a second name of the host container written between the pair",
         [](P& p) {
             // The escape comes before the copy back, so the second name already exists when the
             // entry is made. The later write names q and not A, and it must still prevent the
             // pair.
             p.escape(p.root, "A");
             p.download(p.root, "dA", "A");
             p.write(p.root, "q");
             p.upload(p.root, "A", "dB");
         },
         ""},
        {"the device pointer set anew between filling and copying back",
         [](P& p) {
             p.upload(p.root, "A", "dA");
             scf::Block& block = p.builder.add_block(p.root);
             // After this dA refers to another buffer than the one filled from A. The name matches
             // at the download but the contents need not.
             p.builder.add_reference_memlet(block, p.builder.add_access(block, "dC"),
                                            p.builder.add_access(block, "dA"), {sym::zero()},
                                            testing::transfers::kRealPointerType);
             p.download(p.root, "dA", "A");
         },
         ""},
    };
}

TEST(DataTransferElimination, SolverCandidatesOverTheTree) {
    for (const SolveCase& c : solve_cases()) {
        SCOPED_TRACE(c.name);
        TransferProgram p;
        c.build(p);
        // The analysis is itself the collector, which is why it can be handed to found directly.
        // Its lists are filled by run.
        DataTransferEliminationAnalysis analysis(p.builder.subject(), p.manager);
        analysis.run();
        EXPECT_EQ(found(analysis), c.candidates);
    }
}

TEST(DataTransferElimination, AMallocWithTwoOutputsStopsTheRunAndChangesNothing) {
    // The serializer has to know the library nodes in the program, including the test offloading
    // node, before the first snapshot is taken.
    serializer::register_default_serializers();
    serializer::register_library_node_serializer<testing::TestOffloadingNodeSerializer>(
        testing::kTestOffloadingCode);
    TransferProgram p;
    // An ordinary transfer stands before the malloc, so the program also has a node the analysis
    // can read when the run stops.
    p.download(p.root, "dA", "A");
    scf::Block& block = p.malloc_host(p.root, "H");
    auto* malloc = *block.dataflow().library_nodes().begin();
    p.builder.add_memlet(block, *malloc, malloc->outputs().at(0), p.builder.add_access(block, "q"), "void",
                         {}, testing::transfers::kRealPointerType);
    // Taken after the extra memlet is added and before the run, so any difference later can only
    // come from the analysis.
    const nlohmann::json before =
        serializer::JSONSerializer().serialize(p.builder.subject(), nullptr, nullptr);
    DataTransferEliminationAnalysis analysis(p.builder.subject(), p.manager);
    EXPECT_THROW(analysis.run(), std::runtime_error);
    // Comparing the whole serialized program covers all that the serializer writes, not just the
    // malloc that stopped the run.
    EXPECT_EQ(serializer::JSONSerializer().serialize(p.builder.subject(), nullptr, nullptr), before);
}

}  // namespace
}  // namespace krel::analysis
