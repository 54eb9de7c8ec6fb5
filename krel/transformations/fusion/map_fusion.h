// Map fusion: a producer Map and a loop after it in the same sequence (a For, Map or Reduce that reads
// what the producer writes) exchange the shared elements through scalar "_fused_tmp" registers instead of
// memory. Two directions:
// - 1, producer into consumer: the producer's innermost block is copied to the front of the consumer's
//   reading body, once per distinct read subset, its indices rewritten in the consumer's; the copy writes
//   the register the consumer's matching reads then take. The producer stays. With a sequential inner
//   consumer loop that accumulates into the fused container (C[i] = 0; for k: C[i] += ...), the copy goes
//   in front of that loop, writes the container itself and the producer is removed (the hoisted form).
// - 2, consumer into producer: the consumer's reading blocks are copied behind the producer block, which
//   then writes a register and a write-back block stores it; the consumer is removed.
//
// Legality, beyond the shapes the two nests must have:
// - the producer stands before the consumer; between them only blocks that touch no container either
//   loop uses, or (without adjacent_only) one allocation block that touches nothing the producer uses:
//   the caller moves it in front of the producer after apply, since direction 2 runs the consumer's
//   code there;
// - the consumer writes nothing the producer uses except fused containers, and in direction 1 those
//   only where no register is made for them (a read after the consumer's own write would see the
//   register); the copied producer block reads nothing it writes (the copy would compute from the
//   producer's results), and no body of the producer nest holds more than that one block or loop;
// - direction 2: exactly one register candidate, the only container the consumer shares with the
//   producer's writes, read by every child of the consumer's body; every consumer iteration maps to
//   exactly one producer iteration and back, and where the two iteration spaces are not shown equal the
//   copies run under the consumer loops' bounds over the mapped indices;
// - the hoisted form has one candidate whose subsets cover every element the producer writes (the
//   producer is removed);
// - a removed loop nest's induction variables are not read after it;
// - a mapped index uses only the target nest's indices and symbols the receiving nest never writes;
// - a loop variable that both nests bind and use as nothing else is no shared container (each nest's is
//   its own, and the subsets are solved with the copied nest's indices named apart); one that a nest also
//   reads from before it, or writes outside a loop header, is a container like any other.
// A refusal changes nothing. Fused containers are taken by name, so registers, candidates and inserted
// blocks come out the same on every run.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "krel/transformations/fusion/fusion_records.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class Block;
class ControlFlowNode;
class Map;
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

class MapFusion : public Transformation {
public:
    // The Python API and from_json pass true, true, true.
    MapFusion(structured_control_flow::Map& producer, structured_control_flow::StructuredLoop& consumer,
              bool adjacent_only, bool allow_hoisting, bool allow_producer_into_consumer);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // InvalidTransformationException unless the last can_be_applied of this object passed and no apply
    // followed it.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException, tested in this order: "Element with ID <id> not found."
    // for the first, then the second id; "Element with ID <id> is not a Map." for the first element;
    // "Element with ID <id> is not a StructuredLoop." for the second.
    static MapFusion from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // 1 producer into consumer, 2 consumer into producer, as the last can_be_applied chose it (also when
    // it then refused); 0 before the first.
    int last_fusion_direction() const { return direction_; }
    // A block whose graph holds exactly one library node, a MallocNode, and no tasklet.
    static bool is_allocation_block(const structured_control_flow::ControlFlowNode& node);

    bool adjacent_only() const { return adjacent_only_; }
    bool allow_hoisting() const { return allow_hoisting_; }
    bool allow_producer_into_consumer() const { return allow_producer_into_consumer_; }

    // The one block below `loop` that writes `container` (an access node with incoming and no outgoing
    // edges), the sequence holding it and the loops down to it appended to `path`; false for a second
    // write anywhere. Only blocks and loops are searched.
    static bool find_write_location(structured_control_flow::StructuredLoop& loop,
                                    const std::string& container,
                                    std::vector<structured_control_flow::StructuredLoop*>& path,
                                    structured_control_flow::Sequence*& body,
                                    structured_control_flow::Block*& block);
    // The one sequence below `loop` whose blocks read `container`, and the loops down to it; false when
    // reads lie in two sequences.
    static bool find_read_location(structured_control_flow::StructuredLoop& loop,
                                   const std::string& container,
                                   std::vector<structured_control_flow::StructuredLoop*>& path,
                                   structured_control_flow::Sequence*& body);

private:
    using Loops = std::vector<structured_control_flow::StructuredLoop*>;

    // The test steps, in the order can_be_applied runs them; each returns false to refuse.
    bool placed_in_order(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager);
    bool walk_nests(analysis::AnalysisManager& analysis_manager, bool& sequential_consumer);
    bool shared_containers(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager);
    bool locate_producer_block();
    bool locate_consumer_body();
    bool producer_write_subsets(std::map<std::string, passes::loop_fusion::Subset>& subsets) const;
    bool direction_one_is_sound(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager);
    bool direction_two_is_sound(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager);
    bool hoisting_target();
    bool mapped_indices_are_defined(builder::StructuredKRELBuilder& builder);

    // The application of each direction (map_fusion_apply.cpp).
    void apply_producer_into_consumer(builder::StructuredKRELBuilder& builder);
    void apply_consumer_into_producer(builder::StructuredKRELBuilder& builder);

    structured_control_flow::Map& producer_;
    structured_control_flow::StructuredLoop& consumer_;
    bool adjacent_only_;
    bool allow_hoisting_;
    bool allow_producer_into_consumer_;

    // Scratch state of the last can_be_applied; apply consumes it.
    int direction_ = 0;
    bool planned_ = false;
    std::vector<passes::loop_fusion::FusionRegCandidate> candidates_;
    Loops producer_nest_;
    structured_control_flow::Sequence* producer_body_ = nullptr;
    structured_control_flow::Block* producer_block_ = nullptr;
    Loops consumer_nest_;
    structured_control_flow::Sequence* consumer_body_ = nullptr;
    bool hoisted_ = false;
    structured_control_flow::Sequence* hoist_target_ = nullptr;
    // Direction 2: the producer block's write subset of the one candidate, and the guard over the
    // producer's indices under which the copies run (null: the spaces are equal).
    passes::loop_fusion::Subset write_subset_;
    symbolic::Condition guard_;
    // The containers the consumer uses that the producer writes, and those the consumer writes.
    std::set<std::string> fused_;
    std::set<std::string> consumer_outputs_;
};

}  // namespace krel::transformations
