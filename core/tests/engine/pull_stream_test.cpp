/*
 * Tests a line splitter that cuts chunked bytes at line feeds, and a pull-progress decoder built
 * on it. The split helper drives LineSplitter: it pushes each chunk, drains every complete line,
 * and after the last chunk takes the unterminated tail from rest(). The LineSplitter tests check
 * that cutting does not depend on chunk boundaries, that lines longer than a byte bound are
 * skipped, and that lines are views into the caller's buffer. The PullStream tests feed
 * newline-delimited JSON through a Recorder callback and check which lines are reported, that feed
 * returns true once a success status arrives, and that finish decodes a last line with no line
 * feed.
 */
#include "engine/pull_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures.hpp"

namespace {

using core::engine::LineSplitter;
using core::engine::PullLine;
using core::engine::PullStream;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Feeds the chunks, then ends the stream; returns the lines in order.
std::vector<std::string> split(const std::vector<std::string>& chunks,
                               std::size_t max_line = 1 << 20) {
  // The default bound is 1 MiB (1 << 20 = 1048576 bytes), so only callers that pass a smaller
  // bound see lines skipped.
  LineSplitter s(max_line);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    // Lines are drained after every push because a view handed out is only valid until the next
    // chunk arrives.
    s.push(c);
    while (auto line = s.next_line()) out.emplace_back(*line);
  }
  // The "<rest>" prefix tells an unterminated tail apart from a full line: {"a\nb"} gives "a" then
  // "<rest>b", while {"a\n"} gives only "a" because nothing follows the last line feed.
  if (auto last = s.rest()) out.push_back("<rest>" + std::string(*last));
  return out;
}

// Only the line feed separates lines: a carriage return before it stays in the line, empty chunks
// add nothing, and a line feed with nothing before it yields an empty line.
TEST(LineSplitter, CutsAtLineFeedsWhateverTheChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"two lines in one chunk", {"a\nb\n"}, {"a", "b"}},
      {"a line across chunks", {"ab", "c", "d\ne\n"}, {"abcd", "e"}},
      {"line feed alone in a chunk", {"ab", "\n", "\n"}, {"ab", ""}},
      {"carriage return stays", {"a\r\n"}, {"a\r"}},
      {"blank lines are lines", {"\n\n"}, {"", ""}},
      {"last line without a line feed", {"a\nb"}, {"a", "<rest>b"}},
      {"nothing after the last line feed", {"a\n"}, {"a"}},
      {"empty chunks", {"", "a", "", "\n", ""}, {"a"}},
      {"empty stream", {}, {}},
  };
  // ElementsAreArray compares lines in order, and the case name labels any failure.
  for (const auto& c : cases) EXPECT_THAT(split(c.chunks), ElementsAreArray(c.lines)) << c.name;
}

// With a bound of 8, a line of exactly 8 bytes is kept. A line of 9 or more bytes is skipped up to
// and including its line feed, whether it arrived in one chunk or several, and the lines around it
// survive.
TEST(LineSplitter, SkipsLinesOverTheBound) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"exactly the bound is kept", {"12345678\n"}, {"12345678"}},
      {"one over, in one chunk", {"123456789\nok\n"}, {"ok"}},
      {"one over, across chunks", {"12345", "6789", "\nok\n"}, {"ok"}},
      {"long tail dropped as it arrives", {"1234567890", "abcdefgh", "ijk\nok\n"}, {"ok"}},
      {"line feed right after the bound", {"123456789", "\n", "ok"}, {"<rest>ok"}},
      {"oversized last line without a line feed", {"ok\n123456789"}, {"ok"}},
      {"good lines around a long one", {"a\n1234567890123\nb\n"}, {"a", "b"}},
  };
  // In the "line feed right after the bound" case, the skip lasts until the line feed that arrives
  // in its own chunk, so the "ok" after it comes back as rest. An oversized tail with no line feed
  // is not returned by rest either.
  for (const auto& c : cases) EXPECT_THAT(split(c.chunks, 8), ElementsAreArray(c.lines)) << c.name;
}

// The splitter copies only what it must keep: lines whose bytes sit inside the current chunk point
// into it.
TEST(LineSplitter, LinesAreViewsValidUntilTheNextChunk) {
  LineSplitter s;
  // The caller's one buffer, refilled for every chunk, as a network read does.
  std::string buffer = "{\"a\":1}\nhead of ";
  // This chunk holds one full line and the unterminated "head of", which the splitter must keep
  // after the buffer is overwritten.
  s.push(buffer);
  const auto first = s.next_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"a\":1}");
  // A line inside its chunk is the chunk's own bytes, not a copy.
  EXPECT_EQ(first->data(), buffer.data());
  // Nothing follows "head of" yet, so no second line is ready.
  EXPECT_FALSE(s.next_line());

  buffer = "a long line\nmiddle\nnext tail";
  s.push(buffer);
  std::vector<std::string_view> views;
  while (auto line = s.next_line()) views.push_back(*line);
  // The line begun in the chunk before survives the caller's reuse of its buffer, and stays
  // put while the rest of this chunk is taken, the new tail included.
  EXPECT_THAT(views, ElementsAre("head of a long line", "middle"));
  // The offset 12 is the length of "a long line\n" (11 bytes plus the line feed), so "middle"
  // points straight into the new buffer.
  EXPECT_EQ(views[1].data(), buffer.data() + 12);

  buffer = " ends\n";
  s.push(buffer);
  const auto last = s.next_line();
  ASSERT_TRUE(last);
  // The tail "next tail" kept from the second chunk joins " ends" from the third.
  EXPECT_EQ(*last, "next tail ends");
  EXPECT_FALSE(s.next_line());
  // The last chunk ended in a line feed, so nothing is left for rest.
  EXPECT_FALSE(s.rest());
}

// Copies the fields of each reported PullLine so the records outlive the callback argument. The
// defaulted == lets whole records be compared.
struct Seen {
  std::string status;
  std::optional<std::uint64_t> completed, total;
  bool operator==(const Seen&) const = default;
};

struct Recorder {
  std::vector<Seen> seen;
  // The callback captures this, so each reported line lands in this Recorder's own seen, in the
  // order it was reported.
  PullStream stream{[this](const PullLine& l) {
    seen.push_back({l.status, l.completed, l.total});
  }};
};

// Traced through the expectations: blank and whitespace-only lines, text that is not JSON,
// negative or fractional counts, a repeated key and a null status are all skipped. A trailing
// carriage return is accepted. The error-only line is reported with an empty status and no counts.
// Unknown keys such as digest are ignored. No success line appears, so feed returns false.
TEST(PullStream, ReportsReadableLinesAndSkipsTheRest) {
  Recorder r;
  EXPECT_FALSE(
      r.stream.feed("\n"
                    "   \n"
                    "not json\n"
                    "{\"status\":\"neg\",\"completed\":-1}\n"
                    "{\"status\":\"frac\",\"completed\":1.5}\n"
                    "{\"status\":\"dup\",\"status\":\"dup\"}\n"
                    "{\"status\":null}\n"
                    "{\"status\":\"only\"}\n"
                    "{\"status\":\"both\",\"completed\":5,\"total\":10}\r\n"
                    "{\"error\":\"pull model manifest: file does not exist\"}\n"
                    "{\"status\":\"one count\",\"total\":7,\"digest\":\"sha256:x\"}\n"));
  // finish ends the stream. Every line here ended in a line feed, so it reports nothing more.
  r.stream.finish();
  EXPECT_THAT(r.seen, ElementsAre(Seen{"only", {}, {}}, Seen{"both", 5, 10}, Seen{"", {}, {}},
                                  Seen{"one count", {}, 7}));
}

TEST(PullStream, SuccessEndsTheStreamMidChunk) {
  Recorder r;
  // The chunk ends inside the second line. Only the complete first line is reported.
  EXPECT_FALSE(r.stream.feed("{\"status\":\"pulling manifest\"}\n{\"sta"));
  // The completed success line makes feed return true, and the "after" line in the same chunk is
  // never reported.
  EXPECT_TRUE(r.stream.feed("tus\":\"success\"}\n{\"status\":\"after\"}\n"));
  EXPECT_THAT(r.seen, ElementsAre(Seen{"pulling manifest", {}, {}}, Seen{"success", {}, {}}));
}

// A complete JSON tail is decoded only by finish, so feed returns false even for a success tail. A
// cut-off object or an empty tail reports nothing.
TEST(PullStream, LastLineWithoutLineFeedIsDecodedAtTheEnd) {
  struct Case {
    std::string tail;
    std::vector<Seen> seen;
  } cases[] = {
      {"{\"status\":\"success\"}", {Seen{"success", {}, {}}}},
      {"{\"status\":\"writing manifest\"}", {Seen{"writing manifest", {}, {}}}},
      {"{\"status\":", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_FALSE(r.stream.feed(c.tail));
    r.stream.finish();
    EXPECT_EQ(r.seen, c.seen) << c.tail;
  }
}

TEST(PullStream, FixtureGivesTheSameLinesInAnyChunking) {
  const std::string body = engine_test::read_fixture("ollama/pull-llama3.2-1b.ndjson");
  Recorder whole;
  // The fixture contains a success line, so a single feed of the whole body returns true and
  // yields 17 records.
  EXPECT_TRUE(whole.stream.feed(body));
  ASSERT_EQ(whole.seen.size(), 17u);
  EXPECT_EQ(whole.seen.front(), (Seen{"pulling manifest", {}, {}}));
  // The first record for a layer carries a total but no completed count.
  EXPECT_EQ(whole.seen[1], (Seen{"pulling 74701a8c35f6", {}, 1321082688}));
  EXPECT_EQ(whole.seen[2], (Seen{"pulling 74701a8c35f6", 330270672, 1321082688}));
  EXPECT_EQ(whole.seen.back(), (Seen{"success", {}, {}}));

  // Sizes from 1 to 500 bytes cut lines and JSON at many points. Each run stops at the chunk where
  // feed reports success, and must produce exactly the records of the single-feed run.
  for (std::size_t size : {1u, 2u, 7u, 64u, 500u}) {
    Recorder r;
    bool done = false;
    // substr clamps the last piece to what remains of the body.
    for (std::size_t at = 0; at < body.size() && !done; at += size)
      done = r.stream.feed(body.substr(at, size));
    EXPECT_TRUE(done) << size;
    EXPECT_EQ(r.seen, whole.seen) << size;
  }
}

}  // namespace
