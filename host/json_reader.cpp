/*
 * Turns JSON text into an ordered_json tree by recursive descent, in one pass with a single
 * cursor, pos_. document() reads one value and requires that only space and comments follow it;
 * value() chooses a parser from the first byte, and object() and array() call back into it for
 * what they contain. A parser starts with pos_ on the first byte of its value and leaves it just
 * past the last. Malformed input throws at once, so no partial tree is returned.
 */
#include "json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>

#include "error.hpp"

namespace kv {

namespace {

using json = nlohmann::ordered_json;

// One instance reads one text: pos_ is never reset, and it moves back only by the single byte that
// aims an error at the offending character.
class Reader {
public:
    Reader(const std::string &text, const std::string &path) : s_(text), path_(path) {}

    json document()
    {
        skip_space();
        if (pos_ >= s_.size()) fail_at(pos_, "malformed JSON: the file holds no value");
        json v = value(0);
        skip_space();
        if (pos_ < s_.size()) fail_at(pos_, "malformed JSON: unexpected " + describe(pos_) + " after the end of the document");
        return v;
    }

private:
    // Both strings are borrowed, so they must outlive the Reader; in read_json it lives for one
    // expression only.
    const std::string &s_;
    const std::string &path_;
    // Offset of the next unread byte. It may equal s_.size(), so it is checked before a read;
    // string(), number() and utf8_sequence() rely on their callers having checked the first byte.
    std::size_t pos_ = 0;

    // Line and column (1-based) of a byte offset.
    std::string place(std::size_t at) const
    {
        // Counts from the start of the text on each call, a cost paid only while an error is
        // built. For '{', a newline, two spaces and an x, the x at offset 4 is at 2:3.
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::to_string(line) + ":" + std::to_string(column);
    }
    std::string place_words(std::size_t at) const
    {
        const std::string p = place(at);
        const auto colon = p.find(':');
        return "line " + p.substr(0, colon) + ", column " + p.substr(colon + 1);
    }

    [[noreturn]] void fail_at(std::size_t at, const std::string &what) const
    {
        throw ModelError(path_ + ":" + place(at) + ": " + what);
    }
    // Reports at the current pos_, so callers leave the cursor on the offending byte first. Errors
    // that belong to an earlier place, such as an opening quote, call fail_at with that offset.
    [[noreturn]] void malformed(const std::string &what) const { fail_at(pos_, "malformed JSON: " + what); }

    std::string describe(std::size_t at) const
    {
        if (at >= s_.size()) return "end of file";
        const unsigned char c = static_cast<unsigned char>(s_[at]);
        if (c < 0x20 || c >= 0x7f) return "byte " + printable(std::string(1, static_cast<char>(c)));
        return "'" + std::string(1, static_cast<char>(c)) + "'";
    }

    void skip_space()
    {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                const std::size_t start = pos_;
                // The search starts after the opening two characters, so the star of the opener
                // cannot also close the comment. Comments do not nest: the first closing pair ends
                // this one.
                const std::size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string::npos) fail_at(start, "malformed JSON: a /* comment is not closed");
                pos_ = end + 2;
            } else if (c == '/') {
                malformed("a '/' that starts no comment (// or /*)");
            } else {
                return;
            }
        }
    }

    // Advances only on a full match; otherwise pos_ stays, so value() reports the word's first
    // letter. What follows the word is left to the caller: in "truex" the x is refused there.
    bool literal(const char *word)
    {
        const std::size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }

    // `depth` counts the arrays and objects around this value: 0 for the document, and one more
    // for each container, which passes its own depth on to its elements.
    json value(int depth)
    {
        if (pos_ >= s_.size()) malformed("unexpected end of file where a value belongs");
        const char c = s_[pos_];
        switch (c) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        // Parentheses matter here: with braces, nlohmann's initializer-list constructor may wrap
        // the value in an array.
        case '"': return json(string());
        case 't':
            if (literal("true")) return json(true);
            break;
        case 'f':
            if (literal("false")) return json(false);
            break;
        case 'n':
            if (literal("null")) return json(nullptr);
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number();
        }
        malformed("unexpected " + describe(pos_) + " where a value belongs");
    }

    // Runs before the bracket is consumed, so the error points at it, and before any further
    // recursion, which bounds the stack. With a limit of 100, the 100th nested bracket passes and
    // the 101st is refused.
    void enter(int depth) const
    {
        if (depth > MAX_NESTING)
            fail_at(pos_, "values are nested more than " + std::to_string(MAX_NESTING) +
                              " levels deep (arrays and objects inside one another); a model needs far fewer");
    }

    json object(int depth)
    {
        enter(depth);
        ++pos_; // '{'
        json obj = json::object();
        std::map<std::string, std::size_t> seen; // key -> where it was first given
        skip_space();
        // The empty object is handled before the loop so that each pass can insist on a key; a
        // comma directly before '}' is thereby refused.
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return obj;
        }
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') malformed("expected a key in double quotes, found " + describe(pos_));
            const std::size_t key_at = pos_;
            // Keys are compared after decoding, so one spelled with an escape for a letter clashes
            // with the plain spelling.
            std::string key = string();
            auto [it, fresh] = seen.emplace(key, key_at);
            if (!fresh)
                fail_at(key_at, "the key " + in_quotes(key) + " is given twice in one object, at " + place_words(it->second) +
                                    " and at " + place_words(key_at) + "; keys of an object (block names among them) must differ");
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':') malformed("expected ':' after the key " + in_quotes(key) + ", found " + describe(pos_));
            ++pos_;
            skip_space();
            // std::move only casts, and value() finishes before emplace runs, so the key is still
            // whole when it is stored.
            obj.emplace(std::move(key), value(depth));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return obj;
            }
            malformed("expected ',' or '}' in an object, found " + describe(pos_));
        }
    }

    json array(int depth)
    {
        enter(depth);
        ++pos_; // '['
        json arr = json::array();
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return arr;
        }
        for (;;) {
            skip_space();
            arr.push_back(value(depth));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return arr;
            }
            malformed("expected ',' or ']' in an array, found " + describe(pos_));
        }
    }

    // Expects a code point up to U+10FFFF that is no surrogate, which string() ensures. U+20AC,
    // for example, becomes E2 82 AC.
    static void append_utf8(std::string &out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t hex4()
    {
        if (pos_ + 4 > s_.size()) malformed("a \\u escape needs four hexadecimal digits");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else {
                // Steps back onto the bad digit so that the reported column is its own.
                --pos_;
                malformed("a \\u escape needs four hexadecimal digits");
            }
        }
        return v;
    }

    // One UTF-8 sequence starting at pos_, checked (no overlong forms, no
    // surrogates, nothing beyond U+10FFFF).
    void utf8_sequence(std::string &out)
    {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        int extra;
        std::uint32_t cp, min;
        // Leads C0 and C1 could only start overlong forms, and F5 upwards only values past
        // U+10FFFF. `min` catches the overlong forms left: E0 80 AF decodes to 0x2F, below 0x800.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; min = 0x10000; }
        else malformed("a string holds a byte that is not UTF-8 (" + printable(std::string(1, static_cast<char>(c))) + ")");
        if (pos_ + static_cast<std::size_t>(extra) >= s_.size()) malformed("a string ends inside a UTF-8 sequence");
        for (int i = 1; i <= extra; ++i) {
            const unsigned char d = static_cast<unsigned char>(s_[pos_ + i]);
            if ((d & 0xC0) != 0x80) malformed("a string holds a broken UTF-8 sequence");
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) malformed("a string holds an invalid UTF-8 sequence");
        out.append(s_, pos_, static_cast<std::size_t>(extra) + 1);
        pos_ += static_cast<std::size_t>(extra) + 1;
    }

    std::string string()
    {
        const std::size_t start = pos_;
        ++pos_; // '"'
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail_at(start, "malformed JSON: a string is not closed");
            // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed
            // and be refused as control characters.
            const unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) malformed("a control character (" + printable(std::string(1, static_cast<char>(c))) + ") inside a string; write it as an escape such as \\n");
            if (c >= 0x80) {
                utf8_sequence(out);
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= s_.size()) fail_at(start, "malformed JSON: a string is not closed");
            const char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.compare(pos_, 2, "\\u") != 0) malformed("a \\u escape of a high surrogate needs its low surrogate");
                    pos_ += 2;
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) malformed("a \\u escape of a high surrogate needs its low surrogate");
                    // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                    // = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    malformed("a \\u escape holds a low surrogate without its high surrogate");
                }
                append_utf8(out, cp);
                break;
            }
            default:
                --pos_;
                malformed("unknown escape '\\" + printable(std::string(1, e)) + "' in a string");
            }
        }
    }

    json number()
    {
        const std::size_t start = pos_;
        bool integral = true;
        if (s_[pos_] == '-') ++pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        // A leading zero stands alone: in "01" the number ends after the 0, and the caller refuses
        // the 1.
        if (pos_ < s_.size() && s_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            malformed("a number needs digits after '-'");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (digits() == 0) malformed("a number needs digits after its decimal point");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) malformed("a number needs digits in its exponent");
        }
        const std::string token = s_.substr(start, pos_ - start);
        if (integral) {
            // Integers keep their exact value where a 64-bit integer holds them.
            errno = 0;
            char *end = nullptr;
            // Signed for negatives and unsigned otherwise, so the exact range runs from -2^63 to
            // 2^64 - 1. 18446744073709551616 sets errno and falls through to the double below.
            if (token[0] == '-') {
                const long long v = std::strtoll(token.c_str(), &end, 10);
                if (errno == 0 && end == token.c_str() + token.size()) return json(static_cast<std::int64_t>(v));
            } else {
                const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
                if (errno == 0 && end == token.c_str() + token.size()) return json(static_cast<std::uint64_t>(v));
            }
        }
        // Reached by fractions, exponents and integers too large for 64 bits. Only overflow is
        // refused: 1e-400 still gives a finite value at or near zero.
        const double v = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(v))
            fail_at(start, "the number " + token + " is beyond the range of a double (magnitudes up to about 1.8e308)");
        return json(v);
    }
};

} // namespace

json read_json(const std::string &text, const std::string &path) { return Reader(text, path).document(); }

} // namespace kv
