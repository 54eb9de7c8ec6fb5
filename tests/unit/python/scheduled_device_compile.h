// A program scheduled for "cuda" and for "rocm" as a front end schedules it, its header, main source and
// kernel files written into a folder of their own and compiled as one translation unit per target by nvcc
// and hipcc (device_compile_cuda, device_compile_hip): a warning fails the test as an error does.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/python/py_structured_krel.h"
#include "krel/testing/gpu_kernel_build.h"

namespace krel::python::scheduled_device_compile {

inline void device_compile_scheduled(const std::function<std::unique_ptr<PyStructuredKREL>()>& program,
                                     const std::string& name) {
    for (const bool rocm : {false, true}) {
        SCOPED_TRACE(rocm ? "rocm" : "cuda");
        std::unique_ptr<PyStructuredKREL> scheduled = program();
        scheduled->schedule(rocm ? "rocm" : "cuda", "", false);
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), name);
        const std::filesystem::path unit = krel::testing::write_device_compile_unit(sources, !rocm);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (rocm) {
            codegen::testing::device_compile_hip(unit, include);
        } else {
            codegen::testing::device_compile_cuda(unit, include);
        }
    }
}

}  // namespace krel::python::scheduled_device_compile
