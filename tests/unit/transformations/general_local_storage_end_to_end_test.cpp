// Private ("CPU_Stack") local storage compiled and run: one function holds every case, built twice; the
// copy has its tiles staged (and both have the same OpenMP schedules), both are compiled for the openmp
// target and run on four threads for sizes that leave a last, partial tile; every array must come out as
// the unstaged function leaves it. The cases: a tile read and written by a loop inside a parallel map
// (each thread its own buffer), a read-only tile, a write under a condition (the elements it skips keep
// their values), a loop that only writes, a Reduce accumulating into the container, and a tile of extent
// [1, 8] of a row container, and a loop that only writes but whose condition holds a clause other than an
// upper bound of its index (m > 0), which may stop it before its first iteration: run for m = 0, 1, 2, the
// write-back must then return what the container held, and no copy may touch the container while the
// loop does not run. Loops that must be refused are tried too, and
// leave the function as it was: among them a tile reached through a view made before its loop, and a
// conditional write in a parallel map whose threads' tiles overlap.
// The staged function is built once more with the address sanitizer and run, beside the unstaged one, by
// a sanitized driver: no copy may reach past an array.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/omp_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::general_local_storage_end_to_end {
namespace {

using data_flow::TaskletCode;

// f(n, m, x, y, c, w, z, r, v): x read; y read and written; c written where i < ii + 5; w written; z rows
// of eight; r accumulated; v written while m > 0; s[p + 1] = s[p] + s[p] written through a view.
using Entry = void(std::int64_t, std::int64_t, double*, double*, double*, double*, double*, double*, double*,
                   double*);

const types::Pointer kReals(kReal);

struct Staging {
    scf::StructuredLoop* loop;
    std::string container;
    bool accepted;
};

struct Cases {
    std::unique_ptr<StructuredKREL> function;
    std::vector<scf::Map*> parallel;
    std::vector<Staging> stagings;
};

const data_flow::AccessNode& access_in(scf::StructuredLoop& loop, const std::string& container) {
    std::vector<scf::Sequence*> pending{&loop.root()};
    while (!pending.empty()) {
        scf::Sequence* sequence = pending.back();
        pending.pop_back();
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            scf::ControlFlowNode& child = sequence->at(k);
            if (auto* block = dynamic_cast<scf::Block*>(&child)) {
                for (data_flow::AccessNode* node : block->dataflow().data_nodes()) {
                    if (node->data() == container) {
                        return *node;
                    }
                }
            } else if (auto* inner = dynamic_cast<scf::StructuredLoop*>(&child)) {
                pending.push_back(&inner->root());
            } else if (auto* branches = dynamic_cast<scf::IfElse*>(&child)) {
                pending.push_back(&branches->at(0).first);
            }
        }
    }
    throw std::logic_error("no access node of " + container);
}

Cases build_cases(const std::string& name) {
    builder::StructuredKRELBuilder b(name, FunctionType_CPU);
    b.add_container("n", kIndex, true);
    b.add_container("m", kIndex, true);
    for (const char* pointer : {"x", "y", "c", "w"}) {
        b.add_container(pointer, kReals, true);
    }
    b.add_container("z", kRows, true);
    b.add_container("r", kReals, true);
    b.add_container("v", kReals, true);
    b.add_container("s", kReals, true);
    b.add_container("t", kReals);
    for (const char* index : {"ii", "i", "jj", "j", "kk", "k", "ll", "l", "pp", "p", "qq", "q", "uu", "u"}) {
        b.add_container(index, kIndex);
    }
    scf::Sequence& root = b.subject().root();
    Cases cases;
    const auto tiles = [&](const std::string& outer, const std::string& inner,
                           const std::string& also = "") -> std::pair<scf::Map*, scf::For*> {
        scf::Map& map = b.add_map(root, sym::symbol(outer), cond(outer + " < n"), e("0"), e(outer + " + 8"),
                                  scf::ScheduleType_Sequential::create());
        const std::string condition = "(" + inner + " < " + outer + " + 8) & (" + inner + " < n)";
        scf::For& loop = b.add_for(map.root(), sym::symbol(inner),
                                   cond(also.empty() ? condition : condition + " & (" + also + ")"), e(outer),
                                   e(inner + " + 1"));
        cases.parallel.push_back(&map);
        return {&map, &loop};
    };
    // y[i] = y[i] * x[i] + x[i], in tiles of eight; y and x staged in the tile loop, y refused in the map
    // (its extent is n).
    auto [map_y, loop_y] = tiles("ii", "i");
    statement(b, loop_y->root(), TaskletCode::fp_fma, "y", "i", {{"y", "i"}, {"x", "i"}, {"x", "i"}});
    // c[j] = x[j] + x[j] for the first five elements of each tile only.
    auto [map_c, loop_c] = tiles("jj", "j");
    scf::IfElse& branch = b.add_if_else(loop_c->root());
    statement(b, b.add_case(branch, cond("j < jj + 5")), TaskletCode::fp_add, "c", "j",
              {{"x", "j"}, {"x", "j"}});
    // w[k] = x[k] * x[k]: written, never read.
    auto [map_w, loop_w] = tiles("kk", "k");
    statement(b, loop_w->root(), TaskletCode::fp_mul, "w", "k", {{"x", "k"}, {"x", "k"}});
    // c[u] = x[u] * x[u] where (u - uu)^2 < 4, in tiles of up to 4096 that start two apart: each thread
    // of the map writes its own two elements, but its tile reaches over those of the following threads,
    // which a write-back of the whole tile would return to the values it copied in.
    scf::Map& map_u = b.add_map(root, sym::symbol("uu"), cond("uu < n"), e("0"), e("uu + 2"),
                                scf::ScheduleType_Sequential::create());
    scf::For& loop_u =
        b.add_for(map_u.root(), sym::symbol("u"), cond("(u < uu + 4096) & (u < n)"), e("uu"), e("u + 1"));
    cases.parallel.push_back(&map_u);
    scf::IfElse& first_two = b.add_if_else(loop_u.root());
    statement(b, b.add_case(first_two, cond("(u - uu) * (u - uu) < 4")), TaskletCode::fp_mul, "c", "u",
              {{"x", "u"}, {"x", "u"}});
    // r[i] += z[i][j] over a Reduce j, staged in the Reduce: a one-element tile.
    scf::For& rows = b.add_for(root, sym::symbol("i"), cond("i < n"), e("0"), e("i + 1"));
    scf::Reduce& sum =
        b.add_reduce(rows.root(), sym::symbol("j"), cond("j < 8"), e("0"), e("j + 1"),
                     {{scf::ReductionOperation_Add, "r"}}, scf::ScheduleType_Sequential::create());
    statement(b, sum.root(), TaskletCode::fp_add, "r", "i", {{"r", "i"}, {"z", "i, j"}});
    // z[i][j] = z[i][j] * z[i][j] over the row: a tile of extent [1, 8].
    scf::For& scale_rows = b.add_for(root, sym::symbol("k"), cond("k < n"), e("0"), e("k + 1"));
    scf::For& scale = b.add_for(scale_rows.root(), sym::symbol("kk"), cond("kk < 8"), e("0"), e("kk + 1"));
    statement(b, scale.root(), TaskletCode::fp_mul, "z", "k, kk", {{"z", "k, kk"}, {"z", "k, kk"}});
    // v[l] = x[l] + x[l] while m > 0: all of the tile when the loop runs, nothing when it does not.
    auto [map_v, loop_v] = tiles("ll", "l", "m > 0");
    statement(b, loop_v->root(), TaskletCode::fp_add, "v", "l", {{"x", "l"}, {"x", "l"}});
    // w[q] = x[q] while 1 < m + q: for m < 2 the first tile is skipped, the others not, which copies
    // guarded by the tile's bounds would not follow.
    auto [map_q, loop_q] = tiles("qq", "q", "1 < m + q");
    statement(b, loop_q->root(), TaskletCode::assign, "w", "q", {{"x", "q"}});
    // t = &s[1]; then t[p] = s[p] + s[p] in tiles of eight, in order: a copy of s would miss the writes
    // through t.
    scf::Block& view = b.add_block(root);
    b.add_reference_memlet(view, b.add_access(view, "s"), b.add_access(view, "t"), {e("1")}, kReals);
    scf::For& chain = b.add_for(root, sym::symbol("pp"), cond("pp < n - 1"), e("0"), e("pp + 8"));
    scf::For& links =
        b.add_for(chain.root(), sym::symbol("p"), cond("(p < pp + 8) & (p < n - 1)"), e("pp"), e("p + 1"));
    statement(b, links.root(), TaskletCode::fp_add, "t", "p", {{"s", "p"}, {"s", "p"}});
    cases.stagings = {
        {map_y, "y", false}, {loop_y, "y", true},  {loop_y, "x", true},  {loop_c, "c", true},
        {loop_w, "w", true}, {&sum, "r", true},    {&scale, "z", true},  {&rows, "r", false},
        {loop_v, "v", true}, {loop_q, "w", false}, {&links, "s", false}, {&loop_u, "c", false},
    };
    b.subject().validate();
    cases.function = b.move();
    return cases;
}

void schedule(Cases& cases, bool stage) {
    StructuredKREL& function = *cases.function;
    builder::StructuredKRELBuilder b(function);
    analysis::AnalysisManager manager(function);
    for (scf::Map* map : cases.parallel) {
        OMPTransform omp(*map);
        ASSERT_TRUE(omp.try_apply(b, manager)) << "map #" << map->element_id();
    }
    if (!stage) {
        return;
    }
    for (const Staging& staging : cases.stagings) {
        SCOPED_TRACE(staging.container + " at loop #" + std::to_string(staging.loop->element_id()));
        const std::string before = serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
        LocalStorage transformation(*staging.loop, access_in(*staging.loop, staging.container));
        ASSERT_EQ(transformation.can_be_applied(b, manager), staging.accepted);
        if (!staging.accepted) {
            EXPECT_EQ(serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump(), before);
            continue;
        }
        EXPECT_EQ(transformation.storage_type().value(), "CPU_Stack");
        transformation.apply(b, manager);
    }
    ASSERT_NO_THROW(function.validate());
}

struct Arrays {
    std::vector<double> x, y, c, w, z, r, v, s;
};

Arrays inputs(std::int64_t n, std::mt19937& generator) {
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    Arrays arrays{std::vector<double>(n), std::vector<double>(n),     std::vector<double>(n),
                  std::vector<double>(n), std::vector<double>(8 * n), std::vector<double>(n),
                  std::vector<double>(n), std::vector<double>(n)};
    for (std::vector<double>* array :
         {&arrays.x, &arrays.y, &arrays.c, &arrays.w, &arrays.z, &arrays.r, &arrays.v, &arrays.s}) {
        for (double& v : *array) {
            v = value(generator);
        }
    }
    return arrays;
}

Arrays run(Entry* entry, std::int64_t n, std::int64_t m, Arrays arrays) {
    entry(n, m, arrays.x.data(), arrays.y.data(), arrays.c.data(), arrays.w.data(), arrays.z.data(),
          arrays.r.data(), arrays.v.data(), arrays.s.data());
    return arrays;
}

// Sizes with a partial last tile, and one of a single tile.
const std::vector<std::int64_t> kSizes{1, 8, 13, 1003};

TEST(GeneralLocalStorageEndToEnd, StagedTilesComputeAsTheUnstagedFunctionOnFourThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    Cases original = build_cases("ls_original");
    Cases staged = build_cases("ls_staged");
    schedule(original, false);
    schedule(staged, true);
    if (HasFatalFailure()) {
        return;
    }
    vexo::compile::testing::TempDir dir;
    const auto configure = vexo::target::openmp_target.configure_compiler;
    for (const char* folder : {"original", "staged", "sanitized"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    const std::filesystem::path original_library = codegen::testing::build_library(
        *original.function, dir.path() / "original", nullptr, nullptr, {}, configure);
    krel::testing::LoadedLibrary reference(original_library);
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        *staged.function, dir.path() / "staged", nullptr, nullptr, {}, configure));
    Entry* expected_entry = reference.entry<Entry>("ls_original");
    Entry* entry = library.entry<Entry>("ls_staged");
    library.entry<void(int)>("omp_set_num_threads")(4);

    std::mt19937 generator(20261219);
    for (const std::int64_t n : kSizes) {
        for (const std::int64_t m : {0, 1, 2}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", m = " + std::to_string(m));
            const Arrays input = inputs(n, generator);
            const Arrays expected = run(expected_entry, n, m, input);
            const Arrays actual = run(entry, n, m, input);
            EXPECT_EQ(actual.y, expected.y);
            EXPECT_EQ(actual.c, expected.c);
            EXPECT_EQ(actual.w, expected.w);
            EXPECT_EQ(actual.z, expected.z);
            EXPECT_EQ(actual.r, expected.r);
            EXPECT_EQ(actual.v, expected.v);
            EXPECT_EQ(actual.s, expected.s);
            EXPECT_EQ(actual.x, input.x);
        }
    }

    // The sanitized driver runs both functions on arrays of exactly n elements, v of one when m = 0 (the
    // loop that writes it does not run): the copies of a tile must keep to what the loop touches.
    const std::filesystem::path sanitized =
        codegen::testing::build_library(*staged.function, dir.path() / "sanitized", nullptr, nullptr,
                                        codegen::testing::sanitized_library_options(), configure);
    std::ostringstream driver;
    driver << "#include <cstdint>\n#include <vector>\n"
              "using Entry = void(int64_t, int64_t, double*, double*, double*, double*, double*, double*, "
              "double*, double*);\n"
              "extern \"C\" Entry ls_original, ls_staged;\n"
              "using Arrays = std::vector<std::vector<double>>;\n"
              "static void call(Entry* f, int64_t n, int64_t m, Arrays& x) {\n"
              "  f(n, m, x[0].data(), x[1].data(), x[2].data(), x[3].data(), x[4].data(), x[5].data(), "
              "x[6].data(), x[7].data());\n"
              "}\n"
              "int main() {\n"
              "  for (int64_t n : {1, 8, 13, 1003}) for (int64_t m : {0, 2}) {\n"
              "    Arrays a(8), b(8);\n"
              "    for (int k = 0; k < 8; ++k) {\n"
              "      a[k].resize(k == 4 ? 8 * n : k == 6 && m == 0 ? 1 : n);\n"
              "      for (std::size_t e = 0; e < a[k].size(); ++e) a[k][e] = 0.25 * (e % 11) - k;\n"
              "      b[k] = a[k];\n"
              "    }\n"
              "    call(ls_original, n, m, a);\n"
              "    call(ls_staged, n, m, b);\n"
              "    for (int k = 0; k < 8; ++k) if (a[k] != b[k]) return 10 + k;\n"
              "  }\n"
              "  return 0;\n"
              "}\n";
    vexo::compile::testing::ScopedEnv threads("OMP_NUM_THREADS", "4");
    codegen::testing::run_sanitized_driver(dir.path(), driver.str(), {sanitized, original_library});
}

}  // namespace
}  // namespace krel::transformations::testing::general_local_storage_end_to_end
