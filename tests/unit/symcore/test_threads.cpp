// Expressions shared between threads: many threads build, compare, substitute, expand and print from
// one shared pool and the global constants at once, and every thread gets the same results.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

// What one thread computes from the shared pool: texts and hashes of derived expressions.
std::vector<std::string> work(const vec_basic& pool, uint64_t seed) {
    testkit::RandomExpressions gen(seed);
    std::vector<std::string> out;
    set_basic seen;
    umap_basic_basic hashed;
    for (size_t k = 0; k < pool.size(); ++k) {
        const auto& a = pool[k];
        const auto& b = pool[(k * 7 + 3) % pool.size()];
        // Fresh objects with equal content, against the shared ones.
        auto again = add(sub(a, b), b);
        auto e = expand(mul(add(a, one), sub(b, minus_one)));
        auto s = subs(e, {{symbol("a"), add(symbol("b"), two)}});
        auto m = max({a, b, zero});
        seen.insert(again);
        seen.insert(s);
        hashed[m] = s;
        out.push_back(s->__str__() + " | " + m->__str__() + " | " + std::to_string(again->hash()) + " | " +
                      std::to_string(a->__cmp__(*b)) + " | " +
                      (eq(*expand(again), *expand(a)) ? "eq" : "neq"));
        // Short-lived handles to the shared nodes and constants, copied and dropped in every thread.
        vec_basic copies(16, a);
        copies.push_back(Inf);
        copies.push_back(boolTrue);
        copies.push_back(integer(static_cast<long>(gen.pick(-256, 1024))));
    }
    for (const auto& e : seen)
        out.push_back(e->__str__());
    return out;
}

TEST(Threads, SharedExpressionsGiveTheSameResultsEverywhere) {
    testkit::RandomExpressions gen(41);
    vec_basic pool;
    while (pool.size() < 40) {
        auto e = pool.size() % 2 == 0 ? gen.affine() : gen.expr(2, false);
        if (atoms<Infty, NaN>(*e).empty())  // max refuses zoo
            pool.push_back(e);
    }
    const auto expected = work(pool, 1);
    std::vector<uint32_t> counts;
    for (const auto& e : pool)
        counts.push_back(e->use_count());

    constexpr int kThreads = 8;
    std::vector<std::vector<std::string>> results(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together so that the counts of the shared nodes are contended.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < 3; ++round)
                results[t] = work(pool, static_cast<uint64_t>(t + 2));
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], expected) << "thread " << t;
    // Every handle the threads took is released again: no increment or decrement was lost.
    for (size_t k = 0; k < pool.size(); ++k)
        EXPECT_EQ(pool[k]->use_count(), counts[k]) << pool[k];
}

// Each thread builds its own expressions with the same content: the same texts, hashes and order.
TEST(Threads, IndependentBuildsAgree) {
    constexpr int kThreads = 8;
    std::vector<std::vector<std::string>> texts(kThreads);
    std::vector<std::vector<hash_t>> hashes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            testkit::RandomExpressions gen(99);
            set_basic ordered;
            for (int k = 0; k < 200; ++k) {
                auto e = gen.expr(3);
                ordered.insert(e);
                hashes[t].push_back(e->hash());
            }
            for (const auto& e : ordered)
                texts[t].push_back(e->__str__());
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(texts[t], texts[0]);
        EXPECT_EQ(hashes[t], hashes[0]);
    }
}

}  // namespace
}  // namespace symcore
