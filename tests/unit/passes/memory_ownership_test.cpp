// The pointer analyzers with a policy that records every call, and the owner analysis built on them:
// which uses hand a pointer on or replace it, which of those an owned buffer is excused, and which
// allocations and frees make an owned area.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "heap_fixture.h"
#include "krel/analysis/pointer_analyzers.h"
#include "krel/passes/memory_ownership_analysis.h"

namespace krel::testing::heap {
namespace {

// One line per report: "escape p <kind of element>" or "overwrite p <kind of element>".
struct RecordingPolicy {
    void on_escape(const std::string& container, const scf::ControlFlowNode*, const Element* element) {
        record("escape", container, element);
    }
    void on_overwrite(const std::string& container, const scf::ControlFlowNode*, const Element* element) {
        record("overwrite", container, element);
    }
    // Both reports end here, so their lines share one format. The element may be null and is then
    // written as "null" instead of being dereferenced. Lines are kept in the order of the calls,
    // duplicates included.
    void record(const char* what, const std::string& container, const Element* element) {
        calls.push_back(std::string(what) + " " + container + " " +
                        (element == nullptr ? "null" : element_type_to_string(element->element_type())));
    }
    std::vector<std::string> calls;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
// One object is visitor and policy at once: a single walk over the tree feeds both analyzers, and
// both report into the same list. Every use handler has to be overridden to forward to both bases,
// otherwise one analyzer would miss that kind of use.
class RecordingWalk : public RecordingPolicy,
                      public analysis::BaseUserVisitor,
                      public analysis::PointerEscapeAnalyzer<RecordingPolicy>,
                      public analysis::PointerOverwriteAnalyzer<RecordingPolicy> {
public:
    using Escape = analysis::PointerEscapeAnalyzer<RecordingPolicy>;
    using Overwrite = analysis::PointerOverwriteAnalyzer<RecordingPolicy>;
    // Both analyzers receive this object as their policy. RecordingPolicy is the first base, so
    // its list is already constructed when they are.
    explicit RecordingWalk(const Function& function) : Escape(function, *this), Overwrite(function, *this) {}

    void use_as_symbol_read(const std::string& container, const scf::ControlFlowNode* node,
                            const Element* element, SymbolReadLocation location, int index,
                            sym::Expression expression) override {
        // The qualified names call each base's handler directly. An unqualified call would come
        // back to this override and never end.
        Escape::use_as_symbol_read(container, node, element, location, index, expression);
        Overwrite::use_as_symbol_read(container, node, element, location, index, expression);
    }
    void use_as_symbol_write(const sym::Symbol& symbol, const scf::ControlFlowNode* node,
                             const Element* element, SymbolWriteLocation location) override {
        Escape::use_as_symbol_write(symbol, node, element, location);
        Overwrite::use_as_symbol_write(symbol, node, element, location);
    }
    void use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet, const scf::Block& block) override {
        Escape::use_as_src_node(container, node, memlet, block);
        Overwrite::use_as_src_node(container, node, memlet, block);
    }
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet, const scf::Block& block) override {
        Escape::use_as_dst_node(container, node, memlet, block);
        Overwrite::use_as_dst_node(container, node, memlet, block);
    }
    void use_as_return_src(const std::string& container, const scf::Return& node) override {
        Escape::use_as_return_src(container, node);
        Overwrite::use_as_return_src(container, node);
    }
};
#pragma GCC diagnostic pop

// A small program, the reports expected from walking it and the verdict on p. The reports cover
// every pointer in the program, the verdict p alone.
struct UseCase {
    const char* name;
    std::function<void(HeapFunction&)> build;
    // Compared after sorting, so the order written here does not matter but the number of equal
    // lines does.
    std::vector<std::string> calls;
    // The owner analysis's verdict on p.
    bool owned;
};

// Puts the address of element 0 of `pointer` into `into` without loading a value. One such block
// yields two reports, an escape of the first pointer and an overwrite of the second.
void store_address(HeapFunction& f, const std::string& pointer, const std::string& into) {
    scf::Block& block = f.builder.add_block(f.root);
    f.builder.add_reference_memlet(block, f.builder.add_access(block, pointer),
                                   f.builder.add_access(block, into), {sym::integer(0)}, kRealPointer);
}

// An allocation shows up as an overwrite of its pointer and a free as an escape, so even the plain
// life of a buffer gives two reports. Ownership depends on whether the reports beyond those can be
// excused. In the second case p escapes twice, once into q and once into the free, and the first
// of these costs it the ownership. In the case of two allocations the free between them does not
// help, as a second allocation invalidates the area.
const std::vector<UseCase> use_cases = {
    {"an allocation, a write through the pointer and a free",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.write_into(f.root, "p");
         f.free_block(f.root, "p");
     },
     // The free's input hands the pointer on, and is excused.
     {"overwrite p memlet", "escape p memlet"},
     true},
    {"the address stored into another pointer",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         store_address(f, "p", "q");
         f.free_block(f.root, "p");
     },
     {"overwrite p memlet", "escape p memlet", "overwrite q memlet", "escape p memlet"},
     false},
    {"the pointer read as a symbol in a condition",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.builder.add_case(f.builder.add_if_else(f.root), sym::Eq(sym::symbol("p"), sym::__nullptr__()));
     },
     {"overwrite p memlet", "escape p if_else"},
     false},
    {"the pointer returned",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.builder.add_return(f.root, "p");
     },
     {"overwrite p memlet", "escape p return"},
     false},
    {"a second allocation",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.free_block(f.root, "p");
         f.malloc_block(f.root, "p");
     },
     {"overwrite p memlet", "escape p memlet", "overwrite p memlet"},
     false},
    {"a no-capture reader is excused, a capturing one is not",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.pointer_user(f.root, "p", {true, true});
         f.malloc_block(f.root, "q");
         f.pointer_user(f.root, "q", {false, true});
     },
     {"overwrite p memlet", "escape p memlet", "overwrite q memlet", "escape q memlet"},
     true},
    {"integer symbols are no pointers",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.builder.add_assignments(f.root, {{sym::symbol("s"), sym::parse("w + n")}});
         add_computation(f.builder, f.root, TaskletCode::assign, "x", "s", {{"x", "w"}});
     },
     {"overwrite p memlet"},
     true},
};

TEST(PointerAnalyzers, EveryHandOnAndReplacementReachesThePolicy) {
    for (const UseCase& test : use_cases) {
        SCOPED_TRACE(test.name);
        HeapFunction f;
        test.build(f);
        // The walk needs no analysis manager: it visits the tree from the root and collects the
        // reports as it goes.
        RecordingWalk walk(f.builder.subject());
        f.builder.subject().root().accept(walk);
        std::vector<std::string> calls = walk.calls;
        std::vector<std::string> expected = test.calls;
        // Sorting both lists makes the comparison independent of the order in which the walk meets
        // the uses and the two analyzers answer, while a missing or doubled report still fails.
        std::sort(calls.begin(), calls.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(calls, expected);

        // Runs on the same function as the walk, which ties each list of reports to the verdict
        // that follows from it.
        passes::MemoryOwnershipAnalysis ownership(f.builder.subject());
        ownership.run(f.manager);
        EXPECT_EQ(ownership.owned_containers.count("p"), test.owned ? 1u : 0u);
    }
}

TEST(MemoryOwnershipAnalysis, AreasRecordTheAllocationAndTheFreesAfterIt) {
    HeapFunction f;
    // The references to both blocks are kept because the area is checked by address: it must name
    // these very blocks.
    scf::Block& allocation = f.malloc_block(f.root, "p");
    scf::Block& free = f.free_block(f.root, "p");
    f.free_block(f.root, "q");
    f.malloc_block(f.root, "x");
    passes::MemoryOwnershipAnalysis ownership(f.builder.subject());
    ownership.run(f.manager);
    ASSERT_EQ(ownership.areas.count("p"), 1u);
    const auto& area = ownership.areas.at("p");
    EXPECT_EQ(area.alloc_block, &allocation);
    EXPECT_FALSE(area.invalidated);
    // The free of q must not be counted here; an area collects the frees of its own pointer.
    ASSERT_EQ(area.frees.size(), 1u);
    EXPECT_EQ(std::get<0>(area.frees.front()), &free);
    // The second part of a recorded free is the element that is excused as an escape. The
    // allocation's memlet plays the same role for overwrites in the next check.
    EXPECT_TRUE(passes::MemoryOwnershipAnalysis::excusedEscape(std::get<1>(area.frees.front()), area));
    EXPECT_TRUE(passes::MemoryOwnershipAnalysis::excusedOverwrite(area.alloc_memlet, area));
    // A use reported without an element cannot be matched to a recorded free, so it is not excused
    // even in a valid area.
    EXPECT_FALSE(passes::MemoryOwnershipAnalysis::excusedEscape(nullptr, area));
    // A free of a pointer nobody allocates, and an allocation of an argument: no area for the first, an
    // owned argument for the second.
    EXPECT_EQ(ownership.areas.count("q"), 0u);
    // Comparing the whole set also shows that q, which is only freed, is not owned.
    EXPECT_EQ(ownership.owned_containers, (std::unordered_set<std::string>{"p", "x"}));
}

TEST(MemoryOwnershipAnalysis, TwoAllocationsInvalidateTheArea) {
    HeapFunction f;
    f.malloc_block(f.root, "p");
    f.malloc_block(f.root, "p");
    passes::MemoryOwnershipAnalysis ownership(f.builder.subject());
    ownership.run(f.manager);
    // The entry stays in the map and is marked, so a reader of areas has to test invalidated
    // before using the rest; at() would throw if the entry had been removed.
    const auto& area = ownership.areas.at("p");
    EXPECT_TRUE(area.invalidated);
    // Memlet and size are cleared because neither allocation can speak for the pointer any more.
    // Code that reads them without looking at the flag meets a null.
    EXPECT_EQ(area.alloc_memlet, nullptr);
    EXPECT_EQ(area.size, nullptr);
    EXPECT_TRUE(ownership.owned_containers.empty());
}

// The first flag of pointer_user says that the pointer is not captured, the second that it is only
// read. Here p is used three times and q twice, and the read through a is there to be ignored.
TEST(IndirectMemoryAccessFinder, ReadsAndWritesThroughWatchedPointers) {
    HeapFunction f;
    f.write_into(f.root, "p");
    f.read_from(f.root, "q");
    f.pointer_user(f.root, "p", {true, false});
    f.pointer_user(f.root, "q", {true, true});
    f.pointer_user(f.root, "p", {false, false});
    f.read_from(f.root, "a");
    const std::unordered_set<std::string> watched{"p", "q"};
    passes::IndirectMemoryAccessFinder finder(watched);
    f.builder.subject().root().accept(finder);
    using Kind = passes::IndirectMemoryAccessFinder::IndirectWrite::Kind;
    std::vector<Kind> kinds;
    // Indexing with [] creates an empty entry if p has none, so a finder that found nothing fails
    // on the comparison below and not on the lookup.
    for (const auto& [memlet, write] : finder.indirect_writes["p"]) {
        kinds.push_back(write.kind);
    }
    // Three uses of p give two writes: the direct store, and one of the two library calls. The
    // capturing call {false, false} adds no further entry.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::PointeeWrite, Kind::LibraryNodeWrite}));
    // The direct read and the read-only library call both count as reads through q.
    EXPECT_EQ(finder.indirect_reads["q"].size(), 2u);
    // count() is used for the absent entries because [] would insert the very key whose absence is
    // being checked.
    EXPECT_EQ(finder.indirect_reads.count("p"), 0u);
    EXPECT_EQ(finder.indirect_writes.count("q"), 0u);
    EXPECT_EQ(finder.indirect_reads.count("a"), 0u);
}

}  // namespace
}  // namespace krel::testing::heap
