#include "krel/codegen/language_extensions/device_language_extension.h"

#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/cpp_symbolic_printer.h"
#include "krel/codegen/language_extensions/tasklet_spelling.h"

namespace krel::codegen {

std::string DeviceLanguageExtension::primitive_type(types::PrimitiveType prim_type) {
    return primitive_type_name(prim_type, PrimitiveNames::Device);
}

// The one rule set here lets the helper write memory-space qualifiers; without it a variable in
// shared or constant storage would be declared like an ordinary one.
std::string DeviceLanguageExtension::declaration(const std::string& name, const types::IType& type,
                                                 bool use_initializer, bool use_alignment) {
    return c_family_declaration(*this, name, type, use_initializer, use_alignment,
                                DeclarationRules{.memory_space_qualifiers = true});
}

std::string DeviceLanguageExtension::type_cast(const std::string& expr, const types::IType& type) {
    return cpp_style_cast(*this, expr, type);
}

std::string DeviceLanguageExtension::subset(const types::IType& type,
                                            const std::vector<symbolic::Expression>& indices) {
    return c_family_subset(*this, type, indices);
}

std::string DeviceLanguageExtension::expression(symbolic::Expression expr) {
    CPPSymbolicPrinter printer(function_, externals_prefix_);
    return printer.apply(expr);
}

// False leaves the prefix off external containers, unlike the host spelling, so host and device
// text for the same external node can differ.
std::string DeviceLanguageExtension::access_node(const data_flow::AccessNode& node) {
    return c_family_access_node(*this, node, "nullptr", false);
}

std::string DeviceLanguageExtension::tasklet(const data_flow::Tasklet& tasklet) {
    return tasklet_expression(tasklet, "std::isnan");
}

std::string DeviceLanguageExtension::zero(types::PrimitiveType prim_type) {
    return device_zero(prim_type);
}

std::string DeviceLanguageExtension::reassociation_pragma() {
    return "";
}

CUDALanguageExtension::CUDALanguageExtension(const Function& function, const std::string& externals_prefix)
    : DeviceLanguageExtension(function, externals_prefix) {}

std::string CUDALanguageExtension::language() const {
    return "CUDA";
}

// The scalar request is dropped: (true, false) gives an empty string here, where the base class
// would print a clang line. With unroll_full set the result is the same for either value of
// scalar.
std::string CUDALanguageExtension::loop_pragma(bool, bool unroll_full) {
    return unroll_full ? "#pragma unroll" : "";
}

ROCMLanguageExtension::ROCMLanguageExtension(const Function& function, const std::string& externals_prefix)
    : DeviceLanguageExtension(function, externals_prefix) {}

std::string ROCMLanguageExtension::language() const {
    return "ROCM";
}

}  // namespace krel::codegen
