// The work items of one compilation (write a source file, then compile it) and the pool that runs them,
// inline on the caller's thread or on a fixed set of worker threads. The pool is the only place that
// starts threads; a failing item never takes a worker or the process down: its error reaches the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexo::compile {

class CodegenCompiler;

// One generated file: codegen() produces it, compile() runs the external tool on it. The executor calls
// both once, in this order, on one thread, and ignores their results (failures are thrown).
class CompileState {
public:
    virtual ~CompileState() = default;
    virtual bool codegen() = 0;
    virtual bool compile() = 0;
    // The compiler that made the item.
    virtual const CodegenCompiler* creator() const = 0;
};

class CompileExecutor {
public:
    virtual ~CompileExecutor() = default;
    // Takes the item and runs it, now or later.
    virtual void add_compile_state(std::unique_ptr<CompileState> state) = 0;
    // Blocks until every item added so far has finished.
    virtual void await_compiles_finished() = 0;
    // Every item ever added, in the order of adding; call it after waiting.
    virtual void for_each_src(std::function<void(CompileState&)> fn) = 0;
    virtual bool is_parallel() = 0;
};

class CodegenBuildPool final : public CompileExecutor {
public:
    // A count of 1 or less runs every item inline in add_compile_state; a larger count starts exactly that
    // many workers. std::system_error when a thread cannot be started (the ones started are stopped).
    explicit CodegenBuildPool(int thread_count);
    // Lets the workers finish whatever is still queued, joins them, then destroys the items in the order
    // they were added. Failures nobody waited for are dropped.
    ~CodegenBuildPool() override;
    CodegenBuildPool(const CodegenBuildPool&) = delete;
    CodegenBuildPool& operator=(const CodegenBuildPool&) = delete;

    // Serial pool: an item's failure leaves this call unchanged (the item stays owned by the pool).
    void add_compile_state(std::unique_ptr<CompileState> state) override;
    // Parallel pool: once every item has finished, rethrows the first failure of an item on a worker since
    // the last call (the exception the item threw), then forgets it; the other items still ran.
    void await_compiles_finished() override;
    void for_each_src(std::function<void(CompileState&)> fn) override;
    bool is_parallel() override { return !workers_.empty(); }

private:
    void worker_loop();
    // Runs one item, keeps its failure when it is the first, and counts it as finished.
    void run_on_worker(CompileState& state);

    std::vector<std::unique_ptr<CompileState>> states_;
    std::mutex states_mutex_;
    std::atomic<int> pending_{0};
    std::vector<std::thread> workers_;
    std::deque<CompileState*> queue_;
    std::mutex queue_mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    bool stop_ = false;
    // Guarded by queue_mutex_.
    std::exception_ptr first_failure_;
};

}  // namespace vexo::compile
