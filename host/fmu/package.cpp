/*
 * Gives a packed model its GUID and turns its names and text into forms an identifier or XML can
 * hold. The GUID is computed from the files on disk, so the resources folder must be filled before
 * resources_guid runs; the other functions work on strings alone. Text has to pass xml_text_fault
 * before xml_escape, which copies bytes it has no entity for unchanged.
 */
#include "fmu/package.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kv {

namespace {

// Two FNV-1a hashes of 64 bits with different starting values: stable
// across builds and machines, and plenty for telling two models apart (no
// protection against a forger).
struct Fnv2x64 {
    // Both halves take the same bytes, but b sees each one xored with 0x5a, so they differ in
    // input as well as in start.
    std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    void add(const char *p, std::size_t n)
    {
        constexpr std::uint64_t PRIME = 0x100000001b3ULL;
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            a = (a ^ c) * PRIME;
            b = (b ^ static_cast<unsigned char>(c ^ 0x5a)) * PRIME;
        }
    }
    void add(const std::string &s)
    {
        const std::uint64_t n = s.size();
        // Without the length, "ab" then "c" would hash like "a" then "bc".
        add(reinterpret_cast<const char *>(&n), sizeof n); // no two inputs run together
        add(s.data(), s.size());
    }
};

} // namespace

std::string resources_guid(const std::string &resources)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(resources))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), resources).generic_string());
    // Whole relative paths are compared, so a file of this name in a subfolder still counts
    // towards the hash.
    files.erase(std::remove(files.begin(), files.end(), std::string(FMU_INTERFACE_FILE)), files.end());
    // Directory iteration has no specified order, and the hash depends on order.
    std::sort(files.begin(), files.end());
    Fnv2x64 hash;
    for (const auto &f : files) {
        std::ifstream in(fs::path(resources) / f, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + (fs::path(resources) / f).string());
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        hash.add(f);
        hash.add(bytes);
    }
    const auto hi = static_cast<unsigned long long>(hash.a), lo = static_cast<unsigned long long>(hash.b);
    // 32 hex digits, 4 dashes and 2 braces make 38 characters, 39 with the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08llx-%04llx-%04llx-%04llx-%012llx}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff,
                  lo >> 48, lo & 0xffffffffffffULL);
    return buf;
}

std::string xml_text_fault(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    const auto at = [](std::size_t i) { return " at byte " + std::to_string(i); };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return std::string("the control character \\x") + hex[c >> 4] + hex[c & 15] + at(i);
            ++i;
            continue;
        }
        // The length and the smallest code point of a UTF-8 sequence.
        std::size_t n = 0;
        std::uint32_t cp = 0, least = 0;
        // The lead byte gives the length and the top bits; each following byte adds six. E2 82 AC
        // starts with cp = 0x2, then becomes 0x82 and finally 0x20AC.
        if ((c & 0xe0) == 0xc0) n = 2, cp = c & 0x1f, least = 0x80;
        else if ((c & 0xf0) == 0xe0) n = 3, cp = c & 0x0f, least = 0x800;
        else if ((c & 0xf8) == 0xf0) n = 4, cp = c & 0x07, least = 0x10000;
        else return "bytes that are not UTF-8" + at(i);
        if (i + n > text.size()) return "bytes that are not UTF-8" + at(i);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return "bytes that are not UTF-8" + at(i);
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must
        // reach.
        if (cp < least || cp > 0x10ffff) return "bytes that are not UTF-8" + at(i);
        char u[16];
        std::snprintf(u, sizeof u, "U+%04X", static_cast<unsigned>(cp));
        if (cp >= 0xd800 && cp <= 0xdfff) return std::string("the surrogate ") + u + at(i);
        // The mask drops the plane and the lowest bit, so U+1FFFF matches just as U+FFFE does.
        if ((cp & 0xfffe) == 0xfffe || (cp >= 0xfdd0 && cp <= 0xfdef))
            return std::string("the non-character ") + u + at(i);
        i += n;
    }
    return "";
}

std::string xml_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    // Going byte by byte cannot split a character, as the bytes of a multi-byte UTF-8 sequence are
    // all 0x80 or above.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string model_identifier(const std::string &name)
{
    std::string id;
    // Different names can give the same identifier: "a b" and "a-b" both become "a_b".
    for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    // "2tank" becomes "_2tank", and an empty name "_".
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0]))) id = "_" + id;
    return id;
}

} // namespace kv
