// A suite of hand-written kernels built into one emulated library by the first test of the process that
// needs it and kept for the others: `Cases` names the library (kName) and holds its header, main source and
// kernel file (kHeader, kMain, kKernels), as a generated program would.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../../compile/compile_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"

namespace krel::codegen::testing {

template <class Cases> class HandWrittenKernels : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        library_.reset();
        dir_.reset();
    }
    void SetUp() override {
        KREL_REQUIRE_GENERATED_CODE();
        KREL_REQUIRE_UNSANITIZED_RUNTIME();
        if (library_ == nullptr) {
            dir_ = std::make_unique<vexo::compile::testing::TempDir>();
            library_ =
                std::make_unique<krel::testing::LoadedLibrary>(krel::testing::build_hand_written_kernels(
                    dir_->path(), Cases::kName, Cases::kHeader, Cases::kMain, Cases::kKernels));
        }
        krel_gpu_emulation_reset();
    }

    static inline std::unique_ptr<vexo::compile::testing::TempDir> dir_;
    static inline std::unique_ptr<krel::testing::LoadedLibrary> library_;
};

}  // namespace krel::codegen::testing
