// A returned program is a peer's code that the compiled function runs on the caller's memory: it may
// touch only what the program it replaces touches. For every argument and external container, each
// access of the returned program must lie provably inside the hull of the program's own accesses over
// the whole run (per dimension the lowest and highest index the memory layout analysis bounds, or the
// range of linear offsets where the two index the container differently).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "krel/ir/structured/structured_krel.h"

namespace krel::transformations {

// Why the returned program may reach memory the edited one does not, naming the first such access
// (container, subset and memlet id; the returned program's texts masked with the credential forms
// `secrets`); nothing when every access is shown inside. Neither program changes.
std::optional<std::string> access_hull_refusal(StructuredKREL& edited, StructuredKREL& returned,
                                               const std::vector<std::string>& secrets);

}  // namespace krel::transformations
