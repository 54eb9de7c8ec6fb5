/*
 * Checks the Tensor type, which joins an element type and its placement (storage, alignment,
 * initializer) with a shape, strides and an offset. The tests read the layout through the tensor,
 * then check that clones and views carry element and placement along. Errors from the view methods
 * are expected to reach the caller with the exception type and message the layout gives them.
 * Symbolic lists are compared through the helper same.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/symbolic/symbolic.h"

namespace {

using krel::symbolic::Expression;
using krel::symbolic::integer;

using krel::symbolic::symbol;
using krel::types::PrimitiveType;
using krel::types::Scalar;
using krel::types::StorageType;
using krel::types::Tensor;
using krel::types::TypeID;
using List = std::vector<Expression>;

// A Float takes 4 bytes, which is where the byte sizes expected below come from.
const Scalar tensor_f32(PrimitiveType::Float);

// Returns a bool instead of asserting, so it can stand inside EXPECT_TRUE. The length check comes
// first because the loop indexes b by the length of a.
bool same(const List& a, const List& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!krel::symbolic::eq(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

TEST(TensorType, RowMajorDefaults) {
    const Tensor t(tensor_f32, {integer(2), integer(3)});
    EXPECT_TRUE(same(t.strides(), {integer(3), integer(1)}));
    EXPECT_TRUE(krel::symbolic::eq(t.offset(), integer(0)));
    EXPECT_TRUE(krel::symbolic::eq(t.total_elements(), integer(6)));
    // total_size counts bytes where total_elements counts entries: 2 * 3 = 6 elements of 4 bytes
    // make 24.
    EXPECT_TRUE(krel::symbolic::eq(t.total_size(), integer(24)));
    EXPECT_TRUE(t.is_contiguous());
    EXPECT_FALSE(t.is_scalar());

    // An empty shape means one element and not none.
    const Tensor scalar(tensor_f32, List{});
    EXPECT_TRUE(scalar.is_scalar());
    EXPECT_TRUE(krel::symbolic::eq(scalar.total_elements(), integer(1)));

    const Expression n = symbol("n"), m = symbol("m");
    EXPECT_TRUE(same(Tensor::strides_from_shape({n}), {integer(1)}));
    EXPECT_TRUE(same(Tensor::strides_from_shape({n, m}), {m, integer(1)}));
    // The empty third argument asks for derived strides, so this longer constructor must agree
    // with strides_from_shape.
    EXPECT_TRUE(same(Tensor(tensor_f32, {n, m}, {}, integer(0)).strides(), {m, integer(1)}));
}

TEST(TensorType, InterfaceAnswers) {
    const Tensor t(Scalar(PrimitiveType::Int16), {symbol("n")});
    EXPECT_EQ(t.type_id(), TypeID::Tensor);
    EXPECT_TRUE(t.is_pointer_like());
    EXPECT_FALSE(t.is_symbol());
    // The answer is that of the element, although the tensor itself counts as pointer-like.
    EXPECT_EQ(t.primitive_type(), PrimitiveType::Int16);
    EXPECT_EQ(Tensor(tensor_f32, {integer(2), integer(3)}).print(),
              "Tensor(Scalar(Float), TLayout(shape=[2,3,], strides=[3,1,]))");
}

TEST(TensorType, EqualityAndClone) {
    const Expression n = symbol("n");
    const Tensor t(StorageType::NV_Shared(), 16, "init", tensor_f32, {n, integer(4)}, {}, integer(2));
    // The right side has neither the NV_Shared storage, the alignment of 16 nor the initializer,
    // and still compares equal: equality covers the element type and the layout, not the
    // placement.
    EXPECT_TRUE(t == Tensor(tensor_f32, {n, integer(4)}, {}, integer(2)));
    // Same shape, but the strides are [1, n] where t has the derived [4, 1].
    EXPECT_FALSE(t == Tensor(tensor_f32, {n, integer(4)}, {integer(1), n}, integer(2)));
    EXPECT_FALSE(t == Tensor(tensor_f32, {n, integer(4)}, {}, integer(0)));
    EXPECT_FALSE(t == Tensor(Scalar(PrimitiveType::Double), {n, integer(4)}, {}, integer(2)));
    // Another kind of type compares unequal and raises no error.
    EXPECT_FALSE(t.operator==(krel::types::Array(tensor_f32, n)));

    const auto copy = t.clone();
    EXPECT_TRUE(*copy == t);
    // Placement has to be checked field by field here, because the equality above would not notice
    // its loss.
    EXPECT_EQ(copy->storage_type().value(), "NV_Shared");
    EXPECT_EQ(copy->alignment(), 16u);
    EXPECT_EQ(copy->initializer(), "init");
    // The copy must own its layout: a replacement made in it may not show up in t.
    copy->replace_symbols(n, integer(8));
    EXPECT_TRUE(krel::symbolic::eq(t.shape()[0], n));
}

TEST(TensorType, ReplaceSymbols) {
    const Expression n = symbol("n"), m = symbol("m"), o = symbol("o");
    Tensor t(tensor_f32, {n, m}, {}, o);
    // The outer stride was derived as m, so it has to follow the extent to 3.
    t.replace_symbols(m, integer(3));
    EXPECT_TRUE(same(t.shape(), {n, integer(3)}));
    EXPECT_TRUE(same(t.strides(), {integer(3), integer(1)}));
    // One map serves both places, the extent n and the offset o.
    t.replace_symbols(krel::symbolic::ExpressionMap{{n, integer(2)}, {o, integer(5)}});
    EXPECT_TRUE(same(t.shape(), {integer(2), integer(3)}));
    EXPECT_TRUE(krel::symbolic::eq(t.offset(), integer(5)));
}

TEST(TensorType, ViewsKeepPlacementAndElement) {
    const Tensor t(StorageType::CPU_Heap(), 8, "", Scalar(PrimitiveType::Int32),
                   {integer(1), integer(2), integer(3)}, {}, integer(0));
    // The checks below address these views by position, so a new one belongs at the end. Position
    // 3 is valid for unsqueeze because the tensor has three axes and the new one is appended.
    const std::unique_ptr<Tensor> views[] = {t.newaxis(0), t.unsqueeze(3), t.flip(1),
                                             t.squeeze(0), t.squeeze(),    t.reshape({integer(6)})};
    for (const auto& view : views) {
        EXPECT_EQ(view->storage_type().value(), "CPU_Heap");
        EXPECT_EQ(view->alignment(), 8u);
        EXPECT_EQ(view->primitive_type(), PrimitiveType::Int32);
    }
    EXPECT_TRUE(same(views[0]->shape(), {integer(1), integer(1), integer(2), integer(3)}));
    // The source strides are [6, 3, 1]; the added axis goes in front with stride 0.
    EXPECT_TRUE(same(views[0]->strides(), {integer(0), integer(6), integer(3), integer(1)}));
    EXPECT_TRUE(same(views[2]->strides(), {integer(6), integer(-3), integer(1)}));
    // Axis 1 has extent 2 and stride 3, so flipping it moves the offset by (2 - 1) * 3 = 3.
    EXPECT_TRUE(krel::symbolic::eq(views[2]->offset(), integer(3)));
    EXPECT_FALSE(views[2]->is_contiguous());
    EXPECT_TRUE(same(views[3]->shape(), {integer(2), integer(3)}));
    EXPECT_TRUE(same(views[5]->strides(), {integer(1)}));
}

TEST(TensorType, ViewErrorsPassThrough) {
    const Expression n = symbol("n");
    // With two axes, newaxis accepts 0 to 2 and the other views 0 to 1, so the calls below use the
    // first position past the end.
    const Tensor t(tensor_f32, {n, integer(3)});
    EXPECT_THROW(t.newaxis(3), std::out_of_range);
    EXPECT_THROW(t.flip(2), std::out_of_range);
    EXPECT_THROW(t.squeeze(2), std::out_of_range);
    // A try block is used because the message is checked too; ADD_FAILURE covers the case that
    // nothing is thrown.
    try {
        t.squeeze(0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot squeeze axis with symbolic size");
    }
    try {
        t.squeeze(1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot squeeze axis with size != 1");
    }
    try {
        Tensor(tensor_f32, {integer(2), integer(3)}).reshape({integer(4)});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "total number of elements must match for reshape");
    }
    // The failed calls above must not have touched t.
    EXPECT_TRUE(same(t.shape(), {n, integer(3)}));
    // A stride list of the wrong length is refused at construction.
    EXPECT_THROW(Tensor(tensor_f32, {n, integer(3)}, {integer(1)}, integer(0)), std::invalid_argument);
}

TEST(TensorType, TotalSizeKeepsSymbolicCount) {
    const Expression n = symbol("n");
    const Tensor t(Scalar(PrimitiveType::Double), {n, integer(4)});
    // n * 4 elements of 8 bytes each give 32*n, with the constant factors folded together.
    EXPECT_TRUE(krel::symbolic::eq(t.total_size(), krel::symbolic::mul(integer(32), n)));
}

}  // namespace
