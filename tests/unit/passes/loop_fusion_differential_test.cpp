// The loop-fusion pass on the nests a front end hands over, compiled: producer and consumer nests of one
// to three maps with For loops between their levels, subsets of one and of two dimensions (row-major
// offsets into pointers and pointers to rows), loop variables shared between the nests, swapped or
// distinct, and consumers that accumulate into what the producer wrote. One function holds every row
// twice, each copy a branch selected by the first argument: the pass runs over the function while it
// holds only the first copies, and the second copies are added afterwards, untouched. One library thus
// runs each row before and after the pass on the same random arrays; every array an argument, padding
// included, must come out the same. A row either fuses or stays exactly as it was built.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/loop_fusion/loop_fusion_pass.h"
#include "krel/symbolic/symbolic.h"
#include "pass_fixture.h"
#include "tree_shape.h"

// Named, so that unity batches keep these helpers apart from those of other tests.
namespace krel::testing::loop_fusion_differential {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using codegen::testing::LoadedLibrary;
using data_flow::TaskletCode;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);
// Rows of eight doubles; through IType, so that the pointer points at rows.
const types::Array kRow(kReal, sym::integer(8));
const types::Pointer kRows(static_cast<const types::IType&>(kRow));

// Every argument array holds ten rows of eight: eight rows a program may index, two of padding that a
// stray write would reach first.
constexpr int kElements = 80;
// The double pointers, then the pointers to rows; A, B, P and Q are only read by every row.
const std::vector<std::string> kFlat = {"A", "B", "T", "C"};
const std::vector<std::string> kRowArrays = {"P", "Q", "U", "R"};

// which, n, then the arrays in the order of kFlat and kRowArrays.
using Entry = std::int64_t(std::int64_t, std::int64_t, double*, double*, double*, double*, double*, double*,
                           double*, double*);

// Builds one row into its branch: loop variables are given by their short names and become the branch's
// own (the prefix in front); subsets are texts of comma-separated expressions over those names and n.
class RowBuilder {
public:
    RowBuilder(StructuredKRELBuilder& builder, scf::Sequence& body, std::string prefix)
        : builder_(builder), body_(body), prefix_(std::move(prefix)) {}

    // The body of a map, or of a For, over var from 0 while var < extent.
    scf::Sequence& map(const std::string& var, const std::string& extent, scf::Sequence* parent = nullptr) {
        const sym::Symbol index = declare(var);
        return builder_
            .add_map(parent != nullptr ? *parent : body_, index, sym::Lt(index, expression(extent)),
                     sym::integer(0), sym::add(index, sym::integer(1)),
                     scf::ScheduleType_Sequential::create())
            .root();
    }
    scf::Sequence& loop(const std::string& var, const std::string& extent, scf::Sequence* parent = nullptr) {
        const sym::Symbol index = declare(var);
        return builder_
            .add_for(parent != nullptr ? *parent : body_, index, sym::Lt(index, expression(extent)),
                     sym::integer(0), sym::add(index, sym::integer(1)))
            .root();
    }

    struct Access {
        std::string container;
        std::string subset;
    };
    // dst = code(sources) in a block of its own.
    void op(scf::Sequence& parent, TaskletCode code, const Access& dst, const std::vector<Access>& sources) {
        auto& block = builder_.add_block(parent);
        std::vector<std::string> inputs;
        for (std::size_t k = 0; k < sources.size(); ++k) {
            inputs.push_back("in" + std::to_string(k));
        }
        auto& tasklet = builder_.add_tasklet(block, code, "out", inputs);
        for (std::size_t k = 0; k < sources.size(); ++k) {
            builder_.add_computational_memlet(block, builder_.add_access(block, sources[k].container),
                                              tasklet, inputs[k], subset(sources[k].subset));
        }
        builder_.add_computational_memlet(block, tasklet, "out", builder_.add_access(block, dst.container),
                                          subset(dst.subset));
    }

private:
    sym::Symbol declare(const std::string& var) {
        const std::string name = prefix_ + var;
        if (!builder_.subject().exists(name)) {
            builder_.add_container(name, kIndex);
        }
        renaming_[sym::symbol(var)] = sym::symbol(name);
        return sym::symbol(name);
    }
    sym::Expression expression(const std::string& text) const { return sym::parse(text)->subs(renaming_); }
    std::vector<sym::Expression> subset(const std::string& text) const {
        std::vector<sym::Expression> result;
        std::stringstream dimensions(text);
        for (std::string dimension; std::getline(dimensions, dimension, ',');) {
            result.push_back(expression(dimension));
        }
        return result;
    }

    StructuredKRELBuilder& builder_;
    scf::Sequence& body_;
    std::string prefix_;
    sym::ExpressionMap renaming_;
};

struct Row {
    const char* name;
    // The pass changes the row; otherwise it must leave the row as it was built.
    bool fused;
    std::function<void(RowBuilder&)> build;
};

using R = RowBuilder;
constexpr auto kAssign = TaskletCode::assign;
constexpr auto kAdd = TaskletCode::fp_add;
constexpr auto kMul = TaskletCode::fp_mul;

// map i (map j: C[i, j] = A[i, j]) over 8 x 8, as row-major offsets.
void copy_rows(R& r) {
    r.op(r.map("j", "8", &r.map("i", "8")), kAssign, {"C", "i*8 + j"}, {{"A", "i*8 + j"}});
}
// map i (map j: R[i, j] = P[i, j]) over 8 x 8, through pointers to rows.
void copy_2d(R& r) {
    r.op(r.map("j", "8", &r.map("i", "8")), kAssign, {"R", "i, j"}, {{"P", "i, j"}});
}
// map i < extent: C[i] = A[i].
void copy_vector(R& r, const std::string& extent) {
    r.op(r.map("i", extent), kAssign, {"C", "i"}, {{"A", "i"}});
}
// map i (map j (map l: C[i, j, l] = A[i, j, l])) over 4 x 4 x 4, as row-major offsets.
void copy_cube(R& r) {
    const std::string at = "i*16 + j*4 + l";
    r.op(r.map("l", "4", &r.map("j", "4", &r.map("i", "4"))), kAssign, {"C", at}, {{"A", at}});
}
// out[at] += source in the body.
void accumulate(R& r, scf::Sequence& body, const std::string& out, const std::string& at,
                const R::Access& source) {
    r.op(body, kAdd, {out, at}, {{out, at}, source});
}
// map i (for k (map j: C[i, j] += B[k, j])) over 8 x 8 x 8, as row-major offsets.
void accumulate_columns(R& r, const std::string& i, const std::string& j) {
    accumulate(r, r.map(j, "8", &r.loop("k", "8", &r.map(i, "8"))), "C", i + "*8 + " + j,
               {"B", "k*8 + " + j});
}

std::vector<Row> rows() {
    const std::string cube = "i0*16 + j0*4 + l0";
    return {
        {"map, map; map, For, map accumulating over row-major offsets", false,
         [](R& r) {
             copy_rows(r);
             accumulate_columns(r, "i0", "j0");
         }},
        {"the same over pointers to rows", false,
         [](R& r) {
             copy_2d(r);
             accumulate(r, r.map("j0", "8", &r.loop("k", "8", &r.map("i0", "8"))), "R", "i0, j0",
                        {"Q", "k, j0"});
         }},
        {"the consumer nest over the producer's names, swapped", false,
         [](R& r) {
             copy_rows(r);
             accumulate_columns(r, "j", "i");
         }},
        {"the consumer nest over the producer's names", false,
         [](R& r) {
             copy_rows(r);
             accumulate_columns(r, "i", "j");
         }},
        {"three maps; map, For, two maps", false,
         [cube](R& r) {
             copy_cube(r);
             auto& body = r.map("l0", "4", &r.map("j0", "4", &r.loop("k", "4", &r.map("i0", "4"))));
             accumulate(r, body, "C", cube, {"B", "k*16 + j0*4 + l0"});
         }},
        {"three maps; two maps, For, map", false,
         [cube](R& r) {
             copy_cube(r);
             auto& body = r.map("l0", "4", &r.loop("k", "4", &r.map("j0", "4", &r.map("i0", "4"))));
             accumulate(r, body, "C", cube, {"B", "k*16 + l0"});
         }},
        {"two For loops between the consumer's maps", false,
         [](R& r) {
             copy_rows(r);
             auto& body = r.map("j0", "8", &r.loop("k2", "2", &r.loop("k", "4", &r.map("i0", "8"))));
             accumulate(r, body, "C", "i0*8 + j0", {"B", "(2*k + k2)*8 + j0"});
         }},
        {"a For inside both consumer maps takes the copy in front of it", true,
         [](R& r) {
             copy_2d(r);
             accumulate(r, r.loop("k", "8", &r.map("j0", "8", &r.map("i0", "8"))), "R", "i0, j0",
                        {"Q", "k, j0"});
         }},
        {"three maps, and a For inside all three consumer maps", true,
         [cube](R& r) {
             copy_cube(r);
             auto& body = r.loop("k", "4", &r.map("l0", "4", &r.map("j0", "4", &r.map("i0", "4"))));
             accumulate(r, body, "C", cube, {"B", "k*16 + l0"});
         }},
        {"one map; map, For accumulating over n", true,
         [](R& r) {
             copy_vector(r, "n");
             accumulate(r, r.loop("k", "n", &r.map("i0", "n")), "C", "i0", {"B", "k"});
         }},
        {"a row sum over eight accumulated into a copy", true,
         [](R& r) {
             copy_vector(r, "8");
             accumulate(r, r.loop("k", "8", &r.map("i0", "8")), "C", "i0", {"B", "i0*8 + k"});
         }},
        {"the same with the map's name shared", true,
         [](R& r) {
             copy_vector(r, "n");
             accumulate(r, r.loop("k", "n", &r.map("i", "n")), "C", "i", {"B", "k"});
         }},
        {"a map inside the accumulating For, which the accumulation ignores", true,
         [](R& r) {
             copy_vector(r, "n");
             accumulate(r, r.map("j0", "n", &r.loop("k", "n", &r.map("i0", "n"))), "C", "i0",
                        {"B", "k*8 + j0"});
         }},
        {"an accumulation whose map ignores a map around it", false,
         [](R& r) {
             copy_vector(r, "8");
             accumulate(r, r.loop("k", "8", &r.map("j0", "8", &r.map("i0", "8"))), "C", "i0",
                        {"B", "k*8 + j0"});
         }},
        {"a For outside the consumer's map", false,
         [](R& r) {
             copy_vector(r, "n");
             accumulate(r, r.map("i0", "n", &r.loop("k", "n")), "C", "i0", {"B", "k"});
         }},
        {"the For indexes what the producer wrote: copies in the innermost body", true,
         [](R& r) {
             r.op(r.map("j", "8", &r.map("i", "8")), kMul, {"T", "i*8 + j"},
                  {{"A", "i*8 + j"}, {"A", "i*8 + j"}});
             accumulate(r, r.map("j0", "8", &r.loop("k", "8", &r.map("i0", "8"))), "C", "i0*8 + j0",
                        {"T", "k*8 + j0"});
         }},
        {"the same over pointers to rows with the names shared", true,
         [](R& r) {
             r.op(r.map("j", "8", &r.map("i", "8")), kMul, {"U", "i, j"}, {{"P", "i, j"}, {"P", "i, j"}});
             accumulate(r, r.map("j", "8", &r.loop("k", "8", &r.map("i", "8"))), "R", "i, j", {"U", "k, j"});
         }},
        {"a read the For does not index, over the producer's domain", true,
         [](R& r) {
             r.op(r.map("i", "n"), kMul, {"T", "i"}, {{"A", "i"}, {"A", "i"}});
             r.op(r.loop("k", "n", &r.map("i", "n")), kAdd, {"C", "i*8 + k"}, {{"T", "i"}, {"B", "k"}});
         }},
        {"two maps over one domain", true,
         [](R& r) {
             r.op(r.map("i", "n"), kMul, {"T", "i"}, {{"A", "i"}, {"A", "i"}});
             r.op(r.map("j", "n"), kAdd, {"C", "j"}, {{"T", "j"}, {"B", "j"}});
         }},
        {"a shifted read of a wider producer", true,
         [](R& r) {
             r.op(r.map("i", "n + 1"), kMul, {"T", "i"}, {{"A", "i"}, {"A", "i"}});
             r.op(r.map("i", "n"), kAdd, {"C", "i"}, {{"T", "i"}, {"T", "i + 1"}});
         }},
        {"two-dimensional nests over one domain", true,
         [](R& r) {
             r.op(r.map("j", "8", &r.map("i", "8")), kMul, {"U", "i, j"}, {{"P", "i, j"}, {"Q", "i, j"}});
             r.op(r.map("j0", "8", &r.map("i0", "8")), kAdd, {"R", "i0, j0"},
                  {{"U", "i0, j0"}, {"P", "i0, j0"}});
         }},
        {"a shifted row of a producer over nine rows", true,
         [](R& r) {
             r.op(r.map("j", "8", &r.map("i", "9")), kMul, {"U", "i, j"}, {{"P", "i, j"}, {"P", "i, j"}});
             r.op(r.map("j0", "8", &r.map("i0", "8")), kAdd, {"R", "i0, j0"},
                  {{"U", "i0, j0"}, {"U", "i0 + 1, j0"}});
         }},
    };
}

// The function of every row twice: branch k the row to fuse, branch rows + k the same row untouched.
// The pass runs when only the first half stands.
struct Corpus {
    std::unique_ptr<StructuredKREL> function;
    std::vector<std::string> shapes_before, shapes_after;
};

Corpus fuse_and_add_untouched(const std::vector<Row>& table) {
    StructuredKRELBuilder builder("loop_fusion_rows", FunctionType_CPU, kIndex);
    builder.add_container("which", kIndex, true);
    builder.add_container("n", kIndex, true);
    for (const std::string& array : kFlat) {
        builder.add_container(array, kRealPointer, true);
    }
    for (const std::string& array : kRowArrays) {
        builder.add_container(array, kRows, true);
    }
    auto& selector = builder.add_if_else(builder.subject().root());
    const auto add_rows = [&](std::size_t first, const char* prefix) {
        std::vector<scf::Sequence*> branches;
        for (std::size_t k = 0; k < table.size(); ++k) {
            auto& branch = builder.add_case(
                selector, sym::Eq(sym::symbol("which"), sym::integer(static_cast<long>(first + k))));
            RowBuilder row(builder, branch, prefix + std::to_string(k) + "_");
            table[k].build(row);
            branches.push_back(&branch);
        }
        return branches;
    };
    Corpus corpus;
    const std::vector<scf::Sequence*> fused = add_rows(0, "f");
    builder.add_constant_return(builder.subject().root(), "-1", kIndex);
    builder.subject().validate();
    for (const scf::Sequence* branch : fused) {
        corpus.shapes_before.push_back(tree_shape(*branch));
    }
    {
        const StatisticsOn statistics;
        analysis::AnalysisManager manager(builder.subject());
        passes::loop_fusion::LoopFusionPass().run(builder, manager, false);
        EXPECT_GT(last_scope_metric("LoopFusionPass", "fused-by-domain"), 0);
        EXPECT_GT(last_scope_metric("LoopFusionPass", "fused-by-access"), 0);
    }
    for (const scf::Sequence* branch : fused) {
        corpus.shapes_after.push_back(tree_shape(*branch));
    }
    add_rows(table.size(), "u");
    builder.subject().validate();
    corpus.function = builder.move();
    return corpus;
}

// Every array of one call, padding included.
using Arrays = std::map<std::string, std::vector<double>>;

Arrays random_arrays(unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    Arrays arrays;
    for (const auto* names : {&kFlat, &kRowArrays}) {
        for (const std::string& name : *names) {
            std::vector<double>& values = arrays[name];
            for (int k = 0; k < kElements; ++k) {
                values.push_back(value(generator));
            }
        }
    }
    return arrays;
}

struct Outcome {
    std::int64_t returned;
    Arrays arrays;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "returned " << outcome.returned;
    for (const auto& [name, values] : outcome.arrays) {
        *out << ", " << name << " {";
        for (double v : values) {
            *out << ' ' << v;
        }
        *out << " }";
    }
}

Outcome run(Entry* entry, std::size_t which, long n, Arrays arrays) {
    const auto at = [&](const std::string& name) {
        return arrays.at(name).data();
    };
    const std::int64_t returned = entry(static_cast<std::int64_t>(which), n, at("A"), at("B"), at("T"),
                                        at("C"), at("P"), at("Q"), at("U"), at("R"));
    return {returned, std::move(arrays)};
}

TEST(LoopFusionDifferential, EveryRowFusesSoundlyOrStaysAsBuilt) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<Row> table = rows();
    Corpus corpus = fuse_and_add_untouched(table);
    for (std::size_t k = 0; k < table.size(); ++k) {
        SCOPED_TRACE(table[k].name);
        EXPECT_EQ(corpus.shapes_after[k] != corpus.shapes_before[k], table[k].fused)
            << corpus.shapes_after[k];
    }

    vexo::compile::testing::TempDir dir;
    LoadedLibrary library(codegen::testing::build_library(*corpus.function, dir.path(), nullptr, nullptr,
                                                          codegen::testing::this_builds_sanitizer_options()));
    auto* entry = library.entry<Entry>("loop_fusion_rows");
    ASSERT_NE(entry, nullptr);
    for (std::size_t k = 0; k < table.size(); ++k) {
        SCOPED_TRACE(table[k].name);
        for (const long n : {0L, 3L, 8L}) {
            const Arrays arrays = random_arrays(static_cast<unsigned>(17 * k + n));
            EXPECT_EQ(run(entry, k, n, arrays), run(entry, table.size() + k, n, arrays)) << "n = " << n;
        }
    }
}

}  // namespace
}  // namespace krel::testing::loop_fusion_differential
