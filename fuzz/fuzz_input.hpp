// Takes a fuzz input apart from the front, for every fuzz target.
//
// Every read is defined for every input: past the end of the bytes an integer
// reads as zero, a byte run comes back short and a string comes back empty,
// so a target never has to check how much is left before it asks.  Integers
// are read least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace qtr_fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) noexcept : p_(data), left_(size) {}

  [[nodiscard]] std::size_t remaining() const noexcept { return left_; }
  [[nodiscard]] bool empty() const noexcept { return left_ == 0; }

  std::uint8_t u8() noexcept {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }

  // An unsigned integer of the width of T, from sizeof(T) bytes.
  template <class T>
    requires std::is_unsigned_v<T> T uint()
  noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (T{u8()} << (8 * i)));
    return v;
  }
  std::uint16_t u16() noexcept { return uint<std::uint16_t>(); }
  std::uint32_t u32() noexcept { return uint<std::uint32_t>(); }
  std::uint64_t u64() noexcept { return uint<std::uint64_t>(); }

  // A value in [0, n) from as few bytes as n needs; 0 when n is 0.
  std::uint32_t below(std::uint32_t n) noexcept {
    if (n <= 1) return 0;
    std::uint32_t v = 0;
    if (n <= 0x100u)
      v = u8();
    else if (n <= 0x10000u)
      v = u16();
    else
      v = u32();
    return v % n;
  }

  // A value in [lo, hi].
  std::uint32_t in_range(std::uint32_t lo, std::uint32_t hi) noexcept {
    return lo + below(hi - lo + 1);
  }

  bool flag() noexcept { return (u8() & 1u) != 0; }

  // Copies up to n bytes to out; returns how many there were.
  std::size_t take(void* out, std::size_t n) noexcept {
    if (n > left_) n = left_;
    if (n != 0) std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return n;
  }

  // A view of up to n bytes, consumed.
  const std::uint8_t* bytes(std::size_t& n) noexcept {
    if (n > left_) n = left_;
    const std::uint8_t* start = p_;
    p_ += n;
    left_ -= n;
    return start;
  }

  // A string of at most max_len bytes, its length taken first (one or two
  // bytes, as max_len needs).  It may hold NULs.
  std::string string(std::size_t max_len) noexcept {
    const auto n = static_cast<std::size_t>(below(static_cast<std::uint32_t>(max_len) + 1u));
    std::string s(n, '\0');
    s.resize(take(s.data(), n));
    return s;
  }

  // Everything that is left.
  std::string rest() noexcept {
    std::string s(left_, '\0');
    take(s.data(), s.size());
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

}  // namespace qtr_fuzz
