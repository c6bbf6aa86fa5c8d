#pragma once
#include <string>
#include <string_view>

namespace core {

// SHA-256 of exactly the given bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace core
