/*
 * Builds, checks, prints, copies and costs an einsum node, and converts it to and from JSON. The
 * constructor takes the operands without the accumulator and appends it to both inputs() and
 * in_indices_, so the two lists run in parallel with the accumulator last. Code that goes back
 * through the constructor, namely clone and the JSON reader, first strips that last entry so it is
 * not added twice. validate rechecks this layout and then the memlets around the node. Loop
 * variables belong to the node: the replace methods leave them alone and symbols() leaves them
 * out.
 */
#include "krel/library_nodes/tensor/einsum_node.h"

#include <string>
#include <utility>
#include <vector>

#include "krel/builder/function_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

using Indices = std::vector<symbolic::Expression>;

// Compares the whole expression, so with a loop variable i the expression i matches but i + 1 does
// not.
bool is_loop_variable(const std::vector<EinsumDimension>& dims, const symbolic::Expression& expression) {
    for (const EinsumDimension& dim : dims) {
        if (symbolic::eq(dim.indvar, expression)) {
            return true;
        }
    }
    return false;
}

// An empty index list gives an empty string, so a scalar such as the result of a dot product
// prints as its bare name.
std::string bracketed(const Indices& indices) {
    std::string text;
    for (const symbolic::Expression& index : indices) {
        text += "[" + index->__str__() + "]";
    }
    return text;
}

std::string einsum_node_name(const data_flow::DataFlowNode& node) {
    return "library node #" + std::to_string(node.element_id());
}

}  // namespace

// The base receives the operands alone as inputs; the accumulator is its single output here and
// joins the inputs at the end of the body. The order is count check, name check, optional
// renaming, then the two appends.
EinsumNode::EinsumNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const std::vector<std::string>& inputs,
                       const std::vector<EinsumDimension>& dims, const Indices& out_indices,
                       const std::vector<Indices>& in_indices, bool unique_indvars)
    : MathNode(element_id, debug_info, vertex, parent, LibraryNodeType_Einsum, {accumulator}, inputs,
               data_flow::ImplementationType_NONE, false),
      dims_(dims), out_indices_(out_indices), in_indices_(in_indices) {
    // Compared before the accumulator is appended: two operands need two index lists here, and
    // both lists hold three entries once the constructor is done.
    if (in_indices_.size() != inputs.size()) {
        throw InvalidKRELException("EinsumNode: Number of input containers != number of input indices");
    }
    // The names are checked as the caller gave them, before any prefix is put in front.
    for (const EinsumDimension& dim : dims_) {
        builder::check_name(dim.indvar->get_name(), "Induction variable");
    }
    if (unique_indvars) {
        rename_indvars();
    }
    // The parameter named inputs hides the member function, so this-> is needed to reach the
    // node's own list.
    this->inputs().push_back(accumulator);
    // Copies the member, not the parameter: after renaming, only the member carries the new loop
    // variables, and validate requires this last list to equal out_indices_.
    in_indices_.push_back(out_indices_);
}

// On node 7 the variable i becomes _einsum_node_7_i. Bounds and indices have to follow along with
// the dimension itself, otherwise they would still refer to the old symbol, which no loop defines
// any more.
void EinsumNode::rename_indvars() {
    const std::string prefix = "_einsum_node_" + std::to_string(element_id()) + "_";
    // The old and new symbols are gathered first because the loop below overwrites dim.indvar, the
    // source of the old ones.
    std::vector<std::pair<symbolic::Symbol, symbolic::Symbol>> renames;
    for (const EinsumDimension& dim : dims_) {
        renames.emplace_back(dim.indvar, symbolic::symbol(prefix + dim.indvar->get_name()));
    }
    for (const auto& [old_symbol, new_symbol] : renames) {
        // Each rename visits all dimensions, not just its own, since one loop's bound may use
        // another's variable: with j running from i to N, renaming i must also change the init of
        // j.
        for (EinsumDimension& dim : dims_) {
            if (symbolic::eq(dim.indvar, old_symbol)) {
                dim.indvar = new_symbol;
            }
            dim.init = symbolic::subs(dim.init, old_symbol, new_symbol);
            dim.bound = symbolic::subs(dim.bound, old_symbol, new_symbol);
        }
        for (symbolic::Expression& index : out_indices_) {
            index = symbolic::subs(index, old_symbol, new_symbol);
        }
        for (Indices& list : in_indices_) {
            for (symbolic::Expression& index : list) {
                index = symbolic::subs(index, old_symbol, new_symbol);
            }
        }
    }
}

// The checks build on each other: the list must be non-empty before names.back() and names.size()
// - 1 are used, and the result's access node must be found before the incoming memlets are
// compared with it.
void EinsumNode::validate(const Function&) const {
    const std::vector<std::string>& names = inputs();
    if (names.empty()) {
        throw InvalidKRELException("EinsumNode: Inputs of EinsumNode must not be empty");
    }
    // Writing i + 1 < size stops before the last entry, the one place where the accumulator
    // belongs.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == accumulator) {
            throw InvalidKRELException("EinsumNode: Input '__einsum_out' at wrong position");
        }
    }
    if (names.back() != accumulator) {
        throw InvalidKRELException("EinsumNode: Last input of EinsumNode must be '__einsum_out'");
    }
    const Indices& last = in_indices_.at(names.size() - 1);
    if (last.size() != out_indices_.size()) {
        throw InvalidKRELException("EinsumNode: Out indices and last in indices have different sizes");
    }
    // Position matters: an output indexed [i][j] with an accumulator list [j][i] is refused at the
    // first entry.
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (!symbolic::eq(last[i], out_indices_[i])) {
            throw InvalidKRELException("EinsumNode: Out indices and last in indices do not match");
        }
    }
    const data_flow::DataFlowGraph& graph = get_parent();
    const auto outgoing = graph.out_edges(*this);
    // Has to come before the dereference of outgoing.begin() below, which is invalid on an empty
    // range.
    if (outgoing.begin() == outgoing.end()) {
        throw InvalidKRELException("EinsumNode: " + einsum_node_name(*this) + " has no outgoing memlet");
    }
    const auto* result = dynamic_cast<const data_flow::AccessNode*>(&(*outgoing.begin()).dst());
    if (result == nullptr) {
        throw InvalidKRELException("EinsumNode: the result of " + einsum_node_name(*this) +
                                   " does not reach an access node");
    }
    for (const data_flow::Memlet& memlet : graph.in_edges(*this)) {
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
        if (source == nullptr) {
            throw InvalidKRELException("EinsumNode: input " + memlet.dst_conn() + " of " +
                                       einsum_node_name(*this) + " does not come from an access node");
        }
        // Binds only the accumulator's memlet to the result container. If the node writes C, the
        // accumulator must be read from C, while an ordinary operand may read C or anything else.
        if (source->data() != result->data() && memlet.dst_conn() == accumulator) {
            throw InvalidKRELException("EinsumNode: Out container must occur as a summation in the inputs");
        }
    }
    // An occurrence in another dimension's init or bound does not count as use. With i = 0 : N and
    // j = 0 : i, indices that mention only j make the check fail for i.
    for (const EinsumDimension& dim : dims_) {
        bool used = false;
        for (const symbolic::Expression& index : out_indices_) {
            used = used || symbolic::uses(index, dim.indvar);
        }
        for (const Indices& list : in_indices_) {
            for (const symbolic::Expression& index : list) {
                used = used || symbolic::uses(index, dim.indvar);
            }
        }
        if (!used) {
            throw InvalidKRELException("EinsumNode: Dimension indvar does not occur in the in/out indices: " +
                                       dim.indvar->get_name());
        }
    }
}

void EinsumNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    if (is_loop_variable(dims_, old_expression)) {
        return;
    }
    for (EinsumDimension& dim : dims_) {
        dim.init = symbolic::subs(dim.init, old_expression, new_expression);
        dim.bound = symbolic::subs(dim.bound, old_expression, new_expression);
    }
}

// Filtering goes into a new map because the argument is const; when nothing is left, the
// dimensions are not touched.
void EinsumNode::replace(const symbolic::ExpressionMap& replacements) {
    symbolic::ExpressionMap kept;
    for (const auto& [key, value] : replacements) {
        if (!is_loop_variable(dims_, key)) {
            kept.emplace(key, value);
        }
    }
    if (kept.empty()) {
        return;
    }
    for (EinsumDimension& dim : dims_) {
        // Init and bound are passed as one list and come back in the same order. Applying the map
        // at once matters for swaps: with N to M and M to N, a bound N becomes M, whereas one
        // replacement after the other could turn it back into N.
        const Indices replaced = symbolic::substitute({dim.init, dim.bound}, kept);
        dim.init = replaced[0];
        dim.bound = replaced[1];
    }
}

// The last input and the last index list are left off because the constructor appends them again;
// that constructor also guarantees there is a last entry to drop. Renaming is off, so the copy
// keeps the loop-variable names of its source: with it on, _einsum_node_7_i copied to id 9 would
// get a second prefix.
std::unique_ptr<data_flow::DataFlowNode> EinsumNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                           data_flow::DataFlowGraph& parent) const {
    const std::vector<std::string> operands(inputs().begin(), inputs().end() - 1);
    const std::vector<Indices> operand_indices(in_indices_.begin(), in_indices_.end() - 1);
    return std::make_unique<EinsumNode>(element_id, debug_info(), vertex, parent, operands, dims_,
                                        out_indices_, operand_indices, false);
}

std::string EinsumNode::toStr() const {
    std::string text = output(0) + bracketed(out_indices_) + " = ";
    const std::vector<std::string>& names = inputs();
    // With the accumulator as the sole input there is no product to print, so both the factors and
    // the plus sign are skipped.
    if (names.size() >= 2) {
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            text += (i == 0 ? "" : " * ") + names[i] + bracketed(in_indices_.at(i));
        }
        text += " + ";
    }
    text += names.back() + bracketed(in_indices_.at(names.size() - 1));
    for (const EinsumDimension& dim : dims_) {
        text += " for " + dim.indvar->get_name() + " = " + dim.init->__str__() + " : " + dim.bound->__str__();
    }
    return text;
}

// For i = 0 : N and j = i : M the result is N and M; i is dropped although it appears in an init.
// The set is built from the dimensions, not from the index lists.
symbolic::SymbolSet EinsumNode::symbols() const {
    symbolic::SymbolSet result;
    for (const EinsumDimension& dim : dims_) {
        for (const symbolic::Expression& expression : {dim.init, dim.bound}) {
            for (const symbolic::Symbol& symbol : symbolic::atoms(expression)) {
                if (!is_loop_variable(dims_, symbol)) {
                    result.insert(symbol);
                }
            }
        }
    }
    return result;
}

symbolic::SymbolSet EinsumNode::internal_symbols() const {
    symbolic::SymbolSet result;
    for (const EinsumDimension& dim : dims_) {
        result.insert(dim.indvar);
    }
    return result;
}

// Dimensions are taken in order, with earlier ones treated as outer loops. For i = 0 : N and j = i
// : N with two operands, the extents are N and N - N/2 and the factor is 3 - 1 = 2, giving N * (N
// - N/2) * 2. Without dimensions the product stays one, and without operands the count is zero.
symbolic::Expression EinsumNode::flop() const {
    symbolic::Expression product = symbolic::one();
    symbolic::ExpressionMap extents;
    for (std::size_t i = 0; i < dims_.size(); ++i) {
        symbolic::Expression extent = symbolic::sub(dims_[i].bound, dims_[i].init);
        for (std::size_t j = 0; j < i; ++j) {
            const auto outer = extents.find(dims_[j].indvar);
            if (outer != extents.end() && symbolic::uses(extent, dims_[j].indvar)) {
                // The stored extent of an outer loop has already had its own outer variables
                // replaced, so putting it in here does not bring those variables back.
                extent = symbolic::subs(extent, dims_[j].indvar,
                                        symbolic::div(outer->second, symbolic::integer(2)));
            }
        }
        extents.emplace(dims_[i].indvar, extent);
        product = symbolic::mul(product, extent);
    }
    // The size is cast to a signed type before one is subtracted, which keeps the arithmetic out
    // of unsigned wrap-around.
    return symbolic::mul(product, symbolic::integer(static_cast<long>(inputs().size()) - 1));
}

bool EinsumNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    return context.unapplicable();
}

// ---- JSON ----

namespace {

// Starts from an explicit array because a default JSON value is null: an empty index list must be
// written as [] for the reader, which accepts only arrays.
nlohmann::json expression_texts(const Indices& indices) {
    nlohmann::json texts = nlohmann::json::array();
    for (const symbolic::Expression& index : indices) {
        texts.push_back(serializer::JSONSerializer::expression(index));
    }
    return texts;
}

// The array test comes before the loop because iterating a JSON object would walk its values and
// iterating null would pass for an empty list. The key and element arguments serve the error
// messages.
Indices expression_list(const nlohmann::json& entries, const char* key, const std::string& element) {
    namespace reading = serializer::json_reading;
    if (!entries.is_array()) {
        reading::fail(element, std::string("an entry of \"") + key + "\" is " + reading::kind_of(entries) +
                                   ", not an array");
    }
    Indices result;
    for (const nlohmann::json& entry : entries) {
        result.push_back(reading::expression_entry(entry, key, element));
    }
    return result;
}

// Keeps the order of the document, which flop relies on when it treats earlier dimensions as outer
// loops.
std::vector<EinsumDimension> read_dimensions(const nlohmann::json& j, const std::string& element) {
    namespace reading = serializer::json_reading;
    std::vector<EinsumDimension> dims;
    for (const nlohmann::json& entry : reading::array_member(j, "dims", element)) {
        const std::string name = reading::string_member(entry, "indvar", element);
        // Checked before it becomes a symbol: the name reaches generated code.
        builder::check_name(name, "Induction variable");
        // A braced list is evaluated left to right, so a bad init is reported before a bad bound.
        dims.push_back({symbolic::symbol(name), reading::expression_member(entry, "init", element),
                        reading::expression_member(entry, "bound", element)});
    }
    return dims;
}

}  // namespace

// Writes inputs and in_indices with the accumulator still in last place, so a node with two
// operands yields three entries in each. deserialize expects that layout and strips the entry
// itself.
nlohmann::json EinsumSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto* node = dynamic_cast<const EinsumNode*>(&library_node);
    if (node == nullptr || library_node.code() != LibraryNodeType_Einsum) {
        throw InvalidKRELException("EinsumSerializer: Invalid library node type");
    }
    nlohmann::json j;
    j["type"] = "library_node";
    j["code"] = node->code().value();
    j["side_effect"] = node->side_effect();
    j["output"] = node->output(0);
    j["inputs"] = node->inputs();
    j["dims"] = nlohmann::json::array();
    for (const EinsumDimension& dim : node->dims()) {
        j["dims"].push_back({{"indvar", dim.indvar->get_name()},
                             {"init", serializer::JSONSerializer::expression(dim.init)},
                             {"bound", serializer::JSONSerializer::expression(dim.bound)}});
    }
    j["out_indices"] = expression_texts(node->out_indices());
    j["in_indices"] = nlohmann::json::array();
    for (const Indices& list : node->in_indices()) {
        j["in_indices"].push_back(expression_texts(list));
    }
    return j;
}

// The document is read and compared in full before the builder is called, so a failure in these
// checks leaves the block as it was. The constructor's own checks follow when the node is made.
data_flow::LibraryNode& EinsumSerializer::deserialize(const nlohmann::json& j,
                                                      builder::StructuredKRELBuilder& builder,
                                                      structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    const std::string element = serializer::library_node_element(j);
    if (reading::string_member(j, "type", element) != "library_node") {
        throw InvalidKRELException("EinsumSerializer: Invalid library node type");
    }
    if (reading::string_member(j, "code", element) != LibraryNodeType_Einsum.value()) {
        throw InvalidKRELException("EinsumSerializer: Invalid library node code");
    }
    if (reading::bool_member(j, "side_effect", element)) {
        throw InvalidKRELException("EinsumSerializer: EinsumNodes must be free of side effects");
    }
    if (reading::string_member(j, "output", element) != EinsumNode::accumulator) {
        throw InvalidKRELException("EinsumSerializer: Output of EinsumNode must be '__einsum_out'");
    }
    std::vector<std::string> inputs = reading::string_list_member(j, "inputs", element);
    if (inputs.empty()) {
        throw InvalidKRELException("EinsumSerializer: Inputs of EinsumNode must not be empty");
    }
    if (inputs.back() != EinsumNode::accumulator) {
        throw InvalidKRELException("EinsumSerializer: Last input of EinsumNode must be '__einsum_out'");
    }
    const std::vector<EinsumDimension> dims = read_dimensions(j, element);
    const Indices out_indices =
        expression_list(reading::array_member(j, "out_indices", element), "out_indices", element);
    std::vector<Indices> in_indices;
    for (const nlohmann::json& list : reading::array_member(j, "in_indices", element)) {
        in_indices.push_back(expression_list(list, "in_indices", element));
    }
    // Guards the index inputs.size() - 1 below. A surplus is caught later: three inputs with four
    // lists become two and three after the pops, and the constructor refuses the mismatch.
    if (in_indices.size() < inputs.size()) {
        throw InvalidKRELException("EinsumNode: Number of input containers != number of input indices");
    }
    const Indices& last = in_indices[inputs.size() - 1];
    if (last.size() != out_indices.size()) {
        throw InvalidKRELException("EinsumSerializer: Out indices and last in indices have different sizes");
    }
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (!symbolic::eq(last[i], out_indices[i])) {
            throw InvalidKRELException("EinsumSerializer: Out indices and last in indices do not match");
        }
    }
    // Both lists lose their accumulator entry together, which keeps operands and index lists
    // aligned for the constructor that appends it again.
    inputs.pop_back();
    in_indices.pop_back();
    return builder.add_library_node<EinsumNode>(block, DebugInfo(), inputs, dims, out_indices, in_indices,
                                                false);
}

}  // namespace krel::math::tensor
