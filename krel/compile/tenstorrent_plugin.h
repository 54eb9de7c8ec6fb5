// The Tenstorrent plug-in: what makes the back end reachable. register_plugin files, into the registries
// a context points to, the map dispatcher of "TENSTORRENT_Dev"; the dispatchers and serializers of the
// "TTOffloading" and "TTCreateDevice" nodes; the DOT and GEMM dispatchers of "TENSTORRENT_WithTransfers",
// and the DOT dispatcher once more under "TENSTORRENT_WithoutTransfers", the type the offloading
// expansion gives a DOT whose inputs it moved into device buffers (the dispatcher reads device buffers as
// they are); the loop scheduler "tenstorrent"; and the record "tenstorrent" in the context's targets.
// Every registry keeps the first entry of a key, so a second run changes nothing and makes no second
// scheduler; the target entry is assigned, whatever record it named before. Nothing is opened or read.
//
// The module's start-up calls it last, after the built-in records. register_tenstorrent_plugin, for
// native callers, sets the two switches of the Tenstorrent dispatchers and registers again through a
// context of its own over the process-wide registries, whose target map is then thrown away: after
// start-up it changes only the switches; before, it fills the registries the start-up then finds full.
#pragma once

#include "krel/targets/plugin_context.h"

namespace vexo::target::tenstorrent {

void register_plugin(krel::plugins::Context& context);

}  // namespace vexo::target::tenstorrent

namespace krel::tenstorrent {

__attribute__((visibility("default"))) void
register_tenstorrent_plugin(bool emit_full_metrics, bool force_close_devices_after_kernel);

}  // namespace krel::tenstorrent
