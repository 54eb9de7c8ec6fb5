// Where the headers and libraries that generated code is built against lie, for each way the module can be
// installed: an installed Python package, a build directory of the source tree, or an unpacked
// distribution. The layout is recognised from the module's own file or given as a root specification.
// A build directory records its source tree in a file of its own, so that it may lie anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::util {

// The file at the top of a build directory that holds the absolute path of its source tree on one line.
inline constexpr const char* kSourceDirRecord = "vexo_source_dir.txt";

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

    // Classifies the module file's location; NONE when it is absent or not recognised. A site-packages or
    // dist-packages location counts only below a directory named "vexo". Otherwise the nearest ancestor
    // directory holding a source record (kSourceDirRecord) is a build directory of the recorded source
    // tree; without one, a location counts as a build directory only when the source tree's krel/
    // folder is found beside a directory whose name contains "build".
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

// Throws std::runtime_error "run-time headers not found under <folder>" when a folder that the layout
// names for the run-time headers is not there (a build directory whose source tree was moved or deleted),
// so that a compilation fails with that rather than with the compiler's missing-header message.
void require_runtime_headers(const DefaultVexoPaths& paths);

// The canonical path of the shared object (or executable) that holds this code; empty when the loader
// cannot tell. std::filesystem::filesystem_error when the file can no longer be resolved.
std::optional<std::filesystem::path> find_lib_location();

}  // namespace vexo::util
