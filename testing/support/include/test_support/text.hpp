#pragma once
// Text helpers for the loopback stand-ins. They keep their own rather than core's on purpose:
// a stand-in that compared header names with the client's own function could not catch a
// fault in it.
#include <cstddef>
#include <string_view>

namespace test_support {

// Equal but for the case of ASCII letters, as HTTP header names and auth schemes compare.
inline bool iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace test_support
