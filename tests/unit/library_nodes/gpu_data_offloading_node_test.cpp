// The CUDA and ROCm data-offloading nodes: one table over the nine directions and lifecycles for both
// classes (validation, connectors, the host statements each dispatcher prints, the ROCm record), the
// comparisons the transfer passes ask for, substitution and symbols, the JSON form with every refusal of
// its reader leaving the block and the element counter as they were, and the device compiles of a
// program holding every printable combination.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/offloading_node.h"
#include "krel/text/pretty_printer.h"

namespace krel::offloading::gpu_offloading_test {
namespace {

using D = DataTransferDirection;
using L = BufferLifecycle;
using symbolic::parse;

const types::Scalar kInt64(types::PrimitiveType::Int64);
const types::Scalar kDouble(types::PrimitiveType::Double);
// Built from kDouble, so it has to stay below it: objects with static storage in one source file
// are initialised in the order they are defined.
const types::Pointer kDoublePointer(kDouble);

// The combinations that validation accepts.
const std::vector<std::pair<D, L>> kPrintable{{D::H2D, L::ALLOC},     {D::H2D, L::NO_CHANGE},
                                              {D::D2H, L::NO_CHANGE}, {D::D2H, L::FREE},
                                              {D::NONE, L::ALLOC},    {D::NONE, L::FREE}};

// The dispatcher and serializer registries are shared by the whole process, so a test that prints
// or reads a node calls this before its first lookup. Several tests call it in one run, so
// registering the same entries again has to be harmless.
void register_gpu_offloading_nodes() {
    codegen::register_default_dispatchers();
    serializer::register_default_serializers();
    cuda::register_cuda_offloading_node();
    rocm::register_rocm_offloading_node();
}

// What differs between the two targets, as the tests see it.
struct Target {
    // The class name, which opens each validation message and is also what class_name() returns.
    const char* name;
    // Hides the class, a template argument of add_library_node, behind one signature, so that a
    // loop over the targets can create either kind at run time.
    std::function<GPUDataOffloadingNode&(builder::StructuredKRELBuilder&, structured_control_flow::Block&, D,
                                         L, symbolic::Expression, symbolic::Expression)>
        add;
    // The library node code: the value of "code" in the JSON form and the key that finds the
    // serializer.
    std::string code;
    // The prefix of the runtime's calls and constants. It replaces "@" in the expected statements,
    // and the tests branch on it where the targets differ.
    std::string api;
};

// The order matters: the comparison test takes index 0 as the CUDA target and index 1 as the ROCm
// one.
const std::vector<Target>& targets() {
    static const std::vector<Target> both{
        {"CUDADataOffloadingNode",
         [](builder::StructuredKRELBuilder& b, structured_control_flow::Block& block, D d, L l,
            symbolic::Expression size, symbolic::Expression device) -> GPUDataOffloadingNode& {
             return b.add_library_node<cuda::CUDADataOffloadingNode>(block, DebugInfo(), d, l, size, device);
         },
         "CUDAOffloading", "cuda"},
        {"ROCMDataOffloadingNode",
         [](builder::StructuredKRELBuilder& b, structured_control_flow::Block& block, D d, L l,
            symbolic::Expression size, symbolic::Expression device) -> GPUDataOffloadingNode& {
             return b.add_library_node<rocm::ROCMDataOffloadingNode>(block, DebugInfo(), d, l, size, device);
         },
         "ROCMOffloading", "hip"},
    };
    return both;
}

// f(N, M: int64, A: double*) with the device pointer dA and the host pointer err, and one block.
struct OffloadFunction {
    OffloadFunction() : builder("f", FunctionType_CPU) {
        builder.add_container("N", kInt64, true);
        builder.add_container("M", kInt64, true);
        builder.add_container("A", kDoublePointer, true);
        builder.add_container("err", kDoublePointer, true);
        builder.add_container("dA", kDoublePointer);
        // Points into the function held by `builder`, so it is set here, once the builder exists,
        // and is good only as long as this object lives.
        block = &builder.add_block(builder.subject().root());
    }
    StructuredKREL& function() { return builder.subject(); }
    // Counts access nodes as well as library nodes, so 0 means that not even a stray access node
    // was left behind.
    std::size_t node_count() const { return block->dataflow().nodes().size(); }

    // A node with its memlets, as the Python adders wire it: `host` to "_hst", dA to and from "_dev".
    GPUDataOffloadingNode& add(const Target& target, D direction, L lifecycle,
                               const std::string& size = "8*N", const std::string& device = "0",
                               const std::string& host = "A") {
        // An empty text becomes a null expression, which differs from the expression 0: a null
        // size means "no size given", while a null device id is later read as device 0.
        GPUDataOffloadingNode& node = target.add(builder, *block, direction, lifecycle,
                                                 size.empty() ? symbolic::Expression() : parse(size),
                                                 device.empty() ? symbolic::Expression() : parse(device));
        // The node's own connector list drives the wiring, so a case need not say what to connect.
        // H2D with ALLOC has the input "_hst" and the output "_dev", giving A -> node -> dA; D2H
        // with FREE has two inputs, giving A -> node and dA -> node. Each connector gets an access
        // node of its own.
        for (const std::string& input : node.inputs()) {
            builder.add_computational_memlet(*block,
                                             builder.add_access(*block, input == "_hst" ? host : "dA"), node,
                                             input, {}, kDoublePointer);
        }
        // No name check is needed here: "_dev" is the one output a node of these classes has in
        // any combination, so the destination is dA.
        for (const std::string& output : node.outputs()) {
            builder.add_computational_memlet(*block, node, output, builder.add_access(*block, "dA"), {},
                                             kDoublePointer);
        }
        return node;
    }

    builder::StructuredKRELBuilder builder;
    // The block that add() fills. It may be pointed at another block between calls, as the device
    // compile does to give each node its own.
    structured_control_flow::Block* block;
};

// Turns the outcome of validation into text that can be compared exactly: the message of a
// refusal, or "" for an accepted node. An exception of another type is not caught and fails the
// test.
std::string validation_of(const Function& function, const GPUDataOffloadingNode& node) {
    try {
        node.validate(function);
    } catch (const InvalidKRELException& e) {
        return e.what();
    }
    return "";
}

// Keeps the order of its input, so comparing the result checks the order of the connectors too:
// {"_hst", "_dev"} gives "_hst,_dev", and an empty list gives "".
std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& t : texts) {
        text += (text.empty() ? "" : ",") + t;
    }
    return text;
}

// What one dispatch yields: the text of the node's block, and the global snippets it asked for,
// one entry each.
struct Printed {
    std::string main;
    std::vector<std::string> globals;
};

// Goes through the registry as code generation would, so the nodes must be registered first. The
// key joins the node's code with its implementation type. The globals returned are those collected
// by the snippet factory, not the text of the `globals` printer.
Printed print(const Function& function, const GPUDataOffloadingNode& node) {
    codegen::CPPLanguageExtension extension(function, "");
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(node.code().value(), node.implementation_type().value()));
    codegen::CodeSnippetFactory snippets(nullptr);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    factory(extension, function, node.get_parent(), node)->dispatch(main, globals, snippets);
    return {main.str(), {snippets.globals_snippets().begin(), snippets.globals_snippets().end()}};
}

// Each call statement followed by its check, inside the base's braces.
std::string block_of(const std::vector<std::string>& statements, const std::string& api) {
    // The label cannot be made by upper-casing the API name: the calls start with "hip", but the
    // message says "ROCM".
    const std::string label = api == "cuda" ? "CUDA" : "ROCM";
    std::string text = "{\n";
    for (const std::string& statement : statements) {
        text += "    " + statement + "\n";
        // rfind with position 0 is a "starts with" test. Only statements that assign the error
        // variable are followed by a check; the declaration "cudaError_t __tavio_err;" merely
        // contains the name, and "dA = _dev;" makes no call, so both stay bare.
        if (statement.rfind("__tavio_err = ", 0) == 0) {
            text += "    if (__tavio_err != " + api + "Success) {\n        fprintf(stderr, \"" + label +
                    " error: %s File: %s, Line: %d\\n\", " + api +
                    "GetErrorString(__tavio_err), __FILE__, __LINE__);\n        exit(EXIT_FAILURE);\n    }\n";
        }
    }
    return text + "}\n";
}

// Building a node and validating it are separate steps, so a forbidden combination can still be
// created. That is why the connectors are checked for all nine rows, and the printed text only for
// the accepted ones.
TEST(GPUDataOffloadingNode, EveryDirectionAndLifecycleOfBothTargets) {
    register_gpu_offloading_nodes();
    struct Case {
        D direction;
        L lifecycle;
        const char* refusal;  // after "<class>: "; null when valid
        const char* inputs;
        const char* outputs;
        // The statements between the braces; "@" stands for the API ("cuda", "hip"). The host pointer
        // reaching "_hst" is A, the device pointer reaching "_dev" dA, the size 8*N.
        std::vector<std::string> statements;
    };
    const std::string in = "(reinterpret_cast<double *>(A))";
    const std::string dev = "(reinterpret_cast<double *>(dA))";
    // Two rules run through the rows. "_hst" is an input whenever there is a transfer, even for
    // D2H, because the node reads the pointer and writes the memory behind it. "_dev" is an output
    // exactly when the lifecycle is ALLOC, since only then does dA get a new value. The order of
    // statements counts as well: allocate before copying in, copy out before freeing, and store
    // the local _dev into dA last.
    const std::vector<Case> cases{
        {D::H2D,
         L::ALLOC,
         nullptr,
         "_hst",
         "_dev",
         {"@Error_t __tavio_err;", "double *_dev;", "__tavio_err = @Malloc(&_dev, 8*N);",
          "__tavio_err = @Memcpy(_dev, " + in + ", 8*N, @MemcpyHostToDevice);", "dA = _dev;"}},
        {D::H2D,
         L::NO_CHANGE,
         nullptr,
         "_hst,_dev",
         "",
         {"@Error_t __tavio_err;",
          "__tavio_err = @Memcpy(" + dev + ", " + in + ", 8*N, @MemcpyHostToDevice);"}},
        {D::H2D, L::FREE, "Combination copy-in and free is not allowed", "_hst,_dev", "", {}},
        {D::D2H, L::ALLOC, "Combination copy-out and alloc is not allowed", "_hst,_dev", "_dev", {}},
        {D::D2H,
         L::NO_CHANGE,
         nullptr,
         "_hst,_dev",
         "",
         {"@Error_t __tavio_err;",
          "__tavio_err = @Memcpy(" + in + ", " + dev + ", 8*N, @MemcpyDeviceToHost);"}},
        {D::D2H,
         L::FREE,
         nullptr,
         "_hst,_dev",
         "",
         {"@Error_t __tavio_err;",
          "__tavio_err = @Memcpy(" + in + ", " + dev + ", 8*N, @MemcpyDeviceToHost);",
          "__tavio_err = @Free(" + dev + ");"}},
        {D::NONE,
         L::ALLOC,
         nullptr,
         "",
         "_dev",
         {"@Error_t __tavio_err;", "double *_dev;", "__tavio_err = @Malloc(&_dev, 8*N);", "dA = _dev;"}},
        {D::NONE, L::NO_CHANGE, "Combination no transfer and no lifecycle change is not allowed", "", "", {}},
        {D::NONE,
         L::FREE,
         nullptr,
         "_dev",
         "",
         {"@Error_t __tavio_err;", "__tavio_err = @Free(" + dev + ");"}},
    };
    for (const Target& target : targets()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target.name) + " " + std::to_string(static_cast<int>(c.direction)) +
                         " " + std::to_string(static_cast<int>(c.lifecycle)));
            // A fresh function for each row, so that nodes and element ids of earlier rows cannot
            // influence this one.
            OffloadFunction f;
            const GPUDataOffloadingNode& node = f.add(target, c.direction, c.lifecycle);
            // The whole message is compared, class name included, for example
            // "CUDADataOffloadingNode: Combination copy-in and free is not allowed".
            EXPECT_EQ(validation_of(f.function(), node),
                      c.refusal == nullptr ? "" : std::string(target.name) + ": " + c.refusal);
            EXPECT_EQ(joined(node.inputs()), c.inputs);
            EXPECT_EQ(joined(node.outputs()), c.outputs);
            EXPECT_TRUE(node.blocking());
            if (c.refusal != nullptr) {
                continue;
            }
            std::vector<std::string> statements;
            // Taken by value, so the replacement leaves the table intact for the second target.
            // The search restarts after each replacement and ends because neither "cuda" nor "hip"
            // contains "@". A copy holds two of them: "@Memcpy(..., @MemcpyHostToDevice)" becomes
            // "cudaMemcpy(..., cudaMemcpyHostToDevice)".
            for (std::string statement : c.statements) {
                for (std::size_t at = statement.find('@'); at != std::string::npos;
                     at = statement.find('@')) {
                    statement.replace(at, 1, target.api);
                }
                statements.push_back(statement);
            }
            // The debug switches add nothing to a transfer: every call is checked either way.
            for (const char* debug : {"0", "1"}) {
                const vexo::compile::testing::ScopedEnv cuda_debug("VEXO_CUDA_DEBUG", debug);
                const vexo::compile::testing::ScopedEnv rocm_debug("VEXO_ROCM_DEBUG", debug);
                const Printed printed = print(f.function(), node);
                EXPECT_EQ(printed.main, block_of(statements, target.api));
                // The ROCm node has to ask for its runtime header itself, while the CUDA node asks
                // for no global snippet at all.
                EXPECT_EQ(printed.globals, target.api == "hip"
                                               ? std::vector<std::string>{"#include <hip/hip_runtime.h>"}
                                               : std::vector<std::string>{});
            }
            // The ROCm record (the CUDA one follows the same rule).
            if (target.api == "hip") {
                // The dispatcher is built directly here rather than through the registry, because
                // the record is read from it without printing anything.
                codegen::CPPLanguageExtension extension(f.function(), "");
                const rocm::ROCMDataOffloadingNodeDispatcher dispatcher(extension, f.function(),
                                                                        node.get_parent(), node);
                const codegen::InstrumentationInfo info = dispatcher.instrumentation_info();
                EXPECT_EQ(info.element_desc(), "library_node:::ROCMOffloading");
                EXPECT_EQ(info.element_id(), node.element_id());
                EXPECT_EQ(info.target_type(), rocm::TargetType_ROCM);
                EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::NONE);
                EXPECT_EQ(info.loop_info(), analysis::LoopInfo());
                using Metrics = std::unordered_map<std::string, std::string>;
                // The metric is the text of the size expression, not a number, as N is unknown
                // until the program runs. An allocation or a free alone moves no bytes and so has
                // no metric.
                const Metrics copies{{"pcie_bytes", "8*N"}};
                EXPECT_EQ(info.metrics(), node.has_transfer() ? copies : Metrics{});
            }
        }
    }
}

TEST(GPUDataOffloadingNode, ValidationRefusesWhatHostCodeCannotTake) {
    // An empty size or device means that none was given. A size is needed by whatever allocates or
    // copies, so D2H with FREE needs one for its copy, while NONE with FREE does not. Q is refused
    // because the function has no container of that name; N and M are containers and may be
    // multiplied. The device N is refused although it could be 0 at run time, since the id has to
    // be known to be 0.
    const struct {
        const char* name;
        D direction;
        L lifecycle;
        const char* size;
        const char* device;
        const char* refusal;  // after "<class>: "; null when valid
    } cases[] = {
        {"an allocation without size", D::NONE, L::ALLOC, "", "0", "size required"},
        {"a copy-in without size", D::H2D, L::NO_CHANGE, "", "0", "size required"},
        {"a copy-out without size", D::D2H, L::FREE, "", "0", "size required"},
        {"a free alone without size", D::NONE, L::FREE, "", "0", nullptr},
        {"a size over no container", D::H2D, L::ALLOC, "8*Q", "0", "size names no container: Q"},
        {"a size over containers", D::H2D, L::ALLOC, "8*N*M", "0", nullptr},
        {"device 1", D::H2D, L::ALLOC, "8*N", "1", "only device 0 is supported"},
        {"a symbolic device", D::H2D, L::ALLOC, "8*N", "N", "only device 0 is supported"},
        {"no device id, taken as 0", D::H2D, L::ALLOC, "8*N", "", nullptr},
    };
    for (const Target& target : targets()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(target.name) + ": " + c.name);
            OffloadFunction f;
            const GPUDataOffloadingNode& node = f.add(target, c.direction, c.lifecycle, c.size, c.device);
            EXPECT_EQ(validation_of(f.function(), node),
                      c.refusal == nullptr ? "" : std::string(target.name) + ": " + c.refusal);
            // A missing device id is already replaced in the node itself: the accessor gives 0,
            // never null, so callers need no null check.
            if (std::string(c.device).empty()) {
                EXPECT_TRUE(symbolic::eq(node.device_id(), symbolic::zero()));
            }
        }
    }
}

TEST(GPUDataOffloadingNode, ComparisonsPairMirrorsOnOneDevice) {
    struct Case {
        D direction;
        L lifecycle;
        D other_direction;
        L other_lifecycle;
        const char* sizes;    // this node's, the other's ("" for none)
        const char* devices;  // this node's, the other's
        bool equal;
        bool redundant;
    };
    // Equality needs the same direction, lifecycle, size and device; two missing sizes count as
    // the same, one missing size does not. Redundancy needs the opposite: a mirrored direction and
    // lifecycle (H2D with D2H, ALLOC with FREE), still with equal size and device. So no pair is
    // both, and "N N" on devices "0 1" is neither.
    const std::vector<Case> cases{
        {D::H2D, L::ALLOC, D::D2H, L::FREE, "N N", "0 0", false, true},
        {D::H2D, L::ALLOC, D::D2H, L::FREE, "N N", "0 1", false, false},
        {D::H2D, L::ALLOC, D::D2H, L::FREE, "N -", "0 0", false, false},
        {D::H2D, L::ALLOC, D::H2D, L::ALLOC, "N N", "0 0", true, false},
        {D::H2D, L::ALLOC, D::H2D, L::ALLOC, "N N", "0 1", false, false},
        {D::H2D, L::ALLOC, D::H2D, L::ALLOC, "N -", "0 0", false, false},
        {D::H2D, L::ALLOC, D::H2D, L::ALLOC, "- -", "0 0", true, false},
        {D::H2D, L::NO_CHANGE, D::D2H, L::NO_CHANGE, "N N", "0 0", false, true},
        {D::NONE, L::ALLOC, D::NONE, L::FREE, "N N", "0 0", false, true},
    };
    // Each entry takes one character on either side of a space, read at positions 0 and 2, so a
    // missing size needs the placeholder "-", which becomes the empty text add() expects.
    const auto size_of = [](const std::string& text) {
        return text == "-" ? "" : text;
    };
    for (const Target& target : targets()) {
        for (const Case& c : cases) {
            const std::string sizes = c.sizes;
            const std::string devices = c.devices;
            SCOPED_TRACE(std::string(target.name) + " sizes " + sizes + " devices " + devices);
            OffloadFunction f;
            const GPUDataOffloadingNode& node =
                f.add(target, c.direction, c.lifecycle, size_of(sizes.substr(0, 1)), devices.substr(0, 1));
            const GPUDataOffloadingNode& other = f.add(target, c.other_direction, c.other_lifecycle,
                                                       size_of(sizes.substr(2, 1)), devices.substr(2, 1));
            // Both relations are asked from either side, because a pass may meet the two nodes in
            // either order.
            EXPECT_EQ(node.equal_with(other), c.equal);
            EXPECT_EQ(other.equal_with(node), c.equal);
            EXPECT_EQ(node.redundant_with(other), c.redundant);
            EXPECT_EQ(other.redundant_with(node), c.redundant);
            // Holds for every row, those with different devices or sizes included: the question is
            // which kind of target the nodes serve, not which device.
            EXPECT_TRUE(node.is_same_target(other));
        }
    }
    // Another target: another code, so neither equal nor redundant, and not the same target.
    OffloadFunction f;
    const GPUDataOffloadingNode& cuda_node = f.add(targets()[0], D::H2D, L::ALLOC);
    const GPUDataOffloadingNode& rocm_node = f.add(targets()[1], D::H2D, L::ALLOC);
    // On the same target this node would be redundant with cuda_node, as the first row of the
    // table shows, so the refusal below can come only from the differing target.
    const GPUDataOffloadingNode& rocm_mirror = f.add(targets()[1], D::D2H, L::FREE);
    // Same direction, lifecycle and size as cuda_node, so that only the kind of node tells them
    // apart.
    auto& test_node = f.builder.add_library_node<krel::testing::TestOffloadingNode>(
        *f.block, DebugInfo(), D::H2D, L::ALLOC, parse("8*N"));
    EXPECT_FALSE(cuda_node.equal_with(rocm_node));
    EXPECT_FALSE(cuda_node.redundant_with(rocm_mirror));
    EXPECT_FALSE(cuda_node.is_same_target(rocm_node));
    EXPECT_FALSE(rocm_node.is_same_target(cuda_node));
    EXPECT_FALSE(cuda_node.is_same_target(test_node));
    EXPECT_FALSE(cuda_node.equal_with(test_node));
}

// Reduces symbols to their names in a sorted set, so the comparison depends neither on the order
// of the symbol set nor on symbol identity.
std::set<std::string> names(const symbolic::SymbolSet& symbols) {
    std::set<std::string> result;
    for (const symbolic::Symbol& symbol : symbols) {
        result.insert(symbol->get_name());
    }
    return result;
}

TEST(GPUDataOffloadingNode, SubstitutionSymbolsAndClones) {
    for (const Target& target : targets()) {
        SCOPED_TRACE(target.name);
        OffloadFunction f;
        // The device is symbolic so that one substitution must reach both expressions. Validation
        // would refuse such a device, and this test does not validate.
        GPUDataOffloadingNode& node = f.add(target, D::H2D, L::ALLOC, "8*N", "N");
        EXPECT_EQ(names(node.symbols()), (std::set<std::string>{"N"}));
        // With N replaced by 2*M, the size 8*N becomes 8*(2*M) = 16*M and the device id N becomes
        // 2*M. N must then be gone from the symbols, which would fail if either expression had
        // been missed.
        node.replace(parse("N"), parse("2*M"));
        EXPECT_TRUE(symbolic::eq(node.size(), parse("16*M")));
        EXPECT_TRUE(symbolic::eq(node.device_id(), parse("2*M")));
        EXPECT_EQ(names(node.symbols()), (std::set<std::string>{"M"}));
        // K is no container of the function, yet it is reported: symbols() reads the expressions
        // and does not look names up.
        EXPECT_EQ(names(f.add(target, D::H2D, L::ALLOC, "K", "0").symbols()), (std::set<std::string>{"K"}));
        // A null size has to be skipped when symbols are collected, and the constant device 0 adds
        // none.
        EXPECT_TRUE(f.add(target, D::NONE, L::FREE, "", "0").symbols().empty());

        // Cloned after the substitution, so the copy must carry the current expressions. Its
        // element id is the one passed in, not the id of the original.
        const auto copy = node.clone(99, nullptr, f.block->dataflow());
        const auto& cloned = dynamic_cast<const GPUDataOffloadingNode&>(*copy);
        EXPECT_EQ(cloned.element_id(), 99u);
        EXPECT_EQ(std::string(cloned.class_name()), target.name);
        EXPECT_TRUE(cloned.equal_with(node));
        EXPECT_TRUE(symbolic::eq(cloned.device_id(), node.device_id()));
    }
}

class GPUOffloadingJson : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the serializers looked up by code are there
    // whichever test runs first.
    void SetUp() override { register_gpu_offloading_nodes(); }
};

TEST_F(GPUOffloadingJson, EveryAcceptedCombinationReadsBackWithItsId) {
    for (const Target& target : targets()) {
        for (const auto& [direction, lifecycle] : kPrintable) {
            // The empty size is tried with every combination, even those that validation refuses
            // with "size required": writing and reading must keep a missing size as missing and
            // not reject it.
            for (const std::string size : {"8*N", ""}) {
                SCOPED_TRACE(std::string(target.name) + " " + std::to_string(static_cast<int>(direction)) +
                             " " + std::to_string(static_cast<int>(lifecycle)) + " size '" + size + "'");
                OffloadFunction f;
                const GPUDataOffloadingNode& node = f.add(target, direction, lifecycle, size);
                nlohmann::json written;
                serializer::JSONSerializer().dataflow_to_json(written, f.block->dataflow());
                // Index 0 is the library node because add() creates it before its access nodes.
                const nlohmann::json& object = written["nodes"][0];
                EXPECT_EQ(object["code"], target.code);
                EXPECT_EQ(object["device_id"], "0");
                EXPECT_EQ(object["transfer_direction"], static_cast<int>(direction));
                EXPECT_EQ(object["buffer_lifecycle"], static_cast<int>(lifecycle));
                // A missing size leaves the key out altogether instead of writing null.
                EXPECT_EQ(object.contains("size"), !size.empty());
                // The block is read into a second function with the same containers, since the
                // access nodes in the JSON refer to A and dA by name.
                OffloadFunction g;
                serializer::JSONSerializer().json_to_dataflow(written, g.builder, *g.block);
                // Found by type, not by position, as the block also holds the access nodes that
                // were read. The ASSERT below stops the test before a null pointer could be used.
                const GPUDataOffloadingNode* read = nullptr;
                for (const auto& candidate : g.block->dataflow().nodes()) {
                    if (const auto* found = dynamic_cast<const GPUDataOffloadingNode*>(&candidate)) {
                        read = found;
                    }
                }
                ASSERT_NE(read, nullptr);
                EXPECT_EQ(read->element_id(), node.element_id());
                EXPECT_TRUE(read->equal_with(node));
                EXPECT_TRUE(read->is_same_target(node));
            }
        }
    }
}

// Reads `j` into a fresh function and expects a refusal holding `message`, with nothing added to the
// block and no element id taken.
void expect_read_refused(const Target& target, const nlohmann::json& j, const std::string& message) {
    OffloadFunction f;
    // Taken after the fixture is set up and before the read, so any element id used up by a
    // refused read shows as a difference.
    const std::size_t counter = f.function().element_counter();
    const auto serializer =
        serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(target.code)();
    try {
        serializer->deserialize(j, f.builder, *f.block);
        // Reached only when the read did not throw. ADD_FAILURE does not leave the function, so
        // the two checks at the end still run.
        ADD_FAILURE() << "read " << j.dump();
    } catch (const std::exception& e) {
        // An empty `message` is found in any text, so such a case asks only that something is
        // thrown. The device id "0+" uses this, leaving the wording of the parser open.
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.node_count(), 0u);
    EXPECT_EQ(f.function().element_counter(), counter);
}

TEST_F(GPUOffloadingJson, RefusalsNameTheKeyAndAddNothing) {
    // Each row changes one key of an otherwise good object. The boolean and the string "1" are
    // there because both could be converted to a number, and the reader must insist on a real one.
    // An unknown container in the size is refused during reading, with the same words validation
    // uses.
    const struct {
        const char* name;
        const char* key;
        nlohmann::json value;  // null: the key is removed
        const char* message;
    } cases[] = {
        {"a direction of 255", "transfer_direction", 255, "\"transfer_direction\" is out of range"},
        {"a direction as a boolean", "transfer_direction", true, "\"transfer_direction\""},
        {"a direction as a string", "transfer_direction", "1", "\"transfer_direction\""},
        {"no lifecycle", "buffer_lifecycle", nullptr, "missing key \"buffer_lifecycle\""},
        {"a device id as a number", "device_id", 7, "\"device_id\" must be a string"},
        {"a device id that does not parse", "device_id", "0+", ""},
        {"no device id", "device_id", nullptr, "missing key \"device_id\""},
        {"a size over no container", "size", "8*Q", "size names no container: Q"},
    };
    for (const Target& target : targets()) {
        const nlohmann::json good = {
            {"code", target.code}, {"element_id", 7},         {"debug_info", {{"has", false}}},
            {"size", "8*N"},       {"transfer_direction", 1}, {"buffer_lifecycle", 1},
            {"device_id", "0"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(target.name) + ": " + c.name);
            nlohmann::json j = good;
            // Null means "remove the key" in this table, so a key whose value is null cannot be
            // expressed here; the null size is tested separately below.
            if (c.value.is_null()) {
                j.erase(c.key);
            } else {
                j[c.key] = c.value;
            }
            expect_read_refused(target, j, c.message);
        }
        // The other target's code.
        nlohmann::json other = good;
        // The serializer is still fetched under the target's own code, so it is the reader itself
        // that has to notice the mismatch.
        other["code"] = target.code == "CUDAOffloading" ? "ROCMOffloading" : "CUDAOffloading";
        expect_read_refused(target, other, "Invalid library node code");
        // A null size is no size, as a missing one.
        nlohmann::json unsized = good;
        unsized["size"] = nullptr;
        OffloadFunction f;
        // The serializer is a temporary that is gone after this statement. The reference stays
        // usable because the node belongs to the block of `f`.
        const auto& read =
            dynamic_cast<const GPUDataOffloadingNode&>(serializer::LibraryNodeSerializerRegistry::instance()
                                                           .get_library_node_serializer(target.code)()
                                                           ->deserialize(unsized, f.builder, *f.block));
        EXPECT_TRUE(read.size().is_null());
    }
}

// Every printable combination of one target, over the host container "err" and the device pointer dA,
// compiled by the target's own compiler.
TEST(GPUDataOffloadingNode, DeviceCompileEveryTransferPassesNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    register_gpu_offloading_nodes();
    // Both targets write their sources here, so the directory has to outlive the loop.
    const vexo::compile::testing::TempDir dir;
    for (const Target& target : targets()) {
        OffloadFunction f;
        for (const auto& [direction, lifecycle] : kPrintable) {
            // Each combination gets its own block, which keeps the six nodes in a fixed order in
            // one program. The block made by the constructor stays empty.
            f.block = &f.builder.add_block(f.builder.subject().root());
            f.add(target, direction, lifecycle, "8*N", "0", "err");
        }
        // Validates the whole function before printing, so a badly wired node shows up here and
        // not as a compiler error in generated code.
        f.function().validate();
        const std::filesystem::path source =
            codegen::testing::write_generated_sources(f.function(), dir.path(), target.api);
        if (target.api == "cuda") {
            codegen::testing::device_compile_cuda(source);
        } else {
            codegen::testing::device_compile_hip(source);
        }
    }
}

}  // namespace
}  // namespace krel::offloading::gpu_offloading_test
