/*
 * Checks the Base64 encoder and decoder against known texts, against each other and against
 * malformed input. Two small wrappers turn strings into the byte arrays the functions take and
 * give, so that tables can be written as plain text. The decoder is held to be strict about
 * alphabet, padding position and leftover bits, yet it must accept a text whose padding is left
 * out. Rejections are compared by their whole message, so rewording a message or counting
 * positions differently breaks the tests.
 */
#include "krel/serializer/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string decode(const std::string& text) {
    const auto bytes = base64_decode(text);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, Rfc4648TestVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(encode(plain), text);
        EXPECT_EQ(decode(text), plain);
    }
}

TEST(Base64, ZeroLengthDoesNotReadThePointer) {
    EXPECT_EQ(base64_encode(nullptr, 0), "");
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<unsigned char> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    const std::string text = base64_encode(bytes.data(), bytes.size());
    // 256 bytes fill 85 groups of three and leave one byte, so there are 86 groups of four
    // characters: 344.
    EXPECT_EQ(text.size(), 344u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(base64_decode(text), bytes);
}

TEST(Base64, LengthsZeroToTenWithAndWithoutPadding) {
    for (std::size_t n = 0; n <= 10; ++n) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The cast keeps the low eight bits: i = 7 gives 0x1F3, stored as 0xF3.
            bytes[i] = static_cast<unsigned char>(0xF0 ^ (i * 37));
        }
        const std::string text = base64_encode(bytes.data(), n);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        // The outer remainder turns 3 into 0 when n is a multiple of three: n = 3 needs no
        // padding, n = 4 needs two, n = 5 one.
        const std::size_t pad = (3 - n % 3) % 3;
        // For n = 4 the text has 8 characters and the last one that is not '=' is at 5, so 8 - 5 -
        // 1 = 2. For an empty text the search gives npos, and the unsigned subtraction wraps round
        // to 0.
        EXPECT_EQ(text.size() - text.find_last_not_of('=') - 1, text.empty() ? 0 : pad);
        EXPECT_EQ(base64_decode(text), bytes);
        EXPECT_EQ(base64_decode(text.substr(0, text.size() - pad)), bytes);
    }
}

TEST(Base64, RejectsTextsThatAreNoEncoding) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Printable characters are quoted in the message, others given as hex. "Zh==" fails since 'h'
    // is 33, binary 100001, and a lone byte uses only the top two of these bits; 'g', 100000,
    // leaves zeros. The text with a NUL needs its length, or the string would end before it.
    const Case cases[] = {
        {"Zm9v\nYmFy", "Invalid Base64 text: byte 0x0A at position 4 is not in the Base64 alphabet"},
        {"Zm9v YmFy", "Invalid Base64 text: character ' ' at position 4 is not in the Base64 alphabet"},
        {"*m9v", "Invalid Base64 text: character '*' at position 0 is not in the Base64 alphabet"},
        {"Zm9-", "Invalid Base64 text: character '-' at position 3 is not in the Base64 alphabet"},
        {"Zm9_", "Invalid Base64 text: character '_' at position 3 is not in the Base64 alphabet"},
        {std::string("Zm\0v", 4),
         "Invalid Base64 text: byte 0x00 at position 2 is not in the Base64 alphabet"},
        {"Zm\xC3\xA9", "Invalid Base64 text: byte 0xC3 at position 2 is not in the Base64 alphabet"},
        {"Zg==Zg==", "Invalid Base64 text: character 'Z' at position 4 follows the padding"},
        {"Zm8=\n", "Invalid Base64 text: byte 0x0A at position 4 follows the padding"},
        {"=", "Invalid Base64 text: the padding at position 0 (1 of '=') does not complete the final group "
              "of four "
              "characters"},
        {"Zm9v====",
         "Invalid Base64 text: the padding at position 4 (4 of '=') does not complete the final group "
         "of four characters"},
        {"Zg=", "Invalid Base64 text: the padding at position 2 (1 of '=') does not complete the final group "
                "of four "
                "characters"},
        {"Zg===",
         "Invalid Base64 text: the padding at position 2 (3 of '=') does not complete the final group of "
         "four characters"},
        {"Zm8==",
         "Invalid Base64 text: the padding at position 3 (2 of '=') does not complete the final group of "
         "four characters"},
        {"Z",
         "Invalid Base64 text: the final group has a single character at position 0, which encodes no whole "
         "byte"},
        {"Zm9vY",
         "Invalid Base64 text: the final group has a single character at position 4, which encodes no "
         "whole byte"},
        {"Z===",
         "Invalid Base64 text: the final group has a single character at position 0, which encodes no whole "
         "byte"},
        {"Zh==", "Invalid Base64 text: the unused bits of the final group (position 1) are not zero"},
        {"Zm9=", "Invalid Base64 text: the unused bits of the final group (position 2) are not zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            base64_decode(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
