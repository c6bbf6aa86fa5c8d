// The basic URL parser of the WHATWG URL Standard, for the parts that a redirect's request
// target or an issuer address can reach, and application/x-www-form-urlencoded. Names follow
// the standard's steps. Domains go through its domain-to-ASCII step (UTS #46 processing, done by
// libidn2 where a label needs it).
#include "core/auth/whatwg_url.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.hpp"

namespace core::auth::url {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The standard's special schemes.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A forbidden host code point.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A forbidden domain code point: a forbidden host code point, a C0 control, '%' or DEL.
bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The IPv4 number parser: decimal, octal with a leading 0, hex with 0x. Large values saturate,
// which is enough to tell them out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// A domain's labels: the pieces between its dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// The ends-in-a-number checker: whether a domain is to be read as an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// The IPv4 parser, with the IPv4 serializer's dotted form as its result.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t weight = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) weight *= 256;
    ipv4 += numbers[i] * weight;
  }
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// The IPv6 parser: the eight pieces of an address written between brackets.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) -> int {
    return k < in.size() ? static_cast<unsigned char>(in[k]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The IPv6 serializer, in the brackets the host serializer adds.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = a[static_cast<std::size_t>(i)];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// The standard's domain to ASCII, not strict: UTS #46 ToASCII, nontransitional, with the
// joiner and bidi checks but without the STD3, hyphen and DNS length rules; an empty result
// fails. An ASCII label that is not "xn--..." only needs lowercasing and never meets libidn2.
// Every other label goes through it on its own: it maps and normalises Unicode labels, and
// decodes "xn--" labels and checks that they are valid and encode back to themselves. On those
// labels the library is stricter than the standard (hyphen and length rules, symbols IDNA2008
// disallows), so such a host does not resolve and its request is ignored; its bidi check looks
// at one label at a time.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  bool first = true;
  for (const std::string_view label : split_dots(domain)) {
    if (!first) out += '.';
    first = false;
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      for (char c : label) out += lower(c);
      continue;
    }
    // The library reads a C string; a NUL would cut the label short (and fails the host anyway).
    if (label.find('\0') != std::string_view::npos) return std::nullopt;
    char* raw = nullptr;
    const int rc =
        idn2_to_ascii_8z(std::string(label).c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, void (*)(void*)> ascii(raw, idn2_free);
    if (rc != IDN2_OK || ascii == nullptr) return std::nullopt;
    out += ascii.get();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The opaque-host parser, for the hosts of URLs whose scheme is not special. Returns the
// failure reason, or nullptr with `out` set.
const char* parse_opaque_host(std::string_view input, std::string& out) {
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return "invalid domain character";
  }
  out = std::string(input);
  return nullptr;
}

// The host parser. Returns the failure reason, or nullptr with `out` set.
const char* parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return "invalid IPv6 address";
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return "invalid IPv6 address";
    out = serialize_ipv6(*v6);
    return nullptr;
  }
  if (is_opaque) return parse_opaque_host(input, out);
  const std::string domain = core::text::lossy_utf8(percent_decode(input));
  if (domain.find(kReplacement) != std::string::npos) return "invalid international domain name";
  auto mapped = domain_to_ascii(domain);
  if (!mapped) return "invalid international domain name";
  const std::string& ascii = *mapped;
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(c)) return "invalid domain character";
  }
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return "invalid IPv4 address";
    out = *v4;
    return nullptr;
  }
  out = ascii;
  return nullptr;
}

// The authority state, then the host state and the port state: the authority from `start` up
// to its terminator, whose userinfo is skipped, whose host is parsed into `host` and whose port
// is checked.
const char* parse_authority(std::string_view in, std::size_t start, bool special,
                            std::string& host) {
  std::size_t end = start;
  while (end < in.size()) {
    const char c = in[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view hostport = in.substr(start, end - start);
  const auto at = hostport.rfind('@');
  if (at != std::string_view::npos) {
    hostport.remove_prefix(at + 1);
    if (hostport.empty()) return "empty host";
  }
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t k = 0; k < hostport.size(); ++k) {
    const char c = hostport[k];
    if (c == ':' && !inside_brackets) {
      colon = k;
      break;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const std::string_view host_text = hostport.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return "empty host";
  if (colon == std::string_view::npos && special && host_text.empty()) return "empty host";
  if (!host_text.empty()) {
    if (const char* err = parse_host(host_text, !special, host)) return err;
  } else {
    host.clear();
  }
  if (colon != std::string_view::npos) {
    std::uint32_t port = 0;
    for (char c : hostport.substr(colon + 1)) {
      if (!is_digit(c)) return "invalid port number";
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return "invalid port number";
    }
  }
  return nullptr;
}

// The input as the basic URL parser sees it: scalar values, leading and trailing C0 controls
// and spaces trimmed, ASCII tabs and newlines removed wherever they are.
std::string preprocess(std::string_view raw) {
  const std::string repaired = core::text::lossy_utf8(raw);
  std::string_view trimmed = repaired;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
    trimmed.remove_suffix(1);
  }
  std::string in;
  in.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  return in;
}

// The scheme start state and the scheme state: the scheme in lower case with `i` moved past
// its ':', or empty (and `i` left alone) when the input does not begin with one.
std::string parse_scheme(std::string_view in, std::size_t& i) {
  const std::size_t n = in.size();
  std::string scheme;
  if (n > 0 && is_alpha(in[0])) {
    std::size_t j = 1;
    while (j < n &&
           (is_alpha(in[j]) || is_digit(in[j]) || in[j] == '+' || in[j] == '-' || in[j] == '.')) {
      ++j;
    }
    if (j < n && in[j] == ':') {
      for (std::size_t k = 0; k < j; ++k) scheme += lower(in[k]);
      i = j + 1;
    }
  }
  return scheme;
}

// The file host state, entered after "file://" at `start`: a Windows drive letter or an empty
// host leaves the host empty, and so does "localhost".
const char* parse_file_host(std::string_view in, std::size_t start, std::string& host) {
  const std::size_t n = in.size();
  std::size_t end = start;
  while (end < n && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') {
    ++end;
  }
  const std::string_view buffer = in.substr(start, end - start);
  const bool drive_letter =
      buffer.size() == 2 && is_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|');
  if (!drive_letter && !buffer.empty()) {
    if (const char* err = parse_host(buffer, false, host)) return err;
    if (host == "localhost") host.clear();
  }
  return nullptr;
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    auto amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view seq = input.substr(start, amp - start);
    start = amp + 1;
    if (seq.empty()) continue;
    const auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1));
    for (auto* s : {&name, &value}) {
      for (char& c : *s) {
        if (c == '+') c = ' ';
      }
      *s = core::text::lossy_utf8(percent_decode(*s));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::string serialize_urlencoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

const char* basic_parse(std::string_view raw, bool relative_to_loopback, Resolved& out) {
  const std::string in = preprocess(raw);
  const std::size_t n = in.size();

  // The scheme start state and the scheme state; with no scheme, the no scheme state takes the
  // base's.
  std::size_t i = 0;
  std::string scheme = parse_scheme(in, i);
  const bool has_scheme = !scheme.empty();
  if (!has_scheme && !relative_to_loopback) return "relative URL without a base";
  if (!has_scheme) scheme = "http";
  const bool special = is_special_scheme(scheme);
  out = Resolved{};
  out.scheme = scheme;
  if (!has_scheme || scheme == "http") out.host = "127.0.0.1";

  const auto slash = [&](std::size_t k) {
    return k < n && (in[k] == '/' || (special && in[k] == '\\'));
  };
  if (scheme == "file") {
    out.host.clear();
    if (slash(i) && slash(i + 1)) {
      if (const char* err = parse_file_host(in, i + 2, out.host)) return err;
    }
  } else if (special) {
    // The special relative or authority state: an http URL without "//" is relative to the
    // base (the relative state keeps the base's host). The other special schemes go through
    // the special authority slashes and ignore slashes states, so they always have an
    // authority, however many slashes come first.
    const bool relative = relative_to_loopback && (!has_scheme || scheme == "http");
    if (!relative || (slash(i) && slash(i + 1))) {
      while (slash(i)) ++i;
      if (const char* err = parse_authority(in, i, true, out.host)) return err;
    }
  } else {
    // The path or authority state: an authority only after "//".
    out.host.clear();
    if (i + 1 < n && in[i] == '/' && in[i + 1] == '/') {
      if (const char* err = parse_authority(in, i + 2, false, out.host)) return err;
    }
  }

  // The query state: from the first '?' that comes before any '#' (neither can stand in a
  // scheme or an authority) up to the fragment.
  const auto q = in.find_first_of("?#");
  if (q != std::string::npos && in[q] == '?') {
    out.has_query = true;
    const auto hash = in.find('#', q + 1);
    out.query = in.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  }
  return nullptr;
}

bool resolve_against_loopback(std::string_view input, Resolved& out) {
  return basic_parse(input, true, out) == nullptr;
}

}  // namespace core::auth::url
