#include "krel/remote/bounded_json.h"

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
    BoundedBuilder(json& root, const std::function<bool(std::string_view)>& refuses,
                   const std::vector<std::string_view>* kept_members, std::size_t budget)
        : root_(root), refuses_(refuses), kept_members_(kept_members), budget_(budget) {}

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
        if (skipped_levels_ > 0) {
            return true;
        }
        if (open_.size() == 1 && kept_members_ != nullptr &&
            std::find(kept_members_->begin(), kept_members_->end(), name) == kept_members_->end()) {
            skipping_member_ = true;
            return true;
        }
        if (!charge(member_cost + name.size())) {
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
    bool too_large() const { return too_large_; }
    bool refused_text() const { return refused_text_; }
    std::size_t failure_read() const { return failure_read_; }
    const std::string& library_message() const { return library_message_; }

private:
    bool refused(const json::string_t& text) {
        refused_text_ = refuses_ && refuses_(text);
        return refused_text_;
    }

    // Estimated bytes of one value, of an array's or object's own heap part, of an object member beyond
    // its name, and of a string beyond its bytes.
    static constexpr std::size_t value_cost = 2 * sizeof(json);
    static constexpr std::size_t container_cost = 32;
    static constexpr std::size_t member_cost = 64;
    static constexpr std::size_t string_cost = 32;

    bool charge(std::size_t bytes) {
        if (bytes > budget_) {
            too_large_ = true;
            return false;
        }
        budget_ -= bytes;
        return true;
    }

    // A value of a member nobody reads is looked at (its texts are checked) and dropped: null stands for
    // "not built", without failing the parse.
    bool skipping() {
        if (skipping_member_ && skipped_levels_ == 0) {
            skipping_member_ = false;
            return true;
        }
        return skipped_levels_ > 0;
    }

    json* put(json value) {
        if (skipping()) {
            return &dropped_;
        }
        const std::size_t own = value.is_string() ? string_cost + value.get_ref<const std::string&>().size()
                                : value.is_structured() ? container_cost
                                                        : 0;
        if (!charge(value_cost + own)) {
            return nullptr;
        }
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
        if (open_.size() + skipped_levels_ >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        if (skipped_levels_ > 0 || skipping_member_) {
            skipping_member_ = false;
            ++skipped_levels_;
            return true;
        }
        json* opened = put(json(type));
        if (opened == nullptr) {
            return false;
        }
        open_.push_back(opened);
        return true;
    }

    bool close() {
        if (skipped_levels_ > 0) {
            --skipped_levels_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    json& root_;
    const std::function<bool(std::string_view)>& refuses_;
    // The arrays and objects still open, outermost first. An element of an open array is only ever the
    // last one, so growing the array never moves a value this holds.
    std::vector<json*> open_;
    json* member_ = nullptr;
    const std::vector<std::string_view>* kept_members_;
    // The member being skipped has not begun its value yet; the levels of skipped arrays and objects open.
    bool skipping_member_ = false;
    std::size_t skipped_levels_ = 0;
    json dropped_;
    std::size_t budget_;
    bool too_large_ = false;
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
    if (too_large) {
        return "holds more values than " + std::to_string(kJsonMemoryFactor) +
               " times its size in bytes may build" + where;
    }
    return too_deep ? "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels" + where
                    : "not valid JSON" + where;
}

std::string JsonTextFailure::message() const {
    return too_deep || too_large || refused_text ? textless() : library_message;
}

std::variant<json, JsonTextFailure> read_bounded_json(std::string_view text, bool whole,
                                                      const std::function<bool(std::string_view)>& refuses,
                                                      const std::vector<std::string_view>* kept_members) {
    json value;
    BoundedBuilder builder(value, refuses, kept_members, kJsonMemoryFactor * text.size() + kJsonMemorySlack);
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
    failure.too_large = builder.too_large();
    if (!failure.too_deep && !failure.too_large) {
        failure.library_message = builder.library_message();
    }
    return failure;
}

}  // namespace krel::passes::rpc
