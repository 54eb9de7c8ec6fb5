// A GPU function whose pointer arguments only ever go through host/device transfers can take device
// pointers instead: every pointer argument gets the device's generic storage ("NV_Generic" for CUDA,
// "AMD_Generic" for ROCm), and each device buffer that only mirrors one such argument loses its transfers,
// allocation and free and becomes a reference to the argument. A single host use of any pointer argument
// leaves the whole function as it was.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class DeviceResidentArgPromotionPass : public Pass {
public:
    explicit DeviceResidentArgPromotionPass(bool is_rocm) : is_rocm(is_rocm) {}

    std::string name() const override { return "DeviceResidentArgPromotionPass"; }
    using Pass::run_pass;
    // True when the arguments were promoted (also when no buffer became a reference).
    bool run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;

    bool is_rocm;
};

}  // namespace krel::passes
