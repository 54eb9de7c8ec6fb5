// Reading JSON texts that come from outside the process: the answers of the optimisation service and the
// client's configuration file. The library's own value copies, comparisons, dumps (and the IR reader and
// the replayer after them) recurse once per nesting level, so a text nested a hundred thousand levels deep
// would exhaust the stack long after it parsed. The depth is therefore bounded while the text is parsed,
// once, and a deeper text is a failure that says where it is; nothing is built past the bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace krel::passes::rpc {

// The deepest nesting of arrays and objects a text may have: far more than any program document or
// transformation sequence of the service needs, and few enough frames for any thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;
// The values built of a text take at most this many times its bytes, plus the slack, by the reader's
// estimate (a value, a member, a string's bytes): a reply of many empty arrays cannot ask for gigabytes.
// Documents the service writes build about five times their bytes.
inline constexpr std::size_t kJsonMemoryFactor = 24;
inline constexpr std::size_t kJsonMemorySlack = 1 << 16;

// Why a text was not read, and where: line and column count from 1, the column in bytes.
struct JsonTextFailure {
    std::size_t line = 1;
    std::size_t column = 1;
    bool too_deep = false;
    // Building the value would pass kJsonMemoryFactor times the text's bytes.
    bool too_large = false;
    // A text of the value (a string or a member name, as read) that the caller's check refused; the read
    // stopped there.
    bool refused_text = false;
    // The JSON library's message for a text that is not JSON; it quotes the text near the fault. Empty
    // when the text is nested too deeply or a text was refused.
    std::string library_message;

    // "not valid JSON at line 2, column 7" or "nested deeper than 512 levels at line 1, column 513": no
    // byte of the text, which may hold a credential.
    std::string textless() const;
    // The library's message, or the textless one when the text is nested too deeply or a text was
    // refused ("a text of the value was refused").
    std::string message() const;
};

// One JSON value from the start of the text, nested at most kMaxJsonDepth levels. Whole: nothing but white
// space may follow the value (a NUL byte is no white space); otherwise what follows it is not read. When
// given, `refuses` sees every string and member name as it is read (escapes undone) and stops the read
// at the first it refuses: a check of every text costs no second pass over the value. When given,
// `kept_members` names the members of a top-level object the caller reads: the values of the others are
// read (their texts checked) but not built, and the result lacks them.
std::variant<nlohmann::json, JsonTextFailure>
read_bounded_json(std::string_view text, bool whole,
                  const std::function<bool(std::string_view)>& refuses = nullptr,
                  const std::vector<std::string_view>* kept_members = nullptr);

}  // namespace krel::passes::rpc
