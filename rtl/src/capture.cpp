// Argument capture: one context per generated function, counting the executions of each region and
// writing the dumped arguments as .npy files plus one index line per file. Which execution a dump belongs
// to is kept per thread, since regions of one function may run on several threads at once.
#include "tavio_rtl/tavio_rtl.h"

#include "diagnostics.h"
#include "npy_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Turns hook calls around a region into dumped files. __tavio_capture_init yields a context,
// __tavio_capture_enter numbers an execution, decides whether it is dumped and pushes a frame on
// the calling thread's stack, the arg and raw hooks look that frame up and write through dump(),
// and __tavio_capture_end removes it. Enter, dumps and end of one execution must therefore run on
// one thread. The registry and the execution counts are shared between threads under their own
// mutexes, while the atomic enabled flag is cleared for good at the first failed write.
struct __tavio_capture {
    std::string function;
    std::string file_stem;  // the function name reduced to characters safe in a file name
    std::string folder;
    std::atomic<bool> enabled{false};
    // Stays -1 until open_folder succeeds, and is then kept open for the life of the context.
    // dump() reads it, like folder, only after seeing enabled true.
    int index_fd = -1;
    // Guards executions only; the other members are set during init, and enabled is atomic.
    std::mutex mutex;
    // Next execution number by element id; a region not seen before starts at 0.
    std::unordered_map<unsigned long long, unsigned long long> executions;
};

namespace tavio_rtl {
namespace {

constexpr const char* capture_all_variable = "TAVIO_RTL_CAPTURE_ALL";
constexpr const char* index_file_name = "index.jsonl";

// Contexts live for the process (a generated library may be unloaded and loaded again; its new context
// is the old one, so executions go on being counted). Never destroyed: threads may still use them late.
struct Registry {
    // Guards both containers below, and is held through the whole of init, so a second caller with
    // the same key waits until the context is ready.
    std::mutex mutex;
    // Keyed by function name and capture path as given, before the path is made absolute: "out"
    // and "./out" give two contexts with separate counts.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<__tavio_capture>> by_name;
    // The addresses handed out by init, so that enter can check a pointer without dereferencing
    // it.
    std::unordered_set<const __tavio_capture*> known;
};
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// Read once per process, so later changes of the variable have no effect. Unset, empty and "0"
// mean no; any other text, even "false", means yes.
bool capture_all() {
    static const bool all = [] {
        const std::string value = environment(capture_all_variable, "0");
        return value != "0";
    }();
    return all;
}

// One open execution of a region on this thread.
struct Frame {
    // Not owned; it stays valid because contexts are never destroyed.
    __tavio_capture* context;
    unsigned long long element_id;
    unsigned long long execution;
    // Decided once at entry, so the entry and exit dumps of one execution follow the same choice.
    bool dump;
};
// Innermost execution last. Frames of several contexts can be interleaved here when one captured
// function calls another.
thread_local std::vector<Frame> frames;

// Works byte by byte, so "a::b" becomes "a__b" and a two-byte UTF-8 character becomes two
// underscores.
std::string file_stem(const std::string& function) {
    std::string stem;
    for (char c : function)
        stem +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ? c : '_';
    return stem.empty() ? "function" : stem;
}

void open_folder(__tavio_capture& context, const char* capture_path) {
    std::error_code error;
    // Made absolute now, so that a later change of the working directory does not move the dumps.
    std::filesystem::path folder = std::filesystem::absolute(capture_path, error);
    if (!error)
        std::filesystem::create_directories(folder, error);
    // The last test of error keeps the reason is_directory itself reported; only a plain "no" is
    // turned into not_a_directory.
    if (!error && !std::filesystem::is_directory(folder, error) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) {
        warn("cannot create the capture folder '" + std::string(capture_path) + "' (" + error.message() +
             "); argument capture of " + context.function + " is off");
        return;
    }
    context.folder = folder.string();
    const std::string index = (folder / index_file_name).string();
    context.index_fd = open_for_appending(index.c_str());
    if (context.index_fd < 0) {
        warn("cannot open the capture index '" + index + "' (" + std::strerror(errno) +
             "); argument capture of " + context.function + " is off");
        return;
    }
    // Set last, once folder and index_fd are valid. The early returns above leave it false: the
    // context still counts executions but writes nothing.
    context.enabled.store(true);
}

void switch_off(__tavio_capture& context, const std::string& why) {
    // exchange returns the old value, so when several threads fail at once only one of them warns.
    if (context.enabled.exchange(false))
        warn(why + "; argument capture of " + context.function + " is off");
}

// The innermost open execution of the region on this thread, or null.
Frame* find_frame(const __tavio_capture* context, unsigned long long element_id) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (it->context == context && it->element_id == element_id)
            return &*it;
    return nullptr;
}

std::string region_text(const __tavio_capture& context, unsigned long long element_id) {
    return "region " + std::to_string(element_id) + " of " + context.function;
}

// Bad arguments (null address, size of zero or less, unknown type code) skip just this dump, while
// a failed write switches capture off for the whole context.
void dump(const std::string& call, __tavio_capture& context, const Frame& frame, const char* container,
          int arg_idx, const void* address, long long size_bytes, int primitive_type, bool after) {
    const std::string what = "argument " + std::to_string(arg_idx) +
                             (container != nullptr ? " (" + std::string(container) + ")" : "") + " of " +
                             region_text(context, frame.element_id);
    arg_capture::NpyElementType type;
    if (address == nullptr) {
        warn(call + ": null address of " + what + "; dump skipped");
        return;
    }
    if (size_bytes <= 0) {
        warn(call + ": size " + std::to_string(size_bytes) + " of " + what + "; dump skipped");
        return;
    }
    if (!arg_capture::npy_element_type(primitive_type, type)) {
        warn(call + ": unknown primitive type code " + std::to_string(primitive_type) + " of " + what +
             "; dump skipped");
        return;
    }
    const auto bytes = static_cast<unsigned long long>(size_bytes);
    // For example, 10 bytes with 4-byte elements leave a remainder of 2, so they are stored as 10
    // elements of "|u1" and no byte is lost.
    if (bytes % type.size != 0) {
        warn(call + ": " + std::to_string(bytes) + " bytes of " + what + " are no whole number of " +
             type.type_name + " elements; stored as raw bytes");
        type.descr = "|u1";
        type.size = 1;
        type.raw = true;
    }
    // Checked again because another thread may have switched capture off since this execution was
    // entered.
    if (!context.enabled.load())
        return;

    // The process id keeps apart the dumps of processes that run one library with one folder at once,
    // so that the in and out files of an execution come from one process.
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    // For function "f<int>", process 4321, region 7, execution 0 and argument 2 at entry this
    // gives "f_int__4321_7_0_2_in.npy".
    const std::string name = context.file_stem + "_" + pid + "_" + std::to_string(frame.element_id) + "_" +
                             std::to_string(frame.execution) + "_" + std::to_string(arg_idx) +
                             (after ? "_out.npy" : "_in.npy");
    const std::string path = context.folder + "/" + name;
    // The data file goes first, so an index line is written only for a file whose write succeeded.
    const std::string error = arg_capture::write_npy(path, type.descr, type.size, address, bytes);
    if (!error.empty()) {
        switch_off(context, "cannot write the capture file '" + path + "' (" + error + ")");
        return;
    }
    std::string line = "{\"function\":\"";
    append_json_string(line, context.function.c_str());
    line += "\",\"element_id\":" + std::to_string(frame.element_id) +
            ",\"execution\":" + std::to_string(frame.execution) + ",\"arg_idx\":" + std::to_string(arg_idx) +
            ",\"when\":\"" + (after ? "exit" : "entry") + "\",\"file\":\"";
    append_json_string(line, name.c_str());
    // The type name and code stay those of the caller even for raw bytes; only dtype and raw show
    // the fallback.
    line += "\",\"type\":\"" + std::string(type.type_name) +
            "\",\"type_code\":" + std::to_string(primitive_type) + ",\"dtype\":\"" + type.descr +
            "\",\"raw\":" + (type.raw ? "true" : "false") + ",\"bytes\":" + std::to_string(bytes) +
            ",\"container\":";
    if (container != nullptr) {
        line += '"';
        append_json_string(line, container);
        line += '"';
    } else {
        line += "null";
    }
    // The shape is always one-dimensional: 40 bytes of 4-byte elements give [10]. The line is
    // built whole, newline included, so that append_line can hand it over in one write and lines
    // of other writers do not mix with it.
    line += ",\"shape\":[" + std::to_string(bytes / type.size) + "],\"pid\":" + pid + "}\n";
    if (!append_line(context.index_fd, line))
        switch_off(context, "cannot write the capture index in '" + context.folder + "' (" +
                                std::strerror(errno) + ")");
}

}  // namespace
}  // namespace tavio_rtl

using namespace tavio_rtl;

extern "C" __tavio_capture_t* __tavio_capture_init(const char* function_name,
                                                   const char* capture_path) noexcept {
    try {
        const std::string function = function_name != nullptr ? function_name : "";
        const std::string path = capture_path != nullptr ? capture_path : "";
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto& slot = r.by_name[{function, path}];
        // A repeated init returns the existing context as it is: the folder is not opened again,
        // and a context that was switched off stays off.
        if (slot)
            return slot.get();
        slot = std::make_unique<__tavio_capture>();
        slot->function = function;
        slot->file_stem = file_stem(function);
        r.known.insert(slot.get());
        if (function_name == nullptr || capture_path == nullptr)
            warn(std::string("__tavio_capture_init: null ") +
                 (function_name == nullptr ? "function name" : "capture path") + "; argument capture of " +
                 function + " is off");
        else if (path.empty())
            warn("__tavio_capture_init: empty capture path; argument capture of " + function + " is off");
        else
            open_folder(*slot, capture_path);
        // Also reached when capture is off, so the caller gets a usable context; null comes back
        // only after an exception.
        return slot.get();
    } catch (...) {
        warn("__tavio_capture_init: out of memory; argument capture is off");
        return nullptr;
    }
}

extern "C" bool __tavio_capture_enter(__tavio_capture_t* context, unsigned long long element_id) noexcept {
    try {
        if (context == nullptr) {
            warn("__tavio_capture_enter: null capture context; region " + std::to_string(element_id) +
                 " not captured");
            return false;
        }
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            // Must come before any access through context. The later hooks need no such check,
            // since they only compare the pointer with frames, and frames hold only contexts that
            // passed here.
            if (r.known.count(context) == 0) {
                warn("__tavio_capture_enter: unknown capture context; region " + std::to_string(element_id) +
                     " not captured");
                return false;
            }
        }
        unsigned long long execution;
        {
            std::lock_guard<std::mutex> lock(context->mutex);
            // Counted even when nothing is dumped, so the numbers match the real order of
            // executions across threads.
            execution = context->executions[element_id]++;
        }
        // An execution of this region still open on this thread was left without its end (a return out
        // of the region): it and everything entered after it are over.
        if (Frame* stale = find_frame(context, element_id))
            frames.erase(frames.begin() + (stale - frames.data()), frames.end());
        // Three executions are numbered 0, 1 and 2; only 0 is dumped unless the environment
        // variable asks for all.
        const bool dump = context->enabled.load() && (execution == 0 || capture_all());
        // Pushed even when dump is false, so that later hooks find the execution and stay silent
        // instead of warning that the region was not entered.
        frames.push_back({context, element_id, execution, dump});
        return dump;
    } catch (...) {
        warn("__tavio_capture_enter: out of memory; region not captured");
        return false;
    }
}

namespace tavio_rtl {
namespace {

// Shared body of the arg and raw hooks; it may throw while building strings, which its noexcept
// callers catch.
void capture(const std::string& call, __tavio_capture_t* context, const char* container, int arg_idx,
             const void* address, long long size_bytes, int primitive_type, bool after,
             unsigned long long element_id) {
    Frame* frame = context != nullptr ? find_frame(context, element_id) : nullptr;
    if (frame == nullptr) {
        warn(call + ": " +
             (context == nullptr ? "null capture context"
                                 : "region " + std::to_string(element_id) + " was not entered") +
             "; dump skipped");
        return;
    }
    if (frame->dump)
        dump(call, *context, *frame, container, arg_idx, address, size_bytes, primitive_type, after);
}

}  // namespace
}  // namespace tavio_rtl

extern "C" void __tavio_capture_arg(__tavio_capture_t* context, const char* container, int arg_idx,
                                    const void* address, long long size_bytes, int primitive_type, bool after,
                                    unsigned long long element_id) noexcept {
    try {
        capture("__tavio_capture_arg", context, container, arg_idx, address, size_bytes, primitive_type,
                after, element_id);
    } catch (...) {
        warn("__tavio_capture_arg: out of memory; dump skipped");
    }
}

// Same path as __tavio_capture_arg with a null container, which the index records as JSON null.
extern "C" void __tavio_capture_raw(__tavio_capture_t* context, int arg_idx, const void* address,
                                    long long size_bytes, int primitive_type, bool after,
                                    unsigned long long element_id) noexcept {
    try {
        capture("__tavio_capture_raw", context, nullptr, arg_idx, address, size_bytes, primitive_type, after,
                element_id);
    } catch (...) {
        warn("__tavio_capture_raw: out of memory; dump skipped");
    }
}

// Takes no element id, so it closes the innermost execution of this context; nested regions of one
// function must end in reverse order of entry.
extern "C" void __tavio_capture_end(__tavio_capture_t* context) noexcept {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (it->context == context) {
            // base() of a reverse iterator points one past its element, hence the next(). With
            // frames A, B, C and it at B, this erases B alone and leaves C, which belongs to
            // another context.
            frames.erase(std::next(it).base());
            return;
        }
    // A null context also ends up here, because enter never pushes a frame for one.
    warn(context == nullptr ? "__tavio_capture_end: null capture context"
                            : "__tavio_capture_end: no region of this context was entered on this thread");
}
