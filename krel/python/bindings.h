// The registration functions of the _krel module, one per group of bound classes. The module body
// calls them in a fixed order: a class is looked up when a value is converted, and registering the
// type classes first lets every later signature name them.
#pragma once

#include <pybind11/pybind11.h>

#include "krel/python/view_support.h"

namespace krel::python {

// PrimitiveType, StorageType and the type classes Type, Scalar, Array, Pointer, Structure, Tensor.
void register_type_bindings(pybind11::module_& m);

// The data-flow node classes DataFlowNode, AccessNode, ConstantNode.
void register_data_flow_node_bindings(pybind11::module_& m);

// The code-node classes CodeNode, Tasklet, LibraryNode; after the data-flow node classes.
void register_code_node_bindings(pybind11::module_& m);

// The enumeration TaskletCode.
void register_tasklet_code_enum(pybind11::module_& m);

// The enumeration CMathFunction; after the control-flow group, before the analysis classes.
void register_cmath_function_enum(pybind11::module_& m);

// The enumeration MemletType and the class Memlet.
void register_memlet_bindings(pybind11::module_& m);

// The class DataFlowGraph.
void register_data_flow_graph_bindings(pybind11::module_& m);

// The control-flow classes ControlFlowNode, Sequence, Block, AssignmentBlock, IfElse, StructuredLoop,
// For, then the schedule group below, then Map, Reduce, While, Break, Continue, Return.
void register_control_flow_bindings(pybind11::module_& m);

// The schedule enumerations (ScheduleTypeCategory, TargetLevel, ReduceStrategy), the data-transfer
// enumerations (DataTransferDirection, BufferLifecycle) and the class ScheduleType. Part of the
// control-flow group: register_control_flow_bindings calls it after class For and before class Map.
void register_schedule_type_bindings(pybind11::module_& m);

// The analysis manager AnalysisManager, its handles ArgumentsAnalysis, AssumptionsAnalysis,
// ControlFlowAnalysis, DominanceAnalysis, FlopAnalysis, LoopAnalysis, TypeAnalysis, Users, and the
// record LoopInfo; after the control-flow classes, whose nodes the handles take and return.
void register_analysis_bindings(pybind11::module_& m);

// The class Replayer; after the analysis classes.
void register_replayer_bindings(pybind11::module_& m);

// The class Transformation, the concrete transformation classes (register_transformation_classes), the
// class Recorder and the exception types InvalidTransformationException and
// InvalidTransformationDescriptionException; after the replayer.
void register_transformation_bindings(pybind11::module_& m);

// The concrete transformation classes, in their fixed order, each with the one base Transformation;
// register_transformation_bindings calls it between Transformation and Recorder.
void register_transformation_classes(pybind11::module_& m);

// The pass classes Pass, SymbolPropagation, SymbolPromotion and LoopSchedulingPass; after the
// transformation classes, whose Recorder the loop-scheduling pass takes.
void register_pass_bindings(pybind11::module_& m);

// The module function cutout.
void register_cutout_function(pybind11::module_& m);

// The metrics collector VexoMetrics.
void register_metrics_bindings(pybind11::module_& m);

// The RPC context classes RpcContext, SimpleRpcContext and KestrovaneRpcContext; after the metrics
// collector, before DebugInfo.
void register_rpc_context_bindings(pybind11::module_& m);

// The source-location class DebugInfo.
void register_debug_info_bindings(pybind11::module_& m);

// The options record of one compilation target, TargetOptions.
void register_target_options_bindings(pybind11::module_& m);

// The program class StructuredKREL.
void register_structured_krel_bindings(pybind11::module_& m);

// The builder class StructuredKRELBuilder; after the program class, whose objects its move returns.
void register_structured_krel_builder_bindings(pybind11::module_& m);

// The module functions _plugin_context, _enable_statistics, _statistics_enabled_by_env,
// _statistics_mode_by_env, _statistics_report, _statistics_summary and _default_library_paths, in this
// order; last of all.
void register_module_functions(pybind11::module_& m);

}  // namespace krel::python
