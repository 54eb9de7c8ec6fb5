/*
 * Registers the headers of generated host code with a snippet factory, through a single shared
 * dependency object.
 */
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"

namespace krel::tenstorrent {

const TenstorrentRuntimeDependency& TenstorrentRuntimeDependency::instance() {
    // A function-local static is built on the first call and keeps one address for the whole
    // program, which the factory's lookup by address relies on.
    static const TenstorrentRuntimeDependency dependency;
    return dependency;
}

std::string_view TenstorrentRuntimeDependency::name() const {
    return "tenstorrent_runtime";
}

void TenstorrentRuntimeDependency::enumerate_includes(std::vector<std::string>& includes) const {
    for (const char* include : {"memory", "vector", "tt-metalium/host_api.hpp", "tt-metalium/work_split.hpp",
                                "tt-metalium/tensor_accessor_args.hpp", "tavio_rtl/global_tenstorrent_init.h",
                                "tracy/Tracy.hpp", "tt-metalium/tt_metal_profiler.hpp"}) {
        includes.emplace_back(include);
    }
}

const std::vector<std::string_view>& TenstorrentRuntimeDependency::globally_unique_ids() const {
    // Static because the caller receives a reference that has to outlive the call.
    static const std::vector<std::string_view> ids{"bfloat16"};
    return ids;
}

void require_tenstorrent_runtime(codegen::CodeSnippetFactory& factory) {
    factory.require_dependency(&TenstorrentRuntimeDependency::instance());
}

}  // namespace krel::tenstorrent
