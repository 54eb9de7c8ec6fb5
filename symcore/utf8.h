// A helper for messages that quote input text: they must stay valid UTF-8 whatever bytes came in, so
// well-formed characters are kept whole and everything else is escaped byte by byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace symcore {

// The length of the well-formed UTF-8 character of two to four bytes that `text` starts with, else 0.
size_t utf8_sequence_length(std::string_view text);

}  // namespace symcore
