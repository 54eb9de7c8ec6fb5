// The target mapping pass: which mappers it asks about which library nodes and in what order, what a claim
// ends, what its result says, and that a mapper's failure passes on.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/passes/target_mapping_pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {
namespace {

namespace scf = structured_control_flow;
using math::blas::DotNode;

// Asks are written "<mapper> <node id>" into a log that the mappers of one case share; a mapper claims
// the nodes whose ids it lists (and marks them with its name) or throws when told to.
class ListingMapper : public plugins::TargetMapper {
public:
    ListingMapper(std::string name, std::vector<std::string>& log, std::vector<std::size_t> claims,
                  bool fails = false)
        : name_(std::move(name)), log_(log), claims_(std::move(claims)), fails_(fails) {}

    bool try_map(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                 data_flow::LibraryNode& node) const override {
        log_.push_back(name_ + " " + std::to_string(node.element_id()));
        if (fails_) {
            throw Traced<std::runtime_error>("mapper " + name_ + " failed");
        }
        for (const std::size_t id : claims_) {
            if (id == node.element_id()) {
                node.implementation_type() = StringEnum(name_);
                return true;
            }
        }
        return false;
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    std::vector<std::size_t> claims_;
    bool fails_;
};

// Four dot nodes in one block, one more in a block inside a map, and an empty block.
struct MappingProgram {
    MappingProgram() {
        builder.add_container("i", types::Scalar(types::PrimitiveType::Int64));
        scf::Block& first = builder.add_block(root);
        for (int k = 0; k < 4; ++k) {
            ids.push_back(add_dot(first));
        }
        auto& map = builder.add_map(root, symbolic::symbol("i"),
                                    symbolic::Lt(symbolic::symbol("i"), symbolic::integer(8)),
                                    symbolic::zero(), symbolic::add(symbolic::symbol("i"), symbolic::one()),
                                    scf::ScheduleType_Sequential::create());
        ids.push_back(add_dot(builder.add_block(map.root())));
        builder.add_block(root);
    }
    std::size_t add_dot(scf::Block& block) {
        return builder
            .add_library_node<DotNode>(block, DebugInfo(), data_flow::ImplementationType_NONE,
                                       math::blas::BLAS_Precision::s, symbolic::symbol("n"))
            .element_id();
    }
    // The implementation type of each node, in id order.
    std::vector<std::string> types() {
        std::vector<std::string> result;
        for (const std::size_t id : ids) {
            result.push_back(dynamic_cast<data_flow::LibraryNode*>(builder.find_element_by_id(id))
                                 ->implementation_type()
                                 .value());
        }
        return result;
    }

    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Sequence& root = builder.subject().root();
    std::vector<std::size_t> ids;
};

TEST(TargetMappingPass, AsksTheMappersInTheirOrderUntilOneClaimsEachNode) {
    struct Case {
        const char* title;
        // Per mapper: the positions (into the program's node list) that it claims.
        std::vector<std::vector<std::size_t>> claims;
        bool result;
        // "<mapper> <position>" per ask, in order.
        std::vector<std::string> asks;
        std::vector<std::string> types;
    };
    const std::vector<Case> cases = {
        {"no mappers", {}, false, {}, {"", "", "", "", ""}},
        {"every mapper declines",
         {{}, {}},
         false,
         {"m0 0", "m1 0", "m0 1", "m1 1", "m0 2", "m1 2", "m0 3", "m1 3", "m0 4", "m1 4"},
         {"", "", "", "", ""}},
        {"both would claim every node: the second is never asked",
         {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
         true,
         {"m0 0", "m0 1", "m0 2", "m0 3", "m0 4"},
         {"m0", "m0", "m0", "m0", "m0"}},
        {"the second claims what the first declines",
         {{1}, {0, 1, 3}},
         true,
         {"m0 0", "m1 0", "m0 1", "m0 2", "m1 2", "m0 3", "m1 3", "m0 4", "m1 4"},
         {"m1", "m0", "", "m1", ""}},
        {"one claim, in the nested block, makes the result true",
         {{4}},
         true,
         {"m0 0", "m0 1", "m0 2", "m0 3", "m0 4"},
         {"", "", "", "", "m0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        MappingProgram p;
        std::vector<std::string> log;
        TargetMappers mappers;
        for (std::size_t m = 0; m < c.claims.size(); ++m) {
            std::vector<std::size_t> claimed;
            for (const std::size_t position : c.claims[m]) {
                claimed.push_back(p.ids[position]);
            }
            mappers.push_back(std::make_shared<ListingMapper>("m" + std::to_string(m), log, claimed));
        }
        TargetMappingPass pass(mappers);
        EXPECT_EQ(pass.name(), "TargetMapper");
        EXPECT_EQ(pass.run_pass(p.builder, p.manager), c.result);
        std::vector<std::string> asks;
        for (const std::string& c_ask : c.asks) {
            const std::size_t space = c_ask.find(' ');
            asks.push_back(c_ask.substr(0, space + 1) +
                           std::to_string(p.ids[std::stoul(c_ask.substr(space + 1))]));
        }
        // The nodes of a block in the order they were added, whatever order the graph keeps them in.
        EXPECT_EQ(log, asks);
        EXPECT_EQ(p.types(), c.types);
    }
}

TEST(TargetMappingPass, AProgramWithoutLibraryNodesAsksNothing) {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    builder.add_block(builder.subject().root());
    std::vector<std::string> log;
    TargetMappingPass pass({std::make_shared<ListingMapper>("m0", log, std::vector<std::size_t>{0, 1, 2})});
    EXPECT_FALSE(pass.run_pass(builder, manager));
    EXPECT_TRUE(log.empty());
}

TEST(TargetMappingPass, AMappersFailurePassesOnAndLaterNodesAreNotAsked) {
    MappingProgram p;
    std::vector<std::string> log;
    TargetMappingPass pass({std::make_shared<ListingMapper>("m0", log, std::vector<std::size_t>{}, true)});
    EXPECT_THROW(pass.run_pass(p.builder, p.manager), std::runtime_error);
    EXPECT_EQ(log, std::vector<std::string>{"m0 " + std::to_string(p.ids[0])});
}

}  // namespace
}  // namespace krel::passes
