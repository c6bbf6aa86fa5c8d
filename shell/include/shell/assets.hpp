#pragma once
// The embedded web assets of an application and the rule by which the shell serves them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shell {

// One embedded file as the build writes it: its key ("/" + path inside the frontend folder)
// and one complete Brotli stream of its bytes. Both point at constant data.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

// A file taken out of the table, decompressed.
struct Asset {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// Constant map from key to compressed bytes. Entries are decompressed into a new buffer on every
// lookup and never cached. Safe to read from any thread.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const EmbeddedAsset> assets, std::vector<std::string> global_csp_hashes,
             std::map<std::string, std::vector<std::string>> page_csp_hashes);

  // The entry's bytes, decompressed; nothing when the key is absent (or its stream is damaged).
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry with its decompressed bytes, in key order.
  std::vector<Asset> all() const;

  // The content security policy hashes that apply to a page: the global list, then the page's.
  std::vector<std::string> csp_hashes(std::string_view page) const;

  // Kept for shells that prepare their tables; this one has nothing to do.
  void init() const noexcept {}

  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<std::string>& global_csp_hashes() const noexcept { return global_csp_; }
  const std::map<std::string, std::vector<std::string>>& page_csp_hashes() const noexcept {
    return page_csp_;
  }

 private:
  std::unordered_map<std::string_view, std::span<const std::uint8_t>> entries_;
  std::vector<std::string> global_csp_;
  std::map<std::string, std::vector<std::string>> page_csp_;
};

// Decompresses one complete Brotli stream; nothing when the stream is damaged or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// The answer to a request for the application's own origin.
struct ServedAsset {
  std::string key;  // the entry that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Percent-decodes a request path; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view path);

// Content type by the file's extension: "text/html", "text/javascript", "text/css", ...
std::string_view content_type_for(std::string_view path);

// Serves the URL path of a request (no query, no fragment) from the table: one trailing "/" is
// removed and the path percent-decoded; "" means "index.html"; then the first of key,
// key + ".html", key + "/index.html" and "/index.html" that the table holds answers. Nothing only
// when even "/index.html" is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace shell
