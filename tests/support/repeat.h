// repeatIterator: a forward range of n copies of one value that takes no
// memory of its own, for ranges as long as INT_MAX values.
#pragma once

#include <cstddef>   // std::ptrdiff_t
#include <iterator>  // std::forward_iterator_tag

namespace testing_support {

template <typename T>
class repeatIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    repeatIterator() = default;
    // The position at in a range of copies of value.
    repeatIterator(const T& value, difference_type at) : v(&value), position(at) {}

    reference operator*() const { return *v; }
    pointer operator->() const { return v; }
    repeatIterator& operator++() {
        ++position;
        return *this;
    }
    repeatIterator operator++(int) {
        repeatIterator before = *this;
        ++position;
        return before;
    }
    friend bool operator==(const repeatIterator& a, const repeatIterator& b) {
        return a.position == b.position;
    }
    friend bool operator!=(const repeatIterator& a, const repeatIterator& b) {
        return a.position != b.position;
    }

private:
    const T* v = nullptr;
    difference_type position = 0;
};

}  // namespace testing_support
