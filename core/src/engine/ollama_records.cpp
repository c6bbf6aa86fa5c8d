/*
 * Declares JSON record layouts for the Ollama replies and reads bodies against them with
 * json::read. The layouts are a tags list whose models each need a model name, a pull progress
 * line, and a generation reply that needs its response text. Each reader returns json::read's
 * optional as it is.
 */
#include "core/engine/ollama_records.hpp"

#include "core/records/json_record.hpp"

namespace core::engine {

namespace {

namespace json = core::json;

inline constexpr json::Record tag_model{json::required<&TagModel::model>("model")};
inline constexpr json::Record tags_response{
    json::defaulted<&TagsResponse::models>("models", tag_model)};
// Only status falls back to a default when absent; completed and total stay optional.
inline constexpr json::Record pull_line{
    json::defaulted<&PullLine::status>("status"),
    json::optional<&PullLine::completed>("completed"),
    json::optional<&PullLine::total>("total"),
};
inline constexpr json::Record generate_response{
    json::required<&GenerateResponse::response>("response")};

}  // namespace

std::optional<TagsResponse> read_tags_response(std::string_view body) {
  return json::read(body, tags_response);
}

std::optional<PullLine> read_pull_line(std::string_view line) {
  return json::read(line, pull_line);
}

std::optional<GenerateResponse> read_generate_response(std::string_view body) {
  return json::read(body, generate_response);
}

}  // namespace core::engine
