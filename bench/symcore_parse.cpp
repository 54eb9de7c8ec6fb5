// Reading expression texts back: the texts stored IR documents hold (affine indices, loop conditions,
// mixed expressions as the printers write them), one long text to show that the cost grows linearly,
// nesting at the parser's limit, and refused texts, whose cost is mostly the exception.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "symcore/symcore.h"

namespace {

using namespace symcore;

constexpr int kTexts = 100000;

// Affine index texts as StrPrinter writes them: 2 to 6 terms over 1 to 4 of the symbols, some terms
// an index scaled by a size ("4*N*i"), a constant first ("-3 + 2*i + j").
std::vector<std::string> affine_texts() {
    static const char* const names[] = {"i", "j", "N", "M"};
    std::mt19937 rng(7);
    auto below = [&](unsigned n) {
        return static_cast<int>(rng() % n);
    };
    std::vector<std::string> texts;
    texts.reserve(kTexts);
    for (int k = 0; k < kTexts; ++k) {
        int symbols = 1 + below(4);
        int terms = 2 + below(5);
        std::string t = std::to_string(below(33) - 16);
        for (int n = 1; n < terms; ++n) {
            int c = below(16) + 1;
            t += below(3) == 0 ? " - " : " + ";
            if (c != 1) {
                t += std::to_string(c) + "*";
            }
            if (below(4) == 0) {
                t += std::string(names[below(symbols)]) + "*";
            }
            t += names[below(symbols)];
        }
        texts.push_back(std::move(t));
    }
    return texts;
}

// kTexts texts taken from `forms` in turn.
std::vector<std::string> cycled(const std::vector<std::string>& forms) {
    std::vector<std::string> texts;
    texts.reserve(kTexts);
    for (int k = 0; k < kTexts; ++k) {
        texts.push_back(forms[static_cast<size_t>(k) % forms.size()]);
    }
    return texts;
}

// Loop and guard conditions in the parenthesised form of the document printer.
std::vector<std::string> condition_texts() {
    return cycled({
        "(i < N)",
        "(0 <= i)",
        "And((0 <= i), (i < N))",
        "And((0 <= i), (i < N), (0 <= j), (j < M))",
        "Or((i == 0), (N <= 1 + i))",
        "(8*i + j < N*M)",
        "And((i < min(N, 4*M)), (idiv(i, 4) != 0))",
        "Not(Xor((i < N), (j < M)))",
    });
}

// Texts of every kind of node as the printers write them: powers, rationals, doubles, calls, min/max,
// ceilings, infinities, dotted names.
std::vector<std::string> mixed_texts() {
    return cycled({
        "x**2 + 2*x*y + y**2",
        "1/sqrt(x) - x**(1/3)",
        "idiv(i, 4) + 4*imod(i, 4)",
        "max(0, min(N - 1, i + 2))",
        "ceiling(N/32)*32",
        "0.5*x - 1.25e-3",
        "-(x + y)/(z*(1 + w))",
        "threadIdx.x + blockDim.x*blockIdx.x",
        "zext_i64(n)*sizeof() + oo",
        "m*n*k*(M < 8)",
    });
}

void parse_all(benchmark::State& state, const std::vector<std::string>& texts) {
    size_t bytes = 0;
    for (const auto& t : texts) {
        bytes += t.size();
    }
    for (auto _ : state) {
        for (const auto& t : texts) {
            benchmark::DoNotOptimize(parse(t));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_ParseAffine(benchmark::State& state) {
    parse_all(state, affine_texts());
}
BENCHMARK(BM_ParseAffine)->Unit(benchmark::kMillisecond);

void BM_ParseConditions(benchmark::State& state) {
    parse_all(state, condition_texts());
}
BENCHMARK(BM_ParseConditions)->Unit(benchmark::kMillisecond);

void BM_ParseMixed(benchmark::State& state) {
    parse_all(state, mixed_texts());
}
BENCHMARK(BM_ParseMixed)->Unit(benchmark::kMillisecond);

// One sum of n distinct terms: the time per term stays flat as n grows.
void BM_ParseLongSum(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::string text = "a0";
    for (size_t k = 1; k < n; ++k) {
        text += " + " + std::to_string(k % 7 + 2) + "*a" + std::to_string(k);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse(text));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseLongSum)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

// Parentheses nested to the parser's limit.
void BM_ParseNestedToTheLimit(benchmark::State& state) {
    const std::string text = std::string(1000, '(') + "x + 1" + std::string(1000, ')');
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse(text));
    }
}
BENCHMARK(BM_ParseNestedToTheLimit)->Unit(benchmark::kMicrosecond);

void parse_refused(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& t : texts) {
            try {
                parse(t);
            } catch (const ParseError& e) {
                benchmark::DoNotOptimize(e.what());
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

// Texts that end in ParseError: syntax errors, unknown characters, refused operations.
void BM_ParseRefused(benchmark::State& state) {
    parse_refused(state, {"2x", "x +", "(x", "a < b < c", "x $ y", "x & (y < 1)", "(a < b) < c"});
}
BENCHMARK(BM_ParseRefused)->Unit(benchmark::kMicrosecond);

// One level past the nesting limit: the error unwinds through every level.
void BM_ParseRefusedTooDeep(benchmark::State& state) {
    parse_refused(state, {std::string(1001, '(') + "x" + std::string(1001, ')')});
}
BENCHMARK(BM_ParseRefusedTooDeep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
