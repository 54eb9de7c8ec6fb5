// The "ols" instrumentation measures the outermost loops; the library calls that run outside every loop
// (host/device transfers and BLAS routines) would escape it, although they often take most of the time.
// This extension adds them to the plan, so that each of their executions gets a trace line of its own.
#pragma once

namespace krel {
class StructuredKREL;
}
namespace krel::codegen {
class InstrumentationPlan;
}

namespace krel::auto_util {

// Adds to the plan every data-offloading node and every BLAS node in a block that no For, Map or Reduce
// encloses (blocks in branches and while loops count), except external transfers, which are measured by
// whoever performs them. Elements already in the plan stay once; nothing is removed, the program is
// not changed.
void add_offloading_instrumentations(codegen::InstrumentationPlan& plan, StructuredKREL& program);

}  // namespace krel::auto_util
