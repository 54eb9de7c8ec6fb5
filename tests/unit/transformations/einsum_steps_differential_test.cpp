// Loop nests that accumulate into res, built twice: the copy's accumulating tasklets are lifted into einsum
// nodes, extended and promoted as far as they go, and then lowered again by the einsum node's own
// lowering; both are compiled and run on random inputs and must compute the same. Besides the products
// that promote all the way (dot, matrix-vector, the matrix product in all six loop orders, a scaled sum,
// a subtraction, products through a temporary), nests whose promotion must be refused: a recurrence, a
// temporary read after the loop, a disjunctive bound, a flag in the condition, the loop variable read after
// the loop. Two compiler runs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "differential_runner.h"
#include "einsum_steps_kit.h"
#include "krel/testing/tasklet_blocks.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::einsum_steps_differential {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using krel::testing::add_tasklet_between;
using loop_nests::LoopKind;
using loop_nests::LoopNest;
using loop_nests::NestContext;

// One loop level: variable (local name), start, condition with @ for the variable.
struct Level {
    std::string var, init, condition;
    LoopKind kind = LoopKind::for_loop;
};

std::string at_var(std::string text, const std::string& var) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
        text.replace(at, 1, var);
    }
    return text;
}

// Local names written as {i} in index texts.
std::string local_names(std::string text, const NestContext& nest) {
    for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{')) {
        const std::size_t end = text.find('}', at);
        text.replace(at, end - at + 1, nest.name(text.substr(at + 1, end - at - 1)));
    }
    return text;
}

scf::Sequence& add_levels(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest,
                          const std::vector<Level>& levels) {
    scf::Sequence* body = &parent;
    for (const Level& level : levels) {
        const std::string v = nest.name(level.var);
        body = &loop_nests::add_loop(b, *body, level.kind, v, at_var(level.init, v),
                                     at_var(level.condition, v), v + " + 1")
                    .root();
    }
    return *body;
}

struct Expected {
    int promoted;
    // The promoted node's loop variables, outermost first (local names); empty: not checked.
    std::vector<std::string> dims;
};

struct Case {
    LoopNest nest;
    Expected expected;
};

// res[out] = x[a] * x[b] + res[out] (fp_fma) in the innermost level.
Case fma_case(const std::string& name, const std::vector<Level>& levels, const std::string& out,
              const std::string& a, const std::string& bb, Expected expected) {
    return {{name,
             [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                 scf::Sequence& body = add_levels(b, parent, nest, levels);
                 const std::string o = nest.out(local_names(out, nest));
                 add_computation(b, body, TaskletCode::fp_fma, "res", o,
                                 {{"x", local_names(a, nest)}, {"x", local_names(bb, nest)}, {"res", o}});
             }},
            std::move(expected)};
}

// t = x[a] * x[b]; res[out] = res[out] + t in one block; with read_after, res[base + 60] = t after the nest.
Case temporary_case(const std::string& name, const std::vector<Level>& levels, const std::string& out,
                    const std::string& a, const std::string& bb, bool read_after, Expected expected) {
    return {{name,
             [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                 scf::Sequence& body = add_levels(b, parent, nest, levels);
                 const std::string t = loop_nests::real_local(b, nest.name("t"));
                 scf::Block& block = b.add_block(body);
                 auto& temporary = b.add_access(block, t);
                 add_tasklet_between(b, block, TaskletCode::fp_mul, temporary, "",
                                     {{&b.add_access(block, "x"), local_names(a, nest)},
                                      {&b.add_access(block, "x"), local_names(bb, nest)}});
                 const std::string o = nest.out(local_names(out, nest));
                 add_tasklet_between(b, block, TaskletCode::fp_add, b.add_access(block, "res"), o,
                                     {{&b.add_access(block, "res"), o}, {&temporary, ""}});
                 if (read_after) {
                     loop_nests::store_scalar(b, parent, nest, "60", t);
                 }
             }},
            std::move(expected)};
}

std::vector<Case> cases() {
    const Level i{"i", "0", "@ < n"}, j{"j", "0", "@ < m"}, k{"k", "0", "@ < n"};
    std::vector<Case> result{
        fma_case("dot", {i}, "0", "{i}", "{i} + 64", {1, {"i"}}),
        fma_case("matrix-vector", {i, j}, "{i}", "8*{i} + {j}", "128 + {j}", {2, {"i", "j"}}),
    };
    // The matrix product in every loop order: the dimensions follow the loops.
    const std::vector<std::vector<Level>> orders{{i, j, k}, {i, k, j}, {j, i, k},
                                                 {j, k, i}, {k, i, j}, {k, j, i}};
    for (const std::vector<Level>& order : orders) {
        std::string name = "matrix product";
        std::vector<std::string> dims;
        for (const Level& level : order) {
            name += " " + level.var;
            dims.push_back(level.var);
        }
        result.push_back(fma_case(name, order, "8*{i} + {j}", "8*{i} + {k}", "64 + 8*{k} + {j}", {3, dims}));
    }
    const Level map_i{"i", "0", "@ < n", LoopKind::map};
    result.push_back(fma_case("matrix product in maps", {map_i, {"j", "0", "@ < m", LoopKind::map}, k},
                              "8*{i} + {j}", "8*{i} + {k}", "64 + 8*{k} + {j}", {3, {"i", "j", "k"}}));
    // A sum scaled by a scalar read before the loop.
    result.push_back(
        {{"scaled sum",
          [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              const std::string s = loop_nests::real_local(b, nest.name("s"));
              add_computation(b, parent, TaskletCode::assign, s, "", {{"x", "255"}});
              scf::Sequence& body = add_levels(b, parent, nest, {i});
              const std::string o = nest.out("0");
              add_computation(b, body, TaskletCode::fp_fma, "res", o,
                              {{s, ""}, {"x", nest.name("i")}, {"res", o}});
          }},
         {1, {"i"}}});
    result.push_back(
        {{"subtraction",
          [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              scf::Sequence& body = add_levels(b, parent, nest, {i});
              const std::string o = nest.out(nest.name("i"));
              add_computation(b, body, TaskletCode::fp_sub, "res", o, {{"res", o}, {"x", nest.name("i")}});
          }},
         {1, {"i"}}});
    result.push_back(
        temporary_case("dot through a temporary", {i}, "0", "{i}", "{i} + 64", false, {1, {"i"}}));
    result.push_back(temporary_case("matrix-vector through a temporary", {i, j}, "{i}", "8*{i} + {j}",
                                    "128 + {j}", false, {2, {"i", "j"}}));
    // Refused: res[i] += res[i - 1] * x[i] is a recurrence no dimension expresses.
    result.push_back(
        {{"recurrence",
          [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              scf::Sequence& body = add_levels(b, parent, nest, {{"i", "1", "@ < n"}});
              const std::string v = nest.name("i");
              add_computation(b, body, TaskletCode::fp_fma, "res", nest.out(v),
                              {{"res", nest.out(v + " - 1")}, {"x", v}, {"res", nest.out(v)}});
          }},
         {0, {}}});
    // Refused: the temporary is read after the loop, so the multiplication stays and so does the loop.
    result.push_back(temporary_case("temporary read later", {i}, "{i}", "{i}", "{i} + 64", true, {0, {}}));
    result.push_back(
        fma_case("disjunctive bound", {{"i", "0", "@ < n | @ < m"}}, "0", "{i}", "{i} + 64", {0, {}}));
    result.push_back(
        fma_case("flag in the condition", {{"i", "0", "@ < n & 2 < m"}}, "0", "{i}", "{i} + 64", {0, {}}));
    // The inner loop promotes; the outer one is refused by its disjunctive bound and stays as it was.
    result.push_back(fma_case("outer loop refused", {{"i", "0", "@ < n | @ < m"}, j}, "{i}", "8*{i} + {j}",
                              "128 + {j}", {1, {"j"}}));
    result.push_back(
        {{"variable read after the loop",
          [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              scf::Sequence& body = add_levels(b, parent, nest, {i});
              const std::string o = nest.out("0");
              add_computation(b, body, TaskletCode::fp_add, "res", o, {{"res", o}, {"x", nest.name("i")}});
              loop_nests::store_scalar(b, parent, nest, "1", nest.name("i"));
          }},
         {0, {}}});
    return result;
}

// The headers of the loops below a node, outer first.
std::vector<std::string> loop_headers(scf::ControlFlowNode& node) {
    std::vector<std::string> headers;
    for (scf::StructuredLoop* loop : loop_nests::loops_in(node)) {
        headers.push_back(loop->indvar()->__str__() + " = " + loop->init()->__str__() + "; " +
                          loop->condition()->__str__() + "; " + loop->update()->__str__());
    }
    return headers;
}

TEST(EinsumStepsDifferential, LiftedExtendedPromotedAndLoweredNestsComputeTheSame) {
    const std::vector<Case> all = cases();
    std::vector<LoopNest> nests;
    for (const Case& c : all) {
        nests.push_back(c.nest);
    }
    std::vector<std::string> faults(all.size());
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "einsum_steps", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager, scf::Sequence& nest,
            std::size_t index) {
            const Expected& expected = all[index].expected;
            const std::vector<std::string> before = loop_headers(nest);
            const einsum_steps::StepCounts counts = einsum_steps::lift_extend_promote(b, manager, nest);
            std::string& fault = faults[index];
            if (counts.lifted != 1) {
                fault += "lifted " + std::to_string(counts.lifted) + "; ";
            }
            if (counts.promoted != expected.promoted) {
                fault += "promoted " + std::to_string(counts.promoted) + "; ";
            }
            // The loops that stay are the outer ones, unchanged.
            std::vector<std::string> after = loop_headers(nest);
            std::vector<std::string> kept(
                before.begin(), before.end() - std::min<std::size_t>(before.size(), counts.promoted));
            if (after != kept) {
                fault += "the remaining loops changed; ";
            }
            if (!expected.dims.empty() && counts.nodes.size() == 1) {
                const auto& dims = counts.nodes.front()->dims();
                std::vector<std::string> names;
                for (const auto& dim : dims) {
                    names.push_back(dim.indvar->get_name());
                }
                std::vector<std::string> wanted;
                for (const std::string& local : expected.dims) {
                    wanted.push_back("q" + std::to_string(index) + "_" + local);
                }
                if (names != wanted) {
                    fault += "dimensions in another order; ";
                }
            }
            for (math::tensor::EinsumNode* node : counts.nodes) {
                if (!node->expand(b, manager)) {
                    fault += "not lowered; ";
                }
            }
            manager.invalidate_all();
            return counts.lifted + counts.extended + counts.promoted;
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(all[k].nest.name);
        EXPECT_EQ(faults[k], "");
        EXPECT_GT(outcome.applied[k], 0);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::einsum_steps_differential
