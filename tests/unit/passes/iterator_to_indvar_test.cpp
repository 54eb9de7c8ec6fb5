// Iterator to induction variable: a byte pointer advanced once per iteration and read at offset 0
// becomes an access indexed by the iteration number, and the loops it must leave alone: advances that do
// not match the access width, come first, are not constant bytes, loops that do not step by 1, and
// pointers that are still used after the loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/iterator_to_indvar.h"
#include "krel/passes/visitor_pass.h"
#include "structure_fixture.h"

namespace krel::testing::iterator_to_indvar_test {
namespace {

using types::PrimitiveType;

// Builds one small loop per table row, runs the pass over it and checks three things: whether it
// reported a change, the index of the read, and the text of the tree. A row that is to be
// rewritten must read at index i and have its advance gone; the others must look as they did
// before. Every row gets a tree of its own, while one pass object serves them all.
const types::Scalar kFloat(PrimitiveType::Float);

// The defaults describe a loop the pass rewrites, and the rows after the first change one field
// besides `rewritten`, so a failure points at one condition.
struct Shape {
    const char* name;
    sym::Expression advance = sym::integer(4);
    PrimitiveType advance_pointee = PrimitiveType::UInt8;
    bool advance_first = false;
    long stride = 1;
    bool second_pointer = false;
    bool read_after_loop = false;
    // The read and the advance inside a branch of the body, taken on some iterations only.
    bool advance_in_branch = false;
    sym::Expression init = sym::integer(0);
    bool rewritten = false;
};

// The read of *(float*)p, or of what p points to at offset `index`.
scf::Block& read_through(Tree& f, scf::Sequence& parent, const std::string& pointer) {
    scf::Block& block = f.builder.add_block(parent);
    auto& tasklet = f.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
    // The container is a byte pointer but the access is typed as float, so the read is 4 bytes
    // wide whatever the advance counts in.
    f.builder.add_computational_memlet(block, f.builder.add_access(block, pointer), tasklet, "_in",
                                       {sym::zero()}, types::Pointer(kFloat));
    f.builder.add_computational_memlet(block, tasklet, "_out", f.builder.add_access(block, "F"), {});
    return block;
}

void advance(Tree& f, scf::Sequence& parent, const std::string& pointer, const Shape& shape) {
    scf::Block& block = f.builder.add_block(parent);
    // The offset counts in units of the pointee: 4 through UInt8 moves the pointer 4 bytes, 4
    // through Int32 moves it 16.
    f.builder.add_reference_memlet(block, f.builder.add_access(block, pointer),
                                   f.builder.add_access(block, pointer), {shape.advance},
                                   types::Pointer(types::Scalar(shape.advance_pointee)));
}

// In the rewritten rows iteration i reads at byte 4 * i, which is float index i. An advance by 8
// would need index 2 * i, one before the read i + 1, and with a stride of 2 the second iteration
// has i = 2 but stands at byte 4, index 1.
const std::vector<Shape> shapes = {
    {.name = "a float read and a 4-byte advance", .rewritten = true},
    {.name = "an advance through a signed byte pointer",
     .advance_pointee = PrimitiveType::Int8,
     .rewritten = true},
    {.name = "an advance by 8 bytes for 4-byte reads", .advance = sym::integer(8)},
    {.name = "an advance before the read", .advance_first = true},
    {.name = "two pointers advanced", .second_pointer = true},
    {.name = "an advance by 0", .advance = sym::integer(0)},
    {.name = "an advance by -4", .advance = sym::integer(-4)},
    {.name = "an advance by a symbol", .advance = sym::symbol("n")},
    {.name = "an advance through an Int32 pointer", .advance_pointee = PrimitiveType::Int32},
    {.name = "a loop of stride 2", .stride = 2},
    {.name = "a read and an advance on some iterations only", .advance_in_branch = true},
    {.name = "a pointer read after the loop", .read_after_loop = true},
    {.name = "a loop starting from its variable's old value", .init = sym::symbol("i")},
};

TEST(IteratorToIndvar, IndexesReadsByTheIterationOnlyWhereThatKeepsTheirAddresses) {
    passes::VisitorPass<passes::IteratorToIndvar> pass;
    EXPECT_EQ(pass.name(), "IteratorToIndvar");
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Tree f;
        const types::Pointer bytes{types::Scalar(PrimitiveType::UInt8)};
        f.builder.add_container("p", bytes);
        f.builder.add_container("q", bytes);
        f.builder.add_container("F", kFloat);
        const sym::Symbol i = sym::symbol("i");
        auto& loop = f.builder.add_for(f.root, i, sym::Lt(i, sym::symbol("n")), shape.init,
                                       sym::add(i, sym::integer(shape.stride)));
        if (shape.advance_first) {
            advance(f, loop.root(), "p", shape);
        }
        scf::Sequence* reads_in = &loop.root();
        if (shape.advance_in_branch) {
            // Iterations from i = 3 on neither read nor move the pointer, so its position stops
            // following i.
            reads_in = &f.builder.add_case(f.builder.add_if_else(loop.root()), sym::Lt(i, sym::integer(3)));
        }
        scf::Block& read = read_through(f, *reads_in, "p");
        if (shape.advance_in_branch) {
            advance(f, *reads_in, "p", shape);
        } else if (!shape.advance_first) {
            advance(f, loop.root(), "p", shape);
        }
        if (shape.second_pointer) {
            advance(f, loop.root(), "q", shape);
        }
        // Without the advance p would still point at its start here, not 4 * n bytes further on.
        if (shape.read_after_loop) {
            read_through(f, f.root, "p");
        }
        const std::string before = f.shape();
        EXPECT_EQ(pass.run(f.builder, f.manager, false), shape.rewritten);
        const data_flow::Memlet* load = nullptr;
        for (const auto& memlet : read.dataflow().edges()) {
            // The write to F has an empty subset, so the memlet with an index is the load.
            if (!memlet.subset().empty()) {
                load = &memlet;
            }
        }
        ASSERT_NE(load, nullptr);
        if (shape.rewritten) {
            EXPECT_EQ(load->subset().front()->__str__(), "i");
            // The second block is the emptied advance, which stays in the loop.
            EXPECT_EQ(f.shape(), "seq(for i({F,p} {}))");
            f.builder.subject().validate();
        } else {
            EXPECT_EQ(load->subset().front()->__str__(), "0");
            EXPECT_EQ(f.shape(), before);
        }
    }
}

}  // namespace
}  // namespace krel::testing::iterator_to_indvar_test
