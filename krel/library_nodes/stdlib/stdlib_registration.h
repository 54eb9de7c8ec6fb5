// Files the standard-library nodes into the registries: their host dispatchers (empty implementation
// type) and their serializers, each in the order of the codes Alloca, Assert, Calloc, Free, Malloc,
// Memcpy, Memmove, Memset, Trap, Unreachable. Called from the default registrations only.
#pragma once

namespace krel::stdlib {

void register_stdlib_dispatchers();
void register_stdlib_serializers();

}  // namespace krel::stdlib
