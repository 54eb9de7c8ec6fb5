// Loop interchange and loop distribution compiled: each corpus (the enumerated small nests, and nests
// aimed at the rules: shapes that must move, and shapes the rules refuse although the transformations'
// first design admitted them) is built twice, every nest of the copy is rewritten wherever can_be_applied
// allows, the copy's maps run backwards, and both are compiled and run on real arrays: every nest must
// compute the same. Two compiler runs per transformation.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_interchange.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::interchange_distribute_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopKind;
using loop_nests::LoopNest;
using loop_nests::NestContext;

// A nest and how many rewrites must apply to it (negative: any number).
struct AimedNest {
    LoopNest nest;
    int must_apply;
};

// One statement of a nest: dst[index] = code(sources), the indices written over the nest's names i, j, k
// (renamed to the nest's own) and res indices taken inside the nest's slot.
struct Statement {
    TaskletCode code;
    std::string dst, index;
    std::vector<std::pair<std::string, std::string>> sources;
};

std::string renamed(std::string text, const NestContext& nest) {
    std::string result;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool alone = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                           (at + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 1])));
        if (alone && (c == 'i' || c == 'j' || c == 'k' || c == 't')) {
            result += nest.name(std::string(1, c));
        } else {
            result += c;
        }
    }
    return result;
}

void add_statement(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest,
                   const Statement& s) {
    const auto place = [&](const std::string& container, const std::string& index) {
        if (container == "res") {
            return nest.out(renamed(index, nest));
        }
        return renamed(index, nest);
    };
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& [container, index] : s.sources) {
        sources.emplace_back(container == "t" ? loop_nests::real_local(b, nest.name("t")) : container,
                             place(container, index));
    }
    const std::string dst = s.dst == "t" ? loop_nests::real_local(b, nest.name("t")) : s.dst;
    add_computation(b, parent, s.code, dst, place(s.dst, s.index), sources);
}

// A loop of the nest: kind, variable (i, j or k) and header over the nest's names.
struct Header {
    LoopKind kind;
    std::string var, init, condition, update;
};

// Loops nested in the given order around the statements; before the nest the prologue, after it
// optionally res[60] = i.
LoopNest nested(const std::string& name, const std::vector<Header>& loops, const std::vector<Statement>& body,
                bool store_i_after = false, const std::vector<Statement>& prologue = {}) {
    return {name, [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                for (const Statement& s : prologue) {
                    add_statement(b, parent, nest, s);
                }
                scf::Sequence* at = &parent;
                for (const Header& h : loops) {
                    at = &loop_nests::add_loop(b, *at, h.kind, nest.name(h.var), renamed(h.init, nest),
                                               renamed(h.condition, nest), renamed(h.update, nest))
                              .root();
                }
                for (const Statement& s : body) {
                    add_statement(b, *at, nest, s);
                }
                if (store_i_after) {
                    loop_nests::store_scalar(b, parent, nest, "60", nest.name("i"));
                }
            }};
}

const LoopKind F = LoopKind::for_loop;
const LoopKind M = LoopKind::map;

// i below 5 as well, so that rows of different statements are seen apart.
Header loop_i(LoopKind kind = F) {
    return {kind, "i", "0", "(i < n) & (i < 5)", "i + 1"};
}
// j below 7 as well, so that 8*i + j names one element per (i, j) and stays inside the slot.
Header loop_j(LoopKind kind = F) {
    return {kind, "j", "0", "(j < n) & (j < 7)", "j + 1"};
}

std::vector<AimedNest> interchange_nests() {
    const TaskletCode add = TaskletCode::fp_add;
    const TaskletCode mul = TaskletCode::fp_mul;
    const TaskletCode copy = TaskletCode::assign;
    return {
        {nested("independent", {loop_i(), loop_j()}, {{copy, "res", "8*i + j", {{"x", "i + 8*j"}}}}), 1},
        {nested("independent maps", {loop_i(M), loop_j(M)}, {{copy, "res", "8*i + j", {{"x", "i + 8*j"}}}}),
         1},
        {nested("distance (1, 1)", {loop_i(), loop_j()},
                {{add, "res", "8*i + j + 9", {{"res", "8*i + j"}, {"x", "i + 8*j"}}}}),
         1},
        {nested("distance (1, 0)", {loop_i(), loop_j()},
                {{add, "res", "8*i + j + 8", {{"res", "8*i + j"}, {"x", "j"}}}}),
         1},
        {nested("distance (0, 1)", {loop_i(), loop_j()},
                {{add, "res", "8*i + j + 1", {{"res", "8*i + j"}, {"x", "i"}}}}),
         1},
        {nested("independent statements", {{F, "i", "0", "(i < n) & (i < 3)", "i + 1"}, loop_j()},
                {{copy, "res", "8*i + j", {{"x", "i + 8*j"}}},
                 {add, "res", "8*(i + 4) + j", {{"x", "j"}, {"x", "i"}}}}),
         1},
        {nested("a scalar temporary", {loop_i(), loop_j()},
                {{mul, "t", "", {{"x", "i + 8*j"}, {"x", "j"}}},
                 {add, "res", "8*i + j", {{"t", ""}, {"x", "i"}}}}),
         1},
        {nested("row sums", {loop_i(), loop_j()}, {{add, "res", "i", {{"res", "i"}, {"x", "i + 8*j"}}}}), 1},
        {nested("column sums", {loop_i(), loop_j()},
                {{add, "res", "j + 8", {{"res", "j + 8"}, {"x", "i + 8*j"}}}}),
         1},
        {nested("parallelogram", {loop_i(), {F, "j", "i", "j < i + m", "j + 1"}},
                {{add, "res", "j + 8", {{"res", "j + 8"}, {"x", "i + 8*j"}}}}),
         1},
        {nested("parallelogram, rows sliding by 2",
                {loop_i(), {F, "j", "2*i + 1", "j < 2*i + m + 1", "j + 1"}},
                {{add, "res", "j + 8", {{"res", "j + 8"}, {"x", "i + 3*j"}}}}),
         1},
        {nested("three deep, c += a * b", {loop_i(), loop_j(), {F, "k", "0", "k < m", "k + 1"}},
                {{TaskletCode::fp_fma,
                  "res",
                  "8*i + j",
                  {{"x", "i + 8*k"}, {"x", "k + 8*j + 1"}, {"res", "8*i + j"}}}}),
         2},
        // Refused: the rules these must stay refused by.
        {nested("distance (1, -1)", {loop_i(), loop_j()},
                {{add, "res", "8*i + j + 7", {{"res", "8*i + j"}, {"x", "i + 8*j"}}}}),
         0},
        {nested("an inner map with distance (1, -1)", {loop_i(), loop_j(M)},
                {{add, "res", "8*i + j + 8", {{"res", "8*i + j + 1"}, {"x", "i + 8*j"}}}}),
         0},
        {nested("a scalar accumulation", {loop_i(), loop_j()},
                {{add, "t", "", {{"t", ""}, {"x", "i + 8*j"}}},
                 {add, "res", "8*i + j", {{"t", ""}, {"x", "j"}}}},
                false, {{copy, "t", "", {{"x", "0"}}}}),
         0},
        {nested("one element accumulated", {loop_i(), loop_j()},
                {{add, "res", "62", {{"res", "62"}, {"x", "i + 8*j"}}}}),
         0},
        {nested("i read after the nest", {loop_i(), loop_j()}, {{copy, "res", "8*i + j", {{"x", "i + 8*j"}}}},
                true),
         0},
        {nested("parallelogram, inner step 2", {loop_i(), {F, "j", "i", "j < i + m", "j + 2"}},
                {{add, "res", "j + 8", {{"res", "j + 8"}, {"x", "i + 8*j"}}}}),
         0},
    };
}

// Every pair of directly nested loops from the top of the nest down, each pair tried once.
int interchange_all(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                    scf::Sequence& nest) {
    int applied = 0;
    scf::StructuredLoop* loop = nullptr;
    for (std::size_t k = 0; k < nest.size() && loop == nullptr; ++k) {
        loop = dynamic_cast<scf::StructuredLoop*>(&nest.at(k));
    }
    while (loop != nullptr && loop->root().size() == 1) {
        auto* inner = dynamic_cast<scf::StructuredLoop*>(&loop->root().at(0));
        if (inner == nullptr) {
            break;
        }
        LoopInterchange interchange(*loop, *inner);
        if (interchange.try_apply(b, manager)) {
            ++applied;
            loop = interchange.new_inner_loop();
        } else {
            loop = inner;
        }
    }
    return applied;
}

// Rows of eight: res[8*(i + a) + j + b] = res[8*(i + c) + j + d] + x[i + 8*j] for offsets in {-1, 0, 1},
// under a For or a Map over j (a Map only where its iterations are independent): every distance of two
// rows and two columns apart, flow, anti and output.
std::vector<LoopNest> enumerated_rows() {
    std::vector<LoopNest> nests;
    for (const LoopKind inner : {F, M}) {
        for (int a = -1; a <= 1; ++a) {
            for (int b = -1; b <= 1; ++b) {
                for (int c = -1; c <= 1; ++c) {
                    for (int d = -1; d <= 1; ++d) {
                        const auto at = [](int row, int column) {
                            return "8*(i + " + std::to_string(row) + ") + j + " + std::to_string(column + 9);
                        };
                        LoopNest nest = nested(
                            std::string(inner == M ? "rows, map j" : "rows, for j") + " | res[" +
                                std::to_string(a) + ", " + std::to_string(b) + "] = res[" +
                                std::to_string(c) + ", " + std::to_string(d) + "] + x",
                            {loop_i(), loop_j(inner)},
                            {{TaskletCode::fp_add, "res", at(a, b), {{"res", at(c, d)}, {"x", "i + 8*j"}}}});
                        if (inner == M &&
                            !loop_nests::dependent_maps(*loop_nests::build_corpus("traced", {nest}),
                                                        {{"n", loop_nests::kLargestSize}, {"m", 1}})
                                 .empty()) {
                            continue;
                        }
                        nests.push_back(std::move(nest));
                    }
                }
            }
        }
    }
    return nests;
}

TEST(TransformationDifferential, InterchangedNestsComputeTheSame) {
    KREL_REQUIRE_BACKEND_COMPILER();
    std::vector<AimedNest> aimed = interchange_nests();
    const std::size_t own = aimed.size();
    for (LoopNest& nest : enumerated_rows()) {
        aimed.push_back({std::move(nest), -1});
    }
    const std::size_t rows_end = aimed.size();
    // The shared enumeration: its rows are not bounded, so the tests refuse nearly all of them.
    for (LoopNest& nest : loop_nests::enumerate_small_nests()) {
        aimed.push_back({std::move(nest), -2});
    }
    std::vector<LoopNest> nests;
    for (const AimedNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "interchanged", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) { return rewrite_alone(b, nest, nests[k], k, interchange_all); },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    int rows_applied = 0;
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        if (aimed[k].must_apply >= 0) {
            EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        } else if (k < rows_end) {
            rows_applied += outcome.applied[k];
        }
        EXPECT_EQ(outcome.differences[k], "");
    }
    // The enumerated rows reach the dependence tests on both sides, not only the refusals.
    EXPECT_GT(rows_applied, 10) << rows_end - own << " enumerated rows";
    EXPECT_LT(rows_applied, static_cast<int>(rows_end - own));
}

// Body [statements...] of one loop over i, distributed around the child at `child`.
struct DistributedNest {
    LoopNest nest;
    std::size_t child;
    int must_apply;
};

DistributedNest flat(const std::string& name, LoopKind kind, const std::vector<Statement>& body,
                     std::size_t child, int must_apply) {
    // i below 5 as well, so that res[i], res[16 + i] and res[32 + i] are seen apart.
    return {nested(name, {{kind, "i", "0", "(i < n) & (i < 5)", "i + 1"}}, body), child, must_apply};
}

std::vector<DistributedNest> distribution_nests() {
    const TaskletCode add = TaskletCode::fp_add;
    const TaskletCode mul = TaskletCode::fp_mul;
    const TaskletCode copy = TaskletCode::assign;
    const Statement first{copy, "res", "i", {{"x", "i"}}};
    const Statement second{mul, "res", "16 + i", {{"x", "i + 1"}, {"x", "i"}}};
    const Statement third{add, "res", "32 + i", {{"x", "i + 2"}, {"x", "i"}}};
    std::vector<DistributedNest> nests = {
        flat("independent statements, around the middle", F, {first, second, third}, 1, 1),
        flat("independent statements, around the first", F, {first, second, third}, 0, 1),
        flat("independent statements, around the last", M, {first, second, third}, 2, 1),
        flat("a scalar temporary inside one group", F,
             {first,
              {mul, "t", "", {{"x", "i"}, {"x", "i"}}},
              {add, "res", "16 + i", {{"t", ""}, {"x", "i"}}}},
             0, 1),
        // The group after carries a flow: its loop must stay a For (a reversed map would differ).
        flat("a flow inside the group after", F,
             {first, {add, "res", "17 + i", {{"res", "16 + i"}, {"x", "i"}}}}, 0, 1),
        flat("a flow from the group before into the child", F,
             {{copy, "res", "i + 1", {{"x", "i"}}}, {add, "res", "16 + i", {{"res", "i"}, {"x", "i"}}}}, 1,
             0),
        // res[i] = 1 before res[i + 1] = 2: the later group overwrites in the earlier iteration.
        flat("an overwrite from the group after into the group before", F,
             {{copy, "res", "i", {{"x", "i"}}}, second, {copy, "res", "i + 1", {{"x", "i + 3"}}}}, 1, 0),
        flat("an overwrite from the group before into the group after", F,
             {{copy, "res", "i + 1", {{"x", "i"}}}, second, {copy, "res", "i", {{"x", "i + 3"}}}}, 1, 1),
        flat("a scalar handed from one group to the next", F,
             {{mul, "t", "", {{"x", "i"}, {"x", "i"}}}, {add, "res", "16 + i", {{"t", ""}, {"x", "i"}}}}, 1,
             0),
    };
    // A loop inside the group after: [res[i] = x[i], for j: res[8 + 8i + j] = x[i + 8j]].
    nests.push_back(
        {{"a loop inside the group after",
          [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              const std::string i = nest.name("i");
              const std::string j = nest.name("j");
              auto& outer =
                  loop_nests::add_loop(b, parent, F, i, "0", "(" + i + " < n) & (" + i + " < 5)", i + " + 1");
              add_computation(b, outer.root(), TaskletCode::assign, "res", nest.out(i), {{"x", i}});
              auto& inner = loop_nests::add_loop(b, outer.root(), F, j, "0", j + " < n", j + " + 1");
              add_computation(b, inner.root(), TaskletCode::assign, "res", nest.out("8 + 8*" + i + " + " + j),
                              {{"x", i + " + 8*" + j}});
          }},
         0,
         1});
    return nests;
}

TEST(TransformationDifferential, DistributedLoopsComputeTheSame) {
    KREL_REQUIRE_BACKEND_COMPILER();
    std::vector<DistributedNest> aimed = distribution_nests();
    // Every enumerated nest whose outer body has several children, once around each of them.
    for (const LoopNest& nest : loop_nests::enumerate_small_nests()) {
        const auto alone = loop_nests::build_corpus("probe", {nest});
        const auto& outer =
            static_cast<scf::StructuredLoop&>(static_cast<scf::Sequence&>(alone->root().at(0)).at(0));
        for (std::size_t c = 0; outer.root().size() > 1 && c < outer.root().size(); ++c) {
            aimed.push_back({{nest.name + " | around child " + std::to_string(c), nest.build}, c, -1});
        }
    }
    std::vector<LoopNest> nests;
    for (const DistributedNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "distributed", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(b, nest, nests[k], k,
                                 [&](builder::StructuredKRELBuilder& alone,
                                     analysis::AnalysisManager& manager, scf::Sequence& alone_nest) {
                                     auto& loop = static_cast<scf::StructuredLoop&>(alone_nest.at(0));
                                     LoopDistribute distribute(loop, loop.root().at(aimed[k].child));
                                     return distribute.try_apply(alone, manager) ? 1 : 0;
                                 });
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        if (aimed[k].must_apply >= 0) {
            EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        }
        EXPECT_EQ(outcome.differences[k], "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::interchange_distribute_checks
