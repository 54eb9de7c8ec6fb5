// The argument emitters of the kernel manager: how each kind of kernel argument is printed, the accessor
// arguments of device buffers, and the runtime-argument calls.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "krel/codegen/c_string_literal.h"
#include "krel/ir/traced_exception.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"

namespace krel::tenstorrent {

namespace {

// A C function cannot raise into its caller, so a value that would be narrowed into another kernel
// argument ends the program with a message instead.
constexpr const char* kU32CheckedMarker = "tt_u32_checked_once";
// The parameter is a long long so that the range test sees the value before it is narrowed.
// 4294967295 passes, while 4294967296 and -1 end the program. An unsigned 64-bit value too large
// for long long turns negative in the conversion and is refused as well.
constexpr const char* kU32Checked =
    "static uint32_t __tavio_u32_checked(long long value, const char* name) {\n"
    "    if (value < 0 || value > 4294967295LL) {\n"
    "        fprintf(stderr, \"[ERROR] Tenstorrent argument %s does not fit in 32 bits\\n\", name);\n"
    "        abort();\n"
    "    }\n"
    "    return static_cast<uint32_t>(value);\n"
    "}";

}  // namespace

// An integer constant is tested now and printed bare, so 4096 stays 4096. For other expressions
// the range is unknown here, so their text t is wrapped as a call of the checking routine, with t
// again as the name for its message.
std::string TTKernelManagementCodegen::u32_argument(const symbolic::Expression& expression) {
    const std::string text = checked_expression(expression);
    if (symcore::is_a<symcore::Integer>(*expression)) {
        const auto& value = symcore::down_cast<const symcore::Integer&>(*expression);
        // The order matters: small() may be read only once is_small() has shown that the number
        // fits a machine integer.
        if (!value.is_small() || value.small() < 0 ||
            value.small() > std::numeric_limits<std::uint32_t>::max()) {
            throw Traced<std::runtime_error>("Tenstorrent argument " + expression->__str__() +
                                             " does not fit in 32 bits (element " +
                                             std::to_string(element_.element_id()) + ")");
        }
        return text;
    }
    // The checking routine enters the program with the first argument that is not a constant, and
    // the marker keeps later ones from adding it again.
    if (snippets.find(kU32CheckedMarker) == snippets.snippets().end()) {
        snippets.require(kU32CheckedMarker, "", false);
        snippets.add_global(kU32Checked);
    }
    return "__tavio_u32_checked(" + text + ", " + codegen::c_string_literal(text) + ")";
}

// Prints a comma-separated list without brackets, in the order of the vector; an empty vector
// prints nothing, and the caller supplies the braces.
void TTKernelManagementCodegen::emit_resolved_args(const std::vector<KernelArg>& args, const LateArgs* late) {
    bool first = true;
    for (const KernelArg& argument : args) {
        if (!first) {
            stream << ", ";
        }
        first = false;
        // Tested first because a valueless variant would fall through to the last branch, where
        // std::get would throw a far less telling bad_variant_access.
        if (argument.valueless_by_exception()) {
            throw Traced<std::runtime_error>("Unknown argument type");
        }
        if (const auto* memory = std::get_if<MemArg>(&argument)) {
            // The lookup comes before the switch, so a position outside the list throws even when
            // only the number itself is printed. A negative position becomes a huge index and
            // throws too.
            const TTDataMovementConfig& config =
                movement_configs.at(static_cast<std::size_t>(memory->config));
            switch (memory->property) {
            case MemArgProperty::CircularBufferIndex:
                stream << memory->config;
                break;
            case MemArgProperty::DeviceAddress:
                stream << config.get_device_address_var();
                break;
            case MemArgProperty::ElementCount:
                stream << u32_argument(config.num_elements);
                break;
            default:
                throw Traced<std::runtime_error>("Unknown memory argument property");
            }
        } else if (const auto* literal = std::get_if<LiteralArg>(&argument)) {
            // Literal text skips the 32-bit check that expressions and element counts go through.
            stream << literal->text;
        } else if (const auto* expression = std::get_if<ExprArg>(&argument)) {
            stream << u32_argument(expression->expr);
        } else {
            const std::string& name = std::get<LateArg>(argument).name;
            // No map at all and a map without the name are reported separately: the first means
            // that this call cannot take late arguments, the second that one was not supplied.
            if (late == nullptr) {
                throw Traced<std::runtime_error>("Late arg, but no resolution info provided: " + name);
            }
            const auto found = late->find(name);
            if (found == late->end()) {
                throw Traced<std::runtime_error>("Late argument not found: " + name);
            }
            stream << found->second;
        }
    }
}

// Takes a position in the kernel list, not a load handle. Each device-address argument appends its
// buffer's accessor data to both vectors in argument order, and the kernel source must read its
// accessors in that same order. Both vectors are declared even when the kernel has no such
// argument.
void TTKernelManagementCodegen::emit_kernel_tensor_addr_args(int kernel_index) {
    KernelConfig& kernel = kernels.at(static_cast<std::size_t>(kernel_index));
    const std::string compile_vector = "compile_args_k" + std::to_string(kernel_index);
    const std::string common_vector = "rt_common_args_k" + std::to_string(kernel_index);
    declared_names_.insert(compile_vector);
    declared_names_.insert(common_vector);
    stream << "std::vector<uint32_t> " << compile_vector << ", " << common_vector << ";" << std::endl;
    for (const KernelArg& argument : kernel.runtime_args) {
        const auto* memory = std::get_if<MemArg>(&argument);
        if (memory == nullptr || memory->property != MemArgProperty::DeviceAddress) {
            continue;
        }
        stream << "tt::tt_metal::TensorAccessorArgs("
               << movement_configs.at(static_cast<std::size_t>(memory->config)).device_buffer
               << ").append_to(" << compile_vector << ", " << common_vector << ");" << std::endl;
    }
    // Storing the names links the steps: emit_kernel_set_common_runtime_args prints nothing until
    // the common name is set.
    kernel.compile_args_var = compile_vector;
    kernel.common_args_var = common_vector;
}

// Resolves a handle in two steps: it is a position in loaded_kernels, whose entry is a position in
// kernels. With loaded_kernels holding 2 and 0, handle 0 means kernels[2]. An index out of range
// throws at either step.
const KernelConfig& TTKernelManagementCodegen::loaded_kernel(int handle) const {
    return kernels.at(static_cast<std::size_t>(loaded_kernels.at(static_cast<std::size_t>(handle))));
}

// The late map may be null as long as the kernel has no late argument.
void TTKernelManagementCodegen::emit_kernel_set_runtime_args(int handle, const std::string& core,
                                                             const LateArgs* late) {
    const KernelConfig& kernel = loaded_kernel(handle);
    stream << "tt::tt_metal::SetRuntimeArgs(" << program_var << ", " << kernel.handle_var(handle) << ", "
           << core << ", {";
    emit_resolved_args(kernel.runtime_args, late);
    stream << "});" << std::endl;
}

void TTKernelManagementCodegen::emit_set_runtime_args(const std::string& core, const LateArgs& late) {
    // Walks the handles, not the kernels, so a kernel loaded twice gets its arguments under both
    // handles. One map serves them all, and entries that a kernel does not name are ignored.
    for (std::size_t handle = 0; handle < loaded_kernels.size(); ++handle) {
        emit_kernel_set_runtime_args(static_cast<int>(handle), core, &late);
    }
}

// Common arguments are shared by all cores of a kernel, hence no core parameter; the call belongs
// outside the per-core loop.
void TTKernelManagementCodegen::emit_kernel_set_common_runtime_args(int handle) {
    const KernelConfig& kernel = loaded_kernel(handle);
    if (kernel.common_args_var.empty()) {
        return;
    }
    stream << "tt::tt_metal::SetCommonRuntimeArgs(" << program_var << ", " << kernel.handle_var(handle)
           << ", " << kernel.common_args_var << ");" << std::endl;
}

}  // namespace krel::tenstorrent
