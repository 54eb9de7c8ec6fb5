// Chains of tensor layers as the front end builds them, for the buffer-reuse tests: per stage j a malloc
// block of the buffer <prefix>b<j>, a block copying its pointer into the output container <prefix>t<j>,
// and the node block (a 3 x 3 convolution with pads 1, a batch norm or a ReLU over 2 x 3 x 4 x 4 doubles,
// reading the previous output or the chain's input). The containers are made on first use; the chain's
// input, the convolution weights w and the statistics bn_var, bn_mean, bn_gamma and bn_beta are the caller's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/testing/library_node_block.h"

namespace krel::testing::chain_fixture {

namespace mt = math::tensor;

inline const types::Scalar kChainReal(types::PrimitiveType::Double);
inline const types::Pointer kChainPointer(kChainReal);

inline std::vector<symbolic::Expression> chain_exprs(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

inline std::shared_ptr<const types::IType> chain_tensor(const std::vector<std::string>& shape) {
    return std::make_shared<types::Tensor>(kChainReal, chain_exprs(shape));
}

struct ChainStages {
    builder::StructuredKRELBuilder& ir;
    structured_control_flow::Sequence& into;
    std::string prefix;

    std::string b(int j) const { return prefix + "b" + std::to_string(j); }
    std::string t(int j) const { return prefix + "t" + std::to_string(j); }

    void malloc_copy(int j, const std::string& size) {
        for (const std::string& name : {b(j), t(j)}) {
            if (!ir.subject().exists(name)) {
                ir.add_container(name, kChainPointer);
            }
        }
        stdlib::add_malloc_block(ir, into, b(j), symbolic::parse(size), kChainPointer, DebugInfo());
        structured_control_flow::Block& copy = ir.add_block(into);
        ir.add_reference_memlet(copy, ir.add_access(copy, b(j)), ir.add_access(copy, t(j)),
                                {symbolic::zero()}, kChainPointer);
    }
    void relu(int j, const std::string& input, const std::string& size = "768") {
        malloc_copy(j, size);
        const auto shape = chain_tensor({"2", "3", "4", "4"});
        add_library_node_block<mt::ReLUNode>(ir, into, {{"Y", t(j), shape}, {"X", input, shape}}, DebugInfo(),
                                             chain_exprs({"2", "3", "4", "4"}), types::PrimitiveType::Void,
                                             data_flow::ImplementationType_NONE);
    }
    // From 3 channels to `outputs`.
    void conv(int j, const std::string& input, const std::string& outputs = "3",
              const std::string& size = "768") {
        malloc_copy(j, size);
        add_library_node_block<mt::ConvNode>(
            ir, into,
            {{"Y", t(j), chain_tensor({"2", outputs, "4", "4"})},
             {"X", input, chain_tensor({"2", "3", "4", "4"})},
             {"W", "w", chain_tensor({outputs, "3", "3", "3"})}},
            DebugInfo(), chain_exprs({"2", "3", "4", "4"}), chain_exprs({"3", "3"}), chain_exprs({"1", "1"}),
            chain_exprs({"1", "1", "1", "1"}), chain_exprs({"1", "1"}), symbolic::parse(outputs),
            symbolic::one(), false, types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
    }
    void bn(int j, const std::string& input, const std::string& size = "768") {
        malloc_copy(j, size);
        const auto shape = chain_tensor({"2", "3", "4", "4"});
        const auto channels = chain_tensor({"3"});
        add_library_node_block<mt::BatchNormNode>(
            ir, into,
            {{"Batch", input, shape},
             {"Var", "bn_var", channels},
             {"E", "bn_mean", channels},
             {"Gamma", "bn_gamma", channels},
             {"Beta", "bn_beta", channels},
             {"epsilon", "1e-05", shared_type(kChainReal), true},
             {"B_out", t(j), shape}},
            DebugInfo(), mt::TensorLayout(chain_exprs({"2", "3", "4", "4"}), {}, symbolic::zero()),
            types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
    }
    void free(int j) { stdlib::add_free_block(ir, into, b(j), kChainPointer, DebugInfo()); }
    // Frees in reverse order of allocation: the first buffer's free comes last.
    void free_all(int count) {
        for (int j = count - 1; j >= 0; --j) {
            free(j);
        }
    }
    // The layers ('c'onv, 'b'atch norm, 'r'elu) from `input`; with early_free each buffer is freed right
    // after its last reader, otherwise all after the chain. Returns the last output container; with
    // `last_read`, a block reading it is called before the frees that would release it.
    std::string layers(const std::string& kinds, const std::string& input, bool early_free,
                       const std::function<void(const std::string&)>& last_read = nullptr) {
        std::string source = input;
        const int n = static_cast<int>(kinds.size());
        for (int j = 0; j < n; ++j) {
            if (kinds[j] == 'c') {
                conv(j, source);
            } else if (kinds[j] == 'b') {
                bn(j, source);
            } else {
                relu(j, source);
            }
            if (early_free && j > 0) {
                free(j - 1);
            }
            source = t(j);
        }
        if (last_read) {
            last_read(source);
        }
        if (early_free) {
            free(n - 1);
        } else {
            free_all(n);
        }
        return source;
    }
};

}  // namespace krel::testing::chain_fixture
