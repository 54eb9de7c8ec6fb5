// The stand-in device: devices, their DRAM buffers and command queues in host memory, the records the
// tests read, and the report at exit. One mutex guards everything; the state is never destroyed, so a
// buffer released late in the process's exit still finds it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "standin_state.h"
#include "tt-metalium/host_api.hpp"
#include "tt-standin/fake_device.hpp"

namespace tt::standin {

namespace {

// The first buffer's address. Together with kDramBytes it keeps addresses within 32 bits (0x100000
// + 2^30 is well below 2^32), which the cast in allocate relies on.
constexpr std::uint32_t kFirstAddress = 0x100000;
constexpr std::uint32_t kAddressAlignment = 32;
// Far below what the address space allows: a runaway size fails here, not in the host's allocator.
constexpr std::uint64_t kDramBytes = std::uint64_t{1} << 30;

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// One opened device, the owner of its handle, queues and buffers. Its methods take no lock; the
// state's mutex, held by the callers, has to cover them. Closing clears a flag and leaves the
// object in state().devices, so that its handle, queues and buffer contents remain reachable.
class Device {
public:
    Device(int id, const Config& config)
        : id_(id), grid_(config.grid), handle_(new tt_metal::IDevice(*this)) {
        // The number of queues and the grid are fixed here; a later configure() affects only
        // devices created afterwards.
        for (std::size_t q = 0; q < config.command_queues; ++q) {
            queues_.push_back(std::unique_ptr<tt_metal::CommandQueue>(
                new tt_metal::CommandQueue(*this, static_cast<std::uint32_t>(q))));
        }
        pending_.resize(config.command_queues);
    }

    int id() const { return id_; }
    bool is_open() const { return open_; }
    tt_metal::IDevice* handle() const { return handle_.get(); }
    const tt_metal::CoreCoord& grid() const { return grid_; }
    std::size_t queue_count() const { return queues_.size(); }

    // std::runtime_error once the device is closed: the one check before every use.
    void require_open(const char* use) const {
        if (!open_) {
            throw std::runtime_error("tt-standin: device " + std::to_string(id_) +
                                     " used after CloseDevice (" + use + ")");
        }
    }

    tt_metal::CommandQueue& queue(std::size_t id) {
        require_open("command_queue");
        if (id >= queues_.size()) {
            throw std::out_of_range("tt-standin: device " + std::to_string(id_) + " has no command queue " +
                                    std::to_string(id) + " (it has " + std::to_string(queues_.size()) + ")");
        }
        return *queues_[id];
    }

    std::uint32_t allocate(std::uint64_t size, std::uint64_t page_size) {
        // Rounds up to the alignment: 100 bytes take 128, so that the next buffer starts 128 bytes
        // further on. The buffer itself keeps the size asked for, and the bounds checks use that.
        const std::uint64_t rounded = (size + kAddressAlignment - 1) / kAddressAlignment * kAddressAlignment;
        if (allocated_ + rounded > kDramBytes) {
            throw std::runtime_error("tt-standin: device " + std::to_string(id_) +
                                     " is out of DRAM: " + std::to_string(size) + " bytes asked, " +
                                     std::to_string(kDramBytes - allocated_) + " free");
        }
        // allocated_ only grows, also after a release, so that an old address cannot reach a newer
        // buffer. The limit thus applies to the sum of everything allocated over the device's
        // life. Distinct addresses need a size above 0, which CreateBuffer sees to.
        const auto address = static_cast<std::uint32_t>(kFirstAddress + allocated_);
        allocated_ += rounded;
        BufferState& buffer = buffers_[address];
        buffer.size = size;
        buffer.page_size = page_size;
        buffer.bytes.assign(size, 0);
        return address;
    }

    void release(std::uint32_t address) {
        // A command still queued for the buffer runs first, as the device would finish it.
        run_all_pending();
        buffers_.erase(address);
    }

    // The reference stays valid while other buffers come and go, as a std::map does not move its
    // entries; release() of this address ends it.
    BufferState& buffer(std::uint32_t address, const char* use) {
        const auto found = buffers_.find(address);
        if (found == buffers_.end()) {
            throw std::invalid_argument(std::string("tt-standin: ") + use + ": no buffer at " + hex(address) +
                                        " on device " + std::to_string(id_));
        }
        return found->second;
    }
    const std::map<std::uint32_t, BufferState>& buffers() const { return buffers_; }

    // Runs the queue's earlier commands; a blocking command then runs itself, a non-blocking one waits
    // for the next command.
    void submit(std::uint32_t queue, std::function<void()> command, bool blocking) {
        // Earlier commands run first in both cases, so that a queue's commands take effect in the
        // order submitted and at most one waits after this call. Queues are independent: a command
        // for queue 0 does not start one waiting in queue 1.
        run_pending(queue);
        if (blocking) {
            command();
        } else {
            pending_.at(queue).push_back(std::move(command));
        }
    }

    void run_pending(std::uint32_t queue) {
        std::deque<std::function<void()>>& commands = pending_.at(queue);
        while (!commands.empty()) {
            // Taken off the list before it runs, so that a command that throws is not run again by
            // the next call.
            std::function<void()> command = std::move(commands.front());
            commands.pop_front();
            command();
        }
    }

    void run_all_pending() {
        for (std::uint32_t q = 0; q < pending_.size(); ++q) {
            run_pending(q);
        }
    }

    // Waiting commands run while the device still counts as open. buffers_ stays filled, which
    // lets CloseDevice list what was not released.
    void close() {
        run_all_pending();
        open_ = false;
    }

private:
    int id_;
    tt_metal::CoreCoord grid_;
    bool open_ = true;
    std::unique_ptr<tt_metal::IDevice> handle_;
    std::vector<std::unique_ptr<tt_metal::CommandQueue>> queues_;
    std::vector<std::deque<std::function<void()>>> pending_;
    std::map<std::uint32_t, BufferState> buffers_;
    std::uint64_t allocated_ = 0;
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

// Compares addresses without dereferencing the handle, so that an unknown pointer ends in the
// exception. Closed devices are found too; callers that need an open one add require_open, while
// buffer_bytes and the destructor of Buffer do not.
Device& device_of(const tt_metal::IDevice* handle, const char* use) {
    if (handle == nullptr) {
        throw std::invalid_argument(std::string("tt-standin: ") + use + ": no device (a null IDevice*)");
    }
    for (const std::unique_ptr<Device>& device : state().devices) {
        if (device->handle() == handle) {
            return *device;
        }
    }
    throw std::invalid_argument(std::string("tt-standin: ") + use +
                                ": not a device that CreateDevice returned");
}

// Takes no lock, as it is called from places that already hold the state's mutex, such as a queued
// write or CloseDevice; locking again would deadlock.
void add_fault(const std::string& fault) {
    state().faults.push_back(fault);
}

namespace {

Device& open_device_of(tt_metal::CommandQueue& cq, const char* use) {
    Device& device = device_of(&cq.device(), use);
    device.require_open(use);
    return device;
}

// Checks a transfer when it is requested, so that a bad one throws in the caller's enqueue call
// even when it is non-blocking. The order matters: later tests and messages use the buffer and the
// state that the earlier ones established.
BufferState& checked_region(Device& device, const std::shared_ptr<tt_metal::Buffer>& buffer,
                            const tt_metal::BufferRegion& region, const void* host, const char* use) {
    if (buffer == nullptr) {
        throw std::invalid_argument(std::string("tt-standin: ") + use + ": a null buffer");
    }
    if (buffer->device() != device.handle()) {
        throw std::invalid_argument(std::string("tt-standin: ") + use + ": the buffer at " +
                                    hex(buffer->address()) + " belongs to another device");
    }
    BufferState& state = device.buffer(buffer->address(), use);
    const std::string where = std::string("tt-standin: ") + use + " of [" + std::to_string(region.offset) +
                              ", " + std::to_string(region.offset + region.size) + ") in the buffer at " +
                              hex(buffer->address()) + " of " + std::to_string(state.size) + " bytes";
    if (region.size == 0) {
        throw std::invalid_argument(where + ": an empty region");
    }
    // The size is compared with what is left after the offset, so that a sum too large for the
    // type cannot pass. In a buffer of 256 bytes, offset 192 and size 128 fail, as 64 are left.
    if (region.offset > state.size || region.size > state.size - region.offset) {
        throw std::out_of_range(where + ": outside the buffer");
    }
    if (region.offset % state.page_size != 0 || region.size % state.page_size != 0) {
        throw std::invalid_argument(where + ": not whole pages of " + std::to_string(state.page_size) +
                                    " bytes");
    }
    if (host == nullptr) {
        throw std::invalid_argument(where + ": a null host pointer");
    }
    return state;
}

void write_region(tt_metal::CommandQueue& cq, const std::shared_ptr<tt_metal::Buffer>& buffer,
                  const void* src, const tt_metal::BufferRegion& region, bool blocking, const char* use) {
    // The command built below runs under this lock, or later under the lock of whichever call
    // drives the queue, so it must not lock the mutex itself.
    std::lock_guard<std::mutex> lock(state().mutex);
    Device& device = open_device_of(cq, use);
    checked_region(device, buffer, region, src, use);
    const std::uint32_t address = buffer->address();
    const auto* host = static_cast<const std::uint8_t*>(src);
    // What the caller's memory held when the write was asked for: a non-blocking write reads it only when
    // it runs, and any byte that changed before then is a fault of the caller.
    std::vector<std::uint8_t> asked;
    if (!blocking) {
        asked.assign(host, host + region.size);
    }
    const TransferRecord record{TransferRecord::Write, device.id(), cq.id(), address,
                                region.offset,         region.size, blocking};
    Device* target = &device;
    device.submit(
        cq.id(),
        [target, address, host, region, record, asked = std::move(asked)]() {
            BufferState& buffer_state = target->buffer(address, "a queued write");
            if (!asked.empty() && std::memcmp(asked.data(), host, region.size) != 0) {
                std::size_t changed = 0;
                for (std::size_t i = 0; i < region.size; ++i) {
                    changed += asked[i] != host[i] ? 1 : 0;
                }
                add_fault("non-blocking write of " + std::to_string(region.size) +
                          " bytes to the buffer at " + hex(address) + " (offset " +
                          std::to_string(region.offset) + "): " + std::to_string(changed) +
                          " caller bytes changed before the write ran");
            }
            // The bytes of this moment are copied, not those in `asked`: a changed source reaches
            // the buffer changed, besides the fault. The transfer is recorded when it runs, so a
            // waiting one is not yet in transfers().
            std::memcpy(buffer_state.bytes.data() + region.offset, host, region.size);
            state().transfers.push_back(record);
        },
        blocking);
}

void read_region(tt_metal::CommandQueue& cq, const std::shared_ptr<tt_metal::Buffer>& buffer, void* dst,
                 const tt_metal::BufferRegion& region, bool blocking, const char* use) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Device& device = open_device_of(cq, use);
    checked_region(device, buffer, region, dst, use);
    const std::uint32_t address = buffer->address();
    auto* host = static_cast<std::uint8_t*>(dst);
    const TransferRecord record{TransferRecord::Read, device.id(), cq.id(), address,
                                region.offset,        region.size, blocking};
    Device* target = &device;
    // A non-blocking read leaves `host` untouched until the command runs. The caller's memory has
    // to live until then: until a later command on this queue, Finish, the release of a buffer of
    // the device, or CloseDevice.
    device.submit(
        cq.id(),
        [target, address, host, region, record]() {
            const BufferState& buffer_state = target->buffer(address, "a queued read");
            std::memcpy(host, buffer_state.bytes.data() + region.offset, region.size);
            state().transfers.push_back(record);
        },
        blocking);
}

// What the process leaves behind at exit, one line each; the status then tells the test runner.
struct ExitReport {
    ~ExitReport() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        std::vector<std::string> lines;
        for (const std::unique_ptr<Device>& device : s.devices) {
            // A closed device is skipped, since CloseDevice has already turned its unreleased
            // buffers into faults, which follow below unless take_faults handed them out.
            if (!device->is_open()) {
                continue;
            }
            lines.push_back("device " + std::to_string(device->id()) + " is still open");
            for (const auto& [address, buffer] : device->buffers()) {
                lines.push_back("the buffer at " + hex(address) + " (" + std::to_string(buffer.size) +
                                " bytes) on device " + std::to_string(device->id()) + " is still allocated");
            }
        }
        for (const std::string& fault : s.faults) {
            lines.push_back(fault);
        }
        if (lines.empty()) {
            return;
        }
        for (const std::string& line : lines) {
            std::fprintf(stderr, "[tt-standin] at exit: %s\n", line.c_str());
        }
        std::fflush(stderr);
        // _Exit replaces the process's own exit status by 3 and skips the remaining destructors
        // and exit handlers, which is why stderr is flushed before.
        std::_Exit(3);
    }
};

const ExitReport exit_report;

}  // namespace

// Does not touch devices that exist already: their grid and queue count were copied at creation.
// L1 size and stall timeout, on the other hand, are read from the configuration when a launch
// runs.
void configure(const Config& config) {
    if (config.grid.x == 0 || config.grid.y == 0 || config.command_queues == 0 || config.devices < 1) {
        throw std::invalid_argument("tt-standin: a device needs cores and a command queue");
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    state().config = config;
}

Config configuration() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().config;
}

std::vector<LaunchRecord> launches() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A copy, which later launches do not change. A non-blocking launch appears only once it has
    // run, for instance after Finish.
    return state().launches;
}

std::vector<TransferRecord> transfers() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().transfers;
}

std::vector<std::string> take_faults() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Leaves an empty list, so that a fault is handed out once and, when taken here, no longer
    // fails the process at exit.
    return std::exchange(state().faults, {});
}

std::size_t open_device_count() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<std::size_t>(std::count_if(state().devices.begin(), state().devices.end(),
                                                  [](const auto& device) { return device->is_open(); }));
}

// Null when the id was never opened or is closed now. At most one device per id is open, as
// CreateDevice refuses a second, so the first match is the only one.
tt_metal::IDevice* open_device(int id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    for (const std::unique_ptr<Device>& device : state().devices) {
        if (device->is_open() && device->id() == id) {
            return device->handle();
        }
    }
    return nullptr;
}

std::size_t live_buffer_count() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().live_buffers;
}

std::vector<std::uint8_t> buffer_bytes(const tt_metal::Buffer& buffer) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A copy of the contents as they are now: a waiting write does not show before it runs. There
    // is no check for an open device, so a buffer can still be read after CloseDevice.
    return device_of(buffer.device(), "buffer_bytes").buffer(buffer.address(), "buffer_bytes").bytes;
}

// Clears the records only; the configuration and closed device objects stay. Both checks come
// before the first clear, so that a refused reset changes nothing.
void reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    for (const std::unique_ptr<Device>& device : s.devices) {
        if (device->is_open()) {
            throw std::logic_error("tt-standin: reset while device " + std::to_string(device->id()) +
                                   " is open");
        }
    }
    if (s.live_buffers != 0) {
        throw std::logic_error("tt-standin: reset while " + std::to_string(s.live_buffers) +
                               " buffers are allocated");
    }
    s.launches.clear();
    s.transfers.clear();
    s.faults.clear();
}

// Takes no lock, unlike the transfers above, so the caller must hold the state's mutex. The cores
// are checked before submit: one off the grid throws here and queues nothing.
void submit_launch(tt_metal::CommandQueue& cq, LaunchRecord record, bool blocking) {
    Device& device = open_device_of(cq, "EnqueueProgram");
    const tt_metal::CoreCoord& grid = device.grid();
    const auto require_on_grid = [&](const std::vector<tt_metal::CoreCoord>& cores, const std::string& what) {
        for (const tt_metal::CoreCoord& core : cores) {
            if (core.x >= grid.x || core.y >= grid.y) {
                throw std::invalid_argument("tt-standin: EnqueueProgram: " + what + " runs on core " +
                                            core.str() + ", outside the " + std::to_string(grid.x) + " x " +
                                            std::to_string(grid.y) + " grid of device " +
                                            std::to_string(device.id()));
            }
        }
    };
    for (std::size_t i = 0; i < record.program.circular_buffers.size(); ++i) {
        require_on_grid(record.program.circular_buffers[i].cores, "circular buffer " + std::to_string(i));
    }
    for (const KernelRecord& kernel : record.program.kernels) {
        require_on_grid(kernel.cores, "kernel " + kernel.file_name);
    }
    record.device = device.id();
    record.queue = cq.id();
    record.blocking = blocking;
    Device* target = &device;
    device.submit(
        cq.id(),
        [target, record = std::move(record)]() mutable {
            // Kernels get null for an unknown address, which they report as a fault of the launch;
            // Device::buffer would throw instead, so find comes first. The lookups only read the
            // map, hence several kernel threads may do them at once.
            run_kernels(record, [target](std::uint32_t address) -> BufferState* {
                const auto found = target->buffers().find(address);
                return found == target->buffers().end() ? nullptr : &target->buffer(address, "a kernel");
            });
            state().launches.push_back(std::move(record));
        },
        blocking);
}

}  // namespace tt::standin

namespace tt::tt_metal {

using standin::Device;
using standin::state;

// Takes no lock: open_device_of calls it with the state's mutex held, and that mutex is not
// recursive.
IDevice& CommandQueue::device() const {
    return *device_->handle();
}

int IDevice::id() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    device_->require_open("id");
    return device_->id();
}

CoreCoord IDevice::compute_with_storage_grid_size() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    device_->require_open("compute_with_storage_grid_size");
    return device_->grid();
}

std::size_t IDevice::num_hw_cqs() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    device_->require_open("num_hw_cqs");
    return device_->queue_count();
}

CommandQueue& IDevice::command_queue(std::size_t cq_id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return device_->queue(cq_id);
}

// Answers for a closed device too, where the other queries of IDevice throw.
bool IDevice::is_initialized() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return device_->is_open();
}

IDevice* CreateDevice(int device_id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    standin::State& s = state();
    if (device_id < 0 || device_id >= s.config.devices) {
        throw std::runtime_error("tt-standin: CreateDevice(" + std::to_string(device_id) +
                                 "): there is no such device (the stand-in has " +
                                 std::to_string(s.config.devices) + ")");
    }
    // Closed devices with the same id are passed over, so an id can be opened again; it then gets
    // a new object with no buffers and a handle of its own.
    for (const std::unique_ptr<Device>& device : s.devices) {
        if (device->id() == device_id && device->is_open()) {
            throw std::runtime_error("tt-standin: CreateDevice(" + std::to_string(device_id) +
                                     "): the device is already open");
        }
    }
    // A closed device keeps its object, so that a use through an old handle is reported, not undefined.
    s.devices.push_back(std::make_unique<Device>(device_id, s.config));
    return s.devices.back()->handle();
}

bool CloseDevice(IDevice* handle) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Device& device = standin::device_of(handle, "CloseDevice");
    device.require_open("CloseDevice");
    // Runs waiting commands first, so that their transfers still take effect. Buffers left over do
    // not prevent closing; each becomes a fault.
    device.close();
    for (const auto& [address, buffer] : device.buffers()) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%x", address);
        standin::add_fault("device " + std::to_string(device.id()) + " closed with the buffer at " + text +
                           " (" + std::to_string(buffer.size) + " bytes) still allocated");
    }
    return true;
}

Buffer::~Buffer() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The count drops also when the device is closed, since reset() asks for zero. On an open
    // device, release() runs the waiting commands of all its queues before the memory goes.
    --state().live_buffers;
    Device& device = standin::device_of(device_, "a released buffer");
    // On a closed device the buffer was reported when the device closed.
    if (device.is_open()) {
        device.release(address_);
    }
}

std::shared_ptr<Buffer> CreateBuffer(const InterleavedBufferConfig& config) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Device& device = standin::device_of(config.device, "CreateBuffer");
    device.require_open("CreateBuffer");
    const std::string what = "tt-standin: CreateBuffer of " + std::to_string(config.size) +
                             " bytes in pages of " + std::to_string(config.page_size);
    if (config.size == 0) {
        throw std::invalid_argument(what + ": a buffer needs at least one page");
    }
    // Checked before allocate, so that a refused request uses up no device memory. 1024 bytes in
    // pages of 256 pass; 1000 bytes do not, as 232 are left over.
    if (config.page_size == 0 || config.size % config.page_size != 0) {
        throw std::invalid_argument(what + ": the size must be a whole number of pages");
    }
    const std::uint32_t address = device.allocate(config.size, config.page_size);
    ++state().live_buffers;
    return std::shared_ptr<Buffer>(
        new Buffer(device.handle(), address, config.size, config.page_size, config.buffer_type));
}

void EnqueueWriteBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, const void* src,
                        bool blocking) {
    // A null buffer gives an empty region here; checked_region tests for null first, so that the
    // message names the null buffer and not the region.
    standin::write_region(cq, buffer, src, {0, buffer != nullptr ? buffer->size() : 0}, blocking,
                          "EnqueueWriteBuffer");
}

void EnqueueReadBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, void* dst, bool blocking) {
    standin::read_region(cq, buffer, dst, {0, buffer != nullptr ? buffer->size() : 0}, blocking,
                         "EnqueueReadBuffer");
}

void EnqueueWriteSubBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, const void* src,
                           const BufferRegion& region, bool blocking) {
    standin::write_region(cq, buffer, src, region, blocking, "EnqueueWriteSubBuffer");
}

void EnqueueReadSubBuffer(CommandQueue& cq, const std::shared_ptr<Buffer>& buffer, void* dst,
                          const BufferRegion& region, bool blocking) {
    standin::read_region(cq, buffer, dst, region, blocking, "EnqueueReadSubBuffer");
}

void Finish(CommandQueue& cq) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Runs only this queue's waiting commands; those of other queues stay. On a closed device it
    // throws.
    standin::open_device_of(cq, "Finish").run_pending(cq.id());
}

}  // namespace tt::tt_metal
