/*
 * Prints one data-flow graph as C-family statements. Nodes are visited in topological order: a
 * tasklet prints its own reads, computation and store, a library node is passed to the dispatcher
 * registered for it, and an access node prints only the reference and dereference memlets that
 * leave it. Tasklets and pointer moves each get a brace scope of their own, so connector names can
 * repeat from one tasklet to the next. Names, casts, subsets and declarations are spelled by the
 * language extension, while this code decides their order and nesting. A graph that breaks the
 * expected shape ends in an InvalidKRELException naming the element ids where they are known.
 */
#include "krel/codegen/dataflow_dispatcher.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "krel/builder/function_builder.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/scalar.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

namespace df = data_flow;

// Builds text that can stand on either side of an assignment, so tasklets use it for loads and
// stores alike.
std::string element_access(LanguageExtension& language_extension, const df::AccessNode& node,
                           const df::Memlet& memlet) {
    const types::IType& base = memlet.base_type();
    const std::string name = language_extension.access_node(node);
    // The parentheses around the cast matter: a subscript binds tighter than a C cast, so without
    // them the element would be cast instead of the pointer being indexed. Bases other than
    // pointers are indexed by name directly.
    const std::string head = base.type_id() == types::TypeID::Pointer
                                 ? "(" + language_extension.type_cast(name, base) + ")"
                                 : name;
    return head + language_extension.subset(base, memlet.subset());
}

namespace {

// Tasklet and dereference printing need a named container or constant at the memlet's end; any
// other node there is refused with both ids in the message. The returned reference is to the
// graph's own node, not a copy.
const df::AccessNode& access_end(const df::Memlet& memlet, bool source) {
    const df::DataFlowNode& end = source ? memlet.src() : memlet.dst();
    const auto* access = dynamic_cast<const df::AccessNode*>(&end);
    if (access == nullptr) {
        throw InvalidKRELException("Codegen: memlet #" + std::to_string(memlet.element_id()) +
                                   (source ? " does not start" : " does not end") +
                                   " at an access node, but at #" + std::to_string(end.element_id()));
    }
    return *access;
}

// Keeps the width and changes only the signedness, for instance Int32 to UInt32. Types outside the
// five signed integers, those already unsigned among them, come back unchanged, so the caller need
// not test first.
types::PrimitiveType unsigned_counterpart(types::PrimitiveType type) {
    using types::PrimitiveType;
    switch (type) {
    case PrimitiveType::Int8:
        return PrimitiveType::UInt8;
    case PrimitiveType::Int16:
        return PrimitiveType::UInt16;
    case PrimitiveType::Int32:
        return PrimitiveType::UInt32;
    case PrimitiveType::Int64:
        return PrimitiveType::UInt64;
    case PrimitiveType::Int128:
        return PrimitiveType::UInt128;
    default:
        return type;
    }
}

// The scalar a tasklet connector is declared with: the memlet's result type, or its unsigned counterpart
// for the unsigned codes.
std::unique_ptr<types::IType> connector_type(const df::Memlet& memlet, const Function& function,
                                             const df::Tasklet& tasklet, bool is_unsigned) {
    // The null test has to stay in front of the type_id call, since a memlet may yield no result
    // type.
    std::unique_ptr<types::IType> type = memlet.result_type(function);
    if (type == nullptr || type->type_id() != types::TypeID::Scalar) {
        throw InvalidKRELException("Codegen: memlet #" + std::to_string(memlet.element_id()) +
                                   " of tasklet #" + std::to_string(tasklet.element_id()) +
                                   " does not carry a scalar");
    }
    // A fresh scalar is built from the primitive type alone; nothing else of the memlet's type is
    // carried over. With unsigned operands C picks the unsigned form of operators such as
    // division, right shift and comparison.
    if (is_unsigned) {
        return std::make_unique<types::Scalar>(unsigned_counterpart(type->primitive_type()));
    }
    return type;
}

// The brace is printed at the outer indent and only then does the indent grow. Calls must be
// paired by hand with close_scope, with the same step of 4.
void open_scope(PrettyPrinter& main) {
    main << "{" << std::endl;
    main.changeIndent(4);
}

// The indent shrinks before the brace is printed, so that it lines up with the opening one.
void close_scope(PrettyPrinter& main) {
    main.changeIndent(-4);
    main << "}" << std::endl;
}

// The statement is passed without its semicolon, which is added here.
void one_statement_scope(PrettyPrinter& main, const std::string& statement) {
    open_scope(main);
    main << statement << ";" << std::endl;
    close_scope(main);
}

// The container on the value side of a dereference must be a value C can copy.
void refuse_dereferenced(types::TypeID kind, const char* reference_message, const char* tensor_message) {
    // Arrays and structures pass this check on purpose: the callers copy them with memcpy. The
    // messages come from the caller because the value side is the destination for a load and the
    // source for a store.
    if (kind == types::TypeID::Reference || kind == types::TypeID::Function) {
        throw InvalidKRELException(reference_message);
    }
    if (kind == types::TypeID::Tensor) {
        throw InvalidKRELException(tensor_message);
    }
}

// A connector named like a container or a structure would hide it from the subsets and casts printed
// in the connector's scope, its own initializer included.
bool connectors_hide_names(const df::Tasklet& tasklet, const Function& function) {
    // Container names are looked up directly, structure names by walking the table's keys. As an
    // example, an input connector A fed from container A would print "A = A[i]" in its
    // declaration, where C already takes the right-hand A to be the new variable.
    const auto hides = [&](const std::string& name) {
        if (function.exists(name)) {
            return true;
        }
        for (const auto& structure : function.structures()) {
            if (structure.first == name) {
                return true;
            }
        }
        return false;
    };
    // One clash, on an input or on the output, is enough to switch the whole tasklet to the longer
    // form.
    return std::any_of(tasklet.inputs().begin(), tasklet.inputs().end(), hides) || hides(tasklet.output());
}

// Kinds that are moved as a block of bytes. C cannot assign arrays at all; structures take the
// same route.
bool is_aggregate(types::TypeID id) {
    return id == types::TypeID::Array || id == types::TypeID::Structure;
}

}  // namespace

DataFlowDispatcher::DataFlowDispatcher(LanguageExtension& language_extension, const Function& function,
                                       const df::DataFlowGraph& data_flow_graph,
                                       const InstrumentationPlan& instrumentation_plan)
    : language_extension_(language_extension), function_(function), data_flow_graph_(data_flow_graph),
      instrumentation_plan_(instrumentation_plan) {}

void DataFlowDispatcher::dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) {
    // A producer comes before its consumers in this order, so a value is stored before the
    // statements that read it. The printed sequence depends on nothing else.
    for (const df::DataFlowNode* node : data_flow_graph_.topological_sort()) {
        if (const auto* tasklet = dynamic_cast<const df::Tasklet*>(node)) {
            dispatch_tasklet(main, *tasklet);
        } else if (const auto* library_node = dynamic_cast<const df::LibraryNode*>(node)) {
            dispatch_library_node(main, globals, factory, *library_node);
        } else if (dynamic_cast<const df::AccessNode*>(node) != nullptr) {
            // These memlets are printed from their source node, after whatever writes that node.
            // As an edge has one source, none is printed twice.
            for (const df::Memlet& memlet : data_flow_graph_.out_edges(*node)) {
                switch (memlet.type()) {
                case df::MemletType::Reference:
                    dispatch_ref(main, memlet);
                    break;
                case df::MemletType::Dereference_Src:
                    dispatch_deref_src(main, memlet);
                    break;
                case df::MemletType::Dereference_Dst:
                    dispatch_deref_dst(main, memlet);
                    break;
                // Other memlets print nothing at the access node; those at a tasklet are printed
                // along with the tasklet.
                default:
                    break;
                }
            }
        } else {
            throw InvalidKRELException("Codegen: Node type not supported");
        }
    }
}

void DataFlowDispatcher::dispatch_tasklet(PrettyPrinter& main, const df::Tasklet& tasklet) {
    // Decided once and passed to every connector declaration, so inputs and output agree in
    // signedness.
    const bool is_unsigned = df::is_unsigned_code(tasklet.code());
    // Slot i belongs to input i of the tasklet, and a null slot means that no memlet reaches that
    // connector.
    const std::vector<const df::Memlet*> inputs = data_flow_graph_.in_edges_by_connector(tasklet);
    const std::vector<const df::Memlet*> outputs = data_flow_graph_.out_edges_by_connector(tasklet);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] == nullptr) {
            throw InvalidKRELException("Codegen: input " + tasklet.input(i) + " of tasklet #" +
                                       std::to_string(tasklet.element_id()) + " is unconnected");
        }
    }
    // Both connection checks run before the scope is opened, so a badly connected tasklet prints
    // no part of itself. The size test also guards the call to front.
    if (outputs.size() != 1 || outputs.front() == nullptr) {
        throw InvalidKRELException("Codegen: tasklet #" + std::to_string(tasklet.element_id()) +
                                   " must have exactly one outgoing memlet");
    }
    const df::Memlet& out = *outputs.front();
    open_scope(main);
    if (connectors_hide_names(tasklet, function_)) {
        dispatch_shadowing_tasklet(main, tasklet, inputs, out, is_unsigned);
    } else {
        // With inputs a and b read from A[i] and B[i], and output c stored to C[i], the scope
        // declares a and b with their values, declares c, computes c, then assigns it to C[i]. All
        // reads come before the store, so the output may be the same element as an input.
        for (const df::Memlet* in : inputs) {
            main << language_extension_.declaration(
                        in->dst_conn(), *connector_type(*in, function_, tasklet, is_unsigned), false, false)
                 << " = " << element_access(language_extension_, access_end(*in, true), *in) << ";"
                 << std::endl;
        }
        print_tasklet_body(main, tasklet, out, is_unsigned);
        main << element_access(language_extension_, access_end(out, false), out) << " = " << out.src_conn()
             << ";" << std::endl;
    }
    close_scope(main);
}

// Shared by both tasklet forms. The input connectors must already be declared in the current
// scope, and the caller must still store the output connector, which goes out of scope at the next
// closing brace.
void DataFlowDispatcher::print_tasklet_body(PrettyPrinter& main, const df::Tasklet& tasklet,
                                            const df::Memlet& out, bool is_unsigned) {
    main << language_extension_.declaration(
                out.src_conn(), *connector_type(out, function_, tasklet, is_unsigned), false, false)
         << ";" << std::endl;
    main << std::endl;
    main << out.src_conn() << " = " << language_extension_.tasklet(tasklet) << ";" << std::endl;
    main << std::endl;
}

// The values are read into and written from names of the generated code's own, which no container can
// take, outside the inner scope where the connectors are declared.
void DataFlowDispatcher::dispatch_shadowing_tasklet(PrettyPrinter& main, const df::Tasklet& tasklet,
                                                    const std::vector<const df::Memlet*>& inputs,
                                                    const df::Memlet& out, bool is_unsigned) {
    // Say input connector A reads container A. The outer scope loads A[i] into the generated name
    // ending in "in0"; the inner scope declares A from that name, computes, and copies the result
    // to the one ending in "out"; the store follows after the inner scope has closed.
    const std::string prefix = std::string(builder::generated_name_prefix) + "connector_";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        main << language_extension_.declaration(prefix + "in" + std::to_string(i),
                                                *connector_type(*inputs[i], function_, tasklet, is_unsigned),
                                                false, false)
             << " = " << element_access(language_extension_, access_end(*inputs[i], true), *inputs[i]) << ";"
             << std::endl;
    }
    // Declared outside the inner scope so that the result outlives it.
    const std::unique_ptr<types::IType> out_type = connector_type(out, function_, tasklet, is_unsigned);
    main << language_extension_.declaration(prefix + "out", *out_type, false, false) << ";" << std::endl;
    // Until the matching close, a container name may mean a connector, so no element access may be
    // printed in between.
    open_scope(main);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        main << language_extension_.declaration(inputs[i]->dst_conn(),
                                                *connector_type(*inputs[i], function_, tasklet, is_unsigned),
                                                false, false)
             << " = " << prefix << "in" << i << ";" << std::endl;
    }
    print_tasklet_body(main, tasklet, out, is_unsigned);
    main << prefix << "out = " << out.src_conn() << ";" << std::endl;
    close_scope(main);
    // Back in the outer scope, the destination and the names in its subset mean the containers
    // again.
    main << element_access(language_extension_, access_end(out, false), out) << " = " << prefix << "out;"
         << std::endl;
}

// Stores an address in the destination rather than the value found there.
void DataFlowDispatcher::dispatch_ref(PrettyPrinter& main, const df::Memlet& memlet) {
    const df::AccessNode& source = access_end(memlet, true);
    const df::AccessNode& destination = access_end(memlet, false);
    const types::IType& base = memlet.base_type();
    const std::string source_name = language_extension_.access_node(source);
    const std::string subset = language_extension_.subset(base, memlet.subset());
    std::string value;
    // The constant's text is itself taken as the pointer value, so no address operator is put
    // before it.
    if (dynamic_cast<const df::ConstantNode*>(&source) != nullptr) {
        value = source_name + subset;
    } else if (base.type_id() == types::TypeID::Pointer && !memlet.subset().empty()) {
        // The subscript applies before the address operator, so a subset of [4] yields the address
        // four elements past the cast pointer. With an empty subset the last branch is taken
        // instead, giving the address of the pointer variable itself.
        value = "&(" + language_extension_.type_cast(source_name, base) + ")" + subset;
    } else {
        value = "&" + source_name + subset;
    }
    one_statement_scope(main, language_extension_.access_node(destination) + " = " + value);
}

// Loads through the pointer held by the source. The memlet's subset is not printed, so the read
// starts exactly where the pointer points.
void DataFlowDispatcher::dispatch_deref_src(PrettyPrinter& main, const df::Memlet& memlet) {
    const df::AccessNode& source = access_end(memlet, true);
    const df::AccessNode& destination = access_end(memlet, false);
    const std::string source_name = language_extension_.access_node(source);
    const std::string destination_name = language_extension_.access_node(destination);
    const types::TypeID kind = function_.type(destination.data()).type_id();
    refuse_dereferenced(
        kind, "Memlet: Dereference memlets cannot have reference or function destination types",
        "Memlet: Dereference memlets cannot have tensor destination types. Tensors must be lowered "
        "to pointers before code generation.");
    // The size is that of the destination, the container being filled: an array of 8 doubles of 8
    // bytes each copies 64 bytes. Other kinds are read through the source cast to the memlet's
    // base type.
    one_statement_scope(main, is_aggregate(kind)
                                  ? "memcpy(&" + destination_name + ", (" + source_name + "), sizeof " +
                                        destination_name + ")"
                                  : destination_name + " = *(" +
                                        language_extension_.type_cast(source_name, memlet.base_type()) + ")");
}

// The mirror of dispatch_deref_src: the pointer is now the destination, and the source is the
// value whose kind chooses between memcpy and assignment.
void DataFlowDispatcher::dispatch_deref_dst(PrettyPrinter& main, const df::Memlet& memlet) {
    const df::AccessNode& source = access_end(memlet, true);
    const df::AccessNode& destination = access_end(memlet, false);
    const std::string source_name = language_extension_.access_node(source);
    const std::string destination_name = language_extension_.access_node(destination);
    // A constant brings its own type, while any other source has its type looked up in the
    // function by container name.
    const auto* constant = dynamic_cast<const df::ConstantNode*>(&source);
    const types::TypeID kind =
        constant != nullptr ? constant->type().type_id() : function_.type(source.data()).type_id();
    refuse_dereferenced(
        kind, "Memlet: Dereference memlets cannot have source of type Function or Reference",
        "Memlet: Dereference memlets cannot have tensor source types. Tensors must be lowered to "
        "pointers before code generation.");
    one_statement_scope(
        main, is_aggregate(kind)
                  ? "memcpy((" + destination_name + "), &" + source_name + ", sizeof " + source_name + ")"
                  : "*(" + language_extension_.type_cast(destination_name, memlet.base_type()) +
                        ") = " + source_name);
}

void DataFlowDispatcher::dispatch_library_node(PrettyPrinter& main, PrettyPrinter& globals,
                                               CodeSnippetFactory& factory, const df::LibraryNode& node) {
    // Code and implementation type together select the dispatcher, so one operation can have a
    // different printer for each implementation.
    const std::string key = library_node_key(node.code().value(), node.implementation_type().value());
    const LibraryNodeDispatcherFactory create =
        LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(key);
    // Tested before the factory is called, so that the error can name the key that was looked up.
    if (!create) {
        throw Traced<std::runtime_error>("No library node dispatcher found for library node id: " + key);
    }
    const std::unique_ptr<LibraryNodeDispatcher> dispatcher =
        create(language_extension_, function_, data_flow_graph_, node);
    // The result records what begin_node did and must reach end_node unchanged.
    const bool opened = dispatcher->begin_node(main);
    const bool instrumented = instrumentation_plan_.should_instrument(node);
    std::unique_ptr<InstrumentationInfo> info;
    if (instrumented) {
        // The same info object serves both calls, so the begin and the end of the instrumentation
        // describe the same region.
        info = std::make_unique<InstrumentationInfo>(dispatcher->instrumentation_info());
        instrumentation_plan_.begin_instrumentation(node, main, language_extension_, *info);
    }
    // Only library nodes receive the globals printer and the snippet factory; tasklets and pointer
    // moves write to main alone.
    dispatcher->dispatch(main, globals, factory);
    if (instrumented) {
        instrumentation_plan_.end_instrumentation(node, main, language_extension_, *info);
    }
    // Closing mirrors opening: instrumentation ends first, then the node, which keeps the
    // instrumentation inside whatever begin_node printed.
    dispatcher->end_node(main, opened);
}

}  // namespace krel::codegen
