// Deadlines on std::chrono::steady_clock from time-outs of any representation
// and period: exact where the count allows, never early, and without limit
// when beyond the clock's range.
#pragma once

#include <chrono>
#include <cstdint>      // std::uintmax_t
#include <limits>       // the largest fraction that fits
#include <type_traits>  // which counts convert exactly

namespace mtqueue_detail {

constexpr std::uintmax_t greatestCommonDivisor(std::uintmax_t a, std::uintmax_t b) noexcept {
    while (b != 0) {
        const std::uintmax_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

// Clock ticks per unit of Period as a reduced fraction num / den, worked out
// here rather than by std::ratio_divide, which refuses to compile when the
// fraction does not fit (a period of an exasecond, or of 10^-30 s); then
// exact is false and only the long double estimate serves.
template <typename Period>
struct ticksPerUnit {
    using tick = std::chrono::steady_clock::period;
    static constexpr std::uintmax_t numCommon = greatestCommonDivisor(Period::num, tick::num);
    static constexpr std::uintmax_t denCommon = greatestCommonDivisor(Period::den, tick::den);
    static constexpr std::uintmax_t numLeft = Period::num / numCommon, numRight = tick::den / denCommon;
    static constexpr std::uintmax_t denLeft = Period::den / denCommon, denRight = tick::num / numCommon;
    static constexpr std::uintmax_t most = std::numeric_limits<std::uintmax_t>::max();
    static constexpr bool exact = numLeft <= most / numRight && denLeft <= most / denRight;
    static constexpr std::uintmax_t num = exact ? numLeft * numRight : 1;
    static constexpr std::uintmax_t den = exact ? denLeft * denRight : 1;
    static constexpr long double estimate =
        static_cast<long double>(Period::num) / Period::den * tick::den / tick::num;
};

// Whether a count of Rep converts to uintmax_t without loss once positive:
// a standard integer type no wider than uintmax_t. Anything else (floating
// point, __int128, a user's arithmetic type) is estimated in long double.
template <typename Rep>
constexpr bool exactCount = std::is_integral<Rep>::value && sizeof(Rep) <= sizeof(std::uintmax_t);

// The steady_clock time `timeout` from now, rounded up so that a wait never
// ends early, or time_point::max() (no limit) when that lies beyond the clock's
// range. Exact for integer counts, signed or unsigned, up to uintmax_t's width,
// of any period whose ticks per unit fit a fraction of uintmax_t: the count is
// split into whole units of the fraction's denominator and a remainder, so
// that no product of count and numerator can overflow. timeout must be positive.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadlineAfter(const std::chrono::duration<Rep, Period>& timeout) {
    using clock = std::chrono::steady_clock;
    using perUnit = ticksPerUnit<Period>;
    const clock::time_point now = clock::now();
    const long double left = static_cast<long double>((clock::time_point::max() - now).count());
    const long double wanted = static_cast<long double>(timeout.count()) * perUnit::estimate;
    if (!(wanted < left))
        return clock::time_point::max();
    std::uintmax_t ticks;
    if constexpr (!exactCount<Rep> || !perUnit::exact) {
        // One tick more than the estimate, which may fall short by a rounding.
        ticks = static_cast<std::uintmax_t>(wanted) + 1;
    } else {
        // Positive, so it fits uintmax_t whether Rep is signed or not.
        const auto count = static_cast<std::uintmax_t>(timeout.count());
        const std::uintmax_t whole = count / perUnit::den, part = count % perUnit::den;
        // part < den, and part * num / den < num: only the product may not fit.
        std::uintmax_t partTicks;
        if (part <= perUnit::most / perUnit::num) {
            const std::uintmax_t product = part * perUnit::num;
            partTicks = product / perUnit::den + (product % perUnit::den != 0);
        } else {
            partTicks =
                static_cast<std::uintmax_t>(static_cast<long double>(part) * perUnit::num / perUnit::den) + 1;
        }
        ticks = whole * perUnit::num + partTicks;
    }
    const auto room = static_cast<std::uintmax_t>((clock::time_point::max() - now).count());
    return ticks >= room ? clock::time_point::max() : now + clock::duration(static_cast<clock::rep>(ticks));
}

// Whether a time-out only tries: zero, negative, or not a number (which
// compares neither greater nor smaller than zero, and so never waits for
// ever on a garbage value). Written as !(timeout > 0) because C++17's <= on
// durations is !(zero < timeout), true for not-a-number, while C++20's is
// not.
template <typename Rep, typename Period>
constexpr bool onlyTries(const std::chrono::duration<Rep, Period>& timeout) {
    return !(timeout > timeout.zero());
}

// The time until deadline, zero once it has passed; compared before it is
// subtracted, so that a deadline as early as time_point::min() cannot
// overflow the difference.
inline std::chrono::steady_clock::duration timeLeft(std::chrono::steady_clock::time_point deadline) noexcept {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    return deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
}

}  // namespace mtqueue_detail
