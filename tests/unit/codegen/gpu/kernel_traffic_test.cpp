// The kernel emulation's traffic counters on small hand-written kernels of known access pattern, built into
// one emulated library: the warp-wide loads and stores of device memory and the 128-byte segments each
// touches (a warp over contiguous doubles touches two, over floats one, a strided warp one per lane; a lane
// its guard leaves out touches nothing; a loop's passes are apart), at both warp widths of HIP; and what the
// host moves: allocations, copies by direction and their bytes, launches, per launch and since the reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hand_written_kernels.h"
#include "krel/testing/gpu_emulation.h"

namespace krel::codegen::testing::kernel_traffic {
namespace {

constexpr const char* kKernels = R"(#include "traffic.h"

__global__ void scale_doubles(double* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        x[i] = 2 * x[i];
    }
}
__global__ void scale_floats(float* x, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        x[i] = 2 * x[i];
    }
}
// out[i] = a[i * stride]: lanes `stride` doubles apart.
__global__ void gather(const double* a, double* out, int n, int stride) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = a[i * stride];
    }
}
// The sums of the rows (a thread per row, lanes m doubles apart) or of the columns (a thread per column,
// lanes next to each other) of the n x m row-major a.
__global__ void row_sums(const double* a, double* out, int n, int m) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        double sum = 0;
        for (int k = 0; k < m; ++k) {
            sum += a[i * m + k];
        }
        out[i] = sum;
    }
}
__global__ void column_sums(const double* a, double* out, int n, int m) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    if (j < m) {
        double sum = 0;
        for (int k = 0; k < n; ++k) {
            sum += a[k * m + j];
        }
        out[j] = sum;
    }
}
)";

constexpr const char* kHeader = R"(#pragma once
__global__ void scale_doubles(double* x, int n);
__global__ void scale_floats(float* x, int n);
__global__ void gather(const double* a, double* out, int n, int stride);
__global__ void row_sums(const double* a, double* out, int n, int m);
__global__ void column_sums(const double* a, double* out, int n, int m);
)";

// Each case allocates and clears its device arrays, launches one kernel of blocks of `block` threads and
// frees them; it returns the launch's error.
constexpr const char* kMain = R"(#include "traffic.h"
#include <hip/hip_runtime.h>
namespace {
void* device(size_t bytes) {
    void* buffer = nullptr;
    cudaMalloc(&buffer, bytes);
    cudaMemset(buffer, 0, bytes);
    return buffer;
}
int blocks(int threads, int block) { return (threads + block - 1) / block; }
// The launch's error, once the arrays are freed.
int finish(void* a, void* b = nullptr) {
    const int error = cudaGetLastError();
    cudaFree(a);
    cudaFree(b);
    return error;
}
}
extern "C" {
int run_scale_doubles(int n, int, int block) {
    double* x = static_cast<double*>(device(n * sizeof(double)));
    scale_doubles<<<dim3(blocks(n, block)), dim3(block)>>>(x, n);
    return finish(x);
}
int run_scale_floats(int n, int, int block) {
    float* x = static_cast<float*>(device(n * sizeof(float)));
    scale_floats<<<dim3(blocks(n, block)), dim3(block)>>>(x, n);
    return finish(x);
}
int run_gather(int n, int stride, int block) {
    double* a = static_cast<double*>(device(n * stride * sizeof(double)));
    double* out = static_cast<double*>(device(n * sizeof(double)));
    gather<<<dim3(blocks(n, block)), dim3(block)>>>(a, out, n, stride);
    return finish(a, out);
}
int run_row_sums(int n, int m, int block) {
    double* a = static_cast<double*>(device(n * m * sizeof(double)));
    double* out = static_cast<double*>(device(n * sizeof(double)));
    row_sums<<<dim3(blocks(n, block)), dim3(block)>>>(a, out, n, m);
    return finish(a, out);
}
int run_column_sums(int n, int m, int block) {
    double* a = static_cast<double*>(device(n * m * sizeof(double)));
    double* out = static_cast<double*>(device(m * sizeof(double)));
    column_sums<<<dim3(blocks(m, block)), dim3(block)>>>(a, out, n, m);
    return finish(a, out);
}
int run_hip_scale_doubles(int n, int, int block) {
    double* x = nullptr;
    hipMalloc(reinterpret_cast<void**>(&x), n * sizeof(double));
    hipMemset(x, 0, n * sizeof(double));
    hipLaunchKernelGGL(scale_doubles, dim3(blocks(n, block)), dim3(block), 0, 0, x, n);
    const int error = hipGetLastError();
    hipFree(x);
    return error;
}

// host -> d, d -> e, e -> host (default kind), a kernel on e, a launch the runtime refuses, e -> host,
// a copy between host buffers; `host` ends twice what it was.
int round_trip(double* host, double* other_host, int n) {
    const size_t bytes = n * sizeof(double);
    double* d = nullptr;
    double* e = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&d), bytes);
    cudaMalloc(reinterpret_cast<void**>(&e), bytes);
    cudaMemcpy(d, host, bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(e, d, bytes, cudaMemcpyDeviceToDevice);
    cudaMemcpy(other_host, e, bytes, cudaMemcpyDefault);
    scale_doubles<<<dim3(blocks(n, 64)), dim3(64)>>>(e, n);
    int error = cudaGetLastError();
    scale_doubles<<<dim3(1), dim3(2048)>>>(e, n);
    const int refused = cudaGetLastError();
    cudaMemcpy(host, e, bytes, cudaMemcpyDeviceToHost);
    cudaMemcpy(other_host, host, bytes, cudaMemcpyHostToHost);
    cudaFree(d);
    cudaFree(e);
    return error != 0 ? error : refused == 0 ? -1 : 0;
}
}
)";

struct KernelTrafficCases {
    static constexpr const char* kName = "traffic";
    static constexpr const char* kHeader = kernel_traffic::kHeader;
    static constexpr const char* kMain = kernel_traffic::kMain;
    static constexpr const char* kKernels = kernel_traffic::kKernels;
};

class KernelTraffic : public HandWrittenKernels<KernelTrafficCases> {};

// VEXO_ROCM_WAVEFRONT_SIZE for the scope, restored after.
class Wavefront {
public:
    explicit Wavefront(const char* size) {
        if (const char* now = std::getenv("VEXO_ROCM_WAVEFRONT_SIZE")) {
            saved_ = now;
        }
        setenv("VEXO_ROCM_WAVEFRONT_SIZE", size, 1);
    }
    ~Wavefront() {
        if (saved_) {
            setenv("VEXO_ROCM_WAVEFRONT_SIZE", saved_->c_str(), 1);
        } else {
            unsetenv("VEXO_ROCM_WAVEFRONT_SIZE");
        }
    }
    Wavefront(const Wavefront&) = delete;
    Wavefront& operator=(const Wavefront&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST_F(KernelTraffic, AWarpAccessCountsTheSegmentsItsLanesTouch) {
    struct Case {
        const char* name;
        const char* entry;
        int n, m, block;
        const char* wavefront;  // HIP's warp width, or null
        long loads, load_segments, stores, store_segments;
    };
    const std::vector<Case> cases{
        // 256 contiguous doubles in warps of 32: 8 warps, 256 bytes each.
        {"contiguous doubles", "run_scale_doubles", 256, 0, 128, nullptr, 8, 16, 8, 16},
        {"contiguous floats", "run_scale_floats", 256, 0, 128, nullptr, 8, 8, 8, 8},
        // The second warp has 8 lanes inside the guard: 64 bytes, one segment.
        {"a guarded tail", "run_scale_doubles", 40, 0, 64, nullptr, 2, 3, 2, 3},
        // Lanes 16 doubles (one segment) apart, or 2 (a warp spans 512 bytes).
        {"a stride of a segment", "run_gather", 64, 16, 64, nullptr, 2, 64, 2, 4},
        {"a stride of two", "run_gather", 64, 2, 64, nullptr, 2, 8, 2, 4},
        // 64 rows of 16: a load per pass of each warp, lanes a row (128 bytes) apart.
        {"row sums", "run_row_sums", 64, 16, 64, nullptr, 32, 1024, 2, 4},
        // 16 rows of 64 columns: lanes on neighbouring columns.
        {"column sums", "run_column_sums", 16, 64, 64, nullptr, 32, 64, 2, 4},
        // Blocks of 128 are two warps of 64 lanes, 512 bytes each.
        {"wavefronts of 64", "run_hip_scale_doubles", 256, 0, 128, "64", 4, 16, 4, 16},
        {"wavefronts of 32", "run_hip_scale_doubles", 256, 0, 128, "32", 8, 16, 8, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Wavefront> wavefront;
        if (c.wavefront != nullptr) {
            wavefront.emplace(c.wavefront);
        }
        krel_gpu_emulation_reset();
        ASSERT_EQ(library_->entry<int(int, int, int)>(c.entry)(c.n, c.m, c.block), 0);
        const std::vector<long> expected{c.loads, c.load_segments, c.stores, c.store_segments};
        std::vector<long> launch, total;
        for (const char* counter : {"warp_loads", "load_segments", "warp_stores", "store_segments"}) {
            launch.push_back(krel_gpu_emulation_launch_count(0, counter));
            total.push_back(krel_gpu_emulation_count(counter));
        }
        EXPECT_EQ(launch, expected);
        EXPECT_EQ(total, expected);
        EXPECT_EQ(krel_gpu_emulation_count("launches"), 1);
    }
}

TEST_F(KernelTraffic, TheHostsCopiesAllocationsAndLaunchesAreCountedByDirection) {
    constexpr int kN = 100;
    constexpr long kBytes = kN * sizeof(double);
    std::vector<double> host(kN), other(kN);
    for (int i = 0; i < kN; ++i) {
        host[i] = i;
    }
    ASSERT_EQ(library_->entry<int(double*, double*, int)>("round_trip")(host.data(), other.data(), kN), 0);
    EXPECT_EQ(host[kN - 1], 2.0 * (kN - 1));
    const std::vector<std::pair<const char*, long>> expected{
        {"allocations", 2},
        {"allocated_bytes", 2 * kBytes},
        {"copies_to_device", 1},
        {"bytes_to_device", kBytes},
        {"copies_on_device", 1},
        {"bytes_on_device", kBytes},
        {"copies_to_host", 2},
        {"bytes_to_host", 2 * kBytes},
        {"launches", 1},
        // 100 doubles in blocks of 64: warps of 32, 32, 32 and 4 lanes, each load and store once.
        {"warp_loads", 4},
        {"load_segments", 7},
        {"warp_stores", 4},
        {"store_segments", 7},
    };
    for (const auto& [counter, value] : expected) {
        EXPECT_EQ(krel_gpu_emulation_count(counter), value) << counter;
    }
    // The refused launch is the second, with nothing counted; there is no third.
    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "load_segments"), 7);
    EXPECT_EQ(krel_gpu_emulation_launch_count(1, "warp_loads"), 0);
    EXPECT_EQ(krel_gpu_emulation_launch_count(2, "warp_loads"), -1);
    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "launches"), -1);
    EXPECT_EQ(krel_gpu_emulation_count("copies"), -1);

    krel_gpu_emulation_reset();
    EXPECT_EQ(krel_gpu_emulation_count("bytes_to_device"), 0);
    EXPECT_EQ(krel_gpu_emulation_count("warp_loads"), 0);
    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "warp_loads"), -1);
}

}  // namespace
}  // namespace krel::codegen::testing::kernel_traffic
