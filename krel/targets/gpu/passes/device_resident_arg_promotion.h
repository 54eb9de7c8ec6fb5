// A GPU function whose pointer arguments only ever go through host/device transfers can take device
// pointers instead: every pointer argument gets the device's generic storage ("NV_Generic" for CUDA,
// "AMD_Generic" for ROCm), and each device buffer that only mirrors one such argument loses its transfers,
// allocation and free and becomes a reference to the argument. A single host use of any pointer argument
// (an external transfer's among them) leaves the whole function as it was, and so does a copy of an
// argument that would stay (its buffer mirrors no one argument alone), two mirrors of one argument that may
// be live at once, or a mirror written on the device and never copied back; refusal() then says which.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class DeviceResidentArgPromotionPass : public Pass {
public:
    explicit DeviceResidentArgPromotionPass(bool is_rocm) : is_rocm(is_rocm) {}

    std::string name() const override { return "DeviceResidentArgPromotionPass"; }
    using Pass::run_pass;
    // True when the arguments were promoted (also when no buffer became a reference: no argument moves).
    bool run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;

    // Why the last run left the function as it was ("A is used on the host", ...); "" after a promotion.
    const std::string& refusal() const { return refusal_; }

    bool is_rocm;

private:
    std::string refusal_;
};

}  // namespace krel::passes
