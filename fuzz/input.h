// The fuzzers' view of one input: a stream of bytes read front to back. Past the end every
// read gives 0, so any prefix of an input is itself a complete input.
#ifndef MOONBRIDGE_FUZZ_INPUT_H
#define MOONBRIDGE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool more() const { return p_ < end_; }

  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }

  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

  uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }

  // One of the table's entries, chosen by the next byte.
  template <class T, size_t N>
  const T& pick(const T (&from)[N]) {
    return from[byte() % N];
  }

  // True about once in n reads.
  bool chance(unsigned n) { return byte() % n == 0; }

  // A length byte (at most max), then that many bytes; zero bytes included.
  std::string bytes(size_t max) {
    size_t n = byte() % (max + 1);
    std::string s;
    while (n-- > 0 && more()) s.push_back(static_cast<char>(byte()));
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A finding: prints what was wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// With FUZZ_PLANTED_FINDING in the environment every input is a finding: how the test of
// scripts/fuzz knows that a finding fails a run.
inline void PlantedFinding() {
  static const bool planted = std::getenv("FUZZ_PLANTED_FINDING") != nullptr;
  if (planted) Fail("planted finding");
}

}  // namespace fuzz

#endif
