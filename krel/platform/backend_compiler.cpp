#include "krel/platform/backend_compiler.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "krel/ir/traced_exception.h"

namespace vexo::compile {

namespace {

namespace fs = std::filesystem;

// The folders of PATH in order; an empty entry is the working folder, as for the spawn.
std::vector<fs::path> search_folders() {
    const char* value = std::getenv("PATH");
    const std::string_view text =
        value != nullptr ? std::string_view(value) : std::string_view("/bin:/usr/bin");
    std::vector<fs::path> folders;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(':', begin);
        const std::string_view entry = text.substr(begin, end == std::string_view::npos ? end : end - begin);
        folders.emplace_back(entry.empty() ? fs::path(".") : fs::path(entry));
        if (end == std::string_view::npos) {
            return folders;
        }
        begin = end + 1;
    }
}

bool is_executable_file(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error) && access(file.c_str(), X_OK) == 0;
}

bool on_path(const std::vector<fs::path>& folders, const std::string& name) {
    for (const fs::path& folder : folders) {
        if (is_executable_file(folder / name)) {
            return true;
        }
    }
    return false;
}

// N of a name "clang++-N" (N decimal digits, no sign, at most nine of them); nothing for any other name.
std::optional<int> clang_major_version(const std::string& name) {
    constexpr std::string_view prefix = "clang++-";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        name.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    int version = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return std::nullopt;
        }
        version = version * 10 + (name[i] - '0');
    }
    return version;
}

// The "clang++-N" of the largest N on PATH; nothing when there is none.
std::optional<std::string> newest_versioned_clang(const std::vector<fs::path>& folders) {
    std::optional<int> newest;
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::optional<int> version = clang_major_version(name);
            if (version && (!newest || *version > *newest) && is_executable_file(it->path())) {
                newest = version;
            }
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    return "clang++-" + std::to_string(*newest);
}

}  // namespace

std::string backend_compiler() {
    if (const char* value = std::getenv(kBackendCompilerVariable)) {
        return value;
    }
    const std::vector<fs::path> folders = search_folders();
    if (on_path(folders, kDefaultBackendCompiler)) {
        return kDefaultBackendCompiler;
    }
    if (std::optional<std::string> newest = newest_versioned_clang(folders)) {
        return *newest;
    }
    if (on_path(folders, "clang++")) {
        return "clang++";
    }
    throw krel::Traced<std::runtime_error>(std::string("No backend compiler: ") + kBackendCompilerVariable +
                                           " is not set and PATH holds none of " + kDefaultBackendCompiler +
                                           ", clang++-<N> (any N) and clang++; set " +
                                           kBackendCompilerVariable + " to a C++ compiler that can be run");
}

}  // namespace vexo::compile
