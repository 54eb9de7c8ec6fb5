// Offloaded reductions run on the kernel emulation, one generated library per runtime holding every case,
// each reducing into a slot of its own that starts from a value other than the identity:
//   A  X_BLOCK Shared, nothing around (a register partial, the block's halving tree, the leader's store)
//   B  WARP inside X_BLOCK Shared (lane exchanges, lane 0 folding into the block's array, then its tree)
//   C  X_BLOCK Shared inside X_GRID Global (the leader folds into the enclosing thread's partial, which
//      every thread adds atomically): add, mul, min and max over Float, Double, Int32, Int64 and UInt64
//   D  X_GRID Global alone (one thread per block adds)       E  X_BLOCK Global (every thread adds)
//   F  Y_BLOCK Shared inside Y_GRID Global
//   G  X_BLOCK Shared in an X_GRID map, one slot per block (a plain store each)
//   H  the same into one slot (the blocks' results collide: atomic)
//   I  WARP inside X_BLOCK Shared inside X_GRID Global      J  Y_BLOCK Shared of extents 1, 2, 3 and 5
//   K  X_BLOCK Shared in a placed "partial_container"        L  X_BLOCK Shared with "nested_sync"
//   M  X_BLOCK Global inside X_GRID Global (the plain combine into the enclosing partial)
//   N  X_BLOCK Shared inside Y_BLOCK Shared (the outer combines both axes)
// The block-level reductions' coverage loops run several times for the larger counts, and the watchdog of
// the emulation's barriers and lane exchanges catches threads that would not reach them. Results are
// compared exactly with the same loops run here (sums and products of small integers are exact in every
// order). The same sources go to nvcc and hipcc (DeviceCompile); nothing runs on a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "offload_reduce_fixture.h"

namespace krel::codegen::testing::offload_reduce_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using kernel_maps::condition;
using kernel_maps::kIndexType;
using types::PrimitiveType;

using namespace offload_reductions;

// The element types, in the order of the entry's arrays: for each, the input of sums, minima and maxima
// (Y, distinct values), the input of products (X, ones and twos and a minus one) and the result slots (R).
const std::vector<PrimitiveType> kTypes{PrimitiveType::Double, PrimitiveType::Float, PrimitiveType::Int32,
                                        PrimitiveType::Int64, PrimitiveType::UInt64};
const std::vector<std::string> kTypeNames{"D", "F", "I", "L", "U"};
constexpr std::int64_t kFixed = 64;  // the count of the "nested_sync" reduction
constexpr double kStart = 3;         // every slot's value before the run

enum class Op { add, mul, min, max };

scf::ReductionOperation operation(Op op) {
    switch (op) {
    case Op::add:
        return scf::ReductionOperation_Add;
    case Op::mul:
        return scf::ReductionOperation_Mul;
    case Op::min:
        return scf::ReductionOperation_Min;
    default:
        return scf::ReductionOperation_Max;
    }
}

struct Case {
    char layout;
    std::size_t type;  // into kTypes
    Op op;
    int extent = 0;        // J: the Y_BLOCK parallel size
    std::size_t slot = 0;  // set while building
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (std::size_t t = 0; t < kTypes.size(); ++t) {
        for (const Op op : {Op::add, Op::mul, Op::min, Op::max}) {
            all.push_back({'C', t, op});
        }
    }
    const std::vector<Op> warp_ops{Op::add, Op::max, Op::mul, Op::add, Op::min};
    for (std::size_t t = 0; t < kTypes.size(); ++t) {
        all.push_back({'B', t, warp_ops[t]});
    }
    for (const char layout : {'A', 'D', 'E', 'F', 'G', 'H', 'I', 'K', 'L', 'M', 'N'}) {
        all.push_back({layout, 0, Op::add});
    }
    all.push_back({'H', 2, Op::max});
    all.push_back({'D', 3, Op::min});
    for (const int extent : {1, 2, 3, 5}) {
        all.push_back({'J', 0, Op::add, extent});
    }
    return all;
}

// The slots a case fills: one per grid block for G, else one.
std::size_t slots_of(const Case& c) {
    return c.layout == 'G' ? 3 : 1;
}

// How many times the case's innermost loop runs over the input, for counts n and m.
std::int64_t copies(const Case& c, std::int64_t m) {
    switch (c.layout) {
    case 'B':
    case 'C':
    case 'F':
    case 'M':
    case 'N':
        return m;
    case 'H':
        return 3;
    case 'I':
        return 2 * m;
    default:
        return 1;
    }
}

// The builder of the program, one kernel per case.
struct Program {
    explicit Program(const OffloadRuntime& runtime) : runtime(runtime), b("reduce", FunctionType_CPU) {
        for (std::size_t t = 0; t < kTypes.size(); ++t) {
            const types::Pointer device(types::StorageType(runtime.storage), 0, "", types::Scalar(kTypes[t]));
            for (const char* array : {"Y", "X", "R"}) {
                b.add_container(array + kTypeNames[t], device, true);
            }
        }
        b.add_container("N", kIndexType, true);
        b.add_container("M", kIndexType, true);
    }

    std::string fresh(const std::string& stem) {
        const std::string name = stem + std::to_string(++count);
        b.add_container(name, kIndexType);
        return name;
    }

    scf::Map& map(scf::Sequence& parent, const std::string& var, const std::string& bound,
                  const scf::ScheduleType& schedule) {
        return b.add_map(parent, sym::symbol(var), condition(var + " < " + bound), sym::zero(),
                         sym::parse(var + " + 1"), schedule);
    }
    scf::Reduce& reduce(scf::Sequence& parent, const std::string& var, const std::string& bound,
                        const scf::ScheduleType& schedule, const Case& c, const std::string& accumulator) {
        return b.add_reduce(parent, sym::symbol(var), condition(var + " < " + bound), sym::zero(),
                            sym::parse(var + " + 1"), {{operation(c.op), accumulator}}, schedule);
    }

    // R[slot] = R[slot] op input[index].
    void accumulate(scf::Sequence& parent, const Case& c, const std::string& slot, const std::string& index) {
        const std::string r = "R" + kTypeNames[c.type];
        const std::string input = (c.op == Op::mul ? "X" : "Y") + kTypeNames[c.type];
        const bool floating =
            kTypes[c.type] == PrimitiveType::Double || kTypes[c.type] == PrimitiveType::Float;
        const bool is_unsigned = kTypes[c.type] == PrimitiveType::UInt64;
        if (floating && (c.op == Op::min || c.op == Op::max)) {
            scf::Block& block = b.add_block(parent);
            auto& node = b.add_library_node<math::cmath::CMathNode>(
                block, DebugInfo(),
                c.op == Op::min ? math::cmath::CMathFunction::fmin : math::cmath::CMathFunction::fmax,
                kTypes[c.type]);
            b.add_computational_memlet(block, b.add_access(block, r), node, "_in1", {sym::parse(slot)},
                                       b.subject().type(r));
            b.add_computational_memlet(block, b.add_access(block, input), node, "_in2", {sym::parse(index)},
                                       b.subject().type(input));
            b.add_computational_memlet(block, node, "_out", b.add_access(block, r), {sym::parse(slot)},
                                       b.subject().type(r));
            return;
        }
        TaskletCode code = TaskletCode::assign;
        switch (c.op) {
        case Op::add:
            code = floating ? TaskletCode::fp_add : TaskletCode::int_add;
            break;
        case Op::mul:
            code = floating ? TaskletCode::fp_mul : TaskletCode::int_mul;
            break;
        case Op::min:
            code = is_unsigned ? TaskletCode::int_umin : TaskletCode::int_smin;
            break;
        case Op::max:
            code = is_unsigned ? TaskletCode::int_umax : TaskletCode::int_smax;
            break;
        }
        krel::testing::add_computation(b, parent, code, r, slot, {{r, slot}, {input, index}});
    }

    void add(Case& c, std::vector<std::size_t>& next_slot) {
        c.slot = next_slot[c.type];
        next_slot[c.type] += slots_of(c);
        const std::string r = "R" + kTypeNames[c.type];
        const std::string slot = std::to_string(c.slot);
        scf::Sequence& root = b.subject().root();
        const OffloadRuntime& o = runtime;
        const std::string i = fresh("i"), j = fresh("j"), k = fresh("k");
        switch (c.layout) {
        case 'A':
            accumulate(reduce(root, i, "N", reduce_schedule(o, "X_BLOCK", 64), c, r).root(), c, slot, i);
            break;
        case 'B': {
            scf::Reduce& warps = reduce(root, i, "M", reduce_schedule(o, "X_BLOCK", 64), c, r);
            accumulate(reduce(warps.root(), j, "N", reduce_schedule(o, "WARP", 32), c, r).root(), c, slot, j);
            break;
        }
        case 'C': {
            scf::Reduce& grid = reduce(root, i, "M", reduce_schedule(o, "X_GRID", 4), c, r);
            accumulate(reduce(grid.root(), j, "N", reduce_schedule(o, "X_BLOCK", 32), c, r).root(), c, slot,
                       j);
            break;
        }
        case 'D':
            accumulate(reduce(root, i, "N", reduce_schedule(o, "X_GRID", 4), c, r).root(), c, slot, i);
            break;
        case 'E':
            accumulate(reduce(root, i, "N", reduce_schedule(o, "X_BLOCK", 32, false, "global"), c, r).root(),
                       c, slot, i);
            break;
        case 'F': {
            scf::Reduce& grid = reduce(root, i, "M", reduce_schedule(o, "Y_GRID", 2), c, r);
            accumulate(reduce(grid.root(), j, "N", reduce_schedule(o, "Y_BLOCK", 4), c, r).root(), c, slot,
                       j);
            break;
        }
        case 'G':
        case 'H': {
            scf::Map& blocks = map(root, i, "3", reduce_schedule(o, "X_GRID", 3));
            const std::string target = c.layout == 'G' ? slot + " + " + i : slot;
            accumulate(reduce(blocks.root(), j, "N", reduce_schedule(o, "X_BLOCK", 32), c, r).root(), c,
                       target, j);
            break;
        }
        case 'I': {
            scf::Reduce& grid = reduce(root, i, "2", reduce_schedule(o, "X_GRID", 2), c, r);
            scf::Reduce& warps = reduce(grid.root(), j, "M", reduce_schedule(o, "X_BLOCK", 64), c, r);
            accumulate(reduce(warps.root(), k, "N", reduce_schedule(o, "WARP", 32), c, r).root(), c, slot, k);
            break;
        }
        case 'J':
            accumulate(reduce(root, i, "N", reduce_schedule(o, "Y_BLOCK", c.extent), c, r).root(), c, slot,
                       i);
            break;
        case 'K': {
            scf::ScheduleType placed = reduce_schedule(o, "X_BLOCK", 32);
            placed.set_property("partial_container", "placed_partials");
            accumulate(reduce(root, i, "N", placed, c, r).root(), c, slot, i);
            break;
        }
        case 'L':
            accumulate(
                reduce(root, i, std::to_string(kFixed), reduce_schedule(o, "X_BLOCK", kFixed, true), c, r)
                    .root(),
                c, slot, i);
            break;
        case 'M': {
            scf::Reduce& grid = reduce(root, i, "M", reduce_schedule(o, "X_GRID", 2), c, r);
            accumulate(
                reduce(grid.root(), j, "N", reduce_schedule(o, "X_BLOCK", 32, false, "global"), c, r).root(),
                c, slot, j);
            break;
        }
        case 'N': {
            scf::Reduce& rows = reduce(root, i, "M", reduce_schedule(o, "Y_BLOCK", 4), c, r);
            accumulate(reduce(rows.root(), j, "N", reduce_schedule(o, "X_BLOCK", 32), c, r).root(), c, slot,
                       j);
            break;
        }
        default:
            FAIL() << "no layout " << c.layout;
        }
    }

    const OffloadRuntime& runtime;
    builder::StructuredKRELBuilder b;
    int count = 0;
};

struct Built {
    std::unique_ptr<StructuredKREL> function;
    std::vector<Case> cases;
    std::vector<std::size_t> slots;  // per type
};

Built program(const OffloadRuntime& runtime) {
    Program p(runtime);
    Built built{nullptr, cases(), std::vector<std::size_t>(kTypes.size(), 0)};
    for (Case& c : built.cases) {
        p.add(c, built.slots);
    }
    built.function = p.b.move();
    return built;
}

// The arrays of one element type.
template <class T> struct Arrays { std::vector<T> y, x, r; };

struct Inputs {
    Arrays<double> d;
    Arrays<float> f;
    Arrays<std::int32_t> i;
    Arrays<std::int64_t> l;
    Arrays<std::uint64_t> u;
};

template <class T> void fill(Arrays<T>& arrays, std::size_t length, std::size_t slots) {
    arrays.y.resize(length);
    arrays.x.resize(length);
    for (std::size_t k = 0; k < length; ++k) {
        const long distinct = static_cast<long>((k * 37) % 101);
        arrays.y[k] = static_cast<T>(std::is_unsigned_v<T> ? distinct : distinct - 50);
        const long factors[8] = {1, 2, 1, -1, 1, 1, 2, 1};
        arrays.x[k] = static_cast<T>(factors[k % 8]);
    }
    arrays.r.assign(slots, static_cast<T>(kStart));
}

Inputs inputs(std::int64_t n, const std::vector<std::size_t>& slots) {
    const std::size_t length = static_cast<std::size_t>(std::max<std::int64_t>(n, kFixed));
    Inputs in;
    fill(in.d, length, slots[0]);
    fill(in.f, length, slots[1]);
    fill(in.i, length, slots[2]);
    fill(in.l, length, slots[3]);
    fill(in.u, length, slots[4]);
    return in;
}

// a op b as the device computes it: integers wrap, floating minima and maxima as fmin and fmax.
template <class T> T apply(Op op, T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        switch (op) {
        case Op::add:
            return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
        case Op::mul:
            return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
        case Op::min:
            return std::min(a, b);
        default:
            return std::max(a, b);
        }
    } else {
        switch (op) {
        case Op::add:
            return a + b;
        case Op::mul:
            return a * b;
        case Op::min:
            return std::fmin(a, b);
        default:
            return std::fmax(a, b);
        }
    }
}

// What the case leaves in its slots, from the loops run here in order.
template <class T> void expect_case(const Case& c, Arrays<T>& arrays, std::int64_t n, std::int64_t m) {
    const std::vector<T>& input = c.op == Op::mul ? arrays.x : arrays.y;
    const std::int64_t count = c.layout == 'L' ? kFixed : n;
    for (std::size_t s = 0; s < slots_of(c); ++s) {
        T value = arrays.r[c.slot + s];
        for (std::int64_t copy = 0; copy < copies(c, m); ++copy) {
            for (std::int64_t k = 0; k < count; ++k) {
                value = apply(c.op, value, input[static_cast<std::size_t>(k)]);
            }
        }
        arrays.r[c.slot + s] = value;
    }
}

Inputs expected(const Inputs& in, const std::vector<Case>& all, std::int64_t n, std::int64_t m) {
    Inputs out = in;
    for (const Case& c : all) {
        switch (c.type) {
        case 0:
            expect_case(c, out.d, n, m);
            break;
        case 1:
            expect_case(c, out.f, n, m);
            break;
        case 2:
            expect_case(c, out.i, n, m);
            break;
        case 3:
            expect_case(c, out.l, n, m);
            break;
        default:
            expect_case(c, out.u, n, m);
            break;
        }
    }
    return out;
}

using Entry = void(double*, double*, double*, float*, float*, float*, std::int32_t*, std::int32_t*,
                   std::int32_t*, std::int64_t*, std::int64_t*, std::int64_t*, std::uint64_t*, std::uint64_t*,
                   std::uint64_t*, std::int64_t, std::int64_t);

void run(const krel::testing::LoadedLibrary& library, Inputs& in, std::int64_t n, std::int64_t m) {
    krel::testing::AdoptedDeviceArrays device;
    device.adopt(in.d.y).adopt(in.d.x).adopt(in.d.r).adopt(in.f.y).adopt(in.f.x).adopt(in.f.r);
    device.adopt(in.i.y).adopt(in.i.x).adopt(in.i.r).adopt(in.l.y).adopt(in.l.x).adopt(in.l.r);
    device.adopt(in.u.y).adopt(in.u.x).adopt(in.u.r);
    library.entry<Entry>("reduce")(in.d.y.data(), in.d.x.data(), in.d.r.data(), in.f.y.data(), in.f.x.data(),
                                   in.f.r.data(), in.i.y.data(), in.i.x.data(), in.i.r.data(), in.l.y.data(),
                                   in.l.x.data(), in.l.r.data(), in.u.y.data(), in.u.x.data(), in.u.r.data(),
                                   n, m);
}

// The cases that write a slot, by layout and type, for the messages.
std::string slot_owner(const std::vector<Case>& all, std::size_t type, std::size_t slot) {
    for (const Case& c : all) {
        if (c.type == type && slot >= c.slot && slot < c.slot + slots_of(c)) {
            return std::string(1, c.layout) + " " + kTypeNames[type] + " op " +
                   std::to_string(static_cast<int>(c.op)) +
                   (c.extent != 0 ? " extent " + std::to_string(c.extent) : "");
        }
    }
    return "?";
}

template <class T>
void compare(const std::vector<T>& got, const std::vector<T>& want, const std::vector<Case>& all,
             std::size_t type) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t s = 0; s < got.size(); ++s) {
        EXPECT_EQ(got[s], want[s]) << "slot " << s << " of " << slot_owner(all, type, s);
    }
}

TEST(OffloadReduceEndToEnd, EveryLayoutMatchesTheHostLoopsOnTheEmulation) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_offload_reduce_dispatchers();
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Built built = program(runtime);
        built.function->validate();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*built.function, dir.path(), "reduce");
        ASSERT_EQ(sources.kernels.size(), built.cases.size());
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "reduce"));
        // Counts below, equal to and above the blocks (32 and 64 threads, warps of 32 or 64 lanes), several
        // coverage passes, and none at all.
        for (const auto& [n, m] :
             {std::pair<std::int64_t, std::int64_t>{37, 3}, {64, 1}, {200, 5}, {0, 2}, {5, 0}}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", M = " + std::to_string(m));
            Inputs in = inputs(n, built.slots);
            const Inputs want = expected(in, built.cases, n, m);
            krel_gpu_emulation_reset();
            run(library, in, n, m);
            compare(in.d.r, want.d.r, built.cases, 0);
            compare(in.f.r, want.f.r, built.cases, 1);
            compare(in.i.r, want.i.r, built.cases, 2);
            compare(in.l.r, want.l.r, built.cases, 3);
            compare(in.u.r, want.u.r, built.cases, 4);
            const char* launches = runtime.cuda ? "cudaLaunchKernel" : "hipLaunchKernel";
            EXPECT_EQ(krel_gpu_emulation_calls(launches), static_cast<long>(built.cases.size()));
        }
    }
}

// The unchanged sources through the device compilers, once each: nvcc and hipcc each take the host file
// and every kernel file in one translation unit.
TEST(OffloadReduceDeviceCompile, NvccAndHipccTakeTheGeneratedSources) {
    KREL_REQUIRE_GENERATED_CODE();
    register_offload_reduce_dispatchers();
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Built built = program(runtime);
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*built.function, dir.path(), "reduce");
        const fs::path unit = krel::testing::write_device_compile_unit(sources, runtime.cuda);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (runtime.cuda) {
            device_compile_cuda(unit, include);
        } else {
            device_compile_hip(unit, include);
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::offload_reduce_end_to_end
