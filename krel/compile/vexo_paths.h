// Where the headers and libraries that generated code is built against lie, for each way the module can be
// installed: an installed Python package, a build directory of the source tree, or an unpacked
// distribution. The layout is recognised from the module's own file or given as a root specification.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::util {

class VexoPaths {
public:
    virtual ~VexoPaths() = default;
    virtual std::vector<std::filesystem::path> get_default_include_paths() const = 0;
    virtual std::vector<std::filesystem::path> get_default_library_paths() const = 0;
};

class DefaultVexoPaths final : public VexoPaths {
public:
    enum VexoRootMode : std::int32_t {
        NONE = 0,            // not recognised: every getter yields nothing
        BUILD_TREE = 1,      // primary: the build directory, secondary: the source directory
        PYTHON_PACKAGE = 2,  // primary: the package directory (include/, lib/, libexec/)
        DISTRIBUTION = 4,    // primary: the tree's bin/, secondary: its root (include/, lib/, libexec/)
    };

    DefaultVexoPaths(std::filesystem::path primary_dir, std::filesystem::path secondary_dir,
                     VexoRootMode mode);

    // Classifies the module file's location; NONE when it is absent or not recognised. A site-packages
    // location counts only below a directory named "vexo"; a build location only when the source tree's
    // krel/ folder is found beside the build directory.
    static std::unique_ptr<DefaultVexoPaths>
    from_lib_location(const std::optional<std::filesystem::path>& lib);
    // "CMake:<build dir>:<source dir>" or "Dist:<root>", optionally enclosed in one pair of single or
    // double quotes; anything else gives NONE.
    static std::unique_ptr<DefaultVexoPaths> from_root(const std::string_view& root);

    std::vector<std::filesystem::path> get_default_include_paths() const override;
    std::vector<std::filesystem::path> get_default_library_paths() const override;
    // The getters never touch the file system.
    std::optional<std::filesystem::path> get_builtin_target_plugin_src_path(const std::string& target) const;
    std::optional<std::filesystem::path>
    get_builtin_target_plugin_rt_lib_path(const std::string& target) const;
    std::optional<std::filesystem::path>
    get_builtin_target_plugin_rt_include_path(const std::string& target) const;
    std::optional<std::filesystem::path>
    get_builtin_target_plugin_rt_libexec_src_path(const std::string& target, const std::string& file) const;

    const std::filesystem::path& primary_dir() const { return primary_dir_; }
    const std::filesystem::path& secondary_dir() const { return secondary_dir_; }
    VexoRootMode mode() const { return mode_; }

private:
    std::filesystem::path primary_dir_;
    std::filesystem::path secondary_dir_;
    VexoRootMode mode_;
};

// The canonical path of the shared object (or executable) that holds this code; empty when the loader
// cannot tell. std::filesystem::filesystem_error when the file can no longer be resolved.
std::optional<std::filesystem::path> find_lib_location();

}  // namespace vexo::util
