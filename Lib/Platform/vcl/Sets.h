// A small set of enumeration values, as the system's option sets and shift states are used.
#pragma once

#include <cstdint>
#include <initializer_list>

template <typename E> class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> items)
    {
        for (E item : items)
            bits_ |= bit(item);
    }

    constexpr bool Contains(E item) const { return (bits_ & bit(item)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr TSet &Include(E item)
    {
        bits_ |= bit(item);
        return *this;
    }
    constexpr TSet &Exclude(E item)
    {
        bits_ &= ~bit(item);
        return *this;
    }
    constexpr std::uint32_t Bits() const { return bits_; }
    // The set whose item N is in it when bit N of Bits is set.
    static constexpr TSet FromBits(std::uint32_t bits)
    {
        TSet set;
        set.bits_ = bits;
        return set;
    }
    friend constexpr bool operator==(TSet, TSet) = default;

private:
    static constexpr std::uint32_t bit(E item) { return 1u << static_cast<unsigned>(item); }
    std::uint32_t bits_ = 0;
};
