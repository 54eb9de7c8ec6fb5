// Map nests of the shapes a front end hands over, for the checks of what offloading them copies: drawn from
// a seed (1 to 3 nests over 1 to 8 arrays of double, float and int32; maps that start at 0 or 1, end one
// early, step by 2 or count down; offset, reversed, strided and transposed indices; a For loop inside;
// a statement between the map levels), and a fixed list of reproducers of known faults. Every program is
// one case of a function
//
//     shapes(int64 which, int64 n, int64 m, int64 k, double* D0..D7, float* F0..F7, int32* I0..I7)
//
// case `which` running program `which`, so that all of them are generated and compiled once. Each map
// writes every element it writes from one iteration only (no two iterations meet), so the nests are
// sound maps for every size, 0 included; every index is at least 0 for every size.
//
// Draws take the low bits of a 64-bit Mersenne twister (specified by the standard): the same seed gives
// the same program everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::testing::map_nest_shapes {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;

enum class Element { f64, f32, i32 };
inline constexpr std::size_t kPerKind = 8;
inline constexpr std::array<const char*, 3> kPools = {"D", "F", "I"};
inline constexpr std::array<const char*, 3> kSizes = {"n", "m", "k"};

inline const types::Scalar kIndex(types::PrimitiveType::Int64);
inline const types::Scalar& element_type(Element kind) {
    static const types::Scalar f64(types::PrimitiveType::Double);
    static const types::Scalar f32(types::PrimitiveType::Float);
    static const types::Scalar i32(types::PrimitiveType::Int32);
    return kind == Element::f64 ? f64 : kind == Element::f32 ? f32 : i32;
}

inline std::string array_name(Element kind, std::size_t slot) {
    return kPools[static_cast<std::size_t>(kind)] + std::to_string(slot);
}

// The size tuples (n, m, k) every program runs with on the emulation: 0 and 1 in each dimension, extents
// on either side of a warp (31 threads, 33) and one of several blocks of either runtime (65).
inline const std::vector<std::array<std::int64_t, 3>>& size_tuples() {
    static const std::vector<std::array<std::int64_t, 3>> tuples = {
        {0, 3, 2}, {1, 1, 1}, {3, 0, 2}, {4, 2, 0}, {33, 31, 3}, {65, 2, 1},
    };
    return tuples;
}

// A map or For header as the Python builder takes it (begin_map(var, start, end, step)): start, the
// exclusive end, a constant step; a negative step counts down while var > end.
struct Range {
    std::string start;
    std::string end;
    long step;
};

// Ranges over an extent N whose every index lies in [0, N - 1].
inline Range range_family(std::size_t family, const std::string& N) {
    switch (family % 6) {
    case 0:
        return {"0", N, 1};
    case 1:
        return {"1", N, 1};
    case 2:
        return {"0", N + " - 1", 1};
    case 3:
        return {"1", N, 2};
    case 4:
        return {"0", N, 3};
    default:
        return {N + " - 1", "-1", -1};
    }
}

inline std::string range_text(const Range& r) {
    return "[" + r.start + ", " + r.end + ", " + std::to_string(r.step) + ")";
}

inline sym::Condition header_condition(const std::string& var, const Range& r) {
    return r.step > 0 ? sym::Lt(sym::symbol(var), sym::parse(r.end))
                      : sym::Gt(sym::symbol(var), sym::parse(r.end));
}

inline scf::Sequence& add_map(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                              const std::string& var, const Range& r) {
    return b
        .add_map(parent, sym::symbol(var), header_condition(var, r), sym::parse(r.start),
                 sym::add(sym::symbol(var), sym::integer(r.step)), scf::ScheduleType_Sequential::create())
        .root();
}

inline scf::Sequence& add_for(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                              const std::string& var, const Range& r) {
    return b
        .add_for(parent, sym::symbol(var), header_condition(var, r), sym::parse(r.start),
                 sym::add(sym::symbol(var), sym::integer(r.step)))
        .root();
}

inline sym::Condition parsed_condition(const std::string& text) {
    return symcore::rcp_static_cast<const symcore::Boolean>(sym::parse(text));
}

// The sequence of a new branch at the end of `parent`, taken where `condition` holds.
inline scf::Sequence& add_branch(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                                 const std::string& condition) {
    return b.add_case(b.add_if_else(parent), parsed_condition(condition));
}

// out[out_index] = code(inputs); an input with an empty container is the literal in its index field.
struct Statement {
    Element kind;
    TaskletCode code;
    std::string out;
    std::string out_index;
    std::vector<std::pair<std::string, std::string>> inputs;
};

inline void add_statement(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const Statement& s) {
    scf::Block& block = b.add_block(parent);
    const std::vector<std::string> connectors = numbered_inputs(s.inputs.size());
    data_flow::Tasklet& tasklet = b.add_tasklet(block, s.code, "out", connectors);
    for (std::size_t k = 0; k < s.inputs.size(); ++k) {
        const auto& [container, index] = s.inputs[k];
        if (container.empty()) {
            b.add_computational_memlet(block, b.add_constant(block, index, element_type(s.kind)), tasklet,
                                       connectors[k], {});
        } else {
            b.add_computational_memlet(block, b.add_access(block, container), tasklet, connectors[k],
                                       single_index(index));
        }
    }
    b.add_computational_memlet(block, tasklet, "out", b.add_access(block, s.out), single_index(s.out_index));
}

inline std::string statement_text(const Statement& s) {
    const bool product = s.code == TaskletCode::fp_mul || s.code == TaskletCode::int_mul;
    const bool fma = s.code == TaskletCode::fp_fma;
    const bool maximum = s.code == TaskletCode::int_smax;
    const bool difference = s.code == TaskletCode::fp_sub;
    std::string text = s.out + "[" + s.out_index + "] = " + (maximum ? "max(" : "");
    for (std::size_t k = 0; k < s.inputs.size(); ++k) {
        const auto& [container, index] = s.inputs[k];
        text += (k == 0                       ? ""
                 : maximum                    ? ", "
                 : product || (fma && k == 1) ? " * "
                 : difference                 ? " - "
                                              : " + ") +
                (container.empty() ? index : container + "[" + index + "]");
    }
    return text + (maximum ? ")" : "");
}

// The function's signature, with the int64 locals of every program.
inline void declare_shapes_function(builder::StructuredKRELBuilder& b) {
    b.add_container("which", kIndex, true);
    for (const char* size : kSizes) {
        b.add_container(size, kIndex, true);
    }
    for (Element kind : {Element::f64, Element::f32, Element::i32}) {
        for (std::size_t slot = 0; slot < kPerKind; ++slot) {
            b.add_container(array_name(kind, slot), types::Pointer(element_type(kind)), true);
        }
    }
}

// Draws one program into `body` under the names of `tag` and describes it, a line per nest.
class ShapeDraw {
public:
    ShapeDraw(builder::StructuredKRELBuilder& b, std::uint64_t seed, const std::string& tag)
        : b_(b), random_(seed), tag_(tag) {}

    std::string draw(scf::Sequence& body) {
        const std::size_t nests = 1 + pick(3);
        budget_ = 1 + pick(8);
        for (std::size_t nest = 0; nest < nests; ++nest) {
            draw_nest(body, nest);
        }
        return description_;
    }

private:
    std::size_t pick(std::size_t count) { return static_cast<std::size_t>(random_() % count); }

    std::string local(const std::string& name) {
        const std::string full = name + "_" + tag_;
        if (!b_.subject().exists(full)) {
            b_.add_container(full, kIndex);
        }
        return full;
    }

    // An array of the kind, not written in this nest; a new one while the budget of arrays lasts.
    std::string array(Element kind, const std::set<std::string>& avoid) {
        std::vector<std::string> known;
        for (const std::string& name : used_) {
            if (name[0] == kPools[static_cast<std::size_t>(kind)][0] && avoid.count(name) == 0) {
                known.push_back(name);
            }
        }
        if (!known.empty() && (used_.size() >= budget_ || pick(2) == 0)) {
            return known[pick(known.size())];
        }
        for (std::size_t slot = 0; slot < kPerKind; ++slot) {
            const std::string name = array_name(kind, slot);
            if (used_.count(name) == 0) {
                used_.insert(name);
                return name;
            }
        }
        throw std::logic_error("map_nest_shapes: the pool of " + array_name(kind, 0) + " is used up");
    }

    // An index of level `var` over extent N whose values lie in [0, N - 1] (reversed or not).
    std::string level(const std::string& var, const std::string& N) {
        return pick(3) == 0 ? "(" + N + " - 1 - " + var + ")" : var;
    }

    // A written index over the map levels (var, extent) outermost first: one element per iteration.
    std::string written_index(const std::vector<std::pair<std::string, std::string>>& levels) {
        const std::string offset = std::to_string(pick(3));
        if (levels.size() == 1) {
            const std::string g = level(levels[0].first, levels[0].second);
            return (pick(4) == 0 ? "2*" + g : g) + " + " + offset;
        }
        // The offset goes onto the row, so that the index still splits into a row and a column.
        const std::string g = level(levels[0].first, levels[0].second);
        const std::string h = level(levels[1].first, levels[1].second);
        switch (pick(3)) {
        case 0:
            return "(" + g + " + " + offset + ")*" + levels[1].second + " + " + h;
        case 1:
            return h + "*" + levels[0].second + " + " + g;
        default:
            return g + "*2*" + levels[1].second + " + " + h;
        }
    }

    // An index of `array` over the levels (and the For's variable, when there is one): 1-D over one of
    // them, or a row and a column in one of three layouts. Every read of an array in one nest keeps the
    // form of its first, so that the layout analysis, which splits the accesses of an array in a map only
    // when they share their inner extents, can size the nest; the first read of the nest may take any.
    std::string read_index(const std::string& array,
                           const std::vector<std::pair<std::string, std::string>>& levels,
                           const std::pair<std::string, std::string>* loop) {
        std::vector<std::pair<std::string, std::string>> all = levels;
        if (loop != nullptr) {
            all.push_back(*loop);
        }
        const std::size_t form = forms_.try_emplace(array, all.size() == 1 ? 0 : pick(4)).first->second;
        const std::string offset = std::to_string(pick(3));
        if (form == 0) {
            const auto& [var, N] = all[pick(all.size())];
            return level(var, N) + " + " + offset;
        }
        const auto& outer = all.front();
        const auto& inner = all.back();
        const std::string g = level(outer.first, outer.second);
        const std::string h = level(inner.first, inner.second);
        switch (form) {
        case 1:
            return "(" + g + " + " + offset + ")*" + inner.second + " + " + h;
        case 2:
            return h + "*" + outer.second + " + " + g;
        default:
            return g + "*2*" + inner.second + " + " + h;
        }
    }

    Statement statement(Element kind, const std::string& out, const std::string& out_index,
                        const std::vector<std::pair<std::string, std::string>>& levels,
                        const std::pair<std::string, std::string>* loop,
                        const std::set<std::string>& written) {
        const bool integer = kind == Element::i32;
        const TaskletCode add = integer ? TaskletCode::int_add : TaskletCode::fp_add;
        const TaskletCode mul = integer ? TaskletCode::int_mul : TaskletCode::fp_mul;
        const std::string source = array(kind, written);
        if (loop != nullptr) {
            // A sum over the For: the element is read back where it is written.
            return {
                kind, add, out, out_index, {{out, out_index}, {source, read_index(source, levels, loop)}}};
        }
        switch (pick(3)) {
        case 0:
            return {kind,
                    add,
                    out,
                    out_index,
                    {{source, read_index(source, levels, nullptr)}, {"", integer ? "1" : "1.5"}}};
        case 1: {
            const std::string second = array(kind, written);
            return {kind,
                    mul,
                    out,
                    out_index,
                    {{source, read_index(source, levels, nullptr)},
                     {second, read_index(second, levels, nullptr)}}};
        }
        default:
            return {
                kind, add, out, out_index, {{out, out_index}, {source, read_index(source, levels, nullptr)}}};
        }
    }

    Element kind() { return static_cast<Element>(pick(3)); }

    // The arrays a nest writes are drawn first: no statement of the nest may read one of them (another
    // iteration may be writing it), except its own output at the element it writes.
    void draw_nest(scf::Sequence& body, std::size_t nest) {
        forms_.clear();
        const std::string i = local("i" + std::to_string(nest));
        const std::string N = kSizes[pick(3)];
        const Range outer = range_family(pick(6), N);
        const bool two_levels = pick(2) == 0;
        const bool imperfect = two_levels && pick(3) == 0;
        const bool with_loop = pick(3) == 0;
        std::vector<std::pair<Element, std::string>> outputs(static_cast<std::size_t>(imperfect) + 1 +
                                                             pick(2));
        std::set<std::string> written;
        for (auto& [k, out] : outputs) {
            k = kind();
            out = array(k, written);
            written.insert(out);
        }

        std::string text = "map " + i + " " + range_text(outer);
        scf::Sequence* inside = &add_map(b_, body, i, outer);
        std::vector<std::pair<std::string, std::string>> levels = {{i, N}};
        std::size_t next = 0;
        if (imperfect) {
            const Statement s = statement(outputs[0].first, outputs[0].second, written_index(levels), levels,
                                          nullptr, written);
            add_statement(b_, *inside, s);
            text += ": " + statement_text(s) + ";";
            next = 1;
        }
        if (two_levels) {
            const std::string j = local("j" + std::to_string(nest));
            const std::string M = kSizes[pick(3)];
            const Range inner = range_family(pick(6), M);
            inside = &add_map(b_, *inside, j, inner);
            levels.emplace_back(j, M);
            text += " map " + j + " " + range_text(inner);
        }
        std::pair<std::string, std::string> loop;
        if (with_loop) {
            loop = {local("l" + std::to_string(nest)), pick(2) == 0 ? "k" : "3"};
            inside = &add_for(b_, *inside, loop.first, {"0", loop.second, 1});
            text += " for " + loop.first + " [0, " + loop.second + ")";
        }
        for (std::size_t s = next; s < outputs.size(); ++s) {
            const Statement st = statement(outputs[s].first, outputs[s].second, written_index(levels), levels,
                                           with_loop ? &loop : nullptr, written);
            add_statement(b_, *inside, st);
            text += (s == next ? ": " : "; ") + statement_text(st);
        }
        description_ += text + "\n";
    }

    builder::StructuredKRELBuilder& b_;
    std::mt19937_64 random_;
    std::string tag_;
    std::size_t budget_ = 1;
    std::set<std::string> used_;
    // The read form of every array read in the nest being drawn.
    std::map<std::string, std::size_t> forms_;
    std::string description_;
};

// ---- The function ----

struct ShapeCase {
    std::string name;
    // What the case computes, a line per nest.
    std::string description;
    // The size tuples it runs with: size_tuples() and its own.
    std::vector<std::array<std::int64_t, 3>> sizes = size_tuples();
};

struct Reproducer {
    const char* name;
    std::function<std::string(builder::StructuredKRELBuilder&, scf::Sequence&, const std::string& tag)> build;
    // Sizes it runs with besides size_tuples().
    std::vector<std::array<std::int64_t, 3>> more_sizes = {};
};

// Programs that once were offloaded with copies of the wrong size, or collapsed into the wrong loop.
inline const std::vector<Reproducer>& reproducers() {
    const auto one = [](Element kind, const std::string& out, const std::string& out_index, TaskletCode code,
                        std::vector<std::pair<std::string, std::string>> inputs) {
        return Statement{kind, code, out, out_index, std::move(inputs)};
    };
    const auto index = [](builder::StructuredKRELBuilder& b, const std::string& name) {
        if (!b.subject().exists(name)) {
            b.add_container(name, kIndex);
        }
        return name;
    };
    // map i < n: acc = 0; for (or reduce) `l` < m: acc = acc + D0[i*m + l]; map j < m: D1[i*m + j] =
    // D0[i*m + j] - acc. `l` may be the map's own variable (j_<tag>).
    const auto row_less_its_sum = [=](builder::StructuredKRELBuilder& b, scf::Sequence& body,
                                      const std::string& tag, const std::string& sum_var, bool reduce) {
        const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag), l = index(b, sum_var);
        const std::string acc = "acc_" + tag;
        if (!b.subject().exists(acc)) {
            b.add_container(acc, element_type(Element::f64));
        }
        scf::Sequence& row = add_map(b, body, i, {"0", "n", 1});
        const Statement zero = one(Element::f64, acc, "", TaskletCode::assign, {{"", "0"}});
        add_statement(b, row, zero);
        scf::Sequence* sum = nullptr;
        if (reduce) {
            sum = &b.add_reduce(row, sym::symbol(l), sym::Lt(sym::symbol(l), sym::symbol("m")), sym::zero(),
                                sym::add(sym::symbol(l), sym::one()), {{scf::ReductionOperation_Add, acc}},
                                scf::ScheduleType_Sequential::create())
                       .root();
        } else {
            sum = &add_for(b, row, l, {"0", "m", 1});
        }
        const Statement step =
            one(Element::f64, acc, "", TaskletCode::fp_add, {{acc, ""}, {"D0", i + "*m + " + l}});
        add_statement(b, *sum, step);
        const Statement less = one(Element::f64, "D1", i + "*m + " + j, TaskletCode::fp_sub,
                                   {{"D0", i + "*m + " + j}, {acc, ""}});
        add_statement(b, add_map(b, row, j, {"0", "m", 1}), less);
        return "map " + i + " [0, n): " + statement_text(zero) + "; " + (reduce ? "reduce " : "for ") + l +
               " [0, m): " + statement_text(step) + "; map " + j + " [0, m): " + statement_text(less);
    };
    static const std::vector<Reproducer> list = {
        {"an empty range (n = 1 gives no row)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& inner = add_map(b, add_map(b, body, i, {"0", "n - 1", 1}), j, {"0", "m", 1});
             const Statement s = one(Element::f64, "D1", i + "*m + " + j, TaskletCode::fp_add,
                                     {{"D0", i + "*m + " + j}, {"", "1.5"}});
             add_statement(b, inner, s);
             return "map " + i + " [0, n - 1) map " + j + " [0, m): " + statement_text(s);
         }},
        {"a step of 2 over an odd extent and over n = 1",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             const Statement s = one(Element::f64, "D1", i, TaskletCode::fp_mul, {{"D0", i}, {"D0", i}});
             add_statement(b, add_map(b, body, i, {"1", "n", 2}), s);
             return "map " + i + " [1, n, 2): " + statement_text(s);
         }},
        {"a reversed row index with 0 rows",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             const std::string at = "(n - 1 - " + i + ")*m + " + j;
             scf::Sequence& inner = add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", "m", 1});
             const Statement s = one(Element::f32, "F1", at, TaskletCode::fp_add, {{"F0", at}, {"", "1.5"}});
             add_statement(b, inner, s);
             return "map " + i + " [0, n) map " + j + " [0, m): " + statement_text(s);
         }},
        {"a map that counts down",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             const Statement s = one(Element::i32, "I1", i, TaskletCode::int_add, {{"I0", i}, {"", "1"}});
             add_statement(b, add_map(b, body, i, {"n - 1", "-1", -1}), s);
             return "map " + i + " [n - 1, -1, -1): " + statement_text(s);
         }},
        {"an imperfect nest whose inner map is empty for m = 1",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& outer = add_map(b, body, i, {"0", "n", 1});
             const Statement first =
                 one(Element::f64, "D1", i, TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             add_statement(b, outer, first);
             const Statement second =
                 one(Element::f64, "D2", i + "*m + " + j, TaskletCode::fp_mul, {{"D0", i}, {"D0", i}});
             add_statement(b, add_map(b, outer, j, {"1", "m", 1}), second);
             return "map " + i + " [0, n): " + statement_text(first) + "; map " + j +
                    " [1, m): " + statement_text(second);
         }},
        {"an imperfect nest whose outer statement adds to its element",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& outer = add_map(b, body, i, {"0", "n", 1});
             const Statement first = one(Element::f32, "F1", i, TaskletCode::fp_add, {{"F1", i}, {"F0", i}});
             add_statement(b, outer, first);
             const Statement second = one(Element::f32, "F2", "(" + i + " + 1)*m + " + j, TaskletCode::fp_mul,
                                          {{"F0", i}, {"F0", j}});
             add_statement(b, add_map(b, outer, j, {"0", "m", 1}), second);
             return "map " + i + " [0, n): " + statement_text(first) + "; map " + j +
                    " [0, m): " + statement_text(second);
         }},
        {"a For whose condition bounds no index (l*l < n)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), l = index(b, "l_" + tag);
             scf::Sequence& outer = add_map(b, body, i, {"0", "n", 1});
             scf::Sequence& loop =
                 b.add_for(outer, sym::symbol(l), sym::Lt(sym::parse(l + "*" + l), sym::symbol("n")),
                           sym::zero(), sym::add(sym::symbol(l), sym::one()))
                     .root();
             const Statement s = one(Element::f64, "D1", i, TaskletCode::fp_add, {{"D1", i}, {"D0", l}});
             add_statement(b, loop, s);
             return "map " + i + " [0, n) for " + l + " while " + l + "*" + l + " < n: " + statement_text(s);
         }},
        {"a row reduction: a For sums row i of D0 into D1[i]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), l = index(b, "l_" + tag);
             scf::Sequence& row = add_for(b, add_map(b, body, i, {"0", "n", 1}), l, {"0", "m", 1});
             const Statement s =
                 one(Element::f64, "D1", i, TaskletCode::fp_add, {{"D1", i}, {"D0", i + "*m + " + l}});
             add_statement(b, row, s);
             return "map " + i + " [0, n) for " + l + " [0, m): " + statement_text(s);
         }},
        // Row i less its sum: the sum reaches every element of the row, which the inner map's threads read.
        {"a row less its sum: acc = 0; for j < m: acc += D0[i*m + j]; map j < m: D1[i*m + j] = D0 - acc, "
         "one name for both loops",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return row_less_its_sum(b, body, tag, "j_" + tag, false);
         }},
        {"a row less its sum: acc = 0; for l < m: acc += D0[i*m + l]; map j < m: D1[i*m + j] = D0 - acc",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return row_less_its_sum(b, body, tag, "l_" + tag, false);
         }},
        {"a row less its sum: acc = 0; reduce l < m into acc; map j < m: D1[i*m + j] = D0 - acc",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return row_less_its_sum(b, body, tag, "l_" + tag, true);
         }},
        // The clean-ups before the schedule remove the outer map, which runs once.
        {"a nest whose outer map runs once: map a < 1, map b < m: D1[a*m + b] = D0[b] + 1.5",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string a = index(b, "a_" + tag), j = index(b, "j_" + tag);
             const Statement s =
                 one(Element::f64, "D1", a + "*m + " + j, TaskletCode::fp_add, {{"D0", j}, {"", "1.5"}});
             add_statement(b, add_map(b, add_map(b, body, a, {"0", "1", 1}), j, {"0", "m", 1}), s);
             return "map " + a + " [0, 1) map " + j + " [0, m): " + statement_text(s);
         }},
        // A branch stops the accesses before the loop's end: the copies end where the branch does.
        {"a branch on i < 3 writing D1[i + 5], 8 elements for n >= 3",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             const Statement s =
                 one(Element::f64, "D1", i + " + 5", TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             add_statement(b, add_branch(b, add_map(b, body, i, {"0", "n", 1}), i + " < 3"), s);
             return "map " + i + " [0, n): if " + i + " < 3: " + statement_text(s);
         }},
        // The sizes take a condition on a value the map computes to hold in every iteration (here it does):
        // the branch's bound on i must still narrow the copy.
        {"a branch on i < 3 and on a value the map computes (t := i + 1; t > 0) writing D1[i + 5]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), t = index(b, "t_" + tag);
             scf::Sequence& map = add_map(b, body, i, {"0", "n", 1});
             b.add_assignments(map, {{sym::symbol(t), sym::parse(i + " + 1")}});
             const Statement s =
                 one(Element::f64, "D1", i + " + 5", TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             add_statement(b, add_branch(b, map, i + " < 3 && " + t + " > 0"), s);
             return "map " + i + " [0, n): " + t + " := " + i + " + 1; if " + i + " < 3 && " + t +
                    " > 0: " + statement_text(s);
         }},
        {"the boundary branch i < k writing F1[i], k elements, and its else F2[i - k]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             scf::Sequence& map = add_map(b, body, i, {"0", "n", 1});
             scf::IfElse& branch = b.add_if_else(map);
             const sym::Condition inside = parsed_condition(i + " < k");
             const Statement s = one(Element::f32, "F1", i, TaskletCode::fp_mul, {{"F0", i}, {"F0", i}});
             add_statement(b, b.add_case(branch, inside), s);
             const Statement t =
                 one(Element::f32, "F2", i + " - k", TaskletCode::fp_add, {{"F0", i}, {"", "1.5"}});
             add_statement(b, b.add_case(branch, sym::Not(inside)), t);
             return "map " + i + " [0, n): if " + i + " < k: " + statement_text(s) +
                    " else: " + statement_text(t);
         }},
        {"a branch on 2*i < n writing F1[i], its else the reversed F2[n - 1 - i]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             scf::Sequence& map = add_map(b, body, i, {"0", "n", 1});
             scf::IfElse& branch = b.add_if_else(map);
             const sym::Condition lower_half = parsed_condition("2*" + i + " < n");
             const Statement s = one(Element::f32, "F1", i, TaskletCode::fp_add, {{"F0", i}, {"", "1.5"}});
             add_statement(b, b.add_case(branch, lower_half), s);
             const Statement t =
                 one(Element::f32, "F2", "n - 1 - " + i, TaskletCode::fp_mul, {{"F0", i}, {"F0", i}});
             add_statement(b, b.add_case(branch, sym::Not(lower_half)), t);
             return "map " + i + " [0, n): if 2*" + i + " < n: " + statement_text(s) +
                    " else: " + statement_text(t);
         }},
        {"a branch on i > n - 3 writing the reversed I1[n - 1 - i], 2 elements",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             const std::string at = "n - 1 - " + i;
             const Statement s = one(Element::i32, "I1", at, TaskletCode::int_add, {{"I0", i}, {"", "1"}});
             add_statement(b, add_branch(b, add_map(b, body, i, {"0", "n", 1}), i + " > n - 3"), s);
             return "map " + i + " [0, n): if " + i + " > n - 3: " + statement_text(s);
         }},
        {"a branch on i != 0 writing D2[i - 1] in a 2-D nest whose inner branch j < k bounds D3",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& outer = add_map(b, body, i, {"0", "n", 1});
             const Statement s =
                 one(Element::f64, "D2", i + " - 1", TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             add_statement(b, add_branch(b, outer, i + " != 0"), s);
             const Statement t = one(Element::f64, "D3", i + "*m + " + j, TaskletCode::fp_mul,
                                     {{"D1", i + "*m + " + j}, {"D1", i + "*m + " + j}});
             add_statement(b, add_branch(b, add_map(b, outer, j, {"0", "m", 1}), j + " < k"), t);
             return "map " + i + " [0, n): if " + i + " != 0: " + statement_text(s) + "; map " + j +
                    " [0, m): if " + j + " < k: " + statement_text(t);
         }},
        // The layout analysis splits none of these indices into dimensions (m >= 1 is not known where
        // D0[i*m] is read, nor j - 1 >= 0 without the branch's bound); the copies count by the linear
        // indices.
        {"a row statement D1[i] = 3 D0[i*m] before an inner map over m",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& outer = add_map(b, body, i, {"0", "n", 1});
             const Statement first =
                 one(Element::f64, "D1", i, TaskletCode::fp_mul, {{"D0", i + "*m"}, {"", "3.0"}});
             add_statement(b, outer, first);
             const std::string at = i + "*m + " + j;
             const Statement second =
                 one(Element::f64, "D2", at, TaskletCode::fp_add, {{"D0", at}, {"", "1.5"}});
             add_statement(b, add_map(b, outer, j, {"0", "m", 1}), second);
             return "map " + i + " [0, n): " + statement_text(first) + "; map " + j +
                    " [0, m): " + statement_text(second);
         }},
        {"a branch on j > 0 reading D0[i*m + j - 1] in a 2-D nest",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             const std::string at = i + "*m + " + j;
             scf::Sequence& inner = add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", "m", 1});
             const Statement s =
                 one(Element::f64, "D1", at, TaskletCode::fp_add, {{"D0", at + " - 1"}, {"D0", at}});
             add_statement(b, add_branch(b, inner, j + " > 0"), s);
             return "map " + i + " [0, n) map " + j + " [0, m): if " + j + " > 0: " + statement_text(s);
         }},
        {"the 2-D boundary stencil: if i < 1 | i > n - 2 | j < 1 | j > m - 2 copy, else the neighbours",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             const std::string at = i + "*m + " + j;
             scf::Sequence& inner = add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", "m", 1});
             scf::IfElse& branch = b.add_if_else(inner);
             const std::string edge = i + " < 1 | " + i + " > n - 2 | " + j + " < 1 | " + j + " > m - 2";
             const sym::Condition boundary = parsed_condition(edge);
             const Statement copy = one(Element::f64, "D1", at, TaskletCode::assign, {{"D0", at}});
             add_statement(b, b.add_case(branch, boundary), copy);
             scf::Sequence& interior = b.add_case(branch, sym::Not(boundary));
             const Statement rows =
                 one(Element::f64, "D1", at, TaskletCode::fp_add,
                     {{"D0", "(" + i + " - 1)*m + " + j}, {"D0", "(" + i + " + 1)*m + " + j}});
             add_statement(b, interior, rows);
             const Statement columns =
                 one(Element::f64, "D2", at, TaskletCode::fp_mul, {{"D0", at + " - 1"}, {"D0", at + " + 1"}});
             add_statement(b, interior, columns);
             return "map " + i + " [0, n) map " + j + " [0, m): if " + edge + ": " + statement_text(copy) +
                    " else: " + statement_text(rows) + "; " + statement_text(columns);
         }},
        // The branch reads two loop indices and the window's interval bound passes the row: only the exact
        // end of the guarded iterations sizes the copy.
        {"a pooling window: if 0 <= 2*o + l - 1 < 3, D1[2*i + o] += D0[3*i + 2*o + l - 1], windows past both "
         "ends of a row",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), o = index(b, "o_" + tag), l = index(b, "l_" + tag);
             const std::string at = "2*" + o + " + " + l + " - 1";
             const std::string out = "2*" + i + " + " + o;
             scf::Sequence& window = add_for(
                 b, add_map(b, add_map(b, body, i, {"0", "n", 1}), o, {"0", "2", 1}), l, {"0", "3", 1});
             const std::string inside = at + " >= 0 & " + at + " < 3";
             const Statement s = one(Element::f64, "D1", out, TaskletCode::fp_add,
                                     {{"D1", out}, {"D0", "3*" + i + " + " + at}});
             add_statement(b, add_branch(b, window, inside), s);
             return "map " + i + " [0, n) map " + o + " [0, 2) for " + l + " [0, 3): if " + inside + ": " +
                    statement_text(s);
         }},
        // A nest over n that the scheduler merged into one map: its count is a multiple of 6 only the
        // product in the bound shows, and its digits reach their last values together only there.
        {"a collapsed window: map p [0, 6*max(0, n)): if imod(p, 6) >= 1, D1[p] = D0[7*idiv(p, 6) + imod(p, "
         "6) - 1]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string p = index(b, "p_" + tag);
             const std::string at = "7*idiv(" + p + ", 6) + imod(" + p + ", 6) - 1";
             const std::string inside = "imod(" + p + ", 6) >= 1";
             const Statement s = one(Element::f64, "D1", p, TaskletCode::fp_add, {{"D0", at}, {"", "1.5"}});
             add_statement(b, add_branch(b, add_map(b, body, p, {"0", "6*max(0, n)", 1}), inside), s);
             return "map " + p + " [0, 6*max(0, n)): if " + inside + ": " + statement_text(s);
         }},
        {"a 3-D nest of symbolic extents, collapsed in its kernel",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag), l = index(b, "l_" + tag);
             const std::string at = "(" + i + "*m + " + j + ")*k + " + l;
             scf::Sequence& inner = add_map(
                 b, add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", "m", 1}), l, {"0", "k", 1});
             const Statement s = one(Element::f32, "F1", at, TaskletCode::fp_add, {{"F0", at}, {"", "1.5"}});
             add_statement(b, inner, s);
             return "map " + i + " [0, n) map " + j + " [0, m) map " + l + " [0, k): " + statement_text(s);
         }},
        // Triangles and trapezoids: the longest row and the last row are not the same one, so that a copy
        // sized by each index's own highest value runs past the last element (n*n + n - 1 of n*n). Each
        // nest has arrays of its own, so that the fence after each array is where that nest stops.
        {"triangles: upper, strict upper over m, a band from the diagonal's left, a batched upper",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag), l = index(b, "l_" + tag);
             const std::string i2 = index(b, "i2_" + tag), j2 = index(b, "j2_" + tag);
             const std::string i3 = index(b, "i3_" + tag), j3 = index(b, "j3_" + tag);
             const std::string l4 = index(b, "l4_" + tag), i4 = index(b, "i4_" + tag),
                               j4 = index(b, "j4_" + tag);
             const Statement upper = one(Element::f64, "D1", i + "*n + " + j, TaskletCode::fp_add,
                                         {{"D0", j + " - " + i}, {"", "1.5"}});
             add_statement(b, add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {i, "n", 1}), upper);
             const Statement strict = one(Element::f32, "F1", i2 + "*m + " + j2, TaskletCode::fp_mul,
                                          {{"F0", j2 + " - " + i2 + " - 1"}, {"", "1.5"}});
             add_statement(b, add_map(b, add_map(b, body, i2, {"0", "n", 1}), j2, {i2 + " + 1", "m", 1}),
                           strict);
             const Statement band = one(Element::i32, "I1", i3 + "*n + " + j3, TaskletCode::int_add,
                                        {{"I0", i3 + "*n + " + j3}, {"", "1"}});
             add_statement(b, add_map(b, add_map(b, body, i3, {"1", "n", 1}), j3, {i3 + " - 1", "n", 1}),
                           band);
             const std::string at = "(" + l4 + "*n + " + i4 + ")*n + " + j4;
             const Statement batched =
                 one(Element::f64, "D3", at, TaskletCode::fp_add, {{"D2", at}, {"", "1.5"}});
             add_statement(b,
                           add_map(b, add_map(b, add_map(b, body, l4, {"0", "k", 1}), i4, {"0", "n", 1}), j4,
                                   {i4, "n", 1}),
                           batched);
             return "map " + i + " [0, n) map " + j + " [" + i + ", n): " + statement_text(upper) + "\nmap " +
                    i2 + " [0, n) map " + j2 + " [" + i2 + " + 1, m): " + statement_text(strict) + "\nmap " +
                    i3 + " [1, n) map " + j3 + " [" + i3 + " - 1, n): " + statement_text(band) + "\nmap " +
                    l4 + " [0, k) map " + i4 + " [0, n) map " + j4 + " [" + i4 +
                    ", n): " + statement_text(batched);
         }},
        {"triangle sums and reads: the row sums of an upper one, the column sums of a lower one, D0[n - i + "
         "j]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             const std::string i2 = index(b, "i2_" + tag), j2 = index(b, "j2_" + tag);
             const std::string i3 = index(b, "i3_" + tag), j3 = index(b, "j3_" + tag);
             const Statement rows =
                 one(Element::f64, "D1", i, TaskletCode::fp_add, {{"D1", i}, {"D0", i + "*n + " + j}});
             add_statement(b, add_for(b, add_map(b, body, i, {"0", "n", 1}), j, {i, "n", 1}), rows);
             const Statement columns =
                 one(Element::f64, "D3", j2, TaskletCode::fp_add, {{"D3", j2}, {"D2", i2 + "*n + " + j2}});
             add_statement(b, add_for(b, add_map(b, body, j2, {"0", "n", 1}), i2, {j2, "n", 1}), columns);
             // Every read in D4[1 .. n - 1], where each index's own bound reaches D4[2n - 2].
             const Statement lower = one(Element::f64, "D5", i3 + "*n + " + j3, TaskletCode::fp_add,
                                         {{"D4", "n - " + i3 + " + " + j3}, {"", "1.5"}});
             add_statement(b, add_map(b, add_map(b, body, i3, {"0", "n", 1}), j3, {"0", i3, 1}), lower);
             return "map " + i + " [0, n) for " + j + " [" + i + ", n): " + statement_text(rows) + "\nmap " +
                    j2 + " [0, n) for " + i2 + " [" + j2 + ", n): " + statement_text(columns) + "\nmap " +
                    i3 + " [0, n) map " + j3 + " [0, " + i3 + "): " + statement_text(lower);
         }},
        // The For's condition saw t before the body stepped it: the access reaches D1[4*i + 2].
        {"a For while l < 4 && t < 2 that steps t before D1[4*i + t] (stays on the host)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), l = index(b, "l_" + tag), t = index(b, "t_" + tag);
             scf::Sequence& map = add_map(b, body, i, {"0", "n", 1});
             b.add_assignments(map, {{sym::symbol(t), sym::zero()}});
             scf::Sequence& loop =
                 b.add_for(map, sym::symbol(l), parsed_condition(l + " < 4 && " + t + " < 2"), sym::zero(),
                           sym::add(sym::symbol(l), sym::one()))
                     .root();
             b.add_assignments(loop, {{sym::symbol(t), sym::parse(t + " + 1")}});
             const Statement s =
                 one(Element::f64, "D1", "4*" + i + " + " + t, TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             add_statement(b, loop, s);
             return "map " + i + " [0, n): " + t + " := 0; for " + l + " [0, 4) while " + t + " < 2: " + t +
                    " := " + t + " + 1; " + statement_text(s);
         }},
        // Interval bounds of these linear indices lie above every element the map reads: no copy is made.
        {"D1[i] = D0[i*m + n - 1 - i], whose index reads i twice (stays on the host)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             const Statement s = one(Element::f64, "D1", i, TaskletCode::fp_add,
                                     {{"D0", i + "*m + n - 1 - " + i}, {"", "1.5"}});
             add_statement(b, add_map(b, body, i, {"0", "n", 1}), s);
             return "map " + i + " [0, n): " + statement_text(s);
         }},
        {"D1[i*n + j] = D0[(n - 1 - i + j)*m] over j < i, a range that reads i (stays on the host)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& inner = add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", i, 1});
             const Statement s = one(Element::f64, "D1", i + "*n + " + j, TaskletCode::fp_add,
                                     {{"D0", "(n - 1 - " + i + " + " + j + ")*m"}, {"", "1.5"}});
             add_statement(b, inner, s);
             return "map " + i + " [0, n) map " + j + " [0, " + i + "): " + statement_text(s);
         }},
        {"a branch on i % 2 == 0, whose iterations no range holds (stays on the host)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag);
             scf::Sequence& map = add_map(b, body, i, {"0", "n", 1});
             scf::IfElse& branch = b.add_if_else(map);
             const Statement s = one(Element::f64, "D1", i, TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             add_statement(
                 b, b.add_case(branch, sym::Eq(sym::mod(sym::symbol(i), sym::integer(2)), sym::zero())), s);
             return "map " + i + " [0, n): if " + i + " % 2 == 0: " + statement_text(s);
         }},
    };
    return list;
}

// Whether the offloads must leave the case on the host: its copies could not be sized.
inline bool stays_on_host(const std::string& name) {
    return name.find("bounds no index") != std::string::npos ||
           name.find("(stays on the host)") != std::string::npos;
}

// The container of that name, declared with the type at its first mention.
inline std::string declared(builder::StructuredKRELBuilder& b, const std::string& name,
                            const types::IType& type) {
    if (!b.subject().exists(name)) {
        b.add_container(name, type);
    }
    return name;
}

// out[at] = code(inputs) into `parent`, described.
inline std::string put_statement(builder::StructuredKRELBuilder& b, scf::Sequence& parent, Element kind,
                                 const std::string& out, const std::string& at, TaskletCode code,
                                 std::vector<std::pair<std::string, std::string>> inputs) {
    const Statement s{kind, code, out, at, std::move(inputs)};
    add_statement(b, parent, s);
    return statement_text(s);
}

// Kernels inside the host's loops and branches, the shape of an iterative solver: every kernel is launched
// anew in each iteration, and the generator once refused them all.
inline const std::vector<Reproducer>& host_loop_reproducers() {
    const auto index = [](builder::StructuredKRELBuilder& b, const std::string& name) {
        return declared(b, name, kIndex);
    };
    const auto put = put_statement;
    static const std::vector<Reproducer> list = {
        {"a Jacobi time loop around two kernels",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string t = index(b, "t_" + tag), i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& time = add_for(b, body, t, {"0", "3", 1});
             const std::string first = put(b, add_map(b, time, i, {"0", "n", 1}), Element::f64, "D1", i,
                                           TaskletCode::fp_add, {{"D0", i}, {"", "1.5"}});
             const std::string second = put(b, add_map(b, time, j, {"0", "n", 1}), Element::f64, "D0", j,
                                            TaskletCode::fp_mul, {{"D1", j}, {"", "0.5"}});
             return "for " + t + " [0, 3): map " + i + " [0, n): " + first + "; map " + j +
                    " [0, n): " + second;
         }},
        {"a time loop around a 2-D kernel and a 1-D kernel that starts at the time step",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string t = index(b, "t_" + tag), i = index(b, "i_" + tag), j = index(b, "j_" + tag),
                               q = index(b, "q_" + tag);
             scf::Sequence& time = add_for(b, body, t, {"0", "k", 1});
             const std::string at = i + "*m + " + j;
             const std::string grid =
                 put(b, add_map(b, add_map(b, time, i, {"0", "n", 1}), j, {"0", "m", 1}), Element::f64, "D2",
                     at, TaskletCode::fp_add, {{"D2", at}, {"D3", at}});
             const std::string line = put(b, add_map(b, time, q, {t, "n", 1}), Element::f64, "D4", q,
                                          TaskletCode::fp_add, {{"D4", q}, {"", "1.5"}});
             return "for " + t + " [0, k): map " + i + " [0, n) map " + j + " [0, m): " + grid + "; map " +
                    q + " [" + t + ", n): " + line;
         }},
        {"a time loop around three kernels, the first an imperfect nest",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string t = index(b, "t_" + tag), i = index(b, "i_" + tag), j = index(b, "j_" + tag),
                               p = index(b, "p_" + tag), r = index(b, "r_" + tag);
             scf::Sequence& time = add_for(b, body, t, {"0", "3", 1});
             scf::Sequence& rows = add_map(b, time, i, {"0", "n", 1});
             const std::string outer =
                 put(b, rows, Element::f32, "F1", i, TaskletCode::fp_add, {{"F1", i}, {"F0", i}});
             const std::string inner = put(b, add_map(b, rows, j, {"0", "m", 1}), Element::f32, "F2",
                                           i + "*m + " + j, TaskletCode::fp_mul, {{"F0", i}, {"F0", j}});
             const std::string second = put(b, add_map(b, time, p, {"0", "m", 1}), Element::f32, "F3", p,
                                            TaskletCode::fp_add, {{"F3", p}, {"F1", p}});
             const std::string third = put(b, add_map(b, time, r, {"0", "k", 1}), Element::i32, "I1", r,
                                           TaskletCode::int_add, {{"I1", r}, {"", "1"}});
             return "for " + t + " [0, 3): map " + i + " [0, n): " + outer + "; map " + j +
                    " [0, m): " + inner + "; map " + p + " [0, m): " + second + "; map " + r +
                    " [0, k): " + third;
         }},
        {"two kernels under a branch in a time loop",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string t = index(b, "t_" + tag), i = index(b, "i_" + tag), q = index(b, "q_" + tag);
             scf::IfElse& branch = b.add_if_else(add_for(b, body, t, {"0", "3", 1}));
             scf::Sequence& taken = b.add_case(branch, sym::Lt(sym::symbol(t), sym::symbol("m")));
             const std::string first = put(b, add_map(b, taken, i, {"0", "n", 1}), Element::f64, "D5", i,
                                           TaskletCode::fp_add, {{"D5", i}, {"D6", i}});
             const std::string second = put(b, add_map(b, taken, q, {"0", "n", 1}), Element::f64, "D7", q,
                                            TaskletCode::fp_mul, {{"D5", q}, {"D6", q}});
             return "for " + t + " [0, 3): if " + t + " < m: map " + i + " [0, n): " + first + "; map " + q +
                    " [0, n): " + second;
         }},
        {"a 3-D Jacobi time loop of symbolic extents, two sweeps over one set of indices",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string t = index(b, "t_" + tag), i = index(b, "i_" + tag), j = index(b, "j_" + tag),
                               l = index(b, "l_" + tag);
             scf::Sequence& time = add_for(b, body, t, {"0", "2", 1});
             const auto at = [&](const std::string& di) {
                 return "((" + i + di + ")*m + " + j + ")*k + " + l;
             };
             std::string text = "for " + t + " [0, 2):";
             for (const auto& [from, to] : {std::pair<const char*, const char*>{"D0", "D1"}, {"D1", "D0"}}) {
                 scf::Sequence& sweep =
                     add_map(b, add_map(b, add_map(b, time, i, {"1", "n - 1", 1}), j, {"0", "m", 1}), l,
                             {"0", "k", 1});
                 text += " map " + i + " [1, n - 1) map " + j + " [0, m) map " + l + " [0, k): " +
                         put(b, sweep, Element::f64, to, at(""), TaskletCode::fp_add,
                             {{from, at(" - 1")}, {from, at(" + 1")}}) +
                         ";";
             }
             return text;
         }},
        {"a 2-D Jacobi time loop of symbolic extents, two sweeps over one set of indices",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string t = index(b, "t_" + tag), i = index(b, "i_" + tag), j = index(b, "j_" + tag);
             scf::Sequence& time = add_for(b, body, t, {"0", "2", 1});
             const auto at = [&](const std::string& di, const std::string& dj) {
                 return "(" + i + di + ")*m + " + j + dj;
             };
             std::string text = "for " + t + " [0, 2):";
             for (const auto& [from, to] : {std::pair<const char*, const char*>{"D2", "D3"}, {"D3", "D2"}}) {
                 scf::Sequence& sweep =
                     add_map(b, add_map(b, time, i, {"1", "n - 1", 1}), j, {"1", "m - 1", 1});
                 text += " map " + i + " [1, n - 1) map " + j + " [1, m - 1): " +
                         put(b, sweep, Element::f64, to, at("", ""), TaskletCode::fp_add,
                             {{from, at(" - 1", "")}, {from, at("", " + 1")}}) +
                         ";";
             }
             return text;
         }},
        {"a kernel in a while loop",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string c = index(b, "c_" + tag), i = index(b, "i_" + tag);
             b.add_assignments(body, {{sym::symbol(c), sym::zero()}});
             scf::Sequence& loop = b.add_while(body).root();
             scf::IfElse& done = b.add_if_else(loop);
             b.add_break(b.add_case(done, sym::Ge(sym::symbol(c), sym::integer(2))));
             const std::string s = put(b, add_map(b, loop, i, {"0", "n", 1}), Element::i32, "I2", i,
                                       TaskletCode::int_add, {{"I2", i}, {"I3", i}});
             b.add_assignments(loop, {{sym::symbol(c), sym::add(sym::symbol(c), sym::one())}});
             return c + " = 0; while: if " + c + " >= 2: break; map " + i + " [0, n): " + s + "; " + c +
                    " += 1";
         }},
    };
    return list;
}

// Matrix products and reductions down columns, the nests that normalize reorders for the host's caches
// (a sum over k outside the column map, tiles of columns around the sum over rows): each once made a
// kernel whose reduction merged every column into one slot past its array, or stayed on the host.
inline const std::vector<Reproducer>& product_reproducers() {
    const auto local = [](builder::StructuredKRELBuilder& b, const std::string& name, Element kind) {
        return declared(b, name, element_type(kind));
    };
    const auto index = [](builder::StructuredKRELBuilder& b, const std::string& name) {
        return declared(b, name, kIndex);
    };
    const auto put = put_statement;
    // maps i < n, j < m: acc = 0; for l < k: acc = a[i*k + l] * b[l*m + j] + acc; c[i*m + j] = acc.
    const auto product = [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag,
                             Element kind, const std::string& a, const std::string& f, const std::string& c,
                             const std::string& inner) {
        const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag), l = index(b, "l_" + tag);
        const std::string acc = local(b, "acc_" + tag, kind);
        scf::Sequence& cell = add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", "m", 1});
        const std::string zero = put(b, cell, kind, acc, "", TaskletCode::assign, {{"", "0"}});
        const std::string step =
            put(b, add_for(b, cell, l, {"0", inner, 1}), kind, acc, "", TaskletCode::fp_fma,
                {{a, i + "*" + inner + " + " + l}, {f, l + "*m + " + j}, {acc, ""}});
        const std::string store = put(b, cell, kind, c, i + "*m + " + j, TaskletCode::assign, {{acc, ""}});
        return "map " + i + " [0, n) map " + j + " [0, m): " + zero + "; for " + l + " [0, " + inner +
               "): " + step + "; " + store;
    };
    // map j < m: acc = first; for i < n: acc = code(acc, a[i*m + j]) (or fma(a[i*m + j], x[i], acc));
    // y[j] = acc.
    const auto column = [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag,
                            Element kind, TaskletCode code, const std::string& a, const std::string& x,
                            const std::pair<std::string, std::string>& first, const std::string& y) {
        const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag);
        const std::string acc = local(b, "acc_" + tag, kind);
        scf::Sequence& columns = add_map(b, body, j, {"0", "m", 1});
        const std::string start = put(b, columns, kind, acc, "", TaskletCode::assign, {first});
        std::vector<std::pair<std::string, std::string>> inputs{{acc, ""}, {a, i + "*m + " + j}};
        if (!x.empty()) {
            inputs = {{a, i + "*m + " + j}, {x, i}, {acc, ""}};
        }
        const std::string step = put(b, add_for(b, columns, i, {"0", "n", 1}), kind, acc, "", code, inputs);
        const std::string store = put(b, columns, kind, y, j, TaskletCode::assign, {{acc, ""}});
        return "map " + j + " [0, m): " + start + "; for " + i + " [0, n): " + step + "; " + store;
    };
    // map i < n: reduce l < k into D3: map j < m: D3[i*m + j] = D0[i*k + l] * D1[l*m + j] + D3[i*m + j]; with
    // `copy`, D4[i*k + l] = D0[i*k + l] beside the map in the reduction.
    const auto nested_product = [=](builder::StructuredKRELBuilder& b, scf::Sequence& body,
                                    const std::string& tag, bool copy) {
        const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag), l = index(b, "l_" + tag);
        const std::string at = i + "*m + " + j;
        scf::Sequence& rows = add_map(b, body, i, {"0", "n", 1});
        scf::Reduce& sum =
            b.add_reduce(rows, sym::symbol(l), sym::Lt(sym::symbol(l), sym::symbol("k")), sym::zero(),
                         sym::add(sym::symbol(l), sym::one()), {{scf::ReductionOperation_Add, "D3"}},
                         scf::ScheduleType_Sequential::create());
        std::string text =
            "map " + i + " [0, n) reduce " + l + " [0, k) into D3: map " + j + " [0, m): " +
            put(b, add_map(b, sum.root(), j, {"0", "m", 1}), Element::f64, "D3", at, TaskletCode::fp_fma,
                {{"D0", i + "*k + " + l}, {"D1", l + "*m + " + j}, {"D3", at}});
        if (copy) {
            text += "; " + put(b, sum.root(), Element::f64, "D4", i + "*k + " + l, TaskletCode::assign,
                               {{"D0", i + "*k + " + l}});
        }
        return text;
    };
    // map j < J: reduce a < n into y (`op`): for l < L: y[j] = code(y[j], x[at]): a sum over two axes
    // of an n x m x k array, the inner one empty where L is 0.
    const auto two_axes = [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag,
                              Element kind, scf::ReductionOperation op, TaskletCode code,
                              const std::string& x, const std::string& y, const std::string& J,
                              const std::string& L,
                              const std::function<std::string(const std::string& a, const std::string& j,
                                                              const std::string& l)>& at) {
        const std::string j = index(b, "j_" + tag), a = index(b, "a_" + tag), l = index(b, "l_" + tag);
        scf::Reduce& sum = b.add_reduce(add_map(b, body, j, {"0", J, 1}), sym::symbol(a),
                                        sym::Lt(sym::symbol(a), sym::symbol("n")), sym::zero(),
                                        sym::add(sym::symbol(a), sym::one()), {{op, y}},
                                        scf::ScheduleType_Sequential::create());
        return "map " + j + " [0, " + J + ") reduce " + a + " [0, n) into " + y + ": for " + l + " [0, " + L +
               "): " +
               put(b, add_for(b, sum.root(), l, {"0", L, 1}), kind, y, j, code, {{y, j}, {x, at(a, j, l)}});
    };
    // Extents off every warp, block and tile; the column reductions also with columns in two tiles of
    // normalize's 512, the second partial (products are not tiled).
    const std::vector<std::array<std::int64_t, 3>> wide = {{37, 13, 5}};
    const std::vector<std::array<std::int64_t, 3>> wide_columns = {{37, 13, 5}, {1, 515, 2}};
    static const std::vector<Reproducer> list = {
        {"a matrix product D2 = D0 D1 with its sum in a scalar",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return product(b, body, tag, Element::f64, "D0", "D1", "D2", "k");
         },
         wide},
        {"a matrix product F2 = F0 F1 summed into its element",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             const std::string i = index(b, "i_" + tag), j = index(b, "j_" + tag), l = index(b, "l_" + tag);
             const std::string at = i + "*m + " + j;
             scf::Sequence& cell = add_map(b, add_map(b, body, i, {"0", "n", 1}), j, {"0", "m", 1});
             const std::string zero = put(b, cell, Element::f32, "F2", at, TaskletCode::assign, {{"", "0"}});
             const std::string step =
                 put(b, add_for(b, cell, l, {"0", "k", 1}), Element::f32, "F2", at, TaskletCode::fp_fma,
                     {{"F0", i + "*k + " + l}, {"F1", l + "*m + " + j}, {"F2", at}});
             return "map " + i + " [0, n) map " + j + " [0, m): " + zero + "; for " + l + " [0, k): " + step;
         },
         wide},
        // The nest normalize makes of a product, written by the front end itself.
        {"a product nested map i, reduce l, map j into D3",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return nested_product(b, body, tag, false);
         },
         wide},
        // The map cannot leave the reduction: a thread per row runs the sum, not a thread per step of l.
        {"a product nested map i, reduce l, map j into D3 beside a copy of row i of D0 into D4",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return nested_product(b, body, tag, true);
         },
         wide},
        {"two products in a row: D2 = D0 D1, then D4 = D2 D3 (m x m)",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return product(b, body, tag, Element::f64, "D0", "D1", "D2", "k") + "\n" +
                    product(b, body, tag + "b", Element::f64, "D2", "D3", "D4", "m");
         },
         wide},
        {"a column sum D1[j] of D0 in a scalar",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return column(b, body, tag, Element::f64, TaskletCode::fp_add, "D0", "", {"", "0"}, "D1");
         },
         wide_columns},
        {"a column maximum I1[j] of I0 from below every element",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return column(b, body, tag, Element::i32, TaskletCode::int_smax, "I0", "", {"", "-1000"}, "I1");
         },
         wide_columns},
        {"y = A^T x: D2[j] = the sum over i of D0[i*m + j] D1[i]",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return column(b, body, tag, Element::f64, TaskletCode::fp_fma, "D0", "D1", {"", "0"}, "D2");
         },
         wide_columns},
        // Each thread's partial stays at the identity where the inner loop is empty (m = 0, k = 0): its
        // target is then no element the program touches.
        {"a sum over axes 0 and 1 of D0 (n x m x k) into D1, a reduce around a For over m",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return two_axes(b, body, tag, Element::f64, scf::ReductionOperation_Add, TaskletCode::fp_add,
                             "D0", "D1", "k", "m",
                             [](auto a, auto j, auto l) { return "(" + a + "*m + " + l + ")*k + " + j; });
         },
         wide},
        {"a maximum over axes 0 and 2 of I0 (n x m x k) into I1, a reduce around a For over k",
         [=](builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& tag) {
             return two_axes(b, body, tag, Element::i32, scf::ReductionOperation_Max, TaskletCode::int_smax,
                             "I0", "I1", "m", "k",
                             [](auto a, auto j, auto l) { return "(" + a + "*m + " + j + ")*k + " + l; });
         },
         wide},
    };
    return list;
}

// The body of shapes(): a branch per case, `which` == its position: the reproducers, those of host loops,
// then one program per seed (named "seed <s>"). Only the cases at positions in [first, last) get a branch;
// the others keep their position, name and sizes, with no description.
inline std::vector<ShapeCase> build_shapes(builder::StructuredKRELBuilder& b,
                                           const std::vector<std::uint64_t>& seeds, std::size_t first = 0,
                                           std::size_t last = SIZE_MAX) {
    std::vector<ShapeCase> cases;
    const auto built = [&]() {
        return cases.size() >= first && cases.size() < last;
    };
    const auto branch = [&]() -> scf::Sequence& {
        scf::IfElse& selector = b.add_if_else(b.subject().root());
        return b.add_case(selector,
                          sym::Eq(sym::symbol("which"), sym::integer(static_cast<long>(cases.size()))));
    };
    for (const std::vector<Reproducer>* list :
         {&reproducers(), &host_loop_reproducers(), &product_reproducers()}) {
        for (const Reproducer& reproducer : *list) {
            if (built()) {
                scf::Sequence& body = branch();
                cases.push_back(
                    {reproducer.name, reproducer.build(b, body, "r" + std::to_string(cases.size()))});
            } else {
                cases.push_back({reproducer.name, ""});
            }
            cases.back().sizes.insert(cases.back().sizes.end(), reproducer.more_sizes.begin(),
                                      reproducer.more_sizes.end());
        }
    }
    for (const std::uint64_t seed : seeds) {
        const std::string name = "seed " + std::to_string(seed);
        if (built()) {
            scf::Sequence& body = branch();
            cases.push_back({name, ShapeDraw(b, seed, "s" + std::to_string(seed)).draw(body)});
        } else {
            cases.push_back({name, ""});
        }
    }
    return cases;
}

// The seeds of the differential check.
inline const std::vector<std::uint64_t>& shape_seeds() {
    static const std::vector<std::uint64_t> seeds = [] {
        std::vector<std::uint64_t> list;
        for (std::uint64_t seed = 1; seed <= 32; ++seed) {
            list.push_back(seed);
        }
        return list;
    }();
    return seeds;
}

struct ShapesFunction {
    std::unique_ptr<StructuredKREL> function;
    std::vector<ShapeCase> cases;
};

// shapes() with the reproducers and a program for every seed of shape_seeds().
inline ShapesFunction shapes_function() {
    builder::StructuredKRELBuilder b("shapes", FunctionType_CPU);
    declare_shapes_function(b);
    std::vector<ShapeCase> cases = build_shapes(b, shape_seeds());
    return {b.move(), std::move(cases)};
}

// The same signature under `name`, with only the cases at positions in [first, last) (at their positions
// of shapes()): the passes before a schedule take time that grows faster than the function, so a test
// that runs them splits the cases into a few such functions.
inline ShapesFunction shapes_function(const std::string& name, std::size_t first, std::size_t last) {
    builder::StructuredKRELBuilder b(name, FunctionType_CPU);
    declare_shapes_function(b);
    std::vector<ShapeCase> cases = build_shapes(b, shape_seeds(), first, last);
    return {b.move(), std::move(cases)};
}

}  // namespace krel::testing::map_nest_shapes
