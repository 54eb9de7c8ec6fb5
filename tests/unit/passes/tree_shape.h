// A one-line picture of a control-flow tree, so that a test states the tree it expects after a pass as
// text: blocks show the containers their graph accesses ({A,B}, {} when empty), assignment blocks their
// assignments, loops their induction variable, branches their conditions.
#pragma once

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::testing {

// Recursive: each call fills its own stream, and a parent appends the finished text of its
// children. A root sequence holding a loop over i around a block that uses A and B prints as
// seq(for i({A,B})). The element type tag selects the static_cast, so a new case must name the
// class that really belongs to its tag.
inline std::string tree_shape(const structured_control_flow::ControlFlowNode& node) {
    namespace scf = structured_control_flow;
    std::ostringstream out;
    // Writes the children in program order between parentheses, without the word seq. Only a
    // sequence met as a node of its own gets that prefix; the bodies of loops and branches do not.
    const auto children = [&](const scf::Sequence& sequence) {
        out << "(";
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            out << (i ? " " : "") << tree_shape(sequence.at(i));
        }
        out << ")";
    };
    switch (node.element_type()) {
    case ElementType_Block: {
        // A set sorts the names and drops repeats, so the picture does not depend on the order of
        // the nodes, and a container both read and written in the block shows once.
        std::set<std::string> names;
        for (const auto& n : static_cast<const scf::Block&>(node).dataflow().nodes()) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&n)) {
                names.insert(access->data());
            }
        }
        out << "{";
        for (auto it = names.begin(); it != names.end(); ++it) {
            out << (it == names.begin() ? "" : ",") << *it;
        }
        out << "}";
        break;
    }
    case ElementType_AssignmentBlock: {
        std::vector<std::string> items;
        for (const auto& [symbol, value] : static_cast<const scf::AssignmentBlock&>(node).assignments()) {
            std::ostringstream item;
            item << *symbol << ":=" << *value;
            items.push_back(item.str());
        }
        // Sorted as text, so the picture does not depend on the order in which the assignments are
        // iterated.
        std::sort(items.begin(), items.end());
        out << "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            out << (i ? " " : "") << items[i];
        }
        out << "]";
        break;
    }
    case ElementType_Sequence:
        out << "seq";
        children(static_cast<const scf::Sequence&>(node));
        break;
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        out << "if<";
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            // A branch is a pair of body and condition; the condition is printed first, followed
            // by a colon and the body in parentheses.
            out << (i ? "; " : "") << *if_else.at(i).second << ":";
            children(if_else.at(i).first);
        }
        out << ">";
        break;
    }
    case ElementType_While:
        out << "while";
        children(static_cast<const scf::While&>(node).root());
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce: {
        // The three loop kinds share one base class, so one cast serves them all. Bound, start and
        // update are not printed: two trees that differ only there have the same picture, and a
        // test about them needs checks of its own.
        const auto& loop = static_cast<const scf::StructuredLoop&>(node);
        out << (node.element_type() == ElementType_For   ? "for "
                : node.element_type() == ElementType_Map ? "map "
                                                         : "reduce ")
            << *loop.indvar();
        children(loop.root());
        break;
    }
    case ElementType_Return:
        out << "ret";
        break;
    case ElementType_Break:
        out << "break";
        break;
    case ElementType_Continue:
        out << "continue";
        break;
    default:
        // A node of another kind prints as a question mark and its children are not visited, so a
        // change below it would not show in the picture.
        out << "?";
    }
    return out.str();
}

}  // namespace krel::testing
