/*
 * Each call hashes to one set of entries: find scans that set for the same call, and store
 * overwrites one entry of it. The caller computes the hash once and passes it to both, storing
 * only after find has returned null, since store does not look for a duplicate. A hit and a store
 * both stamp their entry from one shared clock.
 */
#include "call_cache.hpp"

#include "bits.hpp"

namespace kelvarn::props {
namespace {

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

// The pointer refers into the entry itself, so a later store in the same set may overwrite the
// answer.
const CachedAnswer* CallCache::find(const CallKey& key, std::uint64_t hash) {
    Set& set = sets_[hash % kSets];
    const std::uint64_t bits1 = bits_of(key.value1), bits2 = bits_of(key.value2);
    for (Entry& e : set) {
        // Different calls can share a hash, so every part is compared too, integers before the
        // costlier strings.
        if (e.valid && e.hash == hash && e.bits1 == bits1 && e.bits2 == bits2 && e.output == key.output && e.name1 == key.name1 &&
            e.name2 == key.name2 && e.fluid == key.fluid) {
            e.last_use = ++clock_;
            return &e.answer;
        }
    }
    return nullptr;
}

void CallCache::store(const CallKey& key, std::uint64_t hash, double value, bool failed, const std::string& message) {
    Set& set = sets_[hash % kSets];
    Entry* oldest = &set[0];
    for (Entry& e : set) {
        // Entries fill from the front and stay valid, so the first empty one ends the search.
        if (!e.valid) {
            oldest = &e;
            break;
        }
        // With last uses 7, 3, 9 and 5, the second entry is replaced.
        if (e.last_use < oldest->last_use) oldest = &e;
    }
    Entry& e = *oldest;
    e.last_use = ++clock_;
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
