// loghistogram: durations counted in logarithmic buckets, eight to each power
// of two, so that the percentiles of millions of samples cost four kilobytes
// and no sort. A value is known to within one eighth of itself.
#pragma once

#include <array>
#include <cstdint>

class loghistogram {
public:
    void record(std::uint64_t v) noexcept {
        ++counts[bucketOf(v)];
        ++samples;
        if (v > largest)
            largest = v;
    }

    void merge(const loghistogram& other) noexcept {
        for (int b = 0; b < buckets; ++b) counts[b] += other.counts[b];
        samples += other.samples;
        if (other.largest > largest)
            largest = other.largest;
    }

    // The least value that at least the fraction p (0 < p <= 1) of the samples
    // do not exceed, read as the upper edge of its bucket; 0 with no samples.
    std::uint64_t percentile(double p) const noexcept {
        const double wanted = p * static_cast<double>(samples);
        std::uint64_t seen = 0;
        for (int b = 0; b < buckets; ++b) {
            seen += counts[b];
            if (seen > 0 && static_cast<double>(seen) >= wanted)
                return upperEdge(b) < largest ? upperEdge(b) : largest;
        }
        return largest;
    }

    std::uint64_t max() const noexcept { return largest; }
    std::uint64_t count() const noexcept { return samples; }

private:
    // Values below 8 have a bucket each; above, a power of two splits in eight.
    static constexpr int perOctave = 8;
    static constexpr int buckets = 64 * perOctave;

    static int bucketOf(std::uint64_t v) noexcept {
        if (v < perOctave)
            return static_cast<int>(v);
        const int top = 63 - __builtin_clzll(v);  // v's highest set bit, 3 or more
        const int sub = static_cast<int>(v >> (top - 3)) & (perOctave - 1);
        return (top - 2) * perOctave + sub;
    }

    static std::uint64_t upperEdge(int b) noexcept {
        if (b < perOctave)
            return static_cast<std::uint64_t>(b);
        const int top = b / perOctave + 2;
        const std::uint64_t sub = static_cast<std::uint64_t>(b % perOctave);
        return ((perOctave + sub + 1) << (top - 3)) - 1;
    }

    std::array<std::uint64_t, buckets> counts{};
    std::uint64_t samples = 0;
    std::uint64_t largest = 0;
};
