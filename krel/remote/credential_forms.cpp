#include "krel/remote/credential_forms.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace krel::passes::rpc {

namespace {

constexpr std::string_view kValueBlanks = " \t";
// What a wrapped line puts inside an echo. A longer run than kMaxWrapRun separates texts instead.
constexpr std::string_view kWrapSpace = " \t\r\n\f\v";
constexpr std::size_t kMaxWrapRun = 32;
// Readings go through at most this many decodings, of any kinds and the same kind again: an escape
// inside an escape (a percent-encoded token in a JSON string, a gateway's JSON error that quotes an
// upstream's JSON error, an address percent-encoded twice in a login redirect).
constexpr int kMaxDecodings = 3;
// Marks inside an echo are looked through in readings of at most this many decodings.
constexpr std::size_t kMaxMarkedDecodings = 1;
// The longest escape a decoding reads, a named HTML reference ("&DiacriticalGrave;"); none looks further.
constexpr std::size_t kMaxEscapeBytes = 18;
// How far after an escape start or a mark that opens a tag a byte may still be taken into an escape or a
// removed run of some reading: an escape of each decoding, and a tag opened by what the first decodes to.
constexpr std::size_t kEscapeReach = kMaxDecodings * kMaxEscapeBytes + kMaxWrapRun;

std::string_view without_value_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kValueBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kValueBlanks) - first + 1);
}

// The text's bytes read as Latin-1 and written as UTF-8: what a peer that takes the request for Latin-1
// echoes of a byte above 0x7F.
std::string latin1_as_utf8(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            encoded += c;
        } else {
            encoded += static_cast<char>(0xC0 | (byte >> 6));
            encoded += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return encoded;
}

// The value of each cookie of a Cookie header value, of kMinCredentialWord characters or more.
void add_cookie_values(std::string_view header, std::vector<std::string_view>& bases) {
    for (std::size_t at = 0; at <= header.size();) {
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string_view cookie = header.substr(at, end - at);
        if (const std::size_t equals = cookie.find('='); equals != std::string_view::npos) {
            cookie.remove_prefix(equals + 1);
        }
        cookie = without_value_blanks(cookie);
        if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"') {
            cookie = cookie.substr(1, cookie.size() - 2);
        }
        if (cookie.size() >= kMinCredentialWord) {
            bases.push_back(cookie);
        }
        at = end + 1;
    }
}

// The base64 characters (of the alphabet, without padding) that only the bytes of `base` decide when it
// stands `offset` bytes (0 to 2) into a longer encoded text: what an encoded header or JSON document that
// quotes the credential holds of it, wherever the credential falls.
std::string base64_inside(std::string_view base, std::size_t offset, std::string_view alphabet) {
    std::string bytes(offset, '\0');
    bytes.append(base);
    std::string encoded;
    const std::size_t bits = 8 * bytes.size();
    for (std::size_t at = 0; at + 6 <= bits + 6 && at < bits; at += 6) {
        unsigned value = 0;
        for (std::size_t bit = at; bit < at + 6; ++bit) {
            const unsigned byte = bit < bits ? static_cast<unsigned char>(bytes[bit / 8]) : 0;
            value = (value << 1) | ((byte >> (7 - bit % 8)) & 1);
        }
        // Decided by the credential alone: every bit lies within its bytes.
        if (at >= 8 * offset && at + 6 <= bits) {
            encoded += alphabet[value];
        }
    }
    return encoded;
}

// The base64 (standard and URL alphabets, padded alone and as inside a longer text) and hexadecimal
// (lower and upper case) spellings of a form, of kMinCredentialWord characters or more.
void add_encoded_forms(std::string_view base, std::vector<std::string>& forms) {
    static constexpr std::string_view kStandard =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::string_view kUrl =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto add = [&forms](std::string form) {
        if (form.size() >= kMinCredentialWord) {
            forms.push_back(std::move(form));
        }
    };
    for (const std::string_view alphabet : {kStandard, kUrl}) {
        std::string alone = base64_inside(base, 0, alphabet);
        const std::size_t bits = 8 * base.size();
        if (bits % 6 != 0) {
            // The last character, whose low bits are zero, then the padding of the last group.
            unsigned value = 0;
            for (std::size_t bit = bits - bits % 6; bit < bits - bits % 6 + 6; ++bit) {
                const unsigned byte = bit < bits ? static_cast<unsigned char>(base[bit / 8]) : 0;
                value = (value << 1) | ((byte >> (7 - bit % 8)) & 1);
            }
            alone += alphabet[value];
        }
        add(alone + std::string((4 - alone.size() % 4) % 4, '='));
        for (std::size_t offset = 0; offset < 3; ++offset) {
            add(base64_inside(base, offset, alphabet));
        }
    }
    for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
        std::string hex;
        for (const char c : base) {
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 15];
        }
        add(std::move(hex));
    }
}

// What one escape decodes to, and how many bytes of the text it takes; `length` 0 when none starts at
// the byte, and then `literal` bytes from there read as they are spelt. The bytes past `size` are NUL.
struct DecodedEscape {
    std::array<char, 4> bytes{};
    std::size_t size = 0;
    std::size_t length = 0;
    std::size_t literal = 1;
};

DecodedEscape decoded_byte(char byte, std::size_t length) {
    DecodedEscape escape;
    escape.bytes[0] = byte;
    escape.size = 1;
    escape.length = length;
    return escape;
}

// The UTF-8 bytes of a code point; nothing for a surrogate, NUL or a value above U+10FFFF, which no
// reference of a credential spells.
DecodedEscape decoded_code_point(std::uint32_t point, std::size_t length) {
    DecodedEscape escape;
    if (point == 0 || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return escape;
    }
    auto& out = escape.bytes;
    if (point < 0x80) {
        out[0] = static_cast<char>(point);
        escape.size = 1;
    } else if (point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (point >> 6));
        out[1] = static_cast<char>(0x80 | (point & 0x3F));
        escape.size = 2;
    } else if (point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (point >> 12));
        out[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (point & 0x3F));
        escape.size = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (point >> 18));
        out[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (point & 0x3F));
        escape.size = 4;
    }
    escape.length = length;
    return escape;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The value of the four hexadecimal digits at text[at], or -1.
long four_hex_digits(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return -1;
    }
    long value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int digit = hex_digit_value(text[k]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// A JSON string escape at the backslash text[at].
DecodedEscape json_escape_at(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) {
        return {};
    }
    switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
        return decoded_byte(text[at + 1], 2);
    case 'b':
        return decoded_byte('\b', 2);
    case 'f':
        return decoded_byte('\f', 2);
    case 'n':
        return decoded_byte('\n', 2);
    case 'r':
        return decoded_byte('\r', 2);
    case 't':
        return decoded_byte('\t', 2);
    case 'u':
        break;
    default:
        return {};
    }
    const long unit = four_hex_digits(text, at + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 12 <= text.size() && text[at + 6] == '\\' &&
        text[at + 7] == 'u') {
        const long low = four_hex_digits(text, at + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            return decoded_code_point(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 12);
        }
    }
    if (unit == 0) {
        return decoded_byte('\0', 6);
    }
    return unit < 0 ? DecodedEscape{} : decoded_code_point(static_cast<std::uint32_t>(unit), 6);
}

// A percent escape at text[at] ('%', or with plus_blank a '+' for a blank).
DecodedEscape percent_escape_at(std::string_view text, std::size_t at, bool plus_blank) {
    if (text[at] == '+') {
        return plus_blank ? decoded_byte(' ', 1) : DecodedEscape{};
    }
    if (at + 2 < text.size()) {
        const int high = hex_digit_value(text[at + 1]);
        const int low = hex_digit_value(text[at + 2]);
        if (high >= 0 && low >= 0) {
            return decoded_byte(static_cast<char>(high * 16 + low), 3);
        }
    }
    return {};
}

// The named HTML references of the ASCII characters a token may hold that have one, in HTML's spelling.
constexpr std::pair<std::string_view, char> kHtmlNames[] = {
    {"Tab", '\t'},     {"NewLine", '\n'},     {"excl", '!'},   {"quot", '"'},   {"QUOT", '"'},
    {"num", '#'},      {"dollar", '$'},       {"percnt", '%'}, {"amp", '&'},    {"AMP", '&'},
    {"apos", '\''},    {"lpar", '('},         {"rpar", ')'},   {"ast", '*'},    {"midast", '*'},
    {"plus", '+'},     {"comma", ','},        {"period", '.'}, {"sol", '/'},    {"colon", ':'},
    {"semi", ';'},     {"lt", '<'},           {"LT", '<'},     {"equals", '='}, {"gt", '>'},
    {"GT", '>'},       {"quest", '?'},        {"commat", '@'}, {"lsqb", '['},   {"lbrack", '['},
    {"bsol", '\\'},    {"rsqb", ']'},         {"rbrack", ']'}, {"Hat", '^'},    {"lowbar", '_'},
    {"UnderBar", '_'}, {"grave", '`'},        {"lcub", '{'},   {"lbrace", '{'}, {"verbar", '|'},
    {"vert", '|'},     {"VerticalLine", '|'}, {"rcub", '}'},   {"rbrace", '}'}, {"DiacriticalGrave", '`'},
};

constexpr std::pair<std::string_view, std::uint32_t> kHtmlInvisibleNames[] = {
    {"nbsp", 0xA0},  {"NonBreakingSpace", 0xA0}, {"shy", 0xAD}, {"ZeroWidthSpace", 0x200B}, {"zwnj", 0x200C},
    {"zwj", 0x200D}, {"NoBreak", 0x2060},
};

// An HTML character reference at the ampersand text[at]. A numeric one has at most 8 digits (a few
// leading zeros), so that no reference is longer than kMaxEscapeBytes.
DecodedEscape html_reference_at(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hexadecimal = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        i += hexadecimal ? 1 : 0;
        const std::size_t first_digit = i;
        std::uint32_t point = 0;
        for (; i < text.size(); ++i) {
            const int digit = hexadecimal ? hex_digit_value(text[i])
                                          : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (digit < 0) {
                break;
            }
            if (i - first_digit == 8) {
                return {};
            }
            point = point * (hexadecimal ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        if (i == first_digit) {
            return {};
        }
        i += i < text.size() && text[i] == ';' ? 1 : 0;
        return decoded_code_point(point, i - at);
    }
    const std::size_t first = i;
    while (i < text.size() && i - first < 16 &&
           ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) {
        ++i;
    }
    if (i == first || i >= text.size() || text[i] != ';') {
        return {};
    }
    const std::string_view name = text.substr(first, i - first);
    // Told apart by their first letters before their bytes: a page may hold an "&amp;" in every line.
    const auto is = [name](std::string_view known) {
        return known.size() == name.size() && known.front() == name.front() && known == name;
    };
    // The invisible ones a page may put inside a word: read as the marks they are (read_unmarked).
    for (const auto& [known, point] : kHtmlInvisibleNames) {
        if (is(known)) {
            return decoded_code_point(point, i + 1 - at);
        }
    }
    for (const auto& [known, byte] : kHtmlNames) {
        if (is(known)) {
            return decoded_byte(byte, i + 1 - at);
        }
    }
    return {};
}

// Of each byte: kEscapeStart where an escape of JSON, percent-encoding or HTML may start, kPlus for '+',
// kWrap for wrap space.
constexpr unsigned char kEscapeStart = 1;
constexpr unsigned char kPlus = 2;
constexpr unsigned char kWrap = 4;
// Which decoding an escape start begins.
constexpr unsigned char kBackslash = 8;
constexpr unsigned char kPercent = 16;
constexpr unsigned char kAmpersand = 32;
constexpr std::array<unsigned char, 256> kByteRoles = [] {
    std::array<unsigned char, 256> roles{};
    roles['\\'] = kEscapeStart | kBackslash;
    roles['%'] = kEscapeStart | kPercent;
    roles['&'] = kEscapeStart | kAmpersand;
    roles['+'] = kPlus;
    for (const char c : kWrapSpace) {
        roles[static_cast<unsigned char>(c)] = kWrap;
    }
    return roles;
}();

unsigned char role_of(char c) {
    return kByteRoles[static_cast<unsigned char>(c)];
}

// The first byte of wrap space at or after `at`, or the text's size. Every reading is scanned for its
// runs of wrap space, so eight bytes are tested at once for one below '!', which every byte of wrap space
// is; the lowest byte flagged is exact (a borrow only flags bytes above a flagged one).
[[gnu::always_inline]] inline std::size_t next_wrap(std::string_view text, std::size_t at) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHighBits = 0x8080808080808080u;
        while (at + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + at, sizeof word);
            const std::uint64_t below = (word - kOnes * '!') & ~word & kHighBits;
            if (below == 0) {
                at += 8;
                continue;
            }
            at += static_cast<std::size_t>(std::countr_zero(below)) / 8;
            if (role_of(text[at]) == kWrap) {
                return at;
            }
            ++at;
        }
    }
    while (at < text.size() && role_of(text[at]) != kWrap) {
        ++at;
    }
    return at;
}

// The ways a text is read. `unwrap` drops the runs of wrap space and comes last in a chain, if at all;
// the others are decodings, which a chain takes in any order, the same one again included.
// `unmark` drops the runs of marks (read_unmarked) and also ends a chain.
enum class Decoding { json, percent, percent_plus, html, unwrap, unmark };
constexpr Decoding kDecodings[] = {Decoding::json, Decoding::percent, Decoding::percent_plus, Decoding::html};
constexpr std::size_t kDecodingKinds = std::size(kDecodings);

// The bytes of a text where an escape of a decoding may start, asked for in order: each a byte searched
// for alone, and the next of each kept while it lies ahead, so that a decoding with two ('%' and '+')
// reads the text once.
class Triggers {
public:
    Triggers(Decoding decoding, std::string_view text) : text_(text) {
        // Per decoding, in the order of its enumerators; the last two read no escapes.
        static constexpr std::array<std::array<char, 2>, 6> kBytes = {
            {{'\\', '\0'}, {'%', '\0'}, {'%', '+'}, {'&', '\0'}, {'\0', '\0'}, {'\0', '\0'}}};
        bytes_ = kBytes[static_cast<std::size_t>(decoding)];
        for (std::size_t k = 0; k < 2; ++k) {
            ahead_[k] = bytes_[k] != '\0' ? text.find(bytes_[k]) : std::string_view::npos;
        }
    }

    // The first trigger at or after `from`, or npos; `from` never goes back.
    std::size_t next(std::size_t from) {
        std::size_t first = std::string_view::npos;
        for (std::size_t k = 0; k < 2; ++k) {
            if (ahead_[k] != std::string_view::npos && ahead_[k] < from) {
                ahead_[k] = text_.find(bytes_[k], from);
            }
            first = std::min(first, ahead_[k]);
        }
        return first;
    }

private:
    std::string_view text_;
    std::array<char, 2> bytes_{};
    // The next of each byte at or after where it was last looked for, npos when none is left.
    std::array<std::size_t, 2> ahead_{};
};

DecodedEscape escape_at(Decoding decoding, std::string_view text, std::size_t at) {
    switch (decoding) {
    case Decoding::json:
        return json_escape_at(text, at);
    case Decoding::percent:
        return percent_escape_at(text, at, false);
    case Decoding::percent_plus:
        return percent_escape_at(text, at, true);
    case Decoding::html:
        return html_reference_at(text, at);
    case Decoding::unwrap:
    case Decoding::unmark:
        break;
    }
    return {};
}

// How many bytes from its start each decoding reads to tell an escape (escape_at), kMaxEscapeBytes at
// most: a surrogate pair "\uD83D\uDD11", "%2B" (a '+' alone), "&" with 16 letters and ';'.
constexpr std::array<std::size_t, kDecodingKinds> kEscapeLookahead = {12, 3, 3, kMaxEscapeBytes};

// What reading a text through one decoding met: where it looked for an escape, in order, and the roles
// (kByteRoles) of the bytes its escapes decode to.
struct DecodingTrace {
    bool read = false;
    std::vector<std::uint32_t> starts;
    unsigned char decoded_roles = 0;
};

// Whether decoding `first` and then `second` reads the text as the other order does, told by their
// traces on it: no byte either decodes to starts an escape of the other, and no place one looked at
// lies within the bytes the other reads from a place it looked at. Each then decodes the same escapes
// in the other's reading, which holds the bytes they read as the text does, and both orders replace
// both sets of escapes.
bool decodings_commute(Decoding first, const DecodingTrace& a, Decoding second, const DecodingTrace& b) {
    const auto roles = [](Decoding decoding) {
        static constexpr std::array<unsigned char, kDecodingKinds> kStartRoles = {
            kBackslash, kPercent, kPercent | kPlus, kAmpersand};
        return kStartRoles[static_cast<std::size_t>(decoding)];
    };
    if ((a.decoded_roles & roles(second)) != 0 || (b.decoded_roles & roles(first)) != 0) {
        return false;
    }
    const std::size_t reach_a = kEscapeLookahead[static_cast<std::size_t>(first)];
    const std::size_t reach_b = kEscapeLookahead[static_cast<std::size_t>(second)];
    for (std::size_t i = 0, j = 0; i < a.starts.size() && j < b.starts.size();) {
        if (a.starts[i] <= b.starts[j]) {
            if (b.starts[j] - a.starts[i] < reach_a) {
                return false;
            }
            ++i;
        } else {
            if (a.starts[i] - b.starts[j] < reach_b) {
                return false;
            }
            ++j;
        }
    }
    return true;
}

// An escape as a reading holds it: the `size` bytes at `at` of the reading are what the `length` bytes
// at `from` of the text it was read from decode to.
struct ReadEscape {
    std::uint32_t at;
    std::uint32_t size;
    std::uint32_t from;
    std::uint32_t length;
};

// A text as a chain of decodings reads it: its bytes and, when the spans of what it holds are asked for,
// its escapes. Every other byte is one byte of the text it was read from, `source` (the original text
// when null), which lives as long as the reading.
constexpr std::size_t kEscapesReserved = 4096;

struct Reading {
    std::string text;
    std::vector<ReadEscape> escapes;
    const Reading* source = nullptr;
    // The decoding it was read through from its source.
    Decoding way = Decoding::unwrap;

    // Records an escape of a reading of a text of `read_size` bytes. Room for one escape in eight bytes
    // (a page dense with escapes) is made at the first, up to a bound, so that a reading seldom grows
    // its list again.
    [[gnu::always_inline]] void add_escape(const ReadEscape& escape, std::size_t read_size) {
        if (escapes.empty()) [[unlikely]] {
            escapes.reserve(std::min<std::size_t>(read_size / 8, kEscapesReserved));
        }
        escapes.push_back(escape);
    }

    // The bytes of the original text that the bytes [first, last) of the reading are read from.
    std::pair<std::size_t, std::size_t> original(std::size_t first, std::size_t last) const {
        const std::size_t begin = read_from(first).first;
        const std::size_t end = read_from(last - 1).second;
        return source != nullptr ? source->original(begin, end) : std::make_pair(begin, end);
    }

private:
    // The bytes of the source text that byte k of the reading is read from.
    std::pair<std::size_t, std::size_t> read_from(std::size_t k) const {
        const auto after =
            std::upper_bound(escapes.begin(), escapes.end(), k,
                             [](std::size_t at, const ReadEscape& escape) { return at < escape.at; });
        if (after == escapes.begin()) {
            return {k, k + 1};
        }
        const ReadEscape& escape = *std::prev(after);
        if (k < escape.at + escape.size) {
            return {escape.from, escape.from + escape.length};
        }
        const std::size_t from = escape.from + escape.length + (k - escape.at - escape.size);
        return {from, from + 1};
    }
};

// Reads the text through one decoding into `to`: each escape is replaced by what it decodes to, and
// recorded when `spans` asks for it; what the reading met goes to `trace`. Writes nothing and returns
// false when the text holds no escape of the decoding.
bool read_through(Decoding decoding, std::string_view text, Reading& to, bool spans, DecodingTrace& trace) {
    bool changed = false;
    std::size_t spelt = 0;
    std::size_t size = 0;  // of the reading written so far
    Triggers triggers(decoding, text);
    trace.starts.clear();
    trace.decoded_roles = 0;
    for (std::size_t at = triggers.next(0); at != std::string_view::npos;) {
        trace.starts.push_back(static_cast<std::uint32_t>(at));
        const DecodedEscape escape = escape_at(decoding, text, at);
        // The bytes past an escape's size are NUL, which has no role.
        const std::array<char, 4>& decoded = escape.bytes;
        trace.decoded_roles |=
            role_of(decoded[0]) | role_of(decoded[1]) | role_of(decoded[2]) | role_of(decoded[3]);
        if (escape.length == 0) {
            at = triggers.next(at + escape.literal);
            continue;
        }
        // Written in place: no escape decodes to more bytes than it takes, so the reading is no longer
        // than the text, and room is made only should one ever do.
        const std::size_t kept = at - spelt;
        if (!changed || size + kept + escape.size > to.text.size()) {
            to.text.resize(std::max(to.text.size(), size + kept + escape.size + (text.size() - at)));
        }
        std::memcpy(to.text.data() + size, text.data() + spelt, kept);
        size += kept;
        if (spans) {
            to.add_escape({static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(escape.size),
                           static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(escape.length)},
                          text.size());
        }
        std::memcpy(to.text.data() + size, escape.bytes.data(), escape.size);
        size += escape.size;
        changed = true;
        spelt = at + escape.length;
        at = triggers.next(spelt);
    }
    if (changed) {
        to.text.resize(size);
        to.text.append(text.substr(spelt));
    }
    return changed;
}

// The reading without the runs of wrap space of at most kMaxWrapRun bytes, made in one pass over the
// bytes: wrap space is among the most frequent bytes of a text. False when there is no such run.
bool read_unwrapped(std::string_view text, Reading& to, bool spans) {
    to.text.resize(text.size());
    std::size_t size = 0;
    bool changed = false;
    for (std::size_t at = 0; at < text.size();) {
        if (role_of(text[at]) != kWrap) {
            const std::size_t wrap = next_wrap(text, at);
            std::memcpy(to.text.data() + size, text.data() + at, wrap - at);
            size += wrap - at;
            at = wrap;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && role_of(text[end]) == kWrap) {
            ++end;
        }
        if (end - at > kMaxWrapRun) {
            for (; at < end; ++at) {
                to.text[size++] = text[at];
            }
            continue;
        }
        if (spans) {
            to.add_escape({static_cast<std::uint32_t>(size), 0, static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(end - at)},
                          text.size());
        }
        changed = true;
        at = end;
    }
    to.text.resize(size);
    return changed;
}

// The bytes the forms are made of: any other byte inside an echo may be a mark put into it (a no-break or
// zero-width space, a soft hyphen, a control character, a byte that is no UTF-8).
using Alphabet = std::array<bool, 256>;
// Pairs of bytes (256 * first + second), as those that stand next to each other in a form.
using BytePairs = std::bitset<256 * 256>;

std::size_t byte_pair(char first, char second) {
    return 256 * static_cast<unsigned char>(first) + static_cast<unsigned char>(second);
}

// The length of the mark that starts at text[at] with a byte outside the alphabet: a terminal's escape
// sequence (ESC '[' parameters and a final letter), a tag ('<' to '>', as "<wbr>"), else the byte alone.
std::size_t long_mark_length(std::string_view text, std::size_t at) {
    const std::size_t rest = text.size() - at;
    if (text[at] == '\x1b' && rest >= 2 && text[at + 1] == '[') {
        std::size_t end = at + 2;
        while (end < text.size() && end - at < kMaxWrapRun &&
               (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == ';')) {
            ++end;
        }
        if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])) != 0) {
            return end + 1 - at;
        }
    }
    if (text[at] == '<') {
        // Only a '>' within kMaxWrapRun bytes closes a mark.
        const std::size_t close = text.substr(0, at + kMaxWrapRun).find('>', at + 1);
        if (close != std::string_view::npos && close - at < kMaxWrapRun &&
            text.substr(at + 1, close - at - 1).find('<') == std::string_view::npos) {
            return close + 1 - at;
        }
    }
    return 1;
}

// Most marks are one byte; only an ESC or a '<' may open a longer one.
[[gnu::always_inline]] inline std::size_t mark_length(std::string_view text, std::size_t at) {
    return text[at] == '\x1b' || text[at] == '<' ? long_mark_length(text, at) : 1;
}

// The reading without the runs of marks (mark_length) of at most kMaxWrapRun bytes that stand between two
// bytes of the alphabet. False when there is none.
// Whether a run of marks of at most kMaxWrapRun bytes stands between two bytes of the alphabet, in a
// text that holds at least `shortest` bytes of the alphabet (fewer can spell no form).
bool holds_marks(std::string_view text, const Alphabet& alphabet, std::size_t shortest) {
    std::size_t letters = 0;
    for (std::size_t at = 0; at < text.size() && letters < shortest; ++at) {
        letters += alphabet[static_cast<unsigned char>(text[at])] ? 1 : 0;
    }
    if (letters < shortest) {
        return false;
    }
    for (std::size_t at = 1; at < text.size(); ++at) {
        if (alphabet[static_cast<unsigned char>(text[at])] ||
            !alphabet[static_cast<unsigned char>(text[at - 1])]) {
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !alphabet[static_cast<unsigned char>(text[end])] &&
               end - at <= kMaxWrapRun) {
            end += mark_length(text, end);
        }
        if (end - at <= kMaxWrapRun && end < text.size()) {
            return true;
        }
        at = end;
    }
    return false;
}

bool read_unmarked(std::string_view text, const Alphabet& alphabet, std::size_t shortest, Reading& to,
                   bool spans) {
    if (!holds_marks(text, alphabet, shortest)) {
        return false;
    }
    // Written in place, as the reading is a copy of most of the text.
    to.text.resize(text.size());
    char* const out = to.text.data();
    std::size_t size = 0;
    bool changed = false;
    for (std::size_t at = 0; at < text.size();) {
        if (alphabet[static_cast<unsigned char>(text[at])]) {
            std::size_t letters = at + 1;
            while (letters < text.size() && alphabet[static_cast<unsigned char>(text[letters])]) {
                ++letters;
            }
            std::memcpy(out + size, text.data() + at, letters - at);
            size += letters - at;
            at = letters;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !alphabet[static_cast<unsigned char>(text[end])] &&
               end - at <= kMaxWrapRun) {
            end += mark_length(text, end);
        }
        if (end - at > kMaxWrapRun || at == 0 || end >= text.size()) {
            const std::size_t kept = std::min(end, text.size()) - at;
            std::memcpy(out + size, text.data() + at, kept);
            size += kept;
            at = end;
            continue;
        }
        if (spans) {
            to.add_escape({static_cast<std::uint32_t>(size), 0, static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(end - at)},
                          text.size());
        }
        changed = true;
        at = end;
    }
    to.text.resize(size);
    return changed;
}

// Whether the run of wrap space [begin, end) stands between two bytes that are `joined`, and is short
// enough to be read through.
[[gnu::always_inline]] inline bool run_joins(std::string_view text, std::size_t begin, std::size_t end,
                                             const BytePairs& joined) {
    return begin > 0 && end < text.size() && end - begin <= kMaxWrapRun &&
           joined[byte_pair(text[begin - 1], text[end])];
}

// Whether a run of wrap space joins two bytes that are `joined` (run_joins). A text is read for its runs
// as often as it has readings, and wrap space stands every few bytes of a page: with SSE2, the runs of 64
// bytes are found at once as bit masks of their starts and ends.
bool wrap_joins(std::string_view text, const BytePairs& joined) {
#if defined(__SSE2__)
    std::size_t open = 0;  // where the run reaching into the next 64 bytes starts
    std::uint64_t carry = 0;
    for (std::size_t base = 0; base < text.size(); base += 64) {
        std::array<char, 64> chunk{};  // a NUL after the end is no wrap space
        const char* bytes = text.data() + base;
        if (text.size() - base < 64) {
            std::memcpy(chunk.data(), bytes, text.size() - base);
            bytes = chunk.data();
        }
        std::uint64_t wrap = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
            // ' ', or '\t' to '\r': the bytes of kWrapSpace.
            const __m128i below = _mm_sub_epi8(x, _mm_set1_epi8('\t'));
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(below, _mm_set1_epi8('\r' - '\t')), below);
            const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
            const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, blank)));
            wrap |= static_cast<std::uint64_t>(bits) << (16 * part);
        }
        const std::uint64_t before = (wrap << 1) | carry;
        std::uint64_t starts = wrap & ~before;
        std::uint64_t ends = ~wrap & before;
        // The first end closes the run open before these bytes, if any; each other one the next start.
        for (bool pending = carry != 0; ends != 0; ends &= ends - 1) {
            const std::size_t end = base + static_cast<std::size_t>(std::countr_zero(ends));
            std::size_t begin = open;
            if (!pending) {
                begin = base + static_cast<std::size_t>(std::countr_zero(starts));
                starts &= starts - 1;
            }
            pending = false;
            if (run_joins(text, begin, end, joined)) {
                return true;
            }
        }
        if (starts != 0) {
            open = base + static_cast<std::size_t>(std::countr_zero(starts));
        }
        carry = wrap >> 63;
    }
    return false;
#else
    std::size_t at = 0;
    while (at < text.size() && role_of(text[at]) == kWrap) {
        ++at;  // a run at the start joins nothing
    }
    while (at < text.size()) {
        at = next_wrap(text, at);
        std::size_t end = at;
        while (end < text.size() && role_of(text[end]) == kWrap) {
            ++end;
        }
        if (run_joins(text, at, end, joined)) {
            return true;
        }
        at = end;
    }
    return false;
#endif
}

struct TextTraits {
    bool escape = false;
    bool plus = false;
    // A run of at most kMaxWrapRun bytes of wrap space stands between two bytes that stand next to each
    // other in a form without its wrap space: only such a run, removed, makes a form of what was none.
    bool wrap = false;
    unsigned seen = 0;

    // Whether the decoding has anything to decode in the text.
    bool decodes(Decoding decoding) const {
        switch (decoding) {
        case Decoding::json:
            return (seen & kBackslash) != 0;
        case Decoding::percent:
            return (seen & kPercent) != 0;
        case Decoding::percent_plus:
            return plus;
        case Decoding::html:
            return (seen & kAmpersand) != 0;
        case Decoding::unwrap:
            return wrap;
        case Decoding::unmark:
            break;
        }
        return false;
    }
};

// The escape starts are looked for only where `decodes` asks: a reading no decoding follows needs the
// runs of wrap space alone.
TextTraits traits_of(std::string_view text, const BytePairs& joined, bool decodes) {
    unsigned seen = 0;
    for (const char start : {'\\', '%', '&', '+'}) {
        seen |= decodes && text.find(start) != std::string_view::npos ? role_of(start) : 0;
    }
    return {(seen & kEscapeStart) != 0, (seen & kPlus) != 0, wrap_joins(text, joined), seen};
}

// The forms without their wrap space, of kMinCredentialWord characters or more: what a reading without
// its runs of wrap space may hold.
std::vector<std::string> unwrapped_forms(const std::vector<std::string>& forms) {
    std::vector<std::string> unwrapped;
    for (const std::string& form : forms) {
        std::string text;
        std::copy_if(form.begin(), form.end(), std::back_inserter(text),
                     [](char c) { return role_of(c) != kWrap; });
        if (text.size() >= kMinCredentialWord) {
            unwrapped.push_back(std::move(text));
        }
    }
    std::sort(unwrapped.begin(), unwrapped.end());
    unwrapped.erase(std::unique(unwrapped.begin(), unwrapped.end()), unwrapped.end());
    return unwrapped;
}

// Where to look for a list of distinct forms. Every form that holds another holds one of the seeds, the
// forms that hold no other, so only the seeds are searched for, and each hit of a seed is tried as part
// of every form that holds it, at each place it stands there ("Token <tok>" around "<tok>", a base64
// spelling of the header value around that of the token): most forms hold a shorter one, and a text
// that holds no seed holds no form.
}  // namespace

struct CredentialFormIndex {
    struct Holder {
        std::size_t form;
        std::size_t offset;
    };
    std::vector<std::size_t> seeds;
    // Per seed, the forms that hold it and where.
    std::vector<std::vector<Holder>> holders;
    // The eight-byte pieces of the seeds, hashed into a set of bits (piece_bit). An occurrence of a seed
    // holds a piece of it at a multiple of `stride` (no seed is shorter than stride + 7), so a text is
    // searched only around such a place whose piece is in the set, and not at all where none is: the
    // seeds are searched for in every reading of a text, of which most hold none. A stride of 0 when a
    // seed is too short: the whole text is searched.
    std::vector<std::uint64_t> pieces;
    std::size_t stride = 0;
    std::size_t longest = 0;

    static constexpr std::size_t kPieceBits = 16;

    using Piece = std::uint64_t;

    // The bit of the piece at text[at] (eight bytes there).
    static std::size_t piece_bit(const char* at) {
        Piece piece = 0;
        std::memcpy(&piece, at, sizeof piece);
        return static_cast<std::size_t>((piece * 0x9E3779B97F4A7C15u) >> (64 - kPieceBits));
    }

    bool holds_piece(const char* at) const {
        const std::size_t bit = piece_bit(at);
        return ((pieces[bit / 64] >> (bit % 64)) & 1) != 0;
    }
};

namespace {

// The pieces of the seeds (the forms that hold no other, a list sorted longest first) and the stride
// they are looked for at.
void add_pieces(const std::vector<std::string>& forms, CredentialFormIndex& index) {
    constexpr std::size_t kPiece = sizeof(CredentialFormIndex::Piece);
    // A piece in every few bytes at least, so that a text without a seed is passed over quickly.
    constexpr std::size_t kShortestStride = 4;
    index.pieces.assign((std::size_t{1} << CredentialFormIndex::kPieceBits) / 64, 0);
    index.stride = std::numeric_limits<std::size_t>::max();
    for (const std::string& form : forms) {
        index.longest = std::max(index.longest, form.size());
        index.stride =
            std::min(index.stride, form.size() < kPiece + kShortestStride ? 0 : form.size() + 1 - kPiece);
        for (std::size_t at = 0; at + kPiece <= form.size(); ++at) {
            const std::size_t bit = CredentialFormIndex::piece_bit(form.data() + at);
            index.pieces[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }
    if (forms.empty()) {
        index.stride = 0;
    }
}

CredentialFormIndex form_index(const std::vector<std::string>& forms) {
    CredentialFormIndex index;
    std::vector<std::size_t> seed_of(forms.size(), forms.size());
    for (std::size_t f = 0; f < forms.size(); ++f) {
        for (std::size_t g = 0; g < forms.size() && seed_of[f] == forms.size(); ++g) {
            if (g != f && forms[g].size() < forms[f].size() && forms[f].find(forms[g]) != std::string::npos) {
                seed_of[f] = g;
            }
        }
    }
    // A form's shorter form may hold a shorter one again: follow it down to a seed.
    std::vector<std::size_t> root(forms.size());
    for (std::size_t f = 0; f < forms.size(); ++f) {
        root[f] = f;
        while (seed_of[root[f]] != forms.size()) {
            root[f] = seed_of[root[f]];
        }
    }
    add_pieces(forms, index);
    for (std::size_t f = 0; f < forms.size(); ++f) {
        if (root[f] != f) {
            continue;
        }
        index.seeds.push_back(f);
        index.holders.emplace_back();
        for (std::size_t g = 0; g < forms.size(); ++g) {
            if (root[g] != f || g == f) {
                continue;
            }
            for (std::size_t at = forms[g].find(forms[f]); at != std::string::npos;
                 at = forms[g].find(forms[f], at + 1)) {
                index.holders.back().push_back({g, at});
            }
        }
    }
    return index;
}

// What the search needs of a list of forms: its alphabet, the forms without their wrap space and where to
// look for each list.
}  // namespace

struct CredentialFacts {
    Alphabet alphabet{};
    CredentialFormIndex index;
    std::vector<std::string> unwrapped;
    CredentialFormIndex unwrapped_index;
    // The pairs of bytes next to each other in the forms without their wrap space.
    BytePairs joined;
    // The forms without their wrap space that are no forms.
    std::vector<std::string> blankless;
    CredentialFormIndex blankless_index;
    // The length of the shortest text a reading may find anything in: no reading is longer than its
    // text, and no form or form without its wrap space shorter than this.
    std::size_t shortest = 0;
};

namespace {

CredentialFacts facts_of(const std::vector<std::string>& forms) {
    CredentialFacts facts;
    for (const std::string& form : forms) {
        for (const char c : form) {
            facts.alphabet[static_cast<unsigned char>(c)] = true;
        }
    }
    facts.index = form_index(forms);
    facts.unwrapped = unwrapped_forms(forms);
    facts.unwrapped_index = form_index(facts.unwrapped);
    std::copy_if(facts.unwrapped.begin(), facts.unwrapped.end(), std::back_inserter(facts.blankless),
                 [&forms](const std::string& form) {
                     return std::find(forms.begin(), forms.end(), form) == forms.end();
                 });
    facts.blankless_index = form_index(facts.blankless);
    for (const std::string& form : facts.unwrapped) {
        for (std::size_t at = 1; at < form.size(); ++at) {
            facts.joined.set(byte_pair(form[at - 1], form[at]));
        }
    }
    facts.shortest = forms.empty() ? 0 : forms.back().size();
    for (const std::string& form : facts.unwrapped) {
        facts.shortest = std::min(facts.shortest, form.size());
    }
    return facts;
}

struct CredentialSpan {
    std::size_t begin;
    std::size_t end;
};

// Looks for the forms in a text and in every reading of it: for the first (`all` false) or for every
// span of the text that reads as one. A form is looked for again only after the end of its last
// occurrence in the same reading, so that each reading costs one linear search per form. A reading whose
// text was searched already, with as many decodings left or more, is not searched again: decodings of
// escapes that stand apart read alike in either order.
class CredentialSearch {
public:
    CredentialSearch(const std::vector<std::string>& forms, const CredentialFacts& facts, bool all)
        : forms_(forms), all_(all), facts_(facts), alphabet_(facts.alphabet) {}

    void run(std::string_view text) { read(text, nullptr, 0); }
    bool found() const { return found_; }
    std::vector<CredentialSpan>& spans() { return spans_; }

private:
    // Searches one reading (the original text when null) and the readings made of it; false once the
    // search is over.
    bool read(std::string_view text, const Reading* reading, std::size_t decodings) {
        if (!first_search(searched_, text, decodings)) {
            return true;
        }
        if (!match(text, reading, forms_, facts_.index)) {
            return false;
        }
        // Marks are looked through where they stand in the text or come out of one decoding (an HTML "&shy;"
        // or "<wbr>", a JSON "\u00a0"): deeper, each reading of a reading would cost its own pass.
        if (decodings <= kMaxMarkedDecodings) {
            Reading unmarked;
            unmarked.source = reading;
            if (make(Decoding::unmark, text, unmarked) && first_search(unmarked_, unmarked.text, decodings) &&
                !match(unmarked.text, &unmarked, forms_, facts_.index)) {
                return false;
            }
        }
        const TextTraits traits = traits_of(text, facts_.joined, decodings < kMaxDecodings);
        if (traits.wrap && !facts_.unwrapped.empty()) {
            Reading unwrapped_text;
            unwrapped_text.source = reading;
            if (make(Decoding::unwrap, text, unwrapped_text) &&
                first_search(unwrapped_searched_, unwrapped_text.text, decodings) &&
                !match(unwrapped_text.text, &unwrapped_text, facts_.unwrapped, facts_.unwrapped_index)) {
                return false;
            }
        } else if (!match(text, reading, facts_.blankless, facts_.blankless_index)) {
            // Without such a run, the reading without its wrap space holds a form without its own only
            // where the reading does.
            return false;
        }
        if (decodings == kMaxDecodings || !(traits.escape || traits.plus)) {
            return true;
        }
        return read_decodings(text, reading, decodings, traits);
    }

    // Searches the readings of the text through each decoding it holds escapes of, and those made of
    // them; false once the search is over.
    bool read_decodings(std::string_view text, const Reading* reading, std::size_t decodings,
                        const TextTraits& traits) {
        std::array<DecodingTrace, kDecodingKinds>& traces = traces_[decodings];
        for (DecodingTrace& trace : traces) {
            trace.read = false;
        }
        for (const Decoding decoding : kDecodings) {
            // Without a '+' the two percent decodings read alike.
            if (!traits.decodes(decoding) || read_already(decoding, reading, decodings)) {
                continue;
            }
            Reading next;
            next.source = reading;
            next.way = decoding;
            DecodingTrace& trace = traces[static_cast<std::size_t>(decoding)];
            if (read_through(decoding, text, next, all_, trace)) {
                trace.read = true;
                if (!read(next.text, &next, decodings + 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Whether the reading through `decoding` of `reading` (of `decodings` decodings) reads as a text
    // searched already, without making it: its source was read through `decoding` before through the
    // way `reading` was made, the reading of that was searched with its readings, and the two decodings
    // commute on the source.
    bool read_already(Decoding decoding, const Reading* reading, std::size_t decodings) const {
        if (reading == nullptr || decoding >= reading->way) {
            return false;
        }
        const std::array<DecodingTrace, kDecodingKinds>& traces = traces_[decodings - 1];
        const DecodingTrace& first = traces[static_cast<std::size_t>(decoding)];
        return first.read && decodings_commute(decoding, first, reading->way,
                                               traces[static_cast<std::size_t>(reading->way)]);
    }

    // Reads the text the way given (unmark or unwrap) into `to`, with its escapes when the spans are
    // asked for; false when the reading is the text.
    bool make(Decoding way, std::string_view text, Reading& to) const {
        return way == Decoding::unmark ? read_unmarked(text, alphabet_, forms_.back().size(), to, all_)
                                       : read_unwrapped(text, to, all_);
    }

    // Whether the text is searched for the first time with `decodings` decodings behind it or fewer,
    // recognised by its hash and length. The text itself and what is made of it are read once anyway.
    static bool first_search(std::unordered_map<std::size_t, std::size_t>& seen, std::string_view text,
                             std::size_t decodings) {
        if (decodings == 0) {
            return true;
        }
        const std::size_t key = std::hash<std::string_view>()(text) ^ (text.size() * 0x9E3779B97F4A7C15u);
        const auto [entry, added] = seen.try_emplace(key, decodings);
        if (added) {
            return true;
        }
        if (entry->second <= decodings) {
            return false;
        }
        entry->second = decodings;
        return true;
    }

    // Records every occurrence of the forms in the text (through their seeds); false once the search
    // is over.
    bool match(std::string_view text, const Reading* reading, const std::vector<std::string>& forms,
               const CredentialFormIndex& index) {
        if (index.stride == 0) {
            return match_between(text, 0, text.size(), reading, forms, index);
        }
        // The bytes around each place a seed's piece stands, those of places close together merged.
        std::size_t low = std::string_view::npos;
        std::size_t high = 0;
        constexpr std::size_t kPiece = sizeof(CredentialFormIndex::Piece);
        for (std::size_t at = 0; at + kPiece <= text.size(); at += index.stride) {
            if (!index.holds_piece(text.data() + at)) {
                continue;
            }
            const std::size_t from = at - std::min(at, index.longest - kPiece);
            const std::size_t to = std::min(text.size(), at + index.longest);
            if (low != std::string_view::npos && from <= high) {
                high = to;
                continue;
            }
            if (low != std::string_view::npos && !match_between(text, low, high, reading, forms, index)) {
                return false;
            }
            low = from;
            high = to;
        }
        return low == std::string_view::npos || match_between(text, low, high, reading, forms, index);
    }

    // match over the bytes [low, high) of the text, which hold every occurrence that starts there whole.
    bool match_between(std::string_view text, std::size_t low, std::size_t high, const Reading* reading,
                       const std::vector<std::string>& forms, const CredentialFormIndex& index) {
        for (std::size_t s = 0; s < index.seeds.size(); ++s) {
            const std::string& seed = forms[index.seeds[s]];
            for (std::size_t at = low; seed.size() <= high - at;) {
                const void* hit = memmem(text.data() + at, high - at, seed.data(), seed.size());
                if (hit == nullptr) {
                    break;
                }
                found_ = true;
                if (!all_) {
                    return false;
                }
                const auto first = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
                record(reading, first, first + seed.size());
                for (const CredentialFormIndex::Holder& holder : index.holders[s]) {
                    const std::string& form = forms[holder.form];
                    if (holder.offset <= first && text.size() - (first - holder.offset) >= form.size() &&
                        text.compare(first - holder.offset, form.size(), form) == 0) {
                        record(reading, first - holder.offset, first - holder.offset + form.size());
                    }
                }
                at = first + seed.size();
            }
        }
        return true;
    }

    // The span of the original text that the bytes [first, last) of the reading are read from.
    void record(const Reading* reading, std::size_t first, std::size_t last) {
        const auto [begin, end] =
            reading != nullptr ? reading->original(first, last) : std::make_pair(first, last);
        spans_.push_back({begin, end});
    }

    const std::vector<std::string>& forms_;
    const bool all_;
    const CredentialFacts& facts_;
    const Alphabet& alphabet_;
    bool found_ = false;
    std::vector<CredentialSpan> spans_;
    // The texts searched, of the decodings and of the two kinds of terminal readings.
    std::unordered_map<std::size_t, std::size_t> searched_;
    std::unordered_map<std::size_t, std::size_t> unmarked_;
    std::unordered_map<std::size_t, std::size_t> unwrapped_searched_;
    // Per number of decodings behind it, what reading the text being read through each decoding met.
    std::array<std::array<DecodingTrace, kDecodingKinds>, kMaxDecodings> traces_;
};

// Where the bytes a tag opened by the '<' at text[at] may take into a removed run end: after its '>',
// or before an escape start (which takes what follows itself), at most kMaxWrapRun bytes on.
std::size_t tag_reach(std::string_view text, std::size_t at) {
    const std::size_t last = std::min(text.size(), at + 1 + kMaxWrapRun);
    for (std::size_t k = at + 1; k < last; ++k) {
        if (text[k] == '>') {
            return k + 1;
        }
        if ((role_of(text[k]) & kEscapeStart) != 0) {
            return k;
        }
    }
    return last;
}

// The end of the part of the text that holds every echo starting before `settled` whole. A byte of the
// alphabet that is no escape start, '+' or wrap space, stands more than kEscapeReach bytes after every
// escape start and ESC and is in no tag is one byte of every reading: no escape and no removed run takes
// it. An echo reads as at most `longest` bytes, so it holds at most that many such bytes, and the part
// ends after one more: what is read follows the escapes present, not the form's length.
std::size_t echo_reach(std::string_view text, std::size_t settled, std::size_t longest,
                       const Alphabet& alphabet) {
    std::size_t plain = 0;
    std::size_t tainted_until = 0;
    for (std::size_t at = settled - std::min(settled, kEscapeReach); at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const unsigned char role = role_of(text[at]);
        if ((role & kEscapeStart) != 0 || (byte == 0x1b && !alphabet[byte])) {
            tainted_until = std::max(tainted_until, at + 1 + kEscapeReach);
        } else if (byte == '<' && !alphabet[byte]) {
            tainted_until = std::max(tainted_until, tag_reach(text, at));
        }
        if (at >= settled && at >= tainted_until && role == 0 && alphabet[byte] && ++plain > longest) {
            return at + 1;
        }
    }
    return text.size();
}

}  // namespace

std::vector<std::string> credential_forms(const std::vector<CredentialValue>& values) {
    std::vector<std::string_view> bases;
    for (const CredentialValue& value : values) {
        const std::string_view text = value.text;
        bases.push_back(text);
        bases.push_back(without_value_blanks(text));
        for (std::size_t at = text.find_first_not_of(kValueBlanks); at != std::string_view::npos;
             at = text.find_first_not_of(kValueBlanks, at)) {
            const std::size_t end = std::min(text.find_first_of(kValueBlanks, at), text.size());
            if (end - at >= kMinCredentialWord) {
                bases.push_back(text.substr(at, end - at));
            }
            at = end;
        }
        if (value.cookie) {
            add_cookie_values(text, bases);
        }
    }
    std::vector<std::string> forms;
    for (const std::string_view base : bases) {
        forms.emplace_back(base);
        forms.push_back(latin1_as_utf8(base));
        add_encoded_forms(base, forms);
    }
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    if (!forms.empty() && forms.back().empty()) {
        forms.pop_back();
    }
    return forms;
}

CredentialCheck::CredentialCheck(const std::vector<std::string>& forms)
    : forms_(forms), facts_(std::make_unique<const CredentialFacts>(facts_of(forms))) {}

CredentialCheck::~CredentialCheck() = default;

bool CredentialCheck::holds(std::string_view text) const {
    if (forms_.empty() || text.size() < facts_->shortest) {
        return false;
    }
    CredentialSearch search(forms_, *facts_, /*all=*/false);
    search.run(text);
    return search.found();
}

bool holds_credential(std::string_view text, const std::vector<std::string>& forms) {
    if (forms.empty() || text.size() < std::min(forms.back().size(), kMinCredentialWord)) {
        return false;
    }
    return CredentialCheck(forms).holds(text);
}

std::string masked_credentials(std::string_view text, const std::vector<std::string>& forms,
                               std::size_t limit) {
    static constexpr std::string_view kShown = "[credential]";
    if (forms.empty()) {
        return std::string(text.substr(0, limit));
    }
    // Readings count in 32-bit offsets: a text is read up to 4 GiB, far more than a reply may hold.
    text = text.substr(0, std::numeric_limits<std::uint32_t>::max());
    if (limit == 0) {
        return {};
    }
    const CredentialFacts facts = facts_of(forms);
    // The shown part is `settled` bytes of the text, more where masks shorten it.
    for (std::size_t settled = std::min(text.size(), limit);; settled = std::min(text.size(), 2 * settled)) {
        const std::size_t window = echo_reach(text, settled, forms.front().size(), facts.alphabet);
        const std::string_view searched = text.substr(0, window);
        CredentialSearch search(forms, facts, /*all=*/true);
        search.run(searched);
        std::vector<CredentialSpan>& spans = search.spans();
        spans.erase(std::remove_if(spans.begin(), spans.end(),
                                   [settled](const CredentialSpan& span) { return span.begin >= settled; }),
                    spans.end());
        std::sort(spans.begin(), spans.end(), [](const CredentialSpan& a, const CredentialSpan& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
        });
        std::string out;
        std::size_t at = 0;
        for (const CredentialSpan& span : spans) {
            if (span.begin < at) {
                at = std::max(at, span.end);  // overlaps the span masked last
                continue;
            }
            out.append(text.substr(at, span.begin - at));
            out += kShown;
            at = span.end;
            if (out.size() >= limit) {
                break;
            }
        }
        if (out.size() < limit && at < settled) {
            out.append(text.substr(at, settled - at));
        }
        if (out.size() >= limit || settled == text.size()) {
            out.resize(std::min(out.size(), limit));
            return out;
        }
    }
}

}  // namespace krel::passes::rpc
