// Allocation management on small functions: which Alloca, Malloc and Free nodes become the storage type
// of their container, and which stay nodes because they run in a loop or a branch, are sized by a symbol
// the function computes or reassigns, or meet a use on the wrong side. Each row states the memlets and
// the container's storage after one run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/allocation_management.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/visitor_pass.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "memlet_picture.h"

namespace krel::testing::allocation_management {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;

// These three types are built in definition order within this file; kRealPointer is constructed
// from kReal and so has to stay below it.
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Pointer kRealPointer(kReal);

using Body = std::function<void(StructuredKRELBuilder&, scf::Sequence&)>;

// Arguments N and x (doubles); transients p (the buffer), m (a computed size), k (a loop counter), y.
std::unique_ptr<StructuredKREL> make_function(const Body& body) {
    StructuredKRELBuilder b("allocations", FunctionType_CPU);
    b.add_container("N", kIndex, true);
    b.add_container("x", kRealPointer, true);
    b.add_container("p", kRealPointer);
    b.add_container("m", kIndex);
    b.add_container("k", kIndex);
    b.add_container("y", kReal);
    body(b, b.subject().root());
    // Validating before the hand-over makes a row that builds an ill-formed function fail here,
    // and not later inside the pass under test.
    b.subject().validate();
    // Ownership goes to the caller. The test then opens a second builder on the same object, so
    // the pass edits this function in place.
    return b.move();
}

// The size is text that the symbolic parser reads. The default depends on the argument N; a row
// passes "m" to make the size depend on a transient.
void malloc_block(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& size = "8*N") {
    stdlib::add_malloc_block(b, parent, "p", sym::parse(size), kRealPointer, DebugInfo());
}

// Builds by hand what the Malloc helper gets from the library: a node whose "_ret" result flows
// into an access node of p, with an empty subset because the pointer itself is written and not an
// element behind it.
void alloca_block(StructuredKRELBuilder& b, scf::Sequence& parent) {
    auto& block = b.add_block(parent);
    auto& node = b.add_library_node<stdlib::AllocaNode>(block, DebugInfo(), sym::parse("8*N"));
    b.add_computational_memlet(block, node, "_ret", b.add_access(block, "p"), {}, kRealPointer);
}

void free_block(StructuredKRELBuilder& b, scf::Sequence& parent) {
    stdlib::add_free_block(b, parent, "p", kRealPointer, DebugInfo());
}

// Two blocks, p[0] = x[0] and then y = p[0], so the buffer is both written and read. They appear
// in the expected pictures as "T->p[0] x[0]->T | T->y p[0]->T".
void use(StructuredKRELBuilder& b, scf::Sequence& parent) {
    add_computation(b, parent, TaskletCode::assign, "p", "0", {{"x", "0"}});
    add_computation(b, parent, TaskletCode::assign, "y", "", {{"p", "0"}});
}

// value, allocation size, and whether the generated code allocates and frees.
std::string storage_of(const StructuredKREL& function, const std::string& container) {
    const types::StorageType storage = function.type(container).storage_type();
    // A null size prints as "-". A container left alone therefore reads "CPU_Stack -", while a
    // converted Alloca reads "CPU_Stack 8*N allocates": the storage name alone does not tell the
    // two apart.
    return storage.value() + " " +
           (storage.allocation_size().is_null() ? "-" : storage.allocation_size()->__str__()) +
           (storage.allocation() == types::AllocationType::Managed ? " allocates" : "") +
           (storage.deallocation() == types::AllocationType::Managed ? " frees" : "");
}

// One row of the table. An empty picture in after doubles as the mark for "no change", so a row
// cannot use it to expect a function without any blocks. The storage text is compared in both
// situations.
struct AllocationCase {
    const char* name;
    Body body;
    const char* after;    // the memlets after one run; empty when the run changes nothing
    const char* storage;  // p's storage after the run
};

// In the pictures " | " separates blocks. A converted node leaves its block behind empty, which is
// why an expected text starts with a bare separator for the Malloc and ends with one for the Free.
const std::vector<AllocationCase> allocation_cases = {
    {"a Malloc at the top sized by an argument becomes heap storage",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // N is an argument and nothing here writes it, so 8*N has the same value at function
         // entry as at the node.
         malloc_block(b, root);
         use(b, root);
     },
     " | T->p[0] x[0]->T | T->y p[0]->T", "CPU_Heap 8*N allocates"},
    {"an Alloca becomes stack storage",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // Same uses and same size as the row above; only the node kind differs, and with it the
         // storage changes from heap to stack.
         alloca_block(b, root);
         use(b, root);
     },
     " | T->p[0] x[0]->T | T->y p[0]->T", "CPU_Stack 8*N allocates"},
    {"a size held in a computed symbol keeps the node",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // m receives its value from this assignment inside the body. Storage set up at entry
         // would read m before it holds 8*N.
         b.add_assignments(root, {{sym::symbol("m"), sym::parse("8*N")}});
         malloc_block(b, root, "m");
         use(b, root);
     },
     "", "CPU_Stack -"},
    {"a size argument reassigned before the allocation keeps the node",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // With N = 3 on entry, the node asks for 8*6 = 48 bytes, while the same expression
         // evaluated at entry would give 24.
         b.add_assignments(root, {{sym::symbol("N"), sym::parse("2*N")}});
         malloc_block(b, root);
         use(b, root);
     },
     "", "CPU_Stack -"},
    {"a Malloc in a loop keeps the node",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The loop counts k from 0 while k < N, so the Malloc and its Free run N times, whereas
         // storage of the container is set up once for the function.
         auto& loop = b.add_for(root, sym::symbol("k"), sym::Lt(sym::symbol("k"), sym::symbol("N")),
                                sym::integer(0), sym::parse("k + 1"));
         malloc_block(b, loop.root());
         use(b, loop.root());
         free_block(b, loop.root());
     },
     "", "CPU_Stack -"},
    {"a Malloc whose pointer also feeds a tasklet of its block keeps the node",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The block is assembled by hand because the tasklet has to read from the very access
         // node that the Malloc writes. The block then holds more than the allocation, and the
         // pointer node has an outgoing edge.
         auto& block = b.add_block(root);
         auto& node = b.add_library_node<stdlib::MallocNode>(block, DebugInfo(), sym::parse("8*N"));
         auto& pointer = b.add_access(block, "p");
         b.add_computational_memlet(block, node, "_ret", pointer, {}, kRealPointer);
         add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, "y"), "", {{&pointer, "0"}});
     },
     "", "CPU_Stack -"},
    {"a use before the allocation keeps the node",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // This read of p comes before the node has given p a value. Moving the allocation to
         // entry would place it ahead of a use that now precedes it.
         add_computation(b, root, TaskletCode::assign, "y", "", {{"p", "0"}});
         malloc_block(b, root);
         use(b, root);
     },
     "", "CPU_Stack -"},
    {"a Malloc and a Free at the end both become storage",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         malloc_block(b, root);
         use(b, root);
         // Nothing touches p after this Free, so releasing the buffer at function exit keeps the
         // order of events.
         free_block(b, root);
     },
     " | T->p[0] x[0]->T | T->y p[0]->T | ", "CPU_Heap 8*N allocates frees"},
    {"a Free with a use after it stays",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         malloc_block(b, root);
         use(b, root);
         free_block(b, root);
         // The read of p[1] follows the Free, so the two nodes are judged separately: the Malloc
         // still becomes storage, the Free stays in the picture, and the storage text says
         // "allocates" without "frees".
         add_computation(b, root, TaskletCode::assign, "y", "", {{"p", "1"}});
     },
     " | T->p[0] x[0]->T | T->y p[0]->T | p->Free | T->y p[1]->T", "CPU_Heap 8*N allocates"},
    {"a Free of a buffer allocated in a branch stays: an early return would free an unset pointer",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The only case is 0 < N. For N = 0 the Malloc does not run and p stays unset, so neither
         // node can stand for something that happens on each call.
         auto& branch = b.add_if_else(root);
         malloc_block(b, b.add_case(branch, sym::Lt(sym::integer(0), sym::symbol("N"))));
         use(b, root);
         free_block(b, root);
     },
     "", "CPU_Stack -"},
};

class AllocationTable : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationTable, TurnsIntoStorageOnlyWhatRunsAtEntryAndExit) {
    const AllocationCase& row = GetParam();
    SCOPED_TRACE(row.name);
    auto function = make_function(row.body);
    // The picture is taken first because the pass changes the function in place; rows without a
    // change are compared with it.
    const std::string before = memlet_picture(*function);
    StructuredKRELBuilder builder(*function);
    analysis::AnalysisManager manager(*function);
    passes::VisitorPass<passes::AllocationManagement> pass;
    const bool changed = pass.run(builder, manager, false);
    ASSERT_NO_THROW(function->validate());
    EXPECT_EQ(memlet_picture(*function), *row.after == '\0' ? before : std::string(row.after));
    EXPECT_EQ(storage_of(*function, "p"), row.storage);
    EXPECT_EQ(changed, *row.after != '\0');
    // The second run reuses the builder and the analysis manager, so one run has to reach a state
    // in which the pass finds nothing more to do.
    EXPECT_FALSE(pass.run(builder, manager, false)) << "a second run still changed the function";
}

// Test names may hold only letters, digits and underscores, so the index names the test and the
// trace above carries the row's sentence.
INSTANTIATE_TEST_SUITE_P(Rows, AllocationTable, ::testing::ValuesIn(allocation_cases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(AllocationManagement, ThePassAndItsPipelineAreNamed) {
    EXPECT_EQ(passes::VisitorPass<passes::AllocationManagement>().name(), "AllocationManagement");
    const passes::Pipeline memory = passes::Pipeline::memory();
    EXPECT_EQ(memory.name(), "Memory");
    // Adding a pass to the memory pipeline means raising this count.
    EXPECT_EQ(memory.size(), 1u);
}

}  // namespace
}  // namespace krel::testing::allocation_management
