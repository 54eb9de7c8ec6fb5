// What the validation of every Tenstorrent node checks of the texts that reach host code.
#pragma once

#include <string>

#include "krel/ir/function.h"
#include "krel/symbolic/symbolic.h"

namespace krel::tenstorrent {

// Every symbol of `expression` names a container of `function`, since the expression is printed into
// host code as it stands. InvalidKRELException "<node>: <what> uses <symbol>, which is not a container";
// a null expression passes.
void require_container_symbols(const Function& function, const symbolic::Expression& expression,
                               const std::string& node, const std::string& what);

}  // namespace krel::tenstorrent
