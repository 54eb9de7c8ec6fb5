// The GPU library-node passes at IR level: the rewriters' choice per node kind, precision, earlier type and
// target, which they report as no change after visiting every block; the transfer-extraction passes, one
// extraction per eligible block, nothing on a second run, no softmax row on ROCm; and the "cuda" and "rocm"
// records' library-node hooks running the rewriters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/compile/vexo_target.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/passes/library_node_rewriters.h"
#include "krel/targets/gpu/passes/transfer_extraction_passes.h"
#include "krel/testing/gpu_library_node_blocks.h"

namespace krel::passes::gpu_library_node_passes_test {
namespace {

using testing::GpuNodeProgram;
namespace mb = math::blas;
using mb::BLAS_Precision;

// The rewriter table and the checks after a run compare these as plain strings with
// implementation_type().value(), and StringEnum(...) turns them back into a type when a node is
// made. The ROCm type left after extraction has no constant here; the extraction test spells it
// out.
const std::string kNone = "";
const std::string kBlas = "BLAS";
const std::string kCudaT = "CUDAWithTransfers";
const std::string kCudaD = "CUDAWithoutTransfers";
const std::string kRocmT = "ROCMWithTransfers";
const std::string kTt = "TENSTORRENT_WithTransfers";

// Adds one node of the kind with the given type.
using NodeMaker = std::function<data_flow::LibraryNode&(GpuNodeProgram&, const StringEnum&)>;

// The precision is captured by value, so the maker can sit in the case table and run later, once
// for each program. The reference it returns points to a node of that program and must not outlive
// it.
NodeMaker gemm(BLAS_Precision precision) {
    return [precision](GpuNodeProgram& p, const StringEnum& type) -> data_flow::LibraryNode& {
        return testing::add_gemm_block(p, type, precision, {"2", "3", "4"}, {"4", "3", "3"});
    };
}
NodeMaker dot(BLAS_Precision precision) {
    return [precision](GpuNodeProgram& p, const StringEnum& type) -> data_flow::LibraryNode& {
        return testing::add_dot_block(p, type, precision, "n");
    };
}
// m is copied into the closure because the default argument is a temporary string that is gone
// once this call's full expression ends; a captured reference would dangle. Passing "1" for m
// makes every entry after the leading 2 a one, which gives the unit-product case of the table.
NodeMaker batched(BLAS_Precision precision, const std::string& m = "m") {
    return [precision, m](GpuNodeProgram& p, const StringEnum& type) -> data_flow::LibraryNode& {
        return testing::add_batched_block(p, type, precision,
                                          {"2", m, "1", "1", "1", "1", "1", "1", "1", "1"});
    };
}
// This already has the signature of NodeMaker, so the table names the function itself, where gemm,
// dot and batched must first be called to build a closure.
data_flow::LibraryNode& memset_node(GpuNodeProgram& p, const StringEnum& type) {
    return testing::add_memset(p, type, "P", "8");
}
data_flow::LibraryNode& memcpy_node(GpuNodeProgram& p, const StringEnum& type) {
    return testing::add_memcpy(p, type, "P", "Q", "8");
}

// Each call gets its own AnalysisManager, so no analysis kept from an earlier run can describe a
// function that has changed since. The result does not tell whether a type was changed; callers
// have to look at the nodes.
bool run_rewriter(GpuNodeProgram& p, bool cuda) {
    analysis::AnalysisManager manager(p.builder.subject());
    return cuda ? cuda::CudaLibraryNodeRewriterPass().run(p.builder, manager, false)
                : rocm::RocmLibraryNodeRewriterPass().run(p.builder, manager, false);
}

TEST(GpuLibraryNodeRewriters, EachNodeGetsItsTargetsTypeOnlyFromNoneOrBlas) {
    struct Case {
        std::string name;
        NodeMaker make;
        // The result of each earlier type: "", "BLAS", "CUDAWithoutTransfers", "TENSTORRENT_WithTransfers".
        std::vector<std::string> cuda, rocm;
    };
    // The order matters: position i here is the column i of each row's cuda and rocm lists, so
    // those lists need exactly four entries. The same vector also serves as the expected row where
    // the rewriter changes nothing.
    const std::vector<std::string> earlier{kNone, kBlas, kCudaD, kTt};
    // Read a row by column: "GEMM d" from "BLAS" is column 1, so CUDA expects CUDAWithTransfers
    // and ROCm expects ROCMWithTransfers. Column 2 starts as CUDAWithoutTransfers and stays so
    // even under the ROCm rewriter, since a node that already has a target's type is not taken
    // over.
    const std::vector<Case> cases{
        {"GEMM s", gemm(BLAS_Precision::s), {kCudaT, kCudaT, kCudaD, kTt}, {kRocmT, kRocmT, kCudaD, kTt}},
        {"GEMM d", gemm(BLAS_Precision::d), {kCudaT, kCudaT, kCudaD, kTt}, {kRocmT, kRocmT, kCudaD, kTt}},
        {"GEMM h", gemm(BLAS_Precision::h), earlier, earlier},
        {"GEMM z", gemm(BLAS_Precision::z), earlier, earlier},
        {"DOT d", dot(BLAS_Precision::d), {kCudaT, kCudaT, kCudaD, kTt}, {kRocmT, kRocmT, kCudaD, kTt}},
        {"DOT s", dot(BLAS_Precision::s), {kCudaT, kCudaT, kCudaD, kTt}, {kRocmT, kRocmT, kCudaD, kTt}},
        {"BatchedGEMM d",
         batched(BLAS_Precision::d),
         {kCudaT, kCudaT, kCudaD, kTt},
         {kRocmT, kRocmT, kCudaD, kTt}},
        {"BatchedGEMM h", batched(BLAS_Precision::h), earlier, earlier},
        // A batch of 1 × 1 × 1 products stays with its type.
        {"BatchedGEMM of unit products", batched(BLAS_Precision::d, "1"), earlier, earlier},
        // Only an untyped memset or memcpy is rewritten: "BLAS" is no type of theirs.
        {"Memset", memset_node, {kCudaT, kBlas, kCudaD, kTt}, {kRocmT, kBlas, kCudaD, kTt}},
        {"Memcpy", memcpy_node, {kCudaT, kBlas, kCudaD, kTt}, earlier},
    };
    for (const Case& c : cases) {
        for (bool cuda : {true, false}) {
            for (std::size_t i = 0; i < earlier.size(); ++i) {
                SCOPED_TRACE(c.name + (cuda ? " on CUDA from '" : " on ROCm from '") + earlier[i] + "'");
                // A new program for every combination keeps a type set by one run from becoming
                // the input of the next.
                GpuNodeProgram p;
                data_flow::LibraryNode& node = c.make(p, StringEnum(earlier[i]));
                // False is expected in the columns where the type does change too, so only the
                // type check below tells a rewrite from a node left alone.
                EXPECT_FALSE(run_rewriter(p, cuda));
                EXPECT_EQ(node.implementation_type().value(), (cuda ? c.cuda : c.rocm)[i]);
            }
        }
    }
}

// Three blocks test the walk: a GEMM at the start, a memset nested in a loop and a memmove after
// the loop. A rewriter that stopped at its first rewrite would leave the memset untyped.
TEST(GpuLibraryNodeRewriters, EveryBlockIsVisitedAndOtherNodesAreLeftAlone) {
    GpuNodeProgram p;
    auto& first = testing::add_gemm_block(p, data_flow::ImplementationType_NONE, BLAS_Precision::d,
                                          {"2", "3", "4"}, {"4", "3", "3"});
    // The memset goes into the body of this loop, not into the root sequence, so a walk over the
    // root's direct children alone would miss it.
    auto& loop = p.builder.add_for(p.root(), symbolic::symbol("k"),
                                   symbolic::Lt(symbolic::symbol("k"), symbolic::symbol("n")),
                                   symbolic::zero(), symbolic::add(symbolic::symbol("k"), symbolic::one()));
    auto [inner, block] =
        stdlib::add_memset_block(p.builder, loop.root(), "P", symbolic::zero(), symbolic::integer(8),
                                 testing::byte_pointer(), DebugInfo());
    // A memmove is built much like a memcpy but has to keep its type, which shows that the
    // rewriter chooses by node kind and does not type every untyped library node.
    auto [moved, moved_block] = stdlib::add_memmove_block(p.builder, p.root(), "P", "Q", symbolic::integer(8),
                                                          testing::byte_pointer(), DebugInfo());
    EXPECT_FALSE(run_rewriter(p, true));
    EXPECT_EQ(first.implementation_type().value(), kCudaT);
    EXPECT_EQ(inner.implementation_type().value(), kCudaT);
    EXPECT_EQ(moved.implementation_type().value(), kNone);
    p.builder.subject().validate();
}

// Unlike the rewriters' result, this one carries meaning: true when a block was extracted, false
// when nothing was left to do.
bool run_extraction(GpuNodeProgram& p, bool cuda) {
    analysis::AnalysisManager manager(p.builder.subject());
    return cuda ? cuda::CudaLibraryNodeTransferExtractionPass().run(p.builder, manager, false)
                : rocm::RocmLibraryNodeTransferExtractionPass().run(p.builder, manager, false);
}

TEST(GpuTransferExtractionPasses, EveryEligibleBlockOnceAndNothingOnASecondRun) {
    EXPECT_EQ(cuda::CudaLibraryNodeTransferExtractionPass().name(), "CudaLibraryNodeTransferExtractionPass");
    EXPECT_EQ(rocm::RocmLibraryNodeTransferExtractionPass().name(), "RocmLibraryNodeTransferExtractionPass");
    EXPECT_EQ(cuda::CudaLibraryNodeRewriterPass().name(), "CudaLibraryNodeRewriterPass");
    EXPECT_EQ(rocm::RocmLibraryNodeRewriterPass().name(), "RocmLibraryNodeRewriterPass");
    for (bool cuda : {true, false}) {
        SCOPED_TRACE(cuda ? "CUDA" : "ROCm");
        // The program mixes both vendors' types, so each extraction pass has to pick out its own
        // nodes and leave the other vendor's dot as it is.
        const StringEnum own(cuda ? kCudaT : kRocmT);
        const StringEnum other(cuda ? kRocmT : kCudaT);
        GpuNodeProgram p;
        auto& a = testing::add_gemm_block(p, own, BLAS_Precision::d, {"2", "3", "4"}, {"4", "3", "3"});
        auto& b = testing::add_memcpy(p, own, "P", "Q", "8");
        auto& c = testing::add_dot_block(p, other, BLAS_Precision::d, "n");
        EXPECT_TRUE(run_extraction(p, cuda));
        const std::string done = cuda ? kCudaD : "ROCMWithoutTransfers";
        // Extraction changes the type on the existing nodes and puts the new blocks around them,
        // so the references a and b taken before the run can still be read here.
        EXPECT_EQ(a.implementation_type().value(), done);
        EXPECT_EQ(b.implementation_type().value(), done);
        EXPECT_EQ(c.implementation_type().value(), other.value());
        // 7 blocks around and with the GEMM, 5 with the memcpy, the other target's dot.
        EXPECT_EQ(p.root().size(), 13u);
        p.builder.subject().validate();
        // Comparing the whole document also catches a second run that alters the function while
        // reporting no change.
        const std::string after = p.document();
        EXPECT_FALSE(run_extraction(p, cuda));
        EXPECT_EQ(p.document(), after);
    }
}

// The node already has the ROCm type that makes a GEMM or memcpy eligible, so it is its kind that
// keeps it from being extracted. The CUDA pass runs as well and must pass over it too.
TEST(GpuTransferExtractionPasses, ARocmSoftmaxIsNeverExtracted) {
    GpuNodeProgram p;
    p.builder.add_container("X", types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
    auto& block = p.builder.add_block(p.root());
    const std::vector<symbolic::Expression> shape{symbolic::integer(2), symbolic::integer(3)};
    auto& node = p.builder.add_library_node<math::tensor::SoftmaxNode>(block, DebugInfo(), shape,
                                                                       std::vector<int64_t>{1}, false);
    // The constructor call above takes no implementation type, so it is set here, before the
    // snapshot that both runs are compared with.
    node.implementation_type() = rocm::ImplementationType_ROCMWithTransfers;
    const types::Tensor tensor(types::Scalar(types::PrimitiveType::Double), shape);
    p.builder.add_computational_memlet(block, p.builder.add_access(block, "X"), node, "X", {}, tensor);
    p.builder.add_computational_memlet(block, p.builder.add_access(block, "P"), node, "Y", {}, tensor);
    const std::string before = p.document();
    EXPECT_FALSE(run_extraction(p, false));
    EXPECT_FALSE(run_extraction(p, true));
    EXPECT_EQ(p.document(), before);
}

TEST(GpuTransferExtractionPasses, TheGpuRecordsLibraryNodeHooksRunTheRewriters) {
    for (const vexo::target::VexoTarget* record : {&vexo::target::cuda_target, &vexo::target::rocm_target}) {
        SCOPED_TRACE(record->name);
        // An assertion that ends the test is needed, because the hook is called through this
        // pointer below.
        ASSERT_NE(record->library_node_pass, nullptr);
        GpuNodeProgram p;
        // A single-precision GEMM typed "BLAS" is eligible for both rewriters, so one program
        // shape serves both records and the resulting type shows which rewriter the hook ran.
        auto& node = testing::add_gemm_block(p, mb::ImplementationType_BLAS, BLAS_Precision::s,
                                             {"2", "3", "4"}, {"4", "3", "3"});
        analysis::AnalysisManager manager(p.builder.subject());
        // The hook returns false even though it retypes the node, just as a direct run of the
        // rewriter does.
        EXPECT_FALSE(record->library_node_pass(p.builder, manager,
                                               vexo::target::TargetOptions{record->name, "", false, false}));
        EXPECT_EQ(node.implementation_type().value(), record->name == "cuda" ? kCudaT : kRocmT);
    }
}

}  // namespace
}  // namespace krel::passes::gpu_library_node_passes_test
