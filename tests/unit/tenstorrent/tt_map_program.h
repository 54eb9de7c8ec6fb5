// The programs of the map-dispatcher tests, built twice from one description: for the device, each case a
// "TENSTORRENT_Dev" map over work units of 1024 around a "TENSTORRENT" map, with its buffers copied in
// before and out after as the Tenstorrent transform leaves them, and for the host, each case one
// sequential map over the host arrays (the reference the device results are compared with).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing {

inline const types::Scalar kInt32(types::PrimitiveType::Int32);
inline const types::Scalar kUInt32(types::PrimitiveType::UInt32);
inline const types::Pointer kInt32Pointer(kInt32);
inline const types::Pointer kUInt32Pointer(kUInt32);

// Builds the cases of one program. Names in a case's body are host names; on the device they become the
// device buffers "_tt_<name>".
class DeviceMapCases {
public:
    // Without transfers the device maps stand alone, for tests of their code alone.
    DeviceMapCases(builder::StructuredKRELBuilder& builder, bool device, bool transfers = true)
        : b_(builder), device_(device), transfers_(transfers) {}

    struct Operand {
        std::string name;
        std::string index;  // empty: a scalar
    };

    // A host array argument and, on the device, its buffer.
    void add_array(const std::string& name, const types::Pointer& type) {
        b_.add_container(name, type, true);
        arrays_.emplace_back(name, &type);
        if (device_) {
            b_.add_container("_tt_" + name, kDeviceBuffer);
        }
    }

    // Writes of these arrays are only allocated before the map, as the offloading expansion leaves a
    // buffer that the map writes whole and reads nowhere first.
    void allocate_only(const std::string& name) { allocated_only_.push_back(name); }

    // One case over `size` elements with the induction variable `indvar`: `reads` are copied in, `writes`
    // in (or only allocated) and back out; `body` fills the element loop's body. Returns the device map
    // (the host map on the host).
    structured_control_flow::Map&
    add_case(const std::string& indvar, const std::string& size, const std::vector<std::string>& reads,
             const std::vector<std::string>& writes,
             const std::function<void(structured_control_flow::Sequence&, const std::string&)>& body,
             bool blocking = false) {
        b_.add_container(indvar, kInt64);
        auto& root = b_.subject().root();
        const symbolic::Symbol i = symbolic::symbol(indvar);
        const symbolic::Expression n = symbolic::parse(size);
        if (!device_) {
            auto& map =
                b_.add_map(root, i, symbolic::Lt(i, n), symbolic::zero(), symbolic::add(i, symbolic::one()),
                           structured_control_flow::ScheduleType_Sequential::create());
            body(map.root(), indvar);
            return map;
        }
        std::vector<std::string> moved = reads;
        moved.insert(moved.end(), writes.begin(), writes.end());
        const std::string bytes = "4*(" + size + ")";
        for (const std::string& name : transfers_ ? moved : std::vector<std::string>{}) {
            const bool copied =
                std::find(allocated_only_.begin(), allocated_only_.end(), name) == allocated_only_.end();
            add_wired(b_, b_.add_block(root),
                      copied ? offloading::DataTransferDirection::H2D
                             : offloading::DataTransferDirection::NONE,
                      offloading::BufferLifecycle::ALLOC, bytes, "4096", name, "_tt_" + name, false,
                      "tt_device", type_of(name));
        }
        const std::string tile = indvar + "_tile";
        b_.add_container(tile, kInt64);
        const symbolic::Symbol t = symbolic::symbol(tile);
        structured_control_flow::ScheduleType schedule = ScheduleType_Tenstorrent_Device::create();
        if (blocking) {
            schedule.set_property("blocking", "true");
        }
        auto& outer = b_.add_map(root, t, symbolic::Lt(t, n), symbolic::zero(),
                                 symbolic::add(t, symbolic::integer(1024)), schedule);
        auto& inner = b_.add_map(outer.root(), i,
                                 symbolic::Lt(i, symbolic::min(symbolic::add(t, symbolic::integer(1024)), n)),
                                 t, symbolic::add(i, symbolic::one()), ScheduleType_Tenstorrent::create());
        body(inner.root(), indvar);
        for (const std::string& name : transfers_ ? writes : std::vector<std::string>{}) {
            add_wired(b_, b_.add_block(root), offloading::DataTransferDirection::D2H,
                      offloading::BufferLifecycle::FREE, bytes, "4096", name, "_tt_" + name, false,
                      "tt_device", type_of(name));
        }
        return outer;
    }

    // dst = code(sources) in a block of its own in `parent`.
    void compute(structured_control_flow::Sequence& parent, data_flow::TaskletCode code, const Operand& dst,
                 const std::vector<Operand>& sources) {
        auto& block = b_.add_block(parent);
        std::vector<std::string> inputs;
        for (std::size_t k = 0; k < sources.size(); ++k) {
            inputs.push_back("in" + std::to_string(k));
        }
        auto& tasklet = b_.add_tasklet(block, code, "out", inputs);
        for (std::size_t k = 0; k < sources.size(); ++k) {
            b_.add_computational_memlet(block, access(block, sources[k].name), tasklet, inputs[k],
                                        subset(sources[k]), memlet_type(sources[k].name));
        }
        b_.add_computational_memlet(block, tasklet, "out", access(block, dst.name), subset(dst),
                                    memlet_type(dst.name));
    }

private:
    bool is_array(const std::string& name) const {
        for (const auto& [array, type] : arrays_) {
            if (array == name) {
                return true;
            }
        }
        return false;
    }
    const types::IType& type_of(const std::string& name) const {
        for (const auto& [array, type] : arrays_) {
            if (array == name) {
                return *type;
            }
        }
        return b_.subject().type(name);
    }
    const types::IType& memlet_type(const std::string& name) const { return type_of(name); }
    data_flow::AccessNode& access(structured_control_flow::Block& block, const std::string& name) {
        return b_.add_access(block, device_ && is_array(name) ? "_tt_" + name : name);
    }
    static std::vector<symbolic::Expression> subset(const Operand& operand) {
        if (operand.index.empty()) {
            return {};
        }
        return {symbolic::parse(operand.index)};
    }

    builder::StructuredKRELBuilder& b_;
    bool device_;
    bool transfers_;
    std::vector<std::pair<std::string, const types::Pointer*>> arrays_;
    std::vector<std::string> allocated_only_;
};

}  // namespace krel::tenstorrent::testing
