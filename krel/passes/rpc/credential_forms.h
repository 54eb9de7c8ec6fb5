// Recognising the credential of a request in what a peer sends back. A service, or a proxy before it, may
// echo what it was sent in whatever spelling its page or its JSON writer uses, so a text is read through
// its decodings, and a span of it that decodes to a credential form is the credential, wherever and
// however it stands in the original text. Every text the client shows about a reply and the check of
// every text of an answer take this one road.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krel::passes::rpc {

// A word of a credential value this long or longer is a credential form of its own; a shorter one is
// hidden only as part of the whole value (hiding every three-letter word of a reply would hide nothing).
inline constexpr std::size_t kMinCredentialWord = 8;

// The value of a credential header of a request. A Cookie header's is a list of cookies, and the value
// of each is a credential of its own.
struct CredentialValue {
    std::string_view text;
    bool cookie = false;
};

// Every text an echo of the values decodes to: each value as sent and without its leading and trailing
// blanks, each of its words (split at blanks) of kMinCredentialWord characters or more, and of a Cookie
// value the value of each cookie (the part of each ';'-separated piece after its first '=', without its
// blanks around it and without a pair of double quotes around it) of that length; each of these as it is,
// re-encoded from Latin-1 to UTF-8, in base64 (standard and URL alphabets, padded alone and as it reads
// at each offset inside a longer encoded text) and in hexadecimal (both cases), those spellings where they
// have kMinCredentialWord characters or more. No form is empty; the longest come first, then in byte
// order.
std::vector<std::string> credential_forms(const std::vector<CredentialValue>& values);

// Whether the text holds a form, read as it is or through its decodings. The readings are every chain of
// at most three decodings, of any kinds, the same kind repeated included:
// - JSON string escapes, in any valid spelling ("\/", "\u002B", "\u002f", a surrogate pair);
// - percent-encoding, with '+' kept, and with '+' read as a blank;
// - HTML character references: named (those of ASCII punctuation, "&amp;" or "&sol;"), decimal
//   ("&#43;") and hexadecimal ("&#x2F;"), with or without the closing ';' of a numeric one;
// and each of these readings, the text as it is included, once more without its runs of at most 32
// blanks and line breaks (an echo of a wrapped line), where the forms are matched with their own blanks
// removed if kMinCredentialWord characters or more remain. The text and its readings of one decoding are
// also read without the runs of marks (bytes outside those the forms are made of, a tag "<...>", a
// terminal's ESC '[' sequence) of at most 32 bytes between two bytes of the forms: a mark inside an echo
// hides it from a reader, not from a person. An escape that is not valid reads as it is spelt.
bool holds_credential(std::string_view text, const std::vector<std::string>& forms);

// holds_credential against one list of forms, made ready once for the many texts of an answer.
struct CredentialFacts;
class CredentialCheck {
public:
    explicit CredentialCheck(const std::vector<std::string>& forms);
    ~CredentialCheck();
    CredentialCheck(const CredentialCheck&) = delete;
    CredentialCheck& operator=(const CredentialCheck&) = delete;

    bool holds(std::string_view text) const;

private:
    std::vector<std::string> forms_;
    std::unique_ptr<const CredentialFacts> facts_;
};

// The first `limit` bytes of the text with each span that reads as a form (holds_credential) replaced by
// "[credential]". The spans are found before the text is cut, so that no echo survives half cut at the
// end, but only as far as an echo that starts in the output can reach, which the escapes, tags and
// blanks present decide: a long page of plain text costs little more than its shown part.
std::string masked_credentials(std::string_view text, const std::vector<std::string>& forms,
                               std::size_t limit);

}  // namespace krel::passes::rpc
