// What the Tenstorrent tests share: a function with a block to put nodes in, its containers' types, the
// text a dispatcher prints, and the road from host source to a library built against the TT-Metalium
// stand-in (its installation tree under the build folder) and loaded into this process, which also
// links the stand-in, so that a test reads the fake device's records directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/library_nodes/registration.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/testing/loaded_library.h"
#include "krel/text/pretty_printer.h"
#include "tt-standin/fake_device.hpp"

namespace krel::tenstorrent::testing {

namespace fs = std::filesystem;

inline const types::Scalar kInt64(types::PrimitiveType::Int64);
inline const types::Scalar kFloat(types::PrimitiveType::Float);
inline const types::Pointer kFloatPointer(kFloat);
inline const types::Pointer kOpaquePointer;
// The device buffer of the generated host code.
inline const types::Structure kDeviceBuffer("std::shared_ptr<tt::tt_metal::Buffer>");

// A function "tt" with the scalars n and m, the pointers A and B, the device buffers _tt_A and _tt_B,
// and one block.
struct TTFunction {
    TTFunction() : builder("tt", FunctionType_CPU) {
        builder.add_container("n", kInt64, true);
        builder.add_container("m", kInt64, true);
        builder.add_container("A", kFloatPointer, true);
        builder.add_container("B", kFloatPointer, true);
        builder.add_container("_tt_A", kDeviceBuffer);
        builder.add_container("_tt_B", kDeviceBuffer);
        block = &builder.add_block(builder.subject().root());
    }
    StructuredKREL& function() { return builder.subject(); }
    std::size_t node_count() const { return block->dataflow().nodes().size(); }

    builder::StructuredKRELBuilder builder;
    structured_control_flow::Block* block;
};

// j with `key` set to `value`, or without `key` when `value` is null.
inline nlohmann::json with_member(nlohmann::json j, const char* key, const nlohmann::json& value) {
    if (value.is_null()) {
        j.erase(key);
    } else {
        j[key] = value;
    }
    return j;
}

// Reads `j` with the serializer into a fresh function and expects a refusal whose message holds
// `message`, with nothing added to the block and no element id taken.
template <class Serializer> void expect_read_refused(const nlohmann::json& j, const std::string& message) {
    TTFunction f;
    const std::size_t counter = f.function().element_counter();
    try {
        Serializer().deserialize(j, f.builder, *f.block);
        ADD_FAILURE() << "read " << j.dump();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.node_count(), 0u);
    EXPECT_EQ(f.function().element_counter(), counter);
}

// What one dispatch printed into the main and the globals stream.
struct Printed {
    std::string main;
    std::string globals;
};

template <class Dispatcher>
Printed print_node(const Function& function, const data_flow::LibraryNode& node,
                   codegen::CodeSnippetFactory& factory) {
    codegen::CPPLanguageExtension language(function, "");
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    Dispatcher(language, function, node.get_parent(), node).dispatch(main, globals, factory);
    return {main.str(), globals.str()};
}

// TT_METAL_HOME of the stand-in.
inline fs::path standin_home() {
    return KREL_TT_STANDIN_HOME;
}

// What host code needs to build against the stand-in: its two include folders, this tree's run-time
// headers, the stand-in's and the run-time library's folders with run paths, and both libraries.
inline std::vector<std::string> standin_build_options() {
    const fs::path home = standin_home();
    return {"-I" + (home / "build/include").string(),
            "-I" + (home / "build/include/metalium-thirdparty").string(),
            "-I" KREL_RTL_INCLUDE_DIR,
            "-L" + (home / "build/lib").string(),
            "-Wl,-rpath," + (home / "build/lib").string(),
            "-ltt_metal",
            "-L" KREL_RTL_LIBRARY_DIR,
            "-Wl,-rpath," KREL_RTL_LIBRARY_DIR,
            "-ltavio_rtl"};
}

// `source` compiled into dir/lib<name>.so with `options` after the file.
inline fs::path build_shared_library(const fs::path& dir, const std::string& name, const std::string& source,
                                     const std::vector<std::string>& options, const char* failure) {
    const fs::path file = dir / (name + ".cpp");
    std::ofstream(file) << source;
    const fs::path library = dir / ("lib" + name + ".so");
    std::vector<std::string> words{vexo::compile::testing::real_compiler(),
                                   "-std=c++20",
                                   "-shared",
                                   "-fPIC",
                                   "-O0",
                                   file.string(),
                                   "-o",
                                   library.string()};
    words.insert(words.end(), options.begin(), options.end());
    vexo::compile::run_command(words, failure, vexo::compile::ToolKind::Compiler);
    return library;
}

// `source` compiled into dir/lib<name>.so against the stand-in.
inline fs::path build_against_standin(const fs::path& dir, const std::string& name,
                                      const std::string& source) {
    return build_shared_library(dir, name, source, standin_build_options(),
                                "the stand-in program does not build: ");
}

// The stand-in's installation as the compile driver will take it from the target record; the kernel files
// ("tt.cpp") are only written, as the target keeps them out of the host build.
inline bool configure_for_standin(vexo::compile::SrcFileCompilerBuilder& builder) {
    for (const char* folder : {"build/include", "build/include/metalium-thirdparty"}) {
        builder.add_include_path((standin_home() / folder).string());
    }
    builder.add_library_path((standin_home() / "build/lib").string())
        .add_link_option("-Wl,-rpath," + (standin_home() / "build/lib").string())
        .add_link_option("-ltt_metal");
    vexo::compile::SrcFileCompilerBuilder kernels;
    kernels.set_output_dir(*builder.output_dir).set_src_extension("tt.cpp").codegen_only();
    builder.redirect_snippet("tt.cpp", std::move(kernels));
    return true;
}

// A node wired as the offloading expansion wires it: host container `host` into "_hst", the device buffer
// `device` out of "_dev" for an allocation and into it otherwise.
inline TTDataOffloadingNode&
add_wired(builder::StructuredKRELBuilder& b, structured_control_flow::Block& block,
          offloading::DataTransferDirection direction, offloading::BufferLifecycle lifecycle,
          const std::string& size, const std::string& page_size, const std::string& host,
          const std::string& device, bool blocking = false, const std::string& handle = "tt_device",
          const types::IType& host_type = kFloatPointer) {
    auto& node = b.add_library_node<TTDataOffloadingNode>(
        block, DebugInfo(), direction, lifecycle,
        size.empty() ? symbolic::Expression() : symbolic::parse(size), blocking, handle,
        page_size.empty() ? symbolic::Expression() : symbolic::parse(page_size), 0);
    for (const std::string& input : node.inputs()) {
        const bool is_host = input == "_hst";
        b.add_computational_memlet(block, b.add_access(block, is_host ? host : device), node, input, {},
                                   is_host ? host_type : static_cast<const types::IType&>(kDeviceBuffer));
    }
    if (node.is_alloc()) {
        b.add_computational_memlet(block, node, "_dev", b.add_access(block, device), {}, kDeviceBuffer);
    }
    return node;
}

// Each kernel file compiled on its own against the stand-in's kernel headers, as TT-Metalium compiles a
// kernel when the program creates it: a kernel that needs more than its own includes give fails here, not
// on a user's first call.
inline void compile_each_kernel(const std::vector<fs::path>& kernel_files) {
    std::vector<std::string> words{vexo::compile::testing::real_compiler(), "-std=c++20", "-fsyntax-only",
                                   "-I" KREL_TT_STANDIN_KERNEL_INCLUDE};
    for (const fs::path& file : kernel_files) {
        words.push_back(file.string());
    }
    vexo::compile::run_command(
        words, "a kernel file does not compile on its own: ", vexo::compile::ToolKind::Compiler);
}

// The kernel files compiled into dir/lib<name>.so against the stand-in's kernel headers, as the stand-in
// runs kernels: each file inside a namespace of its own (its includes, made before, are then skipped),
// its kernel_main registered under the file's path while the library is loaded. Each file is first
// compiled on its own (compile_each_kernel).
inline fs::path build_kernel_library(const fs::path& dir, const std::string& name,
                                     const std::vector<fs::path>& kernel_files) {
    compile_each_kernel(kernel_files);
    std::string source = "#include <cstdint>\n#include <cstddef>\n#include <cstring>\n#include <stdint.h>\n"
                         "#include <dataflow_api.h>\n#include <debug/dprint.h>\n"
                         "#include <tools/profiler/kernel_profiler.hpp>\n";
    for (std::size_t k = 0; k < kernel_files.size(); ++k) {
        std::ifstream in(kernel_files[k]);
        if (!in) {
            throw std::runtime_error("no kernel file " + kernel_files[k].string());
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string space = "tt_standin_kernel_" + std::to_string(k);
        source += "namespace " + space + " {\n" + text + "\n}\n";
        source += "static const tt::standin::kernel::Registration " + space + "_registration(" +
                  codegen::c_string_literal(kernel_files[k].string()) + ", &" + space + "::kernel_main);\n";
    }
    const fs::path lib = standin_home() / "build/lib";
    return build_shared_library(dir, name, source,
                                {"-Wall", "-I" KREL_TT_STANDIN_KERNEL_INCLUDE, "-L" + lib.string(),
                                 "-Wl,-rpath," + lib.string(), "-ltt_metal"},
                                "the kernel library does not build: ");
}

// The offloading nodes' dispatcher, as the plug-in will register it.
inline void register_offloading_dispatcher() {
    codegen::register_library_node_dispatcher<TTDataOffloadingNode, TTDataOffloadingNodeDispatcher>(
        LibraryNodeType_Tenstorrent_Offloading, data_flow::ImplementationType_NONE);
}

// Leaves the fake device as a test expects to find it: nothing open, no records.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { tt::standin::reset(); }
    void TearDown() override {
        EXPECT_EQ(tt::standin::open_device_count(), 0u);
        EXPECT_EQ(tt::standin::live_buffer_count(), 0u);
        EXPECT_EQ(tt::standin::take_faults(), std::vector<std::string>{});
        tt::standin::configure({});
    }
};

}  // namespace krel::tenstorrent::testing
