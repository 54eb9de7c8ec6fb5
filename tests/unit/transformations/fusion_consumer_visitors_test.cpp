// The two consumer walks of fusion: the distinct read subsets per fused container and the refusals, and
// the redirection of matching reads to registers, including the split of a node read for two candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion_fixture.h"
#include "krel/ir/types/array.h"
#include "krel/transformations/fusion/fusion_consumer_visitors.h"

namespace krel::transformations::testing {
namespace {

namespace lf = passes::loop_fusion;
using data_flow::TaskletCode;

std::vector<std::string> listed(const FusionConsumerSubsetVisitor::UniqueSubsets& subsets,
                                const std::string& name) {
    std::vector<std::string> result;
    for (const auto& subset : subsets.at(name)) {
        std::string text;
        for (const auto& index : subset) {
            text += (text.empty() ? "" : ", ") + index->__str__();
        }
        result.push_back("[" + text + "]");
    }
    return result;
}

// "i, j" as a subset.
std::vector<symbolic::Expression> at(const std::string& text) {
    std::vector<symbolic::Expression> result;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        result.push_back(e(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return result;
}

// dst[dst_at] = code(sources) with subsets of any length, in a block of its own.
void compute(FusionProgram& p, scf::Sequence& body, TaskletCode code, const std::string& dst,
             const std::string& dst_at, const std::vector<std::pair<std::string, std::string>>& sources) {
    auto& block = p.builder().add_block(body);
    auto& tasklet =
        p.builder().add_tasklet(block, code, "out", krel::testing::numbered_inputs(sources.size()));
    for (std::size_t k = 0; k < sources.size(); ++k) {
        p.builder().add_computational_memlet(block, p.builder().add_access(block, sources[k].first), tasklet,
                                             "in" + std::to_string(k), at(sources[k].second));
    }
    p.builder().add_computational_memlet(block, tasklet, "out", p.builder().add_access(block, dst),
                                         at(dst_at));
}

TEST(FusionConsumerSubsetVisitor, ListsDistinctReadsAndRefusesWhatCannotBeRedirected) {
    const std::vector<symbolic::Expression> written{e("i"), e("k")};
    struct Row {
        const char* name;
        std::function<void(FusionProgram&, scf::Sequence&)> build;
        bool rejected;
        std::vector<std::string> subsets;
    };
    using P = FusionProgram;
    const std::vector<Row> rows = {
        {"only a write: an empty entry",
         [](P& p, scf::Sequence& body) {
             compute(p, body, TaskletCode::assign, "G", "i, k", {{"B", "i"}});
         },
         false,
         {}},
        {"the same subset twice, then its transpose",
         [](P& p, scf::Sequence& body) {
             compute(p, body, TaskletCode::fp_add, "C", "i", {{"G", "i, j"}, {"G", "i, j"}});
             auto& branch = p.builder().add_if_else(body);
             compute(p, p.builder().add_case(branch, cond("N < 3")), TaskletCode::assign, "C", "j",
                     {{"G", "j, i"}});
         },
         false,
         {"[i, j]", "[j, i]"}},
        {"a reference memlet",
         [](P& p, scf::Sequence& body) {
             auto& block = p.builder().add_block(body);
             p.builder().add_reference_memlet(block, p.builder().add_access(block, "G"),
                                              p.builder().add_access(block, "D"), {e("i"), e("j")},
                                              types::Pointer(kReal));
         },
         true,
         {}},
        {"one dimension fewer",
         [](P& p, scf::Sequence& body) {
             // The builder's memlet of a read, unchecked, since G[i] is no scalar.
             auto& block = p.builder().add_block(body);
             auto& read = p.builder().add_tasklet(block, TaskletCode::assign, "out", {"in0"});
             p.builder().add_memlet(block, p.builder().add_access(block, "G"), "void", read, "in0", at("i"),
                                    p.function().type("G"));
             p.builder().add_computational_memlet(block, read, "out", p.builder().add_access(block, "C"),
                                                  at("i"));
         },
         true,
         {}},
        {"a node both written and read",
         [](P& p, scf::Sequence& body) {
             auto& block = p.builder().add_block(body);
             auto& a = p.builder().add_access(block, "G");
             auto& in = p.builder().add_tasklet(block, TaskletCode::assign, "out", {"in0"});
             p.builder().add_computational_memlet(block, p.builder().add_access(block, "B"), in, "in0",
                                                  at("i"));
             p.builder().add_computational_memlet(block, in, "out", a, at("i, j"));
             auto& out = p.builder().add_tasklet(block, TaskletCode::assign, "out", {"in0"});
             p.builder().add_computational_memlet(block, a, out, "in0", at("i, j"));
             p.builder().add_computational_memlet(block, out, "out", p.builder().add_access(block, "C"),
                                                  at("i"));
         },
         true,
         {}},
        {"a node without edges",
         [](P& p, scf::Sequence& body) { p.builder().add_access(p.builder().add_block(body), "G"); },
         true,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FusionProgram program;
        program.builder().add_container("G", types::Pointer(types::Array(kReal, e("8"))), true);
        auto& body = program.map("i", "N").root();
        row.build(program, body);
        FusionConsumerSubsetVisitor::WriteSubsets subsets{{"G", &written}};
        FusionConsumerSubsetVisitor visitor(subsets);
        EXPECT_EQ(body.accept(visitor), row.rejected);
        if (!row.rejected) {
            EXPECT_EQ(listed(visitor.unique_subsets_per_container(), "G"), row.subsets);
            EXPECT_EQ(visitor.unique_subsets_per_container().count("B"), 0u);
        }
    }
}

class UpdateVisitor : public ::testing::Test {
protected:
    UpdateVisitor() {
        program.builder().add_container("r0", kReal);
        program.builder().add_container("r1", kReal);
    }

    bool update(scf::Sequence& body, std::size_t begin = 0) {
        FusionConsumerUpdateVisitor visitor(program.builder(), candidates, registers);
        return visitor.dispatch_partial_sequence(body, begin, body.size());
    }

    FusionProgram program;
    std::vector<lf::FusionRegCandidate> candidates{
        {"A", {e("j")}, {}, true}, {"A", {e("j + 1")}, {}, true}, {"B", {e("j")}, {}, false}};
    std::vector<std::string> registers{"r0", "r1", "r2"};
};

TEST_F(UpdateVisitor, ANodeReadForTwoCandidatesIsSplit) {
    auto& body = program.map("j", "N").root();
    auto& block = program.builder().add_block(body);
    auto& a = program.builder().add_access(block, "A");
    krel::testing::add_tasklet_between(program.builder(), block, TaskletCode::fp_add,
                                       program.builder().add_access(block, "C"), "j",
                                       {{&a, "j"}, {&a, "j + 1"}});
    EXPECT_FALSE(update(body));
    EXPECT_EQ(flows(block), (std::vector<std::string>{"r0 -> C[j]", "r1 -> C[j]"}));
    for (const auto& node : block.dataflow().nodes()) {
        const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
        EXPECT_TRUE(access == nullptr || access->data() != "A") << "the old node stays";
    }
    program.function().validate();
}

TEST_F(UpdateVisitor, ANodeReadForOneCandidateKeepsItsIdentity) {
    auto& body = program.map("j", "N").root();
    auto& block = program.builder().add_block(body);
    auto& a = program.builder().add_access(block, "A");
    krel::testing::add_tasklet_between(program.builder(), block, TaskletCode::fp_add,
                                       program.builder().add_access(block, "C"), "j", {{&a, "j"}, {&a, "j"}});
    // B[j] belongs to a candidate without a register, D[j + 2] to none.
    krel::testing::add_tasklet_between(program.builder(), block, TaskletCode::fp_add,
                                       program.builder().add_access(block, "D"), "j",
                                       {{&program.builder().add_access(block, "B"), "j"},
                                        {&program.builder().add_access(block, "A"), "j + 2"}});
    const std::size_t id = a.element_id();
    EXPECT_FALSE(update(body));
    EXPECT_EQ(a.data(), "r0");
    EXPECT_EQ(a.element_id(), id);
    EXPECT_EQ(flows(block),
              (std::vector<std::string>{"A[2 + j] -> D[j]", "B[j] -> D[j]", "r0 -> C[j]", "r0 -> C[j]"}));
}

TEST_F(UpdateVisitor, APartialDispatchLeavesTheFirstChildrenUnvisited) {
    auto& body = program.map("j", "N").root();
    for (int k = 0; k < 3; ++k) {
        program.compute(body, TaskletCode::assign, "C", "j", {{"A", "j"}});
    }
    EXPECT_FALSE(update(body, 2));
    EXPECT_EQ(flows(block_at(body, 0)), (std::vector<std::string>{"A[j] -> C[j]"}));
    EXPECT_EQ(flows(block_at(body, 1)), (std::vector<std::string>{"A[j] -> C[j]"}));
    EXPECT_EQ(flows(block_at(body, 2)), (std::vector<std::string>{"r0 -> C[j]"}));
}

}  // namespace
}  // namespace krel::transformations::testing
