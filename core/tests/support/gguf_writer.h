// A small writer of GGUF headers for the tests and the benchmark: numbers little-endian,
// pairs written as given, so that a test can damage any part of a header on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::test {

class Gguf {
 public:
  // The preamble: magic, version, no tensors, the number of pairs that follow.
  Gguf& start(uint32_t version, uint64_t pairs) {
    b_ = "GGUF";
    u32(version).u64(0).u64(pairs);
    return *this;
  }
  Gguf& set_version(uint32_t version) {
    for (int i = 0; i < 4; ++i) b_[4 + i] = static_cast<char>(version >> (8 * i));
    return *this;
  }

  Gguf& u32(uint32_t v) { return le(v, 4); }
  Gguf& u64(uint64_t v) { return le(v, 8); }
  Gguf& string(std::string_view s) {
    u64(s.size());
    b_.append(s);
    return *this;
  }
  Gguf& key(std::string_view k) { return string(k); }

  Gguf& pair_text(std::string_view k, std::string_view v) { return key(k).u32(8).string(v); }
  Gguf& pair_u32(std::string_view k, uint32_t v) { return key(k).u32(4).u32(v); }
  Gguf& pair_u64(std::string_view k, uint64_t v) { return key(k).u32(10).u64(v); }
  Gguf& pair_i64(std::string_view k, int64_t v) { return key(k).u32(11).u64(static_cast<uint64_t>(v)); }
  // A value of any fixed-width type given as its bit pattern.
  Gguf& pair_typed(std::string_view k, uint32_t type, uint64_t bits, int width) {
    return key(k).u32(type).le(bits, width);
  }
  Gguf& pair_f32(std::string_view k, float v) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, 4);
    return key(k).u32(6).u32(bits);
  }
  Gguf& pair_f64(std::string_view k, double v) {
    uint64_t bits;
    __builtin_memcpy(&bits, &v, 8);
    return key(k).u32(12).u64(bits);
  }
  Gguf& pair_u32_array(std::string_view k, const std::vector<uint32_t>& v) {
    key(k).u32(9).u32(4).u64(v.size());
    for (auto x : v) u32(x);
    return *this;
  }
  // An array of `count` fixed-width elements of zero bytes.
  Gguf& pair_array(uint32_t type, uint64_t count, int width, std::string_view k = "a") {
    key(k).u32(9).u32(type).u64(count);
    b_.append(count * width, '\0');
    return *this;
  }
  // A vocabulary: `count` short token texts.
  Gguf& pair_strings(std::string_view k, uint64_t count) {
    key(k).u32(9).u32(8).u64(count);
    for (uint64_t i = 0; i < count; ++i) string("tok" + std::to_string(i));
    return *this;
  }

  const std::string& bytes() const { return b_; }

 private:
  Gguf& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string b_;
};

}  // namespace tovo::test
