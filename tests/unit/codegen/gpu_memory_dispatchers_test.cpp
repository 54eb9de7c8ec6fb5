// The CUDA and HIP memcpy and memset dispatchers: the exact statements of each, and end to end one
// generated library that holds every dispatcher of both targets with byte counts 0, 1, 1000 and a
// symbolic one, built as plain C++ against the GPU host stand-in and run on arrays, compared with copies
// and fills made here. The containers bear the names the dispatchers' own locals used to have, so a
// shadowed container would be read uninitialised. The same program is compiled once by nvcc and once by
// hipcc (DeviceCompile); nothing runs on a device.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../compile/compile_fixture.h"
#include "dispatch_fixture.h"
#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_memory_dispatchers.h"
#include "krel/targets/rocm/rocm_memory_dispatchers.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen::gpu_memory_dispatchers_test {
namespace {

namespace fs = std::filesystem;
namespace df = data_flow;
using krel::testing::LoadedLibrary;

const types::Scalar kByte(types::PrimitiveType::UInt8);
const types::Pointer kBytes(kByte);
const types::Pointer kByteArrays(static_cast<const types::IType&>(kBytes));
const types::Scalar kInt64(types::PrimitiveType::Int64);

constexpr std::size_t kCapacity = 1000;
constexpr std::size_t kGuard = 16;
constexpr std::int64_t kSymbolicCount = 700;
constexpr std::uint8_t kSentinel = 0xAB;

void register_gpu_memory_dispatchers() {
    cuda::register_cuda_memory_dispatchers();
    rocm::register_rocm_memory_dispatchers();
}

// One node of the program: a copy from "d_ptr_in" (from "d_dev_in" without transfers) or a fill, into
// d_ptr[k].
struct MemoryCase {
    bool copy;
    const StringEnum* implementation;
    std::string count;  // bytes: an integer or the count argument of the node's target
    int value;
};

bool is_cuda(const MemoryCase& c) {
    return c.implementation->value().rfind("CUDA", 0) == 0;
}

// Whether the node copies through buffers of its own; without, its pointers are device memory.
bool is_staged(const MemoryCase& c) {
    return c.implementation->value().find("WithTransfers") != std::string::npos;
}

// Every dispatcher with every count, CUDA first; fills alternate 0 and 255.
std::vector<MemoryCase> every_case(bool cuda, bool hip) {
    std::vector<MemoryCase> cases;
    const std::vector<const StringEnum*> implementations{
        &cuda::ImplementationType_CUDAWithTransfers, &cuda::ImplementationType_CUDAWithoutTransfers,
        &rocm::ImplementationType_ROCMWithTransfers, &rocm::ImplementationType_ROCMWithoutTransfers};
    for (const StringEnum* implementation : implementations) {
        const bool of_cuda = implementation->value().rfind("CUDA", 0) == 0;
        if ((of_cuda && !cuda) || (!of_cuda && !hip)) {
            continue;
        }
        for (const bool copy : {true, false}) {
            int k = 0;
            for (const std::string count : {"0", "1", "1000", of_cuda ? "err_cuda" : "err_hip"}) {
                cases.push_back({copy, implementation, count, k++ % 2 == 0 ? 0 : 255});
            }
        }
    }
    return cases;
}

// gpu_memory(d_ptr: uint8**, d_ptr_in, d_dev_in: uint8*, err_cuda, err_hip: int64): one block per case,
// in order; d_dev_in is the copies' source in device memory.
struct MemoryProgram {
    explicit MemoryProgram(const std::vector<MemoryCase>& cases) : builder("gpu_memory", FunctionType_CPU) {
        builder.add_container("d_ptr", kByteArrays, true);
        builder.add_container("d_ptr_in", kBytes, true);
        builder.add_container("d_dev_in", kBytes, true);
        builder.add_container("err_cuda", kInt64, true);
        builder.add_container("err_hip", kInt64, true);
        for (std::size_t k = 0; k < cases.size(); ++k) {
            nodes.push_back(&add_node(cases[k], k));
        }
    }

    df::LibraryNode& add_node(const MemoryCase& c, std::size_t k) {
        auto& block = builder.add_block(builder.subject().root());
        const symbolic::Expression count = symbolic::parse(c.count);
        df::LibraryNode* node = nullptr;
        if (c.copy) {
            node = &builder.add_library_node<stdlib::MemcpyNode>(block, DebugInfo(), count);
        } else {
            node = &builder.add_library_node<stdlib::MemsetNode>(block, DebugInfo(),
                                                                 symbolic::integer(c.value), count);
        }
        node->implementation_type() = *c.implementation;
        auto& destinations = builder.add_access(block, "d_ptr");
        builder.add_memlet(block, destinations, "void", *node, c.copy ? "_dst" : "_ptr",
                           {symbolic::integer(static_cast<long>(k))}, kByteArrays);
        if (c.copy) {
            builder.add_memlet(block, builder.add_access(block, is_staged(c) ? "d_ptr_in" : "d_dev_in"),
                               "void", *node, "_src", {}, kBytes);
        }
        return *node;
    }

    builder::StructuredKRELBuilder builder;
    std::vector<df::LibraryNode*> nodes;
};

// What the registered dispatcher of the node prints, and the global lines it registered.
struct Printed {
    std::string main;
    std::vector<std::string> globals;
};

Printed print(MemoryProgram& program, const df::LibraryNode& node) {
    register_gpu_memory_dispatchers();
    CPPLanguageExtension extension(program.builder.subject(), "__ext_");
    const auto factory = LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        library_node_key(node.code().value(), node.implementation_type().value()));
    CodeSnippetFactory snippets(nullptr);
    PrettyPrinter main(0, false);
    PrettyPrinter globals(0, false);
    factory(extension, program.builder.subject(), node.get_parent(), node)->dispatch(main, globals, snippets);
    EXPECT_EQ(globals.str(), "");
    return {main.str(), {snippets.globals_snippets().begin(), snippets.globals_snippets().end()}};
}

// The statements, each call followed by its four-line check at the block's indentation.
std::string block_of(const std::vector<std::string>& statements, const std::string& api, const char* label) {
    std::string text = "{\n";
    for (const std::string& statement : statements) {
        text += statement.empty() ? "\n" : "    " + statement + "\n";
        if (statement.rfind("__tavio_err = ", 0) == 0) {
            text += "    if (__tavio_err != " + api + "Success) {\n        __ext_fprintf(stderr, \"" + label +
                    " error: %s File: %s, Line: %d\\n\", " + api +
                    "GetErrorString(__tavio_err), __FILE__, __LINE__);\n        __ext_exit(EXIT_FAILURE);\n  "
                    "  }\n";
        }
    }
    return text + "}\n";
}

TEST(GPUMemoryDispatchers, EachWritesItsRuntimeCallsWithAStatusCheckAfterEach) {
    const std::vector<MemoryCase> cases{
        {true, &cuda::ImplementationType_CUDAWithoutTransfers, "err_cuda", 0},
        {true, &cuda::ImplementationType_CUDAWithTransfers, "err_cuda", 0},
        {false, &cuda::ImplementationType_CUDAWithoutTransfers, "err_cuda", 255},
        {false, &cuda::ImplementationType_CUDAWithTransfers, "err_cuda", 255},
        {true, &rocm::ImplementationType_ROCMWithoutTransfers, "err_hip", 0},
        {true, &rocm::ImplementationType_ROCMWithTransfers, "err_hip", 0},
        {false, &rocm::ImplementationType_ROCMWithoutTransfers, "err_hip", 255},
        {false, &rocm::ImplementationType_ROCMWithTransfers, "err_hip", 255},
    };
    MemoryProgram program(cases);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const MemoryCase& c = cases[k];
        const bool cuda = is_cuda(c);
        const std::string api = cuda ? "cuda" : "hip";
        const std::string n = c.count;
        // The inputs as the base dispatcher spells them.
        CPPLanguageExtension extension(program.builder.subject(), "__ext_");
        const auto edges = program.nodes[k]->get_parent().in_edges_by_connector(*program.nodes[k]);
        const std::string e0 =
            resolve_input_edge_to_expression(*edges.at(0), program.builder.subject(), extension);
        const std::string e1 =
            c.copy ? resolve_input_edge_to_expression(*edges.at(1), program.builder.subject(), extension)
                   : "";
        SCOPED_TRACE(std::string(c.copy ? "Memcpy " : "Memset ") + c.implementation->value());
        const bool staged = is_staged(c);
        std::vector<std::string> lines{api + "Error_t __tavio_err;"};
        if (c.copy && !staged) {
            lines.push_back("__tavio_err = " + api + "Memcpy(" + e0 + ", " + e1 + ", " + n + ", " + api +
                            "MemcpyDeviceToDevice);");
        } else if (c.copy) {
            lines.insert(lines.end(),
                         {"void *__tavio_d_ptr_in;", "void *__tavio_d_ptr_out;",
                          "__tavio_err = " + api + "Malloc(&__tavio_d_ptr_in, " + n + ");",
                          "__tavio_err = " + api + "Malloc(&__tavio_d_ptr_out, " + n + ");",
                          "__tavio_err = " + api + "Memcpy(__tavio_d_ptr_in, " + e1 + ", " + n + ", " + api +
                              "MemcpyHostToDevice);",
                          "__tavio_err = " + api + "Memcpy(__tavio_d_ptr_out, __tavio_d_ptr_in, " + n + ", " +
                              api + "MemcpyDeviceToDevice);",
                          "__tavio_err = " + api + "Memcpy(" + e0 + ", __tavio_d_ptr_out, " + n + ", " + api +
                              "MemcpyDeviceToHost);",
                          "__tavio_err = " + api + "Free(__tavio_d_ptr_in);",
                          "__tavio_err = " + api + "Free(__tavio_d_ptr_out);"});
        } else if (!staged) {
            lines.push_back("__tavio_err = " + api + "Memset(" + e0 + ", 255, " + n + ");");
        } else {
            // The HIP fill with transfers copies back over the connector's local, between empty lines.
            const std::string dst = cuda ? e0 : "_ptr";
            if (!cuda) {
                lines.insert(lines.begin(), {"uint8_t *_ptr = " + e0 + ";", ""});
            }
            lines.insert(lines.end(), {"void *__tavio_d_ptr;",
                                       "__tavio_err = " + api + "Malloc(&__tavio_d_ptr, " + n + ");",
                                       "__tavio_err = " + api + "Memset(__tavio_d_ptr, 255, " + n + ");",
                                       "__tavio_err = " + api + "Memcpy(" + dst + ", __tavio_d_ptr, " + n +
                                           ", " + api + "MemcpyDeviceToHost);",
                                       "__tavio_err = " + api + "Free(__tavio_d_ptr);"});
            if (!cuda) {
                lines.push_back("");
            }
        }
        const Printed printed = print(program, *program.nodes[k]);
        EXPECT_EQ(printed.main, block_of(lines, api, cuda ? "CUDA" : "ROCM"));
        EXPECT_EQ(printed.globals,
                  std::vector<std::string>{cuda ? "#include <cuda.h>" : "#include <hip/hip_runtime.h>"});
    }
}

// Destination k, filled with the sentinel, with its guard bytes.
std::vector<std::vector<std::uint8_t>> fresh_destinations(std::size_t count) {
    return std::vector<std::vector<std::uint8_t>>(count,
                                                  std::vector<std::uint8_t>(kCapacity + kGuard, kSentinel));
}

std::size_t bytes_of(const MemoryCase& c) {
    return c.count.rfind("err_", 0) == 0 ? kSymbolicCount : std::stoul(c.count);
}

// The bytes 0..999 of the copies' source.
std::vector<std::uint8_t> source_bytes() {
    std::vector<std::uint8_t> source(kCapacity);
    for (std::size_t i = 0; i < kCapacity; ++i) {
        source[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
    }
    return source;
}

// One library for every case; the failing allocations run in child processes of the same test, so the
// compiler runs once.
TEST(GPUMemoryEndToEnd, EveryDispatcherCopiesFillsAndFreesAndAFailedAllocationEndsTheProgram) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_gpu_memory_dispatchers();
    const std::vector<MemoryCase> cases = every_case(true, true);
    const vexo::compile::testing::TempDir dir;
    MemoryProgram program(cases);
    const LoadedLibrary library(codegen::testing::build_library(program.builder.subject(), dir.path(),
                                                                nullptr, nullptr, {},
                                                                &krel::testing::configure_gpu_emulation));
    std::vector<std::uint8_t> source = source_bytes();
    std::vector<std::uint8_t> device_source = source_bytes();
    // The nodes without transfers get the caller's device memory: their destinations and the second source.
    const auto run = [&] {
        auto destinations = fresh_destinations(cases.size());
        std::vector<std::uint8_t*> pointers;
        std::vector<std::uint8_t*> adopted{device_source.data()};
        krel_gpu_emulation_adopt_device_memory(device_source.data(), device_source.size());
        for (std::size_t k = 0; k < cases.size(); ++k) {
            pointers.push_back(destinations[k].data());
            if (!is_staged(cases[k])) {
                krel_gpu_emulation_adopt_device_memory(destinations[k].data(), destinations[k].size());
                adopted.push_back(destinations[k].data());
            }
        }
        using Entry = void(std::uint8_t**, std::uint8_t*, std::uint8_t*, std::int64_t, std::int64_t);
        library.entry<Entry>("gpu_memory")(pointers.data(), source.data(), device_source.data(),
                                           kSymbolicCount, kSymbolicCount);
        for (std::uint8_t* pointer : adopted) {
            krel_gpu_emulation_forget_device_memory(pointer);
        }
        return destinations;
    };

    krel_gpu_emulation_reset();
    const auto destinations = run();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const MemoryCase& c = cases[k];
        SCOPED_TRACE(std::string(c.copy ? "Memcpy " : "Memset ") + c.implementation->value() + " of " +
                     c.count);
        std::vector<std::uint8_t> expected(kCapacity + kGuard, kSentinel);
        for (std::size_t i = 0; i < bytes_of(c); ++i) {
            expected[i] = c.copy ? source[i] : static_cast<std::uint8_t>(c.value);
        }
        EXPECT_EQ(destinations[k], expected);
    }
    // Two staging buffers per staged copy, one per staged fill, four nodes of each per target.
    for (const std::string api : {"cuda", "hip"}) {
        EXPECT_EQ(krel_gpu_emulation_calls((api + "Malloc").c_str()), 12) << api;
        EXPECT_EQ(krel_gpu_emulation_calls((api + "Free").c_str()), 12) << api;
        EXPECT_EQ(krel_gpu_emulation_calls((api + "Memset").c_str()), 8) << api;
        EXPECT_EQ(krel_gpu_emulation_calls((api + "Memcpy").c_str()), 4 * 3 + 4 + 4) << api;
    }
    EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);

    // The CUDA nodes come first and allocate twelve buffers: the third is CUDA's, the thirteenth HIP's.
    const auto fail = [&](const char* allocation) {
        krel_gpu_emulation_reset();
        setenv("KREL_GPU_EMULATION_FAIL_ALLOCATION", allocation, 1);
        run();
        std::exit(0);
    };
    EXPECT_EXIT(fail("3"), ::testing::ExitedWithCode(1),
                "^CUDA error: out of memory File: .*gpu_memory\\.cpp, Line: [0-9]+\n$");
    EXPECT_EXIT(fail("13"), ::testing::ExitedWithCode(1),
                "^ROCM error: out of memory File: .*gpu_memory\\.cpp, Line: [0-9]+\n$");
}

TEST(GPUMemoryDispatchers, DeviceCompileTheSameProgramPassesNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    register_gpu_memory_dispatchers();
    const vexo::compile::testing::TempDir dir;
    MemoryProgram cuda_program(every_case(true, false));
    testing::device_compile_cuda(
        testing::write_generated_sources(cuda_program.builder.subject(), dir.path(), "cuda"));
    MemoryProgram hip_program(every_case(false, true));
    testing::device_compile_hip(
        testing::write_generated_sources(hip_program.builder.subject(), dir.path(), "hip"));
}

}  // namespace
}  // namespace krel::codegen::gpu_memory_dispatchers_test
