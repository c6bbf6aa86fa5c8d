/*
 * UTF-8 helpers built on one strict decoder, decode_utf8, which reads one character and reports
 * its code point, its byte length and whether it was well formed. Repair, validation, trimming and
 * escaping all walk the bytes with it and advance by the reported length. That length is at least
 * one, so each loop ends. An invalid sequence never merges with its neighbours: lossy_utf8 puts
 * one replacement character in its place, and escape writes its bytes in hex.
 */
#include "core/base/text.hpp"

#include <cstdint>

namespace core::text {

namespace {
// lossy_utf8 writes this once for each invalid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::uint8_t b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}
}  // namespace

// Precondition: i < s.size(), since the first byte is read unchecked. On failure, the length
// counts the lead byte and any continuation bytes accepted before the bad one, so the bad byte is
// read again as the start of the next character. For example, E2 82 41 gives invalid with length
// 2, and 41 then decodes as 'A'.
Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t code = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms; lone
  // continuation bytes and F5 to FF fall to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    // A second byte below 90 after F0 would put a code point under U+10000 into four bytes, which
    // is an overlong form.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A sequence cut short by the end of the input is invalid, with the bytes seen so far as its
    // length.
    if (i + taken >= s.size()) return {0, taken, false};
    const std::uint8_t b = byte(i + taken);
    if (b < lo || b > hi) return {0, taken, false};
    code = (code << 6) | (b & 0x3F);
    ++taken;
    // Only the second byte has a narrowed range; later bytes take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {code, taken, true};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append(kReplacement);
    }
    i += d.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// The Unicode White_Space set.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Invalid sequences count as content and are kept. begin starts at size to mean "none found", so
// an empty or all-white input gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!d.valid || !is_white_space(d.code)) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

// The scan runs forward so that each character is decoded from its lead byte. end lands after the
// last non-white character or invalid sequence, or stays 0 if there is none.
std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    i += d.length;
    if (!d.valid || !is_white_space(d.code)) end = i;
  }
  return text.substr(0, end);
}

namespace {

std::string escape(std::string_view bytes, bool keep_tabs) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k) {
        append_hex_byte(out, static_cast<std::uint8_t>(bytes[i + k]));
      }
    } else if (d.code == '\n') {
      out += "\\n";
    } else if (d.code == '\r') {
      out += "\\r";
    } else if (d.code == '\t') {
      out += keep_tabs ? "\t" : "\\t";
    } else if (d.code < 0x20 || d.code == 0x7F) {
      append_hex_byte(out, static_cast<std::uint8_t>(d.code));
    } else if ((d.code >= 0x80 && d.code <= 0x9F) || d.code == 0x2028 || d.code == 0x2029) {
      out += "\\u{";
      // Four hex digits are enough, since the largest code escaped here is 0x2029.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.code >> shift) & 0xF];
      out += '}';
    } else {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string escape_control(std::string_view bytes) {
  return escape(bytes, false);
}

std::string escape_control_but_tab(std::string_view bytes) {
  return escape(bytes, true);
}

// ASCII-only case folding: bytes outside A to Z, every non-ASCII byte included, must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace core::text
