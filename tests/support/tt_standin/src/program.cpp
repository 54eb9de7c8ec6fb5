// Programs of the stand-in: cores and their sets, the work split, circular buffers, kernels and their
// arguments, and the launch, which queues a copy of the program's records on the device.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "standin_state.h"
#include "tt-metalium/host_api.hpp"
#include "tt-metalium/tensor_accessor_args.hpp"
#include "tt-metalium/work_split.hpp"
#include "tt-standin/fake_device.hpp"

namespace tt {

// Integer division drops the remainder, so round_down(70, 32) gives 2 * 32 = 64, and a value below
// b gives 0. Zero is refused first because dividing by it is undefined behaviour.
std::uint64_t round_down(std::uint64_t a, std::uint64_t b) {
    if (b == 0) {
        throw std::invalid_argument("tt-standin: round_down to a multiple of 0");
    }
    return a / b * b;
}

}  // namespace tt

namespace tt::standin::detail {

// Does not return: the failure reaches the caller as a runtime_error, while bad arguments
// elsewhere in this code are reported as invalid_argument. The message comes first, then the
// condition and its place.
void assertion_failed(const char* condition, const char* file, int line, const std::string& message) {
    throw std::runtime_error(message + " (TT_ASSERT(" + condition + ") failed at " + file + ":" +
                             std::to_string(line) + ")");
}

}  // namespace tt::standin::detail

namespace tt::tt_metal {

namespace {

// Flattens the three forms of a CoreSpec into one plain list, so that the callers need a single
// loop. No core appears twice, since a CoreRangeSet refuses overlapping ranges.
std::vector<CoreCoord> cores_of(const CoreSpec& spec) {
    if (const auto* core = std::get_if<CoreCoord>(&spec)) {
        return {*core};
    }
    if (const auto* range = std::get_if<CoreRange>(&spec)) {
        return {range->begin(), range->end()};
    }
    return std::get<CoreRangeSet>(spec).cores();
}

// A handle is an index into the program's kernel list. The returned reference points into that
// vector, so it must not be kept across an add_kernel call, which may reallocate it. The use
// argument only names the calling function in the error.
standin::KernelRecord& kernel_of(Program& program, KernelHandle kernel, const char* use) {
    std::vector<standin::KernelRecord>& kernels = program.state().record.kernels;
    if (kernel >= kernels.size()) {
        throw std::invalid_argument(std::string("tt-standin: ") + use + ": the program has no kernel " +
                                    std::to_string(kernel) + " (it has " + std::to_string(kernels.size()) +
                                    ")");
    }
    return kernels[kernel];
}

// The cores [first, last) of a grid, counted row by row, as at most three rectangles: the rest of the
// first row, the full rows, the start of the last row.
CoreRangeSet cores_between(const CoreCoord& grid, std::size_t first, std::size_t last) {
    std::vector<CoreRange> ranges;
    // Core number index sits at column index % grid.x of row index / grid.x: on a grid 8 wide,
    // index 21 is (5, 2). The width must not be 0, which split_work_to_cores checks before it
    // calls.
    const auto at = [&](std::size_t index) {
        return CoreCoord(index % grid.x, index / grid.x);
    };
    // On a grid 8 wide, [3, 21) yields (3, 0) - (7, 0), then (0, 1) - (7, 1), then (0, 2) - (4,
    // 2). Each pass moves first past the cores it covered, so the rectangles never overlap and the
    // CoreRangeSet constructor accepts them.
    while (first < last) {
        const CoreCoord start = at(first);
        if (start.x != 0 || last - first < grid.x) {
            // first - start.x is the index at which this row begins, so adding the width gives the
            // start of the next row. The min stops earlier when the cores end within the row.
            const std::size_t row_end = std::min(last, first - start.x + grid.x);
            ranges.emplace_back(start, at(row_end - 1));
            first = row_end;
        } else {
            // At least one full row remains in this branch, so rows - 1 below cannot wrap around.
            const std::size_t rows = (last - first) / grid.x;
            ranges.emplace_back(start, CoreCoord(grid.x - 1, start.y + rows - 1));
            first += rows * grid.x;
        }
    }
    return CoreRangeSet(std::move(ranges));
}

// Shared end of both CreateKernel overloads, which fill in the kind and arguments beforehand and
// already hold the state mutex; locking the std::mutex again here would be an error. The record is
// appended only after every check, so a refused kernel leaves the program as it was.
KernelHandle add_kernel(Program& program, const std::string& file_name, const CoreSpec& cores,
                        standin::KernelRecord kernel) {
    // A relative name is looked up from the process's current directory. A directory is refused
    // just like a missing file.
    if (!std::filesystem::is_regular_file(file_name)) {
        throw std::invalid_argument("tt-standin: CreateKernel: the kernel source \"" + file_name +
                                    "\" does not exist");
    }
    kernel.file_name = file_name;
    kernel.cores = cores_of(cores);
    std::vector<standin::KernelRecord>& kernels = program.state().record.kernels;
    // A core may run one kernel of each kind. Two readers, for example, can share a program only
    // if their core lists have no core in common.
    for (const standin::KernelRecord& other : kernels) {
        if (other.kind != kernel.kind) {
            continue;
        }
        for (const CoreCoord& core : kernel.cores) {
            if (std::find(other.cores.begin(), other.cores.end(), core) != other.cores.end()) {
                throw std::invalid_argument("tt-standin: CreateKernel: " + file_name + " and " +
                                            other.file_name + " would share a processor of core " +
                                            core.str());
            }
        }
    }
    kernels.push_back(std::move(kernel));
    // The handle is the index of the record just added, so the first kernel gets 0. Removing or
    // reordering records would break handles already given out.
    return static_cast<KernelHandle>(kernels.size() - 1);
}

}  // namespace

std::string CoreCoord::str() const {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

CoreRange::CoreRange(CoreCoord core) : CoreRange(core, core) {}

// Both corners belong to the range, so the smallest range is one core, with start equal to end,
// and an empty range cannot be built.
CoreRange::CoreRange(CoreCoord start, CoreCoord end) : start_coord(start), end_coord(end) {
    if (end.x < start.x || end.y < start.y) {
        throw std::invalid_argument("tt-standin: CoreRange " + start.str() + " - " + end.str() +
                                    " ends before it starts");
    }
}

// Walks along x first, then returns to the left column of the next row. For (1, 0) - (2, 1) the
// steps are (1, 0), (2, 0), (1, 1), (2, 1) and then (1, 2), which is exactly what end() holds.
CoreRange::iterator& CoreRange::iterator::operator++() {
    if (at_.x < range_->end_coord.x) {
        ++at_.x;
    } else {
        at_ = CoreCoord(range_->start_coord.x, at_.y + 1);
    }
    return *this;
}

bool CoreRange::contains(const CoreCoord& core) const {
    return core.x >= start_coord.x && core.x <= end_coord.x && core.y >= start_coord.y &&
           core.y <= end_coord.y;
}

// The comparisons include equality because the corners are part of the range: (0, 0) - (2, 2) and
// (2, 2) - (3, 3) intersect in one core, while ranges that merely lie side by side do not.
bool CoreRange::intersects(const CoreRange& other) const {
    return start_coord.x <= other.end_coord.x && other.start_coord.x <= end_coord.x &&
           start_coord.y <= other.end_coord.y && other.start_coord.y <= end_coord.y;
}

// The + 1 counts the end column and row too: (1, 0) - (2, 1) has 2 * 2 = 4 cores.
std::size_t CoreRange::size() const {
    return (end_coord.x - start_coord.x + 1) * (end_coord.y - start_coord.y + 1);
}

// The iterator keeps a pointer to this range to know where rows wrap, so the range must outlive
// it.
CoreRange::iterator CoreRange::begin() const {
    return iterator(this, start_coord);
}

// The left column of the row below the last one, the position operator++ reaches after the final
// core. Changing one without the other would make loops run past the end.
CoreRange::iterator CoreRange::end() const {
    return iterator(this, CoreCoord(start_coord.x, end_coord.y + 1));
}

std::string CoreRange::str() const {
    return start_coord.str() + " - " + end_coord.str();
}

CoreRangeSet::CoreRangeSet(const CoreRange& range) : ranges_{range} {}

// Compares each pair once. Keeping the ranges disjoint is what lets num_cores() add up sizes and
// cores() join lists without counting a core twice.
CoreRangeSet::CoreRangeSet(std::vector<CoreRange> ranges) : ranges_(std::move(ranges)) {
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        for (std::size_t j = i + 1; j < ranges_.size(); ++j) {
            if (ranges_[i].intersects(ranges_[j])) {
                throw std::invalid_argument("tt-standin: CoreRangeSet: " + ranges_[i].str() + " and " +
                                            ranges_[j].str() + " overlap");
            }
        }
    }
}

bool CoreRangeSet::contains(const CoreCoord& core) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const CoreRange& range) { return range.contains(core); });
}

std::size_t CoreRangeSet::num_cores() const {
    std::size_t count = 0;
    for (const CoreRange& range : ranges_) {
        count += range.size();
    }
    return count;
}

// Cores come range by range in the stored order, and row by row within a range; the whole list is
// not sorted.
std::vector<CoreCoord> CoreRangeSet::cores() const {
    std::vector<CoreCoord> cores;
    for (const CoreRange& range : ranges_) {
        cores.insert(cores.end(), range.begin(), range.end());
    }
    return cores;
}

// Returns the number of cores used, the set of all of them, the group with the larger share, the
// group with the smaller share, and the units per core of each group. For 10 units on a 4 by 2
// grid, 8 cores are used: the first 2 take 2 units each and the other 6 take 1, so 4 + 6 = 10.
std::tuple<std::uint32_t, CoreRangeSet, CoreRangeSet, CoreRangeSet, std::uint32_t, std::uint32_t>
split_work_to_cores(const CoreCoord& grid_size, std::uint64_t units) {
    const std::size_t cores = grid_size.x * grid_size.y;
    if (cores == 0) {
        throw std::invalid_argument("tt-standin: split_work_to_cores over an empty grid");
    }
    if (units > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("tt-standin: split_work_to_cores: " + std::to_string(units) +
                                    " work units do not fit in 32 bits");
    }
    // Without this early return, used would be 0 and the division below would fail.
    if (units == 0) {
        return {0, CoreRangeSet(), CoreRangeSet(), CoreRangeSet(), 0, 0};
    }
    // With fewer units than cores the rest stay idle: 3 units on 8 cores use 3 cores with 1 unit
    // each. Hence per_core is at least 1.
    const std::size_t used = std::min<std::size_t>(units, cores);
    const auto per_core = static_cast<std::uint32_t>(units / used);
    const std::size_t with_one_more = units % used;
    const CoreRangeSet all = cores_between(grid_size, 0, used);
    // An even split puts every core in the first group and leaves the second empty with 0 units.
    if (with_one_more == 0) {
        return {static_cast<std::uint32_t>(used), all, all, CoreRangeSet(), per_core, 0};
    }
    // The remainder is smaller than used, so neither group is empty here, and together they cover
    // [0, used) exactly.
    return {static_cast<std::uint32_t>(used),
            all,
            cores_between(grid_size, 0, with_one_more),
            cores_between(grid_size, with_one_more, used),
            per_core + 1,
            per_core};
}

Program::Program() : state_(std::make_unique<standin::ProgramState>()) {}
Program::~Program() = default;
Program::Program(Program&& other) noexcept = default;
Program& Program::operator=(Program&& other) noexcept = default;

CircularBufferConfig::CircularBufferConfig(std::uint32_t total_size,
                                           const std::map<std::uint8_t, tt::DataFormat>& data_formats)
    : total_size_(total_size), data_formats_(data_formats) {}

// Only an index given a data format in the constructor can get a page size, and a second call for
// that index replaces the first. A size of 0 passes here and is refused by CreateCircularBuffer.
// Returning *this allows chained calls.
CircularBufferConfig& CircularBufferConfig::set_page_size(std::uint8_t buffer_index,
                                                          std::uint32_t page_size) {
    if (data_formats_.count(buffer_index) == 0) {
        throw std::invalid_argument("tt-standin: CircularBufferConfig: index " +
                                    std::to_string(buffer_index) + " has no data format");
    }
    page_sizes_[buffer_index] = page_size;
    return *this;
}

// One circular buffer can serve several indices, which share its total size but may differ in page
// size. The record is checked completely before it is added, so an exception leaves the program
// unchanged.
CBHandle CreateCircularBuffer(Program& program, const CoreSpec& cores, const CircularBufferConfig& config) {
    std::lock_guard<std::mutex> lock(standin::state().mutex);
    standin::CircularBufferRecord record;
    record.cores = cores_of(cores);
    record.total_size = config.total_size();
    record.data_formats = config.data_formats();
    record.page_sizes = config.page_sizes();
    const std::string what =
        "tt-standin: CreateCircularBuffer of " + std::to_string(config.total_size()) + " bytes";
    if (record.data_formats.empty()) {
        throw std::invalid_argument(what + ": no buffer index");
    }
    for (const auto& [index, format] : record.data_formats) {
        const auto page = record.page_sizes.find(index);
        if (index > 31) {
            throw std::invalid_argument(what + ": index " + std::to_string(index) + " is above 31");
        }
        // Reached when set_page_size was not called for the index. Ruling out 0 here also keeps
        // the modulo below valid.
        if (page == record.page_sizes.end() || page->second == 0) {
            throw std::invalid_argument(what + ": index " + std::to_string(index) + " has no page size");
        }
        // 4096 bytes in pages of 1024 pass as 4 pages, while 3000 bytes fail. A total of 0 needs
        // its own test because 0 modulo any page size is 0.
        if (record.total_size == 0 || record.total_size % page->second != 0) {
            throw std::invalid_argument(what + ": not a whole number of pages of " +
                                        std::to_string(page->second) + " bytes");
        }
        // The clash is per index and core: the same index may be used again on other cores, and a
        // core may hold several buffers under different indices.
        for (const standin::CircularBufferRecord& other : program.state().record.circular_buffers) {
            if (other.data_formats.count(index) == 0) {
                continue;
            }
            for (const CoreCoord& core : record.cores) {
                if (std::find(other.cores.begin(), other.cores.end(), core) != other.cores.end()) {
                    throw std::invalid_argument(what + ": index " + std::to_string(index) +
                                                " is already used on core " + core.str());
                }
            }
        }
    }
    std::vector<standin::CircularBufferRecord>& buffers = program.state().record.circular_buffers;
    buffers.push_back(std::move(record));
    // The handle is the count after adding, so the first buffer gets 1, whereas kernel handles
    // start at 0.
    return buffers.size();
}

ReaderDataMovementConfig::ReaderDataMovementConfig(std::vector<std::uint32_t> compile_args,
                                                   std::map<std::string, std::string> defines) {
    // This choice of processor is what makes CreateKernel record the kernel as a reader. The
    // this-> below is needed because the parameters hide the members of the same name.
    processor = DataMovementProcessor::RISCV_1;
    this->compile_args = std::move(compile_args);
    this->defines = std::move(defines);
}

WriterDataMovementConfig::WriterDataMovementConfig(std::vector<std::uint32_t> compile_args,
                                                   std::map<std::string, std::string> defines) {
    // Any processor other than RISCV_1 is recorded as a writer by CreateKernel.
    processor = DataMovementProcessor::RISCV_0;
    this->compile_args = std::move(compile_args);
    this->defines = std::move(defines);
}

KernelHandle CreateKernel(Program& program, const std::string& file_name, const CoreSpec& cores,
                          const DataMovementConfig& config) {
    std::lock_guard<std::mutex> lock(standin::state().mutex);
    standin::KernelRecord kernel;
    // The reader runs on the second data-movement processor and the writer on the first.
    kernel.kind = config.processor == DataMovementProcessor::RISCV_1 ? standin::KernelKind::Reader
                                                                     : standin::KernelKind::Writer;
    kernel.compile_args = config.compile_args;
    kernel.defines = config.defines;
    return add_kernel(program, file_name, cores, std::move(kernel));
}

KernelHandle CreateKernel(Program& program, const std::string& file_name, const CoreSpec& cores,
                          const ComputeConfig& config) {
    std::lock_guard<std::mutex> lock(standin::state().mutex);
    standin::KernelRecord kernel;
    kernel.kind = standin::KernelKind::Compute;
    kernel.compile_args = config.compile_args;
    kernel.defines = config.defines;
    // Only the compute overload sets this flag; data-movement records keep the default.
    kernel.fp32_dest_acc_en = config.fp32_dest_acc_en;
    return add_kernel(program, file_name, cores, std::move(kernel));
}

// Every core in the spec gets the same arguments, so differing values take one call per core or
// group. A later call for a core replaces its whole list rather than adding to it. The kernel must
// have been created on that core.
void SetRuntimeArgs(Program& program, KernelHandle kernel, const CoreSpec& cores,
                    const std::vector<std::uint32_t>& runtime_args) {
    std::lock_guard<std::mutex> lock(standin::state().mutex);
    standin::KernelRecord& record = kernel_of(program, kernel, "SetRuntimeArgs");
    for (const CoreCoord& core : cores_of(cores)) {
        if (std::find(record.cores.begin(), record.cores.end(), core) == record.cores.end()) {
            throw std::invalid_argument("tt-standin: SetRuntimeArgs: kernel " + record.file_name +
                                        " does not run on core " + core.str());
        }
        record.runtime_args[core] = runtime_args;
    }
}

// These arguments are stored once for the kernel rather than per core, so no core check is needed.
// A second call replaces the list.
void SetCommonRuntimeArgs(Program& program, KernelHandle kernel,
                          const std::vector<std::uint32_t>& runtime_args) {
    std::lock_guard<std::mutex> lock(standin::state().mutex);
    kernel_of(program, kernel, "SetCommonRuntimeArgs").common_runtime_args = runtime_args;
}

void EnqueueProgram(CommandQueue& cq, Program& program, bool blocking) {
    std::lock_guard<std::mutex> lock(standin::state().mutex);
    standin::LaunchRecord record;
    // Because the records are copied, arguments set after this call affect only later launches,
    // and the same program can be changed and queued again.
    record.program = program.state().record;
    // Called with the state mutex held.
    standin::submit_launch(cq, std::move(record), blocking);
}

// Keeps just a layout value taken from the buffer type, 1 for DRAM and 2 for anything else. The
// null check must come before the buffer is read.
TensorAccessorArgs::TensorAccessorArgs(const std::shared_ptr<Buffer>& buffer) {
    if (buffer == nullptr) {
        throw std::invalid_argument("tt-standin: TensorAccessorArgs of a null buffer");
    }
    layout_ = buffer->buffer_type() == BufferType::DRAM ? 1 : 2;
}

TensorAccessorArgs::TensorAccessorArgs(const Buffer& buffer)
    : layout_(buffer.buffer_type() == BufferType::DRAM ? 1 : 2) {}

// Adds exactly one word at the end, so its position in the kernel's compile-time arguments depends
// on what the caller pushed before.
void TensorAccessorArgs::append_to(std::vector<std::uint32_t>& compile_time_args) const {
    compile_time_args.push_back(layout_);
}

// Adds the same single compile-time word as the overload above and leaves the common runtime
// arguments untouched; the cast only marks that parameter as deliberately unused.
void TensorAccessorArgs::append_to(std::vector<std::uint32_t>& compile_time_args,
                                   std::vector<std::uint32_t>& common_runtime_args) const {
    static_cast<void>(common_runtime_args);
    compile_time_args.push_back(layout_);
}

}  // namespace tt::tt_metal
