// Region instrumentation: each execution of an instrumented region holds a slot of a table from
// init to finalize, and finalize appends the execution's JSON line to the trace file. Handles carry the
// slot and a generation, so a stale or made-up handle is recognised instead of touching another region.
#include "tavio_rtl/tavio_rtl.h"

#include "diagnostics.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavio_rtl {
namespace {

// The path is read once, at the first successful pass through init, so changing the variable later
// has no effect. An unset or empty variable gives the default, a relative path resolved against
// the working directory at that moment.
constexpr const char* trace_variable = "TAVIO_RTL_TRACE";
constexpr const char* trace_default = "tavio_rtl_trace.jsonl";

// The strings of a record, copied at init because the record is a local of the generated code.
enum StringField {
    // These values index string_field_names, Region::strings and the texts array in copy_record,
    // so the three lists must keep the same order. A new field goes before string_field_count and
    // into all of them.
    file_name,
    function_name,
    krel_name,
    krel_file,
    arg_capture_path,
    features_file,
    opt_report_file,
    element_type,
    target_type,
    region_uuid,
    transfer_tuning_session_id,
    string_field_count
};
constexpr const char* string_field_names[string_field_count] = {"file_name",
                                                                "function_name",
                                                                "krel_name",
                                                                "krel_file",
                                                                "arg_capture_path",
                                                                "features_file",
                                                                "opt_report_file",
                                                                "element_type",
                                                                "target_type",
                                                                "region_uuid",
                                                                "transfer_tuning_session_id"};

// A slot serves many executions in turn, and init overwrites what the former one left: strings,
// numbers, times, thread, event set and metrics. Only generation carries over, because it tells
// the executions of one slot apart. Only handle is atomic; the other fields have no lock, so calls
// for the same handle must not run at the same time.
struct Region {
    std::atomic<long long> handle{0};  // the live handle of this slot, 0 while free
    std::uint32_t generation = 0;
    std::string strings[string_field_count];
    __tavio_metadata_t numbers{};  // the numeric fields; its strings are not used
    int event_set = __TAVIO_EVENT_SET_NONE;
    // -1 means not yet taken. finalize writes a line only when both times are set.
    long long start_ns = -1;
    long long end_ns = -1;
    // The thread that called init, replaced by the one that calls enter.
    long thread = 0;
    // Kept in the order in which the keys first came, which is also their order in the trace line.
    std::vector<std::pair<std::string, double>> metrics;
};

// Slots are allocated in chunks that never move, so a slot can be reached without the lock.
constexpr std::uint32_t chunk_size = 1024;
// 4096 chunks of 1024 slots allow 4194304 regions open at once; beyond that allocate returns null.
constexpr std::uint32_t max_chunks = 4096;
// Each pointer is set once, under table_mutex and before slot_count grows to cover its chunk. A
// reader that has checked its index against slot_count therefore finds the chunk in place.
std::atomic<Region*> chunks[max_chunks];
// Counts the slots ever handed out. It never falls, because released slots go to free_slots
// instead.
std::atomic<std::uint32_t> slot_count{0};
// Guards free_slots and the growth of the table. find does not take it, so enter, exit and metric
// run without this lock.
std::mutex table_mutex;
std::vector<std::uint32_t>* free_slots = nullptr;  // never destroyed, like the slots

std::once_flag trace_once;
// Becomes true once the file is open and false again at the first failed write. From then on init
// returns 0 and regions still open end without a line.
std::atomic<bool> trace_on{false};
int trace_fd = -1;
std::string* trace_path = nullptr;

void forget_ids_in_child();

// Runs through call_once in init. When the file cannot be opened it still returns normally, so
// later calls of init see trace_on false and return 0 without a second attempt or message.
void open_trace() {
    ::pthread_atfork(nullptr, nullptr, forget_ids_in_child);
    trace_path = new std::string(environment(trace_variable, trace_default));
    trace_fd = open_for_appending(trace_path->c_str());
    if (trace_fd < 0) {
        warn("cannot open the trace file '" + *trace_path + "' (" + std::strerror(errno) +
             "); instrumentation output is off");
        return;
    }
    // Stored last, with release order: a thread that reads true with acquire also sees trace_fd
    // and trace_path.
    trace_on.store(true, std::memory_order_release);
}

// The monotonic clock does not jump when the wall clock is set, so differences are usable as
// durations, but a value is no calendar time. 2 s and 5 ns give 2000000005.
long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// getpid and gettid are system calls as dear as the trace write itself: ask once, and again in a forked
// child (whose only thread is the one that forked).
std::atomic<long> process_id{0};
// 0 means not asked yet, which works because no thread has the id 0.
thread_local long cached_thread_id = 0;

// Runs in the child on the thread that called fork, so clearing that thread's own cache is enough.
// Without it the child's lines would carry the ids of the parent.
void forget_ids_in_child() {
    process_id.store(0);
    cached_thread_id = 0;
}

// Two threads may both find 0 and both ask, but they store the same value, so relaxed order is
// enough.
long pid() {
    long id = process_id.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<long>(::getpid());
        process_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

long thread_id() {
    if (cached_thread_id == 0)
        cached_thread_id = static_cast<long>(::syscall(SYS_gettid));
    return cached_thread_id;
}

// The index must be below a value of slot_count, otherwise the chunk pointer may still be null.
// Index 2050 is place 2 of chunk 2.
Region* slot(std::uint32_t index) {
    return &chunks[index / chunk_size].load(std::memory_order_acquire)[index % chunk_size];
}

// The region of a live handle, or null (after one message) for anything else.
Region* find(long long handle, const char* call) {
    if (handle == 0)
        return nullptr;  // init already said why this region is not measured
    // The low 32 bits hold the index plus 1. A low half of 0 wraps round to 0xffffffff here and
    // then fails the comparison with slot_count.
    const auto index = static_cast<std::uint32_t>(handle & 0xffffffff) - 1;
    if (handle > 0 && index < slot_count.load(std::memory_order_acquire)) {
        Region* region = slot(index);
        // The whole handle is compared, generation included. After a release the slot holds 0 or
        // the handle of a later execution, so the old handle does not match although its index is
        // still valid.
        if (region->handle.load(std::memory_order_acquire) == handle)
            return region;
    }
    warn(std::string(call) + ": unknown handle " + std::to_string(handle) + "; call skipped");
    return nullptr;
}

// Reuses the slot released last, if there is one, and otherwise takes the next new slot. Returns
// null when the table is full.
Region* allocate() {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (free_slots == nullptr)
        free_slots = new std::vector<std::uint32_t>();
    std::uint32_t index;
    if (!free_slots->empty()) {
        index = free_slots->back();
        free_slots->pop_back();
    } else {
        index = slot_count.load(std::memory_order_relaxed);
        // The first index of a chunk (0, 1024, 2048 and so on) creates that chunk. If the
        // allocation throws, slot_count has not moved, so the next call tries the same index
        // again.
        if (index % chunk_size == 0) {
            if (index / chunk_size >= max_chunks)
                return nullptr;
            chunks[index / chunk_size].store(new Region[chunk_size], std::memory_order_release);
        }
        // Raised only after the chunk pointer is stored; the other way round, a find without the
        // lock could reach a null chunk.
        slot_count.store(index + 1, std::memory_order_release);
    }
    Region* region = slot(index);
    // Counts 1, 2, up to 0x7fffffff and then 1 again. Staying within 31 bits keeps the handle
    // positive, which find requires.
    region->generation = region->generation % 0x7fffffff + 1;
    // The generation is the high half and index + 1 the low half. Index 5 in its second use gives
    // 2 * 4294967296 + 6 = 8589934598.
    region->handle.store((static_cast<long long>(region->generation) << 32) | (index + 1),
                         std::memory_order_release);
    return region;
}

// The handle is read before it is cleared, because the index comes from it. Clearing and queueing
// share one lock, so allocate cannot hand out the slot while its old handle still matches. The
// strings and metrics stay in the slot until its next init.
void release(Region* region) {
    const long long handle = region->handle.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(table_mutex);
    region->handle.store(0, std::memory_order_release);
    free_slots->push_back(static_cast<std::uint32_t>(handle & 0xffffffff) - 1);
}

const char* event_set_name(int event_set) {
    switch (event_set) {
    case __TAVIO_EVENT_SET_CPU:
        return "CPU";
    case __TAVIO_EVENT_SET_CUDA:
        return "CUDA";
    case __TAVIO_EVENT_SET_NONE:
        return "NONE";
    default:
        return "unknown";
    }
}

// Whole numbers below 2^53 in size are written as integers, the rest with 17 significant digits,
// enough to read back the same double: 3.0 becomes 3 and 0.1 becomes 0.10000000000000001.
void append_number(std::string& s, double value) {
    // The longest text has 24 characters: sign, 17 digits, point and an exponent such as e-308.
    char text[32];
    if (!std::isfinite(value)) {
        s += "null";  // JSON has no infinities or NaN
        return;
    }
    // The bound also keeps the cast to long long within range.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    s += text;
}

// Starts with a comma, so it cannot write the first member of an object. The key is not escaped
// and must be plain text.
template <class T> void append_field(std::string& s, const char* key, T value) {
    s += ",\"";
    s += key;
    s += "\":";
    s += std::to_string(value);
}

// Needed beside append_field because std::to_string turns a bool into 1 or 0, not into a JSON
// boolean.
void append_flag(std::string& s, const char* key, bool value) {
    s += ",\"";
    s += key;
    s += "\":";
    s += value ? "true" : "false";
}

void append_text(std::string& s, const char* key, const std::string& value) {
    s += ",\"";
    s += key;
    s += "\":\"";
    append_json_string(s, value.c_str());
    s += '"';
}

// Expects both times to be set. The first member is written by hand, since the helpers begin with
// a comma, and the newline is part of the result so that append_line can write it all at once.
std::string trace_line(const Region& r) {
    const __tavio_metadata_t& m = r.numbers;
    std::string s = "{\"region\":\"";
    append_json_string(s, r.strings[region_uuid].c_str());
    s += '"';
    append_text(s, "krel_name", r.strings[krel_name]);
    append_field(s, "element_id", m.element_id);
    append_text(s, "element_type", r.strings[element_type]);
    append_text(s, "target_type", r.strings[target_type]);
    append_text(s, "event_set", event_set_name(r.event_set));
    append_text(s, "file_name", r.strings[file_name]);
    append_text(s, "function_name", r.strings[function_name]);
    append_field(s, "line_begin", m.line_begin);
    append_field(s, "line_end", m.line_end);
    append_field(s, "column_begin", m.column_begin);
    append_field(s, "column_end", m.column_end);
    append_field(s, "loopnest_index", m.loopnest_index);
    append_field(s, "num_loops", m.num_loops);
    append_field(s, "num_maps", m.num_maps);
    append_field(s, "num_fors", m.num_fors);
    append_field(s, "num_whiles", m.num_whiles);
    append_field(s, "max_depth", m.max_depth);
    append_flag(s, "is_perfectly_nested", m.is_perfectly_nested);
    append_flag(s, "is_perfectly_parallel", m.is_perfectly_parallel);
    append_flag(s, "is_elementwise", m.is_elementwise);
    append_flag(s, "has_side_effects", m.has_side_effects);
    append_text(s, "krel_file", r.strings[krel_file]);
    append_text(s, "arg_capture_path", r.strings[arg_capture_path]);
    append_text(s, "features_file", r.strings[features_file]);
    append_text(s, "opt_report_file", r.strings[opt_report_file]);
    append_text(s, "transfer_tuning_session_id", r.strings[transfer_tuning_session_id]);
    append_field(s, "start_ns", r.start_ns);
    append_field(s, "duration_ns", r.end_ns - r.start_ns);
    s += ",\"metrics\":{";
    // Metric keys come from the caller and are escaped, unlike the fixed keys above.
    for (std::size_t i = 0; i < r.metrics.size(); ++i) {
        if (i > 0)
            s += ',';
        s += '"';
        append_json_string(s, r.metrics[i].first.c_str());
        s += "\":";
        append_number(s, r.metrics[i].second);
    }
    s += '}';
    // The process id is looked up now, while the thread was noted earlier, at enter.
    append_field(s, "pid", pid());
    append_field(s, "thread", r.thread);
    s += "}\n";
    return s;
}

// Fills the strings and numbers only; init sets the event set, times, thread and metrics itself. A
// null string becomes empty, so no text of the slot's former region remains.
void copy_record(Region& region, const __tavio_metadata_t& m) {
    const char* const texts[string_field_count] = {m.file_name,
                                                   m.function_name,
                                                   m.krel_name,
                                                   m.krel_file,
                                                   m.arg_capture_path,
                                                   m.features_file,
                                                   m.opt_report_file,
                                                   m.element_type,
                                                   m.target_type,
                                                   m.region_uuid,
                                                   m.transfer_tuning_session_id};
    for (int i = 0; i < string_field_count; ++i) {
        if (texts[i] == nullptr) {
            warn(std::string("__tavio_instrumentation_init: field ") + string_field_names[i] +
                 " of the record is null; recorded as empty");
            region.strings[i].clear();
        } else {
            region.strings[i].assign(texts[i]);
        }
    }
    region.numbers = m;
    // The copied pointers still lead into the caller's record, which may be gone before finalize;
    // null keeps anything from reading through them.
    region.numbers.file_name = region.numbers.function_name = region.numbers.krel_name = nullptr;
    region.numbers.krel_file = region.numbers.arg_capture_path = region.numbers.features_file = nullptr;
    region.numbers.opt_report_file = region.numbers.element_type = region.numbers.target_type = nullptr;
    region.numbers.region_uuid = region.numbers.transfer_tuning_session_id = nullptr;
}

}  // namespace
}  // namespace tavio_rtl

using namespace tavio_rtl;

// Returns 0 whenever the region is not measured, and the other calls accept 0 silently, so the
// caller needs no check. The slot is taken only after the tests that can refuse the region.
extern "C" long long __tavio_instrumentation_init(const __tavio_metadata_t* metadata,
                                                  int event_set) noexcept {
    try {
        std::call_once(trace_once, open_trace);
        if (!trace_on.load(std::memory_order_acquire))
            return 0;
        if (metadata == nullptr) {
            warn("__tavio_instrumentation_init: null record; region not measured");
            return 0;
        }
        // This costs only a warning: the region is still timed, and event_set_name writes it as
        // unknown.
        if (event_set != __TAVIO_EVENT_SET_CPU && event_set != __TAVIO_EVENT_SET_CUDA &&
            event_set != __TAVIO_EVENT_SET_NONE)
            warn("__tavio_instrumentation_init: unknown event set " + std::to_string(event_set) +
                 "; recorded as unknown");
        Region* region = allocate();
        if (region == nullptr) {
            warn("__tavio_instrumentation_init: too many regions open at once; region not measured");
            return 0;
        }
        copy_record(*region, *metadata);
        region->event_set = event_set;
        // Times left by the slot's former region would let finalize write a line for a region that
        // was never entered.
        region->start_ns = region->end_ns = -1;
        region->thread = thread_id();
        region->metrics.clear();
        // This thread stored the handle itself in allocate, so relaxed order is enough.
        return region->handle.load(std::memory_order_relaxed);
    } catch (...) {
        warn("__tavio_instrumentation_init: out of memory; region not measured");
        return 0;
    }
}

extern "C" void __tavio_instrumentation_enter(long long handle) noexcept {
    if (Region* region = find(handle, "__tavio_instrumentation_enter")) {
        region->thread = thread_id();
        // The clock is read last, so the lookup before it does not count towards the duration.
        region->start_ns = now_ns();
    }
}

extern "C" void __tavio_instrumentation_exit(long long handle) noexcept {
    // Read before the lookup, for the same reason as in enter, even if the handle then turns out
    // to be unknown.
    const long long now = now_ns();
    if (Region* region = find(handle, "__tavio_instrumentation_exit")) {
        if (region->start_ns < 0)
            warn("__tavio_instrumentation_exit: region " + region->strings[region_uuid] + " was not entered");
        else
            region->end_ns = now;
    }
}

extern "C" void __tavio_instrumentation_metric(long long handle, const char* key, double value) noexcept {
    Region* region = find(handle, "__tavio_instrumentation_metric");
    if (region == nullptr)
        return;
    if (key == nullptr) {
        warn("__tavio_instrumentation_metric: null key in region " + region->strings[region_uuid] +
             "; metric skipped");
        return;
    }
    try {
        // A repeated key replaces its value, so the metrics object of the trace line has no key
        // twice.
        for (auto& metric : region->metrics)
            if (metric.first == key) {
                metric.second = value;
                return;
            }
        region->metrics.emplace_back(key, value);
    } catch (...) {
        warn("__tavio_instrumentation_metric: out of memory; metric skipped");
    }
}

// Writes a line only for a region that was entered and exited. If several threads fail to write at
// once, the exchange lets just one of them report it.
extern "C" void __tavio_instrumentation_finalize(long long handle) noexcept {
    Region* region = find(handle, "__tavio_instrumentation_finalize");
    if (region == nullptr)
        return;
    try {
        if (region->start_ns < 0 || region->end_ns < 0) {
            warn("__tavio_instrumentation_finalize: region " + region->strings[region_uuid] +
                 (region->start_ns < 0 ? " was not entered" : " was not exited") + "; no trace line");
        } else if (trace_on.load(std::memory_order_acquire) && !append_line(trace_fd, trace_line(*region))) {
            // Off once and for all: the program goes on, unmeasured.
            if (trace_on.exchange(false))
                warn("cannot write the trace file '" + *trace_path + "' (" + std::strerror(errno) +
                     "); instrumentation output is off");
        }
    } catch (...) {
        warn("__tavio_instrumentation_finalize: out of memory; no trace line");
    }
    // Stands after the try block, so the slot is given back after a missing enter, a failed write
    // or an exception too. From here on the handle is unknown to every call.
    release(region);
}
