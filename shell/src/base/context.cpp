#include "shell/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace shell {

namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::string Url::text() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid URL {:?}: {}", text, why));
  };
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      })) {
    return fail("control character or space");
  }

  Url url;
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    return fail("no scheme");
  }
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("bad scheme");
    url.scheme.push_back(lower(c));
  }

  std::string_view rest = text.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return fail("user information is not accepted");

  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("bad host");
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return fail("empty host");
  for (char c : host) url.host.push_back(lower(c));

  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || p != port.data() + port.size() || value > 65535) {
      return fail("bad port");
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = rest.empty() ? "/" : std::string(rest);
  return url;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release have no leading zero.
bool valid_identifiers(std::string_view s, bool is_pre) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
    if (is_pre && numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid version {:?}: {}", text, why));
  };
  SemVer v;
  std::string_view core = text;
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1), false)) return fail("bad build metadata");
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(core.substr(dash + 1), true)) return fail("bad pre-release");
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }

  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view n = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return fail("expected major.minor.patch");
    if (!numeric(n)) return fail("expected major.minor.patch");
    if (n.size() > 1 && n[0] == '0') return fail("leading zero");
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), *parts[i]);
    if (ec != std::errc{}) return fail("number too large");
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

}  // namespace shell
