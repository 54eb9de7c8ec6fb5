// The device-residency promotion as one call: nothing to promote leaves the function as it was, runs no
// clean-up and, asked to be verbose, says why on standard error; a promotion runs the clean-up twice in its
// order, for either runtime, and reports true even when the clean-up finds nothing more; the passes read from
// the statistics scopes of the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/statistics/compile_statistics.h"
#include "krel/targets/gpu/passes/promote_device_residency.h"
#include "krel/testing/transfer_program.h"

namespace krel::passes::promotion_pipeline_testing {
namespace {

using krel::testing::transfers::document;
using P = krel::testing::transfers::TransferProgram;

// The names of the top-level pass scopes, in the order they opened.
std::vector<std::string> passes_run() {
    std::vector<std::string> names;
    for (const auto& root : CompileStatistics::instance().roots()) {
        if (root->category == "Pass") {
            names.push_back(root->name);
        }
    }
    return names;
}

class PromoteDeviceResidency : public ::testing::Test {
protected:
    void SetUp() override {
        krel::testing::transfers::register_transfer_serializers();
        CompileStatistics::instance().clear();
        CompileStatistics::enabled_ = true;
    }
    void TearDown() override {
        CompileStatistics::enabled_ = false;
        CompileStatistics::instance().clear();
    }
};

TEST_F(PromoteDeviceResidency, NothingToPromoteChangesNothingAndRunsNoCleanUp) {
    for (const bool is_rocm : {false, true}) {
        SCOPED_TRACE(is_rocm);
        CompileStatistics::instance().clear();
        // B is mirrored on the device, but A is read on the host.
        P p;
        p.upload(p.root, "B", "dB");
        p.write(p.root, "dB");
        p.download(p.root, "dB", "B");
        p.read(p.root, "A");
        const std::string written = document(p.builder.subject()).dump();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(promote_device_residency(p.builder.subject(), is_rocm));
        // Quiet unless asked; verbose, one line says why.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(promote_device_residency(p.builder.subject(), is_rocm, true));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[INFO] promote_device_residency leaves f as it was: A is used on the host\n");
        EXPECT_EQ(document(p.builder.subject()).dump(), written);
        EXPECT_EQ(passes_run(), (std::vector<std::string>{"DeviceResidentArgPromotionPass",
                                                          "DeviceResidentArgPromotionPass"}));
    }
}

TEST_F(PromoteDeviceResidency, APromotionRunsTheCleanUpTwiceInOrder) {
    const std::vector<std::string> round = {"ReferencePropagation",     "DeadReferenceElimination",
                                            "DataTransferMinimization", "DeviceBufferReuse",
                                            "DeadDataElimination",      "DeadCFGElimination"};
    std::vector<std::string> expected{"DeviceResidentArgPromotionPass"};
    expected.insert(expected.end(), round.begin(), round.end());
    expected.insert(expected.end(), round.begin(), round.end());
    for (const bool is_rocm : {false, true}) {
        SCOPED_TRACE(is_rocm);
        CompileStatistics::instance().clear();
        // A mirror of A: copied in, written on the device, copied back and freed; promoted, A is the
        // device buffer itself.
        P p;
        p.upload(p.root, "A", "dA");
        p.write(p.root, "dA");
        p.download(p.root, "dA", "A");
        EXPECT_TRUE(promote_device_residency(p.builder.subject(), is_rocm));
        EXPECT_EQ(passes_run(), expected);
        EXPECT_EQ(p.builder.subject().type("A").storage_type().value(),
                  is_rocm ? "AMD_Generic" : "NV_Generic");
        EXPECT_NO_THROW(p.builder.subject().validate());
    }
    // Pointer arguments in no block: promoted, and no clean-up pass has anything left to do.
    CompileStatistics::instance().clear();
    P p;
    p.write(p.root, "dA");
    EXPECT_TRUE(promote_device_residency(p.builder.subject(), false));
    EXPECT_EQ(passes_run(), expected);
}

}  // namespace
}  // namespace krel::passes::promotion_pipeline_testing
