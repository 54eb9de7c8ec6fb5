// Tensor-to-pointer conversion: the linear indices generated for NumPy's arrays and views address the
// elements NumPy's strides address; zero-dimensional tensors, empty subsets and other memlets; and a
// malformed tensor memlet, which must leave every memlet of its block as it was.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/passes/tensor_to_pointer_conversion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/testing/numpy_layouts.h"
#include "pass_fixture.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using passes::TensorToPointerConversion;

// This one scalar type is the element type of the tensors and pointers below, so a converted base
// type can be compared with Pointer(element) directly.
const types::Scalar element(types::PrimitiveType::Double);

// The members are initialised in the order they are declared: the analysis manager and the block
// are both made from the builder's subject, so the builder has to come first.
struct ConversionFixture : ::testing::Test {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Block& block = builder.add_block(builder.subject().root());
    // Every read() shares this one access node for A, so a single node feeds many memlets. The
    // constructor sets it once the container A has been declared.
    data_flow::AccessNode* source = nullptr;

    ConversionFixture() {
        builder.add_container("A", types::Pointer(element), true);
        builder.add_container("s", element);
        source = &builder.add_access(block, "A");
    }

    // A[subset] viewed as `base` -> assign -> s.
    data_flow::Memlet& read(const std::vector<sym::Expression>& subset, const types::IType& base) {
        // Each call adds a tasklet of its own and a fresh access node for s. The two memlets
        // differ: the one to s has an empty subset, and the one returned carries the subset and
        // base type under test.
        auto& tasklet = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
        builder.add_computational_memlet(block, tasklet, "_out", builder.add_access(block, "s"), {});
        return builder.add_memlet(block, *source, "void", tasklet, "_in", subset, base);
    }

    bool convert() {
        // A new pass object is made on each call, so a second convert() in a test sees the state
        // of the IR and the manager, not anything kept by the first pass object.
        passes::VisitorPass<TensorToPointerConversion> pass;
        EXPECT_EQ(pass.name(), "TensorToPointerConversion");
        return pass.run(builder, manager, false);
    }
};

// The names d0, d1 and so on are a contract with the index test, which assigns values to symbols
// of the same names when it evaluates the result.
std::vector<sym::Expression> index_symbols(std::size_t n) {
    std::vector<sym::Expression> result;
    for (std::size_t d = 0; d < n; ++d) {
        result.push_back(sym::symbol("d" + std::to_string(d)));
    }
    return result;
}

// Calls visit for every index tuple of the shape.
void for_each_index(const std::vector<long>& shape,
                    const std::function<void(const std::vector<long>&)>& visit) {
    // Counts like an odometer with the last position fastest. Shape {2, 3} gives (0,0), (0,1),
    // (0,2), (1,0), (1,1), (1,2). An empty shape gets one visit with an empty index, which is what
    // a zero-dimensional view needs. Extents must be at least 1, because the wrap test is an
    // equality that counting up from 0 cannot meet for extent 0.
    std::vector<long> index(shape.size(), 0);
    for (;;) {
        visit(index);
        std::size_t d = shape.size();
        // The increment is part of the condition: a position that reaches its extent is reset and
        // the carry moves one place left. The loop stops at the first position that did not wrap,
        // leaving d above 0. If all of them wrapped, d is 0 and the enumeration is over.
        while (d > 0 && ++index[d - 1] == shape[d - 1]) {
            index[--d] = 0;
        }
        if (d == 0) {
            return;
        }
    }
}

TEST_F(ConversionFixture, LinearIndicesAddressWhatNumpyStridesAddress) {
    // Pointers into the layout tables are kept instead of copies, so layouts[k] and memlets[k]
    // describe the same view by position.
    std::vector<const NumpyLayout*> layouts;
    for (const auto* table : {&numpy_row_major_layouts(), &numpy_view_layouts()}) {
        for (const auto& layout : *table) {
            layouts.push_back(&layout);
        }
    }
    // All views in one block, so that the conversion handles many memlets at once.
    std::vector<data_flow::Memlet*> memlets;
    for (const auto* layout : layouts) {
        memlets.push_back(
            &read(index_symbols(layout->shape.size()), types::Tensor(element, *layout->derive())));
    }
    EXPECT_TRUE(convert());
    const types::Pointer pointer(element);
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        const NumpyLayout& numpy = *layouts[k];
        SCOPED_TRACE(numpy.view);
        // These pointers were taken before the conversion, so the test relies on the pass
        // rewriting a memlet in place. Replacing the edge by a new one would leave them dangling.
        const data_flow::Memlet& memlet = *memlets[k];
        EXPECT_TRUE(memlet.base_type() == pointer) << memlet.base_type().print();
        // The evaluation below uses subset()[0], so a wrong size has to end the test here instead
        // of only being recorded.
        ASSERT_EQ(memlet.subset().size(), 1u);
        for_each_index(numpy.shape, [&](const std::vector<long>& index) {
            symcore::SymbolValues values;
            // The expected address counts elements, not bytes: the offset plus index times stride
            // for each dimension. With offset 0 and strides 8 and 1, index (2, 3) gives 2*8 + 3*1
            // = 19.
            long expected = numpy.offset;
            for (std::size_t d = 0; d < index.size(); ++d) {
                values["d" + std::to_string(d)] = index[d];
                expected += index[d] * numpy.strides[d];
            }
            EXPECT_EQ(symcore::evaluate(*memlet.subset()[0], values), expected);
        });
    }
}

TEST_F(ConversionFixture, SpecialMemlets) {
    const auto i = sym::symbol("i"), j = sym::symbol("j"), o = sym::symbol("o");
    const std::vector<sym::Expression> shape = {sym::integer(4), sym::integer(8)};
    // No strides are given here, so the expected text shows the row-major default: for shape 4 x 8
    // the strides are 8 and 1, hence 8*i + j.
    auto& plain = read({i, j}, types::Tensor(element, shape));
    // Strides and an offset are given explicitly, and the symbolic offset o has to appear as a
    // summand of the linear index.
    auto& shifted = read({i, j}, types::Tensor(element, shape, {sym::integer(8), sym::integer(1)}, o));
    auto& scalar = read({}, types::Tensor(element, std::vector<sym::Expression>{}));
    auto& whole = read({}, types::Tensor(element, shape));
    auto& untouched = read({i}, types::Pointer(element));
    EXPECT_TRUE(convert());

    EXPECT_EQ(symcore::str(*plain.subset().at(0)), "8*i + j");
    EXPECT_TRUE(plain.base_type() == types::Pointer(element));
    // Compared as an expression and not as text, so the order in which the terms of the sum print
    // does not matter.
    EXPECT_TRUE(sym::eq(shifted.subset().at(0), sym::add(o, sym::add(sym::mul(sym::integer(8), i), j))));
    // A zero-dimensional tensor is its element; an empty subset takes the container's own type.
    EXPECT_TRUE(scalar.base_type() == element);
    EXPECT_TRUE(scalar.subset().empty());
    EXPECT_TRUE(whole.base_type() == types::Pointer(element));
    EXPECT_TRUE(whole.subset().empty());
    ASSERT_EQ(untouched.subset().size(), 1u);
    EXPECT_TRUE(sym::eq(untouched.subset()[0], i));

    // Nothing left to convert.
    EXPECT_FALSE(convert());
}

TEST_F(ConversionFixture, MalformedMemletLeavesTheBlockUnchanged) {
    const auto i = sym::symbol("i"), j = sym::symbol("j");
    const types::Tensor matrix(element, {sym::integer(4), sym::integer(8)});
    std::vector<data_flow::Memlet*> good;
    // The well-formed memlets are added before the malformed one, so a conversion that rewrote
    // each memlet while still checking the next could already have changed some when it throws.
    for (int k = 0; k < 4; ++k) {
        good.push_back(&read({i, j}, matrix));
    }
    // One index against a matrix of two dimensions: this is the mismatch that the message reports
    // as 1 indices and 2 strides.
    auto& short_subset = read({i}, matrix);
    // Puts an analysis result into the manager before the failing run. The check for zero live
    // instances after the exception shows that cached results are dropped even when the pass
    // throws.
    manager.get<CountingAnalysis>();
    try {
        convert();
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_EQ(std::string(error.what()), "TensorToPointerConversion: memlet #" +
                                                 std::to_string(short_subset.element_id()) +
                                                 " has 1 indices and 2 strides for a tensor of 2 dimensions");
    }
    for (const auto* memlet : good) {
        EXPECT_TRUE(memlet->base_type() == matrix);
        EXPECT_EQ(memlet->subset().size(), 2u);
    }
    EXPECT_EQ(CountingAnalysis::alive, 0);

    // A data side that is no container: no memlet converted either.
    auto& tasklet = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
    builder.add_memlet(block, builder.add_access(block, "undeclared"), "void", tasklet, "_in", {i, j},
                       matrix);
    // The memlet with too few indices has to go first, otherwise its std::out_of_range could be
    // raised before the undeclared container is reached. The reference short_subset must not be
    // used after this line.
    builder.remove_memlet(block, short_subset);
    EXPECT_THROW(convert(), InvalidKRELException);
    for (const auto* memlet : good) {
        EXPECT_TRUE(memlet->base_type() == matrix);
    }
}

// A tensor node with an implementation type stays a library node whose dispatcher reads the views: its
// memlets keep them. Without a type the node's memlets are converted like every other.
TEST_F(ConversionFixture, ATypedTensorNodeKeepsItsViews) {
    builder.add_container("B", types::Pointer(element), true);
    const std::vector<sym::Expression> shape = {sym::integer(4), sym::integer(8)};
    const types::Tensor view(element, shape);
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed);
        // Each round gets its own block. The typed node of the first round is still in the program
        // during the second, so the second conversion meets both kinds of node.
        scf::Block& node_block = builder.add_block(builder.subject().root());
        auto& node = builder.add_library_node<math::tensor::SoftmaxNode>(node_block, DebugInfo(), shape,
                                                                         std::vector<std::int64_t>{1}, false);
        if (typed) {
            node.implementation_type() = StringEnum("CUDAWithTransfers");
        }
        // The Y and X memlets both run from an access node into the library node, with an empty
        // subset and the 4 x 8 view as base type. The view type is therefore the thing to watch
        // here, as there is no index to rewrite.
        auto& y = builder.add_computational_memlet(node_block, builder.add_access(node_block, "B"), node, "Y",
                                                   {}, view);
        auto& x = builder.add_computational_memlet(node_block, builder.add_access(node_block, "A"), node, "X",
                                                   {}, view);
        convert();
        for (const data_flow::Memlet* memlet : {&y, &x}) {
            // One comparison covers both rounds: the base type has to be a tensor when the node is
            // typed and must be something else when it is not.
            EXPECT_EQ(memlet->base_type().type_id() == types::TypeID::Tensor, typed);
        }
    }
}

}  // namespace
}  // namespace krel::testing
