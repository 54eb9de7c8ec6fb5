// The tensor adders of the Python builder's native object: the block each appends (for einsum the node
// with renamed loop variables, one access node per input, the output read into and written from
// "__einsum_out"; for the element-wise adders the scalar forms chosen for 0-d operands; for the convolution
// adders X, W, Y and B in this order; for the normalisation adders every operand in connector order, a
// literal epsilon as a constant node), and every
// refusal, each made before the program or the scope stack changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/broadcast_node.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/concat_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/index_node.h"
#include "krel/library_nodes/tensor/layer_norm_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/pooling_node.h"
#include "krel/library_nodes/tensor/slice_node.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/library_nodes/tensor/upsample_node.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::python::tensor_adders_test {
namespace {

namespace scf = structured_control_flow;
using math::tensor::EinsumNode;
using types::PrimitiveType;

// Defined ahead of the tensors built from it: objects at namespace scope in one source file are
// initialised in the order of their definitions.
const types::Scalar kDouble(PrimitiveType::Double);
const types::Tensor kView(kDouble, {symbolic::integer(2), symbolic::integer(2)});
const DebugInfo kAt("einsum.py", "f", 2, 1, 2, 30);

// The arguments of one valid add_einsum: the matrix product C(i,j) = sum over k of A(i,k) *
// B(k,j), with i and j from 0 to 2 and k from 0 to N. A refusal case changes one field of a fresh
// copy, so the rest stays valid and the error can be traced to that field.
struct Call {
    std::vector<std::string> inputs = {"A", "B"};
    std::string output = "C";
    std::vector<PyStructuredKRELBuilder::EinsumDim> dims = {
        {"i", "0", "2"}, {"j", "0", "2"}, {"k", "0", "N"}};
    std::vector<std::string> out_indices = {"i", "j"};
    std::vector<std::vector<std::string>> in_indices = {{"i", "k"}, {"k", "j"}};
    // One pointer per input. They refer to the constant above, which outlives the calls made with
    // them.
    std::vector<const types::Tensor*> input_types = {&kView, &kView};

    // The output type and the position are fixed here, so cases can vary the names, dimensions,
    // indices and input types only.
    void on(PyStructuredKRELBuilder& builder) const {
        builder.add_einsum(inputs, output, dims, out_indices, in_indices, input_types, kView, kAt);
    }
};

// Declares what Call names: three Double pointers and the Int64 N that bounds k. It must run
// before Call::on.
void declare(PyStructuredKRELBuilder& builder) {
    for (const char* name : {"A", "B", "C"}) {
        builder.add_container(name, types::Pointer(kDouble), true);
    }
    builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
}

std::string document(const StructuredKREL& function) {
    // Registered before serializing because the programs hold library nodes, which need a
    // serializer of their own. The tests call this function repeatedly in one process, so
    // registering has to bear repetition.
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

TEST(EinsumAdder, AppendsOneBlockWiredAsTheNodeExpects) {
    PyStructuredKRELBuilder builder("e");
    declare(builder);
    Call().on(builder);
    const scf::Sequence& root = builder.subject().root();
    ASSERT_EQ(root.size(), 1u);
    // The cast to a reference throws std::bad_cast if the statement is no block, which fails the
    // test without a null check.
    const auto& block = dynamic_cast<const scf::Block&>(root.at(0));
    const EinsumNode* node = nullptr;
    // The loop keeps the result for the last library node it visits; a node of another kind would
    // leave null there and stop at the assertion below.
    for (const auto* library_node : block.dataflow().library_nodes()) {
        node = dynamic_cast<const EinsumNode*>(library_node);
    }
    ASSERT_NE(node, nullptr);
    // The output connector is listed among the inputs too, since the node reads the old value of C
    // before it writes the new one.
    EXPECT_EQ(node->inputs(), (std::vector<std::string>{"__einsum_in_0", "__einsum_in_1", "__einsum_out"}));
    // Loop variables are renamed with the node's element id, which keeps two nodes that both use i
    // apart. With id 7, k becomes _einsum_node_7_k.
    const std::string prefix = "_einsum_node_" + std::to_string(node->element_id()) + "_";
    EXPECT_EQ(node->indvar(2)->get_name(), prefix + "k");
    // The second index of the second input, so the j of {"k", "j"}: the renaming reaches the index
    // expressions and not just the variables.
    EXPECT_EQ(node->in_index(1, 1)->__str__(), prefix + "j");
    // N is a container and not a loop variable, so it keeps its name.
    EXPECT_EQ(node->bound(2)->__str__(), "N");
    EXPECT_EQ(node->debug_info().filename(), "einsum.py");
    std::size_t accesses = 0;
    for (const auto& n : block.dataflow().nodes()) {
        accesses += dynamic_cast<const data_flow::AccessNode*>(&n) != nullptr ? 1 : 0;
    }
    // C appears as two access nodes, one feeding the node and one written by it: A, B, C, C make
    // 4.
    EXPECT_EQ(accesses, 4u) << "A, B, and C read and written";
    // The one edge leaving the node is the write to C.
    EXPECT_EQ(block.dataflow().out_degree(*node), 1u);
    builder.subject().validate();
}

TEST(EinsumAdder, RefusalsLeaveTheProgramAsItWas) {
    // A named edit of a valid Call and a piece of text the error must contain.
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
             // This text reads well as a subtraction, but a loop variable has to be a plain name.
             c.dims[0] = {"a-b", "0", "2"};
         },
         "Induction variable name a-b"},
        {"loop variable null",
         [](Call& c) {
             // The word parses, yet it stands for the null pointer and cannot be counted through a
             // loop.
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
        // A valid einsum goes in first, so the comparison also shows that a refusal leaves an
        // earlier block alone, not just an empty root.
        Call().on(builder);
        const std::string before = document(builder.subject());
        // A new Call per case, so that edits do not add up from one case to the next.
        Call call;
        c.change(call);
        try {
            call.on(builder);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& error) {
            // Only a part is searched for, because the errors come from different places and wrap
            // the offending text in different words.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // The texts hold the whole serialized program, so a container, block or memlet left behind
        // by a half-finished adder would show as a difference.
        EXPECT_EQ(document(builder.subject()), before);
    }
}

// ---- Element-wise, activation, cast, fill and reduction adders ----

const types::Scalar kFloat(PrimitiveType::Float);
const types::Scalar kInt64(PrimitiveType::Int64);
// Four elements in one axis; the shape behind the numbers 4 and 8 in the messages below.
const types::Tensor kVector(kDouble, {symbolic::integer(4)});
// A tensor without axes is how a scalar operand is typed. When the operands and the result all
// have such a type, the element-wise adder makes a tasklet or a C-math node; with vectors it makes
// a tensor node.
const types::Tensor kPoint(kDouble, std::vector<symbolic::Expression>{});
const types::Tensor kFloatPoint(kFloat, std::vector<symbolic::Expression>{});
const types::Tensor kIntPoint(kInt64, std::vector<symbolic::Expression>{});
// The conditional copy demands Bool elements here; its refusal cases pass kVector in this place to
// break that.
const types::Tensor kMask(types::Scalar(PrimitiveType::Bool), {symbolic::integer(4)});

// Parses texts, so an extent may be a number, a name or a product. An empty list gives an empty
// vector.
std::vector<symbolic::Expression> kExtents(std::initializer_list<const char*> texts) {
    std::vector<symbolic::Expression> extents;
    for (const char* text : texts) {
        extents.push_back(symbolic::parse(text));
    }
    return extents;
}
// No strides are given, so the tensor is row-major: the shape [2, 4] gets the strides [4, 1], as a
// message below prints them.
types::Tensor kShape(std::initializer_list<const char*> texts) {
    return types::Tensor(kDouble, kExtents(texts));
}

// x, y, z pointers to Double; s Double, k Int64, f Float; an open map whose body takes the statements.
void declare_tensors(PyStructuredKRELBuilder& builder) {
    // The names w and nope are deliberately absent here and in the sets built on this one: refusal
    // cases use them as unknown containers.
    for (const char* name : {"x", "y", "z"}) {
        builder.add_container(name, types::Pointer(kDouble), true);
    }
    builder.add_container("s", kDouble, true);
    builder.add_container("k", kInt64, true);
    builder.add_container("f", kFloat, true);
    builder.add_container("m", types::Pointer(types::Scalar(PrimitiveType::Bool)), true);
    builder.add_container("i", kInt64, false);
    // The map stays open on return, so adders append to its body and not to the root. A test that
    // goes on to validate the program must call end_map first.
    builder.begin_map("i", "0", "4", "1", nullptr, DebugInfo());
}

// The call on a builder that `declare` prepared fails with the message and leaves the program and the
// scope stack as they were.
void expect_refusal(const std::function<void(PyStructuredKRELBuilder&)>& declare,
                    const std::function<void(PyStructuredKRELBuilder&)>& call, const std::string& message) {
    SCOPED_TRACE(message);
    PyStructuredKRELBuilder builder("refusals");
    declare(builder);
    // Taken after the declarations, so only what the refused call itself does can make a
    // difference.
    const std::string before = document(builder.subject());
    // A copy of the stack, not a reference, since the builder's own may change during the call.
    const std::vector<PyStructuredKRELBuilder::Scope> scopes = builder.scopes();
    try {
        call(builder);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& error) {
        // The whole message must match, unlike in the einsum cases, where a part is enough.
        EXPECT_EQ(error.what(), message);
    }
    EXPECT_EQ(document(builder.subject()), before);
    // The size is asserted before back() is compared. The same sequence on top means that
    // statements would still go where they went before the call.
    ASSERT_EQ(builder.scopes().size(), scopes.size());
    EXPECT_EQ(builder.scopes().back().sequence, scopes.back().sequence);
}

const scf::Block& last_block(PyStructuredKRELBuilder& builder) {
    // The body of the innermost open scope. It must not be empty, because size() - 1 would wrap
    // around; call this only after an adder has appended a block.
    const scf::Sequence& body = *builder.scopes().back().sequence;
    return dynamic_cast<const scf::Block&>(body.at(body.size() - 1));
}

// The elements of a range in the order of their ids, which is the order of their creation.
template <class Element, class Range> std::vector<const Element*> in_creation_order(const Range& range) {
    std::vector<const Element*> elements;
    for (const auto& element : range) {
        // Stores addresses, so the range must hand out references into the graph, and the result
        // lasts only as long as the graph keeps those elements.
        elements.push_back(&element);
    }
    // Sorting frees the expected lists from the order in which the graph happens to store or walk
    // its elements, and turns the order in which an adder creates its parts into something a test
    // can check.
    std::sort(elements.begin(), elements.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    return elements;
}

// The graph's nodes as "access x", "constant 1.5" or the code node's text, in the order of their ids.
std::vector<std::string> node_names(const scf::Block& block) {
    std::vector<std::string> names;
    for (const auto* node : in_creation_order<data_flow::DataFlowNode>(block.dataflow().nodes())) {
        // Asked before the access test, so a literal operand is reported as a constant whatever
        // other node type it also matches.
        if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(node)) {
            names.push_back("constant " + constant->data());
        } else if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(node)) {
            names.push_back("access " + access->data());
        } else if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(node)) {
            // The enum's number is printed; expectations build theirs with the same cast, so a
            // renumbering of the codes breaks nothing.
            names.push_back("tasklet " + std::to_string(static_cast<int>(tasklet->code())));
        } else {
            // What is left must be a library node. A further kind of node needs a branch ahead of
            // this one, because the cast gives null for it.
            names.push_back(dynamic_cast<const data_flow::LibraryNode*>(node)->code().value());
        }
    }
    return names;
}

// The memlets as "<source connector>-><destination connector>:<base type>", in the order of their ids.
std::vector<std::string> memlet_names(const scf::Block& block) {
    std::vector<std::string> names;
    for (const auto* memlet : in_creation_order<data_flow::Memlet>(block.dataflow().edges())) {
        // "void" stands on the side of an access node. "void->_in1" therefore reads into a code
        // node and "_out->void" writes from one. The tensor nodes take their result as an operand
        // as well, which is why even "void->Y" points into the node.
        names.push_back(memlet->src_conn() + "->" + memlet->dst_conn() + ":" + memlet->base_type().print());
    }
    return names;
}

TEST(ElementwiseAdders, ZeroDimensionalOperandsMakeATaskletFedInCreationOrder) {
    PyStructuredKRELBuilder builder("scalar");
    declare_tensors(builder);
    // Computes s = s + 1.5, with a container and a literal as operands.
    builder.add_elementwise_op("add", "s", kPoint, "1.5", kPoint, "s", kPoint, kAt);
    const scf::Block& block = last_block(builder);
    // The tasklet comes first. Reading and writing s takes two access nodes, and the literal
    // becomes a constant node typed by the operand.
    EXPECT_EQ(node_names(block), (std::vector<std::string>{"tasklet " + std::to_string(static_cast<int>(
                                                                            data_flow::TaskletCode::fp_add)),
                                                           "access s", "access s", "constant 1.5"}));
    // The write is wired before the two reads. The base types are plain scalars, although the call
    // passed tensors without axes.
    EXPECT_EQ(memlet_names(block),
              (std::vector<std::string>{"_out->void:Scalar(Double)", "void->_in1:Scalar(Double)",
                                        "void->_in2:Scalar(Double)"}));
    // Closes the map of declare_tensors; until then the program is still under construction.
    builder.end_map();
    builder.subject().validate();
}

TEST(ElementwiseAdders, TensorOperandsMakeTheNodeWithTheResultFirst) {
    PyStructuredKRELBuilder builder("tensor");
    declare_tensors(builder);
    // Both operands are x and the result is z, so the call names two different containers for
    // three connectors.
    builder.add_elementwise_op("max", "x", kVector, "x", kVector, "z", kVector, kAt);
    const scf::Block& block = last_block(builder);
    // x is read through a single access node even though it feeds A and B.
    EXPECT_EQ(node_names(block), (std::vector<std::string>{"ml::Maximum", "access z", "access x"}));
    const std::string vector = kVector.print();
    // The result C is connected before A and B, and the memlets keep the tensor type of the
    // operands.
    EXPECT_EQ(memlet_names(block),
              (std::vector<std::string>{"void->C:" + vector, "void->A:" + vector, "void->B:" + vector}));
    // A scalar max of two floats is the C-math fmax of their type.
    builder.add_elementwise_op("max", "f", kFloatPoint, "f", kFloatPoint, "f", kFloatPoint, kAt);
    const auto* cmath =
        dynamic_cast<const math::cmath::CMathNode*>(*last_block(builder).dataflow().library_nodes().begin());
    // The block holds one library node, so the first one is the node just added; the cast gives
    // null if it is anything but C math.
    ASSERT_NE(cmath, nullptr);
    EXPECT_EQ(cmath->function(), math::cmath::CMathFunction::fmax);
    EXPECT_EQ(cmath->primitive_type(), PrimitiveType::Float);
}

TEST(ElementwiseAdders, NodesCarryTheirConstructorArguments) {
    PyStructuredKRELBuilder builder("arguments");
    declare_tensors(builder);
    // False is passed on purpose: the conditional copy of defaults elsewhere could hide a flag
    // that got lost, whereas the getter must return this value.
    builder.add_gelu("x", kVector, "z", kVector, false, kAt);
    const auto* gelu =
        dynamic_cast<const math::tensor::GELUNode*>(*last_block(builder).dataflow().library_nodes().begin());
    ASSERT_NE(gelu, nullptr);
    EXPECT_FALSE(gelu->tanh_approx());
    // x is viewed as Float and z as Double, so the source and target types can be told apart.
    builder.add_cast_op("x", types::Tensor(kFloat, {symbolic::integer(4)}), "z", kVector, kAt);
    const auto* cast =
        dynamic_cast<const math::tensor::CastNode*>(*last_block(builder).dataflow().library_nodes().begin());
    ASSERT_NE(cast, nullptr);
    // The node is fixed to the element type of the result, Double, not to that of the source,
    // Float.
    EXPECT_EQ(cast->fixed_quantization(), PrimitiveType::Double);
    EXPECT_EQ(node_names(last_block(builder)),
              (std::vector<std::string>{"ml::Cast", "access z", "access x"}));
    // Sums x over its last axis into the scalar s.
    builder.add_reduce_op("sum", "x", kVector, "s", kPoint, {-1}, true, kAt);
    const auto* sum =
        dynamic_cast<const math::tensor::SumNode*>(*last_block(builder).dataflow().library_nodes().begin());
    ASSERT_NE(sum, nullptr);
    // The axis comes back as -1, so the node keeps it as written and does not turn it into 0 for
    // this input of rank 1.
    EXPECT_EQ(sum->axes(), (std::vector<std::int64_t>{-1}));
    EXPECT_TRUE(sum->keepdims());
    // Input first and result second, the reverse of the element-wise nodes.
    EXPECT_EQ(memlet_names(last_block(builder)),
              (std::vector<std::string>{"void->X:" + kVector.print(), "void->Y:" + kPoint.print()}));
    builder.add_fill_op("2", kDouble, "z", kVector, kAt);
    // Here the operands are created before the library node, while the cast above creates its node
    // first. The lists pin the order of each adder separately.
    EXPECT_EQ(node_names(last_block(builder)),
              (std::vector<std::string>{"constant 2", "access z", "ml::Fill"}));
    // Start and step are literals and the end is the container k, so one call covers both ways to
    // give a scalar operand.
    builder.add_arange("0", kInt64, "k", kInt64, "1", kInt64, "z", kVector, kAt);
    EXPECT_EQ(node_names(last_block(builder)),
              (std::vector<std::string>{"constant 0", "access k", "constant 1", "access z", "ml::Arange"}));
    EXPECT_EQ(memlet_names(last_block(builder)),
              (std::vector<std::string>{"void->_start:Scalar(Int64)", "void->_end:Scalar(Int64)",
                                        "void->_step:Scalar(Int64)", "void->_out:" + kVector.print()}));
}

TEST(ElementwiseAdders, RefusalsLeaveTheScopesAndTheProgramAsTheyWere) {
    using Builder = PyStructuredKRELBuilder;
    using math::cmath::CMathFunction;
    // A call on a builder prepared by declare_tensors and the complete error text it must give.
    struct Case {
        std::function<void(Builder&)> call;
        std::string message;
    };
    // Each call has one thing wrong. The messages name the operand by its connector, and most
    // carry the adder's name in front; those without it come from the choice of the operation,
    // from the node or from the parser.
    const std::vector<Case> cases = {
        {[](Builder& b) { b.add_elementwise_op("mod", "x", kVector, "y", kVector, "z", kVector, kAt); },
         "Unsupported elementwise op: mod"},
        {[](Builder& b) { b.add_elementwise_op("pow", "k", kIntPoint, "k", kIntPoint, "k", kIntPoint, kAt); },
         "Unsupported elementwise op: pow of the integer scalars Int64 and Int64 (the C-math pow takes "
         "floating-point operands)"},
        {[](Builder& b) { b.add_elementwise_op("min", "k", kIntPoint, "s", kPoint, "s", kPoint, kAt); },
         "Unsupported elementwise op: min of the scalars Int64 and Double (the C-math function takes two "
         "operands of one type)"},
        {[](Builder& b) {
             // Float and Double are not promoted to a common type, since the C-math node carries a
             // single primitive type for its operands.
             b.add_elementwise_op("pow", "f", kFloatPoint, "s", kPoint, "f", kFloatPoint, kAt);
         },
         "Unsupported elementwise op: pow of the scalars Float and Double (the C-math function takes two "
         "operands of one type)"},
        {[](Builder& b) { b.add_elementwise_op("add", "x", kVector, "y", kVector, "w", kVector, kAt); },
         "add_elementwise_op: C is not a container: w"},
        {[](Builder& b) { b.add_elementwise_op("add", "x", kVector, "0x10", kPoint, "z", kVector, kAt); },
         "add_elementwise_op: B is neither a container nor a literal: ConstantNode 0x10 has "
         "non-floating-point scalar type"},
        {[](Builder& b) {
             // Two inputs with one type: the counts are compared before the types are read.
             b.add_elementwise_tasklet_op(data_flow::TaskletCode::fp_add, {"x", "y"}, {&kVector}, "z",
                                          kVector, kAt);
         },
         "add_elementwise_tasklet_op: 2 inputs but 1 input types"},
        {[](Builder& b) {
             // The counts agree this time, and the null among the types is what gets refused.
             b.add_elementwise_tasklet_op(data_flow::TaskletCode::fp_add, {"x", "y"}, {&kVector, nullptr},
                                          "z", kVector, kAt);
         },
         "add_elementwise_tasklet_op: an input type is missing"},
        {[](Builder& b) {
             // The literal lacks the digits of its exponent. This message counts inputs from 1, so
             // "input 2" is the entry at index 1.
             b.add_elementwise_tasklet_op(data_flow::TaskletCode::fp_add, {"x", "1e"}, {&kVector, &kPoint},
                                          "z", kVector, kAt);
         },
         "add_elementwise_tasklet_op: input 2 is neither a container nor a literal: ConstantNode 1e has "
         "non-floating-point scalar type"},
        {[](Builder& b) {
             // exp takes one argument and cannot be a binary element-wise operation.
             b.add_elementwise_cmath_op(CMathFunction::exp, "x", kVector, "y", kVector, "z", kVector, kAt);
         },
         "Tried to construct an elementwise binary CMath op but provided CMathFunction: exp"},
        {[](Builder& b) {
             // frexp does have two parameters in C, but the second is a pointer for a result and
             // not a second operand.
             b.add_elementwise_cmath_op(CMathFunction::frexp, "x", kVector, "y", kVector, "z", kVector, kAt);
         },
         "Tried to construct an elementwise binary CMath op but provided CMathFunction: frexp"},
        {[](Builder& b) {
             // pow is a proper binary function, so the call gets past that test and fails at the
             // unknown result container.
             b.add_elementwise_cmath_op(CMathFunction::pow, "x", kVector, "y", kVector, "w", kVector, kAt);
         },
         "add_elementwise_cmath_op: C is not a container: w"},
        {[](Builder& b) {
             // The mirror case: modf has one input value but also a pointer parameter, so it does
             // not count as unary.
             b.add_elementwise_unary_cmath_op(CMathFunction::modf, "x", kVector, "z", kVector, kAt);
         },
         "Tried to construct an elementwise unary CMath op but provided CMathFunction: modf"},
        {[](Builder& b) {
             // fma takes three operands, too many for the unary adder.
             b.add_elementwise_unary_cmath_op(CMathFunction::fma, "x", kVector, "z", kVector, kAt);
         },
         "Tried to construct an elementwise unary CMath op but provided CMathFunction: fma"},
        {[](Builder& b) { b.add_elementwise_unary_op("erf", "x", kVector, "z", kVector, kAt); },
         "Unsupported elementwise unary op: erf"},
        {[](Builder& b) { b.add_relu("w", kVector, "z", kVector, kAt); },
         "add_relu: X is not a container: w"},
        {[](Builder& b) { b.add_gelu("x", kVector, "w", kVector, true, kAt); },
         "add_gelu: Y is not a container: w"},
        {[](Builder& b) { b.add_cast_op("1.0.0", kPoint, "z", kVector, kAt); },
         "add_cast_op: A is neither a container nor a literal: ConstantNode 1.0.0 has non-floating-point "
         "scalar "
         "type"},
        {[](Builder& b) { b.add_fill_op("1.5", kInt64, "z", kVector, kAt); },
         "add_fill_op: X is neither a container nor a literal: ConstantNode 1.5 has non-integer scalar type"},
        {[](Builder& b) { b.add_reduce_op("prod", "x", kVector, "s", kPoint, {0}, false, kAt); },
         "Unsupported reduce operation: prod"},
        {[](Builder& b) { b.add_reduce_op("mean", "w", kVector, "s", kPoint, {0}, false, kAt); },
         "add_reduce_op: input is not a container: w"},
        {[](Builder& b) { b.add_reduce_op("softmax", "x", kVector, "y", kVector, {0}, true, kAt); },
         "Unsupported attribute on library node: softmax"},
        {[](Builder& b) { b.add_arange("0", kInt64, "k", kInt64, "2.5", kInt64, "z", kVector, kAt); },
         "add_arange: step is neither a container nor a literal: ConstantNode 2.5 has non-integer scalar "
         "type"},
        {[](Builder& b) { b.add_copy_op("x", kVector, "w", kVector, kAt); },
         "add_copy_op: Y is not a container: w"},
        {[](Builder& b) {
             // A copy may change the shape but must keep the number of elements: x has 4, the
             // target 2 * 3 = 6.
             b.add_copy_op("x", kVector, "y", kShape({"2", "3"}), kAt);
         },
         "add_copy_op: TensorCopyNode: Number of elements of layouts do not match: 4 != 6"},
        {[](Builder& b) { b.add_copy_op("x", kVector, "y", types::Tensor(kFloat, kExtents({"4"})), kAt); },
         "add_copy_op: Y holds Float elements, X holds Double"},
        {[](Builder& b) {
             // The output shape does not parse. The message is the parser's own, without the name
             // of the adder.
             b.add_broadcast_op("x", kVector, "y", kShape({"3", "4"}), {"4"}, {"3", "4)"}, kAt);
         },
         "Parsing Unsuccessful in \"4)\""},
        {[](Builder& b) {
             // The requested output shape [4, 3] is compared with that of the tensor, [3, 4]; the
             // first axis already differs, 3 against 4.
             b.add_broadcast_op("x", kVector, "y", kShape({"3", "4"}), {"4"}, {"4", "3"}, kAt);
         },
         "add_broadcast_op: Library Node: Output tensor shape does not match expected shape. Output tensor "
         "shape: 3 "
         "Expected shape: 4"},
        {[](Builder& b) {
             // Matched from the left, the 3 would fit the first axis of [3, 4]. The refusal shows
             // that it is not: against the last axis, 3 is neither 4 nor 1.
             b.add_broadcast_op("x", kShape({"3"}), "y", kShape({"3", "4"}), {"3"}, {"3", "4"}, kAt);
         },
         "add_broadcast_op: BroadcastNode: Could not resolve indvars for inputs"},
        {[](Builder& b) {
             b.add_concat_op({"x", "y"}, {&kVector}, "z", kShape({"8"}), 0, kAt);
         },
         "add_concat_op: 2 tensors but 1 tensor types"},
        {[](Builder& b) {
             b.add_concat_op({"x", "y"}, {&kVector, nullptr}, "z", kShape({"8"}), 0, kAt);
         },
         "add_concat_op: a tensor type is missing"},
        {[](Builder& b) { b.add_concat_op({}, {}, "z", kVector, 0, kAt); },
         "add_concat_op: no tensors to concatenate"},
        {[](Builder& b) {
             // Tensors are counted from 0 here, so "tensor 1" is the second name. The element-wise
             // tasklet adder counts its inputs from 1.
             b.add_concat_op({"x", "w"}, {&kVector, &kVector}, "z", kShape({"8"}), 0, kAt);
         },
         "add_concat_op: tensor 1 is not a container: w"},
        {[](Builder& b) {
             // Vectors have axis 0 only, hence the range [0, 0].
             b.add_concat_op({"x", "y"}, {&kVector, &kVector}, "z", kShape({"8"}), 1, kAt);
         },
         "add_concat_op: ConcatNode: Cat dimension must be in [0, 0] but got: 1"},
        {[](Builder& b) {
             // The extents along the joined axis must add up: 4 + 4 = 8, and the result claims 9.
             b.add_concat_op({"x", "y"}, {&kVector, &kVector}, "z", kShape({"9"}), 0, kAt);
         },
         "add_concat_op: ConcatNode: Cat dimension does not match with the sum of tensor dimensions: 8 != 9"},
        {[](Builder& b) {
             // X1 and X2 name the same container, which this node does not take.
             b.add_conditional_copy_op("m", kMask, "x", kVector, "x", kVector, "z", kVector, kAt);
         },
         "Cannot add ConditionalTensorCopyNode with the same data for X1 and X2"},
        {[](Builder& b) {
             b.add_conditional_copy_op("w", kMask, "x", kVector, "y", kVector, "z", kVector, kAt);
         },
         "add_conditional_copy_op: Mask is not a container: w"},
        {[](Builder& b) {
             // A hexadecimal floating-point literal needs digits after the p.
             b.add_conditional_copy_op("m", kMask, "x", kVector, "0x1p", kPoint, "z", kVector, kAt);
         },
         "add_conditional_copy_op: X2 is neither a container nor a literal: ConstantNode 0x1p has "
         "non-floating-point scalar type"},
        {[](Builder& b) {
             // The literal itself is fine, but its type has an axis. A literal is one value and
             // needs a type like kPoint.
             b.add_conditional_copy_op("m", kMask, "1.5", kVector, "y", kVector, "z", kVector, kAt);
         },
         "add_conditional_copy_op: X1 is the literal 1.5, which needs a tensor type without axes, not " +
             kVector.print()},
        {[](Builder& b) {
             // The mask's container is right and only the type passed for it is wrong: Double in
             // place of Bool.
             b.add_conditional_copy_op("m", kVector, "x", kVector, "y", kVector, "z", kVector, kAt);
         },
         "add_conditional_copy_op: ConditionalTensorCopyNode: Expected a boolean element type for tensor "
         "type at "
         "connector 'Mask' but got: Scalar(Double)"},
        {[](Builder& b) {
             // X1 has the shape [2, 4] and the result [4]; this adder does not broadcast its
             // operands.
             b.add_conditional_copy_op("m", kMask, "x", kShape({"2", "4"}), "y", kVector, "z", kVector, kAt);
         },
         "add_conditional_copy_op: ConditionalTensorCopyNode: Shapes mismatch: TLayout(shape=[2,4,], "
         "strides=[4,1,]) != "
         "TLayout(shape=[4,], strides=[1,])"},
    };
    for (const Case& c : cases) {
        // A new builder per case, so one refusal cannot disturb the next.
        expect_refusal(declare_tensors, c.call, c.message);
    }
}

// ---- The copy, broadcast, concatenation and conditional-copy adders ----

TEST(CopyAndShapeAdders, BuildTheBlocksTheirNodesExpect) {
    PyStructuredKRELBuilder builder("shapes");
    declare_tensors(builder);
    // Source and target share the shape [2, 2], but the target has the strides [1, 2], so it is
    // stored column by column. The memlet types below show that this layout survives.
    builder.add_copy_op("x", kShape({"2", "2"}), "y",
                        types::Tensor(kDouble, kExtents({"2", "2"}), kExtents({"1", "2"}), symbolic::zero()),
                        kAt);
    EXPECT_EQ(node_names(last_block(builder)),
              (std::vector<std::string>{"access x", "access y", "ml::Copy"}));
    EXPECT_EQ(
        memlet_names(last_block(builder)),
        (std::vector<std::string>{"void->X:" + kShape({"2", "2"}).print(),
                                  "void->Y:Tensor(Scalar(Double), TLayout(shape=[2,2,], strides=[1,2,]))"}));
    // The leading extent 1 is stretched to 3; the last axis is equal on both sides.
    builder.add_broadcast_op("x", kShape({"1", "4"}), "y", kShape({"3", "4"}), {"1", "4"}, {"3", "4"}, kAt);
    const auto& broadcast = dynamic_cast<const math::tensor::BroadcastNode&>(
        **last_block(builder).dataflow().library_nodes().begin());
    // Both shapes have rank 2, and for such a pair the node does not count as padded.
    EXPECT_FALSE(broadcast.padded());
    EXPECT_EQ(memlet_names(last_block(builder)),
              (std::vector<std::string>{"void->X:" + kShape({"1", "4"}).print(),
                                        "void->Y:" + kShape({"3", "4"}).print()}));
    // A name given twice reads one access node; the result's memlet comes last.
    builder.add_concat_op({"x", "y", "x"}, {&kVector, &kVector, &kVector}, "z", kShape({"12"}), 0, kAt);
    // Three tensors but two source names, so x has one access node that serves X0 and X2.
    EXPECT_EQ(node_names(last_block(builder)),
              (std::vector<std::string>{"access x", "access y", "access z", "ml::Concat"}));
    const std::string vector = "void->X0:" + kVector.print();
    EXPECT_EQ(memlet_names(last_block(builder)),
              (std::vector<std::string>{vector, "void->X1:" + kVector.print(), "void->X2:" + kVector.print(),
                                        "void->Y:" + kShape({"12"}).print()}));
    const auto& concat = dynamic_cast<const math::tensor::ConcatNode&>(
        **last_block(builder).dataflow().library_nodes().begin());
    // The node still has three inputs of its own, and their extents add up: 4 + 4 + 4 = 12.
    EXPECT_EQ(concat.toStr(), "ConcatNode(Y: [12], {X0: [4], X1: [4], X2: [4]}, dim: 0)");
    // A literal X2 is a constant of X2's element type.
    builder.add_conditional_copy_op("m", kMask, "x", kVector, "0.25", kPoint, "z", kVector, kAt);
    // The constant takes the place in the order where the access node of X2 would stand.
    EXPECT_EQ(node_names(last_block(builder)),
              (std::vector<std::string>{"access m", "access x", "constant 0.25", "access z",
                                        "ml::ConditionalCopy"}));
    builder.end_map();
    builder.subject().validate();
}

// ---- The convolution adders ----

std::vector<symbolic::Expression> conv_extents(std::initializer_list<const char*> texts) {
    // An empty list yields an empty vector, which later helpers pass on as "no strides given".
    std::vector<symbolic::Expression> extents;
    for (const char* text : texts) {
        extents.push_back(symbolic::parse(text));
    }
    return extents;
}

// x, y, z (Double pointers) as X, W and Y, s as B; N the batch; the open map of declare_tensors.
struct ConvCall {
    // A consistent convolution. Each spatial extent of Y follows from that of X: (5 + 1 + 1 - 3) /
    // 1 + 1 = 5. W is [output channels, input channels per group, kernel], here [8, 3, 3, 3], and
    // B has one value per output channel.
    types::Tensor x{kDouble, conv_extents({"N", "3", "5", "5"})};
    types::Tensor w{kDouble, conv_extents({"8", "3", "3", "3"})};
    types::Tensor y{kDouble, conv_extents({"N", "8", "5", "5"})};
    types::Tensor b{kDouble, conv_extents({"8"})};
    // The shape is given again as texts, separately from the tensor type, so the refusal cases can
    // make the two disagree. pads has four values for two spatial axes, one for each end of an
    // axis.
    std::vector<std::string> shape{"N", "3", "5", "5"}, kernel{"3", "3"}, strides{"1", "1"},
        pads{"1", "1", "1", "1"}, dilations{"1", "1"};
    std::string outputs = "8", group = "1", bias = "";

    void on(PyStructuredKRELBuilder& builder) const {
        // Chooses between the two adders. The name of the adder is the prefix of its messages, so
        // the expected prefix tells which path a case takes.
        if (bias.empty()) {
            builder.add_conv("x", x, "y", w, "z", y, shape, kernel, strides, pads, dilations, outputs, group,
                             kAt);
        } else {
            builder.add_conv_with_bias("x", x, "y", w, "z", y, bias, b, shape, kernel, strides, pads,
                                       dilations, outputs, group, kAt);
        }
    }
};

TEST(ConvAdders, FeedXWYAndBIntoOneNodeInThisOrder) {
    PyStructuredKRELBuilder builder("conv");
    declare_tensors(builder);
    // The batch extent N occurs in the shapes and must be a container of the program.
    builder.add_container("N", kInt64, true);
    builder.add_container("bias", types::Pointer(kDouble), true);
    ConvCall call;
    call.bias = "bias";
    call.on(builder);
    const scf::Block& block = last_block(builder);
    EXPECT_EQ(block.debug_info().start_line(), kAt.start_line());
    // The operands are created in connector order, B last, and the node after them.
    EXPECT_EQ(node_names(block),
              (std::vector<std::string>{"access x", "access y", "access z", "access bias", "ml::Conv"}));
    EXPECT_EQ(memlet_names(block),
              (std::vector<std::string>{"void->X:" + call.x.print(), "void->W:" + call.w.print(),
                                        "void->Y:" + call.y.print(), "void->B:" + call.b.print()}));
    const auto& node =
        dynamic_cast<const math::tensor::ConvNode&>(**block.dataflow().library_nodes().begin());
    // The printed node repeats the texts of the call, which shows that no two of the similar lists
    // were swapped.
    EXPECT_EQ(node.toStr(),
              "Conv(shape=[N, 3, 5, 5], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1], "
              "dilations=[1, 1], quant=Void, output_channels=8, group=1)");
    EXPECT_TRUE(node.has_bias());
    EXPECT_EQ(node.implementation_type().value(), "");
    ConvCall plain;
    plain.on(builder);
    // The plain call appended a second block, which last_block now returns; a node made by
    // add_conv has no B.
    EXPECT_FALSE(
        dynamic_cast<const math::tensor::ConvNode&>(**last_block(builder).dataflow().library_nodes().begin())
            .has_bias());
    builder.end_map();
    builder.subject().validate();
}

TEST(ConvAdders, RefusalsLeaveTheScopesAndTheProgramAsTheyWere) {
    struct Case {
        std::function<void(ConvCall&)> edit;
        std::string message;
    };
    // Two kernel axes demand four entries in shape, so dropping one is refused; with 3 groups the
    // 8 output channels cannot be split evenly.
    const std::vector<Case> cases = {
        {[](ConvCall& c) { c.bias = "nope"; }, "add_conv_with_bias: B is not a container: nope"},
        {[](ConvCall& c) { c.shape.pop_back(); },
         "add_conv: ConvNode shape must match kernel spatial dimensions + 2"},
        {[](ConvCall& c) { c.strides.clear(); }, "add_conv: ConvNode strides cannot be empty"},
        {[](ConvCall& c) { c.group = "-1"; }, "add_conv: ConvNode group must be at least 1, not -1"},
        {[](ConvCall& c) { c.group = "3"; },
         "add_conv: ConvNode output channels must be divisible by groups"},
        {[](ConvCall& c) {
             // With one group, a filter must cover all 3 input channels, so the second axis of W
             // has to be 3 and not 1.
             c.w = types::Tensor(kDouble, conv_extents({"8", "1", "3", "3"}));
         },
         "add_conv: W must have the shape [8, 3, 3, 3], not [8, 1, 3, 3]"},
        {[](ConvCall& c) {
             c.y = types::Tensor(kDouble, conv_extents({"N", "8", "5"}));
         },
         "add_conv: Y must have the shape [N, 8, 5, 5], not [N, 8, 5]"},
        {[](ConvCall& c) { c.bias = "s", c.b = types::Tensor(kDouble, conv_extents({"3"})); },
         "add_conv_with_bias: B must have the shape [8], not [3]"},
        {[](ConvCall& c) {
             // Y alone changes its element type; it is compared with X, the reference for the
             // other tensors.
             c.y = types::Tensor(kFloat, conv_extents({"N", "8", "5", "5"}));
         },
         "add_conv: Y holds Float elements, X holds Double"},
        {[](ConvCall& c) {
             // W and Y still hold Double, yet the message is about floating-point elements: X
             // itself is checked before the others are compared with it.
             c.x = types::Tensor(kInt64, conv_extents({"N", "3", "5", "5"}));
         },
         "add_conv: the elements must be floating-point, not Int64"},
    };
    for (const Case& c : cases) {
        // Hides the function of the same name at the top of the namespace; these cases need the
        // tensors, the open map and N.
        const auto declare = [](PyStructuredKRELBuilder& builder) {
            declare_tensors(builder);
            builder.add_container("N", kInt64, true);
        };
        expect_refusal(
            declare,
            [&](PyStructuredKRELBuilder& builder) {
                ConvCall call;
                c.edit(call);
                call.on(builder);
            },
            c.message);
    }
}

// ---- The normalisation adders ----

// x, v, mu, g, b, z (Double pointers) as Batch, Var, E, Gamma, Beta and B_out; s the epsilon; N the batch;
// the open map of declare_tensors.
void declare_norm_tensors(PyStructuredKRELBuilder& builder) {
    // Added to the x, z and s of declare_tensors, which also opens the map these tests work in.
    for (const char* name : {"v", "mu", "g", "b"}) {
        builder.add_container(name, types::Pointer(kDouble), true);
    }
    builder.add_container("N", kInt64, true);
    declare_tensors(builder);
}

struct BatchNormCall {
    // A batch of N items with 3 channels of 4 values.
    types::Tensor batch{kDouble, conv_extents({"N", "3", "4"})};
    // Shared by Var, E, Gamma and Beta: one value per channel, so its length must equal axis 1 of
    // the batch.
    types::Tensor channels{kDouble, conv_extents({"3"})};
    // The strides [1, N, 3*N] let the first axis run fastest. The row-major batch has [12, 4, 1],
    // so a test can tell which of the two layouts the node took over.
    types::Tensor out{kDouble, conv_extents({"N", "3", "4"}), conv_extents({"1", "N", "3*N"}),
                      symbolic::zero()};
    // epsilon may name a container or be a literal; its type must match the batch's elements
    // either way.
    std::string gamma = "g", epsilon = "s";
    types::Scalar epsilon_type = kDouble;

    void on(PyStructuredKRELBuilder& builder) const {
        // The arguments follow the connector order Batch, Var, E, Gamma, Beta, epsilon, B_out. v,
        // mu, g and b share one type, so only their names tell a swapped pair apart.
        builder.add_batchnorm_with_bias("x", batch, "v", channels, "mu", channels, gamma, channels, "b",
                                        channels, epsilon, epsilon_type, "z", out, kAt);
    }
};

TEST(NormalisationAdders, BatchNormFeedsItsSevenOperandsInConnectorOrderWithTheLayoutOfBOut) {
    PyStructuredKRELBuilder builder("batchnorm");
    declare_norm_tensors(builder);
    BatchNormCall call;
    call.on(builder);
    const scf::Block& block = last_block(builder);
    EXPECT_EQ(block.debug_info().start_line(), kAt.start_line());
    EXPECT_EQ(node_names(block),
              (std::vector<std::string>{"access x", "access v", "access mu", "access g", "access b",
                                        "access s", "access z", "ml::BatchNorm"}));
    const std::string c = call.channels.print();
    // epsilon travels as a scalar memlet, the other operands as tensors.
    EXPECT_EQ(memlet_names(block),
              (std::vector<std::string>{"void->Batch:" + call.batch.print(), "void->Var:" + c, "void->E:" + c,
                                        "void->Gamma:" + c, "void->Beta:" + c, "void->epsilon:Scalar(Double)",
                                        "void->B_out:" + call.out.print()}));
    const auto& node =
        dynamic_cast<const math::tensor::BatchNormNode&>(**block.dataflow().library_nodes().begin());
    // The layout comes from B_out; that of Batch has the same shape but other strides and would
    // not compare equal.
    EXPECT_EQ(node.layout(), call.out.layout());
    EXPECT_EQ(node.quantization(), PrimitiveType::Void);
    EXPECT_EQ(node.implementation_type().value(), "");

    BatchNormCall literal;
    literal.epsilon = "1e-05";
    literal.on(builder);
    const scf::Block& second = last_block(builder);
    // Index 5 is the place of epsilon, after Batch, Var, E, Gamma and Beta. The literal stands
    // exactly where "access s" stood in the first block.
    EXPECT_EQ(node_names(second)[5], "constant 1e-05");
    for (const data_flow::DataFlowNode& vertex : second.dataflow().nodes()) {
        if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&vertex)) {
            EXPECT_EQ(constant->debug_info().start_line(), 0u);
        }
    }
    builder.end_map();
    builder.subject().validate();
}

// x, g, b, z (Double pointers) as X, Gamma, Beta and Y_out over [N, 3, 4]; s the epsilon.
struct LayerNormCall {
    types::Tensor x{kDouble, conv_extents({"N", "3", "4"})};
    // Gamma and Beta span the normalised axes, with k = 1 just the last one, of extent 4.
    types::Tensor inner{kDouble, conv_extents({"4"})};
    types::Tensor out{kDouble, conv_extents({"N", "3", "4"})};
    std::string gamma = "g", beta = "b", epsilon = "s";
    types::Scalar epsilon_type = kDouble;
    // The number of trailing axes to normalise, from 1 up to the rank, which is 3 here.
    std::int64_t k = 1;

    void on(PyStructuredKRELBuilder& builder) const {
        builder.add_layernorm_with_bias("x", x, gamma, inner, beta, inner, epsilon, epsilon_type, "z", out, k,
                                        kAt);
    }
};

TEST(NormalisationAdders, LayerNormFeedsXTheGivenGammaAndBetaEpsilonAndYOut) {
    PyStructuredKRELBuilder builder("layernorm");
    declare_norm_tensors(builder);
    LayerNormCall call;
    call.on(builder);
    const scf::Block& block = last_block(builder);
    // X, epsilon and Y_out exist before the node, Gamma and Beta are attached after it. Whoever
    // reorders the adder changes the element ids and with them this list.
    EXPECT_EQ(node_names(block), (std::vector<std::string>{"access x", "access s", "access z",
                                                           "ml::LayerNorm", "access g", "access b"}));
    const std::string inner = call.inner.print();
    // The memlets are nevertheless in connector order, with Gamma and Beta straight after X.
    EXPECT_EQ(
        memlet_names(block),
        (std::vector<std::string>{"void->X:" + call.x.print(), "void->Gamma:" + inner, "void->Beta:" + inner,
                                  "void->epsilon:Scalar(Double)", "void->Y_out:" + call.out.print()}));
    const auto& node =
        dynamic_cast<const math::tensor::LayerNormNode&>(**block.dataflow().library_nodes().begin());
    EXPECT_EQ(node.layout(), call.out.layout());
    EXPECT_EQ(node.num_normalized_dims(), 1u);
    EXPECT_TRUE(node.affine());
    EXPECT_TRUE(node.has_bias());

    LayerNormCall plain;
    plain.gamma = "";
    plain.beta = "";
    plain.epsilon = "1e-05";
    // Normalising over all three axes is the upper limit and still allowed; 4 is refused in the
    // test below.
    plain.k = 3;
    plain.on(builder);
    const scf::Block& second = last_block(builder);
    EXPECT_EQ(node_names(second),
              (std::vector<std::string>{"access x", "constant 1e-05", "access z", "ml::LayerNorm"}));
    const auto& bare =
        dynamic_cast<const math::tensor::LayerNormNode&>(**second.dataflow().library_nodes().begin());
    // Gamma and Beta are gone from the connectors altogether, while Y_out remains listed as an
    // input.
    EXPECT_EQ(bare.inputs(), (std::vector<std::string>{"X", "epsilon", "Y_out"}));
    EXPECT_EQ(bare.num_normalized_dims(), 3u);
    builder.end_map();
    builder.subject().validate();
}

TEST(NormalisationAdders, RefusalsLeaveTheScopesAndTheProgramAsTheyWere) {
    struct Case {
        std::function<void(PyStructuredKRELBuilder&)> call;
        std::string message;
    };
    // Turns an edit of the valid call into a call on a builder. The edit is captured by copy,
    // because the returned function outlives the parameter it came from.
    const auto batch_norm = [](const std::function<void(BatchNormCall&)>& edit) {
        return [edit](PyStructuredKRELBuilder& builder) {
            BatchNormCall call;
            edit(call);
            call.on(builder);
        };
    };
    // The same for the layer normalisation; both give the same function type, so one table can
    // hold the cases of both adders.
    const auto layer_norm = [](const std::function<void(LayerNormCall&)>& edit) {
        return [edit](PyStructuredKRELBuilder& builder) {
            LayerNormCall call;
            edit(call);
            call.on(builder);
        };
    };
    // For the layer normalisation, k = 0 and k = 4 lie just outside the range 1 to 3. k = 2 is
    // inside it, but then Gamma must span the last two axes, [3, 4], and the call still passes
    // [4].
    const std::vector<Case> cases = {
        {batch_norm([](BatchNormCall& c) { c.gamma = "nope"; }),
         "add_batchnorm_with_bias: Gamma is not a container: nope"},
        {batch_norm([](BatchNormCall& c) { c.epsilon = "1e-5e"; }),
         "add_batchnorm_with_bias: epsilon is neither a container nor a literal: ConstantNode 1e-5e has "
         "non-floating-point scalar type"},
        {batch_norm([](BatchNormCall& c) { c.batch = types::Tensor(kDouble, conv_extents({"N"})); }),
         "add_batchnorm_with_bias: Batch needs a batch and a channel axis, not the shape [N]"},
        {batch_norm([](BatchNormCall& c) { c.channels = types::Tensor(kDouble, conv_extents({"4"})); }),
         "add_batchnorm_with_bias: Var must have the shape [3], not [4]"},
        {batch_norm([](BatchNormCall& c) {
             // The number of elements is unchanged, so only a comparison axis by axis finds the
             // swapped extents.
             c.out = types::Tensor(kDouble, conv_extents({"N", "4", "3"}));
         }),
         "add_batchnorm_with_bias: B_out must have the shape [N, 3, 4], not [N, 4, 3]"},
        {batch_norm([](BatchNormCall& c) { c.epsilon_type = kFloat; }),
         "add_batchnorm_with_bias: epsilon holds Float elements, Batch holds Double"},
        {batch_norm([](BatchNormCall& c) {
             c.batch = types::Tensor(kInt64, conv_extents({"N", "3", "4"}));
         }),
         "add_batchnorm_with_bias: the elements must be floating-point, not Int64"},
        {layer_norm([](LayerNormCall& c) { c.beta = "nope"; }),
         "add_layernorm_with_bias: Beta is not a container: nope"},
        {layer_norm([](LayerNormCall& c) { c.k = 0; }),
         "add_layernorm_with_bias: num_normalized_dims must be between 1 and 3, not 0"},
        {layer_norm([](LayerNormCall& c) { c.k = 4; }),
         "add_layernorm_with_bias: num_normalized_dims must be between 1 and 3, not 4"},
        {layer_norm([](LayerNormCall& c) { c.k = 2; }),
         "add_layernorm_with_bias: Gamma must have the shape [3, 4], not [4]"},
        {layer_norm([](LayerNormCall& c) { c.epsilon_type = kFloat; }),
         "add_layernorm_with_bias: epsilon holds Float elements, X holds Double"},
        {layer_norm([](LayerNormCall& c) {
             // The very strides that the batch normalisation accepts for B_out are refused here,
             // because Y_out has to be dense and row-major.
             c.out = types::Tensor(kDouble, conv_extents({"N", "3", "4"}), conv_extents({"1", "N", "3*N"}),
                                   symbolic::zero());
         }),
         "add_layernorm_with_bias: Y_out must be a dense row-major tensor at offset 0, not {shape=[N, 3, 4], "
         "strides=[1, N, 3*N]}"},
    };
    for (const Case& c : cases) {
        expect_refusal(declare_norm_tensors, c.call, c.message);
    }
}

// ---- The matrix-multiplication, gather and slice adders ----

types::Tensor doubles(std::initializer_list<const char*> shape,
                      std::initializer_list<const char*> strides = {}) {
    // Without strides an empty vector is passed on, and the tensor is then row-major.
    return types::Tensor(kDouble, conv_extents(shape), conv_extents(strides), symbolic::zero());
}

// x, y, z (Double pointers) and p, q (Int64 pointers), inside the open map of declare_tensors.
void declare_gather_tensors(PyStructuredKRELBuilder& builder) {
    declare_tensors(builder);
    for (const char* name : {"p", "q"}) {
        // Index tensors hold integers, so p and q point to Int64 while x, y and z point to Double.
        builder.add_container(name, types::Pointer(kInt64), true);
    }
}

const types::Tensor kIndices(kInt64, conv_extents({"2", "3"}));

TEST(MatMulIndexSliceAdders, BuildTheirBlocksInTheOrderOfTheirParts) {
    PyStructuredKRELBuilder builder("shapes");
    declare_gather_tensors(builder);
    // Two 4x5 matrices times one 5x3 matrix give two 4x3 matrices. b has no batch axis and serves
    // both products; its strides [1, 5] store it column by column.
    const types::Tensor a = doubles({"2", "4", "5"}), b = doubles({"5", "3"}, {"1", "5"}),
                        y = doubles({"2", "4", "3"});
    builder.add_matmul_op("x", a, "y", b, "z", y, kAt);
    const scf::Block& product = last_block(builder);
    EXPECT_EQ(product.debug_info().start_line(), kAt.start_line());
    EXPECT_EQ(node_names(product),
              (std::vector<std::string>{"access x", "access y", "access z", "ml::MatMul"}));
    EXPECT_EQ(memlet_names(product), (std::vector<std::string>{"void->A:" + a.print(), "void->B:" + b.print(),
                                                               "void->Y:" + y.print()}));
    const auto& matmul =
        dynamic_cast<const math::tensor::MatMulNode&>(**product.dataflow().library_nodes().begin());
    // B keeps its column-wise layout, so the node does not assume row-major operands. The result
    // is held to stricter terms, as a refusal below shows.
    EXPECT_EQ(matmul.layout_b(), b.layout());
    EXPECT_EQ(matmul.fixed_quantization(), PrimitiveType::Void);

    // p and q index the first two axes, of extents 5 and 4. Their common shape [2, 3] replaces
    // these axes and the last axis 3 stays, which gives [2, 3, 3].
    const types::Tensor x = doubles({"5", "4", "3"}), gathered = doubles({"2", "3", "3"});
    builder.add_index_op("x", x, {"p", "q"}, {&kIndices, &kIndices}, "z", gathered, 0, kAt);
    const scf::Block& gather = last_block(builder);
    // The index tensors are created after the node, one access node for each.
    EXPECT_EQ(node_names(gather),
              (std::vector<std::string>{"access x", "access z", "ml::Index", "access p", "access q"}));
    // Y is connected before X here, the other way round than in the matrix product.
    EXPECT_EQ(memlet_names(gather),
              (std::vector<std::string>{"void->Y:" + gathered.print(), "void->X:" + x.print(),
                                        "void->I0:" + kIndices.print(), "void->I1:" + kIndices.print()}));
    const auto& index =
        dynamic_cast<const math::tensor::IndexNode&>(**gather.dataflow().library_nodes().begin());
    EXPECT_EQ(index.num_indices(), 2);
    EXPECT_EQ(index.dim_offset(), 0);

    const types::Tensor wide = doubles({"4", "9"}), sliced = doubles({"4", "3"});
    // Along axis 1 of extent 9, from 2 up to but not including 7 in steps of 2: the positions 2, 4
    // and 6, hence 3 in the result.
    builder.add_slice_op("x", wide, "z", sliced, 1, 2, 7, 2, kAt);
    const scf::Block& slice = last_block(builder);
    EXPECT_EQ(node_names(slice), (std::vector<std::string>{"access x", "access z", "ml::Slice"}));
    EXPECT_EQ(memlet_names(slice),
              (std::vector<std::string>{"void->Y:" + sliced.print(), "void->X:" + wide.print()}));
    EXPECT_EQ(dynamic_cast<const math::tensor::SliceNode&>(**slice.dataflow().library_nodes().begin()).step(),
              2);
    builder.end_map();
    builder.subject().validate();
}

TEST(MatMulIndexSliceAdders, RefusalsLeaveTheScopesAndTheProgramAsTheyWere) {
    struct Case {
        std::function<void(PyStructuredKRELBuilder&)> call;
        std::string message;
        // Set for the cases that must throw std::invalid_argument; the others must throw some
        // other type.
        bool value_error = false;
    };
    using Shared = std::shared_ptr<const types::Tensor>;
    // Gives shared ownership, since the table stores functions that use these types long after the
    // expressions that made them are over.
    const auto shared = [](std::initializer_list<const char*> shape,
                           std::initializer_list<const char*> strides = {},
                           const types::Scalar& element = kDouble) {
        return Shared(std::make_shared<types::Tensor>(element, conv_extents(shape), conv_extents(strides),
                                                      symbolic::zero()));
    };
    const Shared x = shared({"4", "5"}), b = shared({"5", "3"}), y = shared({"4", "3"});
    const Shared wide = shared({"4", "9"}), index = shared({"6"}, {}, kInt64),
                 block = shared({"2", "3"}, {}, kInt64);
    // Captures by value, so each stored function keeps its three tensor types alive until the loop
    // runs it.
    const auto matmul = [](Shared a, Shared w, Shared r, std::string first = "x") {
        return [=](PyStructuredKRELBuilder& builder) {
            builder.add_matmul_op(first, *a, "y", *w, "z", *r, kAt);
        };
    };
    const auto gather = [wide](std::vector<std::string> names, std::vector<Shared> types, Shared result,
                               std::int64_t offset) {
        return [=](PyStructuredKRELBuilder& builder) {
            // The adder takes raw pointers. They are gathered at the time of the call from the
            // shared ones the closure owns, so none of them can dangle.
            std::vector<const types::Tensor*> pointers;
            for (const Shared& type : types) {
                pointers.push_back(type.get());
            }
            builder.add_index_op("x", *wide, names, pointers, "z", *result, offset, kAt);
        };
    };
    // Cuts along axis 1 of wide, whose extent is 9; only the result and the range vary.
    const auto slice = [wide](Shared result, std::int64_t start, std::int64_t end, std::int64_t step) {
        return [=](PyStructuredKRELBuilder& builder) {
            builder.add_slice_op("x", *wide, "z", *result, 1, start, end, step, kAt);
        };
    };
    const std::string mm = "add_matmul_op: ";
    // Some near misses: a batch extent of 1 is not stretched to 4; index shapes [2, 3] and [6]
    // hold equally many entries but must be equal; one index at offset 2 reaches past a tensor of
    // rank 2; and a slice may not end at 10 when the extent is 9.
    const std::vector<Case> cases = {
        {matmul(x, b, y, "nope"), mm + "A is not a container: nope"},
        {matmul(x, shared({"5", "3"}, {}, kFloat), y), mm + "B holds Float elements, A holds Double"},
        {matmul(shared({"5"}), b, y), mm + "MatMulNode: Input A must have at least 2 dimensions"},
        {matmul(x, shared({"5"}), y), mm + "MatMulNode: Input B must have at least 2 dimensions"},
        {matmul(x, shared({"6", "3"}), y), mm + "MatMulNode: K dimension mismatch. A has K=5, B has K=6"},
        {matmul(shared({"1", "4", "5"}), shared({"4", "5", "3"}), shared({"4", "4", "3"})),
         mm + "Batch dimension 2 mismatch between A and B. A has 1, B has 4"},
        {matmul(x, b, shared({"4", "2"})), mm + "Y must have the shape [4, 3], not [4, 2]"},
        {matmul(x, b, shared({"4", "3"}, {"1", "4"})),
         mm + "MatMulNode: Y must hold row-major matrices but got: {shape=[4, 3], strides=[1, 4]}"},
        {gather({}, {}, shared({"4", "6"}), 1), "add_index_op: expected at least one index tensor", true},
        {gather({"p", "q"}, {index}, shared({"4", "6"}), 1),
         "add_index_op: 2 index tensors but 1 index types", true},
        {gather({"nope"}, {index}, shared({"4", "6"}), 1), "add_index_op: I0 is not a container: nope"},
        {gather({"p"}, {index}, shared({"4", "6"}), 2), "add_index_op: IndexNode: indexed dimension block "
                                                        "out of range. dim_offset: 2 num_indices: 1 rank: 2"},
        {gather({"p"}, {index}, shared({"4", "9"}), 1),
         "add_index_op: Y must have the shape [4, 6], not [4, 9]"},
        {gather({"p", "q"}, {block, index}, shared({"2", "3"}), 0),
         "add_index_op: I1 must have the shape [2, 3], not [6]"},
        {slice(shared({"4", "3"}), 2, 7, 0), "add_slice_op: SliceNode: step must be positive but got 0"},
        {slice(shared({"4", "3"}), -1, 5, 2),
         "add_slice_op: SliceNode: expected 0 <= start <= end but got start: -1 end: 5"},
        {slice(shared({"4", "3"}), 2, 10, 3),
         "add_slice_op: SliceNode: end 10 is beyond the extent 9 of dimension 1"},
        {slice(shared({"4", "9"}), 2, 7, 2), "add_slice_op: Y must have the shape [4, 3], not [4, 9]"},
        {slice(shared({"4", "3"}, {}, kFloat), 2, 7, 2),
         "add_slice_op: Y holds Float elements, X holds Double"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // This loop does the work of expect_refusal itself, because it also has to tell the types
        // of the exceptions apart.
        PyStructuredKRELBuilder builder("refusals");
        declare_gather_tensors(builder);
        const std::string before = document(builder.subject());
        const std::vector<PyStructuredKRELBuilder::Scope> scopes = builder.scopes();
        try {
            c.call(builder);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::invalid_argument& error) {
            // std::invalid_argument is a std::exception, so its handler must stand first. A case
            // without the flag that lands here fails even if its message is right.
            EXPECT_TRUE(c.value_error);
            EXPECT_EQ(error.what(), c.message);
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.value_error);
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(document(builder.subject()), before);
        ASSERT_EQ(builder.scopes().size(), scopes.size());
        EXPECT_EQ(builder.scopes().back().sequence, scopes.back().sequence);
    }
}

// ---- The pooling and upsampling adders ----

// x as X, y as Y (Double pointers); N the batch; the open map of declare_tensors.
struct WindowCall {
    // A valid pooling, and with upsample set a valid upsampling of the same input. Pooling: (8 -
    // 2) / 2 + 1 = 4 per spatial axis. Upsampling: 8 * 2 = 16.
    std::string mode = "avg";
    types::Tensor x{kDouble, conv_extents({"N", "3", "8", "8"})};
    types::Tensor y{kDouble, conv_extents({"N", "3", "4", "4"})};
    types::Tensor up{kDouble, conv_extents({"N", "3", "16", "16"})};
    // pads and dilations may stay empty; a list that is given needs an entry count that fits the
    // kernel's axes.
    std::vector<std::string> shape{"N", "3", "8", "8"}, kernel{"2", "2"}, strides{"2", "2"}, pads{},
        dilations{};
    // These texts repeat the shapes of x and up. Changing one side alone makes the refusals in
    // which type and text disagree.
    std::vector<std::string> input_shape{"N", "3", "8", "8"}, output_shape{"N", "3", "16", "16"};
    std::vector<double> factors{};
    bool upsample = false;

    void on(PyStructuredKRELBuilder& builder) const {
        // One struct drives both adders, so the cases for both fit into one table.
        if (upsample) {
            builder.add_upsample_bilinear2d("x", x, "y", up, input_shape, output_shape, false, factors, kAt);
        } else {
            builder.add_pooling(mode, "x", x, "y", y, shape, kernel, strides, pads, dilations, kAt);
        }
    }
};

TEST(WindowAdders, FeedXThenYIntoOneNode) {
    PyStructuredKRELBuilder builder("window");
    declare_tensors(builder);
    builder.add_container("N", kInt64, true);
    WindowCall call;
    call.on(builder);
    const scf::Block& block = last_block(builder);
    EXPECT_EQ(block.debug_info().start_line(), kAt.start_line());
    EXPECT_EQ(node_names(block), (std::vector<std::string>{"access x", "access y", "ml::Pooling"}));
    EXPECT_EQ(memlet_names(block),
              (std::vector<std::string>{"void->X:" + call.x.print(), "void->Y:" + call.y.print()}));
    const auto& pooling =
        dynamic_cast<const math::tensor::PoolingNode&>(**block.dataflow().library_nodes().begin());
    EXPECT_EQ(pooling.mode(), math::tensor::PoolingMode::avg);
    EXPECT_EQ(pooling.implementation_type().value(), "");
    // The same object is used again, so X is identical in both blocks and only the adder and the
    // type of Y change.
    call.upsample = true;
    call.factors = {2.0, 2.0};
    call.on(builder);
    const scf::Block& resized = last_block(builder);
    EXPECT_EQ(node_names(resized),
              (std::vector<std::string>{"access x", "access y", "ml::UpsampleBilinear2D"}));
    EXPECT_EQ(memlet_names(resized),
              (std::vector<std::string>{"void->X:" + call.x.print(), "void->Y:" + call.up.print()}));
    // toStr shows that the two factors and the false for align_corners reached the node.
    EXPECT_EQ((**resized.dataflow().library_nodes().begin()).toStr(),
              "UpsampleBilinear2D(align_corners=false, scale_factors=[2, 2])");
    builder.end_map();
    builder.subject().validate();
}

TEST(WindowAdders, RefusalsLeaveTheScopesAndTheProgramAsTheyWere) {
    struct Case {
        std::function<void(WindowCall&)> edit;
        std::string message;
    };
    // The mode is matched letter for letter, so neither "average" nor "Max" will do. These two
    // errors come without the adder's name, from reading the mode.
    const std::vector<Case> cases = {
        {[](WindowCall& c) { c.mode = "average"; },
         "Unknown pooling mode. Only max, sum, and avg are supported bug got: average"},
        {[](WindowCall& c) { c.mode = "Max"; },
         "Unknown pooling mode. Only max, sum, and avg are supported bug got: Max"},
        {[](WindowCall& c) { c.kernel.clear(); }, "add_pooling: PoolingNode kernel_shape cannot be empty"},
        {[](WindowCall& c) { c.strides = {"2"}; },
         "add_pooling: PoolingNode strides must match kernel spatial dimensions"},
        {[](WindowCall& c) {
             // Three dilations for a kernel with two axes; one stride is too few in the same way.
             c.dilations = {"1", "1", "1"};
         },
         "add_pooling: PoolingNode dilations must match kernel spatial dimensions"},
        {[](WindowCall& c) { c.shape.pop_back(); },
         "add_pooling: PoolingNode shape must match kernel spatial dimensions + 2"},
        {[](WindowCall& c) {
             // The stride divides when the extent of the result is computed, so 0 has to be
             // refused before that.
             c.strides = {"0", "2"};
         },
         "add_pooling: PoolingNode strides must be at least 1, not 0"},
        {[](WindowCall& c) {
             // Y repeats the extent 8 of the input, but a window of 2 with stride 2 leaves 4.
             c.y = types::Tensor(kDouble, conv_extents({"N", "3", "8", "8"}));
         },
         "add_pooling: Y must have the shape [N, 3, 4, 4], not [N, 3, 8, 8]"},
        {[](WindowCall& c) {
             c.x = types::Tensor(kDouble, conv_extents({"N", "3", "8"}));
         },
         "add_pooling: X must have the shape [N, 3, 8, 8], not [N, 3, 8]"},
        {[](WindowCall& c) {
             c.y = types::Tensor(kFloat, conv_extents({"N", "3", "4", "4"}));
         },
         "add_pooling: Y holds Float elements, X holds Double"},
        {[](WindowCall& c) {
             // The rank of output_shape is checked on its own, before anything is compared with
             // the tensor of Y.
             c.upsample = true, c.output_shape = {"N", "3", "16"};
         },
         "add_upsample_bilinear2d: UpsampleBilinear2DNode: output_shape must have rank 4 [N, C, H, W]"},
        {[](WindowCall& c) {
             // A factor must be finite and positive; the first one is fine, the second is
             // reported.
             c.upsample = true, c.factors = {2.0, -1.0};
         },
         "add_upsample_bilinear2d: UpsampleBilinear2DNode: scale factors must be finite and positive, not "
         "-1"},
        {[](WindowCall& c) {
             // The symbol N and the number 1 are different extents, and upsampling must leave the
             // batch and the channels as they are.
             c.upsample = true, c.output_shape = {"1", "3", "16", "16"};
         },
         "add_upsample_bilinear2d: UpsampleBilinear2DNode: output_shape must keep N and C of input_shape: "
         "[1, 3] "
         "is not [N, 3]"},
        {[](WindowCall& c) {
             // The list is valid in itself, with N and C kept. It is refused because the tensor
             // passed for Y is 16 wide and not 8.
             c.upsample = true, c.output_shape = {"N", "3", "16", "8"};
         },
         "add_upsample_bilinear2d: Y must have the shape [N, 3, 16, 8], not [N, 3, 16, 16]"},
        {[](WindowCall& c) {
             c.upsample = true;
             // Y remains Double, so the complaint about floating-point elements is about X.
             c.x = types::Tensor(kInt64, conv_extents({"N", "3", "8", "8"}));
         },
         "add_upsample_bilinear2d: the elements must be floating-point, not Int64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        PyStructuredKRELBuilder builder("refusals");
        declare_tensors(builder);
        // The shapes use N, so it must exist before the snapshot below; otherwise the program
        // would differ for a reason unrelated to the call.
        builder.add_container("N", kInt64, true);
        const std::string before = document(builder.subject());
        const std::vector<PyStructuredKRELBuilder::Scope> scopes = builder.scopes();
        WindowCall call;
        c.edit(call);
        try {
            call.on(builder);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(document(builder.subject()), before);
        ASSERT_EQ(builder.scopes().size(), scopes.size());
        // The same sequence is on top as before, so the map of declare_tensors is still the open
        // scope after the refusal.
        EXPECT_EQ(builder.scopes().back().sequence, scopes.back().sequence);
    }
}

}  // namespace
}  // namespace krel::python::tensor_adders_test
