// Schedule types from Python: the factories write exactly the property texts that the OpenMP and GPU
// readers parse back, and refuse values those readers would fail on much later, during scheduling
// or code generation.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/python/bindings.h"
#include "krel/python/enum_binding.h"
#include "krel/python/view_support.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace py = pybind11;

namespace krel::python {

namespace {

using structured_control_flow::ScheduleType;
using structured_control_flow::ScheduleTypeCategory;

// Arguments taken as plain objects are converted by cast_argument, so a wrong type is reported by the
// factory (RuntimeError) rather than by overload resolution.
template <class T> T cast_schedule_argument(const py::handle& argument) {
    return cast_argument<T>(argument);
}

// The number goes through a symbolic integer and the JSON serializer, not std::to_string, so a
// stored size or count is spelled exactly as the serializer spells an integer expression. Error
// messages are never parsed back and use std::to_string.
std::string printed_integer(std::int64_t value) {
    return serializer::JSONSerializer::expression(symbolic::integer(static_cast<long>(value)));
}

// With None the property is left out altogether, so an unpinned schedule can be told by the
// missing key. Taking a plain object lets both None and a value of the wrong type reach this
// function.
ScheduleType omp_schedule(const py::object& num_threads) {
    ScheduleType schedule("CPU_PARALLEL", structured_control_flow::ScheduleTypeCategory_Parallelizer);
    if (!num_threads.is_none()) {
        const auto threads = cast_schedule_argument<std::int64_t>(num_threads);
        // num_threads(0) or a negative count is no valid OpenMP clause.
        if (threads < 1) {
            // Both 0 and -4 satisfy threads < 1 and end here with the value in the message; 1 is
            // the smallest count that passes.
            throw Traced<std::invalid_argument>("ScheduleType.omp: num_threads must be at least 1, got " +
                                                std::to_string(threads));
        }
        schedule.set_property("num_threads", printed_integer(threads));
    }
    return schedule;
}

// Common body of the CUDA and ROCm factories: value becomes the schedule identifier, while factory
// appears only in the error text. The size comes in as 64 bits so that a number slightly too large
// gets this function's message; with a 32-bit parameter pybind11 would reject the call with its
// generic signature error.
ScheduleType gpu_offload_schedule(const char* factory, const std::string& value,
                                  gpu::TargetLevel target_level, std::int64_t parallel_size,
                                  const py::object& partial_storage, const py::object& partial_container) {
    // The GPU readers take the size as a 32-bit integer: refuse here what they could not read back.
    if (parallel_size < std::numeric_limits<std::int32_t>::min() ||
        parallel_size > std::numeric_limits<std::int32_t>::max()) {
        // Both limits are inclusive: 2147483647 passes and 2147483648 throws, -2147483648 passes
        // and -2147483649 throws. The check runs before the schedule object is built.
        throw Traced<std::invalid_argument>(std::string("ScheduleType.") + factory +
                                            ": parallel_size must fit in a signed 32-bit integer, got " +
                                            std::to_string(parallel_size));
    }
    ScheduleType schedule(value, structured_control_flow::ScheduleTypeCategory_Offloader);
    schedule.set_property("target_level", gpu::target_level_to_string(target_level));
    schedule.set_property("parallel_size", printed_integer(parallel_size));
    if (!partial_storage.is_none()) {
        // The two partial settings are independent of each other: each key exists only if its own
        // argument was not None.
        schedule.set_property(
            "partial_storage",
            gpu::reduce_strategy_to_string(cast_schedule_argument<gpu::ReduceStrategy>(partial_storage)));
    }
    if (!partial_container.is_none()) {
        schedule.set_property("partial_container", cast_schedule_argument<std::string>(partial_container));
    }
    return schedule;
}

// The CUDA and ROCm factories differ only in their names and the schedule value they write.
void def_gpu_offload_factory(py::class_<ScheduleType>& schedule_type, const char* factory, const char* value,
                             const char* doc) {
    // The lambda captures the two pointers, not the characters, so factory and value must live as
    // long as the bound method. The callers below pass string literals, which do; the c_str() of a
    // local string would dangle at the first call from Python.
    schedule_type.def_static(
        factory,
        [factory, value](gpu::TargetLevel target_level, std::int64_t parallel_size,
                         const py::object& partial_storage, const py::object& partial_container) {
            return gpu_offload_schedule(factory, value, target_level, parallel_size, partial_storage,
                                        partial_container);
        },
        py::arg("target_level"), py::arg("parallel_size"), py::arg("partial_storage") = py::none(),
        py::arg("partial_container") = py::none(), doc);
}

void bind_schedule_enumerations(py::module_& m) {
    // None is a Python keyword, so an enumerator of that name could not be written as an
    // attribute; hence the trailing underscore.
    bind_enumeration<ScheduleTypeCategory>(
        m, "ScheduleTypeCategory",
        {
            {"Offloader", structured_control_flow::ScheduleTypeCategory_Offloader},
            {"Parallelizer", structured_control_flow::ScheduleTypeCategory_Parallelizer},
            {"Vectorizer", structured_control_flow::ScheduleTypeCategory_Vectorizer},
            {"None_", structured_control_flow::ScheduleTypeCategory_None},
        },
        IntegerEquality::Refused);
    bind_enumeration<gpu::TargetLevel>(m, "TargetLevel",
                                       {
                                           {"X_GRID", gpu::TargetLevel::X_GRID},
                                           {"Y_GRID", gpu::TargetLevel::Y_GRID},
                                           {"Z_GRID", gpu::TargetLevel::Z_GRID},
                                           {"X_BLOCK", gpu::TargetLevel::X_BLOCK},
                                           {"Y_BLOCK", gpu::TargetLevel::Y_BLOCK},
                                           {"Z_BLOCK", gpu::TargetLevel::Z_BLOCK},
                                           {"WARP", gpu::TargetLevel::WARP},
                                       },
                                       IntegerEquality::Refused);
    // gpu_offload_schedule converts partial_storage to this type inside its body, so leaving out
    // this registration would show only when a caller first sets that argument, not at import.
    bind_enumeration<gpu::ReduceStrategy>(m, "ReduceStrategy",
                                          {
                                              {"Register", gpu::ReduceStrategy::Register},
                                              {"Shared", gpu::ReduceStrategy::Shared},
                                              {"Global", gpu::ReduceStrategy::Global},
                                          },
                                          IntegerEquality::Refused);
    bind_enumeration<offloading::DataTransferDirection>(m, "DataTransferDirection",
                                                        {
                                                            {"D2H", offloading::DataTransferDirection::D2H},
                                                            {"NONE", offloading::DataTransferDirection::NONE},
                                                            {"H2D", offloading::DataTransferDirection::H2D},
                                                        },
                                                        IntegerEquality::Refused);
    bind_enumeration<offloading::BufferLifecycle>(m, "BufferLifecycle",
                                                  {
                                                      {"FREE", offloading::BufferLifecycle::FREE},
                                                      {"NO_CHANGE", offloading::BufferLifecycle::NO_CHANGE},
                                                      {"ALLOC", offloading::BufferLifecycle::ALLOC},
                                                  },
                                                  IntegerEquality::Refused);
}

}  // namespace

void register_schedule_type_bindings(py::module_& m) {
    // The enumerations go first because pybind11 composes a method's signature text when the
    // method is defined. A type not registered by then would appear in the help text under its C++
    // name.
    bind_schedule_enumerations(m);

    // No py::init is given, so calling ScheduleType() from Python raises TypeError; the static
    // methods below create the instances.
    py::class_<ScheduleType> schedule_type(m, "ScheduleType");
    // Only getters are bound, so the checks made by the factories cannot be undone by assigning to
    // an attribute. Reading properties converts them anew each time, and editing the result leaves
    // the schedule unchanged.
    schedule_type
        .def_property_readonly(
            "value", [](const ScheduleType& self) { return self.value(); },
            "Get the schedule type identifier")
        .def_property_readonly(
            "category", [](const ScheduleType& self) { return self.category(); },
            "Get the schedule type category")
        .def_property_readonly(
            "properties", [](const ScheduleType& self) { return py::cast(self.properties()); },
            "Get all schedule properties");
    schedule_type
        .def_static("sequential", &structured_control_flow::ScheduleType_Sequential::create,
                    "Create a sequential schedule type")
        .def_static("omp", &omp_schedule, py::arg("num_threads") = py::none(),
                    "Create an OpenMP (CPU parallel) schedule type, optionally pinning the thread count");
    // For example, cuda_offload(TargetLevel.X_GRID, 32) yields the value "CUDA_Offload", the
    // category Offloader and the properties target_level and parallel_size, with no partial key.
    def_gpu_offload_factory(
        schedule_type, "cuda_offload", "CUDA_Offload",
        "Create a CUDA offload schedule type for the given target level and parallel size; "
        "for a reduction, partial_storage (ReduceStrategy) and partial_container (buffer "
        "name) may be set");
    def_gpu_offload_factory(
        schedule_type, "rocm_offload", "ROCM_Offload",
        "Create a ROCm offload schedule type for the given target level and parallel size; "
        "for a reduction, partial_storage (ReduceStrategy) and partial_container (buffer "
        "name) may be set");
    // Only the identifier is shown: omp(4) and omp(8) print the same and differ in their
    // properties.
    schedule_type.def("__repr__",
                      [](const ScheduleType& self) { return "<ScheduleType value='" + self.value() + "'>"; });
}

}  // namespace krel::python
