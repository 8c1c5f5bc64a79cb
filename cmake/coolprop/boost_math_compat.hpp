// CoolProp 7 spells the iteration counter of boost's root finders
// boost::math::uintmax_t, which newer boost releases provide. Older boost
// (Debian's 1.74) takes a plain std::uintmax_t there; give it the name.
#pragma once
#include <cstdint>
#include <boost/version.hpp>
#if BOOST_VERSION < 108100
namespace boost { namespace math { using std::uintmax_t; } }
#endif
