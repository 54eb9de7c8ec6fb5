// Programs for the users tests, assembled through the builder, and a Users analysis whose graph the tests
// can inspect: the entry and exit of a node, the neighbours of a user, and one-line descriptions of users
// ("R A@access_node", "W i@for[init]") to compare against.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace krel::testing {

namespace scf = krel::structured_control_flow;
namespace df = krel::data_flow;
namespace sym = krel::symbolic;
using krel::analysis::ForUser;
using krel::analysis::Use;
using krel::analysis::User;

class UsersProbe : public krel::analysis::Users {
public:
    using Users::Users;

    User* entry(const scf::ControlFlowNode& node) const { return entries_.at(&node); }
    User* exit(const scf::ControlFlowNode& node) const { return exits_.at(&node); }
    bool has_entry(const scf::ControlFlowNode& node) const { return entries_.count(&node) > 0; }
    bool has_exit(const scf::ControlFlowNode& node) const { return exits_.count(&node) > 0; }
    User* source() const { return source_; }
    User* sink() const { return sink_; }
    std::size_t size() const { return users_.size(); }

    // Neighbours in edge order.
    std::vector<User*> successors(const User& user) const {
        std::vector<User*> result;
        for (const auto& edge : boost::make_iterator_range(boost::out_edges(user.vertex(), graph_))) {
            result.push_back(users_.at(boost::target(edge, graph_)));
        }
        return result;
    }
    std::vector<User*> predecessors(const User& user) const {
        std::vector<User*> result;
        for (const auto& edge : boost::make_iterator_range(boost::in_edges(user.vertex(), graph_))) {
            result.push_back(users_.at(boost::source(edge, graph_)));
        }
        return result;
    }
    // Users without incoming, and without outgoing edges.
    std::vector<User*> without_predecessors() const { return ends(true); }
    std::vector<User*> without_successors() const { return ends(false); }

private:
    std::vector<User*> ends(bool incoming) const {
        std::vector<User*> result;
        for (const auto& [vertex, user] : users_) {
            const std::size_t degree =
                incoming ? boost::in_degree(vertex, graph_) : boost::out_degree(vertex, graph_);
            if (degree == 0) {
                result.push_back(user);
            }
        }
        return result;
    }
};

inline std::string element_kind(const Element* element) {
    return element == nullptr ? "joint" : element_type_to_string(element->element_type());
}

// "<use> <container>@<element kind>[flag]": "-@block" for a structural user.
inline std::string describe(const User* user) {
    if (user == nullptr) {
        return "null";
    }
    static const char* const letters[] = {"-", "R", "W", "V", "M"};
    std::string text = letters[static_cast<int>(user->use())];
    if (!user->container().empty()) {
        text += " " + user->container();
    }
    text += "@" + element_kind(user->element());
    if (const auto* header = dynamic_cast<const ForUser*>(user)) {
        text += header->is_init() ? "[init]" : header->is_condition() ? "[cond]" : "[update]";
    }
    return text;
}

// Sorted descriptions, so that unordered results compare as multisets.
template <class Users> std::vector<std::string> describe_all(const Users& users) {
    std::vector<std::string> result;
    for (const User* user : users) {
        result.push_back(describe(user));
    }
    std::sort(result.begin(), result.end());
    return result;
}

inline std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// One element moved from a container into another through an assign tasklet.
struct Copy {
    scf::Block* block;
    df::AccessNode* src;
    df::Tasklet* tasklet;
    df::AccessNode* dst;
    df::Memlet* in;
    df::Memlet* out;
};

// A function assembled through the builder, with helpers for the shapes the tests need.
class UsersProgram {
public:
    UsersProgram() : builder("f", FunctionType_CPU), function(builder.subject()), root(function.root()) {}

    // An integer symbol.
    void symbol(const std::string& name, bool argument = false) {
        builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), argument);
    }
    void scalar(const std::string& name, bool argument = false) {
        builder.add_container(name, types::Scalar(types::PrimitiveType::Double), argument);
    }
    void array(const std::string& name, bool argument = false) {
        builder.add_container(name, types::Pointer(types::Scalar(types::PrimitiveType::Double)), argument);
    }

    // dst[dst_index] = src[src_index] in `block`.
    Copy copy_into(scf::Block& block, const std::string& dst, std::vector<sym::Expression> dst_index,
                   const std::string& src, std::vector<sym::Expression> src_index) {
        Copy copy{&block, nullptr, nullptr, nullptr, nullptr, nullptr};
        copy.src = &builder.add_access(block, src);
        copy.tasklet = &builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
        copy.dst = &builder.add_access(block, dst);
        copy.in = &builder.add_computational_memlet(block, *copy.src, *copy.tasklet, "_in", src_index);
        copy.out = &builder.add_computational_memlet(block, *copy.tasklet, "_out", *copy.dst, dst_index);
        return copy;
    }
    // The same in a new block at the end of `parent`.
    Copy copy(scf::Sequence& parent, const std::string& dst, std::vector<sym::Expression> dst_index,
              const std::string& src, std::vector<sym::Expression> src_index) {
        return copy_into(builder.add_block(parent), dst, std::move(dst_index), src, std::move(src_index));
    }

    scf::For& loop(scf::Sequence& parent, const std::string& indvar, sym::Expression bound) {
        const sym::Symbol i = sym::symbol(indvar);
        return builder.add_for(parent, i, sym::Lt(i, bound), sym::zero(), sym::add(i, sym::one()));
    }

    // for (i = 0; i < N; i++) { B[i] = A[i] } at the end of the function, with A, B and N arguments.
    std::pair<scf::For*, Copy> copy_loop() {
        array("A", true);
        array("B", true);
        symbol("N", true);
        symbol("i");
        scf::For& made = loop(root, "i", sym::symbol("N"));
        const sym::Expression i = sym::symbol("i");
        return {&made, copy(made.root(), "B", {i}, "A", {i})};
    }

    UsersProbe& users() {
        probe = std::make_unique<UsersProbe>(function);
        probe->run(manager);
        return *probe;
    }

    builder::StructuredKRELBuilder builder;
    StructuredKREL& function;
    scf::Sequence& root;
    analysis::AnalysisManager manager{function};
    std::unique_ptr<UsersProbe> probe;
};

inline sym::Expression s(const std::string& name) {
    return sym::symbol(name);
}

}  // namespace krel::testing
