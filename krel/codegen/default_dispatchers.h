// The built-in dispatchers of the C++ target, registered once at module start, before any plug-in: one
// per control-flow node class and the sequential map and reduce dispatchers. The registries keep the
// first registration of a key, so a second call changes nothing and no plug-in can replace these.
#pragma once

namespace krel::codegen {

void register_default_dispatchers();

}  // namespace krel::codegen
