/*
 * Checks that CoreError::to_string shows the kind as a prefix followed by the text unchanged, and
 * that the kind enumeration keeps the numbers 0 to 4 in factory order.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::CoreError;

struct DisplayCase {
  CoreError error;
  const char* shown;
};

// rejected("") still shows the colon and space, so an empty reason leaves a trailing "rejected: ".
TEST(CoreError, DisplayTexts) {
  const DisplayCase cases[] = {
      {CoreError::http("GET /work: 404 Not Found"), "http: GET /work: 404 Not Found"},
      {CoreError::input_hash_mismatch(), "input hash mismatch"},
      {CoreError::inference("ollama tags status 500 Internal Server Error"),
       "inference: ollama tags status 500 Internal Server Error"},
      {CoreError::rejected(""), "rejected: "},
      {CoreError::rejected("stale"), "rejected: stale"},
      {CoreError::auth("CSRF state mismatch"), "auth: CSRF state mismatch"},
      // Texts go in unchanged, colons and line breaks included.
      {CoreError::http("a: b\nc "), "http: a: b\nc "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.shown);
  }
}

// http, input_hash_mismatch, inference, rejected and auth must map to 0, 1, 2, 3 and 4.
TEST(CoreError, VariantNumbersKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(CoreError::http("").kind()), 0);
  EXPECT_EQ(static_cast<int>(CoreError::input_hash_mismatch().kind()), 1);
  EXPECT_EQ(static_cast<int>(CoreError::inference("").kind()), 2);
  EXPECT_EQ(static_cast<int>(CoreError::rejected("").kind()), 3);
  EXPECT_EQ(static_cast<int>(CoreError::auth("").kind()), 4);
}

}  // namespace
