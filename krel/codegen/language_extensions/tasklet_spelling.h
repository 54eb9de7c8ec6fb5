// The one table of tasklet expressions shared by every language extension. The spelling reads only
// the code and the input connector names: operand types are settled by the declarations the data-flow
// dispatcher prints around it (unsigned codes get unsigned operand variables), so signed and unsigned
// codes share one text.
#pragma once

#include <string>
#include <string_view>

#include "krel/ir/data_flow/tasklet.h"

namespace krel::codegen {

// The expression over the input connector names, with `isnan` as the spelling of the NaN test
// ("std::isnan" in C++ and on devices, "isnan" in C). std::invalid_argument "Invalid tasklet code" for
// a code outside the enumeration; std::out_of_range when the tasklet has fewer inputs than its code reads.
std::string tasklet_expression(const data_flow::Tasklet& tasklet, std::string_view isnan);

}  // namespace krel::codegen
