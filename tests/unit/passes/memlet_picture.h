// A one-line picture of every memlet of a function, block by block in tree order, so that a test of a
// pass that rewrites subsets, containers and base types states what it expects as text. A memlet shows as
// source -> destination, a container with the memlet's subset on the side it belongs to (A[i + 1]), a
// constant by its literal, a tasklet as T and a library node by its code; a reference shows its base type
// after
// "@", a block's memlets are sorted and blocks are separated by " | ".
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::testing {

inline std::string memlet_end(const data_flow::DataFlowNode& node, const data_flow::Memlet& memlet,
                              bool with_subset) {
    if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
        if (access->is_constant() || memlet.subset().empty() || !with_subset) {
            return access->data();
        }
        std::string text = access->data() + "[";
        for (std::size_t k = 0; k < memlet.subset().size(); ++k) {
            text += (k ? ", " : "") + memlet.subset()[k]->__str__();
        }
        return text + "]";
    }
    if (dynamic_cast<const data_flow::Tasklet*>(&node) != nullptr) {
        return "T";
    }
    if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
        return library->code().value();
    }
    return "?";
}

inline void collect_memlet_pictures(const structured_control_flow::ControlFlowNode& node,
                                    std::vector<std::string>& blocks) {
    namespace scf = structured_control_flow;
    if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
        std::vector<std::string> memlets;
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            // The subset belongs to the source when that is a container (a read or a reference).
            const bool from_container = dynamic_cast<const data_flow::AccessNode*>(&memlet.src()) != nullptr;
            std::string text = memlet_end(memlet.src(), memlet, true) + "->" +
                               memlet_end(memlet.dst(), memlet, !from_container);
            if (memlet.type() == data_flow::MemletType::Reference) {
                text += "@" + memlet.base_type().print();
            }
            memlets.push_back(text);
        }
        std::sort(memlets.begin(), memlets.end());
        std::string text;
        for (const std::string& memlet : memlets) {
            text += (text.empty() ? "" : " ") + memlet;
        }
        blocks.push_back(text);
    } else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            collect_memlet_pictures(sequence->at(k), blocks);
        }
    } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < if_else->size(); ++k) {
            collect_memlet_pictures(if_else->at(k).first, blocks);
        }
    } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
        collect_memlet_pictures(loop->root(), blocks);
    } else if (const auto* loop = dynamic_cast<const scf::While*>(&node)) {
        collect_memlet_pictures(loop->root(), blocks);
    }
}

inline std::string memlet_picture(const StructuredKREL& function) {
    std::vector<std::string> blocks;
    collect_memlet_pictures(function.root(), blocks);
    std::string text;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        text += (k ? " | " : "") + blocks[k];
    }
    return text;
}

}  // namespace krel::testing
