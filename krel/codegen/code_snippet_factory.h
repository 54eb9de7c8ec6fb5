// Everything that the dispatchers of one compilation contribute outside the body of the generated entry
// function: named snippets (kernel files compiled on their own, the "init_once" and "deinit_once" texts,
// markers of what was emitted once), sets of setup, teardown and file-scope lines, and the external
// libraries the code needs, with the check that no two of them define the same global name (unless one
// can be included without it). The compile driver makes one factory per compilation and shares it with the
// generator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/text/pretty_printer.h"

namespace krel::codegen {

// An external library used by generated code; one long-lived object per library, known by its address.
class LibDependency {
public:
    virtual ~LibDependency() = default;
    virtual std::string_view name() const = 0;
    // Appends the headers to include, without angle brackets.
    virtual void enumerate_includes(std::vector<std::string>& includes) const = 0;
    // Names the library defines at global scope, which no second library of a program may define.
    virtual const std::vector<std::string_view>& globally_unique_ids() const = 0;
    // Whether the library can be included without defining its ids, so that a program may also hold
    // another library that claims one of them; false for most.
    virtual bool can_yield_ids() const { return false; }
    // The headers to include in place of enumerate_includes' once the library has yielded; only asked of
    // a library that can yield.
    virtual void enumerate_yielding_includes(std::vector<std::string>& includes) const { (void)includes; }
};

struct DependencyState {
    bool required = false;
    bool available = false;
    // Gave up its ids to another library of the program and is included without them.
    bool yielded = false;
};

class CodeSnippet {
public:
    CodeSnippet(std::string extension, bool is_as_file, std::string name);
    CodeSnippet(const CodeSnippet&) = delete;
    CodeSnippet& operator=(const CodeSnippet&) = delete;

    PrettyPrinter& stream() { return stream_; }
    const PrettyPrinter& stream() const { return stream_; }
    // Without the full stop; empty for markers.
    const std::string& extension() const { return extension_; }
    // Becomes the source file name + "." + extension, compiled on its own.
    bool is_as_file() const { return is_as_file_; }
    const std::string& name() const { return name_; }

private:
    PrettyPrinter stream_;
    std::string extension_;
    bool is_as_file_;
    std::string name_;
};

class CodeSnippetFactory {
public:
    using Snippets = std::unordered_map<std::string, CodeSnippet>;

    // (output folder, header path), copied; null gives the folder "." and an empty header path.
    explicit CodeSnippetFactory(const std::pair<std::filesystem::path, std::filesystem::path>* paths);
    virtual ~CodeSnippetFactory();
    CodeSnippetFactory(const CodeSnippetFactory&) = delete;
    CodeSnippetFactory& operator=(const CodeSnippetFactory&) = delete;

    const std::filesystem::path& output_path() const { return output_path_; }
    const std::filesystem::path& header_path() const { return header_path_; }

    // The stream of the snippet of that name, made on the first call; a later call with the same
    // extension returns the same stream (its file flag is ignored), one with another extension throws
    // std::runtime_error. Streams stay valid while further snippets are made.
    PrettyPrinter& require(const std::string& name, const std::string& extension, bool as_file);
    Snippets::const_iterator find(const std::string& name) const;
    const Snippets& snippets() const { return snippets_; }

    // Each distinct line is kept once; the sets define no order.
    void add_setup(const std::string& line);
    void add_teardown(const std::string& line);
    void add_global(const std::string& line);
    const std::unordered_set<std::string>& setup_snippets() const { return setup_; }
    const std::unordered_set<std::string>& teardown_snippets() const { return teardown_; }
    const std::unordered_set<std::string>& globals_snippets() const { return globals_; }

    // True when this call made the dependency required (claiming its ids); false when it already was.
    bool require_dependency(const LibDependency* dependency);
    // Claims the dependency's ids in their order. An id already claimed goes to the one of the two that
    // does not yield (the dependency yields first when both can); when neither can, std::runtime_error,
    // the ids before it staying claimed.
    void require_no_conflicts(const LibDependency* dependency);
    // The first id already claimed, with its claimer; claims nothing.
    std::optional<std::pair<std::string, const LibDependency*>>
    check_for_conflicts(const LibDependency* dependency) const;
    void add_available_dependency(const LibDependency* dependency);
    // Required or made available.
    bool is_available(const LibDependency* dependency) const;
    // Every required or available dependency, ascending by name.
    std::vector<const LibDependency*> get_used_lib_dependencies() const;
    // Appends the headers of every used dependency in that order, a yielded one's in its yielding form.
    void enumerate_includes(std::vector<std::string>& includes) const;

private:
    void mark_yielded(const LibDependency* dependency);

    Snippets snippets_;
    std::filesystem::path output_path_;
    std::filesystem::path header_path_;
    std::unordered_set<std::string> setup_;
    std::unordered_set<std::string> teardown_;
    std::unordered_set<std::string> globals_;
    std::unordered_map<std::string, const LibDependency*> claimed_ids_;
    std::unordered_map<const LibDependency*, DependencyState> dependencies_;
};

}  // namespace krel::codegen
