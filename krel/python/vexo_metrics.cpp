/*
 * Collects text metrics in memory and appends them to a properties file in one write. The add and
 * capture methods all go through add_metric, which files each entry under no section or under a
 * named one. append_to escapes and joins the entries, and on a failed write tries to put the file
 * back to its earlier state. Collected entries are not cleared, so a second append_to writes them
 * again.
 */
#include "krel/python/vexo_metrics.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "krel/ir/traced_exception.h"

namespace vexo::metrics {

namespace {

namespace fs = std::filesystem;

// Backslash escapes of a properties file for what a reader of the format would not read back as written:
// the bytes that end a line and the backslash everywhere; in a key (or a section name) also what ends
// a key ("=", ":" and the blanks) and what makes a line a comment ("#", "!"); in a value its leading
// blanks, which a reader skips. Every other byte is written as it is.
std::string escaped(const std::string& text, bool key) {
    std::string out;
    out.reserve(text.size());
    bool leading = true;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\f';
        leading = leading && blank;
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += key || leading ? "\\t" : "\t";
            break;
        case '\f':
            out += key || leading ? "\\f" : "\f";
            break;
        case ' ':
        case '=':
        case ':':
        case '#':
        case '!':
            // In a value only a leading space gets here; "=", ":", "#" and "!" stay plain, as the
            // key has already ended.
            if (key || (leading && c == ' ')) {
                out += '\\';
            }
            out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

void write_entries(std::string& text, const std::vector<VexoMetrics::Entry>& entries) {
    for (const auto& [key, value] : entries) {
        text += VexoMetrics::escape_key(key);
        text += '=';
        text += VexoMetrics::escape_value(value);
        text += '\n';
    }
}

// Undoes a failed append as far as it can, so that the next append does not continue a broken line.
void restore_length(const fs::path& file, bool existed, std::uintmax_t length) {
    // Errors are dropped because the caller is about to throw the write error, which must not be
    // replaced.
    std::error_code ignored;
    if (!existed) {
        fs::remove(file, ignored);
    } else if (fs::is_regular_file(file, ignored)) {
        fs::resize_file(file, length, ignored);
    }
}

}  // namespace

std::string VexoMetrics::escape_key(const std::string& key) {
    return escaped(key, true);
}

std::string VexoMetrics::escape_value(const std::string& value) {
    return escaped(value, false);
}

void VexoMetrics::add_metric(const std::string& key, const std::string& value, const std::string& section) {
    if (section.empty()) {
        entries_.emplace_back(key, value);
        return;
    }
    // A linear search over a vector keeps sections in order of first use.
    for (Section& existing : sections_) {
        if (existing.name == section) {
            existing.entries.emplace_back(key, value);
            return;
        }
    }
    // A section is created together with its first entry, so none is ever empty.
    sections_.push_back(Section{section, {{key, value}}});
}

void VexoMetrics::add_target_options(const vexo::target::TargetOptions& options) {
    add_metric("target", options.target, "target");
    add_metric("category", options.category, "target");
    add_metric("remote_tuning", options.remote_tuning ? "true" : "false", "target");
}

void VexoMetrics::add_frontend_source_info(const std::string& frontend) {
    add_metric("frontend", frontend, "source");
}

void VexoMetrics::capture_env_vars() {
    const std::pair<const char*, const char*> variables[] = {
        {"ci_stage", "TAVIO_CI_STAGE"},
        {"ci_run_name", "TAVIO_CI_RUN_NAME"},
        {"ci_level", "VEXO_CI"},
    };
    for (const auto& [key, variable] : variables) {
        // A variable that is set but empty still yields an entry, with an empty value.
        if (const char* value = std::getenv(variable)) {
            add_metric(key, value, "source");
        }
    }
}

std::string VexoMetrics::append_to(const std::string& output_dir, const std::string& file_name) const {
    std::error_code error;
    fs::create_directories(output_dir, error);
    std::error_code ignored;
    // Success is not taken as proof of a directory. If this check itself fails, the path is also
    // reported as not a directory.
    if (!error && !fs::is_directory(output_dir, ignored)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        throw krel::Traced<std::runtime_error>("Failed to create directory '" + output_dir +
                                               "': " + error.message());
    }
    const fs::path file = fs::path(output_dir) / file_name;

    // The text is complete before the file is touched, so an exception while building it leaves
    // the file alone.
    std::string text;
    write_entries(text, entries_);
    for (const Section& section : sections_) {
        text += '[' + escape_key(section.name) + "]\n";
        write_entries(text, section.entries);
    }

    // Must be read before opening: append mode creates a missing file, which would then be cut to
    // length instead of removed.
    const bool existed = fs::exists(file, ignored);
    const std::uintmax_t length =
        existed && fs::is_regular_file(file, ignored) ? fs::file_size(file, ignored) : 0;
    // Binary mode keeps each line end a single line feed on Windows too.
    std::ofstream stream(file, std::ios::out | std::ios::app | std::ios::binary);
    if (!stream.is_open()) {
        throw krel::Traced<std::runtime_error>("Failed to open metrics file for writing: " + file.string());
    }
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk may show only here; hence the check comes after.
    // It also releases the file before it is removed or resized.
    stream.close();
    if (!stream) {
        restore_length(file, existed, length);
        throw krel::Traced<std::runtime_error>("Failed to write metrics file: " + file.string());
    }
    return file.string();
}

}  // namespace vexo::metrics
