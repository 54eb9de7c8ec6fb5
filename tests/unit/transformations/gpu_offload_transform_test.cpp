// The GPU offload transformations without a compiler: what each device hook adds (containers, access
// nodes, node, memlets, in element-id order) for the four transformations over the CUDA and ROCm nodes,
// the kernel-map transformations' hooks against the offload template's, the placement and naming of apply
// with a device name already taken, the grid and block limits as tables, the schedules and JSON
// descriptions with from_json's refusals, and the replay registration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/offloading/gpu_data_offloading_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/gpu_replay_rows.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::gpu_offload_checks {
namespace {

using data_flow::TaskletCode;
using gpu::TargetLevel;
using krel::testing::thrown_message;
using offloading::BufferLifecycle;
using offloading::DataTransferDirection;

// The pointer type of the arrays a, b and c. Its printed form is also the base type expected on
// the memlets that the hooks add, so changing it here changes both sides of those comparisons
// together.
const types::Pointer kReals(kReal);
// The debug information given to the map and to nothing else in this document. A node that reports
// this file name and start line can only have taken them from the loop, which is what
// block_elements marks with " loop info".
const DebugInfo kLoopInfo("kernel.py", "f", 7, 3, 9, 1);

// The ROCm instance of the offload template, which has no class of its own.
class ROCMOffloadTransform final : public gpu::GPUOffloadTransform<rocm::ROCMDataOffloadingNode> {
public:
    using GPUOffloadTransform::GPUOffloadTransform;
    // The name goes into the reports that can_be_applied sends to a consumer. It differs from this
    // flavour's label, "ROCm offload template", so tests that run over the flavours build expected
    // reports from transformation->name() and not from Flavour::name.
    std::string name() const override { return "ROCMOffloadTransform"; }
};

// The four transformations on one map: how each is made, its runtime's storage and prefix.
struct Flavour {
    // A label for the traces of failed expectations; no expected value is built from it.
    const char* name;
    // A transformation is bound to one map when it is constructed, so the table holds a factory
    // and each test calls it on the map of its own fresh program.
    std::function<std::unique_ptr<OffloadTransform>(scf::Map&)> make;
    // The value expected of the device pointers' storage type. The test of taken names also uses
    // it to pick the other runtime's storage.
    std::string storage;
    // The start of a device container's name. The map's element id, an underscore and the host
    // name follow, so for a map of id 12 the CUDA copy of a would be _cuda_12_a.
    std::string prefix;
    // The code of the runtime's offloading node, put in place of "<C>" in the hook rows.
    std::string code;
};

// Each allows dynamic sizes: the map's count n is known only at run time.
std::vector<Flavour> flavours() {
    // The order matters: TheKernelMapTransformationsBuildWhatTheOffloadTemplateBuilds compares
    // entry 0 with 1 and entry 2 with 3, so the two classes of one runtime must stay side by side,
    // CUDA first. A new flavour belongs at the end.
    return {
        {"CUDATransform", [](scf::Map& map) { return std::make_unique<cuda::CUDATransform>(map, 32, true); },
         "NV_Generic", "_cuda_", "CUDAOffloading"},
        {"CUDAOffloadTransform",
         [](scf::Map& map) {
             return std::make_unique<cuda::CUDAOffloadTransform>(map, sym::integer(32), TargetLevel::X_GRID,
                                                                 true);
         },
         "NV_Generic", "_cuda_", "CUDAOffloading"},
        {"ROCMTransform", [](scf::Map& map) { return std::make_unique<rocm::ROCMTransform>(map, 64, true); },
         "AMD_Generic", "_hip_", "ROCMOffloading"},
        {"ROCm offload template",
         [](scf::Map& map) {
             return std::make_unique<ROCMOffloadTransform>(map, sym::integer(32), TargetLevel::X_GRID, true);
         },
         "AMD_Generic", "_hip_", "ROCMOffloading"},
    };
}

// f(n, alpha, a, b, c) with i, t; the map i < `count` { b[i] = a[i] * alpha; c[i] = c[i] + a[i] } carries
// kLoopInfo.
class GPUProgram : public LoopProgram {
public:
    // The count is pasted as text into the map's condition, so a test can pass a symbol, an
    // expression such as 2*n + 1 or a constant wider than 64 bits. Two programs made with the same
    // count are built by the same steps, which the tests that compare JSON between programs depend
    // on.
    explicit GPUProgram(const std::string& count = "n") : LoopProgram({"n"}, {"i"}) {
        // The nodes' serializers, which program.json() needs, whatever ran before in this process.
        cuda::register_cuda_offloading_node();
        rocm::register_rocm_offloading_node();
        auto& b = builder();
        b.add_container("alpha", kReal, true);
        for (const char* name : {"a", "b", "c"}) {
            b.add_container(name, kReals, true);
        }
        // The map starts at 0 with step 1, so its iteration count is the bound itself. The limit
        // tests rely on this when they work out how many blocks a count needs.
        map = &b.add_map(root(), sym::symbol("i"), cond("i < " + count), e("0"), e("i + 1"),
                         scf::ScheduleType_Sequential::create(), kLoopInfo);
        // The two statements give the arrays different roles: a is read, b is written for each i
        // and not read, c is both read and written. The apply test expects a different mix of
        // copy, allocation and free for each role. The scalar alpha is read too, and gets no
        // device container.
        statement(b, map->root(), TaskletCode::fp_mul, "b", "i", {{"a", "i"}, {"alpha", ""}});
        statement(b, map->root(), TaskletCode::fp_add, "c", "i", {{"c", "i"}, {"a", "i"}});
    }
    // Points at the map inside the program and does not own it. It stays usable after apply, which
    // changes the schedule of this map and leaves the object in place, as the apply test checks by
    // address.
    scf::Map* map;
};

// Every element of the block by element id: "access <name>", "<code> <direction>/<lifecycle> size <s>
// device <d>" (with " loop info" when it carries the loop's debug information) and "<src>:<conn> ->
// <dst>:<conn> <base type>" for a memlet with an empty subset (the node shows as "node").
std::vector<std::string> block_elements(const scf::Block& block) {
    // Keyed by element id so that the result is sorted by id, whatever order nodes() and edges()
    // yield. Nodes and memlets share the one table, so the list also shows how their ids follow
    // one another; an id used twice would overwrite an entry and make the list shorter than
    // expected.
    std::map<std::size_t, std::string> elements;
    const auto name_of = [](const data_flow::DataFlowNode& node) -> std::string {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
            return access->data();
        }
        return "node";
    };
    for (const data_flow::DataFlowNode& node : block.dataflow().nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
            elements[node.element_id()] = "access " + access->data();
        } else if (const auto* transfer = dynamic_cast<const offloading::GPUDataOffloadingNode*>(&node)) {
            // File name and start line are enough to tell the loop's debug information from that
            // of a node without it; the other fields are not compared.
            const bool loop_info = transfer->debug_info().filename() == kLoopInfo.filename() &&
                                   transfer->debug_info().start_line() == kLoopInfo.start_line();
            // Direction and lifecycle are printed as the numbers of their enums. Going by the
            // hooks that yield them, direction 1 is towards the device, -1 back to the host and 0
            // no copy; lifecycle 1 allocates, -1 frees and 0 leaves the buffer as it is. So "1/1"
            // is a copy in with allocation and "-1/-1" a copy back with free.
            elements[node.element_id()] =
                transfer->code().value() + " " +
                std::to_string(static_cast<int>(transfer->transfer_direction())) + "/" +
                std::to_string(static_cast<int>(transfer->buffer_lifecycle())) + " size " +
                (transfer->size().is_null() ? "none" : transfer->size()->__str__()) + " device " +
                transfer->device_id()->__str__() + (loop_info ? " loop info" : "");
        } else {
            // No expected list contains this text, so a hook that adds a node of another kind
            // fails the comparison instead of passing unnoticed.
            elements[node.element_id()] = "other node";
        }
    }
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        // A memlet with a subset gets the suffix " subset", which no expected list has: the hooks
        // must hand over the whole pointer and not an element of the array.
        elements[memlet.element_id()] =
            name_of(memlet.src()) + ":" + memlet.src_conn() + " -> " + name_of(memlet.dst()) + ":" +
            memlet.dst_conn() + " " + memlet.base_type().print() + (memlet.subset().empty() ? "" : " subset");
    }
    std::vector<std::string> result;
    for (const auto& [id, text] : elements) {
        result.push_back(text);
    }
    return result;
}

// One device hook with the elements it must leave in an empty block. The hooks take their
// arguments in different orders, so a lambda wraps each call behind one signature and the tests
// can loop over the rows.
struct HookRow {
    const char* hook;
    std::function<void(OffloadTransform&, builder::StructuredKRELBuilder&, scf::Block&)> call;
    // With "<C>" for the node's code.
    std::vector<std::string> elements;
};

// The expected lists spell this name out as dev_a, so the two have to change together.
const std::string kDevice = "dev_a";

// The table is built anew on each call. Its lambdas capture the size by value and therefore remain
// valid after this function has returned.
std::vector<HookRow> hook_rows() {
    const sym::Expression size = e("8*n");
    const std::string pointer = kReals.print();
    // In the expected memlets the node writes a pointer just where it allocates: there the edge
    // runs from node:_dev to the device container. In the other rows the device pointer is an
    // input of the node, even when data is copied into its buffer, because the pointer itself does
    // not change. The host pointer is an input in both directions for the same reason.
    return {
        {"allocate_device_arg",
         [size](OffloadTransform& t, builder::StructuredKRELBuilder& b, scf::Block& block) {
             // The last argument is given here as n and left null in the other rows. It does not
             // show in the expected elements, where the size stays 8*n.
             t.allocate_device_arg(b, block, "a", kDevice, size, e("n"));
         },
         {"access dev_a", "<C> 0/1 size 8*n device 0 loop info", "node:_dev -> dev_a:void " + pointer}},
        {"deallocate_device_arg",
         [size](OffloadTransform& t, builder::StructuredKRELBuilder& b, scf::Block& block) {
             t.deallocate_device_arg(b, block, kDevice, size, sym::Expression());
         },
         {"access dev_a", "<C> 0/-1 size 8*n device 0 loop info", "dev_a:void -> node:_dev " + pointer}},
        {"copy_to_device",
         [size](OffloadTransform& t, builder::StructuredKRELBuilder& b, scf::Block& block) {
             t.copy_to_device(b, "a", kDevice, size, sym::Expression(), block);
         },
         {"access a", "access dev_a", "<C> 1/0 size 8*n device 0 loop info", "a:void -> node:_hst " + pointer,
          "dev_a:void -> node:_dev " + pointer}},
        {"copy_to_device_with_allocation",
         [size](OffloadTransform& t, builder::StructuredKRELBuilder& b, scf::Block& block) {
             t.copy_to_device_with_allocation(b, "a", kDevice, size, sym::Expression(), block);
         },
         {"access a", "access dev_a", "<C> 1/1 size 8*n device 0 loop info", "a:void -> node:_hst " + pointer,
          "node:_dev -> dev_a:void " + pointer}},
        {"copy_from_device",
         [size](OffloadTransform& t, builder::StructuredKRELBuilder& b, scf::Block& block) {
             t.copy_from_device(b, block, "a", kDevice, size, sym::Expression());
         },
         {"access a", "access dev_a", "<C> -1/0 size 8*n device 0 loop info",
          "a:void -> node:_hst " + pointer, "dev_a:void -> node:_dev " + pointer}},
        {"copy_from_device_with_free",
         [size](OffloadTransform& t, builder::StructuredKRELBuilder& b, scf::Block& block) {
             t.copy_from_device_with_free(b, block, "a", kDevice, size, sym::Expression());
         },
         {"access a", "access dev_a", "<C> -1/-1 size 8*n device 0 loop info",
          "a:void -> node:_hst " + pointer, "dev_a:void -> node:_dev " + pointer}},
    };
}

// Runs each hook of each flavour in a program of its own, so that elements left by one hook cannot
// show up in the list of the next. The exact comparison fixes the count of added elements as well
// as their order: access nodes first, host before device, then the offloading node, then the
// memlets.
TEST(GPUOffloadHooks, EveryHookAddsOneNodeWithItsAccessNodesAndMemletsInElementIdOrder) {
    for (const Flavour& flavour : flavours()) {
        for (const HookRow& row : hook_rows()) {
            SCOPED_TRACE(std::string(flavour.name) + " " + row.hook);
            GPUProgram program;
            auto& b = program.builder();
            std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
            // The hooks that copy or free refer to a device container by name, so it is made
            // first. allocate_device_arg would add a missing one itself, as the next test shows;
            // with the container in place all rows start from the same state.
            transformation->add_device_buffer(b, "a", kDevice, e("8*n"));
            scf::Block& block = b.add_block(program.root());
            row.call(*transformation, b, block);
            // A copy, because the row is shared by const reference and the placeholder has to be
            // replaced for this flavour.
            std::vector<std::string> expected = row.elements;
            for (std::string& text : expected) {
                if (text.rfind("<C>", 0) == 0) {
                    text.replace(0, 3, flavour.code);
                }
            }
            EXPECT_EQ(block_elements(block), expected);
        }
    }
}

// Covers the two ways a device container comes into being, add_device_buffer and
// allocate_device_arg, and how they differ when the name exists already: the first throws, the
// second keeps the container as it is.
TEST(GPUOffloadHooks, DeviceContainersTakeTheRuntimesStorageAndAnExistingOneIsLeftAlone) {
    for (const Flavour& flavour : flavours()) {
        SCOPED_TRACE(flavour.name);
        GPUProgram program;
        auto& b = program.builder();
        std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
        EXPECT_EQ(transformation->copy_prefix(), flavour.prefix);
        EXPECT_EQ(transformation->local_device_storage_type().value(), flavour.storage);
        // The transformation's own storage type carries no size. The sizes checked below come from
        // the individual add_device_buffer call, so one transformation can serve arrays of
        // different lengths.
        EXPECT_TRUE(transformation->local_device_storage_type().allocation_size().is_null());

        // add_device_buffer keeps the size in the storage type; allocate_device_arg's own container has none.
        transformation->add_device_buffer(b, "a", "sized", e("8*n"));
        const types::IType& sized = program.function().type("sized");
        // This comparison passes although kReals is a host pointer, so equality of types does not
        // cover the storage. That is why the storage, its size and its allocation kind are checked
        // one by one below.
        EXPECT_EQ(sized, kReals);
        EXPECT_EQ(sized.storage_type().value(), flavour.storage);
        ASSERT_FALSE(sized.storage_type().allocation_size().is_null());
        EXPECT_EQ(sized.storage_type().allocation_size()->__str__(), "8*n");
        EXPECT_EQ(sized.storage_type().allocation(), types::AllocationType::Unmanaged);
        EXPECT_TRUE(sized.storage_type().args().is_null());

        transformation->allocate_device_arg(b, b.add_block(program.root()), "a", "unsized", e("8*n"),
                                            sym::Expression());
        EXPECT_EQ(program.function().type("unsized").storage_type().value(), flavour.storage);
        EXPECT_TRUE(program.function().type("unsized").storage_type().allocation_size().is_null());

        // An existing container keeps its type; a missing host container fails before anything is added.
        const std::size_t containers = program.function().containers().size();
        // Asks for 16*n on a container that was made with 8*n. The container count and the
        // recorded 8*n must both stay, so the size in the storage type is that of the first
        // creation and not of the latest allocation.
        transformation->allocate_device_arg(b, b.add_block(program.root()), "a", "sized", e("16*n"),
                                            sym::Expression());
        EXPECT_EQ(program.function().containers().size(), containers);
        EXPECT_EQ(program.function().type("sized").storage_type().allocation_size()->__str__(), "8*n");
        // Taken after the last block has been added, since adding a block changes the JSON as
        // well. From here on the two calls must throw and leave no trace.
        const std::string before = program.json();
        // The last element of the root is the block just passed to allocate_device_arg, so the
        // cast to Block holds. An insertion between these lines would break that assumption.
        scf::Block& last = static_cast<scf::Block&>(program.root().at(program.root().size() - 1));
        // The device name exists and the host name does not. A hook that added its device access
        // node before looking up the host would leave that node in the block, and the JSON
        // comparison below would catch it.
        EXPECT_ANY_THROW(
            transformation->copy_to_device(b, "missing", "sized", e("8"), sym::Expression(), last));
        EXPECT_ANY_THROW(transformation->add_device_buffer(b, "a", "sized", e("8")));
        EXPECT_EQ(program.json(), before);
    }
}

// The seven hooks one after another, each in a block of its own.
std::string json_after_every_hook(const Flavour& flavour) {
    // A fresh program per flavour makes the element ids of two runs comparable, and the JSON
    // contains those ids. Reusing one program would shift them and make equal results look
    // different.
    GPUProgram program;
    auto& b = program.builder();
    std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
    // The buffer is made first and shared by all rows, as in the test of single hooks. It counts
    // as the seventh hook beside the six of hook_rows.
    transformation->add_device_buffer(b, "a", kDevice, e("8*n"));
    for (const HookRow& row : hook_rows()) {
        row.call(*transformation, b, b.add_block(program.root()));
    }
    return program.json();
}

// Compares whole programs, so containers, ids, debug information and storage must agree between
// the two classes of a runtime. The constructor arguments differ, a block size on one side and a
// parallel size with a level on the other, and must not influence what the hooks build.
TEST(GPUOffloadHooks, TheKernelMapTransformationsBuildWhatTheOffloadTemplateBuilds) {
    const std::vector<Flavour> all = flavours();
    EXPECT_EQ(json_after_every_hook(all[0]), json_after_every_hook(all[1]));
    EXPECT_EQ(json_after_every_hook(all[2]), json_after_every_hook(all[3]));
}

// Applies each flavour to the full program and checks the root element by element. Expected are
// two copies in with an allocation between them, the map, two copies back and one free: seven
// elements, with the map at index 3.
TEST(GPUOffloadApply, CopiesComeAsNodesAroundTheMapWhichWorksOnTheDeviceCopies) {
    for (const Flavour& flavour : flavours()) {
        SCOPED_TRACE(flavour.name);
        GPUProgram program;
        auto& b = program.builder();
        std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
        // Asserted and not just expected: apply requires that the check has passed, and the lines
        // below index into what it built.
        ASSERT_TRUE(transformation->can_be_applied(b, program.manager()));
        transformation->apply(b, program.manager());
        const std::string device = flavour.prefix + std::to_string(program.map->element_id()) + "_";
        // The names on the expected memlets end in this type. The size of the root is asserted
        // before use because at() below takes indexes up to 6.
        const std::string pointer = kReals.print();
        // Copies in name order, the map, then copy-backs and frees in reverse name order.
        ASSERT_EQ(program.root().size(), 7U);
        // The cast to Block is unchecked, so this helper must not be used for index 3, where the
        // map stands.
        const auto at = [&](std::size_t k) {
            return block_elements(static_cast<scf::Block&>(program.root().at(k)));
        };
        // A count below 0 copies nothing.
        const std::string copy_in = flavour.code + " 1/1 size 8*max(0, n) device 0 loop info";
        // Here the index gives the host name: 0 makes 'a' + 0, which is a, and 2 makes 'a' + 2,
        // which is c. Index 1 belongs to b, which has no copy in and is checked on its own.
        for (const std::size_t k : {0, 2}) {
            const std::string host(1, static_cast<char>('a' + k));
            EXPECT_EQ(at(k),
                      (std::vector<std::string>{"access " + host, "access " + device + host, copy_in,
                                                host + ":void -> node:_hst " + pointer,
                                                "node:_dev -> " + device + host + ":void " + pointer}));
        }
        // The map writes every element of b and reads none: b's buffer is allocated, not filled.
        EXPECT_EQ(at(1), (std::vector<std::string>{"access " + device + "b",
                                                   flavour.code + " 0/1 size 8*max(0, n) device 0 loop info",
                                                   "node:_dev -> " + device + "b:void " + pointer}));
        // Compares addresses: the map was neither replaced nor moved into a new object, so
        // references to it remain good after apply.
        EXPECT_EQ(&program.root().at(3), program.map);
        const std::string copy_back = flavour.code + " -1/-1 size 8*max(0, n) device 0 loop info";
        // The array a is missing here because the map does not write it. Its device buffer is
        // still freed, by the last block, which has a free without a copy and therefore no host
        // access node.
        for (const auto& [k, host] : {std::pair<std::size_t, std::string>{4, "c"}, {5, "b"}}) {
            EXPECT_EQ(at(k), (std::vector<std::string>{"access " + host, "access " + device + host, copy_back,
                                                       host + ":void -> node:_hst " + pointer,
                                                       device + host + ":void -> node:_dev " + pointer}));
        }
        EXPECT_EQ(at(6), (std::vector<std::string>{"access " + device + "a",
                                                   flavour.code + " 0/-1 size 8*max(0, n) device 0 loop info",
                                                   device + "a:void -> node:_dev " + pointer}));
        // The map keeps its place and receives an offloader schedule. The replay test depends on
        // this change, since a map scheduled in this way is refused a second time.
        EXPECT_EQ(program.map->schedule_type().category(), scf::ScheduleTypeCategory_Offloader);
        for (const char* host : {"a", "b", "c"}) {
            EXPECT_EQ(program.function().type(device + host).storage_type().value(), flavour.storage);
        }
        // A scalar argument gets no device container, and none of the seven elements above
        // mentions alpha.
        EXPECT_FALSE(program.function().exists(device + "alpha"));
        EXPECT_NO_THROW(program.function().validate());
    }
}

// A container that already has the device copy's name is accepted only if it is a pointer in this
// runtime's storage. The first part tries three containers that are not and expects a refusal; the
// second tries one that is and expects it to be reused.
TEST(GPUOffloadApply, ADeviceNameTakenByAnotherContainerRefusesWithItsNameAndAnEarlierDeviceCopyIsReused) {
    for (const Flavour& flavour : flavours()) {
        SCOPED_TRACE(flavour.name);
        // Rebuilds the name from the map's element id and so has to run per program, after the map
        // exists. The takers call it with the program they are about to change.
        const auto device_name = [&](GPUProgram& program, const std::string& host) {
            return flavour.prefix + std::to_string(program.map->element_id()) + "_" + host;
        };
        const std::string other_storage = flavour.storage == "NV_Generic" ? "AMD_Generic" : "NV_Generic";
        // A scalar, a host pointer and the other runtime's device pointer by that name.
        const std::vector<std::pair<std::string, std::function<void(GPUProgram&)>>> takers{
            {"b",
             [&](GPUProgram& p) {
                 p.builder().add_container(device_name(p, "b"), kReal);
             }},
            {"b",
             [&](GPUProgram& p) {
                 p.builder().add_container(device_name(p, "b"), kReals);
             }},
            {"c",
             [&](GPUProgram& p) {
                 p.builder().add_container(device_name(p, "c"),
                                           types::Pointer(types::StorageType(other_storage), 0, "", kReal));
             }},
        };
        for (const auto& [host, take] : takers) {
            GPUProgram program;
            // The name is taken before the JSON is recorded, so the comparison at the end covers
            // just what can_be_applied does, and that must be nothing.
            take(program);
            const std::string before = program.json();
            RecordingConsumer consumer;
            std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
            transformation->set_report(&consumer);
            // The refusal has to come from the check. After it, apply would meet a name it can
            // neither create nor use.
            EXPECT_FALSE(transformation->can_be_applied(program.builder(), program.manager()));
            // The framework's test passed; the name refuses with a report of its own.
            EXPECT_EQ(consumer.reports,
                      (std::vector<std::string>{"possible " + transformation->name(),
                                                "impossible " + transformation->name() +
                                                    ": the device copy's name " + device_name(program, host) +
                                                    " is taken by a container that is no " + flavour.storage +
                                                    " pointer"}));
            EXPECT_EQ(program.json(), before);
        }
        // A device copy of this runtime, made earlier, is the buffer: no container is added for it.
        GPUProgram program;
        program.builder().add_container(device_name(program, "a"),
                                        types::Pointer(types::StorageType(flavour.storage), 0, "", kReal));
        const std::size_t containers = program.function().containers().size();
        std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
        ASSERT_TRUE(transformation->can_be_applied(program.builder(), program.manager()));
        transformation->apply(program.builder(), program.manager());
        // Three arrays need device buffers. The one for a exists, so just those for b and c are
        // added; without the earlier copy the difference would be 3.
        EXPECT_EQ(program.function().containers().size(), containers + 2);
        EXPECT_EQ(program.root().size(), 7U);
    }
}

// An array of the host (a staging buffer of the stack or the heap) that the code after the map reads has no
// device copy and no kernel takes it: the map is refused naming it. One the map alone uses is a buffer of
// each thread, and no reason.
TEST(GPUOffloadApply, AnArrayOfTheHostSharedWithTheCodeAroundRefusesWithItsName) {
    // Both types hold four elements and differ in where they live, on the stack or on the heap.
    // Row keeps pointers to them, so they must outlive the loops below.
    const types::Array stack(kReal, sym::integer(4));
    const types::Array heap(types::StorageType::CPU_Heap(), 0, "", kReal, sym::integer(4));
    struct Row {
        const types::IType* type;
        bool read_after;
        bool accepted;
    };
    for (const Flavour& flavour : flavours()) {
        for (const Row& row : {Row{&stack, true, false}, Row{&heap, true, false}, Row{&stack, false, true}}) {
            SCOPED_TRACE(std::string(flavour.name) + (row.type == &heap ? " heap" : "") +
                         (row.read_after ? " read after" : ""));
            GPUProgram program;
            program.builder().add_container("t", *row.type);
            // Inside the map, t[0] is written from alpha and then read into b[i], so each
            // iteration fills t before using it. That makes t a scratch buffer, as long as nothing
            // outside the map reads it.
            statement(program.builder(), program.map->root(), TaskletCode::assign, "t", "0", {{"alpha", ""}});
            statement(program.builder(), program.map->root(), TaskletCode::assign, "b", "i", {{"t", "0"}});
            if (row.read_after) {
                // This read after the map is the single difference between the refused and the
                // accepted stack row. With it the value of t must survive the map, which a buffer
                // per thread could not provide.
                statement(program.builder(), program.root(), TaskletCode::assign, "c", "0", {{"t", "0"}});
            }
            const std::string before = program.json();
            RecordingConsumer consumer;
            std::unique_ptr<OffloadTransform> transformation = flavour.make(*program.map);
            transformation->set_report(&consumer);
            EXPECT_EQ(transformation->can_be_applied(program.builder(), program.manager()), row.accepted);
            if (!row.accepted) {
                // Looks at the last report because the framework's own test may have reported
                // "possible" before the refusal, as it does for a taken name.
                EXPECT_EQ(consumer.reports.back(), "impossible " + transformation->name() +
                                                       ": t is an array of the host that the code around the "
                                                       "loop uses too: no kernel takes it");
            }
            EXPECT_EQ(program.json(), before);
        }
    }
}

// ---- Limits ----

struct GridRow {
    int block_size;
    std::string count;
    bool cuda;
    bool rocm;
};

TEST(GPUKernelMapTransform, TheGridTakesAtMostTwoToThe31MinusOneBlocksOfAValidBlockSize) {
    // The largest number of blocks, 2147483647. The tests meet it from both sides, with a count
    // that needs exactly this many blocks and a count that needs one more.
    constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
    // Gives the count that fills `most` blocks of `threads` threads, plus `more` iterations. For
    // 32 threads times(32, 0) is 68719476704, and times(32, 1) is 68719476705, whose last
    // iteration needs block number 2147483648. The arithmetic is done in 64 bits; the largest
    // value used, for 1024 threads, is about 2.2 * 10^12 and far from overflowing.
    const auto times = [](std::int64_t threads, std::int64_t more) {
        return std::to_string(most * threads + more);
    };
    std::vector<GridRow> rows;
    // The block sizes run from the smallest accepted value to the largest, 1024. At each of them
    // one extra iteration turns acceptance into refusal, because a partly filled block counts as a
    // whole one.
    for (const int b : {1, 32, 64, 1024}) {
        rows.push_back({b, times(b, 0), true, true});
        rows.push_back({b, times(b, 1), false, false});
    }
    // 0 is the default: 32 threads for CUDA, 64 for ROCm.
    rows.push_back({0, times(32, 0), true, true});
    // The row where the runtimes part: 68719476705 iterations need 2147483648 blocks of 32
    // threads, one too many for CUDA, but only 1073741824 blocks of 64 threads, which ROCm
    // accepts.
    rows.push_back({0, times(32, 1), false, true});
    rows.push_back({0, times(64, 1), false, false});
    // One past the upper limit and one below zero. The block size is refused for a small constant
    // count and for a run-time count alike, so the refusal does not depend on knowing the count.
    for (const int b : {1025, -1}) {
        rows.push_back({b, "1000", false, false});
        rows.push_back({b, "n", false, false});
    }
    // A count only known at run time passes where dynamic sizes are allowed; a huge constant one does not
    // wrap.
    rows.push_back({32, "n", true, true});
    rows.push_back({0, "n", true, true});
    // The count is 2^64. Cut down to 64 bits it would be 0 and seem to need no blocks at all; in
    // truth it needs 2^54 blocks of 1024 threads and must be refused.
    rows.push_back({1024, "18446744073709551616", false, false});
    for (const GridRow& row : rows) {
        SCOPED_TRACE("block " + std::to_string(row.block_size) + ", count " + row.count);
        for (const bool rocm : {false, true}) {
            GPUProgram program(row.count);
            const std::string before = program.json();
            RecordingConsumer consumer;
            // The two branches have unrelated pointer types, so one is converted to the base
            // pointer explicitly and the other then follows. Without that the conditional
            // expression has no common type and does not compile.
            std::unique_ptr<OffloadTransform> transformation =
                rocm ? std::unique_ptr<OffloadTransform>(
                           std::make_unique<rocm::ROCMTransform>(*program.map, row.block_size, true))
                     : std::make_unique<cuda::CUDATransform>(*program.map, row.block_size, true);
            transformation->set_report(&consumer);
            const bool accepted = rocm ? row.rocm : row.cuda;
            EXPECT_EQ(transformation->can_be_applied(program.builder(), program.manager()), accepted)
                << transformation->name();
            // The offload test passes; a refusal of the launch shape follows with its reason.
            std::vector<std::string> reports{"possible " + transformation->name()};
            if (!accepted) {
                // Decides which reason is expected. Block size 0 counts as valid here because it
                // stands for the default, so its refusals name the grid and not the block.
                const bool block = row.block_size < 0 || row.block_size > 1024;
                reports.push_back("impossible " + transformation->name() + ": " +
                                  (block ? "a block of " + std::to_string(row.block_size) + " threads"
                                         : std::string("more blocks than a grid holds")));
            }
            EXPECT_EQ(consumer.reports, reports);
            EXPECT_EQ(program.json(), before);
        }
    }
}

// Without allow_dynamic_sizes every GPU offload refuses a map whose count is known only at run time, with
// the reason, and takes one of constant count; the loop's own checks come after.
TEST(GPUOffloadTransform, WithoutDynamicSizesAMapOfARunTimeCountIsRefused) {
    // These factories take the dynamic flag as a parameter, which flavours() fixes to true. The
    // key equals the class's reported name, since the expected reports are built from it.
    const std::vector<
        std::pair<std::string, std::function<std::unique_ptr<OffloadTransform>(scf::Map&, bool)>>>
        classes{
            {"CUDATransform",
             [](scf::Map& map, bool dynamic) {
                 return std::make_unique<cuda::CUDATransform>(map, 32, dynamic);
             }},
            {"ROCMTransform",
             [](scf::Map& map, bool dynamic) {
                 return std::make_unique<rocm::ROCMTransform>(map, 64, dynamic);
             }},
            {"CUDAOffloadTransform",
             [](scf::Map& map, bool dynamic) {
                 return std::make_unique<cuda::CUDAOffloadTransform>(map, sym::integer(8),
                                                                     TargetLevel::X_GRID, dynamic);
             }},
        };
    // A run-time count applies just with the flag set, whether it is the bare symbol or an
    // expression around it. A constant count applies with either setting, so the flag widens what
    // is accepted and takes nothing away.
    const struct {
        const char* count;
        bool dynamic;
        bool applies;
    } rows[] = {{"n", false, false},
                {"n", true, true},
                {"2*n + 1", false, false},
                {"100", false, true},
                {"100", true, true}};
    for (const auto& [name, make] : classes) {
        for (const auto& row : rows) {
            SCOPED_TRACE(name + ": count " + row.count + (row.dynamic ? ", dynamic sizes" : ""));
            GPUProgram program(row.count);
            const std::string before = program.json();
            RecordingConsumer consumer;
            std::unique_ptr<OffloadTransform> transformation = make(*program.map, row.dynamic);
            transformation->set_report(&consumer);
            EXPECT_EQ(transformation->can_be_applied(program.builder(), program.manager()), row.applies);
            EXPECT_EQ(consumer.reports,
                      (std::vector<std::string>{row.applies ? "possible " + name
                                                            : "impossible " + name +
                                                                  ": non-constant iteration count"}));
            EXPECT_EQ(program.json(), before);
        }
    }
}

// Tries each pair of a level and a parallel size on both runtimes, with the expected verdict
// computed from a small table of limits instead of being written out for each pair.
TEST(GPUOffloadTransform, TheParallelSizeMustFitTheLevelAndBlockAndWarpLevelsRefuse) {
    const std::vector<std::pair<std::string, sym::Expression>> sizes{
        {"-1", sym::integer(-1)},
        {"0", sym::integer(0)},
        {"1", sym::integer(1)},
        {"65535", sym::integer(65535)},
        {"65536", sym::integer(65536)},
        {"2^31 - 1", sym::integer(std::numeric_limits<std::int32_t>::max())},
        {"2^31", sym::integer(std::int64_t{1} << 31)},
        {"2^63", sym::parse("9223372036854775808")},
        {"n", sym::symbol("n")},
    };
    // Holds the levels that can be offloaded to, with the largest parallel size of each. A level
    // that is not in the table is expected to refuse all sizes; that is how the block and warp
    // levels are covered.
    const std::map<TargetLevel, std::int64_t> largest{
        {TargetLevel::X_GRID, std::numeric_limits<std::int32_t>::max()},
        {TargetLevel::Y_GRID, 65535},
        {TargetLevel::Z_GRID, 65535},
    };
    for (int level = 0; level <= 6; ++level) {
        for (const auto& [text, size] : sizes) {
            SCOPED_TRACE("level " + std::to_string(level) + ", parallel size " + text);
            const auto target_level = static_cast<TargetLevel>(level);
            const auto limit = largest.find(target_level);
            bool expected = false;
            // The order of the tests matters: the value may be cast to Integer only once is_a has
            // confirmed it, and read as a 64-bit number only once is_small has. The symbol n fails
            // the first step and 2^63, which is beyond a signed 64-bit value, cannot pass the
            // second, so both stay refused on each level.
            if (limit != largest.end() && symcore::is_a<symcore::Integer>(*size) &&
                symcore::down_cast<const symcore::Integer&>(*size).is_small()) {
                const std::int64_t value = symcore::down_cast<const symcore::Integer&>(*size).small();
                // With the Y level, 65535 passes and 65536 does not; on X both pass and the edge
                // lies between 2^31 - 1 and 2^31. Sizes 0 and -1 fail at the lower bound on all
                // three levels.
                expected = value >= 1 && value <= limit->second;
            }
            for (const bool rocm : {false, true}) {
                GPUProgram program;
                const std::string before = program.json();
                std::unique_ptr<OffloadTransform> transformation =
                    rocm ? std::unique_ptr<OffloadTransform>(
                               std::make_unique<ROCMOffloadTransform>(*program.map, size, target_level, true))
                         : std::make_unique<cuda::CUDAOffloadTransform>(*program.map, size, target_level,
                                                                        true);
                EXPECT_EQ(transformation->can_be_applied(program.builder(), program.manager()), expected);
                EXPECT_EQ(program.json(), before);
            }
        }
    }
}

// ---- Schedules and descriptions ----

std::map<std::string, std::string> properties(const scf::ScheduleType& schedule) {
    // Copies the properties into an ordered map, so that a comparison covers the full set of keys
    // and does not depend on the order in which the schedule stores them.
    return {schedule.properties().begin(), schedule.properties().end()};
}

// These schedules are read from transformations that were not applied, so the map of the one
// program is shared by all of them and stays unchanged.
TEST(GPUOffloadSchedules, KernelMapsRunOnXWithTheirBlockSizeAndOffloadsOnTheirLevel) {
    GPUProgram program;
    const scf::ScheduleType cuda32 = cuda::CUDATransform(*program.map, 32).transformed_schedule_type();
    EXPECT_EQ(cuda32.value(), "CUDA");
    EXPECT_EQ(cuda32.category(), scf::ScheduleTypeCategory_Offloader);
    EXPECT_EQ(properties(cuda32),
              (std::map<std::string, std::string>{{"block_size", "32"}, {"dimension", "0"}}));
    // Block size 0 writes no block_size property at all. The schedule leaves the default open
    // instead of recording 32.
    EXPECT_EQ(properties(cuda::CUDATransform(*program.map, 0).transformed_schedule_type()),
              (std::map<std::string, std::string>{{"dimension", "0"}}));
    const scf::ScheduleType rocm64 = rocm::ROCMTransform(*program.map, 64).transformed_schedule_type();
    EXPECT_EQ(rocm64.value(), "ROCM");
    EXPECT_EQ(properties(rocm64),
              (std::map<std::string, std::string>{{"block_size", "64"}, {"dimension", "0"}}));

    // Y_BLOCK is a level that can_be_applied refuses, yet its schedule can be asked for:
    // transformed_schedule_type describes the parameters and does not test whether they could be
    // applied.
    cuda::CUDAOffloadTransform offload(*program.map, sym::integer(128), TargetLevel::Y_BLOCK, false);
    const scf::ScheduleType level = offload.transformed_schedule_type();
    EXPECT_EQ(level.value(), "CUDA_Offload");
    EXPECT_EQ(level.category(), scf::ScheduleTypeCategory_Offloader);
    EXPECT_EQ(properties(level),
              (std::map<std::string, std::string>{{"parallel_size", "128"}, {"target_level", "Y_BLOCK"}}));
    EXPECT_EQ(ROCMOffloadTransform(*program.map, sym::integer(4), TargetLevel::WARP, false)
                  .transformed_schedule_type()
                  .value(),
              "ROCM_Offload");

    // The value 7 lies just beyond the levels 0 to 6 that the limit test walks through. The
    // constructor accepts it; the exception comes later, when the level has to be turned into its
    // name.
    cuda::CUDAOffloadTransform invalid(*program.map, sym::integer(128), static_cast<TargetLevel>(7), false);
    EXPECT_EQ(thrown_message<InvalidKRELException>([&] { invalid.transformed_schedule_type(); }),
              "Invalid TargetLevel");
    nlohmann::json written;
    EXPECT_EQ(thrown_message<InvalidKRELException>([&] { invalid.to_json(written); }), "Invalid TargetLevel");
    // to_json fills the object as it goes. When the level's name throws, the type and an empty
    // parameters object are already there, while the subgraph is not, so a caller that catches the
    // exception holds a partial description.
    EXPECT_EQ(written, (nlohmann::json{{"parameters", nlohmann::json::object()},
                                       {"transformation_type", "CUDAOffloadTransform"}}));
}

// Serializes the loop by itself, giving the value that a description must hold under subgraph "0".
nlohmann::json loop_node(const scf::StructuredLoop& loop) {
    nlohmann::json node;
    serializer::JSONSerializer().serialize_node(node, loop);
    return node;
}

TEST(GPUOffloadDescriptions, EachClassWritesItsParametersAndTheLoop) {
    GPUProgram program;
    // Taken once for all the descriptions below. This works because to_json and from_json leave
    // the map as it is and no transformation is applied in this test.
    const nlohmann::json loop = loop_node(*program.map);
    nlohmann::json cuda_json;
    cuda::CUDATransform(*program.map, 64).to_json(cuda_json);
    EXPECT_EQ(cuda_json, (nlohmann::json{{"transformation_type", "CUDATransform"},
                                         {"parameters", {{"block_size", 64}}},
                                         {"subgraph", {{"0", loop}}}}));
    // Dynamic sizes are written only when allowed, so that a replay allows them too.
    nlohmann::json dynamic_json;
    cuda::CUDATransform(*program.map, 64, true).to_json(dynamic_json);
    EXPECT_EQ(dynamic_json["parameters"],
              (nlohmann::json{{"block_size", 64}, {"allow_dynamic_sizes", true}}));
    // The comparison above would also accept 64.0, because nlohmann's equality compares integers
    // and floating-point numbers by value. This line makes sure that an integer is written.
    EXPECT_TRUE(cuda_json["parameters"]["block_size"].is_number_integer());
    nlohmann::json rocm_json;
    rocm::ROCMTransform(*program.map, 64).to_json(rocm_json);
    EXPECT_EQ(rocm_json, (nlohmann::json{{"transformation_type", "ROCMTransform"},
                                         {"parameters", {{"block_size", 64}}},
                                         {"subgraph", {{"0", loop}}}}));
    nlohmann::json offload_json;
    cuda::CUDAOffloadTransform(*program.map, sym::integer(128), TargetLevel::Y_GRID, false)
        .to_json(offload_json);
    // The parallel size is a symbolic expression and is written as the string "128", whereas the
    // block size above is written as a number. A reader of the two descriptions has to treat them
    // differently.
    EXPECT_EQ(offload_json,
              (nlohmann::json{{"transformation_type", "CUDAOffloadTransform"},
                              {"parameters", {{"parallel_size", "128"}, {"target_level", "Y_GRID"}}},
                              {"subgraph", {{"0", loop}}}}));

    // Read back: the block size, the loop and dynamic sizes where the description allows them.
    const cuda::CUDATransform read = cuda::CUDATransform::from_json(program.builder(), cuda_json);
    EXPECT_EQ(read.block_size(), 64);
    EXPECT_FALSE(read.dynamic_sizes_allowed());
    EXPECT_TRUE(cuda::CUDATransform::from_json(program.builder(), dynamic_json).dynamic_sizes_allowed());
    EXPECT_EQ(rocm::ROCMTransform::from_json(program.builder(), rocm_json).block_size(), 64);
}

TEST(GPUOffloadDescriptions, FromJsonRefusesMissingMembersOversizedBlocksAndElementsThatAreNoLoops) {
    GPUProgram program;
    // The block of the first statement in the map. It supplies an id that exists in the program
    // but does not belong to a loop, which must be told apart from an id that does not exist.
    scf::Block& block = static_cast<scf::Block&>(program.map->root().at(0));
    // One valid description that each case copies and damages in a single place. It also serves
    // the ROCm reader: its stated type is CUDATransform, but the messages expected there are about
    // the damaged member.
    nlohmann::json good;
    cuda::CUDATransform(*program.map, 64).to_json(good);
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::string message;  // "<C>" is the class name
        // Set where the JSON library's own type_error comes through to the caller unconverted.
        // Otherwise the exception is InvalidTransformationDescriptionException.
        bool type_error = false;
    };
    // The value 2^32 + 32 is chosen because cutting it to 32 bits gives 32, a valid block size.
    // The message must show 4294967328, so the limit has to be tested on the full value before any
    // narrowing. Likewise -32 must be refused as negative and not be converted to a huge unsigned
    // number, and the number 1 does not pass for true.
    const std::vector<Case> cases{
        {"no subgraph", [](nlohmann::json& j) { j.erase("subgraph"); },
         "<C>: description has no member \"subgraph\""},
        {"no element id", [](nlohmann::json& j) { j["subgraph"]["0"].erase("element_id"); },
         "<C>: description has no member \"element_id\""},
        {"no parameters", [](nlohmann::json& j) { j.erase("parameters"); },
         "<C>: description has no member \"parameters\""},
        {"no block size", [](nlohmann::json& j) { j["parameters"].erase("block_size"); },
         "<C>: description has no member \"block_size\""},
        {"1025", [](nlohmann::json& j) { j["parameters"]["block_size"] = 1025; },
         "<C>: block_size must be at most 1024, got 1025"},
        {"2^32 + 32",
         [](nlohmann::json& j) { j["parameters"]["block_size"] = (std::uint64_t{1} << 32) + 32; },
         "<C>: block_size must be at most 1024, got 4294967328"},
        {"negative", [](nlohmann::json& j) { j["parameters"]["block_size"] = -32; },
         "<C>: block_size is not an unsigned integer: -32"},
        {"a string block size", [](nlohmann::json& j) { j["parameters"]["block_size"] = "64"; },
         "[json.exception.type_error.302] type must be number, but is string", true},
        {"dynamic sizes that are no boolean",
         [](nlohmann::json& j) { j["parameters"]["allow_dynamic_sizes"] = 1; },
         "<C>: allow_dynamic_sizes is not a boolean: 1"},
        {"an unknown id", [](nlohmann::json& j) { j["subgraph"]["0"]["element_id"] = 4096; },
         "Element with ID 4096 not found."},
        {"a block", [&](nlohmann::json& j) { j["subgraph"]["0"]["element_id"] = block.element_id(); },
         "Element with ID " + std::to_string(block.element_id()) + " is not a StructuredLoop."},
    };
    for (const Case& c : cases) {
        for (const bool rocm : {false, true}) {
            const std::string class_name = rocm ? "ROCMTransform" : "CUDATransform";
            SCOPED_TRACE(class_name + ": " + c.name);
            nlohmann::json j = good;
            c.edit(j);
            std::string message = c.message;
            if (message.rfind("<C>", 0) == 0) {
                message.replace(0, 3, class_name);
            }
            // Captures the damaged copy by reference and is run inside thrown_message, which
            // returns the text of the expected exception for comparison.
            const auto read = [&] {
                if (rocm) {
                    rocm::ROCMTransform::from_json(program.builder(), j);
                } else {
                    cuda::CUDATransform::from_json(program.builder(), j);
                }
            };
            if (c.type_error) {
                EXPECT_EQ(thrown_message<nlohmann::json::type_error>(read), message);
            } else {
                EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(read), message);
            }
        }
    }
}

TEST(GPUReplayRows, TheRegisteredRowsReplayAndTheFirstRegistrationOfANameWins) {
    // The replayer finds a transformation by name among registered rows, so these have to be in
    // place before the replay below. The result is not checked, since other code of the same
    // process may have registered them already.
    gpu::register_gpu_replay_rows();
    cuda::register_cuda_offloading_node();
    rocm::register_rocm_offloading_node();
    // Built-in and registered names keep their rows.
    EXPECT_FALSE(register_replay_row("LoopTiling", &replay_as<cuda::CUDATransform>));
    // Tries to bind each name to the class of the other runtime. The return value reports the
    // refusal, and the replays below confirm it: had a row been swapped, the replayed program
    // would carry the other runtime's nodes and names.
    EXPECT_FALSE(register_replay_row("CUDATransform", &replay_as<rocm::ROCMTransform>));
    EXPECT_FALSE(register_replay_row("ROCMTransform", &replay_as<cuda::CUDATransform>));
    for (const bool rocm : {false, true}) {
        SCOPED_TRACE(rocm ? "ROCMTransform" : "CUDATransform");
        GPUProgram program;
        // Built by the same steps as the first program, so the element id that the description
        // records for the loop finds the matching map here.
        GPUProgram replayed;
        nlohmann::json description;
        std::unique_ptr<OffloadTransform> transformation =
            rocm ? std::unique_ptr<OffloadTransform>(
                       std::make_unique<rocm::ROCMTransform>(*program.map, 128, true))
                 : std::make_unique<cuda::CUDATransform>(*program.map, 128, true);
        // Written before the transformation is applied, so the description holds the loop as it
        // was, with its sequential schedule. It also carries the permission for dynamic sizes,
        // without which the replay would refuse the run-time count n.
        transformation->to_json(description);
        ASSERT_TRUE(transformation->try_apply(program.builder(), program.manager()));
        Replayer().replay(replayed.builder(), replayed.manager(), nlohmann::json::array({description}), false,
                          0);
        // Equal JSON means that the replay made the same containers, nodes, ids and schedule as
        // the direct application, including the block size of 128 that is neither runtime's
        // default.
        EXPECT_EQ(replayed.json(), program.json());
        // Replayed once more, the map is scheduled already: refused, and nothing changed.
        const std::string before = replayed.json();
        EXPECT_EQ(thrown_message<InvalidTransformationException>([&] {
                      Replayer().replay(replayed.builder(), replayed.manager(),
                                        nlohmann::json::array({description}), false, 0);
                  }),
                  "Transformation " + transformation->name() + " cannot be applied.");
        EXPECT_EQ(replayed.json(), before);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::gpu_offload_checks
