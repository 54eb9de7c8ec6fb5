// Keeps the pointer arguments that only the device touches in device memory for the whole function, then
// clears away the host/device copies and device buffers that this leaves without purpose.
#pragma once

namespace krel {
class StructuredKREL;
}

namespace krel::passes {

// DeviceResidentArgPromotionPass(is_rocm) with a builder and an analysis manager of its own over `krel`;
// only when it changed the function, the clean-up (reference propagation, dead references, transfer
// minimisation, device buffer reuse, dead data, dead control flow) runs twice in a row. True when the
// promotion changed the function. An exception of any pass leaves the function as far as it was changed.
// `verbose`: where nothing is promoted, one line on standard error says why:
//   [INFO] promote_device_residency leaves f as it was: A is used on the host
bool promote_device_residency(StructuredKREL& krel, bool is_rocm, bool verbose = false);

}  // namespace krel::passes
