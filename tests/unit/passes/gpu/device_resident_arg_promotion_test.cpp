// Device-resident argument promotion on small programs of test transfers: whether the pointer arguments
// change storage, and the tree after, validated; where nothing is promoted the document stays byte for
// byte as it was. On the GPU host stand-in, a promoted function is called with a device buffer made by the
// stand-in's allocator and gives the doubled array, without a copy or an allocation of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../codegen/dispatch_fixture.h"
#include "gpu_emulation/include/cuda_runtime.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/passes/device_resident_arg_promotion.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/transfer_program.h"

namespace krel::passes::promotion_testing {
namespace {

using krel::testing::transfers::D;
using krel::testing::transfers::document;
using krel::testing::transfers::L;
using krel::testing::transfers::TransferProgram;
using krel::testing::transfers::tree_items;
using P = TransferProgram;

// Checks when a function's pointer arguments may become device memory, so that the copies between
// them and their device buffers fall away, and when the pass has to decline with a reason. The
// table test builds a program per case and compares result, refusal, tree and storage types; a
// second test covers a function without pointer arguments. The last test compiles a promoted
// function against the emulated CUDA runtime and calls it on a device buffer. In the table,
// promotion covers A and B together or neither of them.
struct PromotionCase {
    const char* name;
    std::function<void(P&)> build;
    // Picks the storage a promoted argument must end up with: AMD_Generic if true, NV_Generic if
    // false.
    bool is_rocm;
    bool promoted;
    // Empty: the tree stays as it was.
    const char* after;
    // Why it declines (the pass's refusal()); empty where it promotes.
    const char* reason = "";
};

// Copied in with allocation, written on the device, copied back and freed.
void round_trip(P& p, const std::string& host, const std::string& device) {
    // The upload allocates the device buffer and the download frees it, so two trips one after the
    // other never hold both buffers at once.
    p.upload(p.root, host, device);
    p.write(p.root, device);
    p.download(p.root, device, host);
}

std::vector<PromotionCase> promotion_cases() {
    return {
        {"a pointer argument read on the host",
         [](P& p) {
             // B alone would qualify, but the host read of A blocks the whole function: B keeps
             // its storage and its transfers as well.
             round_trip(p, "B", "dB");
             p.read(p.root, "A");
         },
         false, false, "", "A is used on the host"},
        {"pointer arguments in no block", [](P& p) { p.write(p.root, "dA"); }, false, true, ""},
        {"for ROCm", [](P& p) { p.write(p.root, "dA"); }, true, true, ""},
        {"a buffer copied from two arguments keeps its transfers",
         [](P& p) {
             // A reference can stand for one argument only, so with dA filled from both A and B a
             // real copy would remain, reading A as host memory after it had become device memory.
             p.upload(p.root, "A", "dA");
             p.upload(p.root, "B", "dA", L::NO_CHANGE);
             p.write(p.root, "dA");
             p.release(p.root, "dA");
         },
         false, false, "",
         "the copy between A and dA would "
         "stay, and A would be device "
         "memory"},
        {"a buffer that is itself an argument keeps its transfers",
         [](P& p) { p.upload(p.root, "A", "B", L::NO_CHANGE); }, false, false, "",
         "the copy between A and B would stay, "
         "and A would be device memory"},
        {"a buffer whose address is taken keeps its transfers",
         [](P& p) {
             // The round trip alone would be promoted, as the mirror case below shows; taking the
             // address of dA is what stops it.
             round_trip(p, "A", "dA");
             p.escape(p.root, "dA");
         },
         false, false, "",
         "the copy between A and dA would "
         "stay, and A would be device "
         "memory"},
        {"a mirror of one argument becomes a reference to it", [](P& p) { round_trip(p, "A", "dA"); }, false,
         true, "({&A>dA,A,dA} {*,dA,x} {})"},
        {"an allocation and a later copy in",
         [](P& p) {
             // The bare allocation becomes the reference and the later copy in leaves an empty
             // block, so dA is bound to A before its first use.
             p.allocate(p.root, "dA");
             p.upload(p.root, "A", "dA", L::NO_CHANGE);
             p.write(p.root, "dA");
             p.download(p.root, "dA", "A");
         },
         true, true, "({&A>dA,A,dA} {} {*,dA,x} {})"},
        {"a buffer also copied into a container that is no argument keeps its transfers",
         [](P& p) {
             // H is no argument and stays in host memory, so this copy out of dA could not be
             // dropped along with the others.
             p.upload(p.root, "A", "dA");
             p.write(p.root, "dA");
             p.download(p.root, "dA", "H", L::NO_CHANGE);
             p.download(p.root, "dA", "A");
         },
         false, false, "",
         "the copy between A and dA would "
         "stay, and A would be device "
         "memory"},
        {"two copies of one argument live at once",
         [](P& p) {
             // As references to A, dA and dB would be one buffer, and a write to dA would show up
             // in dB. Here both are in use in the computation that follows.
             p.upload(p.root, "A", "dA");
             p.upload(p.root, "A", "dB");
             krel::testing::add_computation(p.builder, p.root, data_flow::TaskletCode::assign, "dA", "0",
                                            {{"dB", "1"}});
             p.download(p.root, "dA", "A");
             p.release(p.root, "dB");
         },
         false, false, "",
         "A has two device copies that may be "
         "live at once, dA and dB"},
        {"two copies of one argument one after the other",
         [](P& p) {
             // dA is freed before dB is allocated, so each can become a reference to A in turn,
             // and dB sees in A what was written through dA.
             round_trip(p, "A", "dA");
             round_trip(p, "A", "dB");
         },
         false, true, "({&A>dA,A,dA} {*,dA,x} {} {&A>dB,A,dB} {*,dB,x} {})"},
        {"two copies of one argument in two cases of a branch",
         [](P& p) {
             // Only one arm runs, so the two copies are never live together and each arm gets a
             // reference of its own.
             scf::IfElse& node = p.branch(p.root, true);
             p.upload(P::arm(node, 0), "A", "dA");
             p.write(P::arm(node, 0), "dA");
             p.download(P::arm(node, 0), "dA", "A");
             p.upload(P::arm(node, 1), "A", "dB");
             p.download(P::arm(node, 1), "dB", "A");
         },
         false, true, "(if[{&A>dA,A,dA} {*,dA,x} {}|{&A>dB,A,dB} {}])"},
        {"an external transfer of an argument is a host use",
         [](P& p) {
             // The external node takes A itself as an input and is no mirror copy the pass could
             // remove, so it counts as a use of A on the host.
             scf::Block& block = p.builder.add_block(p.root);
             auto& node = p.builder.add_library_node<offloading::ExternalDataOffloadingNode>(
                 block, DebugInfo(), std::vector<std::string>{"A"}, "dev", 0, D::H2D, L::ALLOC);
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "A"), node, "A", {},
                                                krel::testing::transfers::kRealPointerType);
             p.builder.add_computational_memlet(block, node, "_ret", p.builder.add_access(block, "dA"), {},
                                                krel::testing::transfers::kRealPointerType);
         },
         false, false, "", "A is used on the host"},
        {"a copy written on the device and never copied back",
         [](P& p) {
             // In this program the device writes are thrown away with dA and the caller's A stays
             // as it was. Through a reference they would land in A, so promotion would change the
             // result.
             p.upload(p.root, "A", "dA");
             p.write(p.root, "dA");
             p.release(p.root, "dA");
         },
         true, false, "",
         "dA is written on the device but "
         "never "
         "copied back to A"},
    };
}

TEST(DeviceResidentArgPromotion, PromotesArgumentsUsedOnlyByTransfers) {
    // Needed before the first case, because each program is dumped to JSON ahead of the pass.
    krel::testing::transfers::register_transfer_serializers();
    serializer::register_library_node_serializer<offloading::ExternalDataOffloadingNodeSerializer>(
        offloading::LibraryNodeType_External_Offloading);
    for (const PromotionCase& c : promotion_cases()) {
        SCOPED_TRACE(c.name);
        P p;
        c.build(p);
        const std::string before = tree_items(p.root);
        const std::string written = document(p.builder.subject()).dump();
        DeviceResidentArgPromotionPass pass(c.is_rocm);
        EXPECT_EQ(pass.name(), "DeviceResidentArgPromotionPass");
        EXPECT_EQ(pass.run(p.builder, p.manager, false), c.promoted);
        EXPECT_EQ(pass.refusal(), c.reason);
        // Without an expected tree the one printed before the pass must come out again. This also
        // holds for promoted programs with no transfers, where nothing but the storage of the
        // arguments changes.
        EXPECT_EQ(tree_items(p.root), *c.after == '\0' ? before : std::string(c.after));
        const std::string storage = !c.promoted ? "CPU_Stack" : c.is_rocm ? "AMD_Generic" : "NV_Generic";
        // Both arguments are checked even where a case uses only one of them, or neither.
        for (const char* argument : {"A", "B"}) {
            EXPECT_EQ(p.builder.subject().type(argument).storage_type().value(), storage) << argument;
        }
        // The scalar n is passed by value and the local dA is no argument, so both keep their
        // storage even in a promoted function.
        EXPECT_EQ(p.builder.subject().type("n").storage_type().value(), "CPU_Stack");
        EXPECT_EQ(p.builder.subject().type("dA").storage_type().value(), "CPU_Stack");
        if (!c.promoted) {
            EXPECT_EQ(document(p.builder.subject()).dump(), written);
        }
        EXPECT_NO_THROW(p.builder.subject().validate());
    }
}

// dA is a pointer but was added without the argument flag, and n is an argument but no pointer, so
// neither gives the pass anything to promote.
TEST(DeviceResidentArgPromotion, AFunctionWithoutPointerArgumentsIsLeftAlone) {
    builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
    builder.add_container("n", krel::testing::transfers::kIndexType, true);
    builder.add_container("dA", krel::testing::transfers::kRealPointerType);
    analysis::AnalysisManager manager(builder.subject());
    const std::string written = document(builder.subject()).dump();
    DeviceResidentArgPromotionPass pass(false);
    EXPECT_FALSE(pass.run(builder, manager, false));
    EXPECT_EQ(pass.refusal(), "it has no pointer argument");
    EXPECT_EQ(document(builder.subject()).dump(), written);
}

TEST(DeviceResidentArgPromotionOnTheStandIn, ThePromotedFunctionWorksOnTheCallersDeviceBuffer) {
    KREL_REQUIRE_BACKEND_COMPILER();
    cuda::register_cuda_offloading_node();
    // doubled(n, A): A copied to dA, doubled there, copied back and freed.
    P p;
    // Replaces the factory for transfer nodes with one that makes CUDA nodes, which the compiled
    // function needs. It has to be set before the first upload, since nodes already built would
    // keep their old type.
    p.make_node = [](builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                     D direction, L lifecycle,
                     const symbolic::Expression& size) -> offloading::DataOffloadingNode& {
        return builder.add_library_node<cuda::CUDADataOffloadingNode>(block, DebugInfo(), direction,
                                                                      lifecycle, size, symbolic::zero());
    };
    p.upload(p.root, "A", "dA");
    const symbolic::Symbol i = symbolic::symbol("i");
    auto& loop = p.builder.add_for(p.root, i, symbolic::Lt(i, symbolic::symbol("n")), symbolic::zero(),
                                   symbolic::add(i, symbolic::one()));
    // Adds dA[i] to itself, which doubles the element without needing a constant.
    krel::testing::add_computation(p.builder, loop.root(), data_flow::TaskletCode::fp_add, "dA", "i",
                                   {{"dA", "i"}, {"dA", "i"}});
    p.download(p.root, "dA", "A");
    ASSERT_TRUE(DeviceResidentArgPromotionPass(false).run(p.builder, p.manager, false));
    // The loop still works through dA, now a reference to A, and the copy back has left an empty
    // block. The compiled function therefore should make no runtime calls for transfers.
    ASSERT_EQ(tree_items(p.root), "({&A>dA,A,dA} for[{*,dA,dA,dA}] {})");
    ASSERT_NO_THROW(p.builder.subject().validate());

    // Declared before the library, so it is destroyed after it and the directory outlives the
    // loaded code.
    const vexo::compile::testing::TempDir dir;
    const krel::testing::LoadedLibrary library(codegen::testing::build_library(
        p.builder.subject(), dir.path(), nullptr, nullptr, {}, &krel::testing::configure_gpu_emulation));
    // The parameters are n, A and B in that order; B belongs to the test program although this
    // function never uses it.
    auto* run = library.entry<void(std::int64_t, double*, double*)>("f");
    constexpr std::size_t kLength = 29;
    std::vector<double> host(kLength);
    std::vector<double> expected(kLength);
    for (std::size_t k = 0; k < kLength; ++k) {
        // The values run from -7 at k = 0 to 28 at k = 28 in steps of 1.25. All are multiples of
        // 0.25, so they and their doubles are exact and the final comparison needs no tolerance.
        host[k] = 1.25 * static_cast<double>(k) - 7.0;
        expected[k] = 2 * host[k];
    }
    // Clears the call counts before the test makes its own allocation and copy, so that the counts
    // below start from zero.
    krel_gpu_emulation_reset();
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 8 * kLength), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, host.data(), 8 * kLength, cudaMemcpyHostToDevice), cudaSuccess);
    // The caller passes the device buffer directly, as the promoted argument demands; the null
    // pointer is for the unused B.
    run(static_cast<std::int64_t>(kLength), static_cast<double*>(device), nullptr);
    // The function itself neither allocated nor copied.
    EXPECT_EQ(krel_gpu_emulation_calls("cudaMalloc"), 1);
    // The single call is the test's own copy in. This has to be checked before the copy back
    // below, which would raise the count to 2.
    EXPECT_EQ(krel_gpu_emulation_calls("cudaMemcpy"), 1);
    std::vector<double> back(kLength);
    ASSERT_EQ(cudaMemcpy(back.data(), device, 8 * kLength, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaFree(device), cudaSuccess);
    // After the caller's one free nothing may be left, so a buffer allocated and forgotten by the
    // function would show up here.
    EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
    EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace krel::passes::promotion_testing
