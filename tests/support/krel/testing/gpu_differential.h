// A differential check of the GPU pipelines a front end runs: small programs, each written once, run as
// built on the host and after a pipeline on the kernel emulation (tests/support/gpu_emulation/README.md),
// every array compared. All programs of one pipeline and target are the cases of one generated function,
//   diff(which, n, A, B, C, D)      A..D: arrays of capacity(n) doubles,
// so that the compiler runs once per target and pipeline: the cases 0..K-1 are the programs after the
// pipeline, the cases K..2K-1 the same programs built again afterwards and left as built (the reference),
// but for the host's expansion of tensor nodes.
// A pipeline whose function takes device memory (one that ends in promote_device_residency) gets a
// library of its own, called with the arrays handed over as the caller's device buffers, and is compared
// with the reference runs of the first pipeline.
//
// A program builds into the case sequence it is given through a DifferentialFunction, which names its
// locals apart from the other cases' and adds the target's transfer nodes; a table is a vector of
// DifferentialProgram, and run_differential_table compiles and runs it for every target and pipeline.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/python/py_structured_krel.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/fenced_memory.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/transfer_program.h"

namespace krel::testing::gpu_differential {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using D = offloading::DataTransferDirection;
using L = offloading::BufferLifecycle;

inline const types::Scalar kIndex(types::PrimitiveType::Int64);
inline const types::Scalar kReal(types::PrimitiveType::Double);
inline const types::Pointer kReals(kReal);
// The array arguments, in order.
inline const std::vector<std::string> kArrays{"A", "B", "C", "D"};

// Doubles in each array for the size n: room for the programs that read or write past n.
inline std::size_t capacity(std::int64_t n) {
    return static_cast<std::size_t>(4 * n + 8);
}

struct Target {
    const char* name;
    bool is_rocm;
};

inline const std::vector<Target>& targets() {
    static const std::vector<Target> both{{"cuda", false}, {"rocm", true}};
    return both;
}

// The function being built, and the one case a program builds into.
class DifferentialFunction {
public:
    // A new function diff(which, n, A, B, C, D).
    explicit DifferentialFunction(const Target& target) : builder("diff", FunctionType_CPU), target_(target) {
        builder.add_container("which", kIndex, true);
        builder.add_container("n", kIndex, true);
        for (const std::string& name : kArrays) {
            builder.add_container(name, kReals, true);
        }
    }
    // More cases for such a function, from `first` on, in a dispatch after everything it holds; `tag`
    // keeps their locals apart from those of the cases it has.
    DifferentialFunction(const Target& target, StructuredKREL& function, int first, std::string tag)
        : builder(function), target_(target), cases_(first), tag_(std::move(tag)) {}

    // The next case of the dispatch on `which` at the end of the root.
    scf::Sequence& next_case() {
        if (branches_ == nullptr) {
            branches_ = &builder.add_if_else(builder.subject().root());
        }
        suffix_ = "_" + tag_ + std::to_string(cases_);
        return builder.add_case(*branches_, sym::Eq(sym::symbol("which"), sym::integer(cases_++)));
    }

    const Target& target() const { return target_; }
    // The case's own container of that name, made at its first mention; arguments keep their names.
    std::string local(const std::string& name, const types::IType& type = kReals) {
        if (name == "n" || std::find(kArrays.begin(), kArrays.end(), name) != kArrays.end()) {
            return name;
        }
        const std::string full = name + suffix_;
        if (!builder.subject().exists(full)) {
            builder.add_container(full, type);
        }
        return full;
    }
    std::string index(const std::string& name) { return local(name, kIndex); }

    // A map (or a for loop) over `var` from `begin` while below `end`, step 1; `var` names the case's
    // index of that name. The body.
    scf::Sequence& map(scf::Sequence& parent, const std::string& var, const std::string& begin,
                       const std::string& end,
                       const scf::ScheduleType& schedule = scf::ScheduleType_Sequential::create()) {
        const sym::Symbol i = sym::symbol(index(var));
        return builder
            .add_map(parent, i, sym::Lt(i, sym::parse(end)), sym::parse(begin), sym::add(i, sym::one()),
                     schedule)
            .root();
    }
    scf::Sequence& loop(scf::Sequence& parent, const std::string& var, const std::string& begin,
                        const std::string& end) {
        const sym::Symbol i = sym::symbol(index(var));
        return builder
            .add_for(parent, i, sym::Lt(i, sym::parse(end)), sym::parse(begin), sym::add(i, sym::one()))
            .root();
    }
    // dst[index] = code(sources...) in a block of its own; containers by full name (local() gives them),
    // indices as text over full names, "" for a scalar.
    scf::Block& statement(scf::Sequence& parent, data_flow::TaskletCode code, const std::string& dst,
                          const std::string& dst_index,
                          const std::vector<std::pair<std::string, std::string>>& sources) {
        return add_computation(builder, parent, code, dst, dst_index, sources);
    }
    // A transfer of the target's runtime alone in a block; `host` or `device` "" where the node has none.
    offloading::DataOffloadingNode& transfer(scf::Sequence& parent, D direction, L lifecycle,
                                             const std::string& host, const std::string& device,
                                             const std::string& size = "8*n") {
        scf::Block& block = builder.add_block(parent);
        offloading::DataOffloadingNode& node =
            target_.is_rocm
                ? static_cast<offloading::DataOffloadingNode&>(
                      builder.add_library_node<rocm::ROCMDataOffloadingNode>(
                          block, DebugInfo(), direction, lifecycle, sym::parse(size), sym::zero()))
                : builder.add_library_node<cuda::CUDADataOffloadingNode>(
                      block, DebugInfo(), direction, lifecycle, sym::parse(size), sym::zero());
        transfers::wire_transfer(builder, block, node, host, device, kReals, kReals);
        return node;
    }
    // The target's offload schedule of a map at `level` over `parallel_size` threads.
    scf::ScheduleType offload_schedule(const std::string& level, int parallel_size) const {
        scf::ScheduleType schedule(target_.is_rocm ? "ROCM_Offload" : "CUDA_Offload",
                                   scf::ScheduleTypeCategory_Offloader);
        schedule.set_property("target_level", level);
        schedule.set_property("parallel_size", std::to_string(parallel_size));
        return schedule;
    }

    builder::StructuredKRELBuilder builder;

private:
    Target target_;
    scf::IfElse* branches_ = nullptr;
    int cases_ = 0;
    std::string tag_ = "p";
    std::string suffix_;
};

using Build = std::function<void(DifferentialFunction&, scf::Sequence&)>;

struct DifferentialProgram {
    std::string name;
    Build build;
    // The program as a front end leaves it before any GPU pipeline, where that differs from `build`: a
    // kernel written with a barrier has no host form with the barrier. Empty: `build`.
    Build reference = nullptr;
    // Its loops become kernels, and it takes part in the pipelines whose function takes device memory:
    // every array it touches is used only on the device once the first pipeline has run.
    bool device_resident = false;
    std::vector<std::int64_t> sizes = {1, 31, 33, 257};
};

struct Pipeline {
    std::string name;
    // Applies the pipeline to the function of the target; returns what a check of its own wants to know
    // (promote_device_residency's result), or true.
    std::function<bool(python::PyStructuredKREL&, const Target&)> run;
    // The function takes buffers of the target's runtime; its library holds only the transformed cases.
    bool device_arguments = false;
};

using Entry = void(std::int64_t, std::int64_t, double*, double*, double*, double*);

inline std::vector<sym::Expression> shape_of(const std::vector<std::string>& extents) {
    std::vector<sym::Expression> shape;
    for (const std::string& extent : extents) {
        shape.push_back(sym::parse(extent));
    }
    return shape;
}

// Y = node(X) over dense tensors of those extents, X's the node's shape, in a block as a front end's tensor
// adder makes it; `arguments` follow the shape (axes, keepdims).
template <class Node, class... Arguments>
inline void tensor_node(DifferentialFunction& f, scf::Sequence& parent, const std::string& x,
                        const std::vector<std::string>& x_extents, const std::string& y,
                        const std::vector<std::string>& y_extents, const Arguments&... arguments) {
    scf::Block& block = f.builder.add_block(parent);
    auto& node = f.builder.add_library_node<Node>(block, DebugInfo(), shape_of(x_extents), arguments...);
    f.builder.add_computational_memlet(block, f.builder.add_access(block, x), node, "X", {},
                                       types::Tensor(kReal, shape_of(x_extents)));
    f.builder.add_computational_memlet(block, f.builder.add_access(block, y), node, "Y", {},
                                       types::Tensor(kReal, shape_of(y_extents)));
}

// The arrays one call starts from: the same values for every run of one program and size.
inline std::vector<std::vector<double>> initial_arrays(std::size_t program, std::int64_t n) {
    std::vector<std::vector<double>> arrays;
    for (std::size_t a = 0; a < kArrays.size(); ++a) {
        std::vector<double> values(capacity(n));
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = 0.25 * static_cast<double>((i * 7 + a * 5 + program * 3) % 23) - 2.5;
        }
        arrays.push_back(std::move(values));
    }
    return arrays;
}

// One call of case `which` on host arrays, each ending where an inaccessible page begins: a copy sized
// past capacity(n) stops the run (the tensor programs fill whole arrays).
inline std::vector<std::vector<double>> call_on_host(Entry* entry, std::int64_t which, std::size_t program,
                                                     std::int64_t n) {
    std::vector<std::vector<double>> arrays = initial_arrays(program, n);
    std::vector<FencedArray> fenced;
    for (const std::vector<double>& array : arrays) {
        fenced.emplace_back(array.size() * sizeof(double));
        std::memcpy(fenced.back().data(), array.data(), fenced.back().bytes());
    }
    entry(which, n, static_cast<double*>(fenced[0].data()), static_cast<double*>(fenced[1].data()),
          static_cast<double*>(fenced[2].data()), static_cast<double*>(fenced[3].data()));
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        std::memcpy(arrays[a].data(), fenced[a].data(), fenced[a].bytes());
    }
    return arrays;
}

// One call of case `which` with the arrays handed over as a caller's device buffers.
inline std::vector<std::vector<double>> call_on_device(Entry* entry, std::int64_t which, std::size_t program,
                                                       std::int64_t n) {
    std::vector<std::vector<double>> arrays = initial_arrays(program, n);
    for (std::vector<double>& array : arrays) {
        krel_gpu_emulation_adopt_device_memory(array.data(), array.size() * sizeof(double));
    }
    entry(which, n, arrays[0].data(), arrays[1].data(), arrays[2].data(), arrays[3].data());
    for (std::vector<double>& array : arrays) {
        krel_gpu_emulation_forget_device_memory(array.data());
    }
    return arrays;
}

// Equal up to the rounding a different order of additions gives; the first difference is reported.
inline void expect_same_arrays(const std::vector<std::vector<double>>& got,
                               const std::vector<std::vector<double>>& want, const std::string& what) {
    for (std::size_t a = 0; a < want.size(); ++a) {
        for (std::size_t i = 0; i < want[a].size(); ++i) {
            const double tolerance = 1e-12 * (1.0 + std::fabs(want[a][i]));
            if (!(std::fabs(got[a][i] - want[a][i]) <= tolerance)) {
                ADD_FAILURE() << what << ": " << kArrays[a] << "[" << i << "] = " << got[a][i]
                              << ", expected " << want[a][i];
                return;
            }
        }
    }
}

// The function of the programs' cases for the target after the pipeline, validated, generated and built on
// the emulation into dir/<target>_<pipeline>; for a pipeline on host arguments the programs follow again,
// built after the pipeline ran and so as built. `pipeline_result` takes what the pipeline returned.
inline std::filesystem::path build_pipeline_library(const std::vector<const DifferentialProgram*>& programs,
                                                    const Pipeline& pipeline, const Target& target,
                                                    const std::filesystem::path& dir, bool& pipeline_result) {
    DifferentialFunction f(target);
    for (const DifferentialProgram* program : programs) {
        program->build(f, f.next_case());
    }
    python::PyStructuredKREL held(f.builder.move());
    pipeline_result = pipeline.run(held, target);
    if (!pipeline.device_arguments) {
        DifferentialFunction again(target, held.krel(), static_cast<int>(programs.size()), "r");
        for (const DifferentialProgram* program : programs) {
            (program->reference ? program->reference : program->build)(again, again.next_case());
        }
        // Its tensor nodes as the host lowers them, NumPy's meaning.
        held.expand();
    }
    held.validate();
    const std::filesystem::path folder = dir / (std::string(target.name) + "_" + pipeline.name);
    std::filesystem::create_directories(folder);
    // CBLAS for the host's expansion of matrix products.
    return build_emulated_library(write_program_sources(held.krel(), folder, "diff"), "diff", {}, {"-lblas"});
}

// Every program of the table after every pipeline, for both targets: the first pipeline must run on host
// arguments, and its library also gives the reference runs. `expect_result` says what each pipeline
// must return for its function (promote_device_residency's answer).
inline void run_differential_table(const std::vector<DifferentialProgram>& table,
                                   const std::vector<Pipeline>& pipelines,
                                   const std::vector<bool>& expect_result, const std::filesystem::path& dir) {
    for (const Target& target : targets()) {
        SCOPED_TRACE(target.name);
        // Per program and size, the arrays as built leaves them.
        std::vector<std::vector<std::vector<std::vector<double>>>> reference(table.size());
        for (std::size_t p = 0; p < pipelines.size(); ++p) {
            const Pipeline& pipeline = pipelines[p];
            SCOPED_TRACE(pipeline.name);
            std::vector<const DifferentialProgram*> programs;
            std::vector<std::size_t> rows;
            for (std::size_t k = 0; k < table.size(); ++k) {
                if (!pipeline.device_arguments || table[k].device_resident) {
                    programs.push_back(&table[k]);
                    rows.push_back(k);
                }
            }
            bool result = false;
            const std::filesystem::path path =
                build_pipeline_library(programs, pipeline, target, dir, result);
            EXPECT_EQ(result, expect_result[p]);
            const LoadedLibrary library(path);
            Entry* entry = library.entry<Entry>("diff");
            for (std::size_t c = 0; c < programs.size(); ++c) {
                const DifferentialProgram& program = *programs[c];
                // A size of no iterations launches nothing; the program's other sizes must.
                long launched = 0;
                for (std::size_t s = 0; s < program.sizes.size(); ++s) {
                    const std::int64_t n = program.sizes[s];
                    const std::string what = program.name + ", n = " + std::to_string(n);
                    krel_gpu_emulation_reset();
                    const auto which = static_cast<std::int64_t>(c);
                    const std::vector<std::vector<double>> after =
                        pipeline.device_arguments ? call_on_device(entry, which, rows[c], n)
                                                  : call_on_host(entry, which, rows[c], n);
                    EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0) << what;
                    launched +=
                        krel_gpu_emulation_calls(target.is_rocm ? "hipLaunchKernel" : "cudaLaunchKernel");
                    if (!pipeline.device_arguments) {
                        const auto as_built = static_cast<std::int64_t>(programs.size() + c);
                        reference[rows[c]].push_back(call_on_host(entry, as_built, rows[c], n));
                    }
                    ASSERT_GT(reference[rows[c]].size(), s) << "the first pipeline runs on host arguments";
                    expect_same_arrays(after, reference[rows[c]][s], what);
                }
                if (program.device_resident) {
                    EXPECT_GT(launched, 0) << program.name << ": no kernel ran";
                }
            }
        }
    }
}

}  // namespace krel::testing::gpu_differential
