#pragma once
// The records read from the local Ollama server's replies. Kept apart from the client so that
// parsers can be built on their own (the fuzz build has no <expected>).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::engine {

struct TagModel {
  std::string model;
  bool operator==(const TagModel&) const = default;
};

// GET /api/tags
struct TagsResponse {
  std::vector<TagModel> models;  // absent: empty
  bool operator==(const TagsResponse&) const = default;
};

// One line of the POST /api/pull progress stream.
struct PullLine {
  std::string status;  // absent: empty
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  bool operator==(const PullLine&) const = default;
};

// POST /api/generate without streaming.
struct GenerateResponse {
  std::string response;
  bool operator==(const GenerateResponse&) const = default;
};

// None when the body is not a readable record (never a partial one).
std::optional<TagsResponse> read_tags_response(std::string_view body);
std::optional<PullLine> read_pull_line(std::string_view line);
std::optional<GenerateResponse> read_generate_response(std::string_view body);

}  // namespace core::engine
