// What the kernel-map tests share: the two runtimes as the tests see them, their kernel schedules, device
// arrays and the registration of every dispatcher a kernel program needs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../generated_code.h"

#include "krel/codegen/default_dispatchers.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/gpu_kernel_build.h"

namespace krel::codegen::testing::kernel_maps {

inline const types::Scalar kIndexType(types::PrimitiveType::Int64);
inline const types::Scalar kRealType(types::PrimitiveType::Double);

struct Runtime {
    std::string value;      // "CUDA"
    std::string storage;    // "NV_Generic"
    std::string prefix;     // "__tavio_cuda_"
    std::string extension;  // "cu"
};

inline const std::vector<Runtime>& runtimes() {
    static const std::vector<Runtime> all{{"CUDA", "NV_Generic", "__tavio_cuda_", "cu"},
                                          {"ROCM", "AMD_Generic", "__tavio_hip_", "rocm.cpp"}};
    return all;
}

inline void register_kernel_dispatchers() {
    register_default_dispatchers();
    cuda::register_cuda_offloading_node();
    rocm::register_rocm_offloading_node();
    cuda::register_cuda_map_dispatcher();
    rocm::register_rocm_map_dispatcher();
}

// The runtime's kernel schedule on `dimension`, with "block_size" unless it is 0.
inline structured_control_flow::ScheduleType kernel(const Runtime& runtime, int dimension,
                                                    int block_size = 0) {
    structured_control_flow::ScheduleType schedule(runtime.value,
                                                   structured_control_flow::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", std::to_string(dimension));
    if (block_size != 0) {
        schedule.set_property("block_size", std::to_string(block_size));
    }
    return schedule;
}

inline types::Pointer device_reals(const Runtime& runtime) {
    return types::Pointer(types::StorageType(runtime.storage), 0, "", kRealType);
}

// Arrays of the given lengths: the first holds 0.5 * (i % 37) - 4 at i, array k the constant -1 - k.
inline std::vector<std::vector<double>> filled_arrays(const std::vector<std::size_t>& lengths) {
    std::vector<std::vector<double>> arrays;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        std::vector<double> values(lengths[k]);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = k == 0 ? 0.5 * static_cast<double>(i % 37) - 4.0 : -1.0 - static_cast<double>(k);
        }
        arrays.push_back(std::move(values));
    }
    return arrays;
}

// The unchanged sources through the runtime's device compiler, once: nvcc or hipcc takes the host file and
// every kernel file in one translation unit (written into `dir`).
inline void device_compile_sources(const Runtime& runtime, const krel::testing::GeneratedSources& sources,
                                   const std::filesystem::path& dir) {
    const bool is_cuda = runtime.value == "CUDA";
    const std::filesystem::path unit = krel::testing::write_device_compile_unit(sources, is_cuda);
    const std::vector<std::string> include{"-I", dir.string()};
    if (is_cuda) {
        device_compile_cuda(unit, include);
    } else {
        device_compile_hip(unit, include);
    }
}

inline symbolic::Condition condition(const std::string& text) {
    return symcore::rcp_static_cast<const symcore::Boolean>(symbolic::parse(text));
}

}  // namespace krel::codegen::testing::kernel_maps
