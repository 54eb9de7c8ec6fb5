// Generated code compiled with the backend compiler, loaded and run: structure layouts against the type
// sizes of the IR, the allocations and externals of the entry function, and the capture path as the
// run-time library receives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../compile/compile_fixture.h"
#include "generator_fixture.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/compile/codegen_build_pool.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/compile/vexo_paths.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/platform/process_runner.h"
#include "krel/testing/loaded_library.h"

namespace krel::codegen::testing {
namespace {

namespace fs = std::filesystem;
using types::AllocationType;
using types::PrimitiveType;
using types::StorageType;

using vexo::compile::testing::TempDir;

// A missing compiler skips the test from SetUp, and gtest then doesn't run the test body, so build
// and the CUDA command can rely on a non-empty compiler_name_.
class CppCompiled : public GeneratorTest {
protected:
    void SetUp() override {
        compiler_name_ = vexo::compile::testing::real_compiler();
        if (compiler_name_.empty()) {
            GTEST_SKIP() << "no backend compiler installed";
        }
    }

    // Header, main source and library through the compile driver, with the run-time library of this tree.
    fs::path build(CPPCodeGenerator& generator, const fs::path& dir) {
        // The driver takes the generator itself, writes its files into dir and links them as "lib"
        // plus the function name, "libf" for the fixture's function. -fPIC and -shared go
        // together: the result has to be a library that can be loaded into the running test. The
        // run-time library is linked in because the generated code calls into it.
        vexo::compile::SrcFileCompilerBuilder builder;
        builder.set_compiler(compiler_name_)
            .set_output_dir(dir)
            .set_src_extension("cpp")
            .set_bin_extension("so")
            .set_from_paths(vexo::util::DefaultVexoPaths::from_lib_location(vexo::util::find_lib_location()))
            .add_common_option("-fPIC")
            .add_link_option("-shared")
            .add_link_option("-ltavio_rtl");
        auto compiler = builder.build();
        vexo::compile::CodegenBuildPool pool(1);
        return compiler->process(generator, pool, "lib" + function().name(), false);
    }

    std::string compiler_name_;
};

// Every member's size as the IR computes it (a structure member has none: its C++ size stands in), and
// for packed structures every offset and the whole size.
std::string layout_checks(const StructuredKREL& function, LanguageExtension& language) {
    // The checks are returned as C++ text, not evaluated here. Once they are among the generated
    // file-scope lines, a wrong size or offset stops the compile, so the test fails in build
    // before anything is loaded.
    std::ostringstream checks;
    for (const auto& [name, definition] : function.structures()) {
        // The offset grows as source text, one term per member, and the backend compiler does the
        // sum. That allows sizeof terms beside the sizes the IR knows. For a packed structure of
        // an Int8, an Int64 and three Int16 the offsets come to 0, 1 and 9, and the whole size to
        // 15.
        std::string offset = "0";
        for (std::uint64_t i = 0; i < definition.num_members(); ++i) {
            const types::IType& member = definition.member_type(symcore::integer(static_cast<long>(i)));
            const symbolic::Expression ir_size = types::get_type_size(member, false);
            const std::string field = "member_" + std::to_string(i);
            // This fallback is used for offsets only. Without an IR size no sizeof assertion is
            // written, as it would compare the C++ size with itself.
            std::string size = "sizeof(" + language.declaration("", member, false, false) + ")";
            if (!ir_size.is_null()) {
                size = language.expression(ir_size);
                // The operand of sizeof is not evaluated, so the null pointer in the written line
                // is never followed.
                checks << "static_assert(sizeof(((" << name << "*)nullptr)->" << field << ") == " << size
                       << ");\n";
            }
            // Only packed members lie end to end. In an unpacked structure the compiler may pad:
            // 30 bytes of array followed by an 8-byte pointer put the pointer at 32, not at the
            // running sum of 30.
            if (definition.is_packed()) {
                checks << "static_assert(offsetof(" << name << ", " << field << ") == " << offset << ");\n";
                offset += " + " + size;
            }
        }
        if (definition.is_packed()) {
            checks << "static_assert(sizeof(" << name << ") == " << offset << ");\n";
        }
    }
    return checks.str();
}

TEST_F(CppCompiled, LayoutsAllocationsExternalsAndTheCapturePathInOneLibrary) {
    const types::Scalar i8(PrimitiveType::Int8);
    const types::Scalar i64(PrimitiveType::Int64);
    const types::Scalar f64(PrimitiveType::Double);
    // Packed and of odd size, 15 bytes, so an array of it or a member after it shows at once
    // whether padding crept in.
    types::StructureDefinition& inner = builder_.add_structure("Inner", true);
    inner.add_member(i8);
    inner.add_member(i64);
    inner.add_member(types::Array(types::Scalar(PrimitiveType::Int16), symbolic::integer(3)));
    types::StructureDefinition& outer = builder_.add_structure("Outer", false);
    // Two Inner elements take 30 bytes. The pointer to Outer inside Outer needs no complete type,
    // so it does not make the structure hold itself.
    outer.add_member(types::Array(types::Structure("Inner"), symbolic::integer(2)));
    outer.add_member(types::Pointer(types::Structure("Outer")));
    outer.add_member(f64);
    // A packed structure around an unpacked one: Outer must start at offset 1, and its sizeof
    // stands in for the missing IR size in the total.
    types::StructureDefinition& wrapped = builder_.add_structure("Wrapped", true);
    wrapped.add_member(i8);
    wrapped.add_member(types::Structure("Outer"));

    builder_.add_container("out", types::Pointer(i64), true);
    builder_.add_container(
        "heap", types::Pointer(StorageType("CPU_Heap", symbolic::integer(256), AllocationType::Managed,
                                           AllocationType::Managed, symbolic::Expression()),
                               0, ""));
    builder_.add_container(
        "stack", types::Pointer(StorageType("CPU_Stack", symbolic::integer(64), AllocationType::Managed,
                                            AllocationType::Managed, symbolic::Expression()),
                                0, ""));
    builder_.add_container("local", types::Structure("Wrapped"));
    // Internal linkage with an initializer gives a static variable of the pointee type, so the
    // body reads counter as a plain integer of value 41.
    builder_.add_external("counter", types::Pointer(StorageType::CPU_Stack(), 0, "41", i64),
                          LinkageType_Internal);

    TempDir dir;
    // The folder name holds a quote, a backslash, a newline and a non-ASCII byte, which must all
    // survive the trip through a C++ string literal. The literal is split before the 7 because a
    // hex escape takes every hex digit that follows it.
    const fs::path capture_path = dir.path() / "cap \"q\" back\\slash\nline\xe9"
                                               "7";
    function().add_metadata("arg_capture_path", capture_path.string());

    auto generator = this->generator(0, true);
    // offsetof comes from this header, so the include is added ahead of the checks that use it.
    generator->snippet_factory()->add_global("#include <cstddef>");
    generator->snippet_factory()->add_global(layout_checks(function(), generator->language_extension()));
    // The static external is defined after the file-scope lines; the entry function reads it.
    generator->snippet_factory()->require("deinit_once", "", false)
        << "*out = counter + (heap != nullptr) + (stack != nullptr);";
    const fs::path library = build(*generator, dir.path());
    // The folder must still be absent after the build. Otherwise finding it later would not show
    // that loading the library created it.
    ASSERT_FALSE(fs::exists(capture_path));

    const krel::testing::LoadedLibrary loaded(library);
    // The capture context was made when the library was loaded, for exactly this folder.
    EXPECT_TRUE(fs::is_directory(capture_path));
    std::int64_t out = 0;
    // The entry function has C linkage, so its plain name "f" is enough to look it up.
    loaded.entry<void(std::int64_t*)>("f")(&out);
    // 41 from the static external plus one for each of the two non-null allocations makes 43. A
    // lost initializer or a null buffer changes the sum.
    EXPECT_EQ(out, 43);
}

// The host text for device kind 1 is only parsed and type-checked against the CUDA headers.
// Nothing is linked or run, so the test needs the toolkit but no GPU.
TEST_F(CppCompiled, CudaHostTextPassesTheCudaFrontEnd) {
    if (!fs::exists("/usr/local/cuda/include/cuda_runtime.h")) {
        GTEST_SKIP() << "no CUDA toolkit at /usr/local/cuda";
    }
    builder_.add_container(
        "dev", types::Pointer(StorageType("NV_Generic", symbolic::integer(1024), AllocationType::Managed,
                                          AllocationType::Managed, symbolic::Expression()),
                              0, ""));
    auto generator = this->generator(1);
    TempDir dir;
    const fs::path header = dir.path() / "f.h";
    const fs::path source = dir.path() / "f.cu";
    {
        // The block ends the stream's life, which flushes and closes the file before the compiler
        // reads it.
        std::ofstream out(header);
        PrettyPrinter printer(out, 0, false);
        generator->emit_header(printer);
    }
    {
        std::ofstream out(source);
        generator->emit_main_source(out, header);
    }
    std::vector<std::string> command = {
        compiler_name_, "-x", "cuda", "--cuda-path=/usr/local/cuda", "--cuda-host-only", "-fsyntax-only"};
    for (const fs::path& include :
         vexo::util::DefaultVexoPaths::from_lib_location(vexo::util::find_lib_location())
             ->get_default_include_paths()) {
        // Flag and folder are separate elements of the command, so a folder name with a space
        // remains one argument.
        command.push_back("-I");
        command.push_back(include.string());
    }
    command.push_back(source.string());
    // A failed syntax check reaches the test only as an exception from run_command.
    EXPECT_NO_THROW(
        vexo::compile::run_command(command, "Compilation failed: ", vexo::compile::ToolKind::Compiler));
}

}  // namespace
}  // namespace krel::codegen::testing
