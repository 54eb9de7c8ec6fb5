// The CUDA expansion gives a softmax node the CUDA softmax kernels serve "CUDAWithTransfers" and reports
// the change; a node they refuse, one with a type already, and every softmax node on ROCm stay as they
// were, the IR's JSON unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/passes/visitor_pass.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/gpu_expansion_passes.h"
#include "krel/testing/library_node_block.h"

namespace krel::passes::cuda_softmax_expansion_test {
namespace {

using types::PrimitiveType;

// Runs the CUDA or the ROCm expansion over a function holding one softmax node, for each pairing
// of case and target, and compares the node's type, the pass's result and the serialized IR with
// the table. The serializers are registered before the first case, since every round dumps the IR
// to JSON as its baseline. Shapes and strides are kept in the table as text and become symbolic
// expressions when a case is built.
std::vector<symbolic::Expression> parsed(const std::vector<std::string>& texts) {
    return krel::testing::parsed_expressions(texts);
}

struct Case {
    std::string name;
    std::vector<std::string> shape;
    std::vector<std::int64_t> axes;
    // Used for X alone; Y gets its tensor from the shape without strides. For shape [4, 10]
    // row-major strides would be 10 and 1, while the strided case's 1 and 4 put element (i, j) at
    // i + 4 * j.
    std::vector<std::string> x_strides;
    std::string type;
    PrimitiveType element;
    // The type after the CUDA expansion; ROCm leaves every node as it was.
    std::string cuda_type;
};

TEST(CudaExpansionOfSoftmax, ServedNodesGetTheCUDATypeAndEveryOtherStaysAsItWas) {
    serializer::register_default_serializers();
    const PrimitiveType f = PrimitiveType::Float;
    const std::vector<Case> cases{
        {"[4, 10] axis 1", {"4", "10"}, {1}, {}, "", f, "CUDAWithTransfers"},
        {"[2, 3, 5] axis 1 of doubles",
         {"2", "3", "5"},
         {1},
         {},
         "",
         PrimitiveType::Double,
         "CUDAWithTransfers"},
        {"axes 0 and 2", {"2", "3", "5"}, {0, 2}, {}, "", f, ""},
        {"a strided view of X", {"4", "10"}, {1}, {"1", "4"}, "", f, ""},
        {"Half elements", {"4", "10"}, {1}, {}, "", PrimitiveType::Half, ""},
        {"a node typed already", {"4", "10"}, {1}, {}, "CUDAWithoutTransfers", f, "CUDAWithoutTransfers"},
    };
    for (const Case& c : cases) {
        // Each target gets a freshly built function, so a type set in the CUDA round cannot reach
        // the ROCm round.
        for (const bool rocm : {false, true}) {
            SCOPED_TRACE(c.name + (rocm ? ", ROCm" : ", CUDA"));
            builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
            builder.add_container("X", types::Pointer(types::Scalar(c.element)), true);
            builder.add_container("Y", types::Pointer(types::Scalar(c.element)), true);
            const auto x = std::make_shared<types::Tensor>(types::Scalar(c.element), parsed(c.shape),
                                                           parsed(c.x_strides), symbolic::zero());
            const auto y = std::make_shared<types::Tensor>(types::Scalar(c.element), parsed(c.shape));
            // This reference is read again after the pass, so the test relies on the expansion
            // setting the type on this very node instead of replacing it.
            auto& node = krel::testing::add_library_node_block<math::tensor::SoftmaxNode>(
                builder, builder.subject().root(), {{"Y", "Y", y}, {"X", "X", x}}, DebugInfo(),
                parsed(c.shape), c.axes, false);
            node.implementation_type() = StringEnum(c.type);
            const auto document = [&] {
                return serializer::JSONSerializer().serialize(builder.subject(), nullptr, nullptr).dump();
            };
            // Taken after the type is set, so that a preset type is part of the baseline.
            const std::string before = document();
            analysis::AnalysisManager manager(builder.subject());
            const bool changed = rocm ? VisitorPass<RocmExpansion>().run(builder, manager, false)
                                      : VisitorPass<CudaExpansion>().run(builder, manager, false);
            const std::string expected = rocm ? c.type : c.cuda_type;
            EXPECT_EQ(node.implementation_type().value(), expected);
            // The expected flag follows from the types before and after: the node preset to
            // CUDAWithoutTransfers keeps it, so the pass must report no change.
            EXPECT_EQ(changed, expected != c.type);
            if (!changed) {
                EXPECT_EQ(document(), before);
            }
        }
    }
}

}  // namespace
}  // namespace krel::passes::cuda_softmax_expansion_test
