// What a dispatcher tells the instrumentation plan about one instrumented region: which element it is, how
// the element is described in the record, where it runs, which event set to measure, the loop statistics
// of the region and the metrics the generated code evaluates when the region ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "krel/analysis/loop_analysis.h"
#include "krel/ir/element.h"
#include "krel/ir/function.h"

namespace krel::data_flow {
class LibraryNode;
}

namespace krel::codegen {

enum class InstrumentationEventType : std::int32_t {
    CPU = 0,
    CUDA = 1,
    NONE = 2,
};

// Where a region runs, as the record names it.
inline const StringEnum TargetType_SEQUENTIAL{"SEQUENTIAL"};
inline const StringEnum TargetType_CPU_PARALLEL{"CPU_PARALLEL"};

class InstrumentationInfo {
public:
    InstrumentationInfo(unsigned long element_id, std::string_view element_desc,
                        const StringEnum& target_type, InstrumentationEventType event_type,
                        const analysis::LoopInfo& loop_info,
                        const std::unordered_map<std::string, std::string>& metrics);

    unsigned long element_id() const { return element_id_; }
    const std::string& element_desc() const { return element_desc_; }
    const StringEnum& target_type() const { return target_type_; }
    InstrumentationEventType event_type() const { return event_type_; }
    const analysis::LoopInfo& loop_info() const { return loop_info_; }
    // Metric name to a C expression over the function's symbols.
    const std::unordered_map<std::string, std::string>& metrics() const { return metrics_; }

private:
    unsigned long element_id_;
    std::string element_desc_;
    StringEnum target_type_;
    InstrumentationEventType event_type_;
    analysis::LoopInfo loop_info_;
    std::unordered_map<std::string, std::string> metrics_;
};

// The kind name of an element kind ("for", "library_node", ...); InvalidKRELException "Element: Unknown
// element type" for a code that names no kind.
std::string_view element_type_name(ElementType type);

// The record of a library node that runs as one region: "<kind>:::<code>" (the code as the node holds it
// now, "library_node:::ml::Softmax" say), the target and event set given, no loop statistics (loop-nest
// index -1), the metrics given.
InstrumentationInfo
library_node_instrumentation_info(const data_flow::LibraryNode& node, const StringEnum& target_type,
                                  InstrumentationEventType event_type,
                                  const std::unordered_map<std::string, std::string>& metrics = {});

// The record of every dispatcher that runs a library node on a GPU through a vendor library or a
// generated kernel: the CUDA event set for both GPU targets, no metrics; the target is TargetType_CUDA
// or TargetType_ROCM.
InstrumentationInfo gpu_library_node_instrumentation_info(const data_flow::LibraryNode& node,
                                                          const StringEnum& target_type);

}  // namespace krel::codegen

// The device targets' record names: the text of the kernel schedule value, yet a constant of its own (a
// loop scheduled "CUDA_Offload" also runs on "CUDA").
namespace krel::cuda {
inline const StringEnum TargetType_CUDA{"CUDA"};
}  // namespace krel::cuda

namespace krel::rocm {
inline const StringEnum TargetType_ROCM{"ROCM"};
}  // namespace krel::rocm
