// Einsum nodes lowered by the "EinsumExpansion" pipeline, compiled with OpenMP, run on real buffers and
// compared with the contraction computed here the way np.einsum defines it: matrix, batched, dot and
// outer products, a trace, a contraction of a 3-d tensor, a three-operand chain (through tmp_
// temporaries), in double and int32. Every output starts with values of its own, which the einsum adds
// to. All cases are nodes of one function, so the compiler runs once; the outermost maps of every other
// nest run "CPU_PARALLEL" on four threads.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "einsum_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/pipeline.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::einsum_testing::end_to_end {
namespace {

// "ij,jk->ik" over the extents of its letters; a scalar result is written to a one-element output.
struct Case {
    std::string equation;
    std::map<char, long> extents;
    PrimitiveType type;
};

const std::vector<Case> kCases = {
    {"ij,jk->ik", {{'i', 3}, {'j', 4}, {'k', 5}}, PrimitiveType::Double},
    {"bij,bjk->bik", {{'b', 2}, {'i', 3}, {'j', 4}, {'k', 2}}, PrimitiveType::Double},
    {"i,i->", {{'i', 7}}, PrimitiveType::Double},
    {"i,j->ij", {{'i', 3}, {'j', 4}}, PrimitiveType::Double},
    {"ii->", {{'i', 5}}, PrimitiveType::Double},
    {"ijk,jl->ikl", {{'i', 2}, {'j', 3}, {'k', 4}, {'l', 3}}, PrimitiveType::Double},
    {"ij,jk,kl->il", {{'i', 3}, {'j', 4}, {'k', 2}, {'l', 3}}, PrimitiveType::Double},
    {"ij,jk->ik", {{'i', 4}, {'j', 3}, {'k', 5}}, PrimitiveType::Int32},
    {"i,i->", {{'i', 6}}, PrimitiveType::Int32},
    {"ij,jk,kl->il", {{'i', 2}, {'j', 3}, {'k', 2}, {'l', 2}}, PrimitiveType::Int32},
};

// One operand or the output: its letters, shape and place in the buffer of its type.
struct Term {
    std::string letters;
    std::vector<long> shape;
    long offset;
};

struct Laid {
    std::vector<Term> inputs;
    Term output;
    std::string dims;  // every letter, in order of first appearance
};

struct Buffers {
    std::vector<double> values[2];  // double, int32

    static int slot(PrimitiveType type) { return type == PrimitiveType::Double ? 0 : 1; }
    long allocate(PrimitiveType type, long count) {
        std::vector<double>& buffer = values[slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = start; k < start + count; ++k) {
            buffer.push_back(type == PrimitiveType::Double
                                 ? static_cast<double>((k * 37) % 17 - 8) * 0.25 + 0.125
                                 : static_cast<double>((k * 7) % 11 - 5));
        }
        return start;
    }
};

Term lay_out(const std::string& letters, const Case& c, Buffers& buffers) {
    Term term{letters, {}, 0};
    long count = 1;
    for (const char letter : letters) {
        term.shape.push_back(c.extents.at(letter));
        count *= c.extents.at(letter);
    }
    if (letters.empty()) {
        term.shape = {1};
    }
    term.offset = buffers.allocate(c.type, count);
    return term;
}

Laid lay_out(const Case& c, Buffers& buffers) {
    Laid laid;
    const std::size_t arrow = c.equation.find("->");
    std::string operands = c.equation.substr(0, arrow) + ",";
    for (std::size_t start = 0, comma; (comma = operands.find(',', start)) != std::string::npos;
         start = comma + 1) {
        laid.inputs.push_back(lay_out(operands.substr(start, comma - start), c, buffers));
    }
    laid.output = lay_out(c.equation.substr(arrow + 2), c, buffers);
    for (const char letter : c.equation) {
        if (std::isalpha(static_cast<unsigned char>(letter)) && laid.dims.find(letter) == std::string::npos) {
            laid.dims += letter;
        }
    }
    return laid;
}

EinsumOperand operand_of(const Term& term, PrimitiveType type) {
    std::vector<std::string> indices;
    for (const char letter : term.letters) {
        indices.emplace_back(1, letter);
    }
    if (term.letters.empty()) {
        indices = {"0"};
    }
    return operand(type == PrimitiveType::Double ? "D" : "I", type, term.shape, indices, term.offset);
}

void add_case(EinsumFunction& f, const Case& c, const Laid& laid) {
    EinsumSpec spec;
    for (const char letter : laid.dims) {
        spec.dims.push_back({std::string(1, letter), "0", std::to_string(c.extents.at(letter))});
    }
    for (const Term& term : laid.inputs) {
        spec.operands.push_back(operand_of(term, c.type));
    }
    spec.output = operand_of(laid.output, c.type);
    spec.unique_indvars = true;
    add_einsum_block(f.builder, f.root(), spec);
}

long element_of(const Term& term, const std::map<char, long>& point) {
    long index = 0;
    for (std::size_t d = 0; d < term.letters.size(); ++d) {
        index = index * term.shape[d] + point.at(term.letters[d]);
    }
    return term.offset + index;
}

// out[...] += product of the operands at every point of the space, as np.einsum with out= adds.
void reference(const Case& c, const Laid& laid, std::vector<double>& buffer) {
    std::map<char, long> point;
    for (const char letter : laid.dims) {
        point[letter] = 0;
    }
    for (;;) {
        double product = 1.0;
        for (const Term& term : laid.inputs) {
            product *= buffer[element_of(term, point)];
        }
        buffer[element_of(laid.output, point)] += product;
        std::size_t d = laid.dims.size();
        while (d > 0 && ++point[laid.dims[d - 1]] == c.extents.at(laid.dims[d - 1])) {
            point[laid.dims[--d]] = 0;
        }
        if (d == 0) {
            return;
        }
    }
}

using Entry = void(double*, float*, std::int32_t*, std::int64_t);

TEST(EinsumEndToEnd, LoweredContractionsComputeWhatEinsumComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Buffers buffers;
    std::vector<Laid> laid;
    EinsumFunction f;
    for (const Case& c : kCases) {
        laid.push_back(lay_out(c, buffers));
        add_case(f, c, laid.back());
    }
    f.function().validate();
    analysis::AnalysisManager manager(f.function());
    passes::Pipeline pipeline("EinsumExpansion");
    pipeline.add_pass<passes::VisitorPass<passes::EinsumExpansion>>();
    ASSERT_TRUE(pipeline.run(f.builder, manager));
    krel::testing::expand_for_codegen(f.builder);
    const std::size_t threaded = krel::testing::schedule_outermost_maps(
        f.builder, f.root(),
        structured_control_flow::ScheduleType("CPU_PARALLEL",
                                              structured_control_flow::ScheduleTypeCategory_Parallelizer),
        /*every=*/2);
    EXPECT_GE(threaded, 3u);
    f.function().validate();

    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    auto library = tensor_testing::build_tensor_library(f.function(), dir.path());
    auto* entry = library->entry<Entry>("e");
    ASSERT_NE(entry, nullptr);

    std::vector<double> doubles = buffers.values[0];
    std::vector<std::int32_t> ints(buffers.values[1].begin(), buffers.values[1].end());
    float unused = 0.0f;
    entry(doubles.data(), &unused, ints.data(), 0);

    std::vector<double> expected[2] = {buffers.values[0], buffers.values[1]};
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        reference(kCases[k], laid[k], expected[Buffers::slot(kCases[k].type)]);
    }
    for (std::size_t k = 0; k < doubles.size(); ++k) {
        EXPECT_NEAR(doubles[k], expected[0][k], 1e-12 * std::fmax(1.0, std::fabs(expected[0][k])))
            << "D[" << k << "]";
    }
    for (std::size_t k = 0; k < ints.size(); ++k) {
        EXPECT_EQ(ints[k], static_cast<std::int32_t>(expected[1][k])) << "I[" << k << "]";
    }
}

}  // namespace
}  // namespace krel::math::tensor::einsum_testing::end_to_end
