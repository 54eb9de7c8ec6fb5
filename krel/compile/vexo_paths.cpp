#include "krel/compile/vexo_paths.h"

#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "krel/ir/traced_exception.h"

namespace vexo::util {

namespace {

using std::filesystem::path;

// Lives in the same shared object as the rest of this file; its address is what the loader is asked about.
void vexo_paths_anchor() {}

std::unique_ptr<DefaultVexoPaths> unrecognised_layout() {
    return std::make_unique<DefaultVexoPaths>(path(), path(), DefaultVexoPaths::NONE);
}

bool is_topmost(const path& p) {
    return !p.has_parent_path() || p.parent_path() == p;
}

// Below ".../python3.N/site-packages/" or ".../python3[.N]/dist-packages/": the nearest ancestor directory
// whose stem is "vexo".
std::unique_ptr<DefaultVexoPaths> python_package_layout(const path& lib) {
    for (path t = lib.parent_path(); !t.empty(); t = t.parent_path()) {
        if (t.stem() == "vexo") {
            return std::make_unique<DefaultVexoPaths>(t, path(), DefaultVexoPaths::PYTHON_PACKAGE);
        }
        if (is_topmost(t)) {
            break;
        }
    }
    // Without a "vexo" directory the walk would end at the root and make "/include" and "/lib" the
    // package's directories.
    return unrecognised_layout();
}

// The source tree a build directory records: the first line of its record, when that is an absolute path
// (so that it cannot be read as a compiler option).
std::optional<path> recorded_source_dir(const path& build) {
    std::error_code error;
    const path record = build / kSourceDirRecord;
    if (!std::filesystem::is_regular_file(record, error)) {
        return std::nullopt;
    }
    std::ifstream in(record);
    std::string line;
    if (!std::getline(in, line) || line.empty() || line.front() != '/') {
        return std::nullopt;
    }
    return path(line);
}

// The nearest ancestor of the module file that records its source tree is the build directory. Nothing
// when none does; a recorded tree that has gone still gives the layout, so that the compilation can say so.
std::unique_ptr<DefaultVexoPaths> recorded_build_tree_layout(const path& lib) {
    for (path t = lib.parent_path(); !t.empty(); t = t.parent_path()) {
        if (std::optional<path> source = recorded_source_dir(t)) {
            return std::make_unique<DefaultVexoPaths>(t, *source, DefaultVexoPaths::BUILD_TREE);
        }
        if (is_topmost(t)) {
            break;
        }
    }
    return nullptr;
}

// The guess for a build directory without a record: the nearest ancestor whose name contains "build",
// with the source tree's krel/ beside it.
std::unique_ptr<DefaultVexoPaths> build_tree_layout(const path& lib) {
    static const std::regex build_stem(".*build.*", std::regex::ECMAScript);
    path build = lib;
    for (;;) {
        build = build.parent_path();
        const std::string stem = build.stem().string();
        if (std::regex_match(stem, build_stem)) {
            break;
        }
        if (build.empty() || build == build.root_path()) {
            return unrecognised_layout();
        }
    }
    const path rel = std::filesystem::relative(lib, build);
    if (rel.empty()) {
        return unrecognised_layout();
    }
    const bool below_vexo = *rel.begin() == "vexo";
    const path probe = below_vexo ? build / ".." / "vexo" / "krel" : build / ".." / "krel";
    if (!std::filesystem::is_directory(std::filesystem::status(probe))) {
        return unrecognised_layout();
    }
    if (below_vexo) {
        return std::make_unique<DefaultVexoPaths>(build / "vexo", build / ".." / "vexo",
                                                  DefaultVexoPaths::BUILD_TREE);
    }
    return std::make_unique<DefaultVexoPaths>(build, build / "..", DefaultVexoPaths::BUILD_TREE);
}

}  // namespace

DefaultVexoPaths::DefaultVexoPaths(path primary_dir, path secondary_dir, VexoRootMode mode)
    : primary_dir_(std::move(primary_dir)), secondary_dir_(std::move(secondary_dir)), mode_(mode) {}

std::unique_ptr<DefaultVexoPaths> DefaultVexoPaths::from_lib_location(const std::optional<path>& lib) {
    if (!lib) {
        return unrecognised_layout();
    }
    const std::string text = lib->native();
    // Debian's interpreter installs into ".../python3/dist-packages/" and ".../python3.N/dist-packages/",
    // others (and virtual environments) into ".../python3.N/site-packages/".
    static const std::regex python_packages(".*/python3(\\.[0-9]+/site|(\\.[0-9]+)?/dist)-packages/.*",
                                            std::regex::ECMAScript);
    static const std::regex build_location(".*/.*build.*/.*", std::regex::ECMAScript);
    if (std::regex_match(text, python_packages)) {
        return python_package_layout(*lib);
    }
    if (std::unique_ptr<DefaultVexoPaths> recorded = recorded_build_tree_layout(*lib)) {
        return recorded;
    }
    if (std::regex_match(text, build_location)) {
        return build_tree_layout(*lib);
    }
    return unrecognised_layout();
}

std::unique_ptr<DefaultVexoPaths> DefaultVexoPaths::from_root(const std::string_view& root) {
    std::string_view text = root;
    if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
        text = text.substr(1, text.size() - 2);
    }
    const std::size_t colon = text.find(':');
    // No colon at all leaves the kind without a location.
    if (text.empty() || colon == 0 || colon == std::string_view::npos) {
        return unrecognised_layout();
    }
    const std::string_view kind = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    if (kind == "CMake") {
        const std::size_t second = rest.find(':');
        // Without the source directory the sources' headers cannot be found.
        if (second == std::string_view::npos) {
            return unrecognised_layout();
        }
        return std::make_unique<DefaultVexoPaths>(path(rest.substr(0, second)), path(rest.substr(second + 1)),
                                                  BUILD_TREE);
    }
    if (kind == "Dist") {
        return std::make_unique<DefaultVexoPaths>(path(rest) / "bin", path(rest), DISTRIBUTION);
    }
    return unrecognised_layout();
}

std::vector<path> DefaultVexoPaths::get_default_include_paths() const {
    switch (mode_) {
    case BUILD_TREE:
        return {secondary_dir_ / "rtl" / "include", secondary_dir_ / "arg-capture-io" / "include"};
    case PYTHON_PACKAGE:
        return {primary_dir_ / "include"};
    case DISTRIBUTION:
        return {secondary_dir_ / "include"};
    default:
        return {};
    }
}

std::vector<path> DefaultVexoPaths::get_default_library_paths() const {
    switch (mode_) {
    case BUILD_TREE:
        return {primary_dir_ / "rtl", primary_dir_ / "arg-capture-io"};
    case PYTHON_PACKAGE:
        return {primary_dir_ / "lib"};
    case DISTRIBUTION:
        return {secondary_dir_ / "lib"};
    default:
        return {};
    }
}

std::optional<path> DefaultVexoPaths::get_builtin_target_plugin_src_path(const std::string& target) const {
    if (mode_ == BUILD_TREE) {
        return secondary_dir_ / "targets" / target;
    }
    return std::nullopt;
}

std::optional<path> DefaultVexoPaths::get_builtin_target_plugin_rt_lib_path(const std::string& target) const {
    switch (mode_) {
    case BUILD_TREE:
        return primary_dir_ / "targets" / target / "rt";
    case PYTHON_PACKAGE:
        return primary_dir_ / "lib";
    case DISTRIBUTION:
        return secondary_dir_ / "lib";
    default:
        return std::nullopt;
    }
}

std::optional<path>
DefaultVexoPaths::get_builtin_target_plugin_rt_include_path(const std::string& target) const {
    switch (mode_) {
    case BUILD_TREE:
        return secondary_dir_ / "targets" / target / "rt" / "include";
    case PYTHON_PACKAGE:
        return primary_dir_ / "include";
    case DISTRIBUTION:
        return secondary_dir_ / "include";
    default:
        return std::nullopt;
    }
}

std::optional<path>
DefaultVexoPaths::get_builtin_target_plugin_rt_libexec_src_path(const std::string& target,
                                                                const std::string& file) const {
    switch (mode_) {
    case BUILD_TREE:
        return secondary_dir_ / "targets" / target / "rt" / "libexec" / "vexo" / target / file;
    case PYTHON_PACKAGE:
        return primary_dir_ / "libexec" / "vexo" / target / file;
    case DISTRIBUTION:
        return secondary_dir_ / "libexec" / "vexo" / target / file;
    default:
        return std::nullopt;
    }
}

void require_runtime_headers(const DefaultVexoPaths& paths) {
    for (const path& dir : paths.get_default_include_paths()) {
        std::error_code error;
        if (std::filesystem::is_directory(dir, error)) {
            continue;
        }
        std::string message = "run-time headers not found under " + dir.string();
        if (paths.mode() == DefaultVexoPaths::BUILD_TREE) {
            message += " (the build directory " + paths.primary_dir().string() + " was configured from " +
                       paths.secondary_dir().string() + "; has that source tree been moved or deleted?)";
        }
        throw krel::Traced<std::runtime_error>(message);
    }
}

std::optional<path> find_lib_location() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vexo_paths_anchor), &info) == 0 || info.dli_fname == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::canonical(path(info.dli_fname));
}

}  // namespace vexo::util
