/*
 * Serves embedded web assets stored as brotli streams. AssetTable keeps each stream by key and
 * decompresses it on every lookup. It also holds CSP hashes that apply to all pages or to one
 * page. serve_asset turns a request path into a key by percent-decoding it, replacing invalid
 * UTF-8 and trying a few candidate keys, then picks the content type from the key that was found.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace shell {

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets,
                       std::vector<std::string> global_csp_hashes,
                       std::map<std::string, std::vector<std::string>> page_csp_hashes)
    : global_csp_(std::move(global_csp_hashes)), page_csp_(std::move(page_csp_hashes)) {
  entries_.reserve(assets.size());
  // emplace keeps the first stream when two assets share a key.
  for (const EmbeddedAsset& a : assets) entries_.emplace(a.key, a.brotli);
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // A missing key and a stream that fails to decompress both give nothing, so callers cannot tell
  // them apart.
  return brotli_decompress(it->second);
}

std::vector<Asset> AssetTable::all() const {
  std::vector<Asset> out;
  out.reserve(entries_.size());
  for (const auto& [key, stream] : entries_) {
    // Entries that fail to decompress are left out; sorting by key makes the result's order
    // independent of the table's.
    if (auto bytes = brotli_decompress(stream))
      out.push_back({std::string(key), std::move(*bytes)});
  }
  std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
  return out;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page) const {
  // Global hashes come first, then the page's own; an unknown page gets only the global ones.
  std::vector<std::string> out = global_csp_;
  if (auto it = page_csp_.find(std::string(page)); it != page_csp_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    // With no output buffer given, the decoder keeps what it produced internally and
    // BrotliDecoderTakeOutput hands it over, so each pass drains the output before the result is
    // examined.
    std::size_t avail_out = 0;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, nullptr, nullptr);
    std::size_t n = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &n);
    out.insert(out.end(), chunk, chunk + n);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one clean stream.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The output was drained above, so the next pass has room to continue.
        continue;
      // All input was supplied in one go, so a request for more means the stream ends early; this
      // and a decoder error both give nothing.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

namespace {

// -1 marks a non-hex character; letters are accepted in either case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or, negated, the length of the
// maximal ill-formed subpart that one replacement character stands for.
int utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  int need = 0;
  // The first continuation byte is narrowed to exclude overlong forms (after E0 and F0),
  // surrogates (after ED) and values past U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Bare continuation bytes, C0, C1 and F5 to FF start no sequence, so one replacement stands
    // for that byte alone.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Running out of bytes, or a bad continuation byte, ends the ill-formed part just before that
    // byte. Example: E2 82 at the end of the input gives -2, one replacement for both bytes; E0 80
    // gives -1 because 80 is below A0, and 80 is then replaced on its own.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char c = b(i);
    bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -i;
  }
  return need + 1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "%41" becomes 'A', while "%4" at the end
    // or "%zz" is copied as it is.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
        hex_value(path[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }

  // Validation runs on the decoded bytes, so an encoded invalid byte such as %FF also becomes
  // U+FFFD and the result is valid UTF-8.
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    int n = utf8_sequence(rest);
    if (n > 0) {
      out.append(rest.substr(0, static_cast<std::size_t>(n)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      rest.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr std::array<Kind, 5> kinds{{{".html", "text/html"},
                                              {".htm", "text/html"},
                                              {".js", "text/javascript"},
                                              {".mjs", "text/javascript"},
                                              {".css", "text/css"}}};
  // Suffixes are compared case-sensitively, and any other extension, such as .png, gets
  // application/octet-stream.
  for (const Kind& k : kinds) {
    if (ends_with(path, k.ext)) return k.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  // Only one trailing slash is removed, so "/docs/" looks up "/docs".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  // An empty path, as from the root request "/", means the index page.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::string key = "/" + path;
  // Candidates are tried in order: the exact key, the key with .html, the folder's index.html and
  // finally the root index.html, so any unknown path falls back to the root page. Example:
  // "/about/" tries /about, /about.html, /about/index.html and /index.html.
  for (std::string candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = table.get(candidate)) {
      // The type comes from the key that hit, so a fallback to an index page is served as
      // text/html.
      std::string type(content_type_for(candidate));
      return ServedAsset{std::move(candidate), std::move(type), std::move(*bytes)};
    }
  }
  // The result is empty only when even /index.html is absent or fails to decompress.
  return std::nullopt;
}

}  // namespace shell
