// What the Tenstorrent DOT and GEMM dispatchers print alike.
#pragma once

#include <string>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"

namespace krel {
class Function;
}

namespace krel::tenstorrent::blas {

// The device handle of the dispatchers' host code, looked up once per call.
inline constexpr const char* kBlasDevice = "tt_device";

// std::runtime_error "Tenstorrent only supports float for now. Attempted type: <type>." for any other.
void require_float(types::PrimitiveType type);

// The runtime arguments of a kernel loaded on the split's cores, once per core group: the main group's
// with the late argument `units` set to its units per core, then, when there are remainder cores, theirs.
void emit_group_runtime_args(TTKernelManagementCodegen& manager, int handle, const std::string& units);

// The device's close, once per program, in the code that ends the entry function: every launch of a call
// uses the device the call looked up, and the next call looks it up (and opens it) again. The function's
// own device buffers are released before.
void emit_device_close_once(const Function& function, codegen::CodeSnippetFactory& factory,
                            const std::string& device);

}  // namespace krel::tenstorrent::blas
