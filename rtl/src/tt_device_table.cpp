// The shared table of Tenstorrent devices (tavio_rtl/tt_device_table.h). It is never destroyed: a
// generated library may leave it while the process ends, after the library's other statics are gone, and
// libtavio_rtl itself stays loaded (-z nodelete).
#include "tavio_rtl/tt_device_table.h"

#include <map>
#include <mutex>
#include <set>

namespace tavio::tenstorrent::detail {

namespace {

struct Table {
    std::mutex mutex;
    std::map<int, void*> open;
    std::set<const void*> users;
};

Table& table() {
    static Table* const instance = new Table;
    return *instance;
}

}  // namespace

void* tt_device_table_get(int device_id, const void* user, TTDeviceOpen open) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto found = t.open.find(device_id);
    if (found != t.open.end()) {
        t.users.insert(user);
        return found->second;
    }
    void* device = open(device_id);
    t.open.emplace(device_id, device);
    t.users.insert(user);
    return device;
}

void tt_device_table_close(void* device, TTDeviceClose close) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.open.begin(); it != t.open.end(); ++it) {
        if (it->second == device) {
            t.open.erase(it);
            close(device);
            return;
        }
    }
}

void tt_device_table_leave(const void* user, TTDeviceClose close) noexcept {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.users.erase(user);
    if (!t.users.empty()) {
        return;
    }
    for (const auto& [id, device] : t.open) {
        // A device closed behind the table's back must not end the process from a destructor.
        try {
            close(device);
        } catch (...) {
        }
    }
    t.open.clear();
}

}  // namespace tavio::tenstorrent::detail
