/*
 * Runs compile items, each codegen() and then compile(), either inside add_compile_state or on
 * worker threads fed from a first-in, first-out queue. The pool owns the items in states_, while
 * the queue holds bare pointers to them. pending_ counts unfinished items, and
 * await_compiles_finished sleeps until it reaches zero. A worker's exception is parked in
 * first_failure_ for the waiter to rethrow.
 */
#include "krel/compile/codegen_build_pool.h"

#include <utility>

namespace vexo::compile {

CodegenBuildPool::CodegenBuildPool(int thread_count) {
    if (thread_count <= 1) {
        return;
    }
    workers_.reserve(static_cast<std::size_t>(thread_count));
    // A constructor that throws never reaches its destructor, and destroying a joinable
    // std::thread ends the process, so the workers already started are stopped and joined here
    // first.
    try {
        for (int i = 0; i < thread_count; ++i) {
            workers_.emplace_back([this] { worker_loop(); });
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

CodegenBuildPool::~CodegenBuildPool() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    queue_.clear();
    workers_.clear();
    // Items go in the order they were added, not in the vector's reverse default order.
    for (std::unique_ptr<CompileState>& state : states_) {
        state.reset();
    }
}

void CodegenBuildPool::add_compile_state(std::unique_ptr<CompileState> state) {
    CompileState* item = state.get();
    {
        std::lock_guard<std::mutex> lock(states_mutex_);
        states_.push_back(std::move(state));
        // Counted before the item is queued: a worker could otherwise finish it and decrement
        // first, or a waiter could see zero with work outstanding.
        ++pending_;
    }
    if (workers_.empty()) {
        try {
            item->codegen();
            item->compile();
        } catch (...) {
            --pending_;
            throw;
        }
        --pending_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(item);
    }
    work_cv_.notify_one();
}

void CodegenBuildPool::await_compiles_finished() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    done_cv_.wait(lock, [this] { return pending_.load() == 0; });
    if (first_failure_) {
        std::exception_ptr failure = std::exchange(first_failure_, nullptr);
        lock.unlock();
        std::rethrow_exception(failure);
    }
}

// The lock is held while fn runs, so fn must not add items to this pool.
void CodegenBuildPool::for_each_src(std::function<void(CompileState&)> fn) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    for (std::unique_ptr<CompileState>& state : states_) {
        fn(*state);
    }
}

void CodegenBuildPool::worker_loop() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Stopping alone does not end a worker: with two items still queued when stop_ is set,
        // both are run before the queue is found empty here.
        if (queue_.empty()) {
            return;  // stopped and drained
        }
        CompileState* item = queue_.front();
        queue_.pop_front();
        // Released while the item runs, so that other workers can take items and run_on_worker can
        // lock the same mutex.
        lock.unlock();
        run_on_worker(*item);
        lock.lock();
    }
}

void CodegenBuildPool::run_on_worker(CompileState& state) {
    std::exception_ptr failure;
    try {
        state.codegen();
        state.compile();
    } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is carried
        // over as a pointer.
        failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (failure && !first_failure_) {
        first_failure_ = std::move(failure);
    }
    // Under the lock, so that a waiter that has just seen a non-zero count cannot miss the signal.
    if (--pending_ == 0) {
        done_cv_.notify_all();
    }
}

}  // namespace vexo::compile
