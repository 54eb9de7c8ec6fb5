// What one kernel launch may ask of each runtime: threads per block along each axis and in all, and blocks
// along each axis of the grid. A launch beyond any of them is refused by the runtime when it is made, so
// the generators and the transformations that shape kernels refuse it first. CUDA takes at most 64
// threads along z; HIP takes 1024 along every axis.
#pragma once

#include <array>
#include <cstdint>

namespace krel::gpu {

struct LaunchLimits {
    std::array<std::int64_t, 3> block;
    std::int64_t threads;
    std::array<std::int64_t, 3> grid;
};

inline constexpr LaunchLimits kCUDALaunchLimits{{1024, 1024, 64}, 1024, {2147483647, 65535, 65535}};
inline constexpr LaunchLimits kHIPLaunchLimits{{1024, 1024, 1024}, 1024, {2147483647, 65535, 65535}};

// The iterations along one axis that a kernel's int indices count. A grid longer than a runtime takes along
// an axis is no limit of the kernel: the kernel-map dispatchers launch it in pieces.
inline constexpr std::int64_t kKernelMaxIterations = 2147483647;

}  // namespace krel::gpu
