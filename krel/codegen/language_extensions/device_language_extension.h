// The spelling of GPU device code, shared by CUDA and HIP: C type names (Half "__fp16"), the memory-space
// qualifiers "__shared__" and "__constant__" chosen by the declared type's storage, zero literals for
// every kind but void, externals without the prefix; casts, subscripts, symbolic expressions and
// tasklets as in C++. The host side of a GPU program is printed with the C++ extension. The two
// languages are classes of their own, so code that accepts only one of them tells them apart by type.
#pragma once

#include <string>
#include <vector>

#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::codegen {

class DeviceLanguageExtension : public LanguageExtension {
public:
    std::string primitive_type(types::PrimitiveType prim_type) override;
    std::string declaration(const std::string& name, const types::IType& type, bool use_initializer,
                            bool use_alignment) override;
    std::string type_cast(const std::string& expr, const types::IType& type) override;
    std::string subset(const types::IType& type, const std::vector<symbolic::Expression>& indices) override;
    std::string expression(symbolic::Expression expr) override;
    std::string access_node(const data_flow::AccessNode& node) override;
    std::string tasklet(const data_flow::Tasklet& tasklet) override;
    std::string zero(types::PrimitiveType prim_type) override;
    // Empty: device code keeps the compile's own floating-point rules.
    std::string reassociation_pragma() override;

protected:
    using LanguageExtension::LanguageExtension;
};

// CUDA device code.
class CUDALanguageExtension final : public DeviceLanguageExtension {
public:
    CUDALanguageExtension(const Function& function, const std::string& externals_prefix);
    // "CUDA".
    std::string language() const override;
    // nvcc knows no clang loop pragmas in device code (it warns of each) and vectorises nothing there:
    // only the full unroll is said, as "#pragma unroll".
    std::string loop_pragma(bool scalar, bool unroll_full) override;
};

// HIP device code for AMD GPUs.
class ROCMLanguageExtension final : public DeviceLanguageExtension {
public:
    ROCMLanguageExtension(const Function& function, const std::string& externals_prefix);
    // "ROCM".
    std::string language() const override;
};

}  // namespace krel::codegen
