// The texts of the CUDA softmax kernels for both element types: names and types in their places, the math
// suffix for float only, five barriers in the row kernel and none in the strided one, which loops are
// followed by an empty line, the indentation kept; and nvcc compiling all four kernels.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/targets/cuda/tensor/cuda_softmax_kernels.h"
#include "krel/text/pretty_printer.h"

namespace krel::cuda::tensor::softmax_kernels_test {
namespace {

std::size_t count(const std::string& text, const std::string& word) {
    std::size_t found = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++found;
    }
    return found;
}

std::string rows(const std::string& name, const std::string& type, int indent = 0) {
    codegen::PrettyPrinter out(indent, false);
    generate_kernel_softmax_rows(out, name, type);
    EXPECT_EQ(out.indent(), indent);
    return out.str();
}

std::string strided(const std::string& name, const std::string& type, int indent = 0) {
    codegen::PrettyPrinter out(indent, false);
    generate_kernel_softmax_strided(out, name, type);
    EXPECT_EQ(out.indent(), indent);
    return out.str();
}

TEST(CUDASoftmaxKernels, TypesSuffixesAndBarriers) {
    struct Case {
        std::string type;
        std::string max;
        std::string exp;
    };
    for (const Case& c : std::vector<Case>{{"float", "fmaxf(", "expf("}, {"double", "fmax(", "exp("}}) {
        SCOPED_TRACE(c.type);
        const std::string row = rows("softmax_kernel_7", c.type);
        EXPECT_EQ(row.rfind("__global__ void softmax_kernel_7(const " + c.type + "* __restrict__ input, " +
                                c.type + "* __restrict__ output, int num_rows, int row_size) {\n",
                            0),
                  0u);
        EXPECT_NE(row.find("        thread_max = " + c.max + "thread_max, row_in[i]);\n"), std::string::npos);
        EXPECT_NE(row.find("    " + c.type + " row_max = (threadIdx.x < num_warps) ? sdata[threadIdx.x] : (" +
                           c.type + ")(-INFINITY);\n"),
                  std::string::npos);
        EXPECT_NE(row.find("        " + c.type + " val = " + c.exp + "row_in[i] - row_max);\n"),
                  std::string::npos);
        EXPECT_EQ(count(row, "__syncthreads();"), 5u);
        EXPECT_EQ(count(row, "fmaxf("), c.type == "float" ? 3u : 0u);
        // The element loops and the warp-level shuffles end with an empty line, the cross-warp ones not.
        EXPECT_EQ(count(row, "    }\n\n"), 4u);
        EXPECT_NE(row.find("    }\n    if (threadIdx.x == 0) sdata[0] = row_max;\n"), std::string::npos);
        EXPECT_NE(row.find("    }\n    if (threadIdx.x == 0) sdata[0] = row_sum;\n"), std::string::npos);
        EXPECT_EQ(row.substr(row.size() - 8), "    }\n}\n");

        const std::string group = strided("softmax_kernel_7_strided", c.type);
        EXPECT_EQ(group.rfind("__global__ void softmax_kernel_7_strided(const " + c.type +
                                  "* __restrict__ input, " + c.type +
                                  "* __restrict__ output, int num_groups, int row_size, int inner) {\n",
                              0),
                  0u);
        EXPECT_NE(group.find("            " + c.type + " v = " + c.exp + "col_in[(size_t)r * inner] - m);\n"),
                  std::string::npos);
        EXPECT_NE(group.find("        " + c.type + " inv = (" + c.type + ")1 / s;\n"), std::string::npos);
        EXPECT_EQ(count(group, "__syncthreads"), 0u);
        EXPECT_EQ(group.substr(group.size() - 18), "        }\n    }\n}\n");

        // The declarations name the kernels' heads.
        EXPECT_EQ(softmax_rows_declaration("k", c.type),
                  "__global__ void k(const " + c.type + "* __restrict__ input, " + c.type +
                      "* __restrict__ output, int num_rows, int row_size);");
        EXPECT_EQ(softmax_strided_declaration("k", c.type),
                  "__global__ void k(const " + c.type + "* __restrict__ input, " + c.type +
                      "* __restrict__ output, int num_rows, int row_size, int inner);");
    }
    // Started at 4, every line is indented by 4 more and the printer stays at 4.
    const std::string indented = rows("k", "float", 4);
    EXPECT_EQ(indented.rfind("    __global__ void k(", 0), 0u);
    EXPECT_EQ(indented.substr(indented.size() - 6), "    }\n");
    EXPECT_EQ(strided("k", "double", 4).rfind("    __global__ void k(", 0), 0u);
}

TEST(CUDASoftmaxKernels, DeviceCompileBothKernelsOfBothTypesPassNvcc) {
    KREL_REQUIRE_GENERATED_CODE();
    const vexo::compile::testing::TempDir dir;
    // One file per type, as a node's kernels stand in a file of their own: the dynamic shared arrays of two
    // element types cannot share one translation unit.
    for (const std::string type : {"float", "double"}) {
        const std::filesystem::path source = dir.path() / ("softmax_" + type + ".cu");
        std::ofstream(source) << softmax_rows_declaration("rows_" + type, type) << "\n"
                              << softmax_strided_declaration("strided_" + type, type) << "\n"
                              << rows("rows_" + type, type) << strided("strided_" + type, type);
        codegen::testing::device_compile_cuda(source);
    }
}

}  // namespace
}  // namespace krel::cuda::tensor::softmax_kernels_test
