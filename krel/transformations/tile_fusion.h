// Fuses two tiled maps that follow each other in one sequence, a producer whose tiles write a container
// and a consumer whose tiles read it, possibly at neighbouring elements (a stencil), into one sequential
// loop over the tiles: in each tile the producer's inner map runs over the tile widened by a halo of
// radius() elements on both sides, then the consumer's inner map over the tile. A container the consumer
// overwrites while the producer still reads it (a cyclic container) is read by the producer through a
// current window, refilled each tile from a window prefetched before the consumer writes.
//
// Legality (can_be_applied, tile_fusion_analysis.cpp): both maps perfectly nested parallel nests of two
// or more maps, adjacent in one sequence, with equal inits, strides and conditions (the fused loop runs
// the producer's tiles); no container both write; each shared container written once per iteration and
// read at constant distances below the tile size; every cyclic container, at every radius, read by the
// producer only at constant offsets of its index in one dimension and written by the consumer only at
// constant offsets small enough that no window holds an element the consumer has already overwritten;
// the inner maps' conditions in clause form, each clause one literal, the bounds that are free of the tile
// variable upper bounds of the index (the widened producer is kept inside the iterations its tiles ran);
// inner bodies that do not read the tile variables; no value of the four loop variables read after the
// nests; window element types that can be buffered. Windows, their copies and names are made in name
// order of the containers, so two builds of the same fusion give the same IR.
//
// The description is the shared form with empty parameters, the producer as node "0" and the consumer as
// node "1".
#pragma once

#include <string>
#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class For;
class Map;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

class TileFusion : public Transformation {
public:
    struct TileFusionCandidate {
        std::string container;
        int radius;
    };

    struct CyclicContainerInfo {
        std::string container;
        // The constant offsets c of the producer's reads X[.., i + c, ..] in the tiled dimension.
        int min_offset;
        int max_offset;
        int dim;
        // T + 2 * radius + max_offset - min_offset.
        int extent;
        std::vector<symbolic::Expression> shape;
        std::vector<symbolic::Expression> strides;
        symbolic::Expression offset;
        // extent times the other dimensions of the shape when that is an integer, else -1.
        long total_size;
    };

    TileFusion(structured_control_flow::Map& producer, structured_control_flow::Map& consumer);

    std::string name() const override;
    int radius() const { return radius_; }
    const std::vector<TileFusionCandidate>& candidates() const { return candidates_; }
    const std::vector<CyclicContainerInfo>& cyclic_containers() const { return cyclic_; }

    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // InvalidTransformationException "Transformation TileFusion cannot be applied." unless the last
    // can_be_applied of this object passed (and it was not applied since).
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id0> not found.", "... <id1> not found.",
    // "... <id0> is not a Map.", "... <id1> is not a Map.", in that order.
    static TileFusion from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // The For that stands where the producer stood; InvalidTransformationException "Accessing fused loop
    // before apply." before apply.
    structured_control_flow::For* fused_loop() const;

    // The halo radius of one shared container: the largest distance, in iterations of the inner loops,
    // between the consumer iteration that reads an element and the producer iteration that writes it; -1
    // when it cannot be determined.
    static int compute_radius(const std::vector<symbolic::Expression>& producer_subset,
                              const std::vector<std::vector<symbolic::Expression>>& consumer_subsets,
                              const std::vector<structured_control_flow::StructuredLoop*>& producer_loops,
                              const std::vector<structured_control_flow::StructuredLoop*>& consumer_loops,
                              const symbolic::Assumptions& producer_assumptions,
                              const symbolic::Assumptions& consumer_assumptions);

private:
    // can_be_applied's steps past the structural ones (tile_fusion_analysis.cpp).
    bool analyse_containers(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager);

    structured_control_flow::Map* producer_;
    structured_control_flow::Map* consumer_;
    bool applied_ = false;
    bool tested_ = false;
    structured_control_flow::For* fused_loop_ = nullptr;
    int radius_ = 0;
    std::vector<TileFusionCandidate> candidates_;
    std::vector<CyclicContainerInfo> cyclic_;
    // The producer inner map's bounds that do not use the tile variable (literals of its condition), and
    // its init at the first tile: the widened map and the window copies stay inside them.
    std::vector<symbolic::Condition> kept_bounds_;
    std::vector<symbolic::Expression> upper_bounds_;
    std::vector<bool> upper_inclusive_;
    symbolic::Expression first_index_;
};

}  // namespace krel::transformations
