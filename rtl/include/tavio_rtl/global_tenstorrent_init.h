// The Tenstorrent devices of a generated library: its entry functions fetch the device they launch on
// here, once per call, and get the same open device every time. Header-only, so that libtavio_rtl itself
// depends on no TT-Metalium installation; the TT-Metalium host header comes first in the generated
// source. Each library that includes it keeps its own table of devices, closed when the library is
// unloaded or the process ends, also after a call that returned early and skipped its tear-down.
#pragma once

#include <map>
#include <mutex>

#include <tt-metalium/host_api.hpp>

namespace tavio::tenstorrent {

namespace detail {

class TTDeviceTable {
public:
    TTDeviceTable() = default;
    TTDeviceTable(const TTDeviceTable&) = delete;
    TTDeviceTable& operator=(const TTDeviceTable&) = delete;
    ~TTDeviceTable() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, device] : open_) {
            // A device closed behind the table's back must not end the process from a destructor.
            try {
                tt::tt_metal::CloseDevice(device);
            } catch (...) {
            }
        }
        open_.clear();
    }

    tt::tt_metal::IDevice* get(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = open_.find(id);
        if (found != open_.end()) {
            return found->second;
        }
        tt::tt_metal::IDevice* device = tt::tt_metal::CreateDevice(id);
        open_.emplace(id, device);
        return device;
    }

    void close(tt::tt_metal::IDevice* device) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->second == device) {
                open_.erase(it);
                tt::tt_metal::CloseDevice(device);
                return;
            }
        }
    }

private:
    std::mutex mutex_;
    std::map<int, tt::tt_metal::IDevice*> open_;
};

inline TTDeviceTable& tt_device_table() {
    static TTDeviceTable table;
    return table;
}

}  // namespace detail

// The open device of that number, opened on the first call (and again after a forced close).
inline tt::tt_metal::IDevice* tavio_get_tt_device(int device_id) {
    return detail::tt_device_table().get(device_id);
}

// Closes a device that tavio_get_tt_device returned and forgets it; any other pointer is left alone.
inline void tavio_force_close_tt_device(tt::tt_metal::IDevice* device) {
    detail::tt_device_table().close(device);
}

}  // namespace tavio::tenstorrent
