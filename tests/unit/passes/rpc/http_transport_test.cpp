// The JSON POST transport: the address policy as a pure function and at the door of a real server (a
// refused request never reaches it), the status rules, the failures of the connection and of TLS, the
// cap on the reply, the time-out, the request as the server saw it, the session start, and a credential
// that no failing path ever shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/remote/http_transport.h"
#include "krel/remote/kestrovane_rpc_context.h"
#include "krel/remote/rpc_context.h"
#include "krel/remote/simple_rpc_context_builder.h"
#include "rpc_fixture.h"

namespace krel::passes::rpc::testing {

namespace {

using krel::testing::HttpsTestServer;
using nlohmann::json;

struct PolicyCase {
    const char* url;
    bool credential;
    std::optional<std::string> refusal;
};

TEST(AddressPolicy, SchemesHostsAndCredentials) {
    const std::vector<PolicyCase> cases = {
        {"https://opt.example.com/vexo/transfertune_krel", true, std::nullopt},
        {"https://opt.example.com:8443/vexo", false, std::nullopt},
        {"http://opt.example.com/vexo", false,
         "plain http reaches only a loopback host (scheme http, host opt.example.com)"},
        {"http://127.0.0.1:8080/vexo", false, std::nullopt},
        {"http://127.0.0.1:8080/vexo", true,
         "a credential header travels only over https (scheme http, host 127.0.0.1)"},
        {"http://[::1]:8080/vexo", false, std::nullopt},
        {"http://[::1]:8080/vexo", true,
         "a credential header travels only over https (scheme http, host [::1])"},
        {"http://localhost:8080/vexo", false, std::nullopt},
        {"HTTP://LocalHost/vexo", false, std::nullopt},
        {"http://2130706433/vexo", false, std::nullopt},
        {"http://2130706433/vexo", true,
         "a credential header travels only over https (scheme http, host 127.0.0.1)"},
        {"http://127.1/vexo", false, std::nullopt},
        {"http://128.0.0.1/vexo", false,
         "plain http reaches only a loopback host (scheme http, host 128.0.0.1)"},
        {"http://[::ffff:127.0.0.1]/vexo", false,
         "plain http reaches only a loopback host (scheme http, host [::ffff:127.0.0.1])"},
        {"http://localhost.example.com/vexo", false,
         "plain http reaches only a loopback host (scheme http, host localhost.example.com)"},
        {"https://user:secret@opt.example.com/vexo", false,
         "the address holds user information (scheme https, host opt.example.com)"},
        {"https://user@127.0.0.1/vexo", false,
         "the address holds user information (scheme https, host 127.0.0.1)"},
        {"ftp://opt.example.com/vexo", false,
         "only https and http addresses are allowed (scheme ftp, host opt.example.com)"},
        {"file:///etc/passwd", false, "only https and http addresses are allowed (scheme file)"},
        {"opt.example.com/vexo", false, "the address is not a valid URL"},
        {"https://", false, "the address is not a valid URL"},
        {"not a url at all", false, "the address is not a valid URL"},
    };
    for (const PolicyCase& row : cases) {
        SCOPED_TRACE(std::string(row.url) + (row.credential ? " with a credential" : ""));
        EXPECT_EQ(address_refusal(row.url, row.credential), row.refusal);
    }
    EXPECT_EQ(address_refusal(std::string("https://a.test/\0x", 17), false),
              "the address is not a valid URL");
}

TEST(AddressPolicy, CredentialHeadersInAnyCase) {
    for (const auto& [line, credential] :
         std::vector<std::pair<const char*, bool>>{{"Authorization: Token t", true},
                                                   {"authorization: t", true},
                                                   {"PROXY-AUTHORIZATION: t", true},
                                                   {"Cookie: a=b", true},
                                                   {"Cookie;", true},
                                                   {"X-Authorization: t", false},
                                                   {"Content-Type: application/json", false}}) {
        SCOPED_TRACE(line);
        HeaderList list(curl_slist_append(curl_slist_append(nullptr, "Accept: */*"), line));
        EXPECT_EQ(carries_credential(list.get()), credential);
    }
    EXPECT_FALSE(carries_credential(nullptr));
}

TEST(ShownReplyText, ControlCharactersAndLength) {
    // Every byte outside printable ASCII shows as \xHH: escaped, never dropped or replaced.
    EXPECT_EQ(shown_reply_text("plain\ttext"), "plain\\x09text");
    EXPECT_EQ(shown_reply_text("a\x1b[2Jb\r\nc\x7f"), "a\\x1B[2Jb\\x0D\\x0Ac\\x7F");
    EXPECT_EQ(shown_reply_text("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"), "\\xC3\\xA9t\\xC3\\xA9 \\xE2\\x82\\xAC");
    // A C1 control (CSI), a lone continuation byte, a surrogate, an overlong form, a cut sequence.
    EXPECT_EQ(shown_reply_text("\xc2\x9b"
                               "1m|\x80|\xed\xa0\x80|\xc0\xaf|\xe2\x82"),
              "\\xC2\\x9B1m|\\x80|\\xED\\xA0\\x80|\\xC0\\xAF|\\xE2\\x82");
    EXPECT_EQ(shown_reply_text(std::string(5000, 'x')), std::string(4096, 'x'));
}

// The credential forms of one header value, and how a text that echoes them is shown.
struct MaskRow {
    const char* name;
    std::string value;  // of the header
    std::string text;
    std::string shown;
    std::string header = "Authorization";
};

// Shows each row's text with the forms of its header and asks the answer check about it: both take one
// road, so a text is held exactly when something of it is masked.
void expect_masked(const std::vector<MaskRow>& rows) {
    for (const MaskRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> forms = credential_forms(HeaderMap{{row.header, row.value}});
        EXPECT_EQ(shown_reply_text(row.text, forms), row.shown);
        EXPECT_EQ(holds_credential(row.text, forms), row.shown != shown_reply_text(row.text));
        EXPECT_TRUE(
            std::is_sorted(forms.begin(), forms.end(),
                           [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
    }
}

TEST(ShownReplyText, EveryFormOfACredentialIsMaskedBeforeTheTextIsCut) {
    const std::string marker = "SECRET-MARKER-7f3a";
    const std::string padding(4090, '.');
    std::string huge;
    while (huge.size() < 64 * 1024) {
        huge += marker;
    }
    const std::string long_token = huge.substr(0, 200);
    std::string many_echoes;
    std::string shown_echoes;
    for (int k = 0; k < 4000; ++k) {
        many_echoes += long_token + " ";
        shown_echoes += "[credential] ";
    }
    const std::vector<MaskRow> rows = {
        {"raw value and its word", "Token " + marker, "a Token " + marker + " b " + marker + "!",
         "a [credential] b [credential]!"},
        {"trimmed", "Token " + marker + " \t", "Authorization: Token " + marker + "\n",
         "Authorization: [credential]\\x0A"},
        {"inner words", marker + " second-word-9c1d", "second-word-9c1d then " + marker,
         "[credential] then [credential]"},
        {"JSON-escaped", "Token " + marker + "\"q\\", R"({"echo":"Token )" + marker + R"(\"q\\"})",
         R"({"echo":"[credential]"})"},
        {"re-encoded from Latin-1", "Token " + marker + "\xe9", "<" + marker + "\xc3\xa9>", "<[credential]>"},
        {"re-encoded and escaped as ASCII", "Token " + marker + "\xe9", "<" + marker + "\\u00e9>",
         "<[credential]>"},
        {"UTF-8 re-encoded and escaped as ASCII", "Token " + marker + "\xc3\xa9",
         "<" + marker + "\\u00c3\\u00a9>", "<[credential]>"},
        {"UTF-8 escaped as ASCII", "Token " + marker + "\xc3\xa9", "<" + marker + "\\u00e9>",
         "<[credential]>"},
        {"DEL escaped as ASCII", "Token " + marker + "\x7f", "<Token " + marker + "\\u007f>",
         "<[credential]>"},
        {"cut inside an echo", "Token " + marker, padding + marker + "...", padding + "[crede"},
        {"a short credential: only the whole value", "Token abc1234", "Token abc1234 or abc1234",
         "[credential] or abc1234"},
        {"a short credential's value without its blank", "Token abc1234", "Tokenabc1234", "[credential]"},
        {"one character", "x", "x-ray", "[credential]-ray"},
        {"eight characters", "Token abcd1234", "abcd1234", "[credential]"},
        {"64 kB", "Token " + huge, huge + " and " + huge.substr(0, 100),
         "[credential] and " + huge.substr(0, 100)},
        {"64 kB cut", "Token " + huge, padding + huge + padding, padding + "[crede"},
        {"a longer echo first", "Token " + marker, "Token " + marker + marker, "[credential][credential]"},
        // The masks make the text shorter: what follows the first 4096 bytes of it still fills the output.
        {"many long echoes", "Token " + long_token, many_echoes, shown_echoes.substr(0, 4096)},
    };
    expect_masked(rows);
    const std::vector<std::string> forms = credential_forms(HeaderMap{{"Cookie", "a=b"}, {"X-Team", marker}});
    EXPECT_EQ(shown_reply_text("a=b " + marker, forms), "[credential] " + marker);
    EXPECT_TRUE(holds_credential("x a=b", forms));
    EXPECT_FALSE(holds_credential("a=", forms));
    EXPECT_TRUE(credential_forms(HeaderMap{{"Authorization", ""}}).empty());
}

// A base64-style token, holding '+', '/' and '=', as a peer may spell it back: each encoding and each
// spelling of an encoding, nested ones, and a wrapped line.
TEST(ShownReplyText, EverySpellingOfAnEchoIsMasked) {
    const std::string token = "Sk9+SECRET-MARKER-7f3a/Qw==";
    const std::string value = "Token " + token;
    const std::string tail = "SECRET-MARKER-7f3a";
    const std::vector<MaskRow> rows = {
        {"percent-encoded", value, "retry at https://a.test/login?token=Sk9%2B" + tail + "%2FQw%3D%3D&x=1",
         "retry at https://a.test/login?token=[credential]&x=1"},
        {"percent-encoded in lower case", value, "t=Sk9%2b" + tail + "%2fQw%3d%3d", "t=[credential]"},
        {"percent-encoded with '+' kept", value, "t=Sk9+" + tail + "/Qw%3D%3D", "t=[credential]"},
        {"the whole value with '+' for the blank", value, "auth=Token+Sk9%2B" + tail + "%2FQw%3D%3D.",
         "auth=[credential]."},
        {"the whole value with %20 for the blank", value, "auth=Token%20Sk9%2B" + tail + "%2FQw%3D%3D",
         "auth=[credential]"},
        {"JSON: \\/", value, R"({"t":"Sk9+)" + tail + R"(\/Qw=="})", R"({"t":"[credential]"})"},
        {"JSON: \\u002B", value, R"({"t":"Sk9\u002B)" + tail + R"(/Qw=="})", R"({"t":"[credential]"})"},
        {"JSON: \\u002f and \\u003d", value, R"({"t":"Sk9+)" + tail + R"(\u002fQw\u003d\u003d"})",
         R"({"t":"[credential]"})"},
        {"JSON: upper-case hex", value, R"({"t":"Sk9\u002b)" + tail + R"(\u002FQw\u003D="})",
         R"({"t":"[credential]"})"},
        {"JSON: every character escaped", "Token abcd+/=1",
         R"(["\u0061\u0062\u0063\u0064\u002B\u002F\u003D\u0031"])", R"(["[credential]"])"},
        {"JSON: a surrogate pair", "Token " + tail + "\xf0\x9f\x94\x91", tail + R"(\uD83D\uDD11!)",
         "[credential]!"},
        {"HTML: decimal and hexadecimal", value, "<a href=\"?t=Sk9&#43;" + tail + "&#x2F;Qw&#61;&#X3d;\">",
         "<a href=\"?t=[credential]\">"},
        {"HTML: named", value, "Sk9&plus;" + tail + "&sol;Qw&equals;&equals;", "[credential]"},
        {"HTML: leading zeros, no closing ';'", value, "Sk9&#0043" + tail + "&#x002F;Qw==", "[credential]"},
        {"HTML: &amp; and &lt;", "Token a&b<" + tail, "<p>a&amp;b&lt;" + tail + "</p>",
         "<p>[credential]</p>"},
        {"HTML: &quot; around JSON escapes", "Token a\"b" + tail, "&quot;a\\&quot;b" + tail + "&quot;",
         "&quot;[credential]&quot;"},
        {"HTML: Latin-1 re-encoded", "Token " + tail + "\xe9", tail + "&#233;", "[credential]"},
        {"a line break inside", value, "token Sk9+SECRET-MAR\nKER-7f3a/Qw== expired",
         "token [credential] expired"},
        {"a line break and an indent inside", value,
         "Sk9+SECRET-\r\n        MARKER-7f3a/Qw==", "[credential]"},
        {"blanks inside", value, "Sk9+SECRET -MARKER-\t7f3a/Qw==.", "[credential]."},
        {"the whole value wrapped", value, "Token\n  Sk9+" + tail + "/Qw==", "[credential]"},
        {"a JSON line break inside", value, R"({"t":"Sk9+SECRET-MAR\nKER-7f3a/Qw=="})",
         R"({"t":"[credential]"})"},
        {"percent-encoded inside JSON", value, R"({"t":"Sk9\u00252B)" + tail + R"(%2FQw%3D%3D"})",
         R"({"t":"[credential]"})"},
        {"percent and JSON escapes mixed", value, R"({"t":"Sk9%2B)" + tail + R"(\/Qw%3D%3D"})",
         R"({"t":"[credential]"})"},
        {"JSON inside percent-encoding", value,
         "q=%7B%22t%22%3A%22Sk9%5Cu002B" + tail + "%5C%2FQw%3D%3D%22%7D",
         "q=%7B%22t%22%3A%22[credential]%22%7D"},
        {"percent-encoded inside HTML", value, "Sk9&#37;2B" + tail + "%2FQw&#37;3D%3D", "[credential]"},
        {"percent-encoded Latin-1 re-encoded", "Token " + tail + "\xe9", tail + "%C3%A9", "[credential]"},
        // Text without the credential comes through as it is, however it is escaped.
        {"escapes without a credential", value,
         R"({"error":"bad \/path\u002B &amp; 100%25 + more &#x41; \q %zz &bogus;"})",
         R"({"error":"bad \/path\u002B &amp; 100%25 + more &#x41; \q %zz &bogus;"})"},
        {"one character off", value, "Sk9%2B" + tail + "%2FQw%3D", "Sk9%2B" + tail + "%2FQw%3D"},
        {"the halves far apart", value, "Sk9+SECRET-MAR" + std::string(40, ' ') + "KER-7f3a/Qw==",
         "Sk9+SECRET-MAR" + std::string(40, ' ') + "KER-7f3a/Qw=="},
    };
    expect_masked(rows);
}

// A wrapped echo that only a reading of two decodings shows, at every place in a block of 64 bytes
// (a run across two blocks included) and after bytes below a blank that are none (read as marks
// elsewhere): the runs of blanks are looked for many bytes at a time, and such a byte shares the block
// with the run.
TEST(ShownReplyText, AWrappedEchoIsFoundWhereverItsRunStands) {
    const std::string value = "Token Sk9+SECRET-MARKER-7f3a/Qw==";
    const std::string echo = R"(Sk9\u00252BS)"
                             "\n \t"
                             "ECRET-MARKER-7f3a%2FQw%3D%3D";
    std::vector<MaskRow> rows;
    for (const char* before : {"", "\x01", "\x1f\x02", "\x1b"}) {
        for (std::size_t pad = 0; pad < 72; ++pad) {
            const std::string prefix = std::string(pad, '.') + before;
            rows.push_back({"a run after a pad and a control byte", value, prefix + echo,
                            shown_reply_text(prefix) + "[credential]"});
        }
    }
    expect_masked(rows);
}

// Each form of a credential, plain, found wherever it stands in a text: a text is searched only around
// the places a piece of a form may stand at, which must leave no place of any form out.
TEST(ShownReplyText, EveryFormIsFoundAtEveryPlace) {
    const std::string value = "Token Sk9+SECRET-MARKER-7f3a/Qw==";
    const std::vector<std::string> forms = credential_forms(HeaderMap{{"Authorization", value}});
    std::vector<MaskRow> rows;
    for (const std::string& form : forms) {
        for (std::size_t pad = 0; pad < 80; pad += form.size() < 40 ? 1 : 3) {
            const std::string before(pad, '.');
            const std::string after(90 - pad, '.');
            rows.push_back(
                {"a form after a pad", value, before + form + after, before + "[credential]" + after});
        }
    }
    expect_masked(rows);
}

// An echo that only one order of three decodings shows, where a decoding makes or unmakes an escape of
// another (by what it decodes to, or by standing within the bytes the other reads): the two orders read
// differently, so neither may be taken for the other. Far before it, an escape of each decoding the
// echo does not start with, so that the text is also read through that one first.
TEST(ShownReplyText, AnEchoThatOnlyOneOrderOfDecodingsShowsIsMasked) {
    const std::string value = "Token Sk9+SECRET-MARKER-7f3a/Qw==";
    const std::string tail = "SECRET-MARKER-7f3a/Qw==";
    const std::string gap(24, '.');
    const std::string far = R"({"p":"\/")" + gap + R"("q":"%41"})" + gap + " ";
    const std::vector<MaskRow> rows = {
        {"percent makes a JSON escape start", value, far + "%5Cu0026#83;k9+" + tail, far + "[credential]"},
        {"percent completes a JSON escape close after it", value, far + R"(\u00%32%36#83;k9+)" + tail,
         far + "[credential]"},
        {"HTML makes a percent escape start", value, far + "&#37;5Cu0053k9+" + tail, far + "[credential]"},
        {"HTML completes a percent escape right after it", value, far + "%&#53;Cu0053k9+" + tail,
         far + "[credential]"},
        {"HTML makes a JSON escape start", value, far + "Sk9&#92;u00252B" + tail, far + "[credential]"},
    };
    expect_masked(rows);
}

// The shown part of a text is read only as far as an echo starting in it can reach, which the escapes
// and marks present decide: it shows what masking the whole text shows, cut, wherever an echo meets the
// cut and however it is spelt there, and what lies far after the cut costs nothing.
TEST(ShownReplyText, TheShownPartIsMaskedAsTheWholeTextIs) {
    const std::string token = "Sk9+SECRET-MARKER-7f3a/Qw==";
    const std::vector<std::string> forms = credential_forms(HeaderMap{{"Authorization", "Token " + token}});
    std::string twice_percent;  // every byte as "%25" and its hexadecimal digits
    std::string tagged;         // a "<wbr>" after every byte
    for (const char c : token) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        twice_percent += std::string("%25") + kDigits[static_cast<unsigned char>(c) >> 4] +
                         kDigits[static_cast<unsigned char>(c) & 15];
        tagged += std::string(1, c) + "<wbr>";
    }
    const std::vector<std::pair<const char*, std::string>> echoes = {
        {"as sent", "Token " + token},
        {"percent-encoded twice", twice_percent},
        {"a tag after every byte", tagged},
        {"in HTML inside JSON", R"(Sk9&#43;SECRET-MARKER-7f3a&#x2F;Qw==)"},
        {"wrapped", "Sk9+SECRET-MA\n    RKER-7f3a/Qw=="},
    };
    const std::string plain_tail(200000, 'z');
    for (const auto& [name, echo] : echoes) {
        for (const std::size_t before : {0, 30, 63, 64, 65, 100, 127}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(before) + " bytes before the cut");
            const std::string text = std::string(128 - before, '.') + echo + "&amp; " + plain_tail;
            const std::string whole = masked_credentials(text, forms, text.size());
            ASSERT_NE(whole.find("[credential]"), std::string::npos);
            EXPECT_EQ(masked_credentials(text, forms, 128), whole.substr(0, 128));
        }
    }
}

// Of a Cookie header, each cookie's value of 8 characters or more is a form of its own.
TEST(ShownReplyText, EachCookieValueIsAForm) {
    const std::string secret = "SECRET-MARKER-7f3a";
    const std::vector<MaskRow> rows = {
        {"the value alone", "sid=" + secret + "; theme=dark", "session " + secret + " has expired",
         "session [credential] has expired", "Cookie"},
        {"the last cookie", "theme=dark;sid=" + secret, "sid " + secret + ".", "sid [credential].", "Cookie"},
        {"short values and names stay", "theme=dark; sid=" + secret, "theme dark, sid=?", "theme dark, sid=?",
         "Cookie"},
        {"a value holding '='", "sid=" + secret + "==; a=b", "v=" + secret + "==", "v=[credential]",
         "Cookie"},
        {"a quoted value", "sid=\"" + secret + "\"", "session " + secret, "session [credential]", "Cookie"},
        {"blanks around the value", "sid = " + secret + " ;x=y", "[" + secret + "]", "[[credential]]",
         "Cookie"},
        {"a piece without a name", secret + ";a=b", "'" + secret + "'", "'[credential]'", "Cookie"},
        {"percent-encoded", "sid=" + secret + "+/; a=b", "s=" + secret + "%2B%2F", "s=[credential]",
         "Cookie"},
        {"a short value", "sid=abc1234; theme=dark", "session abc1234 expired", "session abc1234 expired",
         "Cookie"},
        // Only a Cookie header is a list of cookies.
        {"an Authorization value", "sid=" + secret + ";", "session " + secret, "session " + secret},
    };
    expect_masked(rows);
}

// One exchange with the handle and header list made as the client makes them.
HttpResult post(const std::string& url, const std::string& body, const HeaderMap& headers = {}) {
    EasyHandle handle = new_easy_handle();
    HeaderList list = request_header_list(headers);
    return post_json(handle.get(), url, body, list.get());
}

// A port of 127.0.0.1 on which nothing listens.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class Transport : public RpcTest {};

TEST_F(Transport, StatusRules) {
    json script;
    for (int status : {200, 201, 202, 203, 204}) {
        script["/s" + std::to_string(status)] = {{"status", status}, {"body", status == 204 ? "" : "ok"}};
    }
    script["/s401"] = {{"status", 401}, {"body", "token expired"}};
    script["/s500"] = {{"status", 500}, {"body", "bad\x1b[31mred\nline"}};
    script["/s302"] = {
        {"status", 302}, {"body", ""}, {"headers", {{"Location", "http://127.0.0.1:9/elsewhere"}}}};
    HttpsTestServer server(script);

    for (int status : {200, 201, 202, 203}) {
        SCOPED_TRACE(status);
        const HttpResult result = post(server.url("/s" + std::to_string(status)), "{}");
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.curl_code, 0);
        EXPECT_EQ(result.http_status, status);
        EXPECT_EQ(result.body, "ok");
    }
    const HttpResult no_content = post(server.url("/s204"), "{}");
    EXPECT_EQ(no_content.error, "HTTP error: 204, body: ");
    EXPECT_EQ(no_content.body, "");
    EXPECT_EQ(post(server.url("/s401"), "{}").error,
              "[ERROR] RPC optimization query authentication issue: 401, body: token expired");
    const HttpResult failed = post(server.url("/s500"), "{}");
    EXPECT_EQ(failed.error, "HTTP error: 500, body: bad\\x1B[31mred\\x0Aline");
    EXPECT_EQ(failed.body, "bad\x1b[31mred\nline");
    const HttpResult redirected = post(server.url("/s302"), "{}");
    EXPECT_EQ(redirected.error, "HTTP error: 302, body: ");
    EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(Transport, TheRequestAsTheServerSawIt) {
    HttpsTestServer server(json{{"/vexo/q", {{"body", "{}"}}}});
    const std::string body = std::string("{\"a\":\"x\0y\"}", 11);
    const HttpResult result = post(server.url("/vexo/q"), body, {{"Authorization", "Token " + kMarkerToken}});
    EXPECT_EQ(result.error, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/vexo/q");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header_lines,
              (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port()), "Accept: */*",
                                        "Content-Type: application/json",
                                        "Authorization: Token " + kMarkerToken, "Content-Length: 11"}));
}

TEST_F(Transport, ConnectionTlsCapAndTimeOutFailures) {
    const int port = closed_port();
    const HttpResult closed = post("https://127.0.0.1:" + std::to_string(port) + "/vexo", "{}");
    EXPECT_EQ(closed.curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(closed.error, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(closed.body, "");

    const std::string wrong_ca = (HttpsTestServer::certificate_folder() / "wrong.pem").string();
    {
        HttpsTestServer trusted_elsewhere(json{{"/q", {{"body", "{}"}}}});
        ScopedEnv ca("KREL_RPC_CA_FILE", wrong_ca.c_str());
        const HttpResult untrusted = post(trusted_elsewhere.url("/q"), "{}");
        EXPECT_EQ(untrusted.curl_code, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_EQ(untrusted.error, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
        EXPECT_TRUE(trusted_elsewhere.requests().empty());
    }
    {
        HttpsTestServer wrong_name(json{{"/q", {{"body", "{}"}}}}, "wrong");
        ScopedEnv ca("KREL_RPC_CA_FILE", wrong_ca.c_str());
        const HttpResult mismatch = post(wrong_name.url("/q"), "{}");
        EXPECT_EQ(mismatch.curl_code, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_TRUE(wrong_name.requests().empty());
    }

    HttpsTestServer server(
        json{{"/big", {{"body", std::string(1000, 'b')}}}, {"/slow", {{"body", "{}"}, {"delay", 3}}}});
    rpc_client_settings().response_cap = 100;
    const HttpResult big = post(server.url("/big"), "{}");
    EXPECT_EQ(big.error, "RPC response larger than 100 bytes");
    EXPECT_EQ(big.body, std::string(100, 'b'));
    rpc_client_settings().transfer_timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const HttpResult slow = post(server.url("/slow"), "{}");
    EXPECT_EQ(slow.curl_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(slow.error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Transport, ARefusedRequestNeverReachesTheServer) {
    HttpsTestServer server(json{{"/vexo/q", {{"body", "{}"}}}});
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/vexo/q";
    const HttpResult refused = post(plain, "{}", {{"Authorization", "Token " + kMarkerToken}});
    EXPECT_EQ(
        refused.error,
        "RPC address refused: a credential header travels only over https (scheme http, host 127.0.0.1)");
    const HttpResult cookie = post(plain, "{}", {{"cookie", "a=b"}});
    EXPECT_EQ(cookie.error, refused.error);
    const HttpResult user =
        post("https://someone@127.0.0.1:" + std::to_string(server.port()) + "/vexo/q", "{}");
    EXPECT_EQ(user.error,
              "RPC address refused: the address holds user information (scheme https, host 127.0.0.1)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Transport, SessionStartAnswers) {
    const std::string path = "/vexo/transfertune_session";
    HttpsTestServer server(
        json{{path, json::array({{{"body", R"({"session_id": "s-1"})"}},
                                 {{"body", R"({"session_id": 7})"}},
                                 {{"body", "{}"}},
                                 {{"body", "[1]"}},
                                 {{"body", "not json"}},
                                 {{"body", R"({"session_id": "s-2"} more)"}},
                                 {{"body", std::string(R"({"session_id": "s-3"})") + '\0'}},
                                 {{"body", json{{"session_id", "Token " + kMarkerToken}}.dump()}},
                                 {{"status", 401}, {"body", "who are you"}}})}});
    const SimpleRpcContext context(server.url("/vexo"), "transfertune_krel",
                                   {{"Authorization", "Token " + kMarkerToken}});
    struct Answer {
        std::optional<std::string> id;
        std::string standard_error;
    };
    const std::vector<Answer> expected = {
        {"s-1", ""},
        {std::nullopt, ""},
        {std::nullopt, ""},
        {std::nullopt, ""},
        {std::nullopt, "[RPC] start_session: failed to parse response: [json.exception.parse_error.101] "
                       "parse error at line 1, "
                       "column 2: syntax error while parsing value - invalid literal; last read: 'no'\n"},
        {std::nullopt, "[RPC] start_session: failed to parse response: [json.exception.parse_error.101] "
                       "parse error at line 1, "
                       "column 23: syntax error while parsing value - invalid literal; last read: '\"s-2\"} "
                       "m'; expected end of "
                       "input\n"},
        {std::nullopt,
         "[RPC] start_session: failed to parse response: parse error at line 1, column 22: a NUL "
         "character follows the value\n"},
        {std::nullopt, "[RPC] start_session: session id refused: it quotes the request's credential\n"},
        {std::nullopt, "[RPC] start_session failed: [ERROR] RPC optimization query authentication issue: "
                       "401, body: who are "
                       "you\n"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(context.start_session(), expected[i].id);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected[i].standard_error);
    }
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, path);
        EXPECT_EQ(request.body, "{}");
    }
    EXPECT_EQ(server.requests().size(), expected.size());
}

TEST_F(Transport, TheCredentialNeverShows) {
    HttpsTestServer server(json{{"/vexo/transfertune_session", {{"status", 401}, {"body", "denied"}}},
                                {"/vexo/transfertune_krel", {{"status", 500}, {"body", "oops"}}}});
    std::string seen;
    const HeaderMap credential{{"Authorization", "Token " + kMarkerToken}};
    ::testing::internal::CaptureStderr();
    seen += post(server.url("/vexo/transfertune_krel"), "{}", credential).error;
    seen += post("http://127.0.0.1:" + std::to_string(server.port()) + "/vexo", "{}", credential).error;
    seen += post("https://127.0.0.1:" + std::to_string(closed_port()) + "/vexo", "{}", credential).error;
    {
        ScopedEnv server_address("RPC_SERVER", server.url("/vexo").c_str());
        ScopedEnv token("VEXO_ACCESS_TOKEN", kMarkerToken.c_str());
        KestrovaneRpcContext::from_vexo_config()->start_session();
        SimpleRpcContextBuilder().from_vexo_config().build(true)->start_session();
    }
    {
        ScopedEnv server_address("RPC_SERVER", ("http://127.0.0.1:" + std::to_string(server.port())).c_str());
        KestrovaneRpcContext(kMarkerToken, true).start_session();
    }
    {
        // A credential of 64 kB is sent like any other (the server refuses so long a header line).
        std::string long_token;
        while (long_token.size() < 64 * 1024) {
            long_token += kMarkerToken;
        }
        ScopedEnv server_address("RPC_SERVER", server.url("/vexo").c_str());
        ScopedEnv token("VEXO_ACCESS_TOKEN", long_token.c_str());
        KestrovaneRpcContext::from_vexo_config()->start_session();
        SimpleRpcContextBuilder().from_vexo_config().build(true)->start_session();
    }
    seen += ::testing::internal::GetCapturedStderr();
    EXPECT_NE(seen.find("[RPC] start_session failed: RPC address refused"), std::string::npos) << seen;
    EXPECT_NE(seen.find("headers: [Authorization, ]"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kMarkerToken), std::string::npos) << seen;
}

TEST_F(Transport, AnErrorPageThatEchoesTheRequestShowsNoCredential) {
    const std::string padding(506, '.');
    HttpsTestServer server(json{
        {"/vexo/line", {{"status", 401}, {"body", "denied: Authorization: Token " + kMarkerToken + "!"}}},
        {"/vexo/token", {{"status", 500}, {"body", kMarkerToken + " is not known"}}},
        {"/vexo/at_the_cut", {{"status", 500}, {"body", padding + kMarkerToken}}},
        {"/vexo/cookie", {{"status", 403}, {"body", "cookie a=" + kMarkerToken + " refused"}}},
    });
    struct Row {
        const char* path;
        HeaderMap headers;
        std::string error;
    };
    const HeaderMap token{{"Authorization", "Token " + kMarkerToken}};
    const std::vector<Row> rows = {
        {"line", token,
         "[ERROR] RPC optimization query authentication issue: 401, body: denied: Authorization: "
         "[credential]!"},
        {"token", token, "HTTP error: 500, body: [credential] is not known"},
        {"at_the_cut", token, "HTTP error: 500, body (first 512 of 526 bytes): " + padding + "[crede"},
        {"cookie", {{"Cookie", "a=" + kMarkerToken}}, "HTTP error: 403, body: cookie [credential] refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const HttpResult result = post(server.url("/vexo/") + row.path, "{}", row.headers);
        EXPECT_EQ(result.error, row.error);
        EXPECT_NE(result.body.find(kMarkerToken), std::string::npos);
    }
}

// What an error reply shows: the error member of a JSON object, or an excerpt of the body, or the whole
// body where KREL_RPC_SHOW_REPLY is "1"; masked and escaped alike.
TEST_F(Transport, AnErrorReplyShowsItsErrorMemberOrAnExcerpt) {
    const std::string token = "Token " + kMarkerToken;
    const std::string echo = "[credential]";
    const std::string page = std::string(1000, 'x') + kMarkerToken + std::string(100, 'y');
    struct Row {
        const char* name;
        int status;
        std::string body;
        const char* setting;  // of KREL_RPC_SHOW_REPLY
        std::string error;
    };
    const std::vector<Row> rows = {
        {"the error member", 401,
         json{{"error", "token " + kMarkerToken + " expired"}, {"trace", page}, {"message", "no"}}.dump(),
         nullptr,
         "[ERROR] RPC optimization query authentication issue: 401, error: token " + echo + " expired"},
        {"a gateway's message", 403, R"( {"message": "Forbidden", "request": 7})", nullptr,
         "HTTP error: 403, message: Forbidden"},
        {"a detail after an error that is no text", 404, R"({"error": {"code": 5}, "detail": "n\u00e9 \t"})",
         nullptr, "HTTP error: 404, detail: n\\xC3\\xA9 \\x09"},
        {"an object without an error member", 500, R"({"status":"down"})", nullptr,
         R"(HTTP error: 500, body: {"status":"down"})"},
        {"no JSON text", 500, R"({"error": "a" "b"})", nullptr,
         R"(HTTP error: 500, body: {"error": "a" "b"})"},
        {"a long error member", 500, json{{"error", std::string(600, 'e') + kMarkerToken}}.dump(), nullptr,
         "HTTP error: 500, error (first 512 of 620 bytes): " + std::string(512, 'e')},
        {"a page past the excerpt", 502, page, nullptr,
         "HTTP error: 502, body (first 512 of 1120 bytes): " + std::string(512, 'x')},
        {"the setting off", 502, page, "0",
         "HTTP error: 502, body (first 512 of 1120 bytes): " + std::string(512, 'x')},
        {"the whole page asked for", 502, page, "1",
         "HTTP error: 502, body: " + std::string(1000, 'x') + echo + std::string(100, 'y')},
        {"the whole JSON reply asked for", 500, R"({"error":"denied )" + token + "\n\"}", "1",
         R"(HTTP error: 500, body: {"error":"denied )" + echo + R"(\x0A"})"},
    };
    json script;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        script["/r" + std::to_string(k)] = {{"status", rows[k].status}, {"body", rows[k].body}};
    }
    HttpsTestServer server(script);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        ScopedEnv setting("KREL_RPC_SHOW_REPLY", rows[k].setting);
        const HttpResult result =
            post(server.url("/r" + std::to_string(k)), "{}", {{"Authorization", token}});
        EXPECT_EQ(result.error, rows[k].error);
        EXPECT_EQ(result.error.find(kMarkerToken.substr(0, 8)), std::string::npos);
    }
}

}  // namespace

}  // namespace krel::passes::rpc::testing
