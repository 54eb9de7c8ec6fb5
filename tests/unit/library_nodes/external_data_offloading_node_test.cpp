// The external data-offloading node: its connectors for every direction and lifecycle, validation,
// clones, comparisons, the calls its dispatcher prints and its JSON form with the documents it refuses;
// and end to end, with the dispatcher registered here and callees written as malloc, memcpy and free, an
// array copied to the "device", doubled there and copied back.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/testing/offloading_node.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/transfer_program.h"
#include "krel/text/pretty_printer.h"

namespace krel::offloading::external_testing {
namespace {

using D = DataTransferDirection;
using L = BufferLifecycle;
using Names = std::vector<std::string>;

// One function with one empty block per instance, so a test that needs a clean graph makes a new
// Fixture. The builder owns the function and the block is a reference into it, so neither outlives
// the Fixture.
struct Fixture {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    // Initialised from builder, so builder has to stay declared above it: members are built in
    // declaration order.
    structured_control_flow::Block& block = builder.add_block(builder.subject().root());

    // The parameters stand in another order than the constructor's: here the index comes before
    // the callee, there the callee comes before the index. The defaults give two inputs, index 0
    // and callee dev, which the table in combinations() relies on.
    ExternalDataOffloadingNode& node(D direction, L lifecycle, const Names& given = {"a", "n"},
                                     std::uint64_t index = 0, const std::string& callee = "dev") {
        // The constructor itself may throw for a bad name or index, so a call of node() can fail
        // before there is a node to validate.
        return builder.add_library_node<ExternalDataOffloadingNode>(block, DebugInfo(), given, callee, index,
                                                                    direction, lifecycle);
    }
    std::size_t nodes() const {
        // Counted by walking the range. RefusedNodesAreNeverAdded and the reader's test compare
        // the result with 0 to show that a failed call left no node behind.
        std::size_t count = 0;
        for (const auto& node : block.dataflow().nodes()) {
            (void)node;
            ++count;
        }
        return count;
    }
};

// One row of the table: what a node built with inputs a and n and index 0 must have as connectors,
// what its validation says and what its dispatcher prints.
struct Combination {
    D direction;
    L lifecycle;
    Names outputs;
    Names inputs;
    // Empty when the node validates.
    const char* refusal;
    // The dispatcher's lines for callee dev, index 0 and the given inputs a and n.
    const char* calls;
};

// The nine pairs of three directions and three lifecycles. A copy in returns the device pointer as
// _ret and also takes it as an input. A copy out writes the given input that the index selects,
// here a, and takes the device pointer as _arg2, numbered after the two given inputs. Without a
// copy, alloc adds just the output _ret, free adds _ptr on both sides, and no change adds nothing.
std::vector<Combination> combinations() {
    const char* copy_in = "// External copy-in\n_ret = dev_in_0(a, n, _ret);\n";
    const char* copy_out = "// External copy-out\ndev_out_0(a, n, _arg2);\n";
    // Where a row has two calls, alloc stands before copy-in and free after copy-out, because the
    // copy needs the buffer to exist. A null calls means the combination is refused and nothing is
    // printed for comparison, while an empty text means the dispatcher has to print nothing.
    return {
        {D::H2D,
         L::ALLOC,
         {"_ret"},
         {"a", "n", "_ret"},
         "",
         "// External alloc\n_ret = dev_alloc_0(a, n);\n// External copy-in\n_ret = dev_in_0(a, n, _ret);\n"},
        {D::H2D, L::NO_CHANGE, {"_ret"}, {"a", "n", "_ret"}, "", copy_in},
        {D::H2D,
         L::FREE,
         {"_ret"},
         {"a", "n", "_ret"},
         "Combination copy-in and free is not allowed",
         nullptr},
        {D::D2H,
         L::ALLOC,
         {"a"},
         {"a", "n", "_arg2"},
         "Combination copy-out and alloc is not allowed",
         nullptr},
        {D::D2H, L::NO_CHANGE, {"a"}, {"a", "n", "_arg2"}, "", copy_out},
        {D::D2H,
         L::FREE,
         {"a"},
         {"a", "n", "_arg2"},
         "",
         "// External copy-out\ndev_out_0(a, n, _arg2);\n// External free\n_arg2 = dev_free_0(a, n, "
         "_arg2);\n"},
        {D::NONE, L::ALLOC, {"_ret"}, {"a", "n"}, "", "// External alloc\n_ret = dev_alloc_0(a, n);\n"},
        {D::NONE,
         L::FREE,
         {"_ptr"},
         {"a", "n", "_ptr"},
         "",
         "// External free\n_ptr = dev_free_0(a, n, _ptr);\n"},
        {D::NONE, L::NO_CHANGE, {}, {"a", "n"}, "", ""},
    };
}

// Runs the dispatcher on its own and returns the text of the main stream. The prefix goes to the
// language extension, from which it reaches the callee names.
std::string printed(const Function& function, const ExternalDataOffloadingNode& node,
                    const std::string& prefix, const data_flow::DataFlowGraph& graph) {
    codegen::CPPLanguageExtension language(function, prefix);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    codegen::CodeSnippetFactory snippets(nullptr);
    // Calls dispatch_code and not dispatch, so the expected texts hold the bare calls without a
    // scope around them.
    ExternalDataOffloadingNodeDispatcher(language, function, graph, node)
        .dispatch_code(main, globals, snippets);
    // The dispatcher declares no callee. Whoever compiles the generated source has to supply the
    // declarations, as the end-to-end test does with a header.
    EXPECT_EQ(globals.str(), "");
    return main.str();
}

// Turns a refusal into its message so that it can be compared as text. An empty result stands for
// an action that did not throw; something thrown that is no std::exception passes through to the
// test.
std::string what_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class ExternalOffloading : public ::testing::Test {
protected:
    // Runs before each test of this suite, so the same registrations are repeated within one
    // process.
    void SetUp() override {
        serializer::register_default_serializers();
        // written() uses the general IR writer, which is not handed a serializer for this node, so
        // the one for its code has to be registered beforehand.
        serializer::register_library_node_serializer<ExternalDataOffloadingNodeSerializer>(
            LibraryNodeType_External_Offloading);
    }
    // The node's object as the IR writer leaves it.
    static nlohmann::json written(const ExternalDataOffloadingNode& node) {
        nlohmann::json graph;
        // Writes the node's whole graph, because a node's object is made as part of its graph; the
        // loop then picks the entry by element id, which tells it from other nodes in the block.
        serializer::JSONSerializer().dataflow_to_json(graph, node.get_parent());
        for (const nlohmann::json& entry : graph.at("nodes")) {
            if (entry.at("element_id") == node.element_id()) {
                return entry;
            }
        }
        // A non-fatal failure, since the function must return a value. The null document returned
        // next makes a caller's at() throw, so the test does not go on with invented content.
        ADD_FAILURE() << "the node is not written";
        return {};
    }
};

TEST_F(ExternalOffloading, ConnectorsValidationCallsAndJsonForEveryCombination) {
    for (const Combination& c : combinations()) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.direction)) + " " +
                     std::to_string(static_cast<int>(c.lifecycle)));
        // A new block for each row; the node read back further down is added to this same block.
        Fixture f;
        ExternalDataOffloadingNode& node = f.node(c.direction, c.lifecycle);
        EXPECT_EQ(node.outputs(), c.outputs);
        EXPECT_EQ(node.inputs(), c.inputs);
        EXPECT_EQ(node.given_inputs(), (Names{"a", "n"}));
        // No size was passed, and the node reports that as a null expression. The JSON check below
        // expects the size key to be absent for the same reason.
        EXPECT_TRUE(node.size().is_null());
        EXPECT_TRUE(node.side_effect());
        EXPECT_TRUE(node.blocking());
        // The two forbidden combinations can be built and get their connectors; it is validation
        // that refuses them. That is why the connector checks above run for those rows too.
        const std::string refusal = what_of([&] { node.validate(f.builder.subject()); });
        EXPECT_EQ(refusal, *c.refusal == '\0' ? "" : std::string("ExternalDataOffloadingNode: ") + c.refusal);
        // Skips the two refused rows, but not the row without copy and lifecycle change, whose
        // expected text is empty and is compared.
        if (c.calls != nullptr) {
            EXPECT_EQ(printed(f.builder.subject(), node, "", f.block.dataflow()), c.calls);
        }

        // The clone is owned by this pointer and is not entered in the graph, although it gets the
        // vertex of the original. It is given element id 99 and must still compare equal, so
        // equality does not look at the id.
        const std::unique_ptr<data_flow::DataFlowNode> copy =
            node.clone(99, node.vertex(), f.block.dataflow());
        const auto& clone = dynamic_cast<const ExternalDataOffloadingNode&>(*copy);
        EXPECT_EQ(clone.inputs(), node.inputs());
        EXPECT_EQ(clone.outputs(), node.outputs());
        EXPECT_EQ(clone.element_id(), 99u);
        EXPECT_TRUE(clone.equal_with(node));

        const nlohmann::json j = written(node);
        // The given inputs alone are written, without the added _ret, _arg2 or _ptr. nlohmann
        // reads this list of two strings as an array.
        EXPECT_EQ(j.at("inputs"), (nlohmann::json{"a", "n"}));
        EXPECT_EQ(j.at("transfer_direction"), static_cast<int>(c.direction));
        EXPECT_EQ(j.at("buffer_lifecycle"), static_cast<int>(c.lifecycle));
        EXPECT_EQ(j.at("callee_name"), "dev");
        EXPECT_EQ(j.at("transfer_index"), 0);
        EXPECT_FALSE(j.contains("size"));
        // The reader adds the node to the block and returns a reference to it, so the block now
        // holds two equal nodes.
        auto& read = dynamic_cast<ExternalDataOffloadingNode&>(
            ExternalDataOffloadingNodeSerializer().deserialize(j, f.builder, f.block));
        // The document does not carry the added connectors, so these two checks show that the
        // reader derives them again from direction, lifecycle, index and inputs.
        EXPECT_EQ(read.inputs(), node.inputs());
        EXPECT_EQ(read.outputs(), node.outputs());
        EXPECT_EQ(read.transfer_direction(), c.direction);
        EXPECT_EQ(read.buffer_lifecycle(), c.lifecycle);
        EXPECT_EQ(read.callee_name(), "dev");
        // The document holds the id of the written node. The reader must give a new one, because
        // both nodes live in the same function here.
        EXPECT_NE(read.element_id(), node.element_id());
        EXPECT_TRUE(read.equal_with(node));
    }
}

TEST_F(ExternalOffloading, NamesTakeThePrefixAndTheIndex) {
    Fixture f;
    // Index 2 selects the third input, so the output is z, and the device pointer after three
    // inputs is _arg3. The printed name is put together as ext_, io, _out_ and 2.
    ExternalDataOffloadingNode& node = f.node(D::D2H, L::NO_CHANGE, {"x", "y", "z"}, 2, "io");
    EXPECT_EQ(node.outputs(), (Names{"z"}));
    EXPECT_EQ(printed(f.builder.subject(), node, "ext_", f.block.dataflow()),
              "// External copy-out\next_io_out_2(x, y, z, _arg3);\n");
    // With no inputs, index 0 is already out of range. Building and printing still work, because a
    // copy in does not look up the indexed input; the argument lists just shrink to nothing and to
    // _ret.
    ExternalDataOffloadingNode& bare = f.node(D::H2D, L::ALLOC, {}, 0);
    EXPECT_EQ(printed(f.builder.subject(), bare, "", f.block.dataflow()),
              "// External alloc\n_ret = dev_alloc_0();\n// External copy-in\n_ret = dev_in_0(_ret);\n");
    EXPECT_EQ(what_of([&] { bare.validate(f.builder.subject()); }),
              "ExternalDataOffloadingNode: Transfer index out of range");
    // Even a node that neither copies nor changes the buffer needs an index below the number of
    // its inputs: with one input, index 1 is refused.
    EXPECT_EQ(what_of([&] { f.node(D::NONE, L::NO_CHANGE, {"a"}, 1).validate(f.builder.subject()); }),
              "ExternalDataOffloadingNode: Transfer index out of range");
}

// Names and a copy out's index are checked while the node is built. Each case throws from the
// constructor, and the block must be as empty afterwards as before.
TEST_F(ExternalOffloading, RefusedNodesAreNeverAdded) {
    const struct {
        const char* name;
        std::function<void(Fixture&)> make;
        // Selects the expected exception type: std::out_of_range for the failed lookup of an
        // input, InvalidKRELException for a bad name.
        bool out_of_range;
    } cases[] = {
        {"a copy out of an input that is not there",
         [](Fixture& f) {
             // A copy out names its output after the indexed input, so index 2 of two inputs fails
             // during construction. For other directions the same mistake is left to validation,
             // as NamesTakeThePrefixAndTheIndex shows.
             f.node(D::D2H, L::FREE, {"a", "n"}, 2);
         },
         true},
        {"an empty callee", [](Fixture& f) { f.node(D::NONE, L::ALLOC, {"a"}, 0, ""); }, false},
        {"a callee with a space", [](Fixture& f) { f.node(D::NONE, L::ALLOC, {"a"}, 0, "a b"); }, false},
        {"a reserved callee", [](Fixture& f) { f.node(D::NONE, L::ALLOC, {"a"}, 0, "__tavio_x"); }, false},
        {"an input named _ret", [](Fixture& f) { f.node(D::NONE, L::ALLOC, {"_ret"}); }, false},
        {"an input named _ptr",
         [](Fixture& f) {
             // The bad name stands second, so a check of the first input alone would miss it.
             f.node(D::NONE, L::FREE, {"a", "_ptr"});
         },
         false},
        {"an input named _arg7", [](Fixture& f) { f.node(D::H2D, L::ALLOC, {"_arg7"}); }, false},
        {"an input that is no identifier", [](Fixture& f) { f.node(D::H2D, L::ALLOC, {"a-b"}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.out_of_range) {
            EXPECT_THROW(c.make(f), std::out_of_range);
        } else {
            EXPECT_THROW(c.make(f), InvalidKRELException);
        }
        EXPECT_EQ(f.nodes(), 0u);
    }
    Fixture f;
    // Counterpart of the _arg7 case: the reserved names are _arg followed by a number, so _arg
    // alone and _argument remain free for inputs.
    EXPECT_NO_THROW(f.node(D::H2D, L::ALLOC, {"_argument", "_arg"}));
}

// A copy in and a copy out cancel when callee and index agree. The partners here differ from out
// in one of the two, so each condition is tested by itself.
TEST_F(ExternalOffloading, TransfersCancelOnlyForOneCalleeAndOneDatum) {
    Fixture f;
    ExternalDataOffloadingNode& in = f.node(D::H2D, L::ALLOC, {"a", "n"}, 0);
    ExternalDataOffloadingNode& out = f.node(D::D2H, L::FREE, {"a", "n"}, 0);
    ExternalDataOffloadingNode& other_datum = f.node(D::D2H, L::FREE, {"a", "n"}, 1);
    ExternalDataOffloadingNode& other_callee = f.node(D::D2H, L::FREE, {"a", "n"}, 0, "host");
    EXPECT_TRUE(in.redundant_with(out));
    EXPECT_TRUE(out.redundant_with(in));
    EXPECT_FALSE(in.redundant_with(other_datum));
    EXPECT_FALSE(in.redundant_with(other_callee));
    // Builds a further node with the same values as out: equality is about the content, not the
    // object.
    EXPECT_TRUE(out.equal_with(f.node(D::D2H, L::FREE, {"a", "n"}, 0)));
    EXPECT_FALSE(out.equal_with(other_datum));
    EXPECT_FALSE(out.equal_with(other_callee));
    // The target is the kind of offloading, not the callee: dev and host count as the same target
    // although their transfers do not cancel.
    EXPECT_TRUE(in.is_same_target(other_callee));

    f.builder.add_container("dA", types::Pointer(types::Scalar(types::PrimitiveType::Double)));
    // Both foreign nodes are a copy out with free, the direction and lifecycle that would match
    // in. What keeps them apart from it is their node type.
    auto& cuda = f.builder.add_library_node<cuda::CUDADataOffloadingNode>(
        f.block, DebugInfo(), D::D2H, L::FREE, symbolic::Expression(), symbolic::zero());
    auto& test = f.builder.add_library_node<krel::testing::TestOffloadingNode>(
        f.block, DebugInfo(), D::D2H, L::FREE, symbolic::Expression());
    EXPECT_FALSE(in.is_same_target(cuda));
    EXPECT_FALSE(in.is_same_target(test));
    EXPECT_FALSE(in.redundant_with(cuda));
}

TEST_F(ExternalOffloading, TheReaderRefusesBadDocumentsAndAddsNothing) {
    Fixture source;
    // Index 1 is the last valid one for two inputs, so the case with index 2 below is the first
    // value past the end.
    const nlohmann::json good = written(source.node(D::D2H, L::FREE, {"a", "n"}, 1));
    // Pins the number behind D2H, which gives the case of 255 its point: -1 and 255 have the same
    // low eight bits, so a reader that narrowed the number before checking it would accept 255 as
    // a copy out.
    EXPECT_EQ(good.at("transfer_direction"), -1);
    // Copies the good document and replaces one value, so a refusal can be traced to that key. The
    // same holds for without, which removes one key.
    const auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json j = good;
        j[key] = std::move(value);
        return j;
    };
    const auto without = [&](const char* key) {
        nlohmann::json j = good;
        j.erase(key);
        return j;
    };
    const struct {
        const char* name;
        nlohmann::json document;
    } cases[] = {
        {"another code", with("code", "CUDAOffloading")},
        {"a direction of 255", with("transfer_direction", 255)},
        {"a direction of 1.5", with("transfer_direction", 1.5)},
        {"a lifecycle of 2", with("buffer_lifecycle", 2)},
        {"a negative index", with("transfer_index", -1)},
        {"an index of 0.5", with("transfer_index", 0.5)},
        {"an index as text", with("transfer_index", "1")},
        {"a callee as a number", with("callee_name", 3)},
        {"a callee with a space", with("callee_name", "a b")},
        {"a reserved callee", with("callee_name", "__tavio_x")},
        {"an input that is a number", with("inputs", nlohmann::json{"a", 1})},
        {"an index past the inputs of a copy out", with("transfer_index", 2)},
        {"no code", without("code")},
        {"no debug information", without("debug_info")},
        {"no inputs", without("inputs")},
        {"no callee", without("callee_name")},
        {"no index", without("transfer_index")},
        {"no direction", without("transfer_direction")},
        {"no lifecycle", without("buffer_lifecycle")},
        {"not an object", nlohmann::json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The failures come from different checks, JSON access and type among them, so the
        // exception type is left open here.
        EXPECT_ANY_THROW(ExternalDataOffloadingNodeSerializer().deserialize(c.document, f.builder, f.block));
        // The reader has to finish its checks before it touches the block, or a refused document
        // would leave a node behind.
        EXPECT_EQ(f.nodes(), 0u);
    }
    Fixture f;
    EXPECT_EQ(what_of([&] {
                  ExternalDataOffloadingNodeSerializer().deserialize(with("code", "X"), f.builder, f.block);
              }),
              "Invalid library node code");
    // The unchanged document is accepted, which shows that the refusals above come from the
    // changed key and not from the base document.
    EXPECT_NO_THROW(ExternalDataOffloadingNodeSerializer().deserialize(good, f.builder, f.block));
}

TEST_F(ExternalOffloading, TheTransferMinimisationLeavesExternalTransfersAlone) {
    // A copy in, a read on the device and a copy back, whose callees also take the device buffer as their
    // second argument. Read by the base's positions, the copy back's device pointer would be that second
    // input and the copy back would be stripped of its "host" input: nothing may be taken.
    const types::Scalar index(types::PrimitiveType::Int64);
    const types::Pointer reals{types::Scalar(types::PrimitiveType::Double)};
    Fixture f;
    f.builder.add_container("n", index, true);
    f.builder.add_container("A", reals, true);
    f.builder.add_container("dA", reals);
    f.builder.add_container("x", types::Scalar(types::PrimitiveType::Double));
    structured_control_flow::Sequence& root = f.builder.subject().root();
    // Adds one block with a transfer and its memlets. It serves both directions because it asks
    // the node for its connectors instead of naming them.
    const auto transfer = [&](D direction, L lifecycle) {
        structured_control_flow::Block& block = f.builder.add_block(root);
        auto& node = f.builder.add_library_node<ExternalDataOffloadingNode>(
            block, DebugInfo(), Names{"host", "buffer"}, "dev", 0, direction, lifecycle);
        f.builder.add_memlet(block, f.builder.add_access(block, "A"), "void", node, "host", {}, reals);
        f.builder.add_memlet(block, f.builder.add_access(block, "dA"), "void", node, "buffer", {}, reals);
        // The last input is the one the node added itself: _ret for the copy in, _arg2 for the
        // copy out. Thus dA feeds two inputs, this one and buffer.
        f.builder.add_memlet(block, f.builder.add_access(block, "dA"), "void", node, node.inputs().back(), {},
                             reals);
        // For the copy in the first output is _ret and goes to dA. For the copy out it is host,
        // the input at index 0, and goes to A.
        f.builder.add_memlet(block, node, node.output(0),
                             f.builder.add_access(block, node.output(0) == "host" ? "A" : "dA"), "void", {},
                             reals);
    };
    transfer(D::H2D, L::ALLOC);
    krel::testing::add_computation(f.builder, root, data_flow::TaskletCode::assign, "x", "", {{"dA", "0"}});
    transfer(D::D2H, L::FREE);
    ASSERT_NO_THROW(f.builder.subject().validate());
    const std::string before = krel::testing::transfers::document(f.builder.subject()).dump();
    analysis::AnalysisManager manager(f.builder.subject());
    // The pass reports no change, and the document comparison after it would also catch a change
    // that was made without being reported.
    EXPECT_FALSE(passes::DataTransferMinimizationPass().run(f.builder, manager, false));
    EXPECT_EQ(krel::testing::transfers::document(f.builder.subject()).dump(), before);
}

// The callees of "dev": declared and defined in a header that the generated source is compiled with.
constexpr const char* kCallees = R"(#include <cstdint>
#include <cstdlib>
#include <cstring>
static double* dev_alloc_0(double*, std::int64_t count) { return static_cast<double*>(std::malloc(8 * count)); }
static double* dev_in_0(double* host, std::int64_t count, double* device) {
    std::memcpy(device, host, 8 * count);
    return device;
}
static void dev_out_0(double* host, std::int64_t count, double* device) { std::memcpy(host, device, 8 * count); }
static double* dev_free_0(double*, std::int64_t, double* device) {
    std::free(device);
    return nullptr;
}
)";

TEST(ExternalOffloadingEndToEnd, AnArrayGoesToTheCalleesDeviceAndComesBack) {
    KREL_REQUIRE_BACKEND_COMPILER();
    // This test is outside the ExternalOffloading suite and its SetUp, and code generation finds
    // the node's dispatcher through the registry, so it is registered here.
    codegen::register_library_node_dispatcher<ExternalDataOffloadingNode,
                                              ExternalDataOffloadingNodeDispatcher>(
        LibraryNodeType_External_Offloading, data_flow::ImplementationType_NONE);
    const types::Scalar index(types::PrimitiveType::Int64);
    const types::Pointer reals{types::Scalar(types::PrimitiveType::Double)};
    builder::StructuredKRELBuilder builder("external_round_trip", FunctionType_CPU);
    builder.add_container("n", index, true);
    builder.add_container("A", reals, true);
    builder.add_container("dA", reals);
    builder.add_container("j", index);
    structured_control_flow::Sequence& root = builder.subject().root();
    // Wires the inputs shared by both transfers: the host array, the element count and, on the
    // last connector, the device pointer. In the copy in, the allocation assigns _ret before the
    // copy uses it.
    const auto given = [&](structured_control_flow::Block& block, ExternalDataOffloadingNode& node) {
        builder.add_memlet(block, builder.add_access(block, "A"), "void", node, "host", {}, reals);
        builder.add_memlet(block, builder.add_access(block, "n"), "void", node, "count", {}, index);
        builder.add_memlet(block, builder.add_access(block, "dA"), "void", node, node.inputs().back(), {},
                           reals);
    };
    structured_control_flow::Block& in = builder.add_block(root);
    auto& copy_in = builder.add_library_node<ExternalDataOffloadingNode>(
        in, DebugInfo(), Names{"host", "count"}, "dev", 0, D::H2D, L::ALLOC);
    given(in, copy_in);
    // Carries the pointer that the callees return into dA; the loop and the copy out find the
    // device buffer through it.
    builder.add_memlet(in, copy_in, "_ret", builder.add_access(in, "dA"), "void", {}, reals);
    const symbolic::Symbol j = symbolic::symbol("j");
    auto& loop = builder.add_for(root, j, symbolic::Lt(j, symbolic::symbol("n")), symbolic::zero(),
                                 symbolic::add(j, symbolic::one()));
    // Adds dA[j] to itself, so the doubling happens in the buffer and reaches A through the copy
    // out alone.
    krel::testing::add_computation(builder, loop.root(), data_flow::TaskletCode::fp_add, "dA", "j",
                                   {{"dA", "j"}, {"dA", "j"}});
    structured_control_flow::Block& out = builder.add_block(root);
    auto& copy_out = builder.add_library_node<ExternalDataOffloadingNode>(
        out, DebugInfo(), Names{"host", "count"}, "dev", 0, D::D2H, L::FREE);
    given(out, copy_out);
    builder.add_memlet(out, copy_out, "host", builder.add_access(out, "A"), "void", {}, reals);
    ASSERT_NO_THROW(builder.subject().validate());

    // Declared before library and therefore destroyed after it.
    const vexo::compile::testing::TempDir dir;
    const auto header = dir.path() / "callees.h";
    // The temporary stream is closed at the end of this statement, so the header is complete on
    // disk before the compiler reads it.
    std::ofstream(header) << kCallees;
    // The -include option places the header ahead of the generated source, which itself contains
    // no declarations of the callees.
    const codegen::testing::LoadedLibrary library(codegen::testing::build_library(
        builder.subject(), dir.path(), nullptr, nullptr, {"-include", header.string()}));
    // The signature follows the containers added as arguments, in their order: n, then A. dA and j
    // are not arguments and do not appear.
    auto* run = library.entry<void(std::int64_t, double*)>("external_round_trip");
    std::vector<double> data(37);
    std::vector<double> expected(data.size());
    for (std::size_t k = 0; k < data.size(); ++k) {
        // The values run from -3.0 to 15.0 in steps of 0.5. They and their doubles are exact in
        // binary, so the vectors can be compared without a tolerance.
        data[k] = 0.5 * static_cast<double>(k) - 3.0;
        expected[k] = 2 * data[k];
    }
    run(static_cast<std::int64_t>(data.size()), data.data());
    EXPECT_EQ(data, expected);
}

}  // namespace
}  // namespace krel::offloading::external_testing
