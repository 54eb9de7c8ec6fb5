// The einsum adder of the Python builder's native object: the block it appends (the node with renamed
// loop variables, one access node per input, the output read into and written from "__einsum_out"), and
// every refusal, each made before the program changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::python::tensor_adders_test {
namespace {

namespace scf = structured_control_flow;
using math::tensor::EinsumNode;
using types::PrimitiveType;

const types::Scalar kDouble(PrimitiveType::Double);
const types::Tensor kView(kDouble, {symbolic::integer(2), symbolic::integer(2)});
const DebugInfo kAt("einsum.py", "f", 2, 1, 2, 30);

struct Call {
    std::vector<std::string> inputs = {"A", "B"};
    std::string output = "C";
    std::vector<PyStructuredKRELBuilder::EinsumDim> dims = {
        {"i", "0", "2"}, {"j", "0", "2"}, {"k", "0", "N"}};
    std::vector<std::string> out_indices = {"i", "j"};
    std::vector<std::vector<std::string>> in_indices = {{"i", "k"}, {"k", "j"}};
    std::vector<const types::Tensor*> input_types = {&kView, &kView};

    void on(PyStructuredKRELBuilder& builder) const {
        builder.add_einsum(inputs, output, dims, out_indices, in_indices, input_types, kView, kAt);
    }
};

void declare(PyStructuredKRELBuilder& builder) {
    for (const char* name : {"A", "B", "C"}) {
        builder.add_container(name, types::Pointer(kDouble), true);
    }
    builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
}

std::string document(const StructuredKREL& function) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

TEST(EinsumAdder, AppendsOneBlockWiredAsTheNodeExpects) {
    PyStructuredKRELBuilder builder("e");
    declare(builder);
    Call().on(builder);
    const scf::Sequence& root = builder.subject().root();
    ASSERT_EQ(root.size(), 1u);
    const auto& block = dynamic_cast<const scf::Block&>(root.at(0));
    const EinsumNode* node = nullptr;
    for (const auto* library_node : block.dataflow().library_nodes()) {
        node = dynamic_cast<const EinsumNode*>(library_node);
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->inputs(), (std::vector<std::string>{"__einsum_in_0", "__einsum_in_1", "__einsum_out"}));
    const std::string prefix = "_einsum_node_" + std::to_string(node->element_id()) + "_";
    EXPECT_EQ(node->indvar(2)->get_name(), prefix + "k");
    EXPECT_EQ(node->in_index(1, 1)->__str__(), prefix + "j");
    EXPECT_EQ(node->bound(2)->__str__(), "N");
    EXPECT_EQ(node->debug_info().filename(), "einsum.py");
    std::size_t accesses = 0;
    for (const auto& n : block.dataflow().nodes()) {
        accesses += dynamic_cast<const data_flow::AccessNode*>(&n) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(accesses, 4u) << "A, B, and C read and written";
    EXPECT_EQ(block.dataflow().out_degree(*node), 1u);
    builder.subject().validate();
}

TEST(EinsumAdder, RefusalsLeaveTheProgramAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Call&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"fewer types than inputs", [](Call& c) { c.input_types.pop_back(); },
         "add_einsum: 2 inputs but 1 input types"},
        {"fewer index lists than inputs", [](Call& c) { c.in_indices.pop_back(); },
         "EinsumNode: Number of input containers != number of input indices"},
        {"more index lists than inputs", [](Call& c) { c.in_indices.push_back({"i"}); },
         "EinsumNode: Number of input containers != number of input indices"},
        {"loop variable no name",
         [](Call& c) {
             c.dims[0] = {"a-b", "0", "2"};
         },
         "Induction variable name a-b"},
        {"loop variable null",
         [](Call& c) {
             c.dims[1] = {"nullptr", "0", "2"};
         },
         "nullptr"},
        {"bound unreadable",
         [](Call& c) {
             c.dims[2] = {"k", "0", "N +"};
         },
         "N +"},
        {"output index unreadable", [](Call& c) { c.out_indices[1] = "j)"; }, "j)"},
        {"input index unreadable", [](Call& c) { c.in_indices[0][1] = "(k"; }, "(k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PyStructuredKRELBuilder builder("e");
        declare(builder);
        Call().on(builder);
        const std::string before = document(builder.subject());
        Call call;
        c.change(call);
        try {
            call.on(builder);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(document(builder.subject()), before);
    }
}

}  // namespace
}  // namespace krel::python::tensor_adders_test
