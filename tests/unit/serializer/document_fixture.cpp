/*
 * Builds sample functions for serialization and gives two views of a function for comparing
 * results. corpus() lists named builder functions, from an empty one to kitchen_sink(), which
 * packs many kinds of types, statements and dataflow nodes into one function. Its library node,
 * CorpusNode, has its own serializer, which must be in the registry before the node can be
 * written; kitchen_sink() sees to that first. element_ids() maps a function's element ids to their
 * types by walking its tree, and document_text() gives its JSON as text.
 */
#include "document_fixture.h"

#include <mutex>

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/serializer/pointer_access_meta_serializer.h"
#include "krel/symbolic/size_of_type_function.h"

namespace krel::testing {

namespace df = data_flow;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using nlohmann::json;
using serializer::JSONSerializer;
using types::PrimitiveType;

namespace {

// Copies entry by entry through clone(), since replace() changes metadata in place and a shared
// entry would carry a change from one node to its clone.
std::vector<df::PointerAccessMetaHandle> clone_all(const std::vector<df::PointerAccessMetaHandle>& list) {
    std::vector<df::PointerAccessMetaHandle> copies;
    for (const auto& meta : list)
        copies.push_back(meta->clone());
    return copies;
}

class CorpusNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    json serialize(const df::LibraryNode& node) override {
        // The cast is unchecked, so this serializer must be registered only for the code that
        // CorpusNode passes to its base class.
        const auto& corpus_node = static_cast<const CorpusNode&>(node);
        return {{"code", node.code().value()},
                {"size", JSONSerializer::expression(corpus_node.size())},
                {"label", corpus_node.label()},
                {"ptr_access_meta", df::PointerAccessMetaSerializer::serialize(corpus_node.pointer_meta())}};
    }

    df::LibraryNode& deserialize(const json& j, builder::StructuredKRELBuilder& builder,
                                 scf::Block& block) override {
        const JSONSerializer serializer;
        // debug_info is read here though serialize() above does not write it, so it has to come
        // from the rest of the node's entry. at() throws on an absent key, while find() yields
        // j.end() and leaves that case to deserialize_list().
        auto& node = builder.add_library_node<CorpusNode>(
            block, serializer.json_to_debug_info(j.at("debug_info")), serializer.json_to_expr(j.at("size")),
            j.at("label").get<std::string>(),
            df::PointerAccessMetaSerializer::deserialize_list(j.find("ptr_access_meta"), j));
        // Differs from the CPUWithBLAS that kitchen_sink() sets, so a node read back shows whether
        // the stored implementation type was applied after this call.
        node.implementation_type() = StringEnum("chosen-by-serializer");
        return node;
    }
};

DebugInfo here(std::uint64_t line) {
    return DebugInfo("corpus.py", "kernel", line, 1, line, 40);
}

sym::Expression c(long value) {
    return sym::integer(value);
}

// A tasklet reading the listed containers (a constant where the name starts with a digit) at index 0 and
// writing the output container.
void add_computation(builder::StructuredKRELBuilder& b, scf::Block& block, df::TaskletCode code,
                     const std::vector<std::string>& sources, const std::string& output,
                     PrimitiveType constant_type) {
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < sources.size(); ++i)
        inputs.push_back("_in" + std::to_string(i));
    auto& tasklet = b.add_tasklet(block, code, "_out", inputs);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string& source = sources[i];
        // Only the first character decides: 2.5 and 1 become constants, while -1 would be looked
        // up as a container.
        if (source[0] >= '0' && source[0] <= '9') {
            auto& constant = b.add_constant(block, source, types::Scalar(constant_type));
            b.add_computational_memlet(block, constant, tasklet, inputs[i], {});
        } else {
            auto& access = b.add_access(block, source);
            // A pointer is read at index 0, a scalar with an empty subset, since it has no
            // dimension to index.
            const bool is_pointer = b.function().type(source).type_id() == types::TypeID::Pointer;
            b.add_computational_memlet(block, access, tasklet, inputs[i],
                                       is_pointer ? std::vector<sym::Expression>{c(0)}
                                                  : std::vector<sym::Expression>{});
        }
    }
    auto& out = b.add_access(block, output);
    // A pointer is written at index i, unlike the reads, so such an output belongs inside the loop
    // over i, as where A is set to 0.0.
    const bool is_pointer = b.function().type(output).type_id() == types::TypeID::Pointer;
    b.add_computational_memlet(block, tasklet, "_out", out,
                               is_pointer ? std::vector<sym::Expression>{sym::symbol("i")}
                                          : std::vector<sym::Expression>{});
}

std::unique_ptr<StructuredKREL> empty_function() {
    builder::StructuredKRELBuilder b("empty", FunctionType_CPU);
    return b.move();
}

// A GPU kernel: another function type, externals only, a constant return, a while with a break.
std::unique_ptr<StructuredKREL> gpu_kernel() {
    builder::StructuredKRELBuilder b("kernel", FunctionType_NV_GLOBAL, types::Scalar(PrimitiveType::Float));
    b.add_external("table", types::Pointer(types::Scalar(PrimitiveType::Float)), LinkageType_External);
    b.add_external("count", types::Scalar(PrimitiveType::UInt32), LinkageType_Internal);
    auto& loop = b.add_while(b.subject().root(), here(2));
    b.add_break(loop.root());
    b.add_constant_return(b.subject().root(), "1.5", types::Scalar(PrimitiveType::Float));
    b.set_element_counter(17);
    return b.move();
}

}  // namespace

// The code given to the base class is also the name the serializer is registered under, and the
// two must agree. Metadata is matched to inputs by position: entry 0 describes _ptr and entry 1
// _view.
CorpusNode::CorpusNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, df::DataFlowGraph& graph,
                       sym::Expression size, std::string label,
                       std::vector<df::PointerAccessMetaHandle> pointer_meta)
    : LibraryNode(id, info, vertex, graph, StringEnum("CorpusNode"), {"_ret"}, {"_ptr", "_view"}, false,
                  StringEnum("")),
      size_(std::move(size)), label_(std::move(label)), pointer_meta_(std::move(pointer_meta)) {}

// The metadata holds expressions of its own, such as 4 * N, which would keep the old symbol if
// only the size were rewritten.
void CorpusNode::replace(sym::Expression old_expression, sym::Expression new_expression) {
    size_ = sym::subs(size_, old_expression, new_expression);
    for (auto& meta : pointer_meta_)
        meta->replace(old_expression, new_expression);
}

std::unique_ptr<df::DataFlowNode> CorpusNode::clone(std::size_t id, graph::Vertex vertex,
                                                    df::DataFlowGraph& graph) const {
    return std::make_unique<CorpusNode>(id, debug_info(), vertex, graph, size_, label_,
                                        clone_all(pointer_meta_));
}

sym::SymbolSet CorpusNode::symbols() const {
    return sym::atoms(size_);
}

// With two entries, 0 and 1 give a clone, which the caller may change without touching the node;
// -1 and 2 give a default handle. An input without metadata is therefore no error.
df::PointerAccessMetaHandle CorpusNode::pointer_access_type(int input_index) const {
    if (input_index < 0 || static_cast<std::size_t>(input_index) >= pointer_meta_.size())
        return df::PointerAccessMetaHandle();
    return pointer_meta_[input_index]->clone();
}

// May be called repeatedly and from several threads: call_once runs the registration a single time
// in the process.
void register_corpus_node_serializer() {
    static std::once_flag once;
    std::call_once(once, [] {
        serializer::LibraryNodeSerializerRegistry::instance().register_library_node_serializer(
            "CorpusNode", [] { return std::make_unique<CorpusNodeSerializer>(); });
    });
}

std::unique_ptr<StructuredKREL> kitchen_sink() {
    register_corpus_node_serializer();
    const types::Scalar f64(PrimitiveType::Double), i64(PrimitiveType::Int64), i32(PrimitiveType::Int32);
    builder::StructuredKRELBuilder b("corpus", FunctionType_CPU, i32);
    StructuredKREL& f = b.subject();
    const auto n = sym::symbol("N"), i = sym::symbol("i"), j = sym::symbol("j"), k = sym::symbol("k"),
               w = sym::symbol("w");

    auto& point = b.add_structure("point", false);
    point.add_member(f64);
    point.add_member(f64);
    auto& pair = b.add_structure("pair", true);
    pair.add_member(i64);
    pair.add_member(types::Structure("point"));

    b.add_container("N", i64, true);
    b.add_container("A", types::Pointer(f64), true);
    b.add_container("P", types::Pointer(types::Structure("pair")), true);
    b.add_external("ext_table", types::Pointer(i32), LinkageType_External);
    b.add_external("ext_count", i64, LinkageType_Internal);
    for (const char* name : {"i", "j", "k", "w"})
        b.add_container(name, i64);
    b.add_container("t", f64);
    b.add_container("acc", f64);
    b.add_container("flag", types::Scalar(PrimitiveType::Bool));
    // Storage types hold expressions too: here the size of pair times N, and the symbol ext_count,
    // which names an external declared above.
    const types::StorageType heap("CPU_Heap", sym::mul(symbolic::size_of_type(types::Structure("pair")), n),
                                  types::AllocationType::Managed, types::AllocationType::Managed,
                                  sym::symbol("ext_count"));
    b.add_container("tmp", types::Array(heap, 16, "", f64, sym::mul(c(2), n)));
    types::Function callback(i32, true);
    callback.add_param(types::Pointer());
    b.add_container("cb", types::Pointer(callback));
    f.add_metadata("source", "corpus.py");
    f.add_metadata("opt_level", "3");

    scf::Sequence& root = f.root();
    root.set_debug_info(here(1));

    // Access nodes, a constant, a tasklet and a library node with metadata and a tensor-typed memlet.
    auto& first = b.add_block(root, here(2));
    add_computation(b, first, df::TaskletCode::fp_mul, {"A", "2.5"}, "t", PrimitiveType::Double);
    // The order follows the node's inputs: read-only access for _ptr, then a convex pattern built
    // on 4 * N for _view.
    std::vector<df::PointerAccessMetaHandle> meta;
    meta.push_back(df::PointerAccessMeta::create_read_only(n, true));
    meta.push_back(df::PointerAccessMeta::create_generic(
        df::ConvexAccessPattern::create(sym::mul(c(4), n), true), df::NoAccessPattern::instance(), false));
    auto& library = b.add_library_node<CorpusNode>(first, here(3), n, "scale", std::move(meta));
    library.implementation_type() = StringEnum("CPUWithBLAS");
    auto& a = b.add_access(first, "A", here(3));
    b.add_computational_memlet(first, a, library, "_ptr", {}, types::Pointer(f64), here(3));
    b.add_computational_memlet(first, a, library, "_view", {},
                               types::Tensor(f64, {n, c(4)}, {c(4), c(1)}, sym::add(n, c(1))));
    auto& acc = b.add_access(first, "acc");
    b.add_computational_memlet(first, library, "_ret", acc, {}, f64);

    // With N = 8 this gives k = 17 and w = 2; k is the count the while loop below works down to 0.
    b.add_assignments(root, {{k, sym::add(sym::mul(c(2), n), c(1))}, {w, sym::div(n, c(4))}}, here(4));

    auto& outer =
        b.add_for(root, i, sym::And(sym::Lt(i, n), sym::Le(c(0), i)), c(0), sym::add(i, c(1)), here(5));
    auto& branches = b.add_if_else(outer.root(), here(6));
    auto& low = b.add_case(branches, sym::Lt(i, c(4)));
    add_computation(b, b.add_block(low), df::TaskletCode::assign, {"0.0"}, "A", PrimitiveType::Double);
    // The cases may overlap: i = 2 with w = 0 meets both conditions. Between them they cover any
    // i.
    auto& high = b.add_case(branches, sym::Or(sym::Le(c(4), i), sym::Eq(w, c(0))), here(7));
    auto& nested = b.add_sequence(high, here(8));
    b.add_return(nested, "w", here(9));
    // The loop has no condition of its own and ends by the break once k is 0. The test comes
    // before the decrement, so k = 17 is lowered 17 times, and a later pass of the outer loop
    // finds k at 0 and leaves at once.
    auto& spin = b.add_while(outer.root(), here(10));
    auto& exit = b.add_if_else(spin.root());
    b.add_break(b.add_case(exit, sym::Eq(k, c(0))));
    b.add_assignments(spin.root(), {{k, sym::sub(k, c(1))}});
    b.add_continue(spin.root(), here(11));

    scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    parallel.set_property("num_threads", "8");
    parallel.set_property("chunk", "dynamic");
    auto& map =
        b.add_map(root, j, sym::Lt(j, sym::min(n, c(16))), c(0), sym::add(j, c(1)), parallel, here(12));
    add_computation(b, b.add_block(map.root()), df::TaskletCode::int_add, {"j", "1"}, "w",
                    PrimitiveType::Int64);

    // k serves again, now as loop variable in steps of two: N = 5 and w = 1 give 0, 2 and 4.
    auto& reduce = b.add_reduce(root, k, sym::Lt(k, sym::max(n, w)), c(0), sym::add(k, c(2)),
                                {{scf::ReductionOperation_Add, "acc"}, {scf::ReductionOperation_Max, "t"}},
                                scf::ScheduleType_Sequential::create(), here(13));
    add_computation(b, b.add_block(reduce.root()), df::TaskletCode::fp_add, {"acc", "t"}, "acc",
                    PrimitiveType::Double);

    // Edge forms: an if-else without cases, then a sequence whose only child is an empty block.
    b.add_if_else(root);
    b.add_block(b.add_sequence(root, here(14)));
    b.add_constant_return(root, "0", i32, here(15));

    // The counter runs ahead of the ids, as after elements were removed.
    b.set_element_counter(f.element_counter() + 5);
    return b.move();
}

// Entries hold the functions that build, not their results, so a caller gets a fresh function with
// each call and can change it freely.
const std::vector<CorpusEntry>& corpus() {
    static const std::vector<CorpusEntry> entries = {
        {"empty", empty_function},
        {"gpu_kernel", gpu_kernel},
        {"kitchen_sink", kitchen_sink},
    };
    return entries;
}

// Elements are entered before their children, so an if-else without cases still appears. Because
// the map keeps one entry per id, a repeated id shows up as fewer entries than elements, not as an
// error. Nodes that match none of the casts, such as a break, are entered without a further
// descent.
std::map<std::uint64_t, ElementType> element_ids(const StructuredKREL& function) {
    std::map<std::uint64_t, ElementType> ids;
    std::function<void(const scf::ControlFlowNode&)> walk = [&](const scf::ControlFlowNode& node) {
        ids[node.element_id()] = node.element_type();
        if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
            for (std::size_t n = 0; n < sequence->size(); ++n)
                walk(sequence->at(n));
        } else if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
            for (const df::DataFlowNode& data_node : block->dataflow().nodes())
                ids[data_node.element_id()] = data_node.element_type();
            for (const df::Memlet& memlet : block->dataflow().edges())
                ids[memlet.element_id()] = memlet.element_type();
        } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node)) {
            for (std::size_t n = 0; n < if_else->size(); ++n)
                walk(if_else->at(n).first);
        } else if (const auto* loop = dynamic_cast<const scf::While*>(&node)) {
            walk(loop->root());
        } else if (const auto* counted = dynamic_cast<const scf::StructuredLoop*>(&node)) {
            walk(counted->root());
        }
    };
    walk(function.root());
    return ids;
}

// The JSON library sorts object keys, so the text does not depend on the order of insertion. A
// function with a CorpusNode needs its serializer registered beforehand.
std::string document_text(const StructuredKREL& function) {
    return JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

}  // namespace krel::testing
