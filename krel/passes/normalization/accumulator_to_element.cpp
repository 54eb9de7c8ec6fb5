#include "krel/passes/normalization/accumulator_to_element.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_legality.h"

namespace krel::passes::normalization {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

using Subset = std::vector<sym::Expression>;

// One running sum: the scalar, the element it ends in (with the base type of the memlet that stores it),
// what sets the scalar before the loop, the value a symbol assignment gives it there, and the blocks that
// read it after the loop.
struct Sum {
    std::string scalar;
    std::string element;
    Subset subset;
    std::unique_ptr<types::IType> base_type;
    scf::ControlFlowNode* init = nullptr;
    sym::Expression assigned;
    // The blocks after the loop that read the scalar, the one that stores it first.
    std::vector<scf::Block*> reads;
};

// The loop in its Map, the blocks and symbol assignments right before it, the blocks right after it, and
// its running sums.
struct Nest {
    scf::Map* map = nullptr;
    scf::StructuredLoop* loop = nullptr;
    std::vector<scf::ControlFlowNode*> before;
    std::vector<scf::Block*> after;
    std::vector<Sum> sums;
};

// The block's access nodes of the container, by element id: the graph keeps them in a hashed set.
std::vector<data_flow::AccessNode*> nodes_of(scf::Block& block, const std::string& container) {
    std::vector<data_flow::AccessNode*> nodes;
    for (data_flow::AccessNode* node : block.dataflow().data_nodes()) {
        if (node->data() == container) {
            nodes.push_back(node);
        }
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    return nodes;
}

bool holds_only_blocks(scf::Sequence& body) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body.at(k).element_type() != ElementType_Block) {
            return false;
        }
    }
    return true;
}

bool is_block(const scf::ControlFlowNode& node) {
    return node.element_type() == ElementType_Block;
}

bool is_assignment_block(const scf::ControlFlowNode& node) {
    return node.element_type() == ElementType_AssignmentBlock;
}

// The block or symbol assignment names the container.
bool uses(scf::ControlFlowNode& node, const std::string& container) {
    if (is_block(node)) {
        return !nodes_of(static_cast<scf::Block&>(node), container).empty();
    }
    for (const auto& [symbol, value] : static_cast<scf::AssignmentBlock&>(node).assignments()) {
        if (symbol->get_name() == container || sym::uses(value, container)) {
            return true;
        }
    }
    return false;
}

// The nodes of the block computed from the scalar's reads: the reads, the tasklets they feed, the nodes
// those write, and on. Nothing where a read has a writer or feeds anything but a tasklet, or where a
// tasklet computed from it writes the scalar.
std::optional<std::set<const data_flow::DataFlowNode*>> computed_from(scf::Block& block,
                                                                      const std::string& scalar) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    std::set<const data_flow::DataFlowNode*> reached;
    std::vector<data_flow::DataFlowNode*> frontier;
    for (data_flow::AccessNode* node : nodes_of(block, scalar)) {
        if (graph.in_degree(*node) != 0) {
            return std::nullopt;
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*node)) {
            if (dynamic_cast<data_flow::Tasklet*>(&memlet.dst()) == nullptr) {
                return std::nullopt;
            }
        }
        reached.insert(node);
        frontier.push_back(node);
    }
    while (!frontier.empty()) {
        data_flow::DataFlowNode* node = frontier.back();
        frontier.pop_back();
        for (data_flow::Memlet& memlet : graph.out_edges(*node)) {
            const auto* written = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            if (written != nullptr && written->data() == scalar) {
                return std::nullopt;
            }
            if (reached.insert(&memlet.dst()).second) {
                frontier.push_back(&memlet.dst());
            }
        }
    }
    return reached;
}

// A tasklet that copies the scalar as it is.
bool copies_scalar(const data_flow::DataFlowGraph& graph, const data_flow::Memlet& store,
                   const std::string& scalar) {
    const auto* copy = dynamic_cast<const data_flow::Tasklet*>(&store.src());
    if (copy == nullptr || copy->code() != data_flow::TaskletCode::assign || graph.in_degree(*copy) != 1) {
        return false;
    }
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&(*graph.in_edges(*copy).begin()).src());
    return source != nullptr && source->data() == scalar;
}

// What a block's writes into the element's container leave in the element for the reads of the scalar,
// which read the element once it holds the running value.
enum class ElementAfter {
    holds,      // every write copies the scalar as it is: the element still holds its value
    changed,    // a write of another value, after every read of the scalar in the block
    unordered,  // a read of the scalar that may come after a write of another value
};

// The nodes of the block that the node's value is computed from, the node included.
std::set<const data_flow::DataFlowNode*> upstream_of(const data_flow::DataFlowGraph& graph,
                                                     const data_flow::DataFlowNode& node) {
    std::set<const data_flow::DataFlowNode*> reached{&node};
    std::vector<const data_flow::DataFlowNode*> frontier{&node};
    while (!frontier.empty()) {
        const data_flow::DataFlowNode* next = frontier.back();
        frontier.pop_back();
        for (const data_flow::Memlet& memlet : graph.in_edges(*next)) {
            if (reached.insert(&memlet.src()).second) {
                frontier.push_back(&memlet.src());
            }
        }
    }
    return reached;
}

// Any write into the container may land on the element (its index may equal the element's), so a write of
// a value other than the scalar's must come after every read of the scalar in the block: the order of
// statements that no memlet orders is the code generator's.
ElementAfter element_after(scf::Block& block, const std::string& scalar, const std::string& container) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    std::vector<const data_flow::DataFlowNode*> readers;
    for (data_flow::AccessNode* node : nodes_of(block, scalar)) {
        for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
            readers.push_back(&memlet.dst());
        }
    }
    ElementAfter after = ElementAfter::holds;
    for (data_flow::AccessNode* node : nodes_of(block, container)) {
        for (const data_flow::Memlet& write : graph.in_edges(*node)) {
            if (copies_scalar(graph, write, scalar)) {
                continue;
            }
            const std::set<const data_flow::DataFlowNode*> upstream = upstream_of(graph, write.src());
            for (const data_flow::DataFlowNode* reader : readers) {
                if (upstream.count(reader) == 0) {
                    return ElementAfter::unordered;
                }
            }
            after = ElementAfter::changed;
        }
    }
    return after;
}

// In the block the container is not read, and every write of it is computed from the scalar: each comes
// after the scalar's value is read, also once that value is read from an element of the container.
bool written_only_from(scf::Block& block, const std::string& container,
                       const std::set<const data_flow::DataFlowNode*>& reached) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    for (data_flow::AccessNode* node : nodes_of(block, container)) {
        if (graph.out_degree(*node) != 0) {
            return false;
        }
        for (const data_flow::Memlet& in : graph.in_edges(*node)) {
            if (reached.count(&in.src()) == 0) {
                return false;
            }
        }
    }
    return true;
}

// The memlet by which the block stores the scalar's value, or a value computed from it (through scalars
// such as c = acc / (n - 1)), into an element of another container y that the block writes only so
// (cov[i][j] = c and cov[j][i] = c both are), after every read of the scalar where it stores another
// value. A plain copy of the scalar is taken first, then a store by a tasklet that reads the scalar
// itself, each kind by element id. Null where there is none.
data_flow::Memlet* store_of(scf::Block& block, const std::string& scalar) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    const std::optional<std::set<const data_flow::DataFlowNode*>> reached = computed_from(block, scalar);
    if (!reached || reached->empty()) {
        return nullptr;
    }
    std::vector<data_flow::Memlet*> copies;
    std::vector<data_flow::Memlet*> direct;
    std::vector<data_flow::Memlet*> computed;
    for (const data_flow::DataFlowNode* from : *reached) {
        const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(from);
        if (tasklet == nullptr) {
            continue;
        }
        bool reads_scalar = false;
        for (const data_flow::Memlet& in : graph.in_edges(*tasklet)) {
            const auto* source = dynamic_cast<const data_flow::AccessNode*>(&in.src());
            reads_scalar = reads_scalar || (source != nullptr && source->data() == scalar);
        }
        for (data_flow::Memlet& memlet : graph.out_edges(*tasklet)) {
            auto* element = dynamic_cast<data_flow::AccessNode*>(&memlet.dst());
            if (element != nullptr && !element->is_constant() && !memlet.subset().empty() &&
                memlet.type() == data_flow::MemletType::Computational && graph.in_degree(*element) == 1 &&
                graph.out_degree(*element) == 0) {
                (copies_scalar(graph, memlet, scalar) ? copies
                 : reads_scalar                       ? direct
                                                      : computed)
                    .push_back(&memlet);
            }
        }
    }
    const auto by_id = [](const data_flow::Memlet* a, const data_flow::Memlet* b) {
        return a->element_id() < b->element_id();
    };
    std::sort(copies.begin(), copies.end(), by_id);
    std::sort(direct.begin(), direct.end(), by_id);
    std::sort(computed.begin(), computed.end(), by_id);
    copies.insert(copies.end(), direct.begin(), direct.end());
    copies.insert(copies.end(), computed.begin(), computed.end());
    for (data_flow::Memlet* store : copies) {
        const std::string& container = static_cast<const data_flow::AccessNode&>(store->dst()).data();
        if (written_only_from(block, container, *reached) &&
            element_after(block, scalar, container) != ElementAfter::unordered) {
            return store;
        }
    }
    return nullptr;
}

// The block sets the scalar once, by a tasklet, without reading it, and reads the element's container only
// at the element, into that tasklet.
bool sets_scalar_once(scf::Block& block, const std::string& scalar, const std::string& element,
                      const Subset& subset) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    const std::vector<data_flow::AccessNode*> nodes = nodes_of(block, scalar);
    if (nodes.size() != 1 || graph.out_degree(*nodes[0]) != 0 || graph.in_degree(*nodes[0]) != 1) {
        return false;
    }
    const auto* statement =
        dynamic_cast<const data_flow::Tasklet*>(&(*graph.in_edges(*nodes[0]).begin()).src());
    if (statement == nullptr) {
        return false;
    }
    for (data_flow::AccessNode* node : nodes_of(block, element)) {
        if (graph.in_degree(*node) != 0) {
            return false;
        }
        for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
            if (&memlet.dst() != statement || !sym::all_eq(memlet.subset(), subset)) {
                return false;
            }
        }
    }
    return true;
}

// The value that a symbol assignment gives the scalar, where a block can store it as it is into the
// element: an integer, or the symbol of a scalar container that the assignment leaves as it is. Null
// otherwise.
sym::Expression assigned_value(const scf::AssignmentBlock& block, const std::string& scalar,
                               const StructuredKREL& function) {
    for (const auto& [symbol, value] : block.assignments()) {
        if (symbol->get_name() != scalar) {
            continue;
        }
        if (symcore::is_a<symcore::Integer>(*value)) {
            return value;
        }
        if (!symcore::is_a<symcore::Symbol>(*value)) {
            return nullptr;
        }
        const std::string name = symcore::down_cast<const symcore::Symbol&>(*value).get_name();
        if (name == scalar || !function.exists(name) ||
            dynamic_cast<const types::Scalar*>(&function.type(name)) == nullptr) {
            return nullptr;
        }
        for (const auto& [other, unused] : block.assignments()) {
            if (other->get_name() == name) {
                return nullptr;
            }
        }
        return value;
    }
    return nullptr;
}

bool in_place(const analysis::User& user, const std::vector<const scf::ControlFlowNode*>& places) {
    for (const scf::ControlFlowNode* place : places) {
        // A symbol assignment's users hang on the assignment block, whose scope is its sequence.
        if (user.element() == place || analysis::Users::lies_inside(user, *place)) {
            return true;
        }
    }
    return false;
}

// Nothing but the rewrite touches the scalar and the element around the loop, so that the element can
// hold the running value.
bool confined(analysis::AnalysisManager& manager, const Nest& nest, const Sum& sum) {
    analysis::Users& users = manager.get<analysis::Users>();
    analysis::DataDependencyAnalysis& definitions = manager.get<analysis::DataDependencyAnalysis>();
    std::vector<const scf::ControlFlowNode*> places(nest.before.begin(), nest.before.end());
    places.push_back(nest.loop);
    places.insert(places.end(), nest.after.begin(), nest.after.end());
    // The scalar may serve other nests too (a front end reuses one for each): only the values set here
    // must stay here. The setting statement sets it before anything here reads it.
    for (analysis::User* use : users.uses(sum.scalar)) {
        if (!in_place(*use, places)) {
            continue;
        }
        const bool assignment = use->element() == sum.init && is_assignment_block(*sum.init);
        if (dynamic_cast<const data_flow::AccessNode*>(use->element()) == nullptr && !assignment) {
            return false;
        }
        if (use->use() != analysis::Use::WRITE) {
            continue;
        }
        try {
            for (const analysis::User* read : definitions.defines(*use)) {
                if (read->element() == nullptr || !in_place(*read, places)) {
                    return false;
                }
            }
        } catch (const std::out_of_range&) {
            return false;
        }
    }
    if (!users.views(sum.element).empty() || !users.moves(sum.element).empty() ||
        !analysis::UsersView(users, *nest.loop).uses(sum.element).empty()) {
        return false;
    }
    for (const sym::Expression& index : sum.subset) {
        for (const sym::Symbol& symbol : sym::atoms(index)) {
            for (const analysis::User* use : users.uses(symbol->get_name())) {
                if (use->use() != analysis::Use::READ && in_place(*use, places)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The running sum kept in the scalar, or nothing where the scalar is used otherwise.
std::optional<Sum> sum_of(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                          const Nest& nest, const std::string& scalar) {
    const StructuredKREL& function = builder.subject();
    // The first block after the loop that uses the scalar stores it.
    std::vector<std::size_t> reading;
    for (std::size_t k = 0; k < nest.after.size(); ++k) {
        if (uses(*nest.after[k], scalar)) {
            reading.push_back(k);
        }
    }
    data_flow::Memlet* written = reading.empty() ? nullptr : store_of(*nest.after[reading.front()], scalar);
    if (written == nullptr) {
        return std::nullopt;
    }
    const std::string element = static_cast<const data_flow::AccessNode&>(written->dst()).data();
    const std::unique_ptr<types::IType> selected = written->result_type(function);
    if (selected == nullptr || selected->type_id() != types::TypeID::Scalar ||
        selected->primitive_type() != function.type(scalar).primitive_type()) {
        return std::nullopt;
    }
    // A later block may read the scalar where the element then holds its value as it is (corr[i][j] =
    // acc, then corr[j][i] = acc in a block of its own); up to the last such block the element's container
    // is written only from the scalar, and only with the scalar itself before a later read.
    for (std::size_t k = 0; k <= reading.back(); ++k) {
        const bool reads = std::find(reading.begin(), reading.end(), k) != reading.end();
        if (!reads && uses(*nest.after[k], element)) {
            return std::nullopt;
        }
        if (reads && k != reading.front()) {
            const auto reached = computed_from(*nest.after[k], scalar);
            if (!reached || !written_only_from(*nest.after[k], element, *reached)) {
                return std::nullopt;
            }
        }
        const ElementAfter after =
            reads ? element_after(*nest.after[k], scalar, element) : ElementAfter::holds;
        if (after == ElementAfter::unordered || (after == ElementAfter::changed && k != reading.back())) {
            return std::nullopt;
        }
    }
    // Before the loop one block or symbol assignment sets the scalar; the others touch neither container.
    scf::ControlFlowNode* init = nullptr;
    for (scf::ControlFlowNode* node : nest.before) {
        if (uses(*node, scalar)) {
            if (init != nullptr) {
                return std::nullopt;
            }
            init = node;
        }
    }
    if (init == nullptr) {
        return std::nullopt;
    }
    for (scf::ControlFlowNode* node : nest.before) {
        if (node != init && uses(*node, element)) {
            return std::nullopt;
        }
    }
    Sum sum{scalar, element, written->subset(), written->base_type().clone(), init, nullptr, {}};
    for (std::size_t k : reading) {
        sum.reads.push_back(nest.after[k]);
    }
    if (is_block(*init)) {
        if (!sets_scalar_once(static_cast<scf::Block&>(*init), scalar, element, sum.subset)) {
            return std::nullopt;
        }
    } else {
        sum.assigned = assigned_value(static_cast<scf::AssignmentBlock&>(*init), scalar, function);
        if (sum.assigned == nullptr) {
            return std::nullopt;
        }
    }
    if (!confined(manager, nest, sum)) {
        return std::nullopt;
    }
    return sum;
}

std::optional<Nest> match(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                          scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_For && loop.element_type() != ElementType_Reduce) {
        return std::nullopt;
    }
    auto* body = dynamic_cast<scf::Sequence*>(loop.get_parent());
    auto* map = body == nullptr ? nullptr : dynamic_cast<scf::Map*>(body->get_parent());
    if (map == nullptr || &map->root() != body || !holds_only_blocks(loop.root())) {
        return std::nullopt;
    }
    Nest nest;
    nest.map = map;
    nest.loop = &loop;
    const std::size_t at = static_cast<std::size_t>(body->index(loop));
    for (std::size_t k = at; k-- > 0 && (is_block(body->at(k)) || is_assignment_block(body->at(k)));) {
        nest.before.insert(nest.before.begin(), &body->at(k));
    }
    for (std::size_t k = at + 1; k < body->size() && is_block(body->at(k)); ++k) {
        nest.after.push_back(&static_cast<scf::Block&>(body->at(k)));
    }
    if (nest.before.empty() || nest.after.empty()) {
        return std::nullopt;
    }
    // Each transient scalar that a block after the loop reads is a candidate, in block and name order.
    const StructuredKREL& function = builder.subject();
    std::vector<std::string> candidates;
    for (scf::Block* block : nest.after) {
        std::set<std::string> names;
        for (data_flow::AccessNode* node : block->dataflow().data_nodes()) {
            const std::string& name = node->data();
            if (!node->is_constant() && block->dataflow().out_degree(*node) != 0 &&
                function.is_transient(name) &&
                dynamic_cast<const types::Scalar*>(&function.type(name)) != nullptr) {
                names.insert(name);
            }
        }
        for (const std::string& name : names) {
            if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
                candidates.push_back(name);
            }
        }
    }
    std::set<std::string> taken;
    for (const std::string& scalar : candidates) {
        std::optional<Sum> sum = sum_of(builder, manager, nest, scalar);
        // Each sum ends in a container of its own.
        if (sum && taken.count(sum->element) == 0 && taken.count(scalar) == 0) {
            taken.insert(sum->element);
            taken.insert(scalar);
            nest.sums.push_back(std::move(*sum));
        }
    }
    if (nest.sums.empty()) {
        return std::nullopt;
    }
    std::vector<Subset> elements;
    for (const Sum& sum : nest.sums) {
        elements.push_back(sum.subset);
    }
    if (!StrideMinimization::would_take_last_loop_outside(
            builder, manager, StrideMinimization::path_to(manager, loop), elements)) {
        return std::nullopt;
    }
    return nest;
}

// The renaming of the scalars into their elements, undone where the rewritten loop cannot be taken apart
// from the rest of the Map's body.
class Redirection {
public:
    explicit Redirection(const Nest& nest) {
        for (const Sum& sum : nest.sums) {
            if (is_block(*sum.init)) {
                redirect(static_cast<scf::Block&>(*sum.init), sum);
            }
            for (scf::Block* block : sum.reads) {
                redirect(*block, sum);
            }
            for (std::size_t k = 0; k < nest.loop->root().size(); ++k) {
                redirect(static_cast<scf::Block&>(nest.loop->root().at(k)), sum);
            }
            if (nest.loop->element_type() == ElementType_Reduce) {
                auto& reduce = static_cast<scf::Reduce&>(*nest.loop);
                reduce.replace_reduction_container(sum.scalar, sum.element);
                reductions_.push_back({&reduce, sum.scalar, sum.element});
            }
        }
    }

    void undo() {
        for (auto it = reductions_.rbegin(); it != reductions_.rend(); ++it) {
            it->reduce->replace_reduction_container(it->element, it->scalar);
        }
        for (auto it = memlets_.rbegin(); it != memlets_.rend(); ++it) {
            it->memlet->set_subset(it->subset);
            it->memlet->set_base_type(*it->base_type);
        }
        for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
            it->node->data(it->data);
        }
    }

private:
    struct Name {
        data_flow::AccessNode* node;
        std::string data;
    };
    struct View {
        data_flow::Memlet* memlet;
        Subset subset;
        std::unique_ptr<types::IType> base_type;
    };
    struct Reduction {
        scf::Reduce* reduce;
        std::string scalar;
        std::string element;
    };

    void redirect(scf::Block& block, const Sum& sum) {
        data_flow::DataFlowGraph& graph = block.dataflow();
        for (data_flow::AccessNode* node : nodes_of(block, sum.scalar)) {
            names_.push_back({node, node->data()});
            node->data(sum.element);
            std::vector<data_flow::Memlet*> memlets;
            for (data_flow::Memlet& memlet : graph.in_edges(*node)) {
                memlets.push_back(&memlet);
            }
            for (data_flow::Memlet& memlet : graph.out_edges(*node)) {
                memlets.push_back(&memlet);
            }
            for (data_flow::Memlet* memlet : memlets) {
                memlets_.push_back({memlet, memlet->subset(), memlet->base_type().clone()});
                memlet->set_subset(sum.subset);
                memlet->set_base_type(*sum.base_type);
            }
        }
    }

    std::vector<Name> names_;
    std::vector<View> memlets_;
    std::vector<Reduction> reductions_;
};

// Takes out of the block every plain copy of an element of the container onto itself that the renaming
// left. The element it reads may feed other statements too (C[i] = acc; D[i] = acc + C[i] read as
// C[i] = C[i]; D[i] = C[i] + C[i]): a write of another value into the container comes after every such
// read, so the copy never restores a value.
void drop_self_copies(builder::StructuredKRELBuilder& builder, scf::Block& block,
                      const std::string& element) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    std::vector<data_flow::Tasklet*> copies;
    for (data_flow::Tasklet* tasklet : graph.tasklets()) {
        if (tasklet->code() != data_flow::TaskletCode::assign || graph.in_degree(*tasklet) != 1 ||
            graph.out_degree(*tasklet) != 1) {
            continue;
        }
        const data_flow::Memlet& in = *graph.in_edges(*tasklet).begin();
        const data_flow::Memlet& out = *graph.out_edges(*tasklet).begin();
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&in.src());
        const auto* target = dynamic_cast<const data_flow::AccessNode*>(&out.dst());
        if (source != nullptr && target != nullptr && source != target && source->data() == element &&
            target->data() == element && !source->is_constant() && graph.in_degree(*source) == 0 &&
            graph.out_degree(*target) == 0 && sym::all_eq(in.subset(), out.subset())) {
            copies.push_back(tasklet);
        }
    }
    std::sort(copies.begin(), copies.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    for (data_flow::Tasklet* copy : copies) {
        builder.clear_code_node_legacy(block, *copy);
    }
}

// Completes an accepted rewrite: a symbol assignment that set a scalar becomes a block storing its value
// into the element, and the copies of elements onto themselves go, with blocks left empty.
void finish(builder::StructuredKRELBuilder& builder, const Nest& nest) {
    scf::Sequence& body = nest.map->root();
    std::vector<scf::Block*> edited;
    for (const Sum& sum : nest.sums) {
        if (is_block(*sum.init)) {
            edited.push_back(static_cast<scf::Block*>(sum.init));
            continue;
        }
        auto& assignments = static_cast<scf::AssignmentBlock&>(*sum.init);
        scf::Block& block = builder.add_block_after(body, assignments, assignments.debug_info());
        const types::IType& type = builder.subject().type(sum.scalar);
        data_flow::AccessNode& value =
            symcore::is_a<symcore::Integer>(*sum.assigned)
                ? builder.add_constant(block, symcore::str(*sum.assigned), type)
                : builder.add_access(block,
                                     symcore::down_cast<const symcore::Symbol&>(*sum.assigned).get_name());
        data_flow::Tasklet& copy =
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in0"});
        builder.add_computational_memlet(block, value, copy, "_in0", {});
        builder.add_computational_memlet(block, copy, "_out", builder.add_access(block, sum.element),
                                         sum.subset);
        assignments.assignments().erase(sym::symbol(sum.scalar));
        if (assignments.empty()) {
            builder.remove_child(body, static_cast<std::size_t>(body.index(assignments)));
        }
    }
    for (const Sum& sum : nest.sums) {
        edited.insert(edited.end(), sum.reads.begin(), sum.reads.end());
    }
    for (std::size_t k = 0; k < edited.size(); ++k) {
        if (std::find(edited.begin(), edited.begin() + static_cast<std::ptrdiff_t>(k), edited[k]) !=
            edited.begin() + static_cast<std::ptrdiff_t>(k)) {
            continue;
        }
        for (const Sum& sum : nest.sums) {
            drop_self_copies(builder, *edited[k], sum.element);
        }
        const data_flow::DataFlowGraph& graph = edited[k]->dataflow();
        if (graph.nodes().begin() == graph.nodes().end()) {
            builder.remove_child(body, static_cast<std::size_t>(body.index(*edited[k])));
        }
    }
}

// The places of the nest: what its rewrite edits.
std::vector<const scf::ControlFlowNode*> places_of(const Nest& nest) {
    std::vector<const scf::ControlFlowNode*> places(nest.before.begin(), nest.before.end());
    places.push_back(nest.loop);
    places.insert(places.end(), nest.after.begin(), nest.after.end());
    return places;
}

}  // namespace

bool AccumulatorToElementPass::run_pass(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    // The loops stay what they are through every rewrite, which edits only the places around one loop.
    const analysis::LoopAnalysis::LoopList loops = analysis_manager.get<analysis::LoopAnalysis>().loops();
    std::set<const scf::ControlFlowNode*> settled;
    bool changed = false;
    bool deferred = true;
    while (deferred) {
        // Found on the function as it stands, nests whose places are apart, so that no rewrite changes what
        // another was found on; a nest beside one found first waits for the next round.
        deferred = false;
        std::vector<Nest> found;
        std::set<const scf::ControlFlowNode*> taken;
        for (scf::ControlFlowNode* node : loops) {
            if (node == nullptr || settled.count(node) > 0 || !transformations::is_structured_loop(*node)) {
                continue;
            }
            std::optional<Nest> nest =
                match(builder, analysis_manager, static_cast<scf::StructuredLoop&>(*node));
            if (!nest) {
                continue;
            }
            const std::vector<const scf::ControlFlowNode*> places = places_of(*nest);
            if (std::any_of(places.begin(), places.end(),
                            [&](const auto* place) { return taken.count(place) > 0; })) {
                deferred = true;
                continue;
            }
            taken.insert(places.begin(), places.end());
            settled.insert(node);
            found.push_back(std::move(*nest));
        }
        if (found.empty()) {
            break;
        }
        // All renamed, then each loop tested on the renamed function: each test reads its Map's body only.
        std::vector<std::unique_ptr<Redirection>> redirections;
        for (const Nest& nest : found) {
            redirections.push_back(std::make_unique<Redirection>(nest));
        }
        analysis_manager.invalidate_all();
        std::vector<bool> separable;
        for (const Nest& nest : found) {
            separable.push_back(transformations::LoopDistribute(*nest.map, *nest.loop)
                                    .can_be_applied(builder, analysis_manager));
        }
        for (std::size_t k = 0; k < found.size(); ++k) {
            if (!separable[k]) {
                // Another scalar carried between the loop and the rest of the body, or a dependence the
                // distribution cannot order: the loop would stay in the Map, a load and a store of the
                // element per step where the scalar was a register.
                redirections[k]->undo();
                continue;
            }
            finish(builder, found[k]);
            changed = true;
        }
        analysis_manager.invalidate_all();
    }
    return changed;
}

}  // namespace krel::passes::normalization
