// A double's bits, to compare and hash inputs exactly (a NaN or a signed
// zero is the number it is, not what == makes of it).
#pragma once

#include <cstdint>
#include <cstring>

namespace kelvarn::props {

inline std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

}  // namespace kelvarn::props
