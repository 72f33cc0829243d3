#pragma once
// Rounding to the nearest whole number, halves away from zero, as std::round does, without the
// maths library: the feeder would load it for this alone, a third of a MiB resident.
namespace kelp6 {

inline double roundHalfAway(double x) {
    constexpr double whole = 4503599627370496.0; // 2^52: from there on every double is whole
    if (!(x > -whole && x < whole)) return x;    // NaN and the infinities too
    const double t = static_cast<double>(static_cast<long long>(x)); // toward zero
    const double frac = x - t;                                       // exact
    const double r = frac >= 0.5 ? t + 1 : frac <= -0.5 ? t - 1 : t;
    return __builtin_copysign(r, x); // -0.4 gives -0, as std::round does
}

} // namespace kelp6
