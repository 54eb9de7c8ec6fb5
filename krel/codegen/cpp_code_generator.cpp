#include "krel/codegen/cpp_code_generator.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>

#include "krel/analysis/control_flow_children.h"
#include "krel/builder/function_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"

namespace krel::codegen {

namespace {

constexpr const char* c_linkage = "extern \"C\" ";

// Tables of the IR are hash maps; in name order the same IR always gives the same text.
template <class Range> std::vector<std::string> sorted_names(const Range& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.first);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the member holds by value: arrays are looked through, pointers are not.
const types::IType& held_by_value(const types::IType& type) {
    const types::IType* held = &type;
    while (const auto* array = dynamic_cast<const types::Array*>(held)) {
        held = &array->element_type();
    }
    return *held;
}

// Allocation and release lines exist for these storage values only; any other writes nothing.
bool is_allocated_storage(const std::string& value) {
    return value == "CPU_Stack" || value == "CPU_Heap" || value == "NV_Generic";
}

bool is_identifier_char(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The `names` that are words of the C++ text outside its comments and its string and character literals:
// a name that is not among them is not used there.
std::unordered_set<std::string_view> named_in(std::string_view text,
                                              const std::unordered_set<std::string_view>& names) {
    std::unordered_set<std::string_view> found;
    std::size_t k = 0;
    // Usually every name is met well before the end.
    while (k < text.size() && found.size() < names.size()) {
        if (text.compare(k, 2, "//") == 0) {
            k = std::min(text.find('\n', k), text.size());
            continue;
        }
        if (text.compare(k, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", k + 2);
            k = end == std::string::npos ? text.size() : end + 2;
            continue;
        }
        // A quote right after a digit separates digits; any other opens a literal.
        if (text[k] == '"' || (text[k] == '\'' && (k == 0 || !is_identifier_char(text[k - 1])))) {
            const char quote = text[k++];
            while (k < text.size() && text[k] != quote) {
                k += text[k] == '\\' ? 2 : 1;
            }
            ++k;
            continue;
        }
        if (!is_identifier_char(text[k])) {
            ++k;
            continue;
        }
        const std::size_t start = k;
        while (k < text.size() && is_identifier_char(text[k])) {
            ++k;
        }
        if (const auto it = names.find(text.substr(start, k - start)); it != names.end()) {
            found.insert(*it);
        }
    }
    return found;
}

// The connector names of every tasklet under `node`. A container of such a name is hidden inside that
// tasklet's scope, so the word there says nothing of whether the function itself reads the container.
void collect_connectors(structured_control_flow::ControlFlowNode& node,
                        std::unordered_set<std::string>& names) {
    if (auto* block = dynamic_cast<structured_control_flow::Block*>(&node)) {
        for (const data_flow::Tasklet* tasklet : std::as_const(*block).dataflow().tasklets()) {
            names.insert(tasklet->inputs().begin(), tasklet->inputs().end());
            names.insert(tasklet->output());
        }
        return;
    }
    analysis::for_each_child(
        node, [&](structured_control_flow::ControlFlowNode& child) { collect_connectors(child, names); });
}

// Only a plain C identifier can name a structure definition.
void check_structure_name(const std::string& name) {
    const auto identifier_char = is_identifier_char;
    if (name.empty() || (name.front() >= '0' && name.front() <= '9') ||
        !std::all_of(name.begin(), name.end(), identifier_char) || builder::is_keyword(name)) {
        throw Traced<std::invalid_argument>("Invalid structure name: " + name);
    }
}

class IndentScope {
public:
    IndentScope(PrettyPrinter& printer, int delta) : printer_(printer), delta_(delta) {
        printer_.changeIndent(delta_);
    }
    ~IndentScope() { printer_.changeIndent(-delta_); }
    IndentScope(const IndentScope&) = delete;
    IndentScope& operator=(const IndentScope&) = delete;

private:
    PrettyPrinter& printer_;
    int delta_;
};

}  // namespace

CPPCodeGenerator::CPPCodeGenerator(StructuredKREL& ir, analysis::AnalysisManager& analysis_manager,
                                   InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan,
                                   std::shared_ptr<CodeSnippetFactory> snippet_factory,
                                   const std::string& externals_prefix, int device_kind)
    : CStyleBaseCodeGenerator(ir, analysis_manager, instrumentation_plan, capture_plan,
                              std::move(snippet_factory), externals_prefix),
      cpp_extension_(ir, externals_prefix, device_kind == 1), device_kind_(device_kind) {}

CPPCodeGenerator::~CPPCodeGenerator() = default;

LanguageExtension& CPPCodeGenerator::language_extension() {
    return cpp_extension_;
}

std::string CPPCodeGenerator::function_definition() {
    std::string arguments;
    for (const std::string& name : ir_.arguments()) {
        if (!arguments.empty()) {
            arguments += ", ";
        }
        arguments += cpp_extension_.declaration(name, ir_.type(name), false, false);
    }
    if (arguments.empty()) {
        arguments = "void";
    }
    return c_linkage + cpp_extension_.declaration("", ir_.return_type(), false, false) + externals_prefix_ +
           ir_.name() + "(" + arguments + ")";
}

void CPPCodeGenerator::dispatch_header_includes(PrettyPrinter& printer) {
    for (const char* line : {"#include <alloca.h>", "#include <malloc.h>", "#include <cmath>",
                             "#include <cstdio>", "#include <cstdlib>", "#include <cstring>",
                             "#include <cstdint>", "#include <tavio_rtl/tavio_rtl.h>"}) {
        printer << line << std::endl;
    }
}

void CPPCodeGenerator::dispatch_header_structures(PrettyPrinter& printer) {
    const std::vector<std::string> names = sorted_names(ir_.structures());
    for (const std::string& name : names) {
        check_structure_name(name);
        printer << "struct " << name << ";" << std::endl;
    }

    // An edge from each structure held by value to the structure that holds it.
    using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS>;
    Graph graph(names.size());
    std::string unknown;
    for (std::size_t holder = 0; holder < names.size(); ++holder) {
        const types::StructureDefinition& definition = ir_.structure(names[holder]);
        for (std::uint64_t i = 0; i < definition.num_members(); ++i) {
            const auto* member = dynamic_cast<const types::Structure*>(
                &held_by_value(definition.member_type(symcore::integer(static_cast<long>(i)))));
            if (member == nullptr) {
                continue;
            }
            const auto found = std::find(names.begin(), names.end(), member->name());
            if (found == names.end() && unknown.empty()) {
                unknown = member->name() + "' of structure '" + names[holder];
            }
            boost::add_edge(static_cast<std::size_t>(found - names.begin()), holder, graph);
        }
    }
    std::vector<Graph::vertex_descriptor> order;
    boost::topological_sort(graph, std::back_inserter(order));
    std::reverse(order.begin(), order.end());

    for (const Graph::vertex_descriptor vertex : order) {
        if (vertex >= names.size()) {
            throw Traced<std::out_of_range>("Structure '" + unknown + "' is not defined");
        }
        const types::StructureDefinition& definition = ir_.structure(names[vertex]);
        printer << "struct " << (definition.is_packed() ? "__attribute__((packed)) " : "") << names[vertex]
                << std::endl;
        printer << "{\n";
        for (std::uint64_t i = 0; i < definition.num_members(); ++i) {
            const types::IType& member = definition.member_type(symcore::integer(static_cast<long>(i)));
            if (dynamic_cast<const types::Structure*>(&member) != nullptr) {
                printer << "struct ";
            }
            printer << cpp_extension_.declaration("member_" + std::to_string(i), member, false, true) << ";"
                    << std::endl;
        }
        printer << "};" << std::endl;
    }
}

void CPPCodeGenerator::dispatch_globals() {
    if (device_kind_ != 0) {
        globals_stream_ << "static void __attribute__((constructor)) __tavio_gpu_context_warmup(void) {"
                        << std::endl;
        if (device_kind_ == 1) {
            globals_stream_ << "    (void)cudaSetDevice(0);" << std::endl;
            globals_stream_ << "    (void)cudaFree(0);" << std::endl;
        }
        globals_stream_ << "}" << std::endl;
    }
    for (const std::string& external : ir_.externals()) {
        const std::string declared = externals_prefix_ + external;
        const types::IType& type = ir_.type(external);
        if (dynamic_cast<const types::Function*>(&type) != nullptr) {
            globals_stream_ << c_linkage << cpp_extension_.declaration(declared, type, false, false) << ";"
                            << std::endl;
            continue;
        }
        const auto* pointer = dynamic_cast<const types::Pointer*>(&type);
        if (pointer == nullptr) {
            throw InvalidKRELException("External " + external + " has neither a function nor a pointer type");
        }
        if (!pointer->has_pointee_type()) {
            throw InvalidKRELException("External " + external + " has a pointer type without a pointee type");
        }
        const types::IType& pointee = pointer->pointee_type();
        if (ir_.linkage_type(external) == LinkageType_External) {
            globals_stream_ << "extern " << cpp_extension_.declaration(declared, pointee, false, false) << ";"
                            << std::endl;
            continue;
        }
        const std::string& initializer = pointer->initializer();
        if (!initializer.empty()) {
            if (const std::string problem = data_flow::literal_problem(initializer, pointee);
                !problem.empty()) {
                throw InvalidKRELException("Initializer " + initializer + problem + " (external " + external +
                                           ")");
            }
        }
        globals_stream_ << "static " << cpp_extension_.declaration(declared, pointee, false, false)
                        << (initializer.empty() ? "" : " = " + c_family_literal(initializer, pointee)) << ";"
                        << std::endl;
    }
}

void CPPCodeGenerator::dispatch_schedule() {
    const IndentScope body(main_stream_, 4);
    const std::vector<std::string> containers = sorted_names(ir_.containers());

    // The body first, so that the declarations can leave out the containers it never names: in a GPU
    // program those are the loops and buffers of its kernels, which the host would declare unread (nvcc,
    // which compiles the host source too, warns of each one).
    PrettyPrinter dispatched(main_stream_.indent(), false);
    structured_control_flow::Sequence& root = ir_.root();
    const std::unique_ptr<NodeDispatcher> dispatcher =
        create_dispatcher(cpp_extension_, ir_, analysis_manager_, root, instrumentation_plan_, capture_plan_);
    if (!dispatcher) {
        throw Traced<std::runtime_error>("The dispatcher factory of the root sequence made no dispatcher");
    }
    dispatcher->dispatch(dispatched, globals_stream_, *snippet_factory_);
    const std::string dispatched_text = dispatched.str();
    std::unordered_set<std::string_view> transients;
    for (const std::string& name : containers) {
        if (!ir_.is_external(name) && ir_.is_transient(name)) {
            transients.insert(name);
        }
    }
    const std::unordered_set<std::string_view> named = named_in(dispatched_text, transients);
    std::unordered_set<std::string> connectors;
    collect_connectors(root, connectors);

    for (const std::string& name : containers) {
        if (ir_.is_external(name)) {
            continue;
        }
        const types::IType& type = ir_.type(name);
        const types::StorageType& storage = type.storage_type();
        const bool allocated =
            storage.allocation() == types::AllocationType::Managed && is_allocated_storage(storage.value());
        if (ir_.is_transient(name) && (allocated || named.count(name) > 0)) {
            const std::string declaration = cpp_extension_.declaration(name, type, false, true);
            if (!declaration.empty()) {
                // Named perhaps only as a connector: when the function never reads it (a loop that runs
                // on a device), nvcc would warn of the declaration.
                main_stream_ << (connectors.count(name) > 0 ? "[[maybe_unused]] " : "") << declaration << ";"
                             << std::endl;
            }
        }
        if (!allocated) {
            continue;
        }
        if (storage.allocation_size().is_null()) {
            throw InvalidKRELException("Container " + name + " is to be allocated as " + storage.value() +
                                       " but has no allocation size");
        }
        const std::string size = cpp_extension_.expression(storage.allocation_size());
        if (storage.value() == "CPU_Stack") {
            // C++ converts no void* implicitly: the cast to the declared type is what lets these compile.
            main_stream_ << name << " = " << cpp_extension_.type_cast("alloca(" + size + ")", type) << ";"
                         << std::endl;
        } else if (storage.value() == "CPU_Heap") {
            main_stream_ << name << " = "
                         << cpp_extension_.type_cast(externals_prefix_ + "malloc(" + size + ")", type) << ";"
                         << std::endl;
        } else {
            // A failed device allocation must not run the program on a null pointer as if it had worked.
            main_stream_ << "cudaSetDevice(0);" << std::endl;
            main_stream_ << "if (cudaMalloc(&" << name << ", " << size << ") != cudaSuccess) {" << std::endl;
            main_stream_ << "    fprintf(stderr, \"%s\\n\", "
                         << c_string_literal("[ERROR] cudaMalloc failed for the container " + name) << ");"
                         << std::endl;
            main_stream_ << "    abort();" << std::endl;
            main_stream_ << "}" << std::endl;
        }
    }

    // Already indented by the printer that wrote it; it ends at a line's end, where this printer stands.
    const int indent = main_stream_.indent();
    main_stream_.setIndent(0);
    main_stream_ << dispatched_text;
    main_stream_.setIndent(indent);

    // A return at the end releases what it must itself.
    if (root.size() > 0 &&
        dynamic_cast<const structured_control_flow::Return*>(&root.at(root.size() - 1)) != nullptr) {
        return;
    }
    print_container_frees(main_stream_, ir_, externals_prefix_);
}

void CPPCodeGenerator::emit_capture_context_init(std::ostream& out) const {
    // A missing folder is a failed lookup here: the compile route refuses it by name before.
    static_cast<void>(ir_.metadata("arg_capture_path"));
    const std::string capture_path = capture_folder(ir_);
    out << "static __tavio_capture_t* __tavio_capture_ctx;" << std::endl;
    out << "static void __attribute__((constructor(1000))) __tavio_capture_ctx_init(void) {" << std::endl;
    out << "\t__tavio_capture_ctx = __tavio_capture_init(" << c_string_literal(ir_.name()) << ", "
        << c_string_literal(capture_path) << ");" << std::endl;
    out << "}" << std::endl;
    out << std::endl;
}

}  // namespace krel::codegen
