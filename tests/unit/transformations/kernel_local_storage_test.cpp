// Kernel local storage: the worked example (a read A[i][k] in a loop over k below x and y kernel maps,
// staged along y) as a tree picture with the buffer's type and subsets, and its ROCm spelling; the
// candidate table, the dimension table, the refusal that leaves the IR unchanged, the shared-memory limit,
// a second staging in the same kernel, and the JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../passes/tree_shape.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/targets/gpu/passes/kernel_local_storage.h"
#include "krel/testing/recording_consumer.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::kernel_local_storage_checks {
namespace {

using krel::testing::thrown_message;
using krel::testing::tree_shape;

// Properties are stored as strings, so an out-of-range dimension such as 7 is accepted here and
// refused only where it is read. Dimension 0 stands for x and 1 for y.
scf::ScheduleType kernel(const std::string& value, int dimension, int block) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", std::to_string(dimension));
    schedule.set_property("block_size", std::to_string(block));
    return schedule;
}

// f(N, A, B, C): map i < N (x, 32) { map j < N (y, 8) { for kt = 0; kt < 64; kt += 8 {
//   for k = kt; k < kt + 8 { C[i][j] = A[i][read] } } } }, A, B and C rows of 64 doubles.
class Kernel : public LoopProgram {
public:
    // The arguments vary what the tests need to vary: the runtime of both kernel maps, the y block
    // size and the subset of A that the block reads. The x block stays at 32, so a refusal for a
    // narrow block can come from y alone.
    explicit Kernel(const std::string& value = "CUDA", int y_block = 8, const std::string& read = "i, k")
        : LoopProgram({"N"}, {"i", "j", "kt", "k", "v"}) {
        // A pointer to rows of 64 takes two indices, so a subset "i, k" names the row and the
        // element within it.
        const types::Pointer rows(types::Array(kReal, sym::integer(64)));
        for (const char* name : {"A", "B", "C"}) {
            builder().add_container(name, rows, true);
        }
        // Each map or loop is added to the root of the one before, which makes x the outermost.
        // The schedules are set afterwards, as add_map takes none here.
        x = &add_map("i", "0", "i < N", "i + 1");
        builder().update_schedule_type(*x, kernel(value, 0, 32));
        y = &add_map("j", "0", "j < N", "j + 1", &x->root());
        builder().update_schedule_type(*y, kernel(value, 1, y_block));
        // kt takes 0, 8, ..., 56 and k runs from kt to kt + 7, so k - kt stays within 0..7. That
        // difference is the position in the staged buffer, and its 8 values set the buffer's last
        // extent.
        tiles = &add_for("kt", "0", "kt < 64", "kt + 8", &y->root());
        loop = &add_for("k", "kt", "k < kt + 8", "k + 1", &tiles->root());
        block =
            &statement(builder(), loop->root(), data_flow::TaskletCode::assign, "C", "i, j", {{"A", read}});
    }
    // The block's access node of the container.
    data_flow::AccessNode& access(const std::string& container, scf::Block* in = nullptr) {
        // The first node with the name wins. Without `in` the search covers the original body
        // block, whose read of A turns into a read of the buffer once staging is applied; the copy
        // block then has to be passed to find A.
        for (data_flow::AccessNode* node : (in != nullptr ? in : block)->dataflow().data_nodes()) {
            if (node->data() == container) {
                return *node;
            }
        }
        // Throwing ends the test with the container's name in the message, and lets the helper
        // return a reference rather than a pointer each caller would have to check.
        throw std::logic_error("no access node of " + container);
    }
    // Each call builds a new transformation for the loop over k with kt as the offset. The access
    // node is looked up at the call, so the container must still be read or written by the body
    // block.
    KernelLocalStorage staging(const std::string& container = "A") {
        return KernelLocalStorage(*loop, sym::symbol("kt"), access(container));
    }
    // This asks the static check, which sees the loop and a container name but no offset and no
    // access node. It can therefore accept a kernel that can_be_applied refuses, as the test with
    // a y block of 4 shows.
    bool candidate(const std::string& container = "A") {
        return KernelLocalStorage::is_candidate(*loop, container, builder(), manager());
    }

    // These point to nodes inside the function the fixture builds, and are usable only while those
    // nodes remain in the tree. `block` is the innermost statement, the one staging rewrites.
    scf::Map* x;
    scf::Map* y;
    scf::For* tiles;
    scf::For* loop;
    scf::Block* block;
};

// "[32 NV_Generic][1 NV_Generic][8 NV_Shared]" for a nest of arrays.
std::string levels(const types::IType& type) {
    // The walk goes from the outermost array inwards and stops at the first type that is not an
    // array. The storage printed belongs to the array level, not to its elements; a scalar gives
    // an empty string.
    std::string text;
    const types::IType* level = &type;
    while (level->type_id() == types::TypeID::Array) {
        const auto& array = static_cast<const types::Array&>(*level);
        text += "[" + array.num_elements()->__str__() + " " + array.storage_type().value() + "]";
        level = &array.element_type();
    }
    return text;
}

// The result depends on how the symbolic library orders the terms when it prints a sum, so
// expected strings must follow that order, as in "_cuda_thread_idx_y + kt".
std::string subset_text(const data_flow::Memlet& memlet) {
    std::string text;
    for (const sym::Expression& index : memlet.subset()) {
        text += (text.empty() ? "" : ", ") + index->__str__();
    }
    return text;
}

// The data path checked here: with kt = 16, the thread with y index 3 copies A[i][19] into slot 3
// of its x row, and the iteration k = 19 reads slot 19 - 16 = 3. The copy and the rewritten read
// must agree on that slot, or the body would use another element.
TEST(KernelLocalStorage, WorkedExampleStagesTheRowAlongY) {
    for (const std::string runtime : {"CUDA", "ROCM"}) {
        SCOPED_TRACE(runtime);
        Kernel k(runtime);
        KernelLocalStorage staging = k.staging();
        EXPECT_EQ(staging.name(), "KernelLocalStorage");
        ASSERT_TRUE(staging.can_be_applied(k.builder(), k.manager()));
        staging.apply(k.builder(), k.manager());
        const std::string t = runtime == "CUDA" ? "_cuda_thread_idx_" : "_hip_thread_idx_";
        const std::string generic = runtime == "CUDA" ? "NV_Generic" : "AMD_Generic";
        // All three thread indices are declared although the nest has no z map. Their storage is
        // NV_Symbol under both runtimes; only the name prefix changes.
        for (const char* d : {"x", "y", "z"}) {
            ASSERT_TRUE(k.function().exists(t + d));
            EXPECT_EQ(k.function().type(t + d).storage_type().value(), "NV_Symbol");
        }
        ASSERT_TRUE(k.function().exists("_shared_A0"));
        // The index i is part of the read, so each of the 32 x threads needs a row of its own. The
        // y index is not, so the threads along y share the 8 elements. Only the outer level's
        // storage depends on the runtime.
        EXPECT_EQ(levels(k.function().type("_shared_A0")), "[32 " + generic + "][8 NV_Shared]");
        EXPECT_EQ(tree_shape(k.tiles->root()),
                  "seq({} if<" + t + "y + kt < 8 + kt:({A,_shared_A0})> {} for k({C,_shared_A0}))");
        // Child 0 of the tile loop's body is the first {} of the picture above, so the guarded
        // copy is child 1 and the loop over k comes last.
        auto& guard = static_cast<scf::IfElse&>(k.tiles->root().at(1));
        auto& copy = static_cast<scf::Block&>(guard.at(0).first.at(0));
        const data_flow::AccessNode& source = k.access("A", &copy);
        const data_flow::AccessNode& buffer = k.access("_shared_A0", &copy);
        EXPECT_EQ(subset_text(*copy.dataflow().out_edges(source).begin()), "i, " + t + "y + kt");
        EXPECT_EQ(subset_text(*copy.dataflow().in_edges(buffer).begin()), t + "x, " + t + "y");
        // The body block is still the same object, but its node now names the buffer, so the
        // lookup uses the new name and no block argument.
        const data_flow::AccessNode& read = k.access("_shared_A0");
        EXPECT_EQ(subset_text(*k.block->dataflow().out_edges(read).begin()), t + "x, k - kt");
        k.function().validate();
    }
}

// Each row starts from a fresh kernel that is a candidate, and changes one thing about it. A row
// with a true result shows that the neighbouring refusals come from their own change and not from
// the base program.
TEST(KernelLocalStorage, CandidateTable) {
    using Change = std::function<void(Kernel&)>;
    const struct {
        const char* name;
        std::string read;
        // This may be null when the read subset alone makes the case; the loop below tests it
        // before the call.
        Change change;
        bool expected;
    } rows[] = {
        {"A[i][k]", "i, k", nullptr, true},
        {"one kernel map", "i, k",
         [](Kernel& k) { k.builder().update_schedule_type(*k.y, scf::ScheduleType_Sequential::create()); },
         false},
        {"a CPU_PARALLEL map inside", "i, k",
         [](Kernel& k) {
             scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
             // The new map is appended after the tile loop in y's body, so child 0 is still the
             // tile loop, and moving it puts the whole loop nest under the new map.
             scf::Map& inner = k.add_map("v", "0", "v < 1", "v + 1", &k.y->root());
             k.builder().update_schedule_type(inner, parallel);
             k.builder().move_child(k.y->root(), 0, inner.root());
         },
         false},
        {"a SEQUENTIAL map inside", "i, k",
         [](Kernel& k) {
             // The map keeps the schedule add_map gave it. Together with the row above, this shows
             // that it is the schedule, not the extra level, that decides.
             scf::Map& inner = k.add_map("v", "0", "v < 1", "v + 1", &k.y->root());
             k.builder().move_child(k.y->root(), 0, inner.root());
         },
         true},
        {"an offload kernel", "i, k",
         [](Kernel& k) {
             // This schedule has the same Offloader category as a kernel map but another value,
             // and carries no "dimension" or "block_size", so the category alone is not enough to
             // accept it.
             scf::ScheduleType offload("CUDA_Offload", scf::ScheduleTypeCategory_Offloader);
             offload.set_property("target_level", "Y_GRID");
             offload.set_property("parallel_size", "8");
             k.builder().update_schedule_type(*k.y, offload);
         },
         false},
        {"CUDA and ROCM maps", "i, k",
         [](Kernel& k) { k.builder().update_schedule_type(*k.y, kernel("ROCM", 1, 8)); }, false},
        {"read twice", "i, k",
         [](Kernel& k) {
             // The second read sits in a block of its own with the same subset, so accesses are
             // counted over the whole loop body rather than per block.
             statement(k.builder(), k.loop->root(), data_flow::TaskletCode::assign, "B", "i, j",
                       {{"A", "i, k"}});
         },
         false},
        {"two subsets of one access node", "i, k",
         [](Kernel& k) {
             // Here A has one access node with two outgoing memlets, k and k + 1. Counting nodes
             // would find a single read; the memlets have to be looked at as well.
             data_flow::Tasklet& tasklet =
                 k.builder().add_tasklet(*k.block, data_flow::TaskletCode::assign, "out", {"in"});
             k.builder().add_computational_memlet(*k.block, k.access("A"), tasklet, "in", subset("i, k + 1"));
             k.builder().add_computational_memlet(*k.block, tasklet, "out",
                                                  k.builder().add_access(*k.block, "B"), subset("i, j"));
         },
         false},
        {"an index without the loop's variable", "i, kt", nullptr, false},
        {"an index the body writes", "i, k + v",
         [](Kernel& k) {
             // v is set to k in every iteration, so the index k + v moves by 2 per step even
             // though it contains the loop's variable. A copy made before the loop could not use
             // that v.
             k.builder().add_assignments_before(k.loop->root(), *k.block, {{sym::symbol("v"), e("k")}});
         },
         false},
        {"a buffer of A exists", "i, k",
         [](Kernel& k) { k.builder().add_container("_shared_A0", types::Array(kReal, sym::integer(4))); },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Kernel k("CUDA", 8, row.read);
        if (row.change) {
            row.change(k);
        }
        // The snapshot is taken after the row's change, so the comparison covers only what the
        // query itself does: asking must leave the IR as it was.
        const std::string before = k.json();
        EXPECT_EQ(k.candidate(), row.expected);
        EXPECT_EQ(k.json(), before);
    }
}

TEST(KernelLocalStorage, DimensionsAndTheirRefusals) {
    {
        Kernel k;
        KernelLocalStorage staging = k.staging();
        // The chain runs from the innermost ancestor outwards and includes a plain loop, which
        // contributes no dimension. The results are ordered by the "dimension" property, not by
        // position in the chain.
        std::vector<scf::ControlFlowNode*> chain{k.tiles, k.y, k.x};
        const auto [ix, iy, iz] = staging.dim_indvars(chain);
        EXPECT_EQ(ix->get_name() + " " + iy->get_name(), "i j");
        EXPECT_TRUE(iz.is_null());
        const auto sizes = [](const std::tuple<sym::Expression, sym::Expression, sym::Expression>& t) {
            return std::get<0>(t)->__str__() + " " + std::get<1>(t)->__str__() + " " +
                   std::get<2>(t)->__str__();
        };
        EXPECT_EQ(sizes(staging.dim_size(chain)), "32 8 1");
        // A dimension without a map has size 1 and a null index, so an empty chain gives three of
        // each.
        EXPECT_EQ(sizes(staging.dim_size({})), "1 1 1");
        const auto [nx, ny, nz] = staging.dim_indvars({});
        EXPECT_TRUE(nx.is_null() && ny.is_null() && nz.is_null());
        // A dimension is free when it has a kernel map whose index the subset does not use: i is
        // read, which rules out x; j is not, which frees y; z has no map.
        EXPECT_EQ(staging.available_dims(subset("i, k"), k.manager()), std::make_tuple(false, true, false));
        // Neither kernel index read: both free.
        EXPECT_EQ(staging.available_dims(subset("0, k"), k.manager()), std::make_tuple(true, true, false));
        // The chain still holds the same map node, so the new schedule is seen without rebuilding
        // it.
        k.builder().update_schedule_type(*k.y, kernel("CUDA", 7, 8));
        EXPECT_EQ(thrown_message<InvalidKRELException>([&] { staging.dim_indvars(chain); }),
                  "Unknown dimension in GPU Schedule type: 7");
    }
    {
        // A y block of 4 is narrower than the loop's 8 iterations: no free dimension.
        Kernel k("CUDA", 4);
        KernelLocalStorage staging = k.staging();
        const std::string before = k.json();
        EXPECT_TRUE(k.candidate());
        EXPECT_FALSE(staging.can_be_applied(k.builder(), k.manager()));
        // Calling apply in spite of the refusal must throw before the first change, which the JSON
        // comparison after it confirms.
        EXPECT_EQ(thrown_message<InvalidKRELException>([&] { staging.apply(k.builder(), k.manager()); }),
                  "No available GPU tiling dimension found!");
        EXPECT_EQ(k.json(), before);
    }
    {
        // A symbolic count, exactly and approximately.
        Kernel k;
        // With the bound k < N the trip count depends on N and kt, so there is no constant extent
        // for the buffer.
        k.builder().update_loop(*k.loop, k.loop->indvar(), cond("k < N"), e("kt"), e("k + 1"));
        EXPECT_FALSE(k.staging().can_be_applied(k.builder(), k.manager()));
    }
}

TEST(KernelLocalStorage, SharedMemoryOfTheKernelStaysWithinABlock) {
    // The buffer takes 32 x 8 doubles, 2 KiB; a shared array of the kernel takes the rest.
    for (const auto& [runtime, elements, expected] : {std::tuple<std::string, int, bool>{"CUDA", 5888, true},
                                                      {"CUDA", 5889, false},
                                                      {"ROCM", 7936, true},
                                                      {"ROCM", 7937, false}}) {
        // Under CUDA 5888 x 8 + 2048 = 49152 bytes, exactly 48 KiB, still fits; under ROCM 7936 x
        // 8 + 2048 = 65536, exactly 64 KiB, does too. One more double exceeds either limit, so the
        // bound is inclusive.
        SCOPED_TRACE(runtime + " " + std::to_string(elements));
        Kernel k(runtime);
        k.builder().add_container(
            "big", types::Array(types::StorageType::NV_Shared(), 8, "", kReal, sym::integer(elements)));
        // The write puts "big" to use inside the kernel but outside the staged loop, so the sum
        // has to cover the whole kernel body.
        statement(k.builder(), k.y->root(), data_flow::TaskletCode::assign, "big", "0", {{"N", ""}});
        EXPECT_EQ(k.staging().can_be_applied(k.builder(), k.manager()), expected);
    }
}

// A container of the program under a thread-index name is not taken for the index the kernel dispatchers
// define (the staged copy would index shared memory with the program's values): only the Int32
// "NV_Symbol" scalar of that name is.
TEST(KernelLocalStorage, AThreadIndexNameHeldByTheProgramIsRefused) {
    // Each of the other three types differs from this one in storage, in width or in both. The z
    // row is refused although the kernel has no z map, so all three names are checked, not just
    // those of mapped dimensions.
    const types::Scalar own(types::StorageType::NV_Symbol(), 0, "", types::PrimitiveType::Int32);
    const types::Scalar real(types::PrimitiveType::Double);
    const types::Scalar stack_int(types::PrimitiveType::Int32);
    const types::Scalar wide(types::StorageType::NV_Symbol(), 0, "", types::PrimitiveType::Int64);
    const struct {
        const char* name;
        const char* axis;
        const types::IType* type;
        bool staged;
    } cases[] = {
        {"a double under the y index", "y", &real, false},
        {"an Int32 of the stack under the x index", "x", &stack_int, false},
        {"an Int64 NV_Symbol under the z index", "z", &wide, false},
        {"the dispatchers' own Int32 NV_Symbol", "y", &own, true},
    };
    for (const std::string runtime : {"CUDA", "ROCM"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(runtime + ": " + c.name);
            Kernel k(runtime);
            const std::string name =
                (runtime == "CUDA" ? "_cuda_thread_idx_" : "_hip_thread_idx_") + std::string(c.axis);
            k.builder().add_container(name, *c.type);
            krel::testing::RecordingConsumer report;
            KernelLocalStorage staging = k.staging();
            // The consumer must be attached before the check, since that is when the reason is
            // reported.
            staging.set_report(&report);
            const std::string before = k.json();
            EXPECT_EQ(staging.can_be_applied(k.builder(), k.manager()), c.staged);
            if (c.staged) {
                EXPECT_TRUE(report.reports.empty());
                continue;
            }
            // The report and the exception share this text and differ only in the prefix, so a
            // change of wording has to reach both.
            const std::string reason =
                "the container " + name + " (" + c.type->print() +
                ") is the program's own, not the Int32 NV_Symbol thread index of that name";
            EXPECT_EQ(report.reports, std::vector<std::string>{"impossible KernelLocalStorage: " + reason});
            EXPECT_EQ(thrown_message<InvalidKRELException>([&] { staging.apply(k.builder(), k.manager()); }),
                      "KernelLocalStorage: " + reason);
            EXPECT_EQ(k.json(), before);
        }
    }
}

TEST(KernelLocalStorage, ASecondStagingReusesTheThreadIndices) {
    Kernel k;
    // This read uses j as its row, so y is taken and x is the free dimension, with a block of 32
    // for 8 iterations. The two stagings thus run along different axes of one kernel.
    statement(k.builder(), k.loop->root(), data_flow::TaskletCode::assign, "C", "j, i", {{"B", "j, k"}});
    auto& second = static_cast<scf::Block&>(k.loop->root().at(1));
    KernelLocalStorage first = k.staging();
    ASSERT_TRUE(first.can_be_applied(k.builder(), k.manager()));
    first.apply(k.builder(), k.manager());
    // Counted after the first staging, so the one container added later can only be the second
    // buffer: the thread indices already declared are accepted and reused.
    const std::size_t containers = k.function().containers().size();
    KernelLocalStorage other(*k.loop, sym::symbol("kt"), k.access("B", &second));
    ASSERT_TRUE(other.can_be_applied(k.builder(), k.manager()));
    other.apply(k.builder(), k.manager());
    EXPECT_EQ(k.function().containers().size(), containers + 1);
    EXPECT_TRUE(k.function().exists("_shared_B0"));
    k.function().validate();
}

TEST(KernelLocalStorage, DescriptionsRoundTripAndFromJsonNamesWhatIsMissing) {
    Kernel k;
    nlohmann::json j;
    k.staging().to_json(j);
    EXPECT_EQ(j["transformation_type"], "KernelLocalStorage");
    EXPECT_EQ(j["parameters"], (nlohmann::json{{"offset", "kt"}}));
    EXPECT_EQ(j["subgraph"]["0"]["element_id"], k.loop->element_id());
    EXPECT_EQ(j["subgraph"]["1"],
              (nlohmann::json{{"element_id", k.access("A").element_id()}, {"type", "access_node"}}));
    const KernelLocalStorage back = KernelLocalStorage::from_json(k.builder(), j);
    // Addresses are compared, not contents: reading the description back must find the existing
    // nodes by element id.
    EXPECT_EQ(&back.loop(), k.loop);
    EXPECT_EQ(&back.access_node(), &k.access("A"));
    EXPECT_EQ(back.container(), "A");
    EXPECT_EQ(back.offset()->__str__(), "kt");
    // Each call changes one id in a copy, so `j` stays valid for the next case.
    const auto with = [&j](const std::string& slot, const nlohmann::json& value) {
        nlohmann::json changed = j;
        changed["subgraph"][slot]["element_id"] = value;
        return changed;
    };
    // The ids cover three failures: one that does not exist, one of a block where a loop is
    // needed, and one of a loop where an access node is needed. The last is reported as not found,
    // although an element with that id exists.
    const struct {
        nlohmann::json description;
        std::string message;
    } refused[] = {
        {with("0", 9999), "Element with ID 9999 not found."},
        {with("0", k.block->element_id()),
         "Element with ID " + std::to_string(k.block->element_id()) + " is not a loop."},
        {with("1", k.tiles->element_id()),
         "Access node with ID " + std::to_string(k.tiles->element_id()) + " not found."},
        {[&] {
             nlohmann::json changed = j;
             changed["parameters"]["offset"] = "q";
             return changed;
         }(),
         "KernelLocalStorage: offset names no container: q"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                      [&] { KernelLocalStorage::from_json(k.builder(), r.description); }),
                  r.message);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::kernel_local_storage_checks
