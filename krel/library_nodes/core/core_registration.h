// Files the core data-flow nodes into the registries: their host dispatchers (empty implementation
// type) and their serializers. Called from the default registrations only.
#pragma once

namespace krel::data_flow {

// Call, invoke, barrier, metadata, load-constant.
void register_core_dispatchers();
// Metadata, barrier, call, invoke, load-constant.
void register_core_serializers();

}  // namespace krel::data_flow
