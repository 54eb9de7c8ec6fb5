// The core data-flow nodes (barrier, call, invoke, constant load, metadata) join the registries here: a
// dispatcher for each under its code and the empty implementation type, and a serializer under each code.
#pragma once

namespace krel::data_flow {

void register_core_dispatchers();
void register_core_serializers();

}  // namespace krel::data_flow
