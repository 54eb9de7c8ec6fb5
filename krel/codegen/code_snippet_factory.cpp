/*
 * Collects what dispatchers need outside the entry function's body and settles which library owns
 * each global name. Requiring a library records it in dependencies_ and enters its ids in
 * claimed_ids_; a clash there either marks one of the two as yielded or throws. The include list
 * is derived from those records on demand, so it is final only after the last library has been
 * required.
 */
#include "krel/codegen/code_snippet_factory.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "krel/ir/traced_exception.h"

namespace krel::codegen {

CodeSnippet::CodeSnippet(std::string extension, bool is_as_file, std::string name)
    : stream_(0, false), extension_(std::move(extension)), is_as_file_(is_as_file), name_(std::move(name)) {}

CodeSnippetFactory::CodeSnippetFactory(const std::pair<std::filesystem::path, std::filesystem::path>* paths)
    : output_path_(paths != nullptr ? paths->first : std::filesystem::path(".")),
      header_path_(paths != nullptr ? paths->second : std::filesystem::path()) {}

CodeSnippetFactory::~CodeSnippetFactory() = default;

PrettyPrinter& CodeSnippetFactory::require(const std::string& name, const std::string& extension,
                                           bool as_file) {
    // A repeated request must agree on the extension: asking for a name as "c" after it was made
    // as "cpp" throws instead of mixing two languages in one stream.
    if (const auto it = snippets_.find(name); it != snippets_.end()) {
        if (it->second.extension() != extension) {
            throw Traced<std::runtime_error>("Code snippet " + name + " already exists with '." +
                                             it->second.extension() + "', but was required with '." +
                                             extension + "'");
        }
        return it->second.stream();
    }
    // Built in place because a CodeSnippet can be neither copied nor moved. The map keeps each
    // element at its address when it rehashes, which is what keeps earlier returned streams valid.
    const auto [it, inserted] = snippets_.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                                                  std::forward_as_tuple(extension, as_file, name));
    return it->second.stream();
}

CodeSnippetFactory::Snippets::const_iterator CodeSnippetFactory::find(const std::string& name) const {
    return snippets_.find(name);
}

void CodeSnippetFactory::add_setup(const std::string& line) {
    setup_.insert(line);
}
void CodeSnippetFactory::add_teardown(const std::string& line) {
    teardown_.insert(line);
}
void CodeSnippetFactory::add_global(const std::string& line) {
    globals_.insert(line);
}

bool CodeSnippetFactory::require_dependency(const LibDependency* dependency) {
    const auto it = dependencies_.find(dependency);
    if (it == dependencies_.end()) {
        // The entry has to exist before the ids are claimed, since mark_yielded looks the library
        // up and would otherwise lose the fact that the newcomer gave way.
        dependencies_.emplace(dependency, DependencyState{true, false});
        require_no_conflicts(dependency);
        return true;
    }
    if (it->second.required) {
        return false;
    }
    // A library that was merely available has claimed no ids so far and does so now. Claiming adds
    // nothing to dependencies_, so the iterator stays valid for the next line.
    require_no_conflicts(dependency);
    it->second.required = true;
    return true;
}

void CodeSnippetFactory::require_no_conflicts(const LibDependency* dependency) {
    for (const std::string_view id : dependency->globally_unique_ids()) {
        // One lookup both claims a free id and finds the holder of a taken one, as try_emplace
        // leaves an existing entry unchanged.
        const auto [it, claimed] = claimed_ids_.try_emplace(std::string(id), dependency);
        if (claimed) {
            continue;
        }
        // Say A, which can yield, holds an id and B, which cannot, asks for it: A is marked and
        // the claim passes to B. If C, which cannot yield either, then asks for the same id,
        // neither branch applies and the call throws, naming B.
        const LibDependency* holder = it->second;
        if (holder != dependency && dependency->can_yield_ids()) {
            mark_yielded(dependency);
        } else if (holder != dependency && holder->can_yield_ids()) {
            mark_yielded(holder);
            it->second = dependency;
        } else {
            throw Traced<std::runtime_error>("Cannot add '" + std::string(dependency->name()) +
                                             "', conflicting globally unique id '" + std::string(id) +
                                             "' with '" + std::string(it->second->name()) + "'");
        }
    }
}

// The flag covers the whole library, not a single id: losing one id switches all its headers to
// the yielding list. A library that is not recorded is ignored.
void CodeSnippetFactory::mark_yielded(const LibDependency* dependency) {
    if (const auto it = dependencies_.find(dependency); it != dependencies_.end()) {
        it->second.yielded = true;
    }
}

std::optional<std::pair<std::string, const LibDependency*>>
CodeSnippetFactory::check_for_conflicts(const LibDependency* dependency) const {
    // Looks at claims alone and not at who can yield, so an id reported here may still be accepted
    // by require_no_conflicts. A library that is already required finds its own claims.
    for (const std::string_view id : dependency->globally_unique_ids()) {
        if (const auto it = claimed_ids_.find(std::string(id)); it != claimed_ids_.end()) {
            return std::make_pair(it->first, it->second);
        }
    }
    return std::nullopt;
}

// Has no effect on a library already recorded, so its required and yielded flags survive. No ids
// are claimed until the library is required.
void CodeSnippetFactory::add_available_dependency(const LibDependency* dependency) {
    dependencies_.try_emplace(dependency, DependencyState{false, true});
}

bool CodeSnippetFactory::is_available(const LibDependency* dependency) const {
    return dependencies_.contains(dependency);
}

std::vector<const LibDependency*> CodeSnippetFactory::get_used_lib_dependencies() const {
    std::vector<const LibDependency*> used;
    used.reserve(dependencies_.size());
    for (const auto& [dependency, state] : dependencies_) {
        used.push_back(dependency);
    }
    // The map is keyed by address, so its order can differ between runs; sorting by name keeps the
    // generated include lines stable as long as names are distinct.
    std::sort(used.begin(), used.end(),
              [](const LibDependency* a, const LibDependency* b) { return a->name() < b->name(); });
    return used;
}

void CodeSnippetFactory::enumerate_includes(std::vector<std::string>& includes) const {
    for (const LibDependency* dependency : get_used_lib_dependencies()) {
        if (dependencies_.at(dependency).yielded) {
            dependency->enumerate_yielding_includes(includes);
        } else {
            dependency->enumerate_includes(includes);
        }
    }
}

}  // namespace krel::codegen
