/*
 * Gives each of the two schedules its constructor, which differ only in the text they carry since
 * both are of category Offloader, and holds the single definitions of the process-wide switches
 * with their starting values.
 */
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"

namespace krel::tenstorrent {

structured_control_flow::ScheduleType ScheduleType_Tenstorrent_Device::create() {
    return structured_control_flow::ScheduleType(value,
                                                 structured_control_flow::ScheduleTypeCategory_Offloader);
}

structured_control_flow::ScheduleType ScheduleType_Tenstorrent::create() {
    return structured_control_flow::ScheduleType(value,
                                                 structured_control_flow::ScheduleTypeCategory_Offloader);
}

bool tt_emit_full_metrics = false;
bool tt_force_close_devices_after_kernel = false;

}  // namespace krel::tenstorrent

bool vexo_debug_tt = true;
