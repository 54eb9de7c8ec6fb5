// The Tenstorrent devices of generated code: its entry functions fetch the device they launch on here,
// once per call, and get the same open device every time. Every library of the process shares one table
// of open devices, kept by libtavio_rtl (tavio_rtl/tt_device_table.h): the first call of any of them opens
// a device, the others get it too, and it is closed when the last library that fetched it is unloaded or
// the process ends, also after a call that returned early and skipped its tear-down. The TT-Metalium calls
// stay in this header, so that libtavio_rtl depends on no TT-Metalium installation; the TT-Metalium host
// header comes first in the generated source.
#pragma once

#include <tt-metalium/host_api.hpp>

#include "tavio_rtl/tt_device_table.h"

namespace tavio::tenstorrent {

// Internal linkage: each library (each translation unit that includes this) is a user of its own, and
// the table closes devices through the code of a library that is still loaded.
namespace {

inline void* tt_open_device(int device_id) {
    return tt::tt_metal::CreateDevice(device_id);
}

inline void tt_close_device(void* device) {
    tt::tt_metal::CloseDevice(static_cast<tt::tt_metal::IDevice*>(device));
}

// Leaves the table when the library is unloaded or the process ends.
struct TTDeviceUser {
    ~TTDeviceUser() { detail::tt_device_table_leave(this, &tt_close_device); }
};

TTDeviceUser tt_device_user;

// The open device of that number, opened on the first call of any library (and again after a forced
// close).
inline tt::tt_metal::IDevice* tavio_get_tt_device(int device_id) {
    return static_cast<tt::tt_metal::IDevice*>(
        detail::tt_device_table_get(device_id, &tt_device_user, &tt_open_device));
}

// Closes a device that tavio_get_tt_device returned and forgets it, for every library; any other pointer
// is left alone.
inline void tavio_force_close_tt_device(tt::tt_metal::IDevice* device) {
    detail::tt_device_table_close(device, &tt_close_device);
}

}  // namespace

}  // namespace tavio::tenstorrent
