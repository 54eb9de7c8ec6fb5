#include "krel/serializer/base64.h"

#include "krel/ir/traced_exception.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char padding = '=';
constexpr unsigned char not_in_alphabet = 0xFF;

constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> table{};
    table.fill(not_in_alphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
    return table;
}

constexpr std::array<unsigned char, 256> decode_table = make_decode_table();

// Texts come from IR files and may hold anything: show control and non-ASCII bytes as hex.
std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
        return std::string("character '") + c + "'";
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    return std::string("byte ") + hex;
}

}  // namespace

std::string base64_encode(unsigned char const* bytes, std::size_t length) {
    std::string text;
    if (length == 0) {
        return text;
    }
    text.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        text += alphabet[b0 >> 2];
        text += alphabet[((b0 & 3) << 4) + (b1 >> 4)];
        text += alphabet[((b1 & 15) << 2) + (b2 >> 6)];
        text += alphabet[b2 & 63];
    }
    if (i < length) {
        const unsigned b0 = bytes[i];
        const unsigned b1 = i + 1 < length ? bytes[i + 1] : 0;
        text += alphabet[b0 >> 2];
        text += alphabet[((b0 & 3) << 4) + (b1 >> 4)];
        if (i + 1 < length) {
            text += alphabet[(b1 & 15) << 2];
        } else {
            text += padding;
        }
        text += padding;
    }
    return text;
}

std::vector<unsigned char> base64_decode(std::string const& text) {
    // Data runs up to the first "="; only padding may follow it.
    const std::size_t data_end = std::min(text.find(padding), text.size());
    for (std::size_t i = 0; i < data_end; ++i) {
        if (decode_table[static_cast<unsigned char>(text[i])] == not_in_alphabet) {
            krel::fail<krel::Traced<std::invalid_argument>>("Invalid Base64 text: " + describe(text[i]) +
                                                            " at position " + std::to_string(i) +
                                                            " is not in the Base64 alphabet");
        }
    }
    for (std::size_t i = data_end; i < text.size(); ++i) {
        if (text[i] != padding) {
            krel::fail<krel::Traced<std::invalid_argument>>("Invalid Base64 text: " + describe(text[i]) +
                                                            " at position " + std::to_string(i) +
                                                            " follows the padding");
        }
    }
    const std::size_t padding_count = text.size() - data_end;
    const std::size_t tail = data_end % 4;
    if (tail == 1) {
        krel::fail<krel::Traced<std::invalid_argument>>(
            "Invalid Base64 text: the final group has a single character at position " +
            std::to_string(data_end - 1) + ", which encodes no whole byte");
    }
    if (padding_count != 0 && (tail == 0 || tail + padding_count != 4)) {
        krel::fail<krel::Traced<std::invalid_argument>>(
            "Invalid Base64 text: the padding at position " + std::to_string(data_end) + " (" +
            std::to_string(padding_count) + " of '=') does not complete the final group of four characters");
    }

    auto value = [&](std::size_t i) -> unsigned {
        return decode_table[static_cast<unsigned char>(text[i])];
    };
    std::vector<unsigned char> bytes;
    bytes.reserve(data_end / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= data_end; i += 4) {
        const unsigned c0 = value(i), c1 = value(i + 1), c2 = value(i + 2), c3 = value(i + 3);
        bytes.push_back(static_cast<unsigned char>((c0 << 2) + (c1 >> 4)));
        bytes.push_back(static_cast<unsigned char>(((c1 & 15) << 4) + (c2 >> 2)));
        bytes.push_back(static_cast<unsigned char>(((c2 & 3) << 6) + c3));
    }
    if (tail != 0) {
        const unsigned c0 = value(i), c1 = value(i + 1), c2 = tail == 3 ? value(i + 2) : 0;
        // Bits below the last whole byte would be dropped: a text with any set is not an encoding.
        const unsigned unused = tail == 2 ? (c1 & 15) : (c2 & 3);
        if (unused != 0) {
            krel::fail<krel::Traced<std::invalid_argument>>(
                "Invalid Base64 text: the unused bits of the final group (position " +
                std::to_string(data_end - 1) + ") are not zero");
        }
        bytes.push_back(static_cast<unsigned char>((c0 << 2) + (c1 >> 4)));
        if (tail == 3) {
            bytes.push_back(static_cast<unsigned char>(((c1 & 15) << 4) + (c2 >> 2)));
        }
    }
    return bytes;
}
