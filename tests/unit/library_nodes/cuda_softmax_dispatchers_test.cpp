// The CUDA softmax dispatchers: the host block, the globals and the kernel file as written with and
// without transfers; the extents of one table of shapes and axes and the refusals, each leaving every
// printer and the factory untouched, with cuda_softmax_refusal agreeing on every row; one library of many
// nodes run on the kernel emulation (launch shapes read back) against a double-precision reference and the
// CPU expansion of the same node; and nvcc compiling the main source and the kernel files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/cuda/tensor/cuda_softmax_dispatchers.h"
#include "krel/targets/cuda/tensor/cuda_softmax_kernels.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"
#include "krel/targets/gpu/transformations/softmax_transfer_extraction.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/library_node_block.h"
#include "krel/testing/loaded_library.h"
#include "krel/text/pretty_printer.h"

namespace krel::cuda::tensor::softmax_dispatchers_test {
namespace {

namespace mt = math::tensor;
using types::PrimitiveType;

// Both names are references bound to the library's constants, so the file takes no copy while its
// globals are being set up, and &kWith or &kWithout in the tables below is the address of the
// library's own object.
const StringEnum& kWith = ImplementationType_CUDAWithTransfers;
const StringEnum& kWithout = ImplementationType_CUDAWithoutTransfers;

std::vector<symbolic::Expression> parsed(const std::vector<std::string>& texts) {
    return krel::testing::parsed_expressions(texts);
}

// Leaving out the strides and the offset gives the dense row-major view that the dispatchers
// accept. The refusal rows pass strides or an offset on purpose. Extents are texts, so "4" and "N"
// take the same path through the parser.
std::shared_ptr<const types::IType> tensor_of(PrimitiveType type, const std::vector<std::string>& shape,
                                              const std::vector<std::string>& strides = {},
                                              const std::string& offset = "0") {
    return std::make_shared<types::Tensor>(types::Scalar(type), parsed(shape), parsed(strides),
                                           symbolic::parse(offset));
}

// softmax(F, G, D, E, H, I, N, M, K): float, double, half and int32 buffers, and three sizes.
struct SoftmaxFunction {
    // The third argument of add_container, true here, makes the container an argument of the
    // function, in the order of the calls. Printed code can therefore name F, G, N or M directly,
    // as the expected texts do.
    SoftmaxFunction() {
        for (const auto& [name, type] :
             std::vector<std::pair<std::string, PrimitiveType>>{{"F", PrimitiveType::Float},
                                                                {"G", PrimitiveType::Float},
                                                                {"D", PrimitiveType::Double},
                                                                {"E", PrimitiveType::Double},
                                                                {"H", PrimitiveType::Half},
                                                                {"I", PrimitiveType::Int32}}) {
            builder.add_container(name, types::Pointer(types::Scalar(type)), true);
        }
        for (const char* size : {"N", "M", "K"}) {
            builder.add_container(size, types::Scalar(PrimitiveType::Int64), true);
        }
    }

    // Puts one softmax node in a block of its own at the end of the root and returns a reference
    // into the function. The builder owns the node, so the SoftmaxFunction has to outlive the
    // reference.
    mt::SoftmaxNode& add(const StringEnum& type, const std::vector<std::string>& shape,
                         const std::vector<std::int64_t>& axes, const std::string& x,
                         std::shared_ptr<const types::IType> x_type, const std::string& y,
                         std::shared_ptr<const types::IType> y_type) {
        auto& node = krel::testing::add_library_node_block<mt::SoftmaxNode>(
            builder, builder.subject().root(), {{"Y", y, std::move(y_type)}, {"X", x, std::move(x_type)}},
            DebugInfo(), parsed(shape), axes, false);
        // The type is set after construction, because the node's constructor takes no
        // implementation type. It is half of the key under which the dispatcher is looked up, so a
        // node left without this line would not reach a CUDA dispatcher.
        node.implementation_type() = type;
        return node;
    }
    // X = F and Y = G over dense float tensors of the shape.
    mt::SoftmaxNode& add(const StringEnum& type, const std::vector<std::string>& shape,
                         const std::vector<std::int64_t>& axes) {
        // X and Y get different containers here, which the type without transfers insists on.
        // Tests that want a shared container must use the longer overload.
        return add(type, shape, axes, "F", tensor_of(PrimitiveType::Float, shape), "G",
                   tensor_of(PrimitiveType::Float, shape));
    }

    builder::StructuredKRELBuilder builder{"softmax", FunctionType_CPU};
};

struct Printed {
    std::string main;
    std::string globals;
    std::set<std::string> global_lines;
    // name.extension -> text of every file snippet.
    std::vector<std::pair<std::string, std::string>> files;
};

// Gathers the four places a dispatcher can write to: the main printer, the globals printer, the
// factory's set of global lines and its file snippets. Comparing or testing these four covers the
// whole output of a dispatch.
Printed collect(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                const codegen::CodeSnippetFactory& factory) {
    // The initializers follow the order of Printed's members. The last pair of braces starts
    // `files` empty, and the loop below fills it.
    Printed printed{main.str(),
                    globals.str(),
                    {factory.globals_snippets().begin(), factory.globals_snippets().end()},
                    {}};
    for (const auto& [name, snippet] : factory.snippets()) {
        printed.files.emplace_back(name + "." + snippet.extension(), snippet.stream().str());
    }
    return printed;
}

// It stands at namespace scope because the factory is given its address, not a value. Of the
// header's path, just the file name shows in the expected kernel files, as #include "softmax.h".
const std::pair<std::filesystem::path, std::filesystem::path> kPaths{"/out", "/out/softmax.h"};

// The node as the code generator dispatches it, through the registered factory, into fresh printers and
// a factory that knows the header's path (none when `header` is false); the message of a refusal.
std::pair<Printed, std::string> dispatch_node(const Function& function, const mt::SoftmaxNode& node,
                                              bool header = true) {
    // Registration comes before the lookup and is repeated on every call, so a test works alone or
    // in whatever order the tests run.
    register_cuda_softmax_dispatchers();
    codegen::CPPLanguageExtension extension(function, "");
    // The key joins the node's code with its implementation type, so one softmax node reaches a
    // different dispatcher as soon as its type is changed.
    const auto make = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(node.code().value(), node.implementation_type().value()));
    codegen::CodeSnippetFactory factory(header ? &kPaths : nullptr);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    std::string message;
    // The exception is caught here and not in the tests, so the printers and the factory can still
    // be read after a throw. That is how refusal_of can see whether something was written before
    // the refusal.
    try {
        make(extension, function, node.get_parent(), node)->dispatch(main, globals, factory);
    } catch (const std::exception& error) {
        message = error.what();
    }
    return {collect(main, globals, factory), message};
}

Printed print(const Function& function, const mt::SoftmaxNode& node) {
    auto [printed, message] = dispatch_node(function, node);
    EXPECT_EQ(message, "");
    return printed;
}

// What a refused node leaves: the message, and whether anything was written anywhere.
std::pair<std::string, bool> refusal_of(const Function& function, const mt::SoftmaxNode& node) {
    // The flag is true if at least one of the four outputs is non-empty. A dispatcher that added
    // its #include lines first and refused afterwards would be caught through global_lines, even
    // with both printers empty.
    const auto [printed, message] = dispatch_node(function, node);
    return {message, !printed.main.empty() || !printed.globals.empty() || !printed.files.empty() ||
                         !printed.global_lines.empty()};
}

// The status check the runtime calls are followed by, at `pad`.
std::string check(const std::string& pad, const std::string& variable) {
    // `pad` is put before each of the four lines, and the body gets four spaces more: with a pad
    // of 8 the fprintf stands at 12. The doubled backslash leaves a literal \n in the expected
    // text, as the generated source must hold the escape and not a line break.
    return pad + "if (" + variable + " != cudaSuccess) {\n" + pad +
           "    fprintf(stderr, \"CUDA error: %s File: %s, Line: %d\\n\", cudaGetErrorString(" + variable +
           "), __FILE__, __LINE__);\n" + pad + "    exit(EXIT_FAILURE);\n" + pad + "}\n";
}

std::string launch_check(const std::string& pad) {
    // A <<<...>>> launch is a statement without a status of its own, so the generated code asks
    // cudaGetLastError for it. The status gets its own variable, apart from the __tavio_err that
    // the transfer version uses.
    return pad + "cudaError_t __tavio_launch_err = cudaGetLastError();\n" + check(pad, "__tavio_launch_err");
}

TEST(CUDASoftmaxDispatchers, WithoutTransfersTheRowKernelAloneIsDeclaredWrittenAndLaunched) {
    // The dispatcher's text depends on this variable. If the surrounding environment had it set,
    // the launch would be followed by cudaDeviceSynchronize and the exact comparison below would
    // fail.
    unsetenv("VEXO_CUDA_DEBUG");
    SoftmaxFunction f;
    // Axis -1 of [4, 10] is axis 1: 4 rows of 10 elements and an inner extent of 1. With the inner
    // extent known to be 1, the strided kernel is neither declared nor launched. At run time the
    // block is min(256, 10) = 10, rounded up to 32, so there is 1 warp and room for 1 float of
    // shared memory.
    const mt::SoftmaxNode& node = f.add(kWithout, {"4", "10"}, {-1});
    // The kernel's name carries the node's element id, so two softmax nodes in one function get
    // kernels of different names. The test reads the id from the node because its value is not
    // fixed.
    const std::string id = std::to_string(node.element_id());
    const std::string kernel = "softmax_kernel_" + id;
    const Printed printed = print(f.builder.subject(), node);
    const std::string pad = "            ";
    EXPECT_EQ(
        printed.main,
        "{\n"
        "    {\n"
        "        int __tavio_softmax_num_rows = (int)(4);\n"
        "        int __tavio_softmax_row_size = (int)(10);\n"
        "        if (__tavio_softmax_num_rows > 0 && __tavio_softmax_row_size > 0) {\n"
        "            int __tavio_softmax_block_size = 256;\n"
        "            if (__tavio_softmax_row_size < __tavio_softmax_block_size) __tavio_softmax_block_size "
        "= __tavio_softmax_row_size;\n"
        "            __tavio_softmax_block_size = ((__tavio_softmax_block_size + 31) / 32) * 32;\n"
        "            int __tavio_softmax_num_warps = __tavio_softmax_block_size / 32;\n"
        "            size_t __tavio_softmax_smem = __tavio_softmax_num_warps * sizeof(float);\n"
        "            " +
            kernel +
            "<<<__tavio_softmax_num_rows, __tavio_softmax_block_size, __tavio_softmax_smem>>>("
            "F, G, __tavio_softmax_num_rows, __tavio_softmax_row_size);\n" +
            launch_check(pad) +
            "        }\n"
            "    }\n"
            "}\n");
    EXPECT_EQ(printed.globals, softmax_rows_declaration(kernel, "float") + "\n");
    // The lines are held in a set, so neither the order in which the dispatcher adds them nor a
    // repeated line matters.
    EXPECT_EQ(printed.global_lines, (std::set<std::string>{"#include <cuda.h>", "#include <math.h>"}));
    ASSERT_EQ(printed.files.size(), 1u);
    EXPECT_EQ(printed.files[0].first, kernel + ".cu");
    // The expected body comes from the same generator that the dispatcher uses. This pins the
    // kernel's name, its element type and the include line, but not what the kernel computes,
    // which the emulation test covers.
    codegen::PrettyPrinter rows(0, false);
    generate_kernel_softmax_rows(rows, kernel, "float");
    EXPECT_EQ(printed.files[0].second, "#include \"softmax.h\"\n\n" + rows.str());
}

TEST(CUDASoftmaxDispatchers, WithTransfersBothKernelsChosenAtRunTimeBetweenTheCopies) {
    unsetenv("VEXO_CUDA_DEBUG");
    SoftmaxFunction f;
    // Symbolic extents: the 32-bit checks come first, and the inner extent M is chosen at run time.
    const mt::SoftmaxNode& node =
        f.add(kWith, {"N", "M"}, {0}, "D", tensor_of(PrimitiveType::Double, {"N", "M"}), "E",
              tensor_of(PrimitiveType::Double, {"N", "M"}));
    const std::string id = std::to_string(node.element_id());
    const std::string kernel = "softmax_kernel_" + id;
    const Printed printed = print(f.builder.subject(), node);
    const std::string four = "        ";
    const std::string eight = "            ";
    // Each extent is widened to size_t before the product, so the byte count does not go through
    // the 32-bit int to which the kernel's arguments are narrowed. Both device buffers and both
    // copies use this one count.
    std::string expected = "{\n    {\n        cudaError_t __tavio_err;\n"
                           "        double *__tavio_d_input, *__tavio_d_output;\n"
                           "        size_t __tavio_softmax_total_bytes = ((size_t)(M) * (size_t)(N)) * "
                           "sizeof(double);\n";
    // The order matters: both buffers exist before the input is copied, and each call is checked
    // before the next one runs. The loop adds call and check together, so a missing check shows as
    // a mismatch in the prefix.
    for (const std::string call :
         {"cudaMalloc((void**) &__tavio_d_input, __tavio_softmax_total_bytes)",
          "cudaMalloc((void**) &__tavio_d_output, __tavio_softmax_total_bytes)",
          "cudaMemcpy(__tavio_d_input, D, __tavio_softmax_total_bytes, cudaMemcpyHostToDevice)"}) {
        expected += four + "__tavio_err = " + call + ";\n" + check(four, "__tavio_err");
    }
    // The search starts at the last newline of the expected prefix, so nothing inside the prefix
    // can match. It finds the lone brace, eight spaces in, that opens the launch block. The
    // assertion below has to come before substr, which throws when given npos.
    const std::size_t block = printed.main.find("        {\n", expected.size() - 1);
    EXPECT_EQ(printed.main.substr(0, expected.size()), expected);
    ASSERT_NE(block, std::string::npos);
    const std::string launch_block = printed.main.substr(block);
    // The extents checked for int, then narrowed; the launches inside the guard of positive extents.
    for (const std::string& line : std::vector<std::string>{
             "int __tavio_softmax_num_rows = (int)(M);", "int __tavio_softmax_row_size = (int)(N);",
             "int __tavio_softmax_inner = (int)(M);",
             "if (__tavio_softmax_num_rows > 0 && __tavio_softmax_row_size > 0) {",
             "size_t __tavio_softmax_smem = __tavio_softmax_num_warps * sizeof(double);",
             "if (__tavio_softmax_inner == 1) {",
             kernel +
                 "<<<__tavio_softmax_num_rows, __tavio_softmax_block_size, __tavio_softmax_smem>>>("
                 "__tavio_d_input, __tavio_d_output, __tavio_softmax_num_rows, __tavio_softmax_row_size);",
             "} else {", "int __tavio_softmax_strided_block = 256;",
             "int __tavio_softmax_strided_grid = (int)(((long long)__tavio_softmax_num_rows + "
             "__tavio_softmax_strided_block - 1) / __tavio_softmax_strided_block);",
             kernel +
                 "_strided<<<__tavio_softmax_strided_grid, __tavio_softmax_strided_block>>>(__tavio_d_input, "
                 "__tavio_d_output, __tavio_softmax_num_rows, __tavio_softmax_row_size, "
                 "__tavio_softmax_inner);"}) {
        // Matching up to the newline fixes where a line ends but leaves its indentation free. The
        // strided grid is a division rounded up: for M = 37 it is (37 + 256 - 1) / 256 = 1 block,
        // and for 257 it is 2. The long long keeps the sum from overflowing when num_rows is close
        // to the largest int.
        EXPECT_NE(launch_block.find(line + "\n"), std::string::npos) << line;
    }
    // The range check must stand before the first cast, since a value already narrowed to int can
    // no longer be seen to be too large. A missing check also fails here: find would give npos,
    // the largest value, which is not less than the cast's position.
    EXPECT_LT(launch_block.find("does not fit the 32-bit int"), launch_block.find("(int)(M)"));
    EXPECT_NE(launch_block.find("num_rows does not fit"), std::string::npos);
    // The result is copied back to E before either buffer is freed. Comparing the end of the text,
    // closing braces included, also shows that nothing follows the second cudaFree.
    const std::string tail = four +
                             "__tavio_err = cudaMemcpy(E, __tavio_d_output, __tavio_softmax_total_bytes, "
                             "cudaMemcpyDeviceToHost);\n" +
                             check(four, "__tavio_err") + four +
                             "__tavio_err = cudaFree(__tavio_d_input);\n" + check(four, "__tavio_err") +
                             four + "__tavio_err = cudaFree(__tavio_d_output);\n" +
                             check(four, "__tavio_err") + "    }\n}\n";
    // Stops the test if the text is shorter than the tail, because the unsigned subtraction in the
    // next line would wrap around.
    ASSERT_GE(printed.main.size(), tail.size());
    EXPECT_EQ(printed.main.substr(printed.main.size() - tail.size()), tail);
    EXPECT_EQ(printed.globals, softmax_rows_declaration(kernel, "double") + "\n" +
                                   softmax_strided_declaration(kernel + "_strided", "double") + "\n");
    // Both kernels go into a single .cu file named after the node. The row kernel comes first,
    // then a blank line, which is the std::endl below, and then the strided kernel.
    ASSERT_EQ(printed.files.size(), 1u);
    codegen::PrettyPrinter kernels(0, false);
    generate_kernel_softmax_rows(kernels, kernel, "double");
    kernels << std::endl;
    generate_kernel_softmax_strided(kernels, kernel + "_strided", "double");
    EXPECT_EQ(printed.files[0].second, "#include \"softmax.h\"\n\n" + kernels.str());

    // With the debug switch on, the launch is followed by a synchronisation.
    setenv("VEXO_CUDA_DEBUG", "TRUE", 1);
    // The same node is dispatched a second time and prints differently, so the switch is read when
    // a node is dispatched and not once per process.
    const Printed debug = print(f.builder.subject(), node);
    // Cleared as soon as the text is taken, so that tests running later in this process print
    // without the switch.
    unsetenv("VEXO_CUDA_DEBUG");
    EXPECT_NE(debug.main.find(eight + "cudaError_t __tavio_launch_err = cudaDeviceSynchronize();\n"),
              std::string::npos);
    // The counterpart of the check above: launch_block comes from the first print, made with the
    // switch off, and must hold no synchronisation.
    EXPECT_EQ(launch_block.find("cudaDeviceSynchronize"), std::string::npos);
}

// The extents of each shape and axis list, and every refusal: the message, nothing written, and
// cuda_softmax_refusal saying the same.
TEST(CUDASoftmaxDispatchers, ExtentsOfShapesAndAxesAndEveryRefusalBeforeAnythingIsWritten) {
    // An empty `extents` means that compute_softmax_extents is not called for the row, and an
    // empty `refusal` means that the node must be accepted. A row may have both, as the one for
    // shape [] does: its extents can be computed, yet the dispatch is refused.
    struct Case {
        std::string name;
        std::vector<std::string> shape;
        std::vector<std::int64_t> axes;
        // num_rows, row_size, inner; or the refusal's words.
        std::vector<std::string> extents;
        // Matched as a part of the message. Several rows stop at "(node " because the text after
        // it depends on the node.
        std::string refusal;
        // Read only when `make` is empty. A row with its own `make` picks the type inside the
        // lambda, so changing just this pointer there has no effect on the node that is built.
        const StringEnum* type = &kWithout;
        // Builds a node of its own where the default float tensors do not do.
        std::function<mt::SoftmaxNode&(SoftmaxFunction&)> make = {};
    };
    // The lambdas in the table capture this helper by reference, so it has to be declared before
    // the table and live as long as it.
    const auto f32 = [](const std::vector<std::string>& shape) {
        return tensor_of(PrimitiveType::Float, shape);
    };
    // num_rows counts the groups, row_size the elements of one group, and inner the elements after
    // the last axis. For [2, 3, 5] and axis 1 they are 2 * 5 = 10, 3 and 5. Axes 2, -1, 2 all name
    // axis 2 and count once, which gives 2 * 3 = 6 rows of 5.
    const std::vector<Case> cases{
        {"[4, 10] axis 1", {"4", "10"}, {1}, {"4", "10", "1"}, ""},
        {"[4, 10] axis -1", {"4", "10"}, {-1}, {"4", "10", "1"}, ""},
        {"[2, 3, 5] axis 1", {"2", "3", "5"}, {1}, {"10", "3", "5"}, ""},
        {"[2, 3, 5] axes 1, 2", {"2", "3", "5"}, {1, 2}, {"2", "15", "1"}, ""},
        {"[2, 3, 5] axes 2, -1, 2", {"2", "3", "5"}, {2, -1, 2}, {"6", "5", "1"}, ""},
        {"[2, 3, 5] axes 0, 1, 2", {"2", "3", "5"}, {0, 1, 2}, {"1", "30", "1"}, ""},
        // No axes: every element a group of its own, num_rows counted once.
        {"[2, 3, 5] no axes", {"2", "3", "5"}, {}, {"30", "1", "1"}, ""},
        {"[N, M] axis 1", {"N", "M"}, {1}, {"N", "M", "1"}, ""},
        {"[N, M] axis 0", {"N", "M"}, {0}, {"M", "N", "M"}, ""},
        // The extents of no dimensions are 1, but such a tensor views a scalar, which the kernels cannot
        // take.
        {"[] no axes", {}, {}, {"1", "1", "1"}, "CUDA softmax needs dense row-major X and Y (node "},
        {"[2, 3, 5] axes 0, 2", {"2", "3", "5"}, {0, 2}, {}, "CUDA softmax needs adjacent axes (node "},
        {"axis 3 of rank 3", {"2", "3", "5"}, {3}, {}, "Library Node: Axis value out of bounds. Axis: 3"},
        {"a strided view of X",
         {"4", "10"},
         {1},
         {},
         "CUDA softmax needs dense row-major X and Y (node ",
         &kWith,
         [&](SoftmaxFunction& f) -> mt::SoftmaxNode& {
             // Strides 1 and 4 lay the [4, 10] tensor out by columns: element (i, j) is at i + 4j,
             // where the dense row-major place is 10i + j. Y stays dense, so the refusal can come
             // only from X.
             return f.add(kWith, {"4", "10"}, {1}, "F",
                          tensor_of(PrimitiveType::Float, {"4", "10"}, {"1", "4"}), "G", f32({"4", "10"}));
         }},
        {"Y past its container's start",
         {"4", "10"},
         {1},
         {},
         "CUDA softmax needs dense row-major X and Y (node ",
         &kWith,
         [&](SoftmaxFunction& f) -> mt::SoftmaxNode& {
             // The shape and strides are dense here, but the view starts at element 3 of G. The
             // dispatchers hand over the container's own pointer, as the expected launches and
             // copies show, and that cannot express such a start.
             return f.add(kWith, {"4", "10"}, {1}, "F", f32({"4", "10"}), "G",
                          tensor_of(PrimitiveType::Float, {"4", "10"}, {}, "3"));
         }},
        {"Half elements",
         {"4", "10"},
         {1},
         {},
         "Unsupported primitive type for CUDA softmax dispatcher",
         &kWith,
         [&](SoftmaxFunction& f) -> mt::SoftmaxNode& {
             // X and Y share the container H. With transfers this is allowed, so the element type
             // is what gets refused.
             return f.add(kWith, {"4", "10"}, {1}, "H", tensor_of(PrimitiveType::Half, {"4", "10"}), "H",
                          tensor_of(PrimitiveType::Half, {"4", "10"}));
         }},
        {"Int32 elements",
         {"4", "10"},
         {1},
         {},
         "Unsupported primitive type for CUDA softmax dispatcher",
         &kWithout,
         [&](SoftmaxFunction& f) -> mt::SoftmaxNode& {
             // Two rules apply to this node: the type is unsupported, and X and Y share a
             // container without transfers. The row expects the message about the type, so it also
             // fixes which of the two checks speaks first.
             return f.add(kWithout, {"4", "10"}, {1}, "I", tensor_of(PrimitiveType::Int32, {"4", "10"}), "I",
                          tensor_of(PrimitiveType::Int32, {"4", "10"}));
         }},
        {"X and Y of one container without transfers",
         {"4", "10"},
         {1},
         {},
         "CUDA softmax without transfers needs distinct X and Y (node ",
         &kWithout,
         [&](SoftmaxFunction& f) -> mt::SoftmaxNode& {
             return f.add(kWithout, {"4", "10"}, {1}, "F", f32({"4", "10"}), "F", f32({"4", "10"}));
         }},
        {"X and Y of one container with transfers",
         {"4", "10"},
         {1},
         {"4", "10", "1"},
         "",
         &kWith,
         [&](SoftmaxFunction& f) -> mt::SoftmaxNode& {
             // Accepted because with transfers the kernel reads one device buffer and writes
             // another. F is read before the launch and overwritten after it.
             return f.add(kWith, {"4", "10"}, {1}, "F", f32({"4", "10"}), "F", f32({"4", "10"}));
         }},
        {"a constant extent past int",
         {"2147483648", "3"},
         {1},
         {},
         "num_rows = 2147483648 does not fit the 32-bit int that the CUDA softmax kernel takes"},
    };
    // The table's last row is 2147483648, one more than the largest 32-bit int. A constant like
    // this is refused while the code is generated, whereas a symbolic extent such as N gets its
    // check in the generated code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftmaxFunction f;
        mt::SoftmaxNode& node = c.make ? c.make(f) : f.add(*c.type, c.shape, c.axes);
        // Asked without the third argument, so the answer follows the node's own implementation
        // type. It is taken before the dispatch and later compared with the whole message the
        // dispatcher throws, so the two cannot drift apart in wording.
        const std::string said = cuda_softmax_refusal(node, node.get_parent());
        codegen::CPPLanguageExtension extension(f.builder.subject(), "");
        std::vector<std::string> texts(3);
        if (!c.extents.empty()) {
            compute_softmax_extents(node, extension, texts[0], texts[1], texts[2]);
            EXPECT_EQ(texts, c.extents);
        }
        if (!c.refusal.empty()) {
            const auto [message, wrote] = refusal_of(f.builder.subject(), node);
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            EXPECT_FALSE(wrote);
            EXPECT_EQ(said, message);
            continue;
        }
        EXPECT_EQ(said, "");
        const Printed printed = print(f.builder.subject(), node);
        // The decision rests on the text of the inner extent: "5" and "M" both bring in the
        // strided kernel, since M may turn out to be something other than 1 at run time. Only the
        // literal "1" leaves it out, and then neither the declaration nor the inner variable may
        // appear.
        const bool strided = c.extents[2] != "1";
        EXPECT_EQ(printed.globals.find("_strided(") != std::string::npos, strided);
        EXPECT_EQ(printed.main.find("__tavio_softmax_inner") != std::string::npos, strided);
    }
    // Without and with transfers differ only where X and Y share a container.
    SoftmaxFunction shared;
    mt::SoftmaxNode& node = shared.add(kWith, {"4", "10"}, {1}, "F", f32({"4", "10"}), "F", f32({"4", "10"}));
    // The explicit third argument outweighs the node's type: this node is typed with transfers,
    // and asking with false still gives the refusal for a shared container.
    EXPECT_EQ(cuda_softmax_refusal(node, node.get_parent(), true), "");
    EXPECT_NE(cuda_softmax_refusal(node, node.get_parent(), false), "");
    // A node without a type is asked about as a pass would give it "CUDAWithTransfers".
    node.implementation_type() = data_flow::ImplementationType_NONE;
    EXPECT_EQ(cuda_softmax_refusal(node, node.get_parent()), "");
}

TEST(CUDASoftmaxDispatchers, WithoutAHeaderPathTheKernelFileHasNoIncludeAndTheRecordNamesCUDA) {
    SoftmaxFunction f;
    const mt::SoftmaxNode& node = f.add(kWith, {"4", "10"}, {1});
    const auto [printed, message] = dispatch_node(f.builder.subject(), node, false);
    EXPECT_EQ(message, "");
    ASSERT_EQ(printed.files.size(), 1u);
    // rfind with position 0 tests for a prefix, so the file must begin with the kernel itself,
    // with no include and no blank line before it.
    EXPECT_EQ(printed.files[0].second.rfind("__global__ void softmax_kernel_", 0), 0u);
    register_cuda_softmax_dispatchers();
    for (const StringEnum* type : {&kWith, &kWithout}) {
        SoftmaxFunction g;
        const mt::SoftmaxNode& typed = g.add(*type, {"4", "10"}, {1});
        codegen::CPPLanguageExtension extension(g.builder.subject(), "");
        // The node code is written out here instead of being read from the node, so renaming it
        // breaks this test.
        const auto make = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
            codegen::library_node_key("ml::Softmax", type->value()));
        const codegen::InstrumentationInfo info =
            make(extension, g.builder.subject(), typed.get_parent(), typed)->instrumentation_info();
        EXPECT_EQ(info.element_desc(), "library_node:::ml::Softmax");
        EXPECT_EQ(info.target_type().value(), "CUDA");
        EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::CUDA);
        EXPECT_EQ(info.loop_info().loopnest_index, -1);
        EXPECT_TRUE(info.metrics().empty());
    }
}

// One case of the end-to-end library: a node of the element type over a shape and axes, with or without
// transfers, beside the CPU expansion of the same node.
struct RunCase {
    // More than a label for failures: the nvcc test picks its cases by searching the names for
    // "strided" and "[N, M] axis 1". Renaming a case can change what is compiled there.
    std::string name;
    PrimitiveType type;
    // Extents are numbers or one of the names N, M and K, the only names value_of knows. Another
    // name would make std::stoll throw.
    std::vector<std::string> shape;
    std::vector<std::int64_t> axes;
    bool with_transfers;
    // The block of the row kernel's launch, when the case checks it.
    unsigned long block = 0;
    // With transfers, then taken apart by the transfer extraction: offloading nodes around a node without.
    bool extracted = false;
};

// The sizes' values at run time.
constexpr std::int64_t kN = 5, kM = 37, kK = 1;

std::int64_t value_of(const std::string& extent) {
    return extent == "N" ? kN : extent == "M" ? kM : extent == "K" ? kK : std::stoll(extent);
}

std::vector<RunCase> run_cases() {
    const PrimitiveType f = PrimitiveType::Float, d = PrimitiveType::Double;
    // The block is the row size capped at 256 and rounded up to a multiple of 32: 10 gives 32, 300
    // gives 256, and M = 37 gives 64. It stays 0 where the strided kernel runs, where the tensor
    // is empty, or where the case does not look at it. With K = 1 the inner extent is unknown to
    // the generator but 1 at run time, so the row kernel is chosen.
    std::vector<RunCase> cases{
        {"[4, 10] axis -1 float", f, {"4", "10"}, {-1}, false, 32},
        {"[4, 10] axis -1 double", d, {"4", "10"}, {-1}, true, 32},
        {"[2, 3, 5] axis 1 float, strided", f, {"2", "3", "5"}, {1}, true},
        {"[2, 3, 5] axis 1 double, strided", d, {"2", "3", "5"}, {1}, false},
        {"[2, 3, 5] axes 1, 2 float", f, {"2", "3", "5"}, {1, 2}, false},
        {"[3, 300] axis 1 double", d, {"3", "300"}, {1}, true, 256},
        {"[3, 4] no axes double", d, {"3", "4"}, {}, true},
        {"[0, 7] axis 1 float", f, {"0", "7"}, {1}, true},
        {"[6, 0] axis 1 double", d, {"6", "0"}, {1}, false},
        {"[N, M] axis 1 float", f, {"N", "M"}, {1}, false, 64},
        {"[N, M] axis 0 double, strided at run time", d, {"N", "M"}, {0}, true},
        {"[N, K] axis 0 float, inner 1 at run time", f, {"N", "K"}, {0}, false, 32},
        {"[2, 3, 5] axis 1 float, strided, extracted", f, {"2", "3", "5"}, {1}, true, 0, true},
        {"[N, M] axis 1 double, extracted", d, {"N", "M"}, {1}, true, 64, true},
    };
    // The row kernel's block for rows of 1 to 1000 elements.
    for (const auto& [row, block] : std::vector<std::pair<int, unsigned long>>{
             {1, 32}, {31, 32}, {32, 32}, {33, 64}, {200, 224}, {256, 256}, {1000, 256}}) {
        // The sizes lie around the rounding steps and the cap: 32 stays 32, 33 becomes 64, 200
        // becomes 224 and 1000 is capped at 256. Even sizes run with transfers and odd ones
        // without, so the loop covers both dispatchers.
        cases.push_back({"[2, " + std::to_string(row) + "] axis 1 float",
                         f,
                         {"2", std::to_string(row)},
                         {1},
                         row % 2 == 0,
                         block});
    }
    return cases;
}

// The function of every case: containers X<c>, Y<c> and C<c> (the CPU expansion's result), and without
// transfers the device buffers of X and Y moved by offloading nodes around the node.
struct RunProgram {
    // The order of the arguments is a contract with the test that calls the library: N, M, K, then
    // X, Y and C of case 0, of case 1 and so on. Role r of case c is argument 3 + 3c + r. The
    // device pointers made in add() are not arguments and do not shift this.
    explicit RunProgram(const std::vector<RunCase>& cases) {
        for (const char* size : {"N", "M", "K"}) {
            builder.add_container(size, types::Scalar(PrimitiveType::Int64), true);
        }
        for (std::size_t c = 0; c < cases.size(); ++c) {
            for (const char* role : {"X", "Y", "C"}) {
                builder.add_container(role + std::to_string(c), types::Pointer(types::Scalar(cases[c].type)),
                                      true);
            }
        }
        for (std::size_t c = 0; c < cases.size(); ++c) {
            add(cases[c], std::to_string(c));
        }
        builder.subject().validate();
    }

    void add(const RunCase& x, const std::string& c) {
        const auto view = tensor_of(x.type, x.shape);
        auto& root = builder.subject().root();
        if (x.with_transfers) {
            mt::SoftmaxNode& node = softmax(kWith, x, "X" + c, "Y" + c, view);
            if (x.extracted) {
                // The extraction starts from a node with transfers and has to leave a function
                // that still runs, so an extracted case is judged by the same results and launch
                // shapes as the others. The node's reference is not used after apply.
                analysis::AnalysisManager manager(builder.subject());
                CUDASoftmaxDataTransferExtraction extraction(node);
                EXPECT_TRUE(extraction.can_be_applied(builder, manager)) << x.name;
                extraction.apply(builder, manager);
            }
        } else {
            const types::Pointer host{types::Scalar(x.type)};
            const types::Pointer device(types::StorageType::NV_Generic(), 0, "", types::Scalar(x.type));
            const std::string dx = "_cuda_x" + c, dy = "_cuda_y" + c;
            builder.add_container(dx, device);
            builder.add_container(dy, device);
            // The size in bytes stays symbolic: the element size times each extent. For a double
            // [N, M] it comes to 8 * 5 * 37 = 1480 at run time, and for a shape with an extent of
            // 0 it is 0.
            symbolic::Expression bytes = symbolic::size_of_type(types::Scalar(x.type));
            for (const std::string& extent : x.shape) {
                bytes = symbolic::mul(bytes, symbolic::parse(extent));
            }
            using offloading::BufferLifecycle;
            using offloading::DataTransferDirection;
            const auto transfer = [&](const std::string& host_name, const std::string& device_name,
                                      DataTransferDirection direction, BufferLifecycle lifecycle) {
                gpu::add_offloading_node<CUDADataOffloadingNode>(
                    builder, builder.add_block(root), host_name, device_name, direction, lifecycle, host,
                    device, DebugInfo(), bytes, symbolic::zero());
            };
            // Each call adds a block at the end of the root, so the order here is the order at run
            // time: allocate and fill the device X, allocate the device Y, launch, copy Y back and
            // free it, free X. A transfer with direction NONE has no host side, hence the empty
            // name. Two allocations meet two frees, which the count of live allocations relies on.
            transfer("X" + c, dx, DataTransferDirection::H2D, BufferLifecycle::ALLOC);
            transfer("", dy, DataTransferDirection::NONE, BufferLifecycle::ALLOC);
            softmax(kWithout, x, dx, dy, view);
            transfer("Y" + c, dy, DataTransferDirection::D2H, BufferLifecycle::FREE);
            transfer("", dx, DataTransferDirection::NONE, BufferLifecycle::FREE);
        }
        // The same shape, axes and input as the CUDA node, but with no implementation type, so the
        // lowering expands it for the CPU. It writes to C, so its result can be compared with Y
        // afterwards.
        softmax(data_flow::ImplementationType_NONE, x, "X" + c, "C" + c, view);
    }

    mt::SoftmaxNode& softmax(const StringEnum& type, const RunCase& x, const std::string& in,
                             const std::string& out, const std::shared_ptr<const types::IType>& view) {
        auto& node = krel::testing::add_library_node_block<mt::SoftmaxNode>(
            builder, builder.subject().root(), {{"Y", out, view}, {"X", in, view}}, DebugInfo(),
            parsed(x.shape), x.axes, false);
        node.implementation_type() = type;
        return node;
    }

    builder::StructuredKRELBuilder builder{"softmax_run", FunctionType_CPU};
};

// Softmax in double over the groups of adjacent axes of a dense row-major array.
std::vector<double> reference_softmax(const std::vector<double>& x, const std::vector<std::int64_t>& shape,
                                      std::vector<std::int64_t> axes) {
    // Takes axes as the node does: negative ones count from the end, and order and repeats do not
    // matter. The axes must be adjacent, because the dimensions between the first and the last are
    // all counted into the row.
    const auto rank = static_cast<std::int64_t>(shape.size());
    for (std::int64_t& axis : axes) {
        axis = axis < 0 ? axis + rank : axis;
    }
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    // Without axes, first = rank and last = -1 put every dimension into `outer`, which leaves row
    // and inner at 1. Each element is then a group of its own and its softmax is exp(0) / 1 = 1.
    const std::int64_t first = axes.empty() ? rank : axes.front();
    const std::int64_t last = axes.empty() ? -1 : axes.back();
    std::int64_t outer = 1, row = 1, inner = 1;
    for (std::int64_t i = 0; i < rank; ++i) {
        (i < first ? outer : i > last ? inner : row) *= shape[static_cast<std::size_t>(i)];
    }
    std::vector<double> y(x.size());
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t j = 0; j < inner; ++j) {
            // Position of element r of the group (o, j). For [2, 3, 5] and axis 1 the group o = 1,
            // j = 4 has its last element at (1 * 3 + 2) * 5 + 4 = 29, the end of the 30 elements.
            const auto at = [&](std::int64_t r) {
                return static_cast<std::size_t>((o * row + r) * inner + j);
            };
            // Subtracting the largest value makes the greatest exponent 0, so exp cannot overflow
            // and the sum is at least 1, which keeps the division below well defined. For a row of
            // 0 elements the three loops do nothing.
            double top = -INFINITY, sum = 0;
            for (std::int64_t r = 0; r < row; ++r) {
                top = std::max(top, x[at(r)]);
            }
            for (std::int64_t r = 0; r < row; ++r) {
                sum += std::exp(x[at(r)] - top);
            }
            for (std::int64_t r = 0; r < row; ++r) {
                y[at(r)] = std::exp(x[at(r)] - top) / sum;
            }
        }
    }
    return y;
}

// A C++ caller of the entry over an array of argument addresses: the sizes by value, the buffers as they
// are, so that the test calls an entry of any number of arguments.
std::filesystem::path build_caller(const Function& function, const std::filesystem::path& dir,
                                   const std::filesystem::path& library) {
    const std::filesystem::path source = dir / "call.cpp";
    std::ostringstream declaration, call;
    for (std::size_t i = 0; i < function.arguments().size(); ++i) {
        const types::IType& type = function.type(function.arguments()[i]);
        const bool pointer = dynamic_cast<const types::Pointer*>(&type) != nullptr;
        // The mapping fits functions like RunProgram's: what is not a pointer is taken for an
        // int64 size, and a pointer that is not to float is taken for one to double. An argument
        // of another type would need its own branch.
        const std::string scalar = !pointer                                        ? "std::int64_t"
                                   : type.primitive_type() == PrimitiveType::Float ? "float*"
                                                                                   : "double*";
        declaration << (i == 0 ? "" : ", ") << scalar;
        // A buffer's entry in p is the buffer's address itself, while a size's entry is the
        // address of an int64 that is read when the call is made.
        call << (i == 0 ? "" : ", ")
             << (pointer ? "static_cast<" + scalar + ">(p[" + std::to_string(i) + "])"
                         : "*static_cast<std::int64_t*>(p[" + std::to_string(i) + "])");
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the compiler reads it. The extern "C" on both functions keeps their names plain, so
    // the entry links and "call" can be looked up by name.
    std::ofstream(source) << "#include <cstdint>\nextern \"C\" void " << function.name() << "("
                          << declaration.str() << ");\nextern \"C\" void call(void** p) { " << function.name()
                          << "(" << call.str() << "); }\n";
    const std::filesystem::path caller = dir / "libcall.so";
    vexo::compile::run_command({codegen::testing::test_compiler(), "-shared", "-fPIC", source.string(), "-o",
                                caller.string(), library.string(), "-Wl,-rpath," + dir.string()},
                               "the caller does not build: ", vexo::compile::ToolKind::Compiler);
    return caller;
}

// Every case in one library on the kernel emulation, inputs up to ±80: Y against the reference (within
// float or double tolerance) and against the CPU expansion's C; an empty tensor launches nothing and
// leaves Y as it was; the launch shapes; no device allocation left.
TEST(CUDASoftmaxDispatchers, EveryCaseRunsOnTheKernelEmulationAsTheReferenceAndTheCPUExpansion) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_cuda_softmax_dispatchers();
    register_cuda_offloading_node();
    const std::vector<RunCase> cases = run_cases();
    RunProgram program(cases);
    ASSERT_TRUE(krel::testing::expand_for_codegen(program.builder));
    // The CUDA nodes kept their tensor views through the lowering, and validate as tensor nodes.
    program.builder.subject().validate();
    // Declared before the two loaded libraries, so it is destroyed after them and the directory
    // outlasts their use.
    const vexo::compile::testing::TempDir dir;
    const auto sources =
        krel::testing::write_program_sources(program.builder.subject(), dir.path(), "softmax_run");
    const std::filesystem::path library_path = krel::testing::build_emulated_library(sources, "softmax_run");
    const krel::testing::LoadedLibrary library(library_path);
    const krel::testing::LoadedLibrary caller(
        build_caller(program.builder.subject(), dir.path(), library_path));

    // A fixed seed makes the inputs the same on each run. Adding a case in the middle of the list
    // changes the inputs of the cases after it.
    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(-80.0, 80.0);
    std::vector<std::int64_t> sizes{kN, kM, kK};
    // Per case X, Y, C as doubles; the buffers the library sees in the case's element type.
    std::vector<std::vector<double>> inputs(cases.size());
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<double>> doubles;
    floats.reserve(3 * cases.size());
    doubles.reserve(3 * cases.size());
    // Begins with the addresses of the three sizes, and the loop appends X, Y and C of each case,
    // matching the order in which RunProgram declares its arguments. The vectors behind these
    // addresses must not change size before the call.
    std::vector<void*> arguments{&sizes[0], &sizes[1], &sizes[2]};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::int64_t count = 1;
        for (const std::string& extent : cases[c].shape) {
            count *= value_of(extent);
        }
        for (std::int64_t e = 0; e < count; ++e) {
            inputs[c].push_back(uniform(random));
        }
        for (int role = 0; role < 3; ++role) {
            // Y and C start at 7, which an empty tensor's must keep; one element more than the tensor, so
            // that a buffer of 0 elements has an address.
            std::vector<double> start = role == 0 ? inputs[c] : std::vector<double>(count, 7.0);
            // The extra element is also a guard: it is compared with 7 after the run, so a kernel
            // that writes one element too far into Y is noticed.
            start.push_back(7.0);
            if (cases[c].type == PrimitiveType::Float) {
                floats.emplace_back(start.begin(), start.end());
                arguments.push_back(floats.back().data());
            } else {
                doubles.push_back(start);
                arguments.push_back(doubles.back().data());
            }
        }
        if (cases[c].type == PrimitiveType::Float) {
            // The reference sees the values the float kernels see.
            for (double& value : inputs[c]) {
                // Rounding moves an input near 80 by up to about 4e-6, and softmax turns a shift
                // of the input into a relative error of about that size, more than the 2e-6
                // allowed for float. Without this step the reference would be judging a different
                // input.
                value = static_cast<float>(value);
            }
        }
    }
    // The reset comes right before the call, so that the allocation count and the launch list
    // describe this call alone.
    krel_gpu_emulation_reset();
    caller.entry<void(void**)>("call")(arguments.data());
    EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);

    // Counts launches, not cases: an empty tensor is skipped below without advancing it. A
    // non-empty case advances it by one, since its generated code launches either the row kernel
    // or the strided one.
    std::size_t launch = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const RunCase& x = cases[c];
        SCOPED_TRACE(x.name);
        std::vector<std::int64_t> shape;
        for (const std::string& extent : x.shape) {
            shape.push_back(value_of(extent));
        }
        const std::vector<double> expected = reference_softmax(inputs[c], shape, x.axes);
        const bool is_float = x.type == PrimitiveType::Float;
        const auto value = [&](int role, std::size_t e) -> double {
            // Skips the three sizes, then finds the role within its case: Y of case 2 is argument
            // 3 + 3 * 2 + 1 = 10.
            const std::size_t slot = 3 * c + static_cast<std::size_t>(role);
            return is_float ? static_cast<const float*>(arguments[3 + slot])[e]
                            : static_cast<const double*>(arguments[3 + slot])[e];
        };
        // Scaled by 1 + expected below. As a softmax value lies between 0 and 1, the allowance
        // stays between one and two times this figure, and tiny results are compared by an
        // absolute bound.
        const double tolerance = is_float ? 2e-6 : 1e-12;
        for (std::size_t e = 0; e < expected.size(); ++e) {
            EXPECT_NEAR(value(1, e), expected[e], tolerance * (1 + expected[e])) << "Y element " << e;
            EXPECT_NEAR(value(1, e), value(2, e), tolerance * (1 + expected[e])) << "C element " << e;
        }
        // The element past the tensor is untouched, so Y of an empty tensor is as it was.
        EXPECT_EQ(value(1, expected.size()), 7.0);
        if (expected.empty()) {
            continue;
        }
        unsigned long configuration[7] = {};
        // Returns 1 when a launch with this index exists. The assertion ends the test otherwise,
        // because the configuration would hold nothing to compare.
        ASSERT_EQ(krel_gpu_emulation_launch_shape(static_cast<long>(launch++), configuration), 1);
        if (x.block != 0) {
            EXPECT_EQ(configuration[3], x.block);
            // Entry 3 is the block size and entry 6 the dynamic shared memory in bytes, one
            // element per warp of 32 threads. A block of 64 has 2 warps: 8 bytes for float and 16
            // for double.
            EXPECT_EQ(configuration[6], x.block / 32 * (is_float ? sizeof(float) : sizeof(double)));
        }
    }
    unsigned long past[7] = {};
    // Asking for the launch after the last one must give 0, which shows that the empty tensors
    // launched nothing and that no case launched twice.
    EXPECT_EQ(krel_gpu_emulation_launch_shape(static_cast<long>(launch), past), 0);
}

// The main source and the kernel files of float and double nodes with and without transfers through nvcc
// in CUDA mode (-c, so that ptxas assembles the kernels): the main source with the float kernel files in
// one unit, the double ones in another, as two element types' dynamic shared arrays cannot share one.
TEST(CUDASoftmaxDispatchers, DeviceCompileTheMainSourceAndTheKernelFilesPassNvcc) {
    KREL_REQUIRE_GENERATED_CODE();
    register_cuda_softmax_dispatchers();
    register_cuda_offloading_node();
    std::vector<RunCase> cases;
    for (const RunCase& x : run_cases()) {
        // Keeps six cases, three of each element type. Each type has cases with and without
        // transfers as well as an extracted or run-time strided one, so both kernels and the
        // run-time choice get compiled without building the whole list.
        if (x.name.find("strided") != std::string::npos ||
            x.name.find("[N, M] axis 1") != std::string::npos) {
            cases.push_back(x);
        }
    }
    RunProgram program(cases);
    ASSERT_TRUE(krel::testing::expand_for_codegen(program.builder));
    const vexo::compile::testing::TempDir dir;
    const auto sources =
        krel::testing::write_program_sources(program.builder.subject(), dir.path(), "softmax_run");
    std::ofstream floats(dir.path() / "float_unit.cu");
    std::ofstream doubles(dir.path() / "double_unit.cu");
    floats << "#include \"" << sources.main.filename().string() << "\"\n";
    for (const std::filesystem::path& kernel : sources.kernels) {
        // A kernel file is assigned by its own text: one that mentions const float* goes to the
        // float unit, and the rest count as double. A further element type would land in the
        // double unit unless this test learns about it.
        std::stringstream text;
        text << std::ifstream(kernel).rdbuf();
        (text.str().find("const float*") != std::string::npos ? floats : doubles)
            << "#include \"" << kernel.filename().string() << "\"\n";
    }
    // Closing writes out what the streams still buffer. Without it nvcc could read a unit that is
    // empty or cut short.
    floats.close();
    doubles.close();
    // One kernel file per case, also where a file holds both the row and the strided kernel. The
    // CPU expansions add none.
    ASSERT_EQ(sources.kernels.size(), cases.size());
    codegen::testing::device_compile_cuda(dir.path() / "float_unit.cu");
    codegen::testing::device_compile_cuda(dir.path() / "double_unit.cu");
}

}  // namespace
}  // namespace krel::cuda::tensor::softmax_dispatchers_test
