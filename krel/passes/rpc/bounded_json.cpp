#include "krel/passes/rpc/bounded_json.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace krel::passes::rpc {

namespace {

using nlohmann::json;

// Line and column of the byte read last, when `read` bytes have been read (one more than the text's size
// at its end). A line feed is the last column of the line it ends.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t read) {
    read = std::clamp<std::size_t>(read, 1, text.size() + 1);
    const std::string_view before = text.substr(0, read - 1);
    const std::size_t line_feed = before.rfind('\n');
    const std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    return {1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')), read - line_start};
}

// The offset of the bracket that opens level kMaxJsonDepth + 1. The parser accepted everything before it,
// so strings and escapes are well formed up to there.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t level = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++level > kMaxJsonDepth) {
                return i;
            }
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return text.size();
}

// Builds the value as the library's own reader does, but refuses to open a level past kMaxJsonDepth: the
// parse then stops, and nothing deeper exists at any time.
class BoundedBuilder {
public:
    BoundedBuilder(json& root, const std::function<bool(std::string_view)>& refuses)
        : root_(root), refuses_(refuses) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        return put(value) != nullptr;
    }
    bool string(json::string_t& value) { return !refused(value) && put(std::move(value)) != nullptr; }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
    bool key(json::string_t& name) {
        if (refused(name)) {
            return false;
        }
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t read, const std::string& /*token*/, const Exception& error) {
        failure_read_ = read;
        library_message_ = error.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool refused_text() const { return refused_text_; }
    std::size_t failure_read() const { return failure_read_; }
    const std::string& library_message() const { return library_message_; }

private:
    bool refused(const json::string_t& text) {
        refused_text_ = refuses_ && refuses_(text);
        return refused_text_;
    }

    json* put(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(json::value_t type) {
        if (open_.size() >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(put(json(type)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    const std::function<bool(std::string_view)>& refuses_;
    // The arrays and objects still open, outermost first. An element of an open array is only ever the
    // last one, so growing the array never moves a value this holds.
    std::vector<json*> open_;
    json* member_ = nullptr;
    bool too_deep_ = false;
    bool refused_text_ = false;
    std::size_t failure_read_ = 0;
    std::string library_message_;
};

}  // namespace

std::string JsonTextFailure::textless() const {
    if (refused_text) {
        return "a text of the value was refused";
    }
    const std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(column);
    return too_deep ? "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels" + where
                    : "not valid JSON" + where;
}

std::string JsonTextFailure::message() const {
    return too_deep || refused_text ? textless() : library_message;
}

std::variant<json, JsonTextFailure> read_bounded_json(std::string_view text, bool whole,
                                                      const std::function<bool(std::string_view)>& refuses) {
    json value;
    BoundedBuilder builder(value, refuses);
    JsonTextFailure failure;
    const bool complete =
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, whole);
    if (builder.refused_text()) {
        failure.refused_text = true;
        return failure;
    }
    if (complete) {
        // The library's reader takes a NUL byte for the end of the text, so `<value>\0<anything>` reads
        // as a whole text. No NUL can be part of a value (inside a string it must be escaped), so the
        // first one, if any, follows the value.
        const std::size_t nul = whole ? text.find('\0') : std::string_view::npos;
        if (nul == std::string_view::npos) {
            return value;
        }
        std::tie(failure.line, failure.column) = line_and_column(text, nul + 1);
        failure.library_message = "parse error at line " + std::to_string(failure.line) + ", column " +
                                  std::to_string(failure.column) + ": a NUL character follows the value";
        return failure;
    }
    const std::size_t read = builder.too_deep() ? too_deep_offset(text) + 1 : builder.failure_read();
    std::tie(failure.line, failure.column) = line_and_column(text, read);
    failure.too_deep = builder.too_deep();
    if (!failure.too_deep) {
        failure.library_message = builder.library_message();
    }
    return failure;
}

}  // namespace krel::passes::rpc
