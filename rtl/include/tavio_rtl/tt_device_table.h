// The process-wide table of open Tenstorrent devices behind tavio_rtl/global_tenstorrent_init.h. It lives
// in libtavio_rtl, which every generated library links, so that all the libraries of one process share one
// open device per number: the runtime lets a device be open only once, and a library unloaded while
// another still runs must not close the device under it. The table knows nothing of TT-Metalium: devices
// are opaque pointers, opened and closed by functions the calling library passes (its own code, linked
// against its TT-Metalium), and its users are the addresses the libraries name themselves by.
#pragma once

namespace tavio::tenstorrent::detail {

using TTDeviceOpen = void* (*)(int device_id);
using TTDeviceClose = void (*)(void* device);

// The open device of that number, opened with `open` when none is; `user` becomes one of the table's
// users. What `open` throws passes on, and nothing is kept then.
__attribute__((visibility("default"))) void* tt_device_table_get(int device_id, const void* user,
                                                                 TTDeviceOpen open);

// Closes the device with `close` and forgets it, when the table holds it; any other pointer is left
// alone. What `close` throws passes on; the device is forgotten all the same.
__attribute__((visibility("default"))) void tt_device_table_close(void* device, TTDeviceClose close);

// `user` is no user any more; when it was the last one, every device still open is closed with `close`
// (what that throws is dropped: this runs while a library is unloaded or the process ends). A user that
// never fetched a device changes nothing.
__attribute__((visibility("default"))) void tt_device_table_leave(const void* user,
                                                                  TTDeviceClose close) noexcept;

}  // namespace tavio::tenstorrent::detail
