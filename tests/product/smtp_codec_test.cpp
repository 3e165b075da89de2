// The SMTP client's computations without a server: base64 and MD5 against the RFC test vectors, the
// login mechanisms against the RFC examples, the EHLO keyword test, the wire forms of the message, and the
// error texts (every code the client can raise has one).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ovksmtp/CSmtp.h"
#include "ovksmtp/MD5.h"
#include "ovksmtp/base64.h"
#include "ovksmtp/smtp_auth.h"
#include "ovksmtp/smtp_mime.h"

namespace {

using namespace ovkproduct;
using namespace std::string_literals;

// Each case is checked both ways, so encoding and decoding must be exact inverses here. The "s"
// literals keep their embedded NUL bytes, which a plain character-array literal would cut short.
// One byte such as "f" gives 8 bits, so two characters and two '=' pads.
TEST(smtp_base64, encodes_and_decodes_the_rfc_4648_vectors) {
    struct vector_case {
        std::string bytes;
        std::string text;
    };
    const vector_case cases[] = {{"", ""},
                                 {"f", "Zg=="},
                                 {"fo", "Zm8="},
                                 {"foo", "Zm9v"},
                                 {"foob", "Zm9vYg=="},
                                 {"fooba", "Zm9vYmE="},
                                 {"foobar", "Zm9vYmFy"},
                                 {"\xff\xfe\x00"s, "//4A"},
                                 {"\0\0\0\0"s, "AAAAAA=="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

// The lenient decoder keeps the bytes finished before the first character outside the alphabet.
// "YW.Jj" stops at '.', and "YW" holds 12 bits, so one whole byte "a". A lone "Y" holds 6 bits and
// gives nothing.
TEST(smtp_base64, decoding_stops_at_the_first_character_outside_the_alphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"YWJj\r\nZGVm", "abc"}, {"YWI=", "ab"},      {"YW", "a"}, {"Y", ""},
        {"YW.Jj", "a"},          {"YWJj ZA==", "abc"}};
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

// A server's challenge is taken only when it is base64 and nothing else.
TEST(smtp_base64, an_exact_decoding_takes_base64_and_nothing_else) {
    // An empty optional means the text is refused, while "" is taken as zero bytes. "YQ" is
    // refused for lacking its pads, although the lenient decoder gives "a" for it. Also refused:
    // data after the pads ("YQ==YWJj"), a pad in the middle ("YW=j") and three pads ("Y===").
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},     {"YWJj", "abc"},     {"YWI=", "ab"},   {"YQ==", "a"},
        {"YQ", {}},   {"not*base64!", {}}, {"YWJj\r\n", {}}, {"YWJj ZA==", {}},
        {"Y===", {}}, {"YQ==YWJj", {}},    {"YW=j", {}},     {"====", {}}};
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode_exact(text), bytes) << text;
}

// Each vector is hashed three ways: through hex_of, through update calls on a fresh object, and
// through raw_of. The raw form is compared with the digest of the pieces.
TEST(smtp_md5, hashes_the_rfc_1321_test_suite_in_one_piece_and_in_pieces) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"}};
    for (const auto& [input, hex] : cases) {
        EXPECT_EQ(MD5::hex_of(input), hex) << input;
        // Pieces that straddle the 64-byte block edge give the same digest.
        MD5 md5;
        // For the empty input this loop runs zero times, so finalize on an untouched object must
        // still give the digest of "".
        for (std::size_t i = 0; i < input.size(); i += 7) md5.update(input.substr(i, 7));
        md5.finalize();
        EXPECT_EQ(md5.hex_digest(), hex) << input;
        // raw_digest hands back an owning pointer to the 16 digest bytes, or null before finalize.
        // Its bytes and raw_of's are both compared through base64 text.
        const auto raw = md5.raw_digest();
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(base64_encode(raw.get(), 16), base64_encode(MD5::raw_of(input)));
    }
}

// The order of calls matters: both getters before finalize, then update and finalize again after
// the first finalize. The final digest is still that of "abc", which shows "more" was dropped.
TEST(smtp_md5, misuse_prints_its_message_and_changes_nothing) {
    MD5 md5;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(md5.hex_digest(), "");
    EXPECT_EQ(md5.raw_digest(), nullptr);
    md5.update("abc");
    md5.finalize();
    md5.update("more");
    md5.finalize();
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(md5.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(messages,
              "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n"
              "MD5::raw_digest:  Can't get digest if you haven't finalized the digest!\n"
              "MD5::update:  Can't update a finalized digest!\n"
              "MD5::finalize:  Already finalized this digest!\n");
}

// CRAM-MD5's answer is the login, one blank, then the hex HMAC-MD5 of the challenge keyed by the
// password.
TEST(smtp_auth_texts, match_the_rfc_examples) {
    // RFC 2195 section 2.
    EXPECT_EQ(smtp_auth::cram_md5("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
    // RFC 2202 test case 6: an 80-byte key is replaced by its MD5.
    EXPECT_EQ(smtp_auth::cram_md5("u", std::string(80, '\xaa'),
                                  "Test Using Larger Than Block-Size Key - Hash Key First"),
              "u 6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    // RFC 2831 section 4, with the uri and both values of the example.
    smtp_auth::digest_input in{
        "chris",    "secret", "elwood.innosoft.com",     "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
        "00000001", "auth",   "imap/elwood.innosoft.com"};
    // The second argument is the start of A2: "AUTHENTICATE:" gives the response the client sends,
    // and ":" gives the rspauth value the server should return.
    EXPECT_EQ(smtp_auth::digest_value(in, "AUTHENTICATE:"), "d388dad90d4bbd760a152321f2143af7");
    EXPECT_EQ(smtp_auth::digest_value(in, ":"), "ea40f60335c427b5527b84dbabcdfffd");
    EXPECT_EQ(
        smtp_auth::digest_reply(in),
        "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
        "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
        "response=d388dad90d4bbd760a152321f2143af7,qop=auth");
    // With no realm, the reply leaves the realm field out entirely instead of sending an empty
    // quoted value.
    in.realm.clear();
    EXPECT_EQ(smtp_auth::digest_reply(in).find("realm"), std::string::npos);
    // rspauth_of takes the server's final "rspauth=" text and returns the hex after the equals
    // sign. That value matches the ":" digest computed above.
    EXPECT_EQ(smtp_auth::rspauth_of("rspauth=ea40f60335c427b5527b84dbabcdfffd"),
              "ea40f60335c427b5527b84dbabcdfffd");
    // PLAIN keeps a '^' of the login or password and separates with real NUL bytes.
    EXPECT_EQ(smtp_auth::plain("a^b", "p^w"), "a^b\0a^b\0p^w"s);
}

// A realm is optional, and a missing realm leaves it empty. A missing nonce fails, and so does a
// quote left open in either field.
TEST(smtp_auth_texts, digest_challenge_needs_a_nonce_and_closed_quotes) {
    struct challenge_case {
        const char* text;
        bool ok;
        const char* nonce;
        const char* realm;
    };
    const challenge_case cases[] = {
        {"realm=\"r.test\",nonce=\"abc\",qop=\"auth\"", true, "abc", "r.test"},
        {"nonce=\"abc\",qop=\"auth\"", true, "abc", ""},
        {"realm=\"r.test\",qop=\"auth\"", false, "", ""},
        {"nonce=\"abc", false, "", ""},
        {"nonce=\"abc\",realm=\"r", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string nonce, realm;
        EXPECT_EQ(smtp_auth::parse_challenge(c.text, nonce, realm), c.ok) << c.text;
        // The outputs are checked only on success, because nothing here fixes what a failed parse
        // leaves in them.
        if (!c.ok) continue;
        EXPECT_EQ(nonce, c.nonce) << c.text;
        EXPECT_EQ(realm, c.realm) << c.text;
    }
}

// Matching is case-sensitive and takes only whole words: '=' and '-' split words, as with
// AUTH=LOGIN and CRAM-MD5, so "MD5" is found. "LOGINX" is not LOGIN. A line without the "250-"
// start is not searched. In the fourth case the last line has no CR LF, and LOGIN is not found
// there.
TEST(smtp_keyword, counts_only_whole_words_of_the_ehlo_reply) {
    struct keyword_case {
        const char* reply;
        const char* keyword;
        bool found;
    };
    const keyword_case cases[] = {
        {"250-x\r\n250-AUTH PLAIN LOGIN\r\n", "LOGIN", true},
        {"250-x\r\n250-AUTH=LOGIN\r\n", "AUTH", true},
        {"250-x\r\n250-AUTH=LOGIN\r\n", "LOGIN", true},
        {"250-x\r\n250 AUTH LOGIN", "LOGIN", false},
        {"250-x\r\n250 auth login\r\n", "AUTH", false},
        {"250-STARTTLS\r\n", "STARTTLS", true},
        {"STARTTLS\r\n", "STARTTLS", false},
        {"250-XSTARTTLS\r\n", "STARTTLS", false},
        {"250-AUTH CRAM-MD5\r\n", "MD5", true},
        {"250-AUTH LOGINX\r\n", "LOGIN", false},
        {"", "AUTH", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasKeyword(c.reply, c.keyword), c.found) << c.reply << " / " << c.keyword;
}

// FindSmtpCommand looks an entry up by command id and returns null for an id without one. It gives
// each command's expected reply code, its receive timeout and the error code raised when the reply
// is wrong.
TEST(smtp_commands_table, has_every_command_with_its_codes) {
    const SmtpCommandEntry* digest = FindSmtpCommand(command_DIGESTMD5);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(digest->valid_reply_code, 334);
    EXPECT_EQ(digest->error, 306);
    const SmtpCommandEntry* data = FindSmtpCommand(command_DATA);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->recv_timeout, 120);
    EXPECT_EQ(data->error, 307);
    EXPECT_EQ(FindSmtpCommand(16), nullptr);
    // The static ErrorText maps any code to its text, with "Undefined error id" for an unknown
    // code such as 1. The member form uses the object's own code.
    EXPECT_EQ(ECSmtp::ErrorText(900), "Unsupport smtp address");
    EXPECT_EQ(ECSmtp::ErrorText(1), "Undefined error id");
    EXPECT_EQ(ECSmtp(306).ErrorText(), "Server returned error after sending MD5 DIGEST");
}

// The text of a failure: the code's own, then the server's words after a refusal or the layer's reason.
TEST(smtp_error_texts, a_reason_follows_the_codes_text) {
    // Reason is the code's text, then ": " and the server's reply or the given reason. With no
    // second argument it is the text alone.
    EXPECT_EQ(ECSmtp(404).Reason(), "Attachment file does not exist");
    EXPECT_EQ(ECSmtp(309, "550 5.1.1 no such user").Reason(),
              "Server returned error after sending RCPT TO: 550 5.1.1 no such user");
    EXPECT_EQ(ECSmtp(402, "554 5.3.2 too busy").Reason(), "Server refused the session: 554 5.3.2 too busy");
    EXPECT_EQ(ECSmtp::because(109, "connect to smtp.example.com:25: Connection refused").Reason(),
              "Connection to the server failed: connect to smtp.example.com:25: Connection refused");
    // because builds an ECSmtp that carries a reason and keeps the code it was given.
    EXPECT_EQ(ECSmtp::because(403, "x").GetErrorNum(), 403);
}

// Every code the mail client can raise, found in its sources (literal, named, or through the command table
// and the connect's failure), has a text of its own: no user is ever told "Undefined error id".
TEST(smtp_error_texts, every_code_the_client_raises_has_its_text) {
    // The scan below captures each argument as it is spelled in the source. Named constants
    // therefore need this map from their spelling to their value.
    const std::map<std::string, int> named = {
        {"ECSmtp::invalid_header_text", ECSmtp::invalid_header_text},
        {"ECSmtp::reply_too_long", ECSmtp::reply_too_long},
        {"ECSmtp::cancelled", ECSmtp::cancelled},
        {"ECSmtp::login_deferred", ECSmtp::login_deferred},
        {"ECSmtp::invalid_challenge", ECSmtp::invalid_challenge},
        {"ECSmtp::proof_rejected", ECSmtp::proof_rejected},
        {"ECSmtp::attachment_unreadable", ECSmtp::attachment_unreadable}};
    // Captures the first argument of ECSmtp(...) or ECSmtp::because(...), up to the first comma or
    // closing parenthesis. \b keeps a longer name that merely ends in ECSmtp from matching.
    // ECSmtp::ErrorText( does not match, because '(' must follow directly.
    const std::regex raised(R"(\bECSmtp(?:::because)?\(\s*([^,)]*))");
    // Picks up numeric codes passed to ErrorText or to any call whose name ends in
    // _connect_failed. Only digit arguments are taken.
    const std::regex by_code(R"((?:ErrorText|_connect_failed)\((\d+))");
    std::set<int> codes;
    int files = 0;
    // ZANDREL_SOURCE_DIR must name the source tree's root. A folder that is missing makes
    // directory_iterator throw, and the test fails.
    for (const char* folder : {"/lib/ovksmtp", "/lib/common/smtp"}) {
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(ZANDREL_SOURCE_DIR) + folder)) {
            // ECSmtp.cpp defines the class and raises nothing.
            if (entry.path().extension() != ".cpp" || entry.path().filename() == "ECSmtp.cpp") continue;
            ++files;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::sregex_iterator m(text.begin(), text.end(), raised), end; m != end; ++m) {
                const std::string argument = (*m)[1];
                if (argument == "row->error" || argument == "code") continue;  // walked below
                if (named.count(argument) != 0) {
                    codes.insert(named.at(argument));
                } else if (!argument.empty() && std::all_of(argument.begin(), argument.end(), ::isdigit)) {
                    codes.insert(std::stoi(argument));
                } else {
                    // Any other argument fails the test, so a new way of raising a code must be
                    // added to the map above.
                    ADD_FAILURE() << entry.path() << " raises '" << argument << "': name its codes here";
                }
            }
            for (std::sregex_iterator m(text.begin(), text.end(), by_code), end; m != end; ++m)
                codes.insert(std::stoi((*m)[1]));
        }
    }
    // These floors keep the test from passing when the scan finds nothing, for example from a
    // wrong folder or a regex that no longer matches.
    EXPECT_GE(files, 7);
    // The pointer is used unchecked, so every id from command_INIT to command_STARTTLS must have a
    // table entry. These codes cover the "row->error" arguments skipped above.
    for (int id = command_INIT; id <= command_STARTTLS; ++id) codes.insert(FindSmtpCommand(id)->error);
    EXPECT_GE(codes.size(), 40u);
    // In a set a count is 0 or 1, so this checks that each of these codes was found.
    for (const int code : {104, 105, 109, 402, 403}) EXPECT_EQ(codes.count(code), 1u) << code;
    for (const int code : codes) EXPECT_NE(ECSmtp::ErrorText(code), "Undefined error id") << code;
}

// Plain ASCII passes through unchanged. Non-ASCII text becomes one B-encoded word over its UTF-8
// bytes.
TEST(smtp_mime_texts, header_values_are_encoded_words_or_quoted_names) {
    EXPECT_EQ(smtp_mime::encoded_words("plain subject"), "plain subject");
    EXPECT_EQ(smtp_mime::encoded_words("问题"), "=?UTF-8?B?" + base64_encode("问题") + "?=");
    // A long text, or an ASCII word too long to fold, is cut between characters into words that fit on a
    // header line.
    for (const std::string& long_text : {std::string(40, 'a') + "汉字汉字汉字汉字汉字汉字",
                                         std::string(200, 'a'), "a " + std::string(69, 'b')}) {
        // Each word is split at single blanks, limited to 68 characters and decoded after
        // stripping "=?UTF-8?B?" and "?=" (10 + 2 = 12 characters). That leaves 56 base64
        // characters, at most 42 bytes a word. The decoded pieces joined must equal the input.
        const std::string words = smtp_mime::encoded_words(long_text);
        std::string joined;
        std::size_t start = 0;
        for (std::size_t end; start < words.size(); start = end + 1) {
            end = words.find(' ', start);
            if (end == std::string::npos) end = words.size();
            const std::string word = words.substr(start, end - start);
            EXPECT_LE(word.size(), 68u);
            ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << words;
            joined += base64_decode(word.substr(10, word.size() - 12));
        }
        EXPECT_EQ(joined, long_text);
    }
    // A 68-character ASCII word still fits and stays plain, while the 69-character word above is
    // encoded.
    EXPECT_EQ(smtp_mime::encoded_words("a " + std::string(68, 'b')), "a " + std::string(68, 'b'));
    // ASCII names are quoted, with '"' and '\' each escaped by a backslash. Non-ASCII names, and
    // names too long such as 100 characters, go to encoded_words instead.
    EXPECT_EQ(smtp_mime::display_name("Ann \"A\" \\ B"), "\"Ann \\\"A\\\" \\\\ B\"");
    EXPECT_EQ(smtp_mime::display_name("张三"), smtp_mime::encoded_words("张三"));
    EXPECT_EQ(smtp_mime::display_name(std::string(100, 'a')),
              smtp_mime::encoded_words(std::string(100, 'a')));
    // CR, LF, tab, DEL and bytes below blank count as control characters. UTF-8 bytes above 0x7f
    // do not.
    for (const char* bad : {"a\rb", "a\nb", "a\tb", "a\x7f", "\x01"})
        EXPECT_TRUE(smtp_mime::has_control(bad)) << bad;
    EXPECT_FALSE(smtp_mime::has_control("Ann <a@b.test> 张三"));
}

// The value passes 1000 characters, and the numbers make every piece different, so a lost or
// repeated piece shows.
TEST(smtp_mime_texts, header_lines_fold_before_blanks_and_unfold_to_the_value) {
    std::string words;
    while (words.size() < 1000) words += "contact " + std::to_string(words.size()) + " ";
    const std::string long_word(100, 'x');
    struct fold_case {
        std::string value;
        std::size_t longest;  // the longest line allowed
    };
    const fold_case cases[] = {
        {"short value", 78},
        {words, 78},
        {"  leading and trailing blanks " + words + "  ", 78},
        // No blank to fold at: the word keeps its line.
        {"a " + long_word + " b", 101},
    };
    for (const auto& c : cases) {
        // Folding only puts CR LF before a blank. Removing each CR LF therefore has to give back
        // "Reply-To: " plus the value exactly, blanks at either end included.
        const std::string field = smtp_mime::header("Reply-To", c.value);
        ASSERT_TRUE(field.ends_with("\r\n")) << field;
        std::string unfolded;
        std::size_t start = 0;
        for (std::size_t end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = field.substr(start, end - start);
            EXPECT_LE(line.size(), c.longest) << line;
            // Every continuation starts with a blank and holds more than blanks.
            if (start > 0) {
                EXPECT_TRUE(line.starts_with(" ")) << line;
                EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << field;
            }
            unfolded += line;
        }
        EXPECT_EQ(unfolded, "Reply-To: " + c.value);
    }
}

// Setting TZ and calling tzset picks the zone. St. John's shows a half-hour offset, -0330, so the
// offset's minutes are printed, and the same instant falls on the day before.
TEST(smtp_mime_texts, the_date_is_rfc_5322_with_its_zone_in_any_locale) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 5 March 2024 09:07:03 in UTC+8.
    EXPECT_EQ(smtp_mime::date(1709600823), "Tue, 05 Mar 2024 09:07:03 +0800");
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    // TZ is cleared afterwards even when a check fails, since EXPECT does not stop the test and
    // later tests run in the default zone.
    EXPECT_EQ(smtp_mime::date(1709600823), "Mon, 04 Mar 2024 21:37:03 -0330");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(smtp_mime_texts, body_lines_become_short_quoted_printable_with_dots_doubled) {
    // CR LF, a lone LF and a lone CR each count as one break, and a break at the end gives a last
    // empty line.
    EXPECT_EQ(smtp_mime::split_lines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(smtp_mime::split_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
    // One line is encoded and always ends with CR LF, even when empty. '=' becomes =3D and a blank
    // or tab at the end is encoded (tab =09), while the inner blank stays.
    EXPECT_EQ(smtp_mime::quoted_printable("a=b \t"), "a=3Db =09\r\n");
    EXPECT_EQ(smtp_mime::quoted_printable("中"), "=E4=B8=AD\r\n");
    EXPECT_EQ(smtp_mime::quoted_printable(""), "\r\n");
    // A whole text: every line sent ends with CR LF; a last line without a line end ends with a soft break,
    // which still fits on its line.
    const std::pair<std::string, std::string> texts[] = {
        {"", ""},
        {"a", "a=\r\n"},
        {"a\n", "a\r\n"},
        {"a\r\n\rb ", "a\r\n\r\nb=20=\r\n"},
        {std::string(76, 'x'), std::string(75, 'x') + "=\r\nx=\r\n"}};
    // The 76-x case puts 75 x and a soft '=' on the first line, 76 characters in all, then the
    // last x with its own soft break. In "b " the blank at the end of the last line becomes =20.
    for (const auto& [text, lines] : texts) EXPECT_EQ(smtp_mime::quoted_printable_text(text), lines) << text;
    // Each '=' turns into three characters, so the wrapping must keep every line, without its CR
    // LF, at 76 characters or fewer.
    const std::string wrapped =
        smtp_mime::quoted_printable(std::string(200, 'x') + "中" + std::string(75, '='));
    std::size_t start = 0;
    for (std::size_t end; (end = wrapped.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 76u);
    }
    // Only a dot at the start of a line is doubled, so "a.b" is left alone.
    EXPECT_EQ(smtp_mime::stuff_dots(".\r\n..x\r\na.b\r\n.\r\n"), "..\r\n...x\r\na.b\r\n..\r\n");
    // Names are split only at '/', so a backslash path comes back whole.
    EXPECT_EQ(smtp_mime::base_name("/home/u/报告.txt"), "报告.txt");
    EXPECT_EQ(smtp_mime::base_name("name.txt"), "name.txt");
    EXPECT_EQ(smtp_mime::base_name("C:\\dir\\f.txt"), "C:\\dir\\f.txt");
}

}  // namespace
