// The names of the Tenstorrent back end beside the library-node texts of krel/library_nodes/vocabulary.h:
// the target type of its instrumentation records, its two schedules, its storage types, the prefixes of
// the names it makes, and the process-wide switches that tune its code generation. Everything is
// compared by text; the objects only hold the texts once.
#pragma once

#include <string>
#include <string_view>

#include "krel/ir/function.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/storage_type.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::tenstorrent {

// The target type that the instrumentation records of Tenstorrent elements carry.
inline const StringEnum TargetType_Tenstorrent{"TENSTORRENT"};

// The device-level map of an offloaded nest, over work units; the map dispatcher is filed under it.
class ScheduleType_Tenstorrent_Device {
public:
    static inline const std::string value = "TENSTORRENT_Dev";
    // Category Offloader, no properties.
    static structured_control_flow::ScheduleType create();
};

// The per-core map inside a device-level map; emitted by the device-level map's dispatcher, never alone.
class ScheduleType_Tenstorrent {
public:
    static inline const std::string value = "TENSTORRENT";
    // Category Offloader, no properties.
    static structured_control_flow::ScheduleType create();
};

// Where containers of the device live; built from the name alone (no size, no arguments, neither
// allocated nor freed by the generated function).
inline const types::StorageType StorageType_Tenstorrent_Local{"Tenstorrent_Local"};
inline const types::StorageType StorageType_Tenstorrent_SRAM{"Tenstorrent_SRAM"};
inline const types::StorageType StorageType_Tenstorrent_DRAM{"Tenstorrent_DRAM"};

// Starts the names that only generated code declares (kernel buffer addresses and the like); no container
// may carry it, since the builder refuses every name beginning "__tavio_".
inline constexpr std::string_view TENSTORRENT_DEVICE_VAR_PREFIX = "__tavio_tt_";
// Starts the containers that the transform and the offloading expansion add for device buffers, through
// find_new_name: the device copy of A is "_tt_A".
inline constexpr std::string_view TENSTORRENT_DEVICE_CONTAINER_PREFIX = "_tt_";

// The switches, set only by the plug-in's exported registration entry and read whenever code is
// generated, so that a change holds from the next compilation on. Neither may change while a compilation
// runs.
// The map and DOT dispatchers add the core-usage metrics beyond the default two.
extern bool tt_emit_full_metrics __attribute__((visibility("default")));
// The DOT dispatcher makes the host code close the device after its kernel.
extern bool tt_force_close_devices_after_kernel __attribute__((visibility("default")));

}  // namespace krel::tenstorrent

// Part of the module's exported surface for other code in the process; nothing in the system reads it.
extern bool vexo_debug_tt __attribute__((visibility("default")));
