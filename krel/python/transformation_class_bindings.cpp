// The concrete transformation classes of the Python module, each a view of one native class with
// Transformation as its only Python base. A constructor takes the IR nodes as views, keeps their Python
// objects alive (and through them the program) and records each node, so that every later call can tell
// whether the node is still where the transformation was built on it. The loops a class creates are handed
// out tied to the transformation object, once they are known to be still in the program.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/storage_type.h"
#include "krel/python/bindings.h"
#include "krel/python/py_transformations.h"
#include "krel/python/view_support.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/gpu_offload_nested_loop.h"
#include "krel/targets/gpu/transformations/parallelize_nested_map.h"
#include "krel/transformations/fusion/map_fusion.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/loop_skewing.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/transformation.h"
#include "krel/transformations/unroll_transform.h"
#include "krel/transformations/vectorize_transform.h"

namespace krel::python {

// A node given to a constructor: the native node, checked on the way in like every view argument (a
// node that is gone is refused), and the Python object that shows it.
template <class T> struct TransformationArgument {
    // Null only until the caster's load fills it from a reference, so a constructor body may
    // dereference it without a test. The pointer is borrowed from the program and promises nothing
    // once the call is over; the keep_alive policies and the node records cover that time.
    T* node = nullptr;
    // A handle holds no reference count. It is good for the length of the constructor call, while
    // the caller still holds the argument, and with_nodes reads the view record through it in that
    // time. It must not be stored in the transformation.
    pybind11::handle object;
};

}  // namespace krel::python

namespace pybind11::detail {

// Loads exactly what the node's own caster loads, None refused as for a reference argument: a wrong class
// is pybind11's TypeError for incompatible arguments, and signatures name the node's class.
template <class T> class type_caster<krel::python::TransformationArgument<T>> {
public:
    // The macro declares the member `value` and default-constructs it, which is why both fields of
    // TransformationArgument need to work without an initializer.
    PYBIND11_TYPE_CASTER(krel::python::TransformationArgument<T>, make_caster<T>::name);

    // A false return raises nothing by itself: pybind11 goes on to the next overload and raises
    // the TypeError once none is left. The convert flag is passed on unchanged, so noconvert on a
    // node argument would mean the same here as for a plain reference.
    bool load(handle source, bool convert) {
        // pybind11's class casters can accept None as a null pointer. Refusing it first means the
        // cast to T& below is not asked to make a reference out of null.
        if (source.is_none()) {
            return false;
        }
        make_caster<T> node;
        if (!node.load(source, convert)) {
            return false;
        }
        // This is the address of the native node, not of anything inside the local caster, so it
        // outlives `node`, which is destroyed when load returns. That holds as long as T's caster
        // yields a reference to the existing object, as pybind11's class casters do.
        value.node = &cast_op<T&>(node);
        value.object = source;
        return true;
    }

    // A caster must hand back a new reference, hence the inc_ref. The result is the very Python
    // object that came in, so the return policy and the parent have nothing to decide and are left
    // unnamed.
    static handle cast(const krel::python::TransformationArgument<T>& argument, return_value_policy, handle) {
        return argument.object.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace krel::python {

namespace {

namespace py = pybind11;
namespace scf = structured_control_flow;
namespace tf = transformations;

using LoopArgument = TransformationArgument<scf::StructuredLoop>;
using MapArgument = TransformationArgument<scf::Map>;
using AccessArgument = TransformationArgument<data_flow::AccessNode>;

// Guarded<T> can be used as a const T&, as the accessors and result callbacks below do, and adds
// the node records, the results callback and checked_result. Python classes are bound to
// Guarded<T> rather than T, so the methods defined here can count on these additions being present
// in self.
template <class T> using Guarded = PythonTransformation<T>;
// pybind11 refuses to create a class whose base is not registered yet, so Transformation has to be
// bound before any of these. No holder type is named, which leaves the default std::unique_ptr,
// the type the constructor factories return.
template <class T> using BoundTransformation = py::class_<Guarded<T>, tf::Transformation>;

// The records of the constructor's nodes, in argument order.
template <class T, class... Arguments>
std::unique_ptr<Guarded<T>> with_nodes(std::unique_ptr<Guarded<T>> transformation,
                                       const Arguments&... arguments) {
    (transformation->add_node(view_record(arguments.object).watch(), *arguments.node), ...);
    // The comma fold above runs left to right, so with_nodes(t, outer_loop, inner_loop) records
    // outer_loop first and inner_loop second. The parameter was taken by value, so this return
    // moves the unique_ptr out. If add_node throws, the same ownership destroys the half-prepared
    // transformation.
    return transformation;
}

// "<Class name='<name()>'>", defined last as every class's members are.
template <class T> void def_transformation_repr(BoundTransformation<T>& bound, const char* python_name) {
    // The lambda keeps the pointer, not a copy of the text, so python_name must live as long as
    // the Python class. The callers here pass string literals; a temporary std::string's c_str()
    // would dangle.
    bound.def("__repr__", [python_name](const Guarded<T>& self) {
        // The two names may differ: the first is the Python class, the second what the native
        // class reports. CUDAOffloadNestedLoop, for example, prints <CUDAOffloadNestedLoop
        // name='GPUOffloadNestedLoop'>.
        return std::string("<") + python_name + " name='" + self.name() + "'>";
    });
}

// A loop-valued property: the native accessor's loop, handed out only while it is still in the program.
template <class T, class Loop, class Accessor>
void def_loop_result(BoundTransformation<T>& bound, const char* name, Accessor accessor, const char* doc) {
    // Loop cannot be deduced from the arguments, so callers spell it out; it sets the C++ type
    // under which the result is handed to Python. The accessor is copied into the property and
    // runs again on each read, so a loop that was fine at one read is checked afresh at the next.
    bound.def_property_readonly(
        name,
        [accessor](const Guarded<T>& self) -> const Loop* {
            const Loop* loop = accessor(self);
            // The return value is not used, so an exception is the only way this check can refuse
            // a loop. It has to come before the return, since pybind11 turns the pointer into a
            // Python object straight afterwards. The name passed along is the native one, not the
            // Python class name.
            self.checked_result(loop, self.name());
            return loop;
        },
        view_policy, doc);
}

// ---- Loop transformations ----

void bind_loop_tiling(py::module_& m) {
    BoundTransformation<tf::LoopTiling> bound(m, "LoopTiling");
    // pybind11 takes over the unique_ptr the factory returns as the holder of the new object. The
    // unsigned tile_size means that -4 is already a TypeError during argument loading, while 0 and
    // 1 convert and are passed on to the native constructor as they are.
    bound.def(py::init([](const LoopArgument& loop, std::size_t tile_size) {
                  auto tiling =
                      with_nodes(std::make_unique<Guarded<tf::LoopTiling>>(*loop.node, tile_size), loop);
                  // The loops are created by apply, so the constructor cannot list them; it leaves
                  // a callback that asks for them later. The callback captures nothing and works
                  // on the object it is given, so no pointer to the transformation is stored
                  // inside itself. The static_cast is valid only for the LoopTiling it was set on.
                  tiling->set_results_of([](const tf::Transformation& applied) {
                      const auto& self = static_cast<const tf::LoopTiling&>(applied);
                      // These are the same two loops that the properties inner_loop and outer_loop
                      // hand out. Keep the list and the properties in step when one of them
                      // changes.
                      return std::vector<const Element*>{self.inner_loop(), self.outer_loop()};
                  });
                  return tiling;
              }),
              py::arg("loop"), py::arg("tile_size"), py::keep_alive<1, 2>(),
              "Create a loop tiling transformation.\n\nArgs:\n    loop: The loop to tile\n"
              "    tile_size: The tile size (must be > 1)");
    def_loop_result<tf::LoopTiling, scf::StructuredLoop>(
        bound, "inner_loop", [](const tf::LoopTiling& self) { return self.inner_loop(); },
        "Get the inner (tiled) loop after apply");
    def_loop_result<tf::LoopTiling, scf::StructuredLoop>(
        bound, "outer_loop", [](const tf::LoopTiling& self) { return self.outer_loop(); },
        "Get the outer (tile) loop after apply");
    def_transformation_repr(bound, "LoopTiling");
}

void bind_loop_interchange(py::module_& m) {
    BoundTransformation<tf::LoopInterchange> bound(m, "LoopInterchange");
    // In keep_alive, index 1 is the object under construction and the arguments count from 2, so
    // outer_loop is 2 and inner_loop is 3. Putting a new argument in front of them shifts these
    // numbers; adding one at the end does not. No results callback is set, as the class has no
    // loop-valued property.
    bound.def(py::init([](const LoopArgument& outer_loop, const LoopArgument& inner_loop) {
                  return with_nodes(
                      std::make_unique<Guarded<tf::LoopInterchange>>(*outer_loop.node, *inner_loop.node),
                      outer_loop, inner_loop);
              }),
              py::arg("outer_loop"), py::arg("inner_loop"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
              "Create a loop interchange transformation.\n\nArgs:\n    outer_loop: The outer loop to "
              "interchange\n    inner_loop: The inner loop to interchange");
    def_transformation_repr(bound, "LoopInterchange");
}

void bind_loop_distribute(py::module_& m) {
    BoundTransformation<tf::LoopDistribute> bound(m, "LoopDistribute");
    bound.def(py::init([](const LoopArgument& loop) {
                  // The native class keeps the body's first child too, which may go on its own.
                  auto distribute =
                      with_nodes(std::make_unique<Guarded<tf::LoopDistribute>>(*loop.node), loop);
                  // The child was not passed from Python, so there is no argument object to read a
                  // view record from, and the watch is taken from the transformation instead. This
                  // must follow with_nodes, which records the loop itself first. The child
                  // recorded is the one at index 0 at construction time, whatever stands there
                  // later.
                  distribute->add_node(distribute->watch(), loop.node->root().at(0));
                  return distribute;
              }),
              py::arg("loop"), py::keep_alive<1, 2>(),
              "Create a loop distribution transformation.\n\nArgs:\n    loop: The loop to distribute");
    def_transformation_repr(bound, "LoopDistribute");
}

void bind_loop_skewing(py::module_& m) {
    BoundTransformation<tf::LoopSkewing> bound(m, "LoopSkewing");
    // skew_factor is a signed int, so negative factors also reach the native class. It is a plain
    // value and needs neither a node record nor a keep_alive; only arguments 2 and 3, the loops,
    // do.
    bound.def(
        py::init([](const LoopArgument& outer_loop, const LoopArgument& inner_loop, int skew_factor) {
            return with_nodes(
                std::make_unique<Guarded<tf::LoopSkewing>>(*outer_loop.node, *inner_loop.node, skew_factor),
                outer_loop, inner_loop);
        }),
        py::arg("outer_loop"), py::arg("inner_loop"), py::arg("skew_factor") = 1, py::keep_alive<1, 2>(),
        py::keep_alive<1, 3>(),
        "Create a loop skewing transformation.\n\nArgs:\n    outer_loop: The outer loop\n    inner_loop: "
        "The inner loop\n    skew_factor: The skewing factor (default: 1)");
    def_transformation_repr(bound, "LoopSkewing");
}

// ---- Locality and fusion ----

void bind_map_collapse(py::module_& m) {
    BoundTransformation<tf::MapCollapse> bound(m, "MapCollapse");
    // MapArgument narrows the accepted class: a structured loop that is not a map fails while
    // arguments are loaded, before the native constructor runs. As with the tile size, the
    // unsigned count turns a negative number into a TypeError.
    bound.def(py::init([](const MapArgument& loop, std::size_t count) {
                  auto collapse =
                      with_nodes(std::make_unique<Guarded<tf::MapCollapse>>(*loop.node, count), loop);
                  collapse->set_results_of([](const tf::Transformation& applied) {
                      const auto& self = static_cast<const tf::MapCollapse&>(applied);
                      // collapsed_loop returns a reference, unlike the pointer accessors of
                      // LoopTiling and TileFusion, so its address is taken here and again in the
                      // property below.
                      return std::vector<const Element*>{&self.collapsed_loop()};
                  });
                  return collapse;
              }),
              py::arg("loop"), py::arg("count"), py::keep_alive<1, 2>(),
              "Create a map collapse transformation.\n\nArgs:\n    loop: The outermost map of the nest to "
              "collapse\n    count: The number of maps to collapse (must be >= 2)");
    def_loop_result<tf::MapCollapse, scf::Map>(
        bound, "collapsed_loop", [](const tf::MapCollapse& self) { return &self.collapsed_loop(); },
        "Get the collapsed map after apply");
    def_transformation_repr(bound, "MapCollapse");
}

void bind_map_fusion(py::module_& m) {
    BoundTransformation<tf::MapFusion> bound(m, "MapFusion");
    // The two arguments differ in type on purpose of the signature: the producer has to be a map,
    // while the consumer may be any structured loop. The three options are fixed at true and are
    // not parameters of the Python constructor, so a script cannot switch them off.
    bound.def(py::init([](const MapArgument& first_map, const LoopArgument& second_loop) {
                  return with_nodes(std::make_unique<Guarded<tf::MapFusion>>(
                                        *first_map.node, *second_loop.node, /*adjacent_only=*/true,
                                        /*allow_hoisting=*/true, /*allow_producer_into_consumer=*/true),
                                    first_map, second_loop);
              }),
              py::arg("first_map"), py::arg("second_loop"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
              "Create a map fusion transformation.\n\nArgs:\n    first_map: The first (producer) map\n"
              "    second_loop: The second (consumer) loop");
    def_transformation_repr(bound, "MapFusion");
}

void bind_tile_fusion(py::module_& m) {
    BoundTransformation<tf::TileFusion> bound(m, "TileFusion");
    bound.def(py::init([](const MapArgument& first_map, const MapArgument& second_map) {
                  auto fusion =
                      with_nodes(std::make_unique<Guarded<tf::TileFusion>>(*first_map.node, *second_map.node),
                                 first_map, second_map);
                  // Two maps go in, but the fused loop is an scf::For, which is why the property
                  // below names that class instead of scf::Map. The callback returns a list of one
                  // element, in the same form as for the classes that create several loops.
                  fusion->set_results_of([](const tf::Transformation& applied) {
                      return std::vector<const Element*>{
                          static_cast<const tf::TileFusion&>(applied).fused_loop()};
                  });
                  return fusion;
              }),
              py::arg("first_map"), py::arg("second_map"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
              "Create a tile fusion transformation.\n\nArgs:\n    first_map: The first (producer) tiled map\n"
              "    second_map: The second (consumer) tiled map");
    def_loop_result<tf::TileFusion, scf::For>(
        bound, "fused_loop", [](const tf::TileFusion& self) { return self.fused_loop(); },
        "Get the fused loop after apply");
    // The lambda returns the radius by value, not a view into the program, so it does not go
    // through def_loop_result and no check of the program is made on reading it.
    bound.def_property_readonly(
        "radius", [](const Guarded<tf::TileFusion>& self) { return self.radius(); },
        "Get the computed radius");
    def_transformation_repr(bound, "TileFusion");
}

// ---- Staged tiles ----

void bind_out_local_storage(py::module_& m) {
    BoundTransformation<tf::OutLocalStorage> bound(m, "OutLocalStorage");
    // The storage type is always CPU_Stack here; InLocalStorage is the class that lets Python
    // choose. Both the loop and the access node get a record and a keep_alive, since either one
    // can disappear from the program without the other.
    bound.def(py::init([](const LoopArgument& loop, const AccessArgument& access_node) {
                  return with_nodes(std::make_unique<Guarded<tf::OutLocalStorage>>(
                                        *loop.node, *access_node.node, types::StorageType("CPU_Stack")),
                                    loop, access_node);
              }),
              py::arg("loop"), py::arg("access_node"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
              "Create an out-of-loop local storage transformation.\n\nArgs:\n    loop: The loop to optimize\n"
              "    access_node: The access node to extract to local storage");
    def_transformation_repr(bound, "OutLocalStorage");
}

// The two staging storage types Python names; the text is compared, never kept.
types::StorageType in_local_storage_type(const std::string& storage_type) {
    // The match is exact and case-sensitive: "NV_Shared" is accepted, "nv_shared" falls through to
    // the exception. A further storage type needs a branch here and a mention in the constructor's
    // docstring.
    if (storage_type == "NV_Shared") {
        return types::StorageType("NV_Shared");
    }
    if (storage_type == "CPU_Stack") {
        return types::StorageType("CPU_Stack");
    }
    // The rejected text goes into the message, so the Python caller sees which name was not
    // recognized.
    throw Traced<std::invalid_argument>("Unsupported storage_type: " + storage_type);
}

void bind_in_local_storage(py::module_& m) {
    BoundTransformation<tf::InLocalStorage> bound(m, "InLocalStorage");
    bound.def(
        py::init(
            [](const LoopArgument& loop, const AccessArgument& access_node, const std::string& storage_type) {
                // The name is resolved before the transformation is made, so an unsupported one
                // throws with nothing built and no node recorded. Argument loading comes earlier
                // still: a wrong loop class is reported as a TypeError even if the storage name is
                // wrong as well.
                const types::StorageType storage = in_local_storage_type(storage_type);
                return with_nodes(
                    std::make_unique<Guarded<tf::InLocalStorage>>(*loop.node, *access_node.node, storage),
                    loop, access_node);
            }),
        py::arg("loop"), py::arg("access_node"), py::arg("storage_type") = "CPU_Stack",
        py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
        "Create an in-local-storage transformation (stage a read tile).\n\nArgs:\n    loop: The loop "
        "defining the localization scope\n    access_node: The access node for the container to localize\n"
        "    storage_type: 'CPU_Stack' (registers) or 'NV_Shared' (shared memory)");
    def_transformation_repr(bound, "InLocalStorage");
}

void bind_local_storage(py::module_& m) {
    BoundTransformation<tf::LocalStorage> bound(m, "LocalStorage");
    // Unlike the two classes above, this one takes no storage type and passes none on. Scripts
    // should not expect a storage_type keyword here; it would be a TypeError.
    bound.def(
        py::init([](const LoopArgument& loop, const AccessArgument& access_node) {
            return with_nodes(std::make_unique<Guarded<tf::LocalStorage>>(*loop.node, *access_node.node),
                              loop, access_node);
        }),
        py::arg("loop"), py::arg("access_node"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
        "Create a local-storage transformation.\n\nThe copy direction (in/out) and the storage space are "
        "both derived\nfrom the dataflow and the enclosing parallel schedule.\n\nArgs:\n    loop: The "
        "loop defining the localization scope\n    access_node: An access node for the container to "
        "localize");
    // This hands out a name, copied into a Python string, rather than a view of a node. It
    // therefore stays readable whatever happens to the program later, and reading it does not
    // check that the container still exists.
    bound.def_property_readonly(
        "local_container", [](const Guarded<tf::LocalStorage>& self) { return self.local_name(); },
        "Name of the created local buffer (valid after apply())");
    def_transformation_repr(bound, "LocalStorage");
}

// ---- GPU offload ----

void bind_cuda_transform(py::module_& m) {
    BoundTransformation<cuda::CUDATransform> bound(m, "CUDATransform");
    // noconvert makes allow_dynamic_sizes accept real booleans only. Without it pybind11 would
    // take any object with a truth value, so a misplaced number such as CUDATransform(map, 32, 64)
    // would quietly mean True; as it stands, that call is a TypeError.
    bound.def(
        py::init([](const MapArgument& map, int block_size, bool allow_dynamic_sizes) {
            return with_nodes(
                std::make_unique<Guarded<cuda::CUDATransform>>(*map.node, block_size, allow_dynamic_sizes),
                map);
        }),
        py::arg("map"), py::arg("block_size") = 32, py::arg("allow_dynamic_sizes").noconvert() = false,
        py::keep_alive<1, 2>(),
        "Create a CUDA offload transformation.\n\nArgs:\n    map: The top-level map to offload to a CUDA "
        "kernel (X dimension)\n    block_size: Threads per block along X (default: 32)\n    "
        "allow_dynamic_sizes: Permit non-constant iteration counts (default: False)");
    def_transformation_repr(bound, "CUDATransform");
}

void bind_cuda_parallelize_nested_map(py::module_& m) {
    BoundTransformation<tf::CUDAParallelizeNestedMap> bound(m, "CUDAParallelizeNestedMap");
    // block_size has no default, in contrast to CUDATransform, and is a 64-bit unsigned value, so
    // a negative number is refused while the arguments are loaded.
    bound.def(
        py::init([](const MapArgument& loop, std::uint64_t block_size) {
            return with_nodes(std::make_unique<Guarded<tf::CUDAParallelizeNestedMap>>(*loop.node, block_size),
                              loop);
        }),
        py::arg("loop"), py::arg("block_size"), py::keep_alive<1, 2>(),
        "Parallelize a nested map as the next CUDA grid dimension (parent X->Y, Y->Z).\n\nArgs:\n    "
        "loop: The nested (sequential) map to parallelize\n    block_size: Threads per block along this "
        "dimension");
    def_transformation_repr(bound, "CUDAParallelizeNestedMap");
}

void bind_cuda_offload_transform(py::module_& m) {
    BoundTransformation<cuda::CUDAOffloadTransform> bound(m, "CUDAOffloadTransform");
    // pybind11 converts default values when def runs, not when the constructor is called. The
    // TargetLevel enum must therefore be registered with Python before this function, or importing
    // the module fails on the X_GRID default.
    bound.def(
        py::init([](const LoopArgument& loop, int parallel_size, gpu::TargetLevel target_level,
                    bool allow_dynamic_sizes) {
            // The native class takes the size as a symbolic expression. Python passes a plain int,
            // 32 for instance, which is wrapped as a constant here, so symbolic sizes cannot be
            // given from a script.
            return with_nodes(
                std::make_unique<Guarded<cuda::CUDAOffloadTransform>>(
                    *loop.node, symbolic::integer(parallel_size), target_level, allow_dynamic_sizes),
                loop);
        }),
        py::arg("loop"), py::arg("parallel_size") = 32, py::arg("target_level") = gpu::TargetLevel::X_GRID,
        py::arg("allow_dynamic_sizes").noconvert() = false, py::keep_alive<1, 2>(),
        "Offload a map to a CUDA kernel dimension (produces a CUDA_Offload schedule).\n\nArgs:\n    "
        "loop: The map to offload\n    parallel_size: Threads/blocks along this dimension (default: 32)\n"
        "    target_level: Grid/block/warp target level (default: X_GRID)\n    allow_dynamic_sizes: "
        "Permit non-constant iteration counts (default: False)");
    def_transformation_repr(bound, "CUDAOffloadTransform");
}

void bind_cuda_offload_nested_loop(py::module_& m) {
    BoundTransformation<tf::CUDAOffloadNestedLoop> bound(m, "CUDAOffloadNestedLoop");
    // The order differs from CUDAOffloadTransform: target_level comes before parallel_size here
    // and after it there, and neither has a default. Keyword arguments spare callers from mixing
    // the two up.
    bound.def(py::init([](const LoopArgument& loop, gpu::TargetLevel target_level, int parallel_size) {
                  return with_nodes(std::make_unique<Guarded<tf::CUDAOffloadNestedLoop>>(
                                        *loop.node, target_level, symcore::integer(parallel_size)),
                                    loop);
              }),
              py::arg("loop"), py::arg("target_level"), py::arg("parallel_size"), py::keep_alive<1, 2>(),
              "Offload a nested (sequential) map/reduce to a further CUDA target level.\n\nArgs:\n    loop: "
              "The nested map or reduce to offload\n    target_level: Block/warp target level (must nest "
              "correctly under ancestors)\n    parallel_size: Threads along this dimension");
    // The wrapped class reports "GPUOffloadNestedLoop", whatever the runtime.
    def_transformation_repr(bound, "CUDAOffloadNestedLoop");
}

// ---- Loop shapes and CPU schedules ----

void bind_loop_peeling(py::module_& m) {
    BoundTransformation<tf::LoopPeeling> bound(m, "LoopPeeling");
    // predicate selects between the two output forms described in the docstring and is noconvert
    // for the same reason as the flags of the CUDA classes: LoopPeeling(loop, 8) is a TypeError
    // instead of a silent switch to the predicated form.
    bound.def(py::init([](const LoopArgument& loop, bool predicate) {
                  return with_nodes(std::make_unique<Guarded<tf::LoopPeeling>>(*loop.node, predicate), loop);
              }),
              py::arg("loop"), py::arg("predicate").noconvert() = false, py::keep_alive<1, 2>(),
              "Create a loop peeling transformation.\n\nCollects the perfectly nested chain of "
              "compound-condition loops under\n`loop`, over-approximates them to constant trip counts and "
              "shifts them\nto 0-based induction variables.\n\nArgs:\n    loop: The outermost loop of the "
              "compound-condition nest\n    predicate: If True, emit the predicated (GPU register-tiling) "
              "form\n        (0-based nest + one combined body guard, no remainder); if False\n        "
              "(default), emit the hoisted then/else form (clean vectorizable\n        micro-kernel + "
              "variable-trip remainder).");
    def_transformation_repr(bound, "LoopPeeling");
}

// A class whose constructor takes one loop of class Node and nothing else.
template <class T, class Node>
void bind_single_loop_class(py::module_& m, const char* name, const char* doc) {
    // T and Node cannot be deduced, so callers name both. One string serves as the Python class
    // name and as the repr prefix, and it has to be a literal or live equally long, because
    // def_transformation_repr keeps the pointer.
    BoundTransformation<T> bound(m, name);
    // Node decides which Python objects the constructor accepts. It must fit the native
    // constructor of T, which is called with *loop.node and no other argument; a class with
    // further options needs its own bind function.
    bound.def(py::init([](const TransformationArgument<Node>& loop) {
                  return with_nodes(std::make_unique<Guarded<T>>(*loop.node), loop);
              }),
              py::arg("loop"), py::keep_alive<1, 2>(), doc);
    def_transformation_repr(bound, name);
}

}  // namespace

// Has to run after the base class is bound, which register_transformation_bindings sees to by
// calling bind_transformation first. Among themselves the calls can stand in any order, since no
// class here is the base of another. A new bind function has no effect until it is called from
// this list.
void register_transformation_classes(py::module_& m) {
    bind_loop_tiling(m);
    bind_loop_interchange(m);
    bind_loop_distribute(m);
    bind_loop_skewing(m);
    bind_out_local_storage(m);
    bind_map_collapse(m);
    bind_map_fusion(m);
    bind_tile_fusion(m);
    bind_cuda_transform(m);
    bind_cuda_parallelize_nested_map(m);
    bind_cuda_offload_transform(m);
    bind_cuda_offload_nested_loop(m);
    bind_loop_peeling(m);
    bind_single_loop_class<tf::VectorizeTransform, scf::StructuredLoop>(
        m, "VectorizeTransform",
        "Create a vectorize transformation.\n\nArgs:\n    loop: The sequential loop to vectorize");
    bind_single_loop_class<tf::UnrollTransform, scf::StructuredLoop>(
        m, "UnrollTransform",
        "Create an unroll transformation.\n\nMarks a constant-trip loop for full unrolling (`#pragma clang "
        "loop\nunroll(full)`), which lets the compiler scalarize register tiles. A loop of\nmore than 64 "
        "trips is refused: tile it, peel the tile and unroll the full\ntile's loop.\n\nArgs:\n    loop: "
        "The constant-trip loop to fully unroll");
    // Node is scf::Map here, where the two classes before it take any structured loop, so passing
    // a loop that is not a map to OMPTransform is a TypeError.
    bind_single_loop_class<tf::OMPTransform, scf::Map>(m, "OMPTransform",
                                                       "Create an OpenMP transformation.\n\nArgs:\n    loop: "
                                                       "The sequential loop to parallelize with OpenMP");
    bind_in_local_storage(m);
    bind_local_storage(m);
}

}  // namespace krel::python
