#include "call_cache.hpp"

#include <cstring>

namespace kelvarn::props {
namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// FNV-1a over the bytes, then a final mix so that the low bits, which pick
// the set, depend on all of them.
constexpr std::uint64_t kOffset = 14695981039346656037ull;
constexpr std::uint64_t kPrime = 1099511628211ull;

std::uint64_t add_text(std::uint64_t h, const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) h = (h ^ *c) * kPrime;
    return (h ^ 0xffu) * kPrime;  // a terminator no text contains, so that "ab","c" and "a","bc" differ
}

std::uint64_t add_bits(std::uint64_t h, std::uint64_t bits) {
    for (int i = 0; i < 8; ++i, bits >>= 8) h = (h ^ (bits & 0xffu)) * kPrime;
    return h;
}

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

// find keeps the other way as the least recently used one, which is the
// whole order of a set of two.
static_assert(CallCache::kWays == 2, "the replacement order is written for two ways");

std::uint64_t CallCache::hash(const CallKey& key) {
    std::uint64_t h = kOffset;
    h = add_text(h, key.output);
    h = add_text(h, key.name1);
    h = add_bits(h, bits_of(key.value1));
    h = add_text(h, key.name2);
    h = add_bits(h, bits_of(key.value2));
    h = add_text(h, key.fluid);
    return mix(h);
}

const CachedAnswer* CallCache::find(const CallKey& key, std::uint64_t hash) {
    Set& set = sets_[hash % kSets];
    const std::uint64_t bits1 = bits_of(key.value1), bits2 = bits_of(key.value2);
    for (std::size_t way = 0; way < kWays; ++way) {
        const Entry& e = set.ways[way];
        if (e.valid && e.hash == hash && e.bits1 == bits1 && e.bits2 == bits2 && e.output == key.output && e.name1 == key.name1 &&
            e.name2 == key.name2 && e.fluid == key.fluid) {
            set.next = (way + 1) % kWays;  // with two ways: the other one is now the least recently used
            return &e.answer;
        }
    }
    return nullptr;
}

void CallCache::store(const CallKey& key, std::uint64_t hash, double value, bool failed, const std::string& message) {
    Set& set = sets_[hash % kSets];
    Entry& e = set.ways[set.next];
    set.next = (set.next + 1) % kWays;
    e.valid = true;
    e.hash = hash;
    e.bits1 = bits_of(key.value1);
    e.bits2 = bits_of(key.value2);
    e.output = key.output;
    e.name1 = key.name1;
    e.name2 = key.name2;
    e.fluid = key.fluid;
    e.answer.value = value;
    e.answer.failed = failed;
    e.answer.message = message;
}

}  // namespace kelvarn::props
