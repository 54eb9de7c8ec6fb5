// Small programs of host/device transfers for the tests of the transfer analyses and passes: a function
// f(n, A, B) with the device pointers dA, dB, dC, a fresh host pointer H, the scalar x and the index i,
// and one call per kind of block (a transfer, a malloc, a write or read through a pointer, an escape), plus
// a one-line picture of the tree that names what each block holds, so that a test states a rewrite as text.
// Transfers are the tests' own TestOffloadingNode unless a test installs another node maker.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/offloading_node.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::testing::transfers {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using D = offloading::DataTransferDirection;
using L = offloading::BufferLifecycle;

inline const types::Scalar kIndexType(types::PrimitiveType::Int64);
inline const types::Scalar kRealType(types::PrimitiveType::Double);
inline const types::Pointer kRealPointerType(kRealType);

// Adds a transfer node of (direction, lifecycle, size) to the block.
using NodeMaker = std::function<offloading::DataOffloadingNode&(builder::StructuredKRELBuilder&, scf::Block&,
                                                                D, L, const sym::Expression&)>;

// The memlets of a transfer node the way the offloading adders wire them: the host container into its host
// input, the device container into its device input or out of its device output, where it has them.
inline void wire_transfer(builder::StructuredKRELBuilder& builder, scf::Block& block,
                          offloading::DataOffloadingNode& node, const std::string& host,
                          const std::string& device, const types::IType& host_type,
                          const types::IType& device_type) {
    if (node.host_ptr_input_idx() >= 0) {
        builder.add_memlet(block, builder.add_access(block, host), "void", node, node.host_in_conn(), {},
                           host_type);
    }
    if (node.dev_ptr_input_idx() >= 0) {
        builder.add_memlet(block, builder.add_access(block, device), "void", node, node.dev_in_conn(), {},
                           device_type);
    }
    if (node.dev_ptr_output_idx() >= 0) {
        builder.add_memlet(block, node, node.dev_out_conn(), builder.add_access(block, device), "void", {},
                           device_type);
    }
}

inline offloading::DataOffloadingNode& make_test_node(builder::StructuredKRELBuilder& builder,
                                                      scf::Block& block, D direction, L lifecycle,
                                                      const sym::Expression& size) {
    return builder.add_library_node<TestOffloadingNode>(block, DebugInfo(), direction, lifecycle, size);
}

struct TransferProgram {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Sequence& root = builder.subject().root();
    NodeMaker make_node = make_test_node;
    const types::IType* device_type = &kRealPointerType;

    explicit TransferProgram(const types::IType* device = nullptr) {
        if (device != nullptr) {
            device_type = device;
        }
        builder.add_container("n", kIndexType, true);
        builder.add_container("A", kRealPointerType, true);
        builder.add_container("B", kRealPointerType, true);
        for (const char* name : {"dA", "dB", "dC"}) {
            builder.add_container(name, *device_type);
        }
        builder.add_container("H", kRealPointerType);
        builder.add_container("q", kRealPointerType);
        builder.add_container("x", kRealType);
        builder.add_container("i", kIndexType);
    }

    // The transfer node alone in a new block; `host` and `device` are its containers ("" for none).
    offloading::DataOffloadingNode& transfer(scf::Sequence& parent, D direction, L lifecycle,
                                             const std::string& host, const std::string& device,
                                             const std::string& size = "8*n") {
        return transfer_in(builder.add_block(parent), direction, lifecycle, host, device, size);
    }
    // The same node added to an existing block, with access nodes of its own.
    offloading::DataOffloadingNode& transfer_in(scf::Block& block, D direction, L lifecycle,
                                                const std::string& host, const std::string& device,
                                                const std::string& size = "8*n") {
        offloading::DataOffloadingNode& node =
            make_node(builder, block, direction, lifecycle, sym::parse(size));
        wire_transfer(builder, block, node, host, device, kRealPointerType, *device_type);
        return node;
    }
    offloading::DataOffloadingNode& upload(scf::Sequence& parent, const std::string& host,
                                           const std::string& device, L lifecycle = L::ALLOC) {
        return transfer(parent, D::H2D, lifecycle, host, device);
    }
    offloading::DataOffloadingNode& download(scf::Sequence& parent, const std::string& device,
                                             const std::string& host, L lifecycle = L::FREE) {
        return transfer(parent, D::D2H, lifecycle, host, device);
    }
    offloading::DataOffloadingNode& release(scf::Sequence& parent, const std::string& device) {
        return transfer(parent, D::NONE, L::FREE, "", device);
    }
    offloading::DataOffloadingNode& allocate(scf::Sequence& parent, const std::string& device) {
        return transfer(parent, D::NONE, L::ALLOC, "", device);
    }
    scf::Block& malloc_host(scf::Sequence& parent, const std::string& host) {
        return stdlib::add_malloc_block(builder, parent, host, sym::parse("8*n"), kRealPointerType,
                                        DebugInfo())
            .second;
    }
    // container[0] = x
    scf::Block& write(scf::Sequence& parent, const std::string& container) {
        return add_computation(builder, parent, data_flow::TaskletCode::assign, container, "0", {{"x", ""}});
    }
    // x = container[0]
    scf::Block& read(scf::Sequence& parent, const std::string& container) {
        return add_computation(builder, parent, data_flow::TaskletCode::assign, "x", "", {{container, "0"}});
    }
    // q = &container[0]: the pointer goes where the analysis cannot follow it.
    scf::Block& escape(scf::Sequence& parent, const std::string& container) {
        scf::Block& block = builder.add_block(parent);
        builder.add_reference_memlet(block, builder.add_access(block, container),
                                     builder.add_access(block, "q"), {sym::zero()}, kRealPointerType);
        return block;
    }
    // for (i = 0; i < n; i++)
    scf::Sequence& loop(scf::Sequence& parent) {
        return builder
            .add_for(parent, sym::symbol("i"), sym::Lt(sym::symbol("i"), sym::symbol("n")), sym::zero(),
                     sym::add(sym::symbol("i"), sym::one()))
            .root();
    }
    // while (true): the body runs until a break the test adds.
    scf::Sequence& while_loop(scf::Sequence& parent) { return builder.add_while(parent).root(); }
    // Cases on n < 2 and, when complete, n >= 2.
    scf::IfElse& branch(scf::Sequence& parent, bool complete) {
        scf::IfElse& node = builder.add_if_else(parent);
        builder.add_case(node, sym::Lt(sym::symbol("n"), sym::integer(2)));
        if (complete) {
            builder.add_case(node, sym::Ge(sym::symbol("n"), sym::integer(2)));
        }
        return node;
    }
    static scf::Sequence& arm(scf::IfElse& node, std::size_t k) { return node.at(k).first; }
};

// The IR file's serializers, the test transfer node's among them, for reading such programs back.
inline void register_transfer_serializers() {
    serializer::register_default_serializers();
    serializer::register_library_node_serializer<TestOffloadingNodeSerializer>(kTestOffloadingCode);
}

inline nlohmann::json document(const StructuredKREL& function) {
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr);
}

// "H2D ALLOC" and the like.
inline std::string transfer_kind(const offloading::DataOffloadingNode& node) {
    std::string text = node.is_h2d() ? "H2D" : node.is_d2h() ? "D2H" : "NONE";
    text += node.is_alloc() ? " ALLOC" : node.is_free() ? " FREE" : " NO_CHANGE";
    return text;
}

// "{A,H2D ALLOC,dA}": the access nodes' containers, the transfers' kinds, "Malloc", "*" per tasklet and
// "&s>d" per reference memlet, sorted.
inline std::string block_items(const scf::Block& block) {
    std::multiset<std::string> items;
    for (const auto& node : block.dataflow().nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
            items.insert(access->data());
        } else if (const auto* transfer = dynamic_cast<const offloading::DataOffloadingNode*>(&node)) {
            items.insert(transfer_kind(*transfer));
        } else if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
            items.insert(library->code().value());
        } else {
            items.insert("*");
        }
    }
    for (const auto& memlet : block.dataflow().edges()) {
        if (memlet.type() == data_flow::MemletType::Reference) {
            const auto* src = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
            const auto* dst = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            if (src != nullptr && dst != nullptr) {
                items.insert("&" + src->data() + ">" + dst->data());
            }
        }
    }
    std::string text = "{";
    for (auto it = items.begin(); it != items.end(); ++it) {
        text += (it == items.begin() ? "" : ",") + *it;
    }
    return text + "}";
}

// Blocks as block_items, sequences "(...)", if/else "if[case|case]", loops "for[...]" and "while[...]".
inline std::string tree_items(const scf::ControlFlowNode& node) {
    const auto children = [](const scf::Sequence& sequence) {
        std::string text;
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            text += (k == 0 ? "" : " ") + tree_items(sequence.at(k));
        }
        return text;
    };
    switch (node.element_type()) {
    case ElementType_Block:
        return block_items(static_cast<const scf::Block&>(node));
    case ElementType_Sequence:
        return "(" + children(static_cast<const scf::Sequence&>(node)) + ")";
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        std::string text = "if[";
        for (std::size_t k = 0; k < if_else.size(); ++k) {
            text += (k == 0 ? "" : "|") + children(if_else.at(k).first);
        }
        return text + "]";
    }
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return "for[" + children(static_cast<const scf::StructuredLoop&>(node).root()) + "]";
    case ElementType_While:
        return "while[" + children(static_cast<const scf::While&>(node).root()) + "]";
    default:
        return "?";
    }
}

}  // namespace krel::testing::transfers
