// How a dispatcher describes one argument of a Tenstorrent kernel, once and symbolically, when it
// registers the kernel; the kernel manager prints the descriptions as compile-time, runtime or common
// runtime arguments (tt_kernel_management.h). The order of a kernel's arguments is the order its source
// reads them in, so the manager keeps it exactly.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "krel/symbolic/symbolic.h"

namespace krel::tenstorrent {

// What a MemArg yields about its movement config.
enum class MemArgProperty : int {
    CircularBufferIndex = 0,  // the config's position, which is its circular buffer's index
    DeviceAddress = 1,        // the device buffer's address
    ElementCount = 2,         // the config's element count
};

// Something about the movement config at position `config` of the manager's list.
struct MemArg {
    int config;
    MemArgProperty property;
};

// A text printed as it stands; only dispatchers make one, from fixed texts or expressions over checked
// names.
struct LiteralArg {
    std::string text;
};

// A value computed on the host. A kernel argument has 32 bits: an integer constant outside them is refused
// when the code is generated, any other value is checked when the host code runs.
struct ExprArg {
    symbolic::Expression expr;
};

// A value known only where the arguments are printed (a counter of the per-core loop, say), looked up by
// name in the late-argument map of that call.
struct LateArg {
    std::string name;
};

using KernelArg = std::variant<MemArg, LiteralArg, ExprArg, LateArg>;

// Late-argument name to the host text it stands for.
using LateArgs = std::map<std::string, std::string>;

}  // namespace krel::tenstorrent
