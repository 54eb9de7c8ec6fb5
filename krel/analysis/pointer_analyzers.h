// Two halves of the question "does anything but us hold or replace this pointer?", answered over the user
// walk. The escape analyzer reports the uses that may hand a pointer on (stored through a memlet that
// leaks an address, read as a symbol, returned); the overwrite analyzer the uses that may replace it (a
// memlet or an assignment that writes the container). Neither decides what a report means: each hands it
// to a policy, so an owner analysis can keep a list of blockers while another counts or forwards them.
//
// A policy offers on_escape(container, node, element) for the escape analyzer and on_overwrite(container,
// node, element) for the overwrite analyzer; `node` is the control-flow node of the use and `element`
// what carries it (the memlet, the return, the loop or block that reads a symbol). The used analyzer
// answers the third question, which memory is accessed through a pointer: on_read_via(container, node,
// memlet) and on_write_via(container, node, memlet) for memlets that read or write what it points to.
#pragma once

#include <string>

#include "krel/analysis/base_user_visitor.h"
#include "krel/ir/function.h"
#include "krel/ir/types/type.h"

namespace krel::analysis {

// A name the function declares with a pointer type; symbols that are no container (loop indices of
// other functions, GPU index symbols) never are.
inline bool is_pointer_container(const Function& function, const std::string& name) {
    return function.exists(name) && function.type(name).type_id() == types::TypeID::Pointer;
}

template <class Policy> class PointerEscapeAnalyzer : public virtual BaseUserAnalyzer {
public:
    PointerEscapeAnalyzer(const Function& function, Policy& policy) : function_(function), policy_(policy) {}

    void use_as_symbol_read(const std::string& container,
                            const structured_control_flow::ControlFlowNode* node, const Element* element,
                            SymbolReadLocation, int, symbolic::Expression) override {
        if (is_pointer_container(function_, container)) {
            policy_.on_escape(container, node, element);
        }
    }
    void use_as_symbol_write(const symbolic::Symbol&, const structured_control_flow::ControlFlowNode*,
                             const Element*, SymbolWriteLocation) override {}
    void use_as_src_node(const std::string& container, const data_flow::AccessNode&,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override {
        if (!function_.exists(container)) {
            return;
        }
        if (memlet.is_src_pointed_to_address_leak(function_.type(container)) ||
            memlet.is_src_address_leak()) {
            policy_.on_escape(container, &block, &memlet);
        }
    }
    void use_as_dst_node(const std::string&, const data_flow::AccessNode&, const data_flow::Memlet&,
                         const structured_control_flow::Block&) override {}
    void use_as_return_src(const std::string& container,
                           const structured_control_flow::Return& node) override {
        if (is_pointer_container(function_, container)) {
            policy_.on_escape(container, &node, &node);
        }
    }

protected:
    const Function& function_;
    Policy& policy_;
};

// Not a virtual base: a class that combines both analyzers holds two analyzer sub-objects and is the final
// overrider of both, routing each callback to the halves it wants.
template <class Policy> class PointerOverwriteAnalyzer : public BaseUserAnalyzer {
public:
    PointerOverwriteAnalyzer(const Function& function, Policy& policy)
        : function_(function), policy_(policy) {}

    void use_as_symbol_read(const std::string&, const structured_control_flow::ControlFlowNode*,
                            const Element*, SymbolReadLocation, int, symbolic::Expression) override {}
    void use_as_symbol_write(const symbolic::Symbol& symbol,
                             const structured_control_flow::ControlFlowNode* node, const Element* element,
                             SymbolWriteLocation) override {
        if (is_pointer_container(function_, symbol->get_name())) {
            policy_.on_overwrite(symbol->get_name(), node, element);
        }
    }
    void use_as_src_node(const std::string&, const data_flow::AccessNode&, const data_flow::Memlet&,
                         const structured_control_flow::Block&) override {}
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode&,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override {
        if (memlet.is_dst_write() && is_pointer_container(function_, container)) {
            policy_.on_overwrite(container, &block, &memlet);
        }
    }
    void use_as_return_src(const std::string&, const structured_control_flow::Return&) override {}

protected:
    const Function& function_;
    Policy& policy_;
};

// A virtual base like the escape analyzer's, so that the two combine into one analyzer base; reports
// every container, pointer or not (a memlet through an array reads what it holds just the same).
template <class Policy> class PointerUsedAnalyzer : public virtual BaseUserAnalyzer {
public:
    PointerUsedAnalyzer(const Function& function, Policy& policy) : function_(function), policy_(policy) {}

    void use_as_symbol_read(const std::string&, const structured_control_flow::ControlFlowNode*,
                            const Element*, SymbolReadLocation, int, symbolic::Expression) override {}
    void use_as_symbol_write(const symbolic::Symbol&, const structured_control_flow::ControlFlowNode*,
                             const Element*, SymbolWriteLocation) override {}
    void use_as_src_node(const std::string& container, const data_flow::AccessNode&,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override {
        if (memlet.is_src_pointed_to_read()) {
            policy_.on_read_via(container, &block, &memlet);
        }
    }
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode&,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override {
        if (memlet.is_dst_pointed_to_write()) {
            policy_.on_write_via(container, &block, &memlet);
        }
    }
    void use_as_return_src(const std::string&, const structured_control_flow::Return&) override {}

protected:
    const Function& function_;
    Policy& policy_;
};

}  // namespace krel::analysis
