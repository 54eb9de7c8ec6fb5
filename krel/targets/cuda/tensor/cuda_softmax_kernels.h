// The two CUDA kernels of a softmax node: the row kernel (one block per group of row_size consecutive
// elements: warp shuffles and a shared scratch of one value per warp, five barriers) and the strided kernel
// (a grid-stride loop over groups whose elements lie `inner` apart, no shared memory). T is "float" or
// "double"; the math functions take the suffix "f" for "float" only. Both writers leave the printer at the
// indentation they found.
#pragma once

#include <string>

namespace krel::codegen {
class PrettyPrinter;
}

namespace krel::cuda::tensor {

void generate_kernel_softmax_rows(codegen::PrettyPrinter& out, const std::string& name,
                                  const std::string& type);
void generate_kernel_softmax_strided(codegen::PrettyPrinter& out, const std::string& name,
                                     const std::string& type);

// The one-line declarations, "__global__ void <name>(...);".
std::string softmax_rows_declaration(const std::string& name, const std::string& type);
std::string softmax_strided_declaration(const std::string& name, const std::string& type);

}  // namespace krel::cuda::tensor
