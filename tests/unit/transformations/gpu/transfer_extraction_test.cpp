// The transfer extractions of the GPU library nodes at IR level: which nodes each takes, the device
// containers it adds (names, storage, sizes from the spans the dispatchers read), the blocks around the
// node's block in their order, the access nodes it points at the device, and that a refusal or an error
// leaves the IR's JSON as it was; the descriptions and the BLAS members' reading of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/storage_type.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/transformations/blas_transfer_extraction.h"
#include "krel/targets/gpu/transformations/stdlib_transfer_extraction.h"
#include "krel/testing/gpu_library_node_blocks.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::gpu::transfer_extraction_test {
namespace {

using testing::block_plan;
using testing::GpuNodeProgram;
namespace mb = math::blas;
using mb::BLAS_Precision;
using mb::BLAS_Transpose;
using Lines = std::vector<std::string>;

// The extractions take only nodes carrying these with-transfers types. A successful extraction
// switches the node to the without-transfers type of the same target, which is why the plans below
// show that name.
const StringEnum& cuda_t = cuda::ImplementationType_CUDAWithTransfers;
const StringEnum& rocm_t = rocm::ImplementationType_ROCMWithTransfers;

// The extraction of the target's BLAS member on the node, applied when its test passes.
template <class Extraction> bool extract(GpuNodeProgram& p, data_flow::LibraryNode& node) {
    // The manager is built anew for each attempt, so no analysis result survives from a program
    // state before an earlier extraction.
    analysis::AnalysisManager manager(p.builder.subject());
    // The cast is unchecked: callers have to hand in a node that really is a BLAS node. The
    // reference is taken from the plain library node type because the case tables mix dot, GEMM
    // and batched GEMM builders.
    Extraction extraction(static_cast<mb::BLASNode&>(node));
    if (!extraction.can_be_applied(p.builder, manager)) {
        return false;
    }
    // Reached only after the test passed. The error paths of apply, which need it to run without
    // that test, are exercised separately in ApplyRaisesItsErrorsBeforeAnyChange.
    extraction.apply(p.builder, manager);
    return true;
}

// The stdlib counterpart of extract. These extractions are constructed from any library node,
// without a cast, so a node of a kind they do not handle, such as a memmove, can be passed and
// must be turned down by can_be_applied.
template <class Extraction> bool extract_stdlib(GpuNodeProgram& p, data_flow::LibraryNode& node) {
    analysis::AnalysisManager manager(p.builder.subject());
    Extraction extraction(node);
    if (!extraction.can_be_applied(p.builder, manager)) {
        return false;
    }
    extraction.apply(p.builder, manager);
    return true;
}

// The program validates and survives a JSON round trip unchanged.
void expect_sound(GpuNodeProgram& p) {
    p.builder.subject().validate();
    // The text is taken once and compared with a second serialisation of the program read back
    // from it. Containers, storage types and memlets added by the extraction therefore have to
    // survive both writing and reading.
    const std::string document = p.document();
    auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(document));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), document);
}

// Gives the storage of a container as one string, its value followed by its allocation size, for
// example "NV_Generic 4096". A container without an allocation size shows "-" in that place, so a
// size that was never set fails the comparison instead of dereferencing null.
std::string storage_of(GpuNodeProgram& p, const std::string& container) {
    const types::StorageType& storage = p.builder.subject().type(container).storage_type();
    return storage.value() + " " +
           (storage.allocation_size().is_null() ? "-" : storage.allocation_size()->__str__());
}

// Each operand moves (rows - 1) * ld + columns elements, times the element size, so the padding
// after the last row is not copied. Every case runs for both targets, which must agree on sizes
// and block order and differ only in container prefix, storage and implementation type.
TEST(BLASTransferExtraction, GemmOperandsMoveTheirStoredExtentsInTheFamilysBlockOrder) {
    struct Case {
        std::string name;
        BLAS_Precision precision;
        std::vector<std::string> mnk, ld;
        BLAS_Transpose trans_a, trans_b;
        std::vector<std::string> bytes;  // A, B, C
    };
    // The sizes follow from m, n, k and the leading dimensions. Packed: A is 64 x 16 floats,
    // 63*16*4 + 16*4 = 4096. Padded: A is 3 x 2 doubles with ld 5, 2*5*8 + 2*8 = 96, where
    // counting whole rows would give 120. Transposed: B is stored as n x k = 4 x 2, 3*2*8 + 2*8 =
    // 64.
    const std::vector<Case> cases{
        // Packed: the numbers of the packed products.
        {"packed",
         BLAS_Precision::s,
         {"64", "32", "16"},
         {"16", "32", "32"},
         BLAS_Transpose::NoTrans,
         BLAS_Transpose::NoTrans,
         {"4096", "2048", "8192"}},
        // ld above packed: the last row starts ld elements after the one before.
        {"padded",
         BLAS_Precision::d,
         {"3", "4", "2"},
         {"5", "6", "7"},
         BLAS_Transpose::NoTrans,
         BLAS_Transpose::NoTrans,
         {"2*5*8+2*8", "1*6*8+4*8", "2*7*8+4*8"}},
        // op(A) = Aᵀ is k × m stored: k rows of lda.
        {"transposed A and B",
         BLAS_Precision::d,
         {"3", "4", "2"},
         {"3", "2", "4"},
         BLAS_Transpose::Trans,
         BLAS_Transpose::Trans,
         {"1*3*8+3*8", "3*2*8+2*8", "2*4*8+4*8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool cuda : {true, false}) {
            // A fresh program per target, because the extraction rewrites the program and the
            // device names start counting from 0 in it.
            GpuNodeProgram p;
            auto& node = testing::add_gemm_block(p, cuda ? cuda_t : rocm_t, c.precision, c.mnk, c.ld,
                                                 mb::BLAS_Layout::RowMajor, c.trans_a, c.trans_b);
            // An assertion and not an expectation: the checks after it look up device containers
            // that exist only when the extraction was applied.
            ASSERT_TRUE(cuda ? extract<cuda::CUBLASDataTransferExtraction>(p, node)
                             : extract<rocm::ROCBLASDataTransferExtraction>(p, node));
            const std::string d = cuda ? "_cuda_" : "_hip_";
            std::vector<std::string> bytes;
            for (const std::string& b : c.bytes) {
                // The expected products go through the same parser and printer as the sizes in the
                // program, so the comparison does not depend on how an expression is spelled in
                // the table.
                bytes.push_back(symbolic::parse(b)->__str__());
            }
            // The copies in come before the node and the releases after it. C is both read and
            // written by a GEMM, so it is copied in and copied back, while A and B are released
            // without a copy and carry no size. The inputs are released in the reverse of their
            // allocation order, and the copy back of C stands last.
            EXPECT_EQ(
                block_plan(p.root()),
                (Lines{"H2D ALLOC hst=A dev=->" + d + "0 size=" + bytes[0],
                       "H2D ALLOC hst=B dev=->" + d + "1 size=" + bytes[1],
                       "H2D ALLOC hst=C dev=->" + d + "2 size=" + bytes[2],
                       std::string("GEMM ") + (cuda ? "CUDAWithoutTransfers" : "ROCMWithoutTransfers"),
                       "NONE FREE hst= dev=" + d + "1 size=none", "NONE FREE hst= dev=" + d + "0 size=none",
                       "D2H FREE hst=C dev=" + d + "2 size=" + bytes[2]}));
            const std::string storage = cuda ? "NV_Generic " : "AMD_Generic ";
            // The storage of each device container records the same byte count as the block that
            // allocates it, so the two places cannot drift apart unnoticed.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(storage_of(p, d + std::to_string(i)), storage + bytes[i]);
                // Only the storage differs from the host pointer.
                EXPECT_EQ(p.builder.subject().type(d + std::to_string(i)).print(),
                          types::Pointer(testing::element_of(c.precision)).print());
            }
            // The node reads the device containers and writes C through its device copy; the output
            // access node keeps the host container the copy back fills.
            const auto& graph = node.get_parent();
            // The connector decides which device container is expected. A node whose inputs were
            // redirected in the wrong order would still show the right blocks in the plan, and
            // only this loop would catch it.
            for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
                const std::string& data = static_cast<const data_flow::AccessNode&>(memlet.src()).data();
                if (memlet.dst_conn() == "__A") {
                    EXPECT_EQ(data, d + "0");
                }
                if (memlet.dst_conn() == "__B") {
                    EXPECT_EQ(data, d + "1");
                }
                if (memlet.dst_conn() == "__C") {
                    EXPECT_EQ(data, d + "2");
                }
            }
            for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
                EXPECT_EQ(static_cast<const data_flow::AccessNode&>(memlet.dst()).data(), "C");
            }
            expect_sound(p);
        }
    }
}

// For operands other than plain matrices, the size comes from the span the call walks. A vector of
// n elements with increment inc spans 1 + (n - 1) * |inc| elements, and a batch spans (batch - 1)
// * stride plus one stored matrix. The result of a dot is not moved: its plans hold device buffers
// for the two vectors only.
TEST(BLASTransferExtraction, DotAndBatchedOperandsSpanWhatTheirCallsRead) {
    struct Case {
        std::string name;
        std::function<data_flow::LibraryNode&(GpuNodeProgram&)> add;
        Lines plan;
    };
    const std::vector<Case> cases{
        {"dot n 10, incx 2, incy 1, double",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // x spans 1 + 9*2 = 19 doubles, 152 bytes, although only 10 of them are read. y is
             // contiguous, 10*8 = 80 bytes.
             return testing::add_dot_block(p, cuda_t, BLAS_Precision::d, "10", "2", "1");
         },
         {"H2D ALLOC hst=A dev=->_cuda_0 size=152", "H2D ALLOC hst=B dev=->_cuda_1 size=80",
          "DOT CUDAWithoutTransfers", "NONE FREE hst= dev=_cuda_1 size=none",
          "NONE FREE hst= dev=_cuda_0 size=none"}},
        // A negative increment spans the same elements, walked from the end.
        {"dot n 4, incx -1, incy 2, float",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // x spans 1 + 3*1 = 4 floats, 16 bytes, using the magnitude of the increment. y spans
             // 1 + 3*2 = 7 floats, 28 bytes.
             return testing::add_dot_block(p, cuda_t, BLAS_Precision::s, "4", "-1", "2");
         },
         {"H2D ALLOC hst=A dev=->_cuda_0 size=16", "H2D ALLOC hst=B dev=->_cuda_1 size=28",
          "DOT CUDAWithoutTransfers", "NONE FREE hst= dev=_cuda_1 size=none",
          "NONE FREE hst= dev=_cuda_0 size=none"}},
        {"dot of no element",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // The zero needs its own treatment in the size: with n = 0 and an increment of 3, the
             // span formula alone would give 1 - 3 = -2 elements. The blocks stay in place and
             // carry size 0.
             return testing::add_dot_block(p, cuda_t, BLAS_Precision::d, "0", "3", "1");
         },
         {"H2D ALLOC hst=A dev=->_cuda_0 size=0", "H2D ALLOC hst=B dev=->_cuda_1 size=0",
          "DOT CUDAWithoutTransfers", "NONE FREE hst= dev=_cuda_1 size=none",
          "NONE FREE hst= dev=_cuda_0 size=none"}},
        // (batch − 1)·stride + one matrix: 2·12 + 12 for A (3 × 4), B shared by the batch (stride 0).
        {"batched, B shared",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // The numbers are the batch count 3, then m = 3, n = 2, k = 4, the three leading
             // dimensions and the three strides. In doubles, A needs (2*12 + 12)*8 = 288 bytes and
             // C (2*6 + 6)*8 = 144. With stride 0, B is a single 4 x 2 matrix, 8*8 = 64 bytes.
             return testing::add_batched_block(p, cuda_t, BLAS_Precision::d,
                                               {"3", "3", "2", "4", "4", "2", "2", "12", "0", "6"});
         },
         {"H2D ALLOC hst=A dev=->_cuda_0 size=288", "H2D ALLOC hst=B dev=->_cuda_1 size=64",
          "H2D ALLOC hst=C dev=->_cuda_2 size=144", "BatchedGEMM CUDAWithoutTransfers",
          "NONE FREE hst= dev=_cuda_1 size=none", "NONE FREE hst= dev=_cuda_0 size=none",
          "D2H FREE hst=C dev=_cuda_2 size=144"}},
        // Matrices further apart than their extent: the last one ends at 2·20 + 12.
        {"batched, padded strides",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // In floats, A needs (2*20 + 12)*4 = 208 bytes, where three whole strides would be
             // 240. B and C are packed: (2*8 + 8)*4 = 96 and (2*6 + 6)*4 = 72.
             return testing::add_batched_block(p, cuda_t, BLAS_Precision::s,
                                               {"3", "3", "2", "4", "4", "2", "2", "20", "8", "6"});
         },
         {"H2D ALLOC hst=A dev=->_cuda_0 size=208", "H2D ALLOC hst=B dev=->_cuda_1 size=96",
          "H2D ALLOC hst=C dev=->_cuda_2 size=72", "BatchedGEMM CUDAWithoutTransfers",
          "NONE FREE hst= dev=_cuda_1 size=none", "NONE FREE hst= dev=_cuda_0 size=none",
          "D2H FREE hst=C dev=_cuda_2 size=72"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        data_flow::LibraryNode& node = c.add(p);
        ASSERT_TRUE(extract<cuda::CUBLASDataTransferExtraction>(p, node));
        EXPECT_EQ(block_plan(p.root()), c.plan);
        expect_sound(p);
        // The node now carries the without-transfers type: never extracted twice.
        EXPECT_FALSE(extract<cuda::CUBLASDataTransferExtraction>(p, node));
    }
}

// Two properties that a table of constant plans cannot show: device names avoid containers that
// already exist, and a size depending on a symbol stays an expression in that symbol.
TEST(BLASTransferExtraction, ANameInUseIsSkippedAndASymbolicSizeIsCarried) {
    GpuNodeProgram p;
    // Takes the first name the extraction would choose. The existing container has an unrelated
    // scalar type, so reusing it would be wrong and not merely untidy. The operands have to move
    // on to _cuda_1 and _cuda_2.
    p.builder.add_container("_cuda_0", types::Scalar(types::PrimitiveType::Int64));
    auto& node = testing::add_dot_block(p, cuda_t, BLAS_Precision::d, "n");
    ASSERT_TRUE(extract<cuda::CUBLASDataTransferExtraction>(p, node));
    const Lines plan = block_plan(p.root());
    // The entries are read by index next, so a plan of another length must stop the test here.
    ASSERT_EQ(plan.size(), 5u);
    // rfind with position 0 is a prefix test. The printed form of the symbolic size is left open,
    // and its value is checked by substitution instead.
    EXPECT_EQ(plan[0].rfind("H2D ALLOC hst=A dev=->_cuda_1 size=", 0), 0u) << plan[0];
    EXPECT_EQ(plan[1].rfind("H2D ALLOC hst=B dev=->_cuda_2 size=", 0), 0u) << plan[1];
    // n enters the size, and an empty vector (n = 0) moves nothing.
    const symbolic::Expression size = p.builder.subject().type("_cuda_1").storage_type().allocation_size();
    // Five doubles with the default increments make 40 bytes.
    EXPECT_TRUE(symbolic::eq(symbolic::subs(size, symbolic::symbol("n"), symbolic::integer(5)),
                             symbolic::integer(40)));
    EXPECT_TRUE(
        symbolic::eq(symbolic::subs(size, symbolic::symbol("n"), symbolic::zero()), symbolic::zero()));
    expect_sound(p);
}

// Every row must be turned down by can_be_applied, and asking must not alter the program. The rows
// vary one property each on a node that would otherwise be taken, so a row that starts to pass
// points at the condition that was lost.
TEST(BLASTransferExtraction, RefusalsLeaveTheJsonAsItWas) {
    struct Case {
        std::string name;
        std::function<data_flow::LibraryNode&(GpuNodeProgram&)> add;
        // Selects the extraction to run, not the type of the node. The vendor rows use this to
        // cross the two: a ROCm node given to the CUDA member, and a CUDA node given to the ROCm
        // member.
        bool cuda = true;
    };
    const auto gemm = [](const StringEnum& type, BLAS_Precision precision = BLAS_Precision::d) {
        // The type is captured by reference, so the argument must outlive the returned builder.
        // The constants passed here do; a temporary would not.
        return [&type, precision](GpuNodeProgram& p) -> data_flow::LibraryNode& {
            // With m = 2, n = 3 and k = 4, the leading dimensions 4, 3 and 3 are the packed ones.
            // The shape is therefore ordinary and only the type or the precision can cause the
            // refusal.
            return testing::add_gemm_block(p, type, precision, {"2", "3", "4"}, {"4", "3", "3"});
        };
    };
    const std::vector<Case> cases{
        {"no type", gemm(data_flow::ImplementationType_NONE)},
        {"already without transfers", gemm(cuda::ImplementationType_CUDAWithoutTransfers)},
        {"the other vendor's type", gemm(rocm_t)},
        {"ROCm member on a CUDA node", gemm(cuda_t), false},
        // No GPU BLAS dispatcher prints these.
        {"half precision", gemm(cuda_t, BLAS_Precision::h)},
        {"complex precision", gemm(cuda_t, BLAS_Precision::z)},
        {"an unrelated node in the block",
         [&](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // The graph's parent is the block that holds it. Adding an unconnected access node
             // there leaves the GEMM itself intact, but the block no longer holds just the node
             // and its operands.
             auto& node = gemm(cuda_t)(p);
             p.builder.add_access(
                 static_cast<structured_control_flow::Block&>(*node.get_parent().get_parent()), "P");
             return node;
         }},
        // The copies start at the container's first element.
        {"an operand at an offset",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // Built by hand because the row needs a subset on one operand memlet. Everything else
             // matches a node that would be taken: contiguous vectors of four doubles and a scalar
             // result.
             auto& block = p.builder.add_block(p.root());
             auto& node = p.builder.add_library_node<mb::DotNode>(block, DebugInfo(), cuda_t,
                                                                  BLAS_Precision::d, symbolic::integer(4),
                                                                  symbolic::one(), symbolic::one());
             const types::Pointer pointer{types::Scalar(types::PrimitiveType::Double)};
             // Reads A from element 3 on. A copy of four elements from the start of A would bring
             // A[0] to A[3] to the device while the node needs A[3] to A[6].
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "A"), node, "__x",
                                                {symbolic::integer(3)}, pointer);
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "B"), node, "__y", {},
                                                pointer);
             p.builder.add_computational_memlet(block, node, "__out", p.builder.add_access(block, "r"), {},
                                                types::Scalar(types::PrimitiveType::Double));
             return node;
         }},
        {"a missing memlet",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             auto& block = p.builder.add_block(p.root());
             auto& node = p.builder.add_library_node<mb::DotNode>(block, DebugInfo(), cuda_t,
                                                                  BLAS_Precision::d, symbolic::integer(4),
                                                                  symbolic::one(), symbolic::one());
             // Only __x is connected. Without a memlet into __y there is no container to copy that
             // operand from.
             p.builder.add_computational_memlet(block, p.builder.add_access(block, "A"), node, "__x", {},
                                                types::Pointer(types::Scalar(types::PrimitiveType::Double)));
             return node;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        data_flow::LibraryNode& node = c.add(p);
        // Taken after the row has built its node, so the comparison covers the refusal alone and
        // not the set-up.
        const std::string before = p.document();
        EXPECT_FALSE(c.cuda ? extract<cuda::CUBLASDataTransferExtraction>(p, node)
                            : extract<rocm::ROCBLASDataTransferExtraction>(p, node));
        EXPECT_EQ(p.document(), before);
    }
}

// Calls apply directly, without can_be_applied, on nodes it cannot handle. It has to raise with a
// message naming the extraction and the reason, and it has to do so before the first container or
// block is added, or a caller that catches the error would be left with a half-rewritten program.
TEST(BLASTransferExtraction, ApplyRaisesItsErrorsBeforeAnyChange) {
    struct Case {
        std::string name;
        std::function<data_flow::LibraryNode&(GpuNodeProgram&)> add;
        std::string message;
    };
    const std::vector<Case> cases{
        {"complex",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // The shape is valid and packed, so the complex element type is the only obstacle.
             return testing::add_gemm_block(p, cuda_t, BLAS_Precision::c, {"2", "3", "4"}, {"4", "3", "3"});
         },
         "CUBLASDataTransferExtraction: Unsupported precision"},
        {"missing memlet",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             auto& block = p.builder.add_block(p.root());
             // A node with no memlets at all. The message names __x, the first operand that cannot
             // be resolved.
             return p.builder.add_library_node<mb::DotNode>(block, DebugInfo(), cuda_t, BLAS_Precision::d,
                                                            symbolic::integer(4), symbolic::one(),
                                                            symbolic::one());
         },
         "CUBLASDataTransferExtraction: no memlet from a container into __x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        auto& node = static_cast<mb::BLASNode&>(c.add(p));
        const std::string before = p.document();
        analysis::AnalysisManager manager(p.builder.subject());
        cuda::CUBLASDataTransferExtraction extraction(node);
        // The lambda has to throw exactly this kind of exception, and its whole text is compared,
        // not a fragment.
        EXPECT_EQ(
            testing::thrown_message<InvalidKRELException>([&] { extraction.apply(p.builder, manager); }),
            c.message);
        // No device container was added before the error either, since containers are part of the
        // serialised program.
        EXPECT_EQ(p.document(), before);
    }
}

// A description holds only the element id of the node, so it can be applied to any program in
// which that id stands for the same node. The second half feeds damaged descriptions to from_json
// and expects a message that names the part at fault.
TEST(BLASTransferExtraction, DescriptionsReadBackToTheSameNodeAndBadOnesAreNamed) {
    GpuNodeProgram p;
    auto& node = testing::add_gemm_block(p, cuda_t, BLAS_Precision::d, {"2", "3", "4"}, {"4", "3", "3"});
    // An element that exists but is no library node. It separates the message for an id of the
    // wrong kind from the one for an unknown id. The block stays empty.
    auto& tasklet_block = p.builder.add_block(p.root());
    const std::string id = std::to_string(node.element_id());
    nlohmann::json j;
    cuda::CUBLASDataTransferExtraction(node).to_json(j);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"transformation_type": "CUBLASDataTransferExtraction",
        "parameters": {}, "subgraph": {"0": {"element_id": )" +
                                       id + R"(, "type": "unknown"}}})"));

    // Reading the program back from its JSON keeps the element ids, which is what lets a
    // description written for p resolve in the clone.
    auto clone = serializer::JSONSerializer().deserialize(nlohmann::json::parse(p.document()));
    builder::StructuredKRELBuilder on_clone(*clone);
    analysis::AnalysisManager manager(on_clone.subject());
    auto read = cuda::CUBLASDataTransferExtraction::from_json(on_clone, j);
    EXPECT_EQ(read.node().element_id(), node.element_id());
    EXPECT_TRUE(read.can_be_applied(on_clone, manager));
    // The ROCm member reads the description written by the CUDA member without complaint:
    // from_json resolves the node only. The mismatch shows in can_be_applied, because the node
    // carries the CUDA type.
    auto rocm_read = rocm::ROCBLASDataTransferExtraction::from_json(on_clone, j);
    EXPECT_FALSE(rocm_read.can_be_applied(on_clone, manager));

    using transformations::InvalidTransformationDescriptionException;
    const auto message = [&](nlohmann::json description) {
        return testing::thrown_message<InvalidTransformationDescriptionException>(
            [&] { cuda::CUBLASDataTransferExtraction::from_json(p.builder, description); });
    };
    // Holds neither a transformation type nor parameters. The id messages below show that reading
    // gets as far as the subgraph without them.
    const auto with_id = [](nlohmann::json id_value) {
        return nlohmann::json{{"subgraph", {{"0", {{"element_id", id_value}, {"type", "unknown"}}}}}};
    };
    EXPECT_EQ(message(with_id(987654)), "Element with ID 987654 not found");
    EXPECT_EQ(message(with_id(tasklet_block.element_id())),
              "Element with ID " + std::to_string(tasklet_block.element_id()) + " is not a BLASNode");
    // Read as an integer, a fraction or a sign would name another element.
    EXPECT_NE(message(with_id(node.element_id() + 0.5)).find("element_id is not an unsigned integer"),
              std::string::npos);
    EXPECT_NE(message(with_id(-1)).find("element_id is not an unsigned integer"), std::string::npos);
    // The three descriptions stop one level deeper each time: no subgraph, a subgraph without
    // entry "0", an entry without an id. The message has to quote the key that is missing.
    EXPECT_NE(message(nlohmann::json{{"parameters", {}}}).find("\"subgraph\""), std::string::npos);
    EXPECT_NE(message(nlohmann::json{{"subgraph", {{"1", {}}}}}).find("\"0\""), std::string::npos);
    EXPECT_NE(message(nlohmann::json{{"subgraph", {{"0", {{"type", "unknown"}}}}}}).find("\"element_id\""),
              std::string::npos);
}

// The destination is overwritten in full, so its device buffer is allocated without a copy in, and
// only a memcpy source is copied in. After the node the result is copied back first and the source
// is released last, the opposite of the BLAS order.
TEST(StdlibTransferExtraction, MemsetAndMemcpyMoveTheirBytesInTheFamilysBlockOrder) {
    struct Case {
        std::string name;
        bool cuda;
        std::function<data_flow::LibraryNode&(GpuNodeProgram&)> add;
        Lines plan;
    };
    const std::vector<Case> cases{
        // The node fills the whole device buffer: nothing is copied in.
        {"memset",
         true,
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // The count is already in bytes, so 24 appears unchanged as the size and is not
             // multiplied by an element size.
             return testing::add_memset(p, cuda_t, "P", "24");
         },
         {"NONE ALLOC hst= dev=->_cuda_0 size=24", "Memset CUDAWithoutTransfers",
          "D2H FREE hst=P dev=_cuda_0 size=24"}},
        {"memcpy",
         true,
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             return testing::add_memcpy(p, cuda_t, "P", "Q", "16");
         },
         {"H2D ALLOC hst=P dev=->_cuda_0 size=16", "NONE ALLOC hst= dev=->_cuda_1 size=16",
          "Memcpy CUDAWithoutTransfers", "D2H FREE hst=Q dev=_cuda_1 size=16",
          "NONE FREE hst= dev=_cuda_0 size=none"}},
        {"memcpy on ROCm, a symbolic count",
         false,
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // The size must stay the expression 4*n in both allocations and in the copy back.
             return testing::add_memcpy(p, rocm_t, "P", "Q", "4*n");
         },
         {"H2D ALLOC hst=P dev=->_hip_0 size=4*n", "NONE ALLOC hst= dev=->_hip_1 size=4*n",
          "Memcpy ROCMWithoutTransfers", "D2H FREE hst=Q dev=_hip_1 size=4*n",
          "NONE FREE hst= dev=_hip_0 size=none"}},
        // Two access nodes of one container get two device buffers; the result goes back into it.
        {"memcpy within one container",
         true,
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // Sharing one device buffer would merge the source and the destination of the copy.
             // Device buffer 0 holds the bytes read from P, and buffer 1 receives the result that
             // goes back into P.
             return testing::add_memcpy(p, cuda_t, "P", "P", "8");
         },
         {"H2D ALLOC hst=P dev=->_cuda_0 size=8", "NONE ALLOC hst= dev=->_cuda_1 size=8",
          "Memcpy CUDAWithoutTransfers", "D2H FREE hst=P dev=_cuda_1 size=8",
          "NONE FREE hst= dev=_cuda_0 size=none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        data_flow::LibraryNode& node = c.add(p);
        ASSERT_TRUE(c.cuda ? extract_stdlib<cuda::CUDAStdlibDataTransferExtraction>(p, node)
                           : extract_stdlib<rocm::ROCMStdlibDataTransferExtraction>(p, node));
        EXPECT_EQ(block_plan(p.root()), c.plan);
        // The first device container stands for P in every row, as the destination of the memset
        // or the source of the memcpy, which is why its type can be compared with that of P below.
        const std::string device = c.cuda ? "_cuda_0" : "_hip_0";
        EXPECT_EQ(p.builder.subject().type(device).storage_type().value(),
                  c.cuda ? "NV_Generic" : "AMD_Generic");
        // A copy of the host container's own pointer type.
        EXPECT_EQ(p.builder.subject().type(device).print(), p.builder.subject().type("P").print());
        expect_sound(p);
        // A repeated extraction is refused because the node now has a without-transfers type. For
        // the ROCm row the CUDA member would refuse the vendor as well.
        EXPECT_FALSE(extract_stdlib<cuda::CUDAStdlibDataTransferExtraction>(p, node));
    }
}

// The same contract as for the BLAS extractions: a refused node leaves the serialised program as
// it was. All rows go to the CUDA member.
TEST(StdlibTransferExtraction, RefusalsLeaveTheJsonAsItWas) {
    struct Case {
        std::string name;
        std::function<data_flow::LibraryNode&(GpuNodeProgram&)> add;
    };
    // Builds a memset of 8 bytes whose memlet has the given subset and container, two things the
    // ready-made helper does not expose. Both are captured by value because the returned builder
    // runs after this call has ended.
    const auto memset_at = [](std::vector<symbolic::Expression> subset, const std::string& container) {
        return [subset, container](GpuNodeProgram& p) -> data_flow::LibraryNode& {
            auto& block = p.builder.add_block(p.root());
            auto& node = p.builder.add_library_node<stdlib::MemsetNode>(block, DebugInfo(), symbolic::zero(),
                                                                        symbolic::integer(8));
            // The type is set after construction, since it is not among the constructor arguments
            // given here. Without it the rows would be refused for their type and not for the
            // memlet they are about.
            node.implementation_type() = cuda_t;
            p.builder.add_computational_memlet(block, p.builder.add_access(block, container), node, "_ptr",
                                               subset, testing::byte_pointer());
            return node;
        };
    };
    const std::vector<Case> cases{
        {"without transfers already",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             return testing::add_memset(p, cuda::ImplementationType_CUDAWithoutTransfers, "P", "8");
         }},
        {"a ROCm node",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             return testing::add_memset(p, rocm_t, "P", "8");
         }},
        {"memmove",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // A memmove carries the accepted type and sits in a well-formed block, so the refusal
             // can only come from the kind of node. Its source and destination may overlap.
             auto [node, block] = stdlib::add_memmove_block(
                 p.builder, p.root(), "P", "Q", symbolic::integer(8), testing::byte_pointer(), DebugInfo());
             node.implementation_type() = cuda_t;
             return node;
         }},
        {"an unrelated node in the block",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             auto& node = testing::add_memset(p, cuda_t, "P", "8");
             p.builder.add_access(
                 static_cast<structured_control_flow::Block&>(*node.get_parent().get_parent()), "Q");
             return node;
         }},
        // The transfer would start at the container's first byte.
        {"a memlet at an offset", memset_at({symbolic::integer(4)}, "P")},
        {"a host container that is no pointer", memset_at({}, "n")},
        {"no memlet",
         [](GpuNodeProgram& p) -> data_flow::LibraryNode& {
             // No memlet leaves the device buffer without a host container to be copied back into.
             auto& block = p.builder.add_block(p.root());
             auto& node = p.builder.add_library_node<stdlib::MemsetNode>(block, DebugInfo(), symbolic::zero(),
                                                                         symbolic::integer(8));
             node.implementation_type() = cuda_t;
             return node;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuNodeProgram p;
        data_flow::LibraryNode& node = c.add(p);
        const std::string before = p.document();
        EXPECT_FALSE(extract_stdlib<cuda::CUDAStdlibDataTransferExtraction>(p, node));
        EXPECT_EQ(p.document(), before);
    }
}

// The stdlib descriptions have the same layout as the BLAS ones: a type name, empty parameters,
// and the node's id under "0". Writing one needs only the node and not a passed applicability
// test.
TEST(StdlibTransferExtraction, DescriptionNamesTheNode) {
    GpuNodeProgram p;
    auto& node = testing::add_memset(p, rocm_t, "P", "8");
    nlohmann::json j;
    rocm::ROCMStdlibDataTransferExtraction(node).to_json(j);
    EXPECT_EQ(
        j, (nlohmann::json{{"transformation_type", "ROCMStdlibDataTransferExtraction"},
                           {"parameters", nlohmann::json::object()},
                           {"subgraph", {{"0", {{"element_id", node.element_id()}, {"type", "unknown"}}}}}}));
}

}  // namespace
}  // namespace krel::gpu::transfer_extraction_test
