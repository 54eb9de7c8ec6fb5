// The kernel emulation of the stand-in: a launch runs, core after core, every kernel the program creates
// on that core, each on a host thread of its own, with the core's runtime arguments, an L1 memory of the
// configured size that holds the core's circular buffers, and the DRAM buffers of the device. Kernels come
// from kernel libraries, which register each kernel function under the name of its source file when they
// are loaded. A NoC transfer waits in its kernel's queue until the barrier that completes it, so that a
// kernel that uses its bytes before the barrier sees what a device would leave there. The L1 memory lies in
// the first 4 GiB of the address space, so that a kernel may turn the 32-bit L1 addresses it is given into
// pointers, as device code does.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataflow_api.h"
#include "standin_state.h"
#include "tt-standin/fake_device.hpp"
#include "tt-standin/kernel_emulation.hpp"

namespace tt::standin {

namespace {

std::string hex_address(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The key a kernel file is registered and looked up under.
std::string kernel_key(const std::string& file) {
    std::error_code error;
    // Resolves symbolic links and dot segments in the part of the path that exists, so that two
    // spellings of one file meet at one key. If the file system reports an error, the purely
    // lexical form below serves instead. A relative path depends on the working directory at the
    // time of the call.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
    if (!error) {
        return canonical.string();
    }
    return std::filesystem::absolute(file).lexically_normal().string();
}

// Functions registered per key, as a stack: a file registered twice keeps both, and the newest is
// the one that runs. The mutex guards the map and its vectors.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<kernel::KernelMain>> kernels;
};

// Never destroyed, because a Registration in a kernel library may be constructed or destroyed
// before or after this file's own static objects, and its destructor still needs the map.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

kernel::KernelMain registered_kernel(const std::string& file) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.kernels.find(kernel_key(file));
    return found == r.kernels.end() || found->second.empty() ? nullptr : found->second.back();
}

// Unwinds a kernel that cannot go on (a stall, or another kernel of its core stalled).
struct KernelAbort {};

// One circular buffer as a ring of pages. It keeps front < pages and filled <= pages; the next
// page to write is (front + filled) % pages, so no separate write position is stored.
struct CircularBuffer {
    std::uint32_t address = 0;
    std::uint32_t page_size = 0;
    std::uint32_t pages = 0;
    ::DataFormat format = ::DataFormat::Float32;
    // The page the consumer reads next, and the pages pushed and not yet popped.
    std::uint32_t front = 0;
    std::uint32_t filled = 0;
};

// One core during a launch: what its kernels share.
struct CoreRun {
    tt_metal::CoreCoord core;
    std::uint8_t* l1 = nullptr;
    std::uint32_t l1_bytes = 0;
    std::map<std::uint32_t, CircularBuffer> circular_buffers;
    const std::function<BufferState*(std::uint32_t)>* buffer_at = nullptr;
    LaunchRecord* launch = nullptr;
    std::chrono::milliseconds watchdog{0};

    std::mutex mutex;
    std::condition_variable changed;
    // Set by the first kernel that stalls and not cleared again: the others of the core leave at
    // their current or next circular-buffer wait.
    bool aborted = false;
    // Kernel threads collect faults here under the mutex; run_core hands them to add_fault after
    // the join, since add_fault takes no lock itself.
    std::vector<std::string> faults;
};

// A NoC transfer issued and not yet completed by its barrier. A write holds the L1 bytes it takes once
// its writes are flushed.
struct Transfer {
    BufferState* buffer;
    std::uint64_t offset;
    std::uint8_t* l1;
    std::uint32_t size;
    // True once `bytes` holds the L1 content, so that a later flush or barrier does not take it
    // again after the kernel has reused that L1. Reads leave it false.
    bool taken = false;
    std::vector<std::uint8_t> bytes{};
};

// One kernel on one core. Its transfer queues, pending print line and checked page sizes belong to
// the thread that runs it and need no lock; what it shares with the other kernels is reached
// through `core`.
struct KernelRun {
    CoreRun* core;
    const KernelRecord* kernel;
    KernelRunRecord* record;
    std::vector<std::uint32_t> runtime_args;
    std::string line;
    std::vector<Transfer> reads{};
    std::vector<Transfer> writes{};
    // The page sizes already held to their buffers', by buffer address: one fault for each, not one per page.
    std::map<std::uint32_t, std::uint32_t> checked_page_sizes{};
};

// The kernel calls take no context argument, so each finds its run here. run_one sets it for the
// thread and clears it at the end; a thread that a kernel starts itself has none and gets the
// exception of current().
thread_local KernelRun* current_run = nullptr;

KernelRun& current() {
    if (current_run == nullptr) {
        throw std::logic_error("tt-standin: a kernel call outside a launch");
    }
    return *current_run;
}

std::string where(const KernelRun& run) {
    return "kernel " + run.kernel->file_name + " on core " + run.core->core.str();
}

// The caller holds the core's mutex.
void fault_locked(KernelRun& run, const std::string& what) {
    run.core->faults.push_back(where(run) + ": " + what);
}

// Takes the core's mutex, which is not recursive: code that already holds it must call
// fault_locked instead, or it would deadlock.
void fault(KernelRun& run, const std::string& what) {
    std::lock_guard<std::mutex> lock(run.core->mutex);
    fault_locked(run, what);
}

// The caller holds the core's mutex. An unknown index is noted as a fault under the name in `use`
// and gives null, upon which the callers return without effect or with a default value.
CircularBuffer* circular_buffer(KernelRun& run, std::uint32_t cb, const char* use) {
    const auto found = run.core->circular_buffers.find(cb);
    if (found == run.core->circular_buffers.end()) {
        fault_locked(run, std::string(use) + "(" + std::to_string(cb) +
                              "): the core has no circular buffer " + std::to_string(cb));
        return nullptr;
    }
    return &found->second;
}

// Waits under the core's mutex until `ready` holds; a stall past the watchdog ends the core's kernels.
template <class Ready>
void wait_for(KernelRun& run, std::unique_lock<std::mutex>& lock, const std::string& call, Ready ready,
              const CircularBuffer& buffer) {
    CoreRun& core = *run.core;
    // Tests the condition before sleeping and releases the mutex while it sleeps, so that other
    // kernels can push and pop. After a timeout it returns the condition's last value. The abort
    // flag is part of the condition so that a stall elsewhere ends this wait early, without a
    // second fault.
    const bool woke = core.changed.wait_for(lock, core.watchdog, [&] { return core.aborted || ready(); });
    if (core.aborted) {
        throw KernelAbort{};
    }
    if (!woke) {
        fault_locked(run, "stalled in " + call + " with " + std::to_string(buffer.filled) + " of " +
                              std::to_string(buffer.pages) + " pages filled");
        core.aborted = true;
        core.changed.notify_all();
        throw KernelAbort{};
    }
}

// [address, address + size) inside the core's L1.
bool inside_l1(const CoreRun& core, std::uint32_t address, std::uint32_t size) {
    const auto base = reinterpret_cast<std::uintptr_t>(core.l1);
    // The tests run left to right so that no subtraction wraps. With 4096 bytes of L1 and an
    // address 4080 past the base, 16 bytes remain: a size of 16 passes, 32 does not.
    return address >= base && address - base <= core.l1_bytes && size <= core.l1_bytes - (address - base);
}

// Issues a transfer: checked now, done at its barrier.
void issue_transfer(std::uint32_t buffer_address, std::uint64_t offset, std::uint32_t l1_address,
                    std::uint32_t size, bool to_l1) {
    KernelRun& run = current();
    CoreRun& core = *run.core;
    const char* direction = to_l1 ? "reads" : "writes";
    const std::string access = std::string(direction) + " bytes [" + std::to_string(offset) + ", " +
                               std::to_string(offset + size) + ") of the DRAM buffer at " +
                               hex_address(buffer_address);
    BufferState* buffer = (*core.buffer_at)(buffer_address);
    std::lock_guard<std::mutex> lock(core.mutex);
    if (buffer == nullptr) {
        fault_locked(run, access + ": there is no such buffer");
        return;
    }
    // The offset is tested first, so that the remainder cannot wrap. For a buffer of 1024 bytes,
    // offset 1000 and size 32, 24 bytes remain and the transfer is refused.
    if (size == 0 || offset > buffer->size || size > buffer->size - offset) {
        fault_locked(run, access + ": outside the buffer of " + std::to_string(buffer->size) + " bytes");
        return;
    }
    if (!inside_l1(core, l1_address, size)) {
        fault_locked(run, access + " at L1 address " + hex_address(l1_address) + ": outside the core's L1");
        return;
    }
    auto* l1 = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(l1_address));
    (to_l1 ? run.reads : run.writes).push_back({buffer, offset, l1, size});
    // Counted when issued, whether or not a barrier follows. Transfers that share address and
    // offset share one entry, whose size is that of the latest. The core's mutex is enough here,
    // because cores run one after another.
    DramAccess& record =
        (to_l1 ? core.launch->dram_reads : core.launch->dram_writes)[{buffer_address, offset}];
    ++record.count;
    record.size = size;
}

// An L1 region for one core, below 4 GiB; null when the system gives none there.
std::uint8_t* map_l1(std::uint32_t bytes) {
#ifdef MAP_32BIT
    void* memory =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#else
    // The address is only a hint, since without MAP_FIXED the system may choose another place; the
    // check below refuses a region that ends above 4 GiB.
    void* memory = mmap(reinterpret_cast<void*>(std::uintptr_t{1} << 28), bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    if (reinterpret_cast<std::uintptr_t>(memory) + bytes > (std::uintptr_t{1} << 32)) {
        munmap(memory, bytes);
        return nullptr;
    }
    return static_cast<std::uint8_t*>(memory);
}

// Lays the core's circular buffers into its L1, by index; false (with a fault) when they do not fit.
bool place_circular_buffers(CoreRun& core, const ProgramRecord& program, std::vector<std::string>& faults) {
    // Offset of the next buffer from the start of L1, in 64 bits, so that the check at the end
    // still sees a total beyond 4 GiB as too large. Addresses given out before that check are not
    // used if it fails, because run_core then starts no kernel.
    std::uint64_t next = 0;
    for (const CircularBufferRecord& record : program.circular_buffers) {
        if (std::find(record.cores.begin(), record.cores.end(), core.core) == record.cores.end()) {
            continue;
        }
        // Each index of a record gets a region of the full total size. With a total of 4096 bytes
        // and pages of 1024, a buffer has 4 pages, and the next index starts 4096 bytes further
        // on.
        for (const auto& [index, format] : record.data_formats) {
            CircularBuffer buffer;
            buffer.address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(core.l1) + next);
            buffer.page_size = record.page_sizes.at(index);
            buffer.pages = record.total_size / buffer.page_size;
            buffer.format = static_cast<::DataFormat>(format);
            core.circular_buffers[index] = buffer;
            next += record.total_size;
        }
    }
    if (next > core.l1_bytes) {
        faults.push_back("the circular buffers of core " + core.core.str() + " need " + std::to_string(next) +
                         " bytes; its L1 has " + std::to_string(core.l1_bytes));
        return false;
    }
    return true;
}

// Thread body of a kernel. Exceptions end here, since one that left a std::thread's function would
// terminate the process; a KernelAbort adds nothing because the stall that caused it is already
// noted.
void run_one(KernelRun& run, kernel::KernelMain main) {
    current_run = &run;
    try {
        main();
        if (!run.line.empty()) {
            run.record->printed.push_back(std::move(run.line));
        }
        if (!run.reads.empty() || !run.writes.empty()) {
            fault(run, "ends with " + std::to_string(run.reads.size()) + " NoC reads and " +
                           std::to_string(run.writes.size()) + " NoC writes that no barrier completed");
        }
    } catch (const KernelAbort&) {
    } catch (const std::exception& e) {
        fault(run, std::string("ended with an exception: ") + e.what());
    } catch (...) {
        fault(run, "ended with an exception");
    }
    current_run = nullptr;
    // A kernel that ended leaves the others of its core waiting only until the watchdog.
    std::lock_guard<std::mutex> lock(run.core->mutex);
    run.core->changed.notify_all();
}

void run_core(LaunchRecord& record, const tt_metal::CoreCoord& at,
              const std::function<BufferState*(std::uint32_t)>& buffer_at, const Config& config) {
    std::vector<std::size_t> kernels;
    for (std::size_t k = 0; k < record.program.kernels.size(); ++k) {
        const std::vector<tt_metal::CoreCoord>& cores = record.program.kernels[k].cores;
        if (std::find(cores.begin(), cores.end(), at) != cores.end()) {
            kernels.push_back(k);
        }
    }
    // The run records of this core are all appended before a pointer to one is taken, since a
    // later push_back could move them. Record first_run + i belongs to kernels[i]: with first_run
    // 3 and kernels {0, 2}, kernel 2 reports into runs[4].
    const std::size_t first_run = record.runs.size();
    for (const std::size_t k : kernels) {
        KernelRunRecord run;
        run.file_name = record.program.kernels[k].file_name;
        run.core = at;
        record.runs.push_back(std::move(run));
    }
    CoreRun core;
    core.core = at;
    core.l1_bytes = config.l1_bytes;
    core.buffer_at = &buffer_at;
    core.launch = &record;
    core.watchdog = std::chrono::milliseconds(config.stall_timeout_ms);
    core.l1 = map_l1(config.l1_bytes);
    if (core.l1 == nullptr) {
        add_fault("no L1 memory below 4 GiB for core " + at.str());
        return;
    }
    std::vector<std::string> faults;
    if (place_circular_buffers(core, record.program, faults)) {
        std::vector<KernelRun> runs;
        std::vector<kernel::KernelMain> mains;
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            const KernelRecord& kernel = record.program.kernels[kernels[i]];
            KernelRunRecord& run_record = record.runs[first_run + i];
            const kernel::KernelMain main = registered_kernel(kernel.file_name);
            // No function is registered for the file: the kernel is skipped and its record not
            // marked as emulated, while the others still run. `runs` and `mains` skip it alike, so
            // that their indices stay in step.
            if (main == nullptr) {
                continue;
            }
            run_record.emulated = true;
            const auto args = kernel.runtime_args.find(at);
            runs.push_back({&core,
                            &kernel,
                            &run_record,
                            args == kernel.runtime_args.end() ? std::vector<std::uint32_t>{} : args->second,
                            {}});
            mains.push_back(main);
        }
        // A lone kernel runs on the calling thread. Otherwise threads start only after `runs` is
        // complete, because they hold references into it that a growing vector would invalidate.
        if (runs.size() == 1) {
            run_one(runs[0], mains[0]);
        } else {
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                threads.emplace_back(run_one, std::ref(runs[i]), mains[i]);
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    }
    // Only after the join: kernels use raw pointers into this memory, and core.faults is read
    // below without its mutex.
    munmap(core.l1, config.l1_bytes);
    for (const std::string& text : faults) {
        add_fault(text);
    }
    for (const std::string& text : core.faults) {
        add_fault(text);
    }
}

}  // namespace

void run_kernels(LaunchRecord& record, const std::function<BufferState*(std::uint32_t)>& buffer_at) {
    std::vector<tt_metal::CoreCoord> cores;
    for (const KernelRecord& kernel : record.program.kernels) {
        cores.insert(cores.end(), kernel.cores.begin(), kernel.cores.end());
    }
    // Sorting brings equal cores together, as std::unique drops only neighbouring repeats. Kernels
    // on cores {a, b} and {b} thus give one run of a and one of b, in which both kernels take
    // part.
    std::sort(cores.begin(), cores.end());
    cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
    for (const tt_metal::CoreCoord& core : cores) {
        run_core(record, core, buffer_at, state().config);
    }
}

}  // namespace tt::standin

namespace tt::standin::kernel {

Registration::Registration(const char* file, KernelMain main) : file_(kernel_key(file)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.kernels[file_].push_back(main);
}

Registration::~Registration() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<KernelMain>& mains = r.kernels[file_];
    if (!mains.empty()) {
        mains.pop_back();
    }
}

const void* runtime_arg_bytes(std::uint32_t index, std::size_t size, bool common) {
    static const std::uint8_t zeros[64] = {};
    KernelRun& run = current();
    const std::vector<std::uint32_t>& words = common ? run.kernel->common_runtime_args : run.runtime_args;
    // Rounds up to whole words: 1 byte needs 1 word, 8 bytes need 2. With 3 words set, index 2 and
    // size 8, only 1 word is left, and the fault names words 2 to 3.
    const std::size_t needed = (size + 3) / 4;
    if (size > sizeof zeros || index > words.size() || needed > words.size() - index) {
        fault(run, std::string("reads ") + (common ? "common runtime" : "runtime") + " argument words " +
                       std::to_string(index) + " to " + std::to_string(index + needed - 1) +
                       "; the host set " + std::to_string(words.size()));
        return zeros;
    }
    return words.data() + index;
}

std::uint32_t compile_time_arg(std::uint32_t index) {
    KernelRun& run = current();
    const std::vector<std::uint32_t>& words = run.kernel->compile_args;
    if (index >= words.size()) {
        fault(run, "reads compile-time argument " + std::to_string(index) + "; the host set " +
                       std::to_string(words.size()));
        return 0;
    }
    return words[index];
}

void dram_to_l1(std::uint32_t buffer_address, std::uint64_t offset, std::uint32_t l1_address,
                std::uint32_t size) {
    issue_transfer(buffer_address, offset, l1_address, size, true);
}

void l1_to_dram(std::uint32_t buffer_address, std::uint64_t offset, std::uint32_t l1_address,
                std::uint32_t size) {
    issue_transfer(buffer_address, offset, l1_address, size, false);
}

// Copies in the order of issue, so that where two reads overlap in L1 the later wins. The DRAM
// bytes are those present now, not those at the time the read was issued.
void read_barrier() {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    for (const Transfer& read : run.reads) {
        std::memcpy(read.l1, read.buffer->bytes.data() + read.offset, read.size);
    }
    run.reads.clear();
}

// Takes the L1 bytes of writes not yet taken, after which the kernel may overwrite that L1 without
// changing what reaches DRAM. The writes stay queued for write_barrier.
void writes_flushed() {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    for (Transfer& write : run.writes) {
        if (!write.taken) {
            write.bytes.assign(write.l1, write.l1 + write.size);
            write.taken = true;
        }
    }
}

void write_barrier() {
    // Called before the lock below, since it takes the same non-recursive mutex. It leaves each
    // queued write with its bytes, so that the copies no longer depend on L1.
    writes_flushed();
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    for (const Transfer& write : run.writes) {
        std::memcpy(write.buffer->bytes.data() + write.offset, write.bytes.data(), write.size);
    }
    run.writes.clear();
}

void check_page_size(std::uint32_t buffer_address, std::uint32_t page_size, const char* what) {
    KernelRun& run = current();
    // emplace leaves an existing entry alone. A first call with 1024 inserts and checks, a second
    // with 1024 returns early, and one with 2048 replaces the entry and is checked against the
    // buffer again.
    const auto checked = run.checked_page_sizes.emplace(buffer_address, page_size);
    if (!checked.second && checked.first->second == page_size) {
        return;
    }
    checked.first->second = page_size;
    const BufferState* buffer = (*run.core->buffer_at)(buffer_address);
    if (buffer == nullptr) {
        fault(run, std::string(what) + " names the DRAM buffer at " + hex_address(buffer_address) +
                       ": there is no such buffer");
    } else if (buffer->page_size != page_size) {
        fault(run, std::string(what) + " of the DRAM buffer at " + hex_address(buffer_address) +
                       " has pages of " + std::to_string(page_size) + " bytes; the buffer's are " +
                       std::to_string(buffer->page_size));
    }
}

void cb_reserve_back(std::uint32_t cb, std::uint32_t pages) {
    KernelRun& run = current();
    std::unique_lock<std::mutex> lock(run.core->mutex);
    CircularBuffer* buffer = circular_buffer(run, cb, "cb_reserve_back");
    if (buffer == nullptr) {
        return;
    }
    if (pages > buffer->pages) {
        fault_locked(run, "cb_reserve_back(" + std::to_string(cb) + ", " + std::to_string(pages) +
                              ") on a buffer of " + std::to_string(buffer->pages) + " pages");
        return;
    }
    // Only waits: nothing is marked as reserved, and cb_push_back is what counts the pages. With 4
    // pages, 3 of them filled, a request for 2 waits until at least one is popped.
    wait_for(
        run, lock, "cb_reserve_back(" + std::to_string(cb) + ", " + std::to_string(pages) + ")",
        [&] { return buffer->pages - buffer->filled >= pages; }, *buffer);
}

void cb_push_back(std::uint32_t cb, std::uint32_t pages) {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    CircularBuffer* buffer = circular_buffer(run, cb, "cb_push_back");
    if (buffer == nullptr) {
        return;
    }
    if (pages > buffer->pages - buffer->filled) {
        fault_locked(run, "cb_push_back(" + std::to_string(cb) + ", " + std::to_string(pages) + ") with " +
                              std::to_string(buffer->pages - buffer->filled) + " pages free");
        return;
    }
    buffer->filled += pages;
    // Wakes all waiters, since the producers and consumers of the core's buffers share this
    // condition variable and only some of them may be able to go on.
    run.core->changed.notify_all();
}

void cb_wait_front(std::uint32_t cb, std::uint32_t pages) {
    KernelRun& run = current();
    std::unique_lock<std::mutex> lock(run.core->mutex);
    CircularBuffer* buffer = circular_buffer(run, cb, "cb_wait_front");
    if (buffer == nullptr) {
        return;
    }
    if (pages > buffer->pages) {
        fault_locked(run, "cb_wait_front(" + std::to_string(cb) + ", " + std::to_string(pages) +
                              ") on a buffer of " + std::to_string(buffer->pages) + " pages");
        return;
    }
    // The count is of all filled pages, not of those new since the last wait: waiting for 1 and
    // then for 2 without a pop in between needs 2 pages filled, not 3.
    wait_for(
        run, lock, "cb_wait_front(" + std::to_string(cb) + ", " + std::to_string(pages) + ")",
        [&] { return buffer->filled >= pages; }, *buffer);
}

void cb_pop_front(std::uint32_t cb, std::uint32_t pages) {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    CircularBuffer* buffer = circular_buffer(run, cb, "cb_pop_front");
    if (buffer == nullptr) {
        return;
    }
    if (pages > buffer->filled) {
        fault_locked(run, "cb_pop_front(" + std::to_string(cb) + ", " + std::to_string(pages) + ") with " +
                              std::to_string(buffer->filled) + " pages filled");
        return;
    }
    // Wraps round the ring: with 4 pages, front 3 and 2 popped, the next front is page 1. Front
    // and filled change together under the mutex, which leaves the write position where it was.
    buffer->front = (buffer->front + pages) % buffer->pages;
    buffer->filled -= pages;
    run.core->changed.notify_all();
}

std::uint32_t cb_write_address(std::uint32_t cb) {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    const CircularBuffer* buffer = circular_buffer(run, cb, "get_write_ptr");
    if (buffer == nullptr) {
        return 0;
    }
    // The first page after the filled ones: with 4 pages of 32 bytes, front 3 and filled 2, this
    // is page 1, at address + 32. In a full buffer it is the front page, so cb_reserve_back has to
    // come first.
    return buffer->address + (buffer->front + buffer->filled) % buffer->pages * buffer->page_size;
}

std::uint32_t cb_read_address(std::uint32_t cb) {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    const CircularBuffer* buffer = circular_buffer(run, cb, "get_read_ptr");
    if (buffer == nullptr) {
        return 0;
    }
    return buffer->address + buffer->front * buffer->page_size;
}

std::uint32_t cb_page_size(std::uint32_t cb) {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    const CircularBuffer* buffer = circular_buffer(run, cb, "get_tile_size");
    return buffer == nullptr ? 0 : buffer->page_size;
}

::DataFormat cb_data_format(std::uint32_t cb) {
    KernelRun& run = current();
    std::lock_guard<std::mutex> lock(run.core->mutex);
    const CircularBuffer* buffer = circular_buffer(run, cb, "get_dataformat");
    return buffer == nullptr ? ::DataFormat::Float32 : buffer->format;
}

void print_text(const std::string& text) {
    current().line += text;
}

void print_end_line() {
    KernelRun& run = current();
    run.record->printed.push_back(std::move(run.line));
    run.line.clear();
}

void enter_zone(const char* name) {
    ++current().record->zones[name];
}

}  // namespace tt::standin::kernel

void TensorAccessor::check_layout(std::uint32_t compile_time_offset) const {
    // A word of 1 is what passes. A missing word reads as 0 and so gives two faults, one from
    // compile_time_arg and one from here.
    if (tt::standin::kernel::compile_time_arg(compile_time_offset) != 1) {
        tt::standin::KernelRun& run = tt::standin::current();
        tt::standin::fault(run, "the accessor arguments at compile-time offset " +
                                    std::to_string(compile_time_offset) + " are not those of a DRAM buffer");
    }
}
