/*
 * Walks a map with everything nested in it, prints the pieces with the C++ printer and scans the
 * printed text for names the kernel lacks. The findings gather in the four sets of one BodyCheck,
 * and nothing is decided during the walk. Once the map and the declarations of its locals have
 * been visited, reason() turns the sets into one message, or into an empty string when they are
 * all empty.
 */
#include "krel/targets/tenstorrent/transformations/tt_kernel_body.h"

#include <exception>
#include <set>

#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/type.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;

// What the kernel defines of the calls the printers write; anything else named before "(" is missing.
const std::set<std::string> kKernelCalls{"__tavio_min", "__tavio_max", "__tavio_fma", "sizeof"};
// The named constants the printers write that the kernel's head does not define: the floating ones come
// from <cmath>, which the kernel does not include. The integer names (INT32_MIN, UINT64_MAX, ...) come
// from <cstdint>, which it does, and true, false and nullptr are keywords.
const std::set<std::string> kUndefinedConstants{"INFINITY", "NAN"};

// The ASCII ranges are spelled out, so the answer does not depend on the locale as that of
// std::isalnum does.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_aggregate(types::TypeID id) {
    return id == types::TypeID::Array || id == types::TypeID::Structure;
}

// Collects what stands in the way of the kernel. The sets are ordered, so a name found twice is
// told once and the message does not depend on the order of the walk.
class BodyCheck {
public:
    explicit BodyCheck(const StructuredKREL& function) : function_(function), language_(function, "") {}

    // The names, possibly qualified ("std::isnan"), that the text calls, and the constants it names that
    // the kernel lacks (a sign before one is no part of its name).
    void text(const std::string& printed) {
        std::size_t k = 0;
        while (k < printed.size()) {
            // A name starts only where no name character and no dot stands before it. In "a.size("
            // the s is passed over for the dot and each later letter for the letter before it, so
            // a member call is not taken for a free function; the digits after the point of "1.5"
            // are passed over the same way.
            if (!is_name_char(printed[k]) ||
                (k > 0 && (is_name_char(printed[k - 1]) || printed[k - 1] == '.'))) {
                ++k;
                continue;
            }
            std::size_t end = k;
            // A double colon is taken into the name, so "std::isnan(x)" gives the one name
            // "std::isnan"; a single colon, as in a conditional expression, ends it.
            while (end < printed.size() &&
                   (is_name_char(printed[end]) || printed.compare(end, 2, "::") == 0)) {
                end += printed.compare(end, 2, "::") == 0 ? 2 : 1;
            }
            const std::string name = printed.substr(k, end - k);
            // Only a parenthesis directly behind the name makes it a call; with a space between
            // them it is none.
            const bool call = end < printed.size() && printed[end] == '(';
            // The name holds at least the character at k, so name[0] exists. A token that starts
            // with a digit is a number and is never reported as a call.
            if (call && kKernelCalls.count(name) == 0 && (name[0] < '0' || name[0] > '9')) {
                missing_.insert(name);
            } else if (!call && kUndefinedConstants.count(name) != 0) {
                constants_.insert(name);
            }
            k = end;
        }
    }

    // A missing expression adds nothing. One that the printer throws on becomes a finding, so that
    // the map is refused with the printer's message and the exception does not leave the check.
    void expression(const symbolic::Expression& expression) {
        if (expression.is_null()) {
            return;
        }
        try {
            text(language_.expression(expression));
        } catch (const std::exception& e) {
            unprintable_.insert(e.what());
        }
    }

    // A library node is recorded by its code and not printed, since its presence alone refuses the
    // map. Tasklets, constants and memlet indices are scanned as text.
    void block(const scf::Block& block) {
        const data_flow::DataFlowGraph& graph = block.dataflow();
        for (const data_flow::LibraryNode* node : graph.library_nodes()) {
            library_nodes_.insert(node->code().value());
        }
        for (const data_flow::Tasklet* tasklet : graph.tasklets()) {
            text(language_.tasklet(*tasklet));
        }
        for (const data_flow::AccessNode* access : graph.data_nodes()) {
            // A plain access only names a container; a constant brings text of its own, which may
            // be NAN or INFINITY.
            if (dynamic_cast<const data_flow::ConstantNode*>(access) != nullptr) {
                text(language_.access_node(*access));
            }
        }
        for (const data_flow::Memlet& memlet : graph.edges()) {
            for (const symbolic::Expression& index : memlet.subset()) {
                expression(index);
            }
            // The memcpy belongs to the copy as a whole and shows in none of the pieces printed
            // here, so it is entered by hand.
            if (copies_aggregate(memlet)) {
                missing_.insert("memcpy");
            }
        }
    }

    // Recurses through node, sequence and loop until the whole tree below the map is seen. A kind
    // without a case adds nothing, so a new kind that holds expressions or children needs its own
    // case here, or its contents go unchecked.
    void node(const scf::ControlFlowNode& node) {
        switch (node.element_type()) {
        case ElementType_Block:
            block(static_cast<const scf::Block&>(node));
            break;
        case ElementType_AssignmentBlock:
            for (const auto& [target, value] : static_cast<const scf::AssignmentBlock&>(node).assignments()) {
                expression(target);
                expression(value);
            }
            break;
        case ElementType_Sequence:
            sequence(static_cast<const scf::Sequence&>(node));
            break;
        case ElementType_IfElse: {
            const auto& branches = static_cast<const scf::IfElse&>(node);
            for (std::size_t k = 0; k < branches.size(); ++k) {
                expression(branches.at(k).second);
                sequence(branches.at(k).first);
            }
            break;
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            loop(static_cast<const scf::StructuredLoop&>(node));
            break;
        case ElementType_While:
            sequence(static_cast<const scf::While&>(node).root());
            break;
        default:
            break;
        }
    }

    void sequence(const scf::Sequence& sequence) {
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            node(sequence.at(k));
        }
    }

    // Serves both the map itself and the loops nested in it; the header is scanned too, because
    // the kernel prints it along with the body.
    void loop(const scf::StructuredLoop& loop) {
        expression(loop.init());
        expression(loop.condition());
        expression(loop.update());
        sequence(loop.root());
    }

    void declaration(const std::string& name) {
        try {
            text(language_.declaration(name, function_.type(name), false, true));
        } catch (const std::exception& e) {
            unprintable_.insert(e.what());
        }
    }

    // Tells one kind of obstacle at a time: a printing failure first, then library nodes, then
    // missing names. With fmod and std::isnan missing and NAN named, the text begins "body calls
    // fmod, std::isnan and names NAN". An empty result means that nothing was found.
    std::string reason() const {
        if (!unprintable_.empty()) {
            return "body cannot be printed for a Tenstorrent kernel: " + *unprintable_.begin();
        }
        if (!library_nodes_.empty()) {
            return "body holds a " + joined(library_nodes_) +
                   " library node, which a Tenstorrent kernel cannot run";
        }
        if (missing_.empty() && constants_.empty()) {
            return "";
        }
        const std::string calls = missing_.empty() ? "" : "calls " + joined(missing_);
        const std::string names = constants_.empty() ? "" : "names " + joined(constants_);
        return "body " + calls + (calls.empty() || names.empty() ? "" : " and ") + names +
               ", which a Tenstorrent kernel does not define";
    }

private:
    // The printer copies a dereferenced aggregate with memcpy.
    bool copies_aggregate(const data_flow::Memlet& memlet) const {
        // Picks the end that holds the value and not the pointer: the destination when the source
        // is dereferenced, otherwise the source. For the other memlet types the choice is dropped
        // by the test below.
        const data_flow::DataFlowNode& end =
            memlet.type() == data_flow::MemletType::Dereference_Src ? memlet.dst() : memlet.src();
        if (memlet.type() != data_flow::MemletType::Dereference_Src &&
            memlet.type() != data_flow::MemletType::Dereference_Dst) {
            return false;
        }
        // A constant carries its type itself, so it is asked before the lookup by container name.
        if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&end)) {
            return is_aggregate(constant->type().type_id());
        }
        const auto* access = dynamic_cast<const data_flow::AccessNode*>(&end);
        // The existence test must stay in front of the type lookup, since the access may name
        // something that is no container of the function.
        return access != nullptr && function_.exists(access->data()) &&
               is_aggregate(function_.type(access->data()).type_id());
    }

    static std::string joined(const std::set<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    }

    const StructuredKREL& function_;
    codegen::CPPLanguageExtension language_;
    std::set<std::string> missing_;
    std::set<std::string> constants_;
    std::set<std::string> library_nodes_;
    std::set<std::string> unprintable_;
};

}  // namespace

// The locals are checked as well as the map because their declarations are printed into the
// kernel, and a type can bring in a missing name or fail to print. Each call has its own
// BodyCheck, so no finding carries over from one map to the next.
std::string kernel_body_refusal(const StructuredKREL& function, const scf::StructuredLoop& map,
                                const std::vector<std::string>& locals) {
    BodyCheck check(function);
    check.loop(map);
    for (const std::string& name : locals) {
        check.declaration(name);
    }
    return check.reason();
}

}  // namespace krel::tenstorrent
