/*
 * Parses and prints the URLs and semantic versions the shell works with, and checks RGBA buffer
 * sizes. parse_url refuses spaces and control bytes, hands the text to GLib's URI parser, and then
 * normalises the result into a Url that text() prints back. parse_semver splits off build metadata
 * and the pre-release before reading the three numbers, and SemVer::text() reassembles them. Every
 * failure comes back as a message quoting the input.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <glib.h>

#include <cstring>

#include "gobj/handle.hpp"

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

// Only these four schemes have a known default. For any other scheme nullopt never equals a port,
// so an explicit port is always kept.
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
  // GLib would percent-encode these; a URL here has none.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      })) {
    return fail("control character or space");
  }

  // g_uri_parse needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string owned(text);
  gobj::error_out error;
  // Encoded: the parts stay as written; non-DNS: the host is not converted, only lower-cased.
  gobj::handle<GUri, g_uri_unref> uri(
      g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                  error.out()));
  if (!uri) return fail(error.message());
  const char* host = g_uri_get_host(uri.get());
  if (!host || !*host) return fail("no host");
  if (g_uri_get_userinfo(uri.get())) return fail("user information is not accepted");

  Url url;
  for (const char* c = g_uri_get_scheme(uri.get()); *c; ++c) url.scheme.push_back(lower(*c));
  // GLib returns an IPv6 literal without its brackets; they are put back so that text() yields a
  // URL that parses again.
  const bool ipv6 = std::strchr(host, ':') != nullptr;
  if (ipv6) url.host.push_back('[');
  for (const char* c = host; *c; ++c) url.host.push_back(lower(*c));
  if (ipv6) url.host.push_back(']');
  if (const int port = g_uri_get_port(uri.get());
      port >= 0 && default_port(url.scheme) != static_cast<std::uint16_t>(port)) {
    url.port = static_cast<std::uint16_t>(port);
  }
  const char* path = g_uri_get_path(uri.get());
  url.path = path && *path ? path : "/";
  if (const char* query = g_uri_get_query(uri.get())) url.query = query;
  return url;
}

bool is_rgba_image(std::size_t bytes, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  // Divided rather than multiplied, so that no size wraps around.
  const std::uint64_t row = std::uint64_t{width} * 4;
  // With width 2 and height 3 the row is 8 bytes, so only 24 bytes pass: 25 fails the remainder
  // test and 16 fails the row count.
  return bytes % row == 0 && bytes / row == height;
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
    // Build metadata allows "01" but a pre-release does not; "0" and "0a" pass in both.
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
  // Build metadata is cut at the first '+' before the '-' search, so a hyphen inside it is not
  // taken for a pre-release. For example, "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1"
  // and core "1.2.3".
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
