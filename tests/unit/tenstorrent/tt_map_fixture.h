// Maps to offload onto the Tenstorrent device, and what an offload left around them as one line per
// element, so that the transform, expansion and scheduler tests compare layouts as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../transformations/loop_fixture.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"

namespace krel::tenstorrent::testing {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using transformations::testing::cond;
using transformations::testing::e;
using transformations::testing::header;
using transformations::testing::statement;

inline types::Pointer pointer_to(types::PrimitiveType type) {
    return types::Pointer(types::Scalar(type));
}

// A function "f" with the argument N (Int64), the buffers A, B, C (float), I (int32), U (uint32),
// D (double), L (int64) and R (rows of eight floats), scalar arguments named for their type, and the
// Int64 locals i, j, v, w.
class OffloadProgram : public transformations::testing::LoopProgram {
public:
    OffloadProgram() : LoopProgram({"N"}, {"i", "j", "v", "w"}) {
        using P = types::PrimitiveType;
        for (const char* name : {"A", "B", "C"}) {
            builder().add_container(name, pointer_to(P::Float), true);
        }
        builder().add_container("I", pointer_to(P::Int32), true);
        builder().add_container("U", pointer_to(P::UInt32), true);
        builder().add_container("D", pointer_to(P::Double), true);
        builder().add_container("L", pointer_to(P::Int64), true);
        builder().add_container("R", types::Pointer(types::Array(types::Scalar(P::Float), sym::integer(8))),
                                true);
        const std::vector<std::pair<const char*, P>> scalars{
            {"s_bool", P::Bool},   {"s_i8", P::Int8},    {"s_i16", P::Int16}, {"s_i32", P::Int32},
            {"s_f32", P::Float},   {"s_f64", P::Double}, {"s_i64", P::Int64}, {"s_half", P::Half},
            {"s_bf16", P::BFloat}, {"x_i32", P::Int32}};
        for (const auto& [name, type] : scalars) {
            builder().add_container(name, types::Scalar(type), true);
        }
    }

    // for i = 0; i < 1000; i + 1 at the end of the root.
    scf::Map& thousand(const std::string& condition = "i < 1000", const std::string& init = "0",
                       const std::string& update = "i + 1") {
        return add_map("i", init, condition, update);
    }
    // dst[index] = op(sources) in the loop's body.
    scf::Block& put(scf::StructuredLoop& loop, TaskletCode code, const std::string& dst,
                    const std::string& index,
                    const std::vector<std::pair<std::string, std::string>>& sources) {
        return statement(builder(), loop.root(), code, dst, index, sources);
    }
};

// "H2D ALLOC hst=A dev>_tt_A size=4000 page=4096" and the like; "queue 0 tt_device" is checked apart.
inline std::string transfer_text(const TTDataOffloadingNode& node) {
    const auto direction = node.transfer_direction();
    const auto lifecycle = node.buffer_lifecycle();
    std::string text = direction == offloading::DataTransferDirection::H2D   ? "H2D"
                       : direction == offloading::DataTransferDirection::D2H ? "D2H"
                                                                             : "NONE";
    text += lifecycle == offloading::BufferLifecycle::ALLOC  ? " ALLOC"
            : lifecycle == offloading::BufferLifecycle::FREE ? " FREE"
                                                             : " NO_CHANGE";
    const data_flow::DataFlowGraph& graph = node.get_parent();
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        const auto& access = static_cast<const data_flow::AccessNode&>(memlet.src());
        text += (memlet.dst_conn() == "_hst" ? " hst=" : " dev<") + access.data();
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
        text += " dev>" + static_cast<const data_flow::AccessNode&>(memlet.dst()).data();
    }
    text += " size=" + (node.size().is_null() ? std::string("none") : node.size()->__str__());
    text += " page=" + (node.page_size().is_null() ? std::string("none") : node.page_size()->__str__());
    return text;
}

// The transfer nodes of the block, in no particular order (the expansion puts one per block).
inline std::vector<const TTDataOffloadingNode*> transfers(const scf::Block& block) {
    std::vector<const TTDataOffloadingNode*> found;
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (const auto* transfer = dynamic_cast<const TTDataOffloadingNode*>(node)) {
            found.push_back(transfer);
        }
    }
    return found;
}

// One line per child of the sequence: "block: <transfer>; <transfer>" for a block, "map <indvar> <schedule>"
// (with "+blocking" for the property) for a map, the element kind otherwise.
inline std::vector<std::string> layout(const scf::Sequence& sequence) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const scf::ControlFlowNode& child = sequence.at(k);
        if (child.element_type() == ElementType_Block) {
            std::string line = "block:";
            for (const TTDataOffloadingNode* node : transfers(static_cast<const scf::Block&>(child))) {
                line += " " + transfer_text(*node) + ";";
            }
            lines.push_back(line);
        } else if (child.element_type() == ElementType_Map) {
            const auto& map = static_cast<const scf::StructuredLoop&>(child);
            std::string line = "map " + map.indvar()->get_name() + " " + map.schedule_type().value();
            for (const auto& [key, value] : map.schedule_type().properties()) {
                line += " +" + key + "=" + value;
            }
            lines.push_back(line);
        } else {
            lines.push_back("element " + std::to_string(child.element_type()));
        }
    }
    return lines;
}

// The serializers an offloaded program's JSON needs: the default ones and the Tenstorrent transfer node.
class OffloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        serializer::register_default_serializers();
        serializer::register_library_node_serializer<TTDataOffloadingNodeSerializer>(
            LibraryNodeType_Tenstorrent_Offloading);
    }
};

}  // namespace krel::tenstorrent::testing
