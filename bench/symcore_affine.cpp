// The symbolic core on its common load: small affine index expressions (2 to 6 terms over 1 to 4
// symbols) built, hashed, compared, put in a set, substituted once and printed, 10^5 at a time; the
// expansion of a product of two of them; and reading their texts back.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "symcore/symcore.h"

namespace {

using namespace symcore;

// Both the number of recipes and the item count per iteration, so the reported rates are in
// expressions per second.
constexpr int kCount = 100000;

// One term c * s (or c * s * t, an index scaled by a size, as in i*N), or the constant c.
struct Term {
    // Never 0 as recipes() draws it, so no single term vanishes when built, though terms of one
    // recipe may still cancel each other.
    long coef;
    int sym;     // -1: constant
    int factor;  // -1: none
};

// Plain data without symbolic objects, so the timed loops can build the same expression again and
// again from it.
struct Recipe {
    std::vector<Term> terms;
};

// Term::sym and Term::factor index this vector, and the substitutions replace s[0], so its order
// matters. It is built on the first call and then shared.
const vec_basic& symbols() {
    static const vec_basic s{symbol("i"), symbol("j"), symbol("N"), symbol("M")};
    return s;
}

// The fixed seed gives every benchmark the same expressions, which keeps their times comparable.
std::vector<Recipe> recipes() {
    std::mt19937_64 rng(2024);
    auto pick = [&](long lo, long hi) {
        // Both ends are included: pick(-16, 16) takes the remainder by 33, 0 to 32, and adds it to
        // -16. hi must not be below lo.
        return lo + static_cast<long>(rng() % static_cast<uint64_t>(hi - lo + 1));
    };
    std::vector<Recipe> out(kCount);
    for (auto& r : out) {
        // Only the first nsyms symbols are used: 1 leaves just i, 3 leaves i, j and N.
        long nsyms = pick(1, 4);
        long nterms = pick(2, 6);
        for (long t = 0; t < nterms; ++t) {
            long c = pick(-16, 16);
            // Turning 0 into 1 makes 1 twice as likely as any other coefficient.
            if (c == 0)
                c = 1;
            // The first term is always the constant, so a recipe of two terms has one term with a
            // symbol.
            if (t == 0) {
                r.terms.push_back({c, -1, -1});
                continue;
            }
            int s = static_cast<int>(pick(0, nsyms - 1));
            // About one term in four gets a factor. It may be the same symbol again, which gives a
            // square such as i*i.
            int f = pick(0, 3) == 0 ? static_cast<int>(pick(0, nsyms - 1)) : -1;
            r.terms.push_back({c, s, f});
        }
    }
    return out;
}

// Adds the terms one by one, so every partial sum is an expression of its own and part of the
// cost. The terms {3, -1, -1} and {2, 0, 2} give 3 + 2*i*N; an empty recipe gives zero.
RCP<const Basic> build(const Recipe& r) {
    const auto& s = symbols();
    RCP<const Basic> e = zero;
    for (const auto& t : r.terms) {
        RCP<const Basic> term = integer(t.coef);
        if (t.sym >= 0)
            term = mul(term, s[t.sym]);
        if (t.factor >= 0)
            term = mul(term, s[t.factor]);
        e = add(e, term);
    }
    return e;
}

vec_basic build_all(const std::vector<Recipe>& rs) {
    vec_basic v;
    v.reserve(rs.size());
    for (const auto& r : rs)
        v.push_back(build(r));
    return v;
}

// The whole round: build, hash, compare with the previous one, insert, substitute, print.
void BM_AffineWorkload(benchmark::State& state) {
    const auto rs = recipes();
    const auto& s = symbols();
    const map_basic_basic m{{s[0], add(s[0], one)}};
    for (auto _ : state) {
        // A fresh set per iteration, so the inserts always start from empty; freeing it is timed
        // too.
        set_basic set;
        // Starts at zero so that the first expression also has something valid to be compared
        // with.
        RCP<const Basic> prev = zero;
        size_t chars = 0;
        hash_t h = 0;
        int less = 0;
        for (const auto& r : rs) {
            auto e = build(r);
            h ^= e->hash();
            // __cmp__ runs only when eq finds a difference, so equal neighbours cost one
            // comparison and add 0.
            less += eq(*e, *prev) ? 0 : e->__cmp__(*prev);
            set.insert(e);
            auto shifted = subs(e, m);
            chars += shifted->__str__().size();
            // Moved last, as e is still needed by the insert and the substitution above.
            prev = std::move(e);
        }
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(less);
        benchmark::DoNotOptimize(chars);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_AffineWorkload)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
    const auto rs = recipes();
    // The vector dies within the iteration, so the time includes releasing the expressions.
    for (auto _ : state)
        benchmark::DoNotOptimize(build_all(rs));
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_SetInsert(benchmark::State& state) {
    // Built outside the loop and alive throughout, so the loop neither builds nor frees an
    // expression.
    const auto v = build_all(recipes());
    for (auto _ : state) {
        set_basic set(v.begin(), v.end());
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SetInsert)->Unit(benchmark::kMillisecond);

void BM_Substitute(benchmark::State& state) {
    const auto v = build_all(recipes());
    const auto& s = symbols();
    const map_basic_basic m{{s[0], add(s[0], one)}};
    for (auto _ : state)
        for (const auto& e : v)
            benchmark::DoNotOptimize(subs(e, m));
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Substitute)->Unit(benchmark::kMillisecond);

void BM_Print(benchmark::State& state) {
    const auto v = build_all(recipes());
    for (auto _ : state)
        for (const auto& e : v)
            benchmark::DoNotOptimize(e->__str__());
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Print)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
    std::vector<std::string> texts;
    // The texts are the printer's own output, made before timing starts, so the loop measures
    // parsing alone.
    for (const auto& e : build_all(recipes()))
        texts.push_back(e->__str__());
    for (auto _ : state)
        for (const auto& t : texts)
            benchmark::DoNotOptimize(parse(t));
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// One product of two affine expressions multiplied out.
void BM_ExpandProduct(benchmark::State& state) {
    const auto v = build_all(recipes());
    size_t k = 0;
    for (auto _ : state) {
        const auto& a = v[k % v.size()];
        // Pairs 0 with 1, 1 with 8, and wraps at the end: k = 14286 gives 100003 % 100000 = 3. The
        // two indices never coincide, because that would need 6k + 1, an odd number, to be a
        // multiple of 100000.
        const auto& b = v[(k * 7 + 1) % v.size()];
        // mul and expand are both timed, one product per iteration.
        benchmark::DoNotOptimize(expand(mul(a, b)));
        ++k;
    }
}
BENCHMARK(BM_ExpandProduct)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
