// The headers that generated Tenstorrent host code needs: the TT-Metalium host interface, the device lookup
// of the run-time library and the profiler's. Every Tenstorrent emitter that writes host code requires it
// before it writes anything. It claims the global name "bfloat16", which the CBLAS header claims too: in a
// program that holds both a CBLAS node and Tenstorrent code the CBLAS dependency yields the name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"

namespace krel::tenstorrent {

class TenstorrentRuntimeDependency : public codegen::LibDependency {
public:
    // The snippet factory knows dependencies by address: always pass this one.
    static const TenstorrentRuntimeDependency& instance();

    // "tenstorrent_runtime".
    std::string_view name() const override;
    // memory, vector, the three TT-Metalium host headers, tavio_rtl/global_tenstorrent_init.h,
    // tracy/Tracy.hpp and tt-metalium/tt_metal_profiler.hpp, in that order.
    void enumerate_includes(std::vector<std::string>& includes) const override;
    // "bfloat16".
    const std::vector<std::string_view>& globally_unique_ids() const override;
};

// Requires the dependency on the factory of the code being generated.
void require_tenstorrent_runtime(codegen::CodeSnippetFactory& factory);

}  // namespace krel::tenstorrent
