/*
 * Runs a CodegenBuildPool on scripted work items and checks when they run, on which thread, how
 * their failures surface and what happens when the pool goes away. Items write what they did into
 * a PoolLog owned by the test, which reads it once the work is over. With a count of one or less
 * the items run inside the add call; with more they run on workers, so a parallel test must await
 * or destroy the pool before reading. The log is declared ahead of the pool, because items still
 * write to it while the pool destroys them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "krel/compile/codegen_build_pool.h"
#include "krel/ir/traced_exception.h"

namespace vexo::compile {
namespace {

// What the items of one test saw: which ran, on which thread, and in which order they were destroyed.
struct PoolLog {
    // Guards the three vectors, since items on several workers append at the same time. The tests
    // read them without the lock, which works only while no item is running.
    std::mutex mutex;
    std::vector<int> finished;
    std::vector<int> destroyed;
    std::vector<std::thread::id> threads;
};

// A failure in either step throws before the item reaches finished, so the size of finished counts
// successes only.
class CountingItem final : public CompileState {
public:
    CountingItem(PoolLog& log, int id, bool fail_in_codegen = false, bool fail_in_compile = false,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : log_(log), id_(id), fail_in_codegen_(fail_in_codegen), fail_in_compile_(fail_in_compile),
          pause_(pause) {}
    ~CountingItem() override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        // Recorded for failed items too, so an item can be listed here and be missing from
        // finished.
        log_.destroyed.push_back(id_);
    }
    bool codegen() override {
        if (fail_in_codegen_) {
            throw krel::Traced<std::invalid_argument>("codegen of item " + std::to_string(id_) + " failed");
        }
        return true;
    }
    bool compile() override {
        // The pause comes before the lock, so that a sleeping item does not hold up the others on
        // the shared log.
        std::this_thread::sleep_for(pause_);
        if (fail_in_compile_) {
            throw std::runtime_error("Compilation failed: item " + std::to_string(id_));
        }
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.finished.push_back(id_);
        log_.threads.push_back(std::this_thread::get_id());
        return true;
    }
    const CodegenCompiler* creator() const override { return nullptr; }
    int id() const { return id_; }

private:
    PoolLog& log_;
    int id_;
    bool fail_in_codegen_;
    bool fail_in_compile_;
    std::chrono::milliseconds pause_;
};

std::vector<int> ids_in_order(CodegenBuildPool& pool) {
    std::vector<int> ids;
    // The cast is unchecked and holds because the tests here add nothing but CountingItem objects.
    pool.for_each_src([&](CompileState& state) { ids.push_back(static_cast<CountingItem&>(state).id()); });
    return ids;
}

std::vector<int> first_ids(int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(i);
    }
    return ids;
}

class SerialPool : public ::testing::TestWithParam<int> {};

TEST_P(SerialPool, RunsEachItemInsideAddOnTheCallingThread) {
    PoolLog log;
    CodegenBuildPool pool(GetParam());
    EXPECT_FALSE(pool.is_parallel());
    for (int i = 0; i < 3; ++i) {
        pool.add_compile_state(std::make_unique<CountingItem>(log, i));
        // Nothing is awaited first: the count is already i + 1 when add returns, which shows that
        // the work ran inside the call.
        EXPECT_EQ(log.finished.size(), static_cast<std::size_t>(i + 1));
    }
    pool.await_compiles_finished();
    for (const std::thread::id& thread : log.threads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(ids_in_order(pool), first_ids(3));
}

// Zero and negative counts are accepted and behave like one thread.
INSTANTIATE_TEST_SUITE_P(CountsOfOneOrLess, SerialPool, ::testing::Values(0, 1, -3));

class ParallelPool : public ::testing::TestWithParam<int> {};

TEST_P(ParallelPool, RunsHundredsOfItemsOnItsWorkersAndKeepsTheirOrder) {
    PoolLog log;
    CodegenBuildPool pool(GetParam());
    EXPECT_TRUE(pool.is_parallel());
    for (int i = 0; i < 400; ++i) {
        pool.add_compile_state(std::make_unique<CountingItem>(log, i));
    }
    pool.await_compiles_finished();
    EXPECT_EQ(log.finished.size(), 400u);
    for (const std::thread::id& thread : log.threads) {
        // The calling thread takes no work itself, not even while it waits in
        // await_compiles_finished.
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    // Workers may finish in any order, so finished is checked by its size only, and the order on
    // the pool's own list.
    EXPECT_EQ(ids_in_order(pool), first_ids(400));
}

TEST_P(ParallelPool, AwaitingRightAsItemsFinishNeverHangs) {
    // A lost wake-up shows as a hang, which the test time-out catches.
    PoolLog log;
    CodegenBuildPool pool(GetParam());
    for (int round = 0; round < 300; ++round) {
        // One tiny item per worker and round makes items finish just as the await begins. With 8
        // workers that is 300 * 8 = 2400 items over 300 awaits.
        for (int i = 0; i < GetParam(); ++i) {
            pool.add_compile_state(std::make_unique<CountingItem>(log, round));
        }
        pool.await_compiles_finished();
    }
    EXPECT_EQ(log.finished.size(), static_cast<std::size_t>(300 * GetParam()));
}

INSTANTIATE_TEST_SUITE_P(CountsAboveOne, ParallelPool, ::testing::Values(2, 8));

TEST(BuildPoolFailures, SerialFailureLeavesAddUnchangedAndLaterItemsStillRun) {
    PoolLog log;
    CodegenBuildPool pool(1);
    pool.add_compile_state(std::make_unique<CountingItem>(log, 0));
    try {
        pool.add_compile_state(std::make_unique<CountingItem>(log, 1, false, true));
        FAIL() << "the failure did not reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Compilation failed: item 1");
    }
    EXPECT_THROW(pool.add_compile_state(std::make_unique<CountingItem>(log, 2, true)), std::invalid_argument);
    // Must not throw: both failures already reached the caller through add and are not reported
    // again here.
    pool.await_compiles_finished();
    pool.add_compile_state(std::make_unique<CountingItem>(log, 3));
    EXPECT_EQ(log.finished, (std::vector<int>{0, 3}));
    // The failed items stay owned by the pool.
    EXPECT_EQ(ids_in_order(pool), (std::vector<int>{0, 1, 2, 3}));
}

TEST(BuildPoolFailures, WorkerFailureIsRethrownOnceFromAwaitWithItsTypeAndMessage) {
    PoolLog log;
    CodegenBuildPool pool(4);
    for (int i = 0; i < 30; ++i) {
        // Only item 7 fails, in codegen, so 29 of the 30 finish, including those queued behind it.
        pool.add_compile_state(std::make_unique<CountingItem>(log, i, i == 7));
    }
    try {
        pool.await_compiles_finished();
        FAIL() << "the worker's failure was lost";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "codegen of item 7 failed");
        // The stack trace recorded at the throw on the worker must survive the move to the
        // awaiting thread.
        EXPECT_NE(krel::recorded_stack_trace(e), nullptr);
    }
    EXPECT_EQ(log.finished.size(), 29u);
    // Reported once; the workers keep serving.
    pool.await_compiles_finished();
    pool.add_compile_state(std::make_unique<CountingItem>(log, 30));
    pool.await_compiles_finished();
    EXPECT_EQ(log.finished.size(), 30u);
}

TEST(BuildPoolFailures, SeveralWorkerFailuresSurfaceAsOneOfThem) {
    PoolLog log;
    CodegenBuildPool pool(3);
    for (int i = 0; i < 12; ++i) {
        // i % 4 == 1 holds for 1, 5 and 9, so three items fail and 12 - 3 = 9 finish. Which
        // failure is reported depends on timing, so the test accepts each of the three.
        pool.add_compile_state(std::make_unique<CountingItem>(log, i, false, i % 4 == 1));
    }
    try {
        pool.await_compiles_finished();
        FAIL() << "no failure surfaced";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message == "Compilation failed: item 1" || message == "Compilation failed: item 5" ||
                    message == "Compilation failed: item 9")
            << message;
    }
    EXPECT_EQ(log.finished.size(), 9u);
    // The failures that were not reported are dropped: a second await returns normally.
    pool.await_compiles_finished();
}

TEST(BuildPoolLifetime, DestroyingThePoolRunsQueuedItemsThenDestroysThemInOrder) {
    PoolLog log;
    {
        // Nothing awaits this pool, so its destructor has to drain the queue. The inner scope ends
        // before the log is read.
        CodegenBuildPool pool(2);
        for (int i = 0; i < 40; ++i) {
            // A millisecond per item keeps the queue filled when the scope ends: 40 items on two
            // workers take about 20 ms. The failure of item 3 has no caller to go to and must not
            // escape the destructor.
            pool.add_compile_state(
                std::make_unique<CountingItem>(log, i, i == 3, false, std::chrono::milliseconds(1)));
        }
    }
    EXPECT_EQ(log.finished.size(), 39u);
    EXPECT_EQ(log.destroyed, first_ids(40));
}

TEST(BuildPoolLifetime, ForEachSrcPassesOnTheCallbacksFailure) {
    PoolLog log;
    CodegenBuildPool pool(2);
    pool.add_compile_state(std::make_unique<CountingItem>(log, 0));
    pool.add_compile_state(std::make_unique<CountingItem>(log, 1));
    pool.await_compiles_finished();
    int seen = 0;
    // The walk stops at the first throw: with two items in the pool the callback runs once.
    EXPECT_THROW(pool.for_each_src([&](CompileState&) {
        ++seen;
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(seen, 1);
    // The walk released its lock.
    EXPECT_EQ(ids_in_order(pool), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace vexo::compile
