// The test harness of the loop transformations. A corpus puts many independent loop nests into one
// function, so that a whole table of cases is compiled twice (untouched and rewritten) instead of once
// per case; every nest has its own slot of the output array and reads the shared input, so nests cannot
// see each other. Besides the corpus: an enumerator of small nests whose maps are truly independent,
// reverse_maps (a normal-form map then runs backwards, so a loop wrongly made a map, or wrongly treated
// as independent, gives a wrong number even when run sequentially), and the replay check (a description
// written before apply and rebuilt on a clone must give the same function).
//
// The corpus function: void corpus(int64 n, int64 m, double* x, double* res), x holding kCorpusInput
// values, res kCorpusSlot values per nest (not "out": tasklets name their output connector so). Nest k is
// child k of the root, a sequence of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/simplification.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/access_trace.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::testing::loop_nests {

namespace scf = structured_control_flow;
namespace sym = symbolic;

inline constexpr long kCorpusSlot = 64;
inline constexpr long kCorpusInput = 256;
// The sizes the runs use stay at or below this, so that indices of the nests stay inside their slot.
inline constexpr long kLargestSize = 5;

inline const types::Scalar kCorpusIndex(types::PrimitiveType::Int64);
inline const types::Scalar kCorpusReal(types::PrimitiveType::Double);
inline const types::Pointer kCorpusRealPointer(kCorpusReal);

// Where a nest builds: its names start with prefix, its slot of res starts at base.
struct NestContext {
    std::string prefix;
    long base;

    // The nest's own name for a container.
    std::string name(const std::string& local) const { return prefix + local; }
    // An index of res inside the slot: base + (index).
    std::string out(const std::string& index) const { return std::to_string(base) + " + (" + index + ")"; }
};

using NestBuilder = std::function<void(builder::StructuredKRELBuilder&, scf::Sequence&, const NestContext&)>;

struct LoopNest {
    std::string name;
    NestBuilder build;
};

inline sym::Condition corpus_condition(const std::string& text) {
    const sym::Expression parsed = sym::parse(text);
    if (!symcore::is_a_sub<symcore::Boolean>(*parsed)) {
        throw std::invalid_argument(text + " is no condition");
    }
    return symcore::rcp_static_cast<const symcore::Boolean>(parsed);
}

// An int64 local of the function, declared on first use.
inline std::string index_local(builder::StructuredKRELBuilder& b, const std::string& name) {
    if (!b.subject().exists(name)) {
        b.add_container(name, kCorpusIndex);
    }
    return name;
}
inline std::string real_local(builder::StructuredKRELBuilder& b, const std::string& name) {
    if (!b.subject().exists(name)) {
        b.add_container(name, kCorpusReal);
    }
    return name;
}

enum class LoopKind { for_loop, map };

// A loop over var (declared here) with the header given as text; a map has the sequential schedule.
inline scf::StructuredLoop& add_loop(builder::StructuredKRELBuilder& b, scf::Sequence& parent, LoopKind kind,
                                     const std::string& var, const std::string& init,
                                     const std::string& condition, const std::string& update) {
    index_local(b, var);
    if (kind == LoopKind::map) {
        return b.add_map(parent, sym::symbol(var), corpus_condition(condition), sym::parse(init),
                         sym::parse(update), scf::ScheduleType_Sequential::create());
    }
    return b.add_for(parent, sym::symbol(var), corpus_condition(condition), sym::parse(init),
                     sym::parse(update));
}

// if (condition) break; at the end of the sequence.
inline void break_if(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& condition) {
    b.add_break(b.add_case(b.add_if_else(parent), corpus_condition(condition)));
}

// res[base + index] = the scalar (an index variable is converted to double), at the end of the sequence.
inline void store_scalar(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest,
                         const std::string& index, const std::string& scalar) {
    add_computation(b, parent, data_flow::TaskletCode::assign, "res", nest.out(index), {{scalar, ""}});
}

// The function holding every nest, named `name` (the library's name too). The nests take the names and
// slots of the corpus positions from `first` on, so that one nest can be built alone as it is in a corpus.
inline std::unique_ptr<StructuredKREL>
build_corpus(const std::string& name, const std::vector<LoopNest>& nests, std::size_t first = 0) {
    builder::StructuredKRELBuilder b(name, FunctionType_CPU);
    b.add_container("n", kCorpusIndex, true);
    b.add_container("m", kCorpusIndex, true);
    b.add_container("x", kCorpusRealPointer, true);
    b.add_container("res", kCorpusRealPointer, true);
    for (std::size_t k = 0; k < nests.size(); ++k) {
        scf::Sequence& sequence = b.add_sequence(b.subject().root());
        const std::size_t position = first + k;
        nests[k].build(
            b, sequence,
            NestContext{"q" + std::to_string(position) + "_", static_cast<long>(position) * kCorpusSlot});
    }
    b.subject().validate();
    return b.move();
}

// The loops below the node (the node included), outer before inner: collected before a rewrite adds
// nodes, in program order.
inline std::vector<scf::StructuredLoop*> loops_in(scf::ControlFlowNode& node) {
    std::vector<scf::StructuredLoop*> loops;
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& current) {
        switch (current.element_type()) {
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            loops.push_back(&static_cast<scf::StructuredLoop&>(current));
            break;
        default:
            break;
        }
        analysis::for_each_child(current, walk);
    };
    walk(node);
    return loops;
}

// Every map in normal form (init 0, step 1, bound B) is made to run from B - 1 down to 0; returns how
// many. The iterations stay the same set, so only a map whose iterations are not independent changes
// what the function computes.
inline int reverse_maps(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager) {
    int reversed = 0;
    for (scf::StructuredLoop* loop : loops_in(b.subject().root())) {
        if (loop->element_type() != ElementType_Map || !loop->is_loop_normal_form()) {
            continue;
        }
        const sym::Symbol i = loop->indvar();
        const sym::Expression last =
            sym::simplify(sym::expand(sym::sub(loop->canonical_bound(), sym::one())));
        b.update_loop(*loop, i, sym::Lt(sym::integer(-1), i), last, sym::sub(i, sym::one()));
        ++reversed;
    }
    if (reversed > 0) {
        manager.invalidate_all();
    }
    return reversed;
}

// The maps of the function whose iterations touch a common element (container and evaluated subset) with
// at least one write among them, traced by the reference interpreter for the symbol values given.
inline std::set<const scf::StructuredLoop*> dependent_maps(const StructuredKREL& function,
                                                           const symcore::SymbolValues& values) {
    AccessTracer tracer;
    StructuredInterpreter(function, &tracer).run(values);
    // Per map and element: the iterations that read it and those that write it.
    struct Uses {
        std::set<std::size_t> reads, writes;
    };
    std::map<const scf::StructuredLoop*, std::map<std::pair<std::string, std::string>, Uses>> by_map;
    for (const TracedAccess& access : tracer.accesses) {
        std::string subset;
        for (const mpz_class& index : access.subset) {
            subset += index.get_str() + ",";
        }
        for (const auto& [loop, serial] : access.iterations) {
            if (loop->element_type() != ElementType_Map) {
                continue;
            }
            Uses& uses = by_map[loop][{access.container, subset}];
            (access.kind == TracedAccess::Read ? uses.reads : uses.writes).insert(serial);
        }
    }
    std::set<const scf::StructuredLoop*> dependent;
    for (const auto& [loop, elements] : by_map) {
        for (const auto& [element, uses] : elements) {
            std::set<std::size_t> touching = uses.reads;
            touching.insert(uses.writes.begin(), uses.writes.end());
            if (!uses.writes.empty() && touching.size() > 1) {
                dependent.insert(loop);
            }
        }
    }
    return dependent;
}

// Small nests for every loop transformation to be tried on: an outer For or Map over i, optionally an inner
// For or Map over j (its bound one of n and i + 1), one statement res[i + a] = res[i + b] + x[i] with
// offsets a, b in {-1, 0, 1}, or two statements through a scalar temporary or a fixed-index temporary
// (res[base + 62]), and for a For a break when i reaches m. Nests with a map whose iterations are not
// independent (traced for several sizes) are left out.
std::vector<LoopNest> enumerate_small_nests();

namespace detail {

struct SmallNest {
    LoopKind outer;
    int inner;  // 0: none, 1: For to n, 2: Map to n, 3: For to i + 1
    int write_offset;
    int read_offset;
    int temporary;  // 0: none, 1: scalar, 2: fixed index
    bool with_break;

    std::string name() const {
        static const char* inners[] = {"", " > for j < n", " > map j < n", " > for j <= i"};
        static const char* temporaries[] = {"", " via scalar", " via res[62]"};
        return std::string(outer == LoopKind::map ? "map i" : "for i") + inners[inner] + " | res[" +
               std::to_string(write_offset) + "] = res[" + std::to_string(read_offset) + "] + x" +
               temporaries[temporary] + (with_break ? " | break at m" : "");
    }

    void build(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) const {
        const std::string i = nest.name("i");
        scf::StructuredLoop& outer_loop = add_loop(b, parent, outer, i, "0", i + " < n", i + " + 1");
        scf::Sequence* body = &outer_loop.root();
        // Offsets move by one so that res stays at or above base; an inner loop spreads rows by 8.
        std::string position = i + " + 1";
        std::string input = i;
        if (inner != 0) {
            const std::string j = nest.name("j");
            const std::string bound = inner == 3 ? j + " < " + i + " + 1" : j + " < n";
            body = &add_loop(b, *body, inner == 2 ? LoopKind::map : LoopKind::for_loop, j, "0", bound,
                             j + " + 1")
                        .root();
            position = "8*" + i + " + " + j + " + 1";
            input = i + " + 8*" + j;
        }
        const std::string written = position + " + " + std::to_string(write_offset);
        const std::string read = position + " + " + std::to_string(read_offset);
        if (temporary == 0) {
            add_computation(b, *body, data_flow::TaskletCode::fp_add, "res", nest.out(written),
                            {{"res", nest.out(read)}, {"x", input}});
        } else {
            const std::string t = temporary == 1 ? real_local(b, nest.name("t")) : "res";
            const std::string t_index = temporary == 1 ? "" : nest.out("62");
            add_computation(b, *body, data_flow::TaskletCode::fp_mul, t, t_index,
                            {{"x", input}, {"x", input}});
            add_computation(b, *body, data_flow::TaskletCode::fp_add, "res", nest.out(written),
                            {{"res", nest.out(read)}, {t, t_index}});
        }
        if (with_break) {
            break_if(b, outer_loop.root(), i + " == m");
        }
    }
};

}  // namespace detail

inline std::vector<LoopNest> enumerate_small_nests() {
    std::vector<LoopNest> nests;
    for (const LoopKind outer : {LoopKind::for_loop, LoopKind::map}) {
        for (int inner = 0; inner <= 3; ++inner) {
            for (int write_offset = -1; write_offset <= 1; ++write_offset) {
                for (int read_offset = -1; read_offset <= 1; ++read_offset) {
                    for (int temporary = 0; temporary <= 2; ++temporary) {
                        for (const bool with_break : {false, true}) {
                            if (with_break && outer == LoopKind::map) {
                                continue;
                            }
                            const detail::SmallNest shape{outer,       inner,     write_offset,
                                                          read_offset, temporary, with_break};
                            LoopNest nest{shape.name(),
                                          [shape](builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                                                  const NestContext& context) {
                                              shape.build(b, parent, context);
                                          }};
                            bool independent = true;
                            const auto alone = build_corpus("traced", {nest});
                            for (const long size : {2L, kLargestSize}) {
                                independent =
                                    independent && dependent_maps(*alone, {{"n", size}, {"m", 1}}).empty();
                            }
                            if (independent) {
                                nests.push_back(std::move(nest));
                            }
                        }
                    }
                }
            }
        }
    }
    return nests;
}

// The function's JSON as one line.
inline std::string corpus_json(const StructuredKREL& function) {
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

// The replay check: the transformation's description is written before apply, rebuilt with T::from_json on
// a clone, and both are tried; "" when both answered alike and the two functions have the same JSON after,
// else what differs.
template <class T>
std::string replay_difference(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                              T& transformation) {
    nlohmann::json description;
    transformation.to_json(description);
    std::unique_ptr<StructuredKREL> clone = b.subject().clone();
    builder::StructuredKRELBuilder clone_builder(*clone);
    analysis::AnalysisManager clone_manager(*clone);
    T replayed = T::from_json(clone_builder, description);
    const bool applied = transformation.try_apply(b, manager);
    if (replayed.try_apply(clone_builder, clone_manager) != applied) {
        return "the replayed transformation answered otherwise";
    }
    if (corpus_json(b.subject()) != corpus_json(*clone)) {
        return "the replayed transformation gave another function";
    }
    return "";
}

}  // namespace krel::testing::loop_nests
