/*
 * Answers questions about a nest of loops scheduled on a GPU: which maps sit on a dimension, how
 * many iterations and what block size that dimension gets, which offload levels occur, and whether
 * a further loop may be made parallel inside a kernel. Downward questions filter one pre-order
 * walk that starts with the given loop itself; upward ones climb the parent links of LoopAnalysis.
 * One group of functions recognises its loops by the schedule value of a tag T, the other by the
 * offloader category and a target level. Nothing is cached here and no loop is changed; schedules
 * that do not fit a kernel surface as InvalidKRELException.
 */
#include "krel/analysis/gpu_nest_analysis.h"

#include <array>
#include <string>
#include <unordered_set>

#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/sequence.h"

namespace krel::gpu {

namespace scf = structured_control_flow;

namespace {

using LoopNode = analysis::LoopAnalysis::Node;

// The loop and every loop below it, in pre-order with children in sequence order; While loops left out.
// std::out_of_range "unordered_map::at" for a loop the analysis does not know.
std::vector<scf::StructuredLoop*> gpu_nest_in_pre_order(analysis::AnalysisManager& manager,
                                                        scf::StructuredLoop& loop) {
    const auto& loops = manager.get<analysis::LoopAnalysis>();
    std::vector<scf::StructuredLoop*> nest;
    // An explicit stack replaces recursion. While loops are pushed and expanded like the others,
    // so a structured loop below a While is still found.
    std::vector<LoopNode*> pending{&loop};
    while (!pending.empty()) {
        LoopNode* node = pending.back();
        pending.pop_back();
        if (auto* structured = dynamic_cast<scf::StructuredLoop*>(node)) {
            nest.push_back(structured);
        }
        const std::vector<LoopNode*>& children = loops.children(node);
        // Pushed in reverse because the last element is popped first: children A, B go in as B, A,
        // so A and its whole subtree are listed before B.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return nest;
}

// The loops enclosing the loop, outermost first; While loops left out.
std::vector<scf::StructuredLoop*> gpu_enclosing_loops(analysis::AnalysisManager& manager,
                                                      scf::StructuredLoop& loop) {
    const auto& tree = manager.get<analysis::LoopAnalysis>().loop_tree();
    std::vector<scf::StructuredLoop*> enclosing;
    // Starts at the parent, so the loop itself is not in the result. A While is skipped but the
    // climb goes on through it.
    for (LoopNode* parent = tree.at(&loop); parent != nullptr; parent = tree.at(parent)) {
        if (auto* structured = dynamic_cast<scf::StructuredLoop*>(parent)) {
            enclosing.insert(enclosing.begin(), structured);
        }
    }
    return enclosing;
}

// Accepts null and loops that are no maps, answering false; the type test has to come first
// because it makes the cast valid.
bool is_map_with_value(const LoopNode* node, const std::string& value) {
    return node != nullptr && node->element_type() == ElementType_Map &&
           static_cast<const scf::Map*>(node)->schedule_type().value() == value;
}

bool is_sequential(const scf::StructuredLoop& loop) {
    return loop.schedule_type().value() == scf::ScheduleType_Sequential::value;
}

// Callers test this before they read a nested or enclosing loop's target level or parallel size,
// which they use only for offloader schedules.
bool is_offloaded(const scf::StructuredLoop& loop) {
    return loop.schedule_type().category() == scf::ScheduleTypeCategory_Offloader;
}

// A loop inside a kernel of T's value runs on a thread dimension or sequentially.
template <class T> void check_kernel_nest_schedule(const scf::StructuredLoop& loop) {
    const std::string& value = loop.schedule_type().value();
    if (value != T::value() && value != scf::ScheduleType_Sequential::value) {
        throw InvalidKRELException("Nested map in GPU kernel not GPU or Sequential");
    }
}

// Repetition is judged along each path of the loop tree, not over the whole nest. Two sibling maps
// may both use X, while a path X, Y, X throws at its third loop with "repeated X dimension".
template <class T> void check_no_repeated_dimension(analysis::AnalysisManager& manager, scf::Map& map) {
    static const std::array<const char*, 3> names{"X", "Y", "Z"};
    for (const std::vector<LoopNode*>& path : manager.get<analysis::LoopAnalysis>().loop_tree_paths(&map)) {
        std::array<bool, 3> seen{};
        for (LoopNode* node : path) {
            auto* loop = dynamic_cast<scf::StructuredLoop*>(node);
            if (loop == nullptr || loop->schedule_type().value() != T::value()) {
                continue;
            }
            const auto dimension = static_cast<std::int32_t>(gpu_dimension(loop->schedule_type()));
            // Keeps the index within the three entries of seen and names; a loop with another
            // dimension value is passed over.
            if (dimension < 0 || dimension > 2) {
                continue;
            }
            if (seen[dimension]) {
                throw InvalidKRELException(std::string("Nested map in GPU kernel has repeated ") +
                                           names[dimension] + " dimension");
            }
            seen[dimension] = true;
        }
    }
}

// The containers that the node writes, moves or views; with `reads`, those it reads or views.
std::unordered_set<std::string> gpu_containers_used(const analysis::UsersView& view, bool reads) {
    std::unordered_set<std::string> containers;
    const auto add = [&containers](const std::vector<analysis::User*>& users) {
        for (const analysis::User* user : users) {
            containers.insert(user->container());
        }
    };
    // Views go into both answers, since a view may serve for reading as well as writing. A viewed
    // container therefore counts as written and as read.
    add(view.views());
    if (reads) {
        add(view.reads());
    } else {
        add(view.writes());
        add(view.moves());
    }
    return containers;
}

// Some container of `first` that the kernel does not own is in `second`.
bool share_a_kernel_argument(const std::unordered_set<std::string>& first,
                             const std::unordered_set<std::string>& second,
                             const std::unordered_set<std::string>& kernel_locals) {
    // Passing the same set twice asks whether it holds anything the kernel does not own, which is
    // how a sibling that is no map is tested.
    for (const std::string& container : first) {
        if (kernel_locals.count(container) == 0 && second.count(container) != 0) {
            return true;
        }
    }
    return false;
}

// Whether one sibling of the climb conflicts with the loop's writes, or with itself when it runs in order.
// Every thread along the loop's new dimension runs a sibling that is no map: one that writes memory the
// kernel does not own (a statement between the levels of an imperfect nest) would have several threads
// write one element. A sibling map may take the dimension itself.
bool sibling_conflicts(analysis::Users& users, scf::ControlFlowNode& sibling,
                       const std::unordered_set<std::string>& loop_writes,
                       const std::unordered_set<std::string>& kernel_locals) {
    const analysis::UsersView view(users, sibling);
    const std::unordered_set<std::string> written = gpu_containers_used(view, /*reads=*/false);
    const std::unordered_set<std::string> read = gpu_containers_used(view, /*reads=*/true);
    // A write of the loop that meets either a write or a read in the sibling is a conflict,
    // whatever kind of node the sibling is.
    if (share_a_kernel_argument(loop_writes, written, kernel_locals) ||
        share_a_kernel_argument(loop_writes, read, kernel_locals)) {
        return true;
    }
    if (sibling.element_type() != ElementType_Map) {
        return share_a_kernel_argument(written, written, kernel_locals);
    }
    // A sequential map conflicts with itself when it both writes and reads one container from
    // outside the kernel. If it only writes A and reads B, it passes; a single view of A is enough
    // to fail, as it stands in both sets. Maps with another schedule are not tested against
    // themselves.
    return is_sequential(static_cast<const scf::Map&>(sibling)) &&
           share_a_kernel_argument(written, read, kernel_locals);
}

}  // namespace

// Looks only at the ancestors: the map's own schedule is not checked, so a map without T's value
// also yields true when no enclosing map has it.
template <class T> bool is_outermost_gpu_map(scf::Map& map, analysis::AnalysisManager& manager) {
    const auto& tree = manager.get<analysis::LoopAnalysis>().loop_tree();
    const std::string value = T::value();
    for (LoopNode* parent = tree.at(&map); parent != nullptr; parent = tree.at(parent)) {
        if (is_map_with_value(parent, value)) {
            return false;
        }
    }
    return true;
}

// The result is in pre-order and can include the given map. The schedule value is compared before
// the dimension is read, so the dimension is asked only of maps that carry T's schedule.
template <class T>
std::vector<scf::Map*> get_gpu_maps(scf::Map& map, analysis::AnalysisManager& manager,
                                    GPUDimension dimension) {
    const std::string value = T::value();
    std::vector<scf::Map*> maps;
    for (scf::StructuredLoop* loop : gpu_nest_in_pre_order(manager, map)) {
        if (is_map_with_value(loop, value) &&
            ScheduleType_GPU_Base<T>::dimension(loop->schedule_type()) == dimension) {
            maps.push_back(static_cast<scf::Map*>(loop));
        }
    }
    return maps;
}

// Being a set, the result holds an induction variable once even when several sibling maps on the
// dimension share it.
template <class T>
symbolic::SymbolSet get_gpu_indvars(scf::Map& map, analysis::AnalysisManager& manager,
                                    GPUDimension dimension) {
    symbolic::SymbolSet indvars;
    for (scf::Map* found : get_gpu_maps<T>(map, manager, dimension)) {
        indvars.insert(found->indvar());
    }
    return indvars;
}

// The extent the dimension needs to cover its largest loop. Sibling maps on X with 100 and 60
// iterations give max(max(1, 100), 60) = 100; with no loop on the dimension the result stays 1.
template <class T>
symbolic::Expression find_nested_gpu_iterations(scf::Map& map, analysis::AnalysisManager& manager,
                                                GPUDimension dimension) {
    symbolic::Expression iterations = symbolic::one();
    for (scf::StructuredLoop* loop : gpu_nest_in_pre_order(manager, map)) {
        // Comes before the dimension filter, so a loop with a foreign schedule throws even if it
        // is not on the dimension asked for. The given map is checked too.
        check_kernel_nest_schedule<T>(*loop);
        if (is_sequential(*loop) || ScheduleType_GPU_Base<T>::dimension(loop->schedule_type()) != dimension) {
            continue;
        }
        const symbolic::Expression count = loop->num_iterations();
        // An unknown count cannot take part in the maximum, and skipping it could make the extent
        // too small.
        if (count.is_null()) {
            throw InvalidKRELException("Cannot determine number of iterations for nested map in GPU kernel");
        }
        iterations = symbolic::max(iterations, count);
    }
    return iterations;
}

// The first loop on the dimension in pre-order decides, and the walk stops there: later siblings
// affect neither the size nor the schedule check. With no loop on the dimension the size is 1. The
// check for repeated dimensions covers the whole nest beforehand.
template <class T>
symbolic::Expression find_nested_gpu_blocksize(scf::Map& map, analysis::AnalysisManager& manager,
                                               GPUDimension dimension) {
    check_no_repeated_dimension<T>(manager, map);
    for (scf::StructuredLoop* loop : gpu_nest_in_pre_order(manager, map)) {
        check_kernel_nest_schedule<T>(*loop);
        const scf::ScheduleType& schedule = loop->schedule_type();
        if (is_sequential(*loop) || ScheduleType_GPU_Base<T>::dimension(schedule) != dimension) {
            continue;
        }
        // An explicit property wins over the defaults below, of which only the one for X depends
        // on T.
        if (schedule.properties().count("block_size") != 0) {
            return symbolic::integer(positive_int_property(schedule, "block_size"));
        }
        switch (dimension) {
        case GPUDimension::X:
            return symbolic::integer(T::default_block_size_x);
        case GPUDimension::Y:
            return symbolic::integer(8);
        case GPUDimension::Z:
            return symbolic::integer(4);
        }
        // Reached only if the dimension holds a value outside the three enumerators, as each case
        // returns.
        throw InvalidKRELException("Invalid GPU dimension");
    }
    return symbolic::one();
}

// Gives null for a loop that is not on a warp level, and also when no enclosing offloaded loop is
// on X_BLOCK. The loop itself is not a candidate.
scf::StructuredLoop* find_x_block_owning_warp_level(scf::StructuredLoop& loop,
                                                    analysis::AnalysisManager& manager) {
    if (!is_warp_level(ScheduleType_GPU_Offload::target_level(loop.schedule_type()))) {
        return nullptr;
    }
    // The enclosing loops come outermost first, so with several on X_BLOCK the outermost is
    // returned.
    for (scf::StructuredLoop* enclosing : gpu_enclosing_loops(manager, loop)) {
        if (is_offloaded(*enclosing) &&
            ScheduleType_GPU_Offload::target_level(enclosing->schedule_type()) == TargetLevel::X_BLOCK) {
            return enclosing;
        }
    }
    return nullptr;
}

// Merges into the caller's map without clearing it, so entries already there compete with the
// schedules of this nest. The given loop takes part as well.
void get_nested_schedule_types(scf::StructuredLoop& loop, analysis::AnalysisManager& manager,
                               std::unordered_map<TargetLevel, scf::ScheduleType>& levels) {
    for (scf::StructuredLoop* nested : gpu_nest_in_pre_order(manager, loop)) {
        if (!is_offloaded(*nested)) {
            continue;
        }
        const scf::ScheduleType& schedule = nested->schedule_type();
        const TargetLevel level = ScheduleType_GPU_Offload::target_level(schedule);
        const auto entry = levels.find(level);
        if (entry == levels.end()) {
            levels.emplace(level, schedule);
            continue;
        }
        const symbolic::Expression size = ScheduleType_GPU_Offload::parallel_size(schedule);
        const symbolic::Expression recorded = ScheduleType_GPU_Offload::parallel_size(entry->second);
        // Replaces only when the new size is provably larger. Sizes 8, 32, 16 on one level leave
        // 32; equal sizes, or a symbolic size that cannot be compared with the recorded one, keep
        // the schedule stored earlier.
        if (symbolic::is_true(symbolic::Gt(size, recorded))) {
            entry->second = schedule;
        }
    }
}

// The walk includes the loop itself, so a loop on a warp level answers true without any nested
// loop.
bool nested_warp_dim(scf::StructuredLoop& loop, analysis::AnalysisManager& manager) {
    for (scf::StructuredLoop* nested : gpu_nest_in_pre_order(manager, loop)) {
        if (is_offloaded(*nested) &&
            is_warp_level(ScheduleType_GPU_Offload::target_level(nested->schedule_type()))) {
            return true;
        }
    }
    return false;
}

// Collects from the given loop as well as from those below it, skipping schedules outside the
// offloader category before their level is read.
symbolic::SymbolSet target_level_indvars(scf::StructuredLoop& loop, analysis::AnalysisManager& manager,
                                         TargetLevel level) {
    symbolic::SymbolSet indvars;
    for (scf::StructuredLoop* nested : gpu_nest_in_pre_order(manager, loop)) {
        if (is_offloaded(*nested) &&
            ScheduleType_GPU_Offload::target_level(nested->schedule_type()) == level) {
            indvars.insert(nested->indvar());
        }
    }
    return indvars;
}

// Decides by climbing from the loop to its kernel and comparing the loop's writes with the
// siblings met at each level. Outside any kernel the answer is false, since there are no
// surrounding threads to conflict with.
bool nested_parallelization_is_unsafe(scf::StructuredLoop& loop, analysis::AnalysisManager& manager) {
    scf::ControlFlowNode* kernel = nullptr;
    const auto& tree = manager.get<analysis::LoopAnalysis>().loop_tree();
    for (LoopNode* parent = tree.at(&loop); parent != nullptr; parent = tree.at(parent)) {
        if (parent->element_type() == ElementType_Map && !is_sequential(*static_cast<scf::Map*>(parent))) {
            // Overwritten on the way up without stopping, so the outermost map that is not
            // sequential ends up as the kernel. Inner parallel maps are thus climbed through like
            // other levels.
            kernel = parent;
        }
    }
    if (kernel == nullptr) {
        return false;
    }
    // Containers owned by the kernel are left out of the conflict tests; only those that reach
    // beyond it count.
    const std::unordered_set<std::string>& kernel_locals =
        manager.get<analysis::ArgumentsAnalysis>().locals(manager, *kernel);
    auto& users = manager.get<analysis::Users>();
    const std::unordered_set<std::string> loop_writes =
        gpu_containers_used(analysis::UsersView(users, loop), /*reads=*/false);
    // Each round handles one sequence and then moves to the node that holds it. The climb ends on
    // reaching the kernel, so siblings of the kernel itself are not examined.
    for (scf::ControlFlowNode* node = &loop; node != kernel;) {
        auto* sequence = dynamic_cast<scf::Sequence*>(node->get_parent());
        if (sequence == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            scf::ControlFlowNode& sibling = sequence->at(i);
            // The node climbed from is excluded, as it contains the loop. The write set remains
            // that of the original loop at each level; what the siblings on the way do is judged
            // when their sequence is visited.
            if (&sibling != node && sibling_conflicts(users, sibling, loop_writes, kernel_locals)) {
                return true;
            }
        }
        // The parent of a sequence is the loop or branch owning it, which becomes the node whose
        // siblings are examined next.
        node = sequence->get_parent();
        if (node == nullptr) {
            return false;
        }
    }
    return false;
}

// The template bodies live in this source file, so other sources can link only against the
// instances made here. A new schedule tag needs its own line below, and a new public template
// needs an entry in this macro.
#define KREL_GPU_NEST_INSTANCES(TAG)                                                                         \
    template bool is_outermost_gpu_map<TAG>(scf::Map&, analysis::AnalysisManager&);                          \
    template std::vector<scf::Map*> get_gpu_maps<TAG>(scf::Map&, analysis::AnalysisManager&, GPUDimension);  \
    template symbolic::SymbolSet get_gpu_indvars<TAG>(scf::Map&, analysis::AnalysisManager&, GPUDimension);  \
    template symbolic::Expression find_nested_gpu_iterations<TAG>(scf::Map&, analysis::AnalysisManager&,     \
                                                                  GPUDimension);                             \
    template symbolic::Expression find_nested_gpu_blocksize<TAG>(scf::Map&, analysis::AnalysisManager&,      \
                                                                 GPUDimension);

KREL_GPU_NEST_INSTANCES(cuda::ScheduleType_CUDA)
KREL_GPU_NEST_INSTANCES(rocm::ScheduleType_ROCM)

#undef KREL_GPU_NEST_INSTANCES

}  // namespace krel::gpu
