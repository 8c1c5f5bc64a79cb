// An exact cache of recent PropsSI calls. A call with the same output
// string, input names, input values (bit for bit) and fluid string as one
// answered before gets that answer again: the same number, or the same
// failure with the same message for CoolProp's error string.
//
// Why it may: on a kept state the answer of a call depends on the call
// alone, as plain PropsSI's answer on its fresh state does (that is what the
// fast library guarantees and its sameness test shows), so the answer kept
// from the last such call is the one the call would get again. Calls whose
// answer or side effects depend on more than the call are not kept: several
// outputs ("T&H", whose message reads the error string left before) and
// mixtures of the Helmholtz backend (whose transport properties also set
// CoolProp's warning string).
//
// Set-associative: kSets sets of kWays entries, the least recently used
// entry of a set replaced. Not thread-safe, like the rest of the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kelvarn::props {

struct CallKey {
    const char* output;
    const char* name1;
    double value1;
    const char* name2;
    double value2;
    const char* fluid;
};

struct CachedAnswer {
    double value;
    bool failed;
    std::string message;  // the error string a failure leaves; empty on success
};

class CallCache {
  public:
    static constexpr std::size_t kSets = 512;
    static constexpr std::size_t kWays = 4;

    // A hash of every part of the call, for find and store.
    static std::uint64_t hash(const CallKey& key);

    // The answer kept for the call, or null.
    const CachedAnswer* find(const CallKey& key, std::uint64_t hash);
    // Keeps the answer in place of the least recently used one of its set.
    void store(const CallKey& key, std::uint64_t hash, double value, bool failed, const std::string& message);

  private:
    struct Entry {
        bool valid = false;
        std::uint64_t hash = 0;
        std::uint64_t bits1 = 0, bits2 = 0;
        std::string output, name1, name2, fluid;
        CachedAnswer answer{};
        std::uint64_t last_use = 0;  // the cache's clock at the entry's last find or store
    };
    using Set = std::array<Entry, kWays>;

    std::array<Set, kSets> sets_{};
    std::uint64_t clock_ = 0;
};

}  // namespace kelvarn::props
