// Named text metrics of one run of the compiler (target and options, where the program came from, which
// CI job ran it, and whatever the front end adds), appended to a ".properties" file so that runs can be
// told apart and compared afterwards. Only the Python layer uses it; nothing in the compiler reads it.
//
// The file holds entry lines "key=value" and section lines "[name]", each ended by a line feed, in the
// escaping of a properties file, so that a reader of the format reads every key, value and name back as
// it was added: a line feed is written as \n, a carriage return as \r, a backslash as \\; in a key or a
// section name also "=", ":", "#", "!" and the blanks (space, tab, form feed: "\ ", \t, \f) get a
// backslash, and in a value its leading blanks. Every other byte is written as it is.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krel/passes/target_options.h"

namespace vexo::metrics {

class VexoMetrics {
public:
    using Entry = std::pair<std::string, std::string>;
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    // Without a section (empty name) the entry joins the unsectioned ones; otherwise the section of that
    // name, which is made at its first use. Keys may repeat: every entry is kept.
    void add_metric(const std::string& key, const std::string& value, const std::string& section);
    // "target", "category" and "remote_tuning" ("true" or "false") in section "target".
    void add_target_options(const vexo::target::TargetOptions& options);
    // "frontend" in section "source".
    void add_frontend_source_info(const std::string& frontend);
    // "ci_stage", "ci_run_name" and "ci_level" in section "source", from TAVIO_CI_STAGE, TAVIO_CI_RUN_NAME
    // and VEXO_CI, each only when its variable is set.
    void capture_env_vars();

    // Appends every entry, the unsectioned ones first, to output_dir/file_name (the folder is created,
    // an absolute file name stands alone) and returns that path; the collector is left as it was.
    // std::runtime_error when the folder cannot be made, the file cannot be opened, or the lines cannot
    // be written; a failed write leaves the file as long as it was before the call.
    std::string append_to(const std::string& output_dir, const std::string& file_name) const;

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<Section>& sections() const { return sections_; }

    // The text of a key or section name, and of a value, as a line of the file holds it.
    static std::string escape_key(const std::string& key);
    static std::string escape_value(const std::string& value);

private:
    std::vector<Entry> entries_;
    std::vector<Section> sections_;
};

}  // namespace vexo::metrics
