// What the tests of the matrix-product nodes (GEMM, batched GEMM) share: the message of a failure, the
// memlets of a block as sorted lines "source -> destination [index]", and the parts of the nest of one
// product found below its row map.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas::product_testing {

// The message of the exception the call throws, "" when it throws none.
inline std::string exception_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The expression as the printer writes it once parsed, so that expectations may order terms freely.
inline std::string normalized(const std::string& expression) {
    return symcore::str(*symbolic::parse(expression));
}

// A tasklet as its code and the connector ("fma._in1"), a constant as its quoted literal, an access node
// as its container.
inline std::string end_name(const data_flow::DataFlowNode& node, const std::string& connector) {
    if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&node)) {
        switch (tasklet->code()) {
        case data_flow::TaskletCode::assign:
            return "assign." + connector;
        case data_flow::TaskletCode::fp_fma:
            return "fma." + connector;
        case data_flow::TaskletCode::fp_mul:
            return "mul." + connector;
        case data_flow::TaskletCode::fp_add:
            return "add." + connector;
        default:
            return "tasklet." + connector;
        }
    }
    if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
        return "'" + constant->data() + "'";
    }
    return dynamic_cast<const data_flow::AccessNode&>(node).data();
}

inline std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every memlet of the block as "source -> destination [subset]", sorted.
inline std::vector<std::string> memlets_of(const structured_control_flow::Block& block) {
    std::vector<std::string> lines;
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        std::string line =
            end_name(memlet.src(), memlet.src_conn()) + " -> " + end_name(memlet.dst(), memlet.dst_conn());
        if (!memlet.subset().empty()) {
            line += " [" + symcore::str(*memlet.subset().at(0)) + "]";
        }
        lines.push_back(line);
    }
    return sorted(lines);
}

// The nest of one product: the row map holds the column map, which holds the init block, the For over
// the inner index (its body one block) and the store block.
struct ProductNest {
    explicit ProductNest(structured_control_flow::Map& row_map) : rows(&row_map) {
        namespace scf = structured_control_flow;
        EXPECT_EQ(rows->root().size(), 1u);
        cols = &dynamic_cast<scf::Map&>(rows->root().at(0));
        EXPECT_EQ(cols->root().size(), 3u);
        init = &dynamic_cast<scf::Block&>(cols->root().at(0));
        inner = &dynamic_cast<scf::For&>(cols->root().at(1));
        store = &dynamic_cast<scf::Block&>(cols->root().at(2));
        EXPECT_EQ(inner->root().size(), 1u);
        body = &dynamic_cast<scf::Block&>(inner->root().at(0));
    }
    structured_control_flow::Map* rows;
    structured_control_flow::Map* cols;
    structured_control_flow::For* inner;
    structured_control_flow::Block* init;
    structured_control_flow::Block* body;
    structured_control_flow::Block* store;
};

}  // namespace krel::math::blas::product_testing
