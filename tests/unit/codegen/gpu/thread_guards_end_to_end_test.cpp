// Statements that no loop around them spreads along an axis of their kernel's launch, run on the kernel
// emulation against the same loops run here, one generated library per runtime holding every case:
//   kernel maps ("CUDA", "ROCM")
//     1  an x map adding to C1[i] beside a nested y map
//     2  an x map holding a y map, a z map adding to F2 and a statement adding to G2
//     3  an x map that sets m to K and holds a y map from m to m + 4 (its variable is defined where m is
//        known, not at the kernel's start), and a y map from i to N (the launch covers its largest count,
//        N, which the host knows before any i)
//   offloaded nests ("CUDA_Offload", "ROCM_Offload")
//     4  an X_GRID map holding an X_BLOCK Shared reduction into S4[i], a Y_BLOCK map and an X_BLOCK map
//        adding to C4 (before the guards: S4 and C4 grew once per thread along y)
//     5  the owner of a WARP loop adding to L5 outside it (once per warp, not once per lane)
//     6  an X_GRID map holding an X_BLOCK Global reduction and a Y_BLOCK map
//     7  an X_GRID map whose guarded statement reads what its X_BLOCK map wrote on another thread (a
//        barrier stands before it)
//     8  an X_GRID map whose guarded statement reads the slot an X_BLOCK Global reduction just updated
//        atomically from every thread
//     9  two sibling X_BLOCK maps, the second reading what the first wrote on the mirrored thread, and a
//        third writing in place what the second wrote, on the same thread (no barrier before it)
//    10  two sibling Y_BLOCK maps under an X_BLOCK map, the second reading the first's mirrored elements
//    11  an X_GRID map holding a loop of three passes that every thread runs in order around two X_BLOCK
//        maps: the first reads U mirrored into V, the second copies V back into U on its own thread (a
//        barrier before the second, and one before the first for the next pass)
//   block-level maps narrower than the block, with a barrier inside (their bounds guard moves off it)
//    12  X_BLOCK maps of 64 and of 32 under an X_GRID map, the second holding two Y_BLOCK maps of 4, the
//        second reading the first's mirrored elements (a barrier before the map of 32, one inside it)
//    13  the same map of 32 holding a Y_BLOCK map and a statement on the first thread along y that reads
//        what it wrote on the others
//    14  a Y_BLOCK map of 4 in a block 8 high holding two X_BLOCK maps, the second reading the first's
//        mirrored elements
//    15  an X_BLOCK map of 4 over N (several passes, the last one partial) holding two Y_BLOCK maps, the
//        second reading the first's mirrored elements
// The program reaches the generator through a JSON file, as a front end's would. Each run compares every
// array exactly (sums of small multiples of quarters in any order are exact).
// The same sources go once to nvcc and once to hipcc (DeviceCompile).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "kernel_map_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "offload_reduce_fixture.h"

namespace krel::codegen::testing::thread_guards_end_to_end {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using kernel_maps::condition;
using kernel_maps::kernel;
using kernel_maps::kIndexType;
using kernel_maps::kRealType;
using kernel_maps::Runtime;
using krel::testing::add_computation;
using offload_maps::OffloadRuntime;
using offload_reductions::reduce_schedule;

// The arrays of the entry, in argument order.
const std::vector<std::string> kArrays{"X",   "C1",  "D1",  "E2",  "F2",  "G2",  "H3",  "J3",  "S4",  "A4",
                                       "B4",  "C4",  "L5",  "W5",  "R6",  "T6",  "T7",  "C7",  "S8",  "C8",
                                       "T9",  "C9",  "T10", "C10", "U11", "V11", "T12", "U12", "C12", "T13",
                                       "U13", "C13", "T14", "U14", "C14", "U15", "C15"};

using Entry = void(double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                   double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                   double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                   double*, double*, double*, double*, double*, double*, double*, std::int64_t, std::int64_t,
                   double);

std::map<std::string, std::size_t> lengths(std::int64_t n) {
    const auto N = static_cast<std::size_t>(n);
    return {{"X", std::max<std::size_t>(N, 256)},
            {"C1", N},
            {"D1", 8 * N},
            {"E2", 4 * N},
            {"F2", 2 * N},
            {"G2", N},
            {"H3", 8 * N},
            {"J3", N * N},
            {"S4", 4},
            {"A4", 32},
            {"B4", 16},
            {"C4", 32},
            {"L5", 8},
            {"W5", 256},
            {"R6", 2},
            {"T6", 4},
            {"T7", 256},
            {"C7", 4},
            {"S8", 4},
            {"C8", 4},
            {"T9", 256},
            {"C9", 256},
            {"T10", 64},
            {"C10", 64},
            {"U11", 64},
            {"V11", 64},
            {"T12", 128},
            {"U12", 256},
            {"C12", 256},
            {"T13", 128},
            {"U13", 256},
            {"C13", 64},
            {"T14", 16},
            {"U14", 256},
            {"C14", 256},
            {"U15", 8 * N},
            {"C15", 8 * N}};
}

// guards(the arrays of kArrays, N, K, a), the cases of the header.
std::unique_ptr<StructuredKREL> program(const Runtime& runtime, const OffloadRuntime& offload) {
    builder::StructuredKRELBuilder b("guards", FunctionType_CPU);
    for (const std::string& name : kArrays) {
        b.add_container(name, kernel_maps::device_reals(runtime), true);
    }
    b.add_container("N", kIndexType, true);
    b.add_container("K", kIndexType, true);
    b.add_container("a", kRealType, true);
    for (const char* name :
         {"i1",  "j1",  "i2",  "j2",  "k2",  "i3",  "m3",  "j3",  "t3",  "i4",  "j4",  "k4",  "q4",  "i5",
          "w5",  "l5",  "i6",  "j6",  "k6",  "i7",  "j7",  "i8",  "j8",  "i9",  "j9",  "q9",  "r9",  "i10",
          "k10", "j10", "q10", "i11", "t11", "j11", "q11", "i12", "j12", "q12", "r12", "s12", "i13", "j13",
          "q13", "r13", "i14", "k14", "p14", "x14", "y14", "i15", "k15", "j15", "q15"}) {
        b.add_container(name, kIndexType);
    }
    scf::Sequence& root = b.subject().root();
    const auto map = [&](scf::Sequence& parent, const std::string& var, const std::string& bound,
                         const scf::ScheduleType& schedule, const std::string& init = "0") -> scf::Map& {
        return b.add_map(parent, sym::symbol(var), condition(var + " < " + bound), sym::parse(init),
                         sym::parse(var + " + 1"), schedule);
    };
    const auto grow = [&](scf::Sequence& parent, const std::string& array, const std::string& index,
                          const std::string& by, const std::string& by_index) {
        add_computation(b, parent, TaskletCode::fp_add, array, index, {{array, index}, {by, by_index}});
    };

    scf::Map& m1 = map(root, "i1", "N", kernel(runtime, 0, 32));
    grow(m1.root(), "C1", "i1", "a", "");
    scf::Map& y1 = map(m1.root(), "j1", "8", kernel(runtime, 1, 8));
    add_computation(b, y1.root(), TaskletCode::fp_mul, "D1", "8*i1 + j1", {{"X", "j1"}, {"a", ""}});

    scf::Map& m2 = map(root, "i2", "N", kernel(runtime, 0, 16));
    scf::Map& y2 = map(m2.root(), "j2", "4", kernel(runtime, 1, 4));
    add_computation(b, y2.root(), TaskletCode::fp_mul, "E2", "4*i2 + j2", {{"X", "j2"}, {"a", ""}});
    scf::Map& z2 = map(m2.root(), "k2", "2", kernel(runtime, 2, 2));
    grow(z2.root(), "F2", "2*i2 + k2", "a", "");
    grow(m2.root(), "G2", "i2", "a", "");

    scf::Map& m3 = map(root, "i3", "N", kernel(runtime, 0, 32));
    b.add_assignments(m3.root(), {{sym::symbol("m3"), sym::symbol("K")}});
    scf::Map& y3 = map(m3.root(), "j3", "m3 + 4", kernel(runtime, 1, 8), "m3");
    grow(y3.root(), "H3", "8*i3 + j3", "a", "");
    scf::Map& t3 = map(m3.root(), "t3", "N", kernel(runtime, 1, 8), "i3");
    add_computation(b, t3.root(), TaskletCode::assign, "J3", "N*i3 + t3", {{"a", ""}});

    scf::Map& m4 = map(root, "i4", "4", reduce_schedule(offload, "X_GRID", 4));
    scf::Reduce& r4 = b.add_reduce(m4.root(), sym::symbol("j4"), condition("j4 < 8"), sym::zero(),
                                   sym::parse("j4 + 1"), {{scf::ReductionOperation_Add, "S4"}},
                                   reduce_schedule(offload, "X_BLOCK", 8, false, "shared"));
    grow(r4.root(), "S4", "i4", "A4", "8*i4 + j4");
    scf::Map& y4 = map(m4.root(), "k4", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    add_computation(b, y4.root(), TaskletCode::fp_mul, "B4", "4*i4 + k4", {{"A4", "k4"}, {"a", ""}});
    scf::Map& x4 = map(m4.root(), "q4", "8", reduce_schedule(offload, "X_BLOCK", 8));
    grow(x4.root(), "C4", "8*i4 + q4", "A4", "8*i4 + q4");

    scf::Map& m5 = map(root, "i5", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Map& owner = map(m5.root(), "w5", "4", reduce_schedule(offload, "X_BLOCK", 64));
    grow(owner.root(), "L5", "4*i5 + w5", "a", "");
    scf::Map& lanes = map(owner.root(), "l5", "32", reduce_schedule(offload, "WARP", 32));
    add_computation(b, lanes.root(), TaskletCode::fp_add, "W5", "32*(4*i5 + w5) + l5",
                    {{"X", "l5"}, {"a", ""}});

    scf::Map& m6 = map(root, "i6", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Reduce& r6 = b.add_reduce(m6.root(), sym::symbol("j6"), condition("j6 < N"), sym::zero(),
                                   sym::parse("j6 + 1"), {{scf::ReductionOperation_Add, "R6"}},
                                   reduce_schedule(offload, "X_BLOCK", 32, false, "global"));
    grow(r6.root(), "R6", "i6", "X", "j6");
    scf::Map& y6 = map(m6.root(), "k6", "2", reduce_schedule(offload, "Y_BLOCK", 2));
    add_computation(b, y6.root(), TaskletCode::assign, "T6", "2*i6 + k6", {{"a", ""}});

    scf::Map& m7 = map(root, "i7", "4", reduce_schedule(offload, "X_GRID", 4));
    scf::Map& x7 = map(m7.root(), "j7", "64", reduce_schedule(offload, "X_BLOCK", 64));
    add_computation(b, x7.root(), TaskletCode::fp_add, "T7", "64*i7 + j7", {{"X", "64*i7 + j7"}, {"a", ""}});
    add_computation(b, m7.root(), TaskletCode::assign, "C7", "i7", {{"T7", "64*i7 + 63"}});

    scf::Map& m8 = map(root, "i8", "4", reduce_schedule(offload, "X_GRID", 4));
    scf::Reduce& r8 = b.add_reduce(m8.root(), sym::symbol("j8"), condition("j8 < N"), sym::zero(),
                                   sym::parse("j8 + 1"), {{scf::ReductionOperation_Add, "S8"}},
                                   reduce_schedule(offload, "X_BLOCK", 32, false, "global"));
    grow(r8.root(), "S8", "i8", "X", "j8 + i8");
    add_computation(b, m8.root(), TaskletCode::fp_add, "C8", "i8", {{"S8", "i8"}, {"S8", "i8"}});

    scf::Map& m9 = map(root, "i9", "4", reduce_schedule(offload, "X_GRID", 4));
    scf::Map& x9 = map(m9.root(), "j9", "64", reduce_schedule(offload, "X_BLOCK", 64));
    add_computation(b, x9.root(), TaskletCode::fp_add, "T9", "64*i9 + j9", {{"X", "64*i9 + j9"}, {"a", ""}});
    scf::Map& q9 = map(m9.root(), "q9", "64", reduce_schedule(offload, "X_BLOCK", 64));
    add_computation(b, q9.root(), TaskletCode::assign, "C9", "64*i9 + q9", {{"T9", "64*i9 + 63 - q9"}});
    scf::Map& r9 = map(m9.root(), "r9", "64", reduce_schedule(offload, "X_BLOCK", 64));
    grow(r9.root(), "C9", "64*i9 + r9", "a", "");

    scf::Map& m10 = map(root, "i10", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Map& x10 = map(m10.root(), "k10", "4", reduce_schedule(offload, "X_BLOCK", 4));
    scf::Map& y10 = map(x10.root(), "j10", "8", reduce_schedule(offload, "Y_BLOCK", 8));
    add_computation(b, y10.root(), TaskletCode::fp_add, "T10", "32*i10 + 8*k10 + j10",
                    {{"X", "32*i10 + 8*k10 + j10"}, {"a", ""}});
    scf::Map& q10 = map(x10.root(), "q10", "8", reduce_schedule(offload, "Y_BLOCK", 8));
    add_computation(b, q10.root(), TaskletCode::assign, "C10", "32*i10 + 8*k10 + q10",
                    {{"T10", "32*i10 + 8*k10 + 7 - q10"}});

    scf::Map& m11 = map(root, "i11", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::For& t11 =
        b.add_for(m11.root(), sym::symbol("t11"), condition("t11 < 3"), sym::zero(), sym::parse("t11 + 1"));
    scf::Map& x11 = map(t11.root(), "j11", "32", reduce_schedule(offload, "X_BLOCK", 32));
    add_computation(b, x11.root(), TaskletCode::fp_add, "V11", "32*i11 + j11",
                    {{"U11", "32*i11 + 31 - j11"}, {"a", ""}});
    scf::Map& q11 = map(t11.root(), "q11", "32", reduce_schedule(offload, "X_BLOCK", 32));
    add_computation(b, q11.root(), TaskletCode::assign, "U11", "32*i11 + q11", {{"V11", "32*i11 + q11"}});

    scf::Map& m12 = map(root, "i12", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Map& x12 = map(m12.root(), "j12", "64", reduce_schedule(offload, "X_BLOCK", 64));
    add_computation(b, x12.root(), TaskletCode::fp_add, "T12", "64*i12 + j12",
                    {{"X", "64*i12 + j12"}, {"a", ""}});
    scf::Map& q12 = map(m12.root(), "q12", "32", reduce_schedule(offload, "X_BLOCK", 32));
    scf::Map& r12 = map(q12.root(), "r12", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    add_computation(b, r12.root(), TaskletCode::fp_add, "U12", "128*i12 + 4*q12 + r12",
                    {{"T12", "64*i12 + q12 + 8*r12"}, {"a", ""}});
    scf::Map& s12 = map(q12.root(), "s12", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    add_computation(b, s12.root(), TaskletCode::assign, "C12", "128*i12 + 4*q12 + s12",
                    {{"U12", "128*i12 + 4*q12 + 3 - s12"}});

    scf::Map& m13 = map(root, "i13", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Map& x13 = map(m13.root(), "j13", "64", reduce_schedule(offload, "X_BLOCK", 64));
    add_computation(b, x13.root(), TaskletCode::assign, "T13", "64*i13 + j13", {{"a", ""}});
    scf::Map& q13 = map(m13.root(), "q13", "32", reduce_schedule(offload, "X_BLOCK", 32));
    scf::Map& r13 = map(q13.root(), "r13", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    add_computation(b, r13.root(), TaskletCode::fp_add, "U13", "128*i13 + 4*q13 + r13",
                    {{"X", "4*q13 + r13"}, {"a", ""}});
    add_computation(b, q13.root(), TaskletCode::fp_add, "C13", "32*i13 + q13",
                    {{"U13", "128*i13 + 4*q13 + 3"}, {"U13", "128*i13 + 4*q13"}});

    scf::Map& m14 = map(root, "i14", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Map& y14 = map(m14.root(), "k14", "8", reduce_schedule(offload, "Y_BLOCK", 8));
    add_computation(b, y14.root(), TaskletCode::fp_add, "T14", "8*i14 + k14",
                    {{"X", "8*i14 + k14"}, {"a", ""}});
    scf::Map& p14 = map(m14.root(), "p14", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    scf::Map& x14 = map(p14.root(), "x14", "32", reduce_schedule(offload, "X_BLOCK", 32));
    add_computation(b, x14.root(), TaskletCode::fp_add, "U14", "128*i14 + 32*p14 + x14",
                    {{"X", "32*p14 + x14"}, {"a", ""}});
    scf::Map& w14 = map(p14.root(), "y14", "32", reduce_schedule(offload, "X_BLOCK", 32));
    add_computation(b, w14.root(), TaskletCode::assign, "C14", "128*i14 + 32*p14 + y14",
                    {{"U14", "128*i14 + 32*p14 + 31 - y14"}});

    scf::Map& m15 = map(root, "i15", "2", reduce_schedule(offload, "X_GRID", 2));
    scf::Map& k15 = map(m15.root(), "k15", "N", reduce_schedule(offload, "X_BLOCK", 4));
    scf::Map& j15 = map(k15.root(), "j15", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    add_computation(b, j15.root(), TaskletCode::fp_add, "U15", "4*N*i15 + 4*k15 + j15",
                    {{"X", "k15 + j15"}, {"a", ""}});
    scf::Map& q15 = map(k15.root(), "q15", "4", reduce_schedule(offload, "Y_BLOCK", 4));
    add_computation(b, q15.root(), TaskletCode::assign, "C15", "4*N*i15 + 4*k15 + q15",
                    {{"U15", "4*N*i15 + 4*k15 + 3 - q15"}});
    return b.move();
}

struct Inputs {
    std::int64_t n, k;
    double a;
    std::map<std::string, std::vector<double>> arrays;
};

Inputs inputs(std::int64_t n, std::int64_t k) {
    Inputs in{n, k, 0.75, {}};
    std::size_t salt = 0;
    for (const auto& [name, length] : lengths(n)) {
        std::vector<double> values(length);
        for (std::size_t i = 0; i < length; ++i) {
            values[i] = 0.25 * static_cast<double>((i * 7 + salt) % 29) - 3.0;
        }
        in.arrays[name] = std::move(values);
        salt += 5;
    }
    return in;
}

// The cases run in order on the host.
std::map<std::string, std::vector<double>> expected(const Inputs& in) {
    std::map<std::string, std::vector<double>> v = in.arrays;
    const std::vector<double>& X = v["X"];
    const double a = in.a;
    for (std::int64_t i = 0; i < in.n; ++i) {
        v["C1"][i] += a;
        for (std::int64_t j = 0; j < 8; ++j) {
            v["D1"][8 * i + j] = X[j] * a;
        }
        for (std::int64_t j = 0; j < 4; ++j) {
            v["E2"][4 * i + j] = X[j] * a;
        }
        for (std::int64_t k = 0; k < 2; ++k) {
            v["F2"][2 * i + k] += a;
        }
        v["G2"][i] += a;
        for (std::int64_t j = in.k; j < in.k + 4; ++j) {
            v["H3"][8 * i + j] += a;
        }
        for (std::int64_t t = i; t < in.n; ++t) {
            v["J3"][in.n * i + t] = a;
        }
    }
    for (std::int64_t i = 0; i < 4; ++i) {
        for (std::int64_t j = 0; j < 8; ++j) {
            v["S4"][i] += v["A4"][8 * i + j];
        }
        for (std::int64_t k = 0; k < 4; ++k) {
            v["B4"][4 * i + k] = v["A4"][k] * a;
        }
        for (std::int64_t q = 0; q < 8; ++q) {
            v["C4"][8 * i + q] += v["A4"][8 * i + q];
        }
    }
    for (std::int64_t i = 0; i < 2; ++i) {
        for (std::int64_t w = 0; w < 4; ++w) {
            v["L5"][4 * i + w] += a;
            for (std::int64_t l = 0; l < 32; ++l) {
                v["W5"][32 * (4 * i + w) + l] = X[l] + a;
            }
        }
        for (std::int64_t j = 0; j < in.n; ++j) {
            v["R6"][i] += X[j];
        }
        for (std::int64_t k = 0; k < 2; ++k) {
            v["T6"][2 * i + k] = a;
        }
    }
    for (std::int64_t i = 0; i < 4; ++i) {
        for (std::int64_t j = 0; j < 64; ++j) {
            v["T7"][64 * i + j] = X[64 * i + j] + a;
            v["T9"][64 * i + j] = X[64 * i + j] + a;
        }
        v["C7"][i] = v["T7"][64 * i + 63];
        for (std::int64_t j = 0; j < in.n; ++j) {
            v["S8"][i] += X[j + i];
        }
        v["C8"][i] = v["S8"][i] + v["S8"][i];
        for (std::int64_t q = 0; q < 64; ++q) {
            v["C9"][64 * i + q] = v["T9"][64 * i + 63 - q] + a;
        }
    }
    for (std::int64_t i = 0; i < 2; ++i) {
        for (std::int64_t k = 0; k < 4; ++k) {
            for (std::int64_t j = 0; j < 8; ++j) {
                v["T10"][32 * i + 8 * k + j] = X[32 * i + 8 * k + j] + a;
            }
            for (std::int64_t q = 0; q < 8; ++q) {
                v["C10"][32 * i + 8 * k + q] = v["T10"][32 * i + 8 * k + 7 - q];
            }
        }
        for (std::int64_t t = 0; t < 3; ++t) {
            for (std::int64_t j = 0; j < 32; ++j) {
                v["V11"][32 * i + j] = v["U11"][32 * i + 31 - j] + a;
            }
            for (std::int64_t q = 0; q < 32; ++q) {
                v["U11"][32 * i + q] = v["V11"][32 * i + q];
            }
        }
        for (std::int64_t j = 0; j < 64; ++j) {
            v["T12"][64 * i + j] = X[64 * i + j] + a;
            v["T13"][64 * i + j] = a;
        }
        for (std::int64_t q = 0; q < 32; ++q) {
            for (std::int64_t r = 0; r < 4; ++r) {
                v["U12"][128 * i + 4 * q + r] = v["T12"][64 * i + q + 8 * r] + a;
                v["U13"][128 * i + 4 * q + r] = X[4 * q + r] + a;
            }
            for (std::int64_t s = 0; s < 4; ++s) {
                v["C12"][128 * i + 4 * q + s] = v["U12"][128 * i + 4 * q + 3 - s];
            }
            v["C13"][32 * i + q] = v["U13"][128 * i + 4 * q + 3] + v["U13"][128 * i + 4 * q];
        }
        for (std::int64_t k = 0; k < 8; ++k) {
            v["T14"][8 * i + k] = X[8 * i + k] + a;
        }
        for (std::int64_t p = 0; p < 4; ++p) {
            for (std::int64_t x = 0; x < 32; ++x) {
                v["U14"][128 * i + 32 * p + x] = X[32 * p + x] + a;
            }
            for (std::int64_t y = 0; y < 32; ++y) {
                v["C14"][128 * i + 32 * p + y] = v["U14"][128 * i + 32 * p + 31 - y];
            }
        }
        for (std::int64_t k = 0; k < in.n; ++k) {
            for (std::int64_t j = 0; j < 4; ++j) {
                v["U15"][4 * in.n * i + 4 * k + j] = X[k + j] + a;
            }
            for (std::int64_t q = 0; q < 4; ++q) {
                v["C15"][4 * in.n * i + 4 * k + q] = v["U15"][4 * in.n * i + 4 * k + 3 - q];
            }
        }
    }
    return v;
}

void run(const krel::testing::LoadedLibrary& library, Inputs& in) {
    krel::testing::AdoptedDeviceArrays device;
    std::vector<double*> p;
    for (const std::string& name : kArrays) {
        device.adopt(in.arrays[name]);
        p.push_back(in.arrays[name].data());
    }
    library.entry<Entry>("guards")(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                                   p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21],
                                   p[22], p[23], p[24], p[25], p[26], p[27], p[28], p[29], p[30], p[31],
                                   p[32], p[33], p[34], p[35], p[36], in.n, in.k, in.a);
}

struct Target {
    const Runtime& runtime;
    const OffloadRuntime& offload;
};

std::vector<Target> targets() {
    return {{kernel_maps::runtimes()[0], offload_maps::offload_runtimes()[0]},
            {kernel_maps::runtimes()[1], offload_maps::offload_runtimes()[1]}};
}

using fs_path = std::filesystem::path;

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// The program written to a JSON file and read back.
std::unique_ptr<StructuredKREL> through_a_file(const StructuredKREL& function,
                                               const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "guards.json";
    std::ofstream(file) << serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
    std::ifstream in(file);
    return serializer::JSONSerializer().deserialize(nlohmann::json::parse(in));
}

TEST(ThreadGuardsEndToEnd, StatementsNoLoopSpreadsRunOnceAndMatchTheHost) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    offload_reductions::register_offload_reduce_dispatchers();
    for (const Target& target : targets()) {
        SCOPED_TRACE(target.runtime.value);
        const vexo::compile::testing::TempDir dir;
        std::unique_ptr<StructuredKREL> function =
            through_a_file(*program(target.runtime, target.offload), dir.path());
        function->validate();
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, dir.path(), "guards");
        ASSERT_EQ(sources.kernels.size(), 15u);
        // One barrier in each of the kernels that share data between their threads (case 9: before the
        // mirrored read, none before the in-place update), two in cases 11 and 12.
        std::size_t checked = 0;
        for (const fs_path& kernel : sources.kernels) {
            std::ifstream file(kernel);
            const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            for (const auto& [written, barriers] :
                 std::vector<std::pair<std::string, std::size_t>>{{"(C7))", 1},
                                                                  {"(C8))", 1},
                                                                  {"(C9))", 1},
                                                                  {"(C10))", 1},
                                                                  {"(U11))", 2},
                                                                  {"(C12))", 2},
                                                                  {"(C13))", 1},
                                                                  {"(C14))", 1},
                                                                  {"(C15))", 1}}) {
                if (text.find(written) != std::string::npos) {
                    EXPECT_EQ(count_of(text, "__syncthreads();"), barriers) << written << text;
                    ++checked;
                }
            }
        }
        EXPECT_EQ(checked, 9u);
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "guards"));
        // Counts no block divides, one row, several coverage passes of the Global reduction; case 3 from
        // several starts.
        for (const auto& [n, k] : {std::pair<std::int64_t, std::int64_t>{37, 3}, {1, 0}, {70, 4}}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", K = " + std::to_string(k));
            Inputs in = inputs(n, k);
            const std::map<std::string, std::vector<double>> want = expected(in);
            krel_gpu_emulation_reset();
            run(library, in);
            for (const std::string& name : kArrays) {
                EXPECT_EQ(in.arrays[name], want.at(name)) << name;
            }
            const char* launches = target.runtime.value == "CUDA" ? "cudaLaunchKernel" : "hipLaunchKernel";
            EXPECT_EQ(krel_gpu_emulation_calls(launches), 15);
        }
    }
}

// The unchanged sources through the device compilers, once each.
TEST(ThreadGuardsDeviceCompile, NvccAndHipccTakeTheGeneratedSources) {
    KREL_REQUIRE_GENERATED_CODE();
    offload_reductions::register_offload_reduce_dispatchers();
    for (const Target& target : targets()) {
        SCOPED_TRACE(target.runtime.value);
        std::unique_ptr<StructuredKREL> function = program(target.runtime, target.offload);
        const vexo::compile::testing::TempDir dir;
        kernel_maps::device_compile_sources(
            target.runtime, krel::testing::write_program_sources(*function, dir.path(), "guards"),
            dir.path());
    }
}

}  // namespace
}  // namespace krel::codegen::testing::thread_guards_end_to_end
