// The handles release what they own once on every way out, and the GError collector owns what a
// call reports until the next call or its own end.
#include "gobj/handle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

namespace {

// Counts the calls of its release function; a test owns the count through the value it hands out.
struct Counted {
  int releases = 0;
};
void release_counted(Counted* c) {
  ++c->releases;
}
using counted_ptr = gobj::handle<Counted, release_counted>;

static_assert(sizeof(counted_ptr) == sizeof(Counted*));
static_assert(sizeof(gobj::object_ptr<GObject>) == sizeof(GObject*));

TEST(Handle, ReleasesOnceOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(counted_ptr)> use;
    int releases;
  };
  const Case cases[] = {
      {"dropped", [](counted_ptr) {}, 1},
      {"moved on", [](counted_ptr p) { counted_ptr other(std::move(p)); }, 1},
      {"moved onto an empty one",
       [](counted_ptr p) {
         counted_ptr other;
         other = std::move(p);
       },
       1},
      {"reset twice",
       [](counted_ptr p) {
         p.reset();
         p.reset();
       },
       1},
      {"left by an exception",
       [](counted_ptr p) {
         try {
           counted_ptr held(std::move(p));
           throw std::runtime_error("out");
         } catch (const std::runtime_error&) {
         }
       },
       1},
      // Whoever takes it with release() releases it; the handle does not.
      {"handed on", [](counted_ptr p) { (void)p.release(); }, 0},
  };
  for (const auto& c : cases) {
    Counted value;
    c.use(counted_ptr(&value));
    EXPECT_EQ(value.releases, c.releases) << c.name;
  }
}

TEST(Handle, ReplacingReleasesTheOldValueOnly) {
  Counted first;
  Counted second;
  {
    counted_ptr p(&first);
    p.reset(&second);
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.releases, 0);
  }
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 1);
}

// object_ptr gives up the one reference it was given: an object that someone else also holds
// stays alive, and goes when that reference goes.
TEST(Handle, ObjectDropsOneReference) {
  int finalized = 0;
  auto* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(
      object, [](gpointer count, GObject*) { ++*static_cast<int*>(count); }, &finalized);
  g_object_ref(object);
  { gobj::object_ptr<GObject> owned(object); }
  EXPECT_EQ(finalized, 0);
  EXPECT_EQ(object->ref_count, 1U);
  g_object_unref(object);
  EXPECT_EQ(finalized, 1);
}

// An error domain whose errors count their frees, so a test sees when the collector lets go.
int error_frees = 0;
GQuark counted_error_domain() {
  static const GQuark domain = g_error_domain_register_static(
      "GobjCountedError", sizeof(int), [](GError*) {}, [](const GError*, GError*) {},
      [](GError*) { ++error_frees; });
  return domain;
}

gboolean fails(const char* message, GError** error) {
  g_set_error_literal(error, counted_error_domain(), 1, message);
  return FALSE;
}
gboolean succeeds(GError**) {
  return TRUE;
}

class ErrorOut : public testing::Test {
 protected:
  void SetUp() override { error_frees = 0; }
};

TEST_F(ErrorOut, EmptyUntilACallSetsAnError) {
  gobj::error_out error;
  EXPECT_FALSE(error);
  EXPECT_STREQ(error.message(), "unknown error");
  EXPECT_STREQ(error.message("no detail"), "no detail");
  EXPECT_TRUE(succeeds(error.out()));
  EXPECT_FALSE(error);
}

TEST_F(ErrorOut, OwnsTheErrorUntilItsEnd) {
  {
    gobj::error_out error;
    EXPECT_FALSE(fails("the disk is full", error.out()));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error.message("no detail"), "the disk is full");
    EXPECT_EQ(error_frees, 0);
  }
  EXPECT_EQ(error_frees, 1);
}

// Reused for the next call, the collector frees the earlier error and does not hold it over a
// call that succeeds.
TEST_F(ErrorOut, ReuseFreesTheEarlierError) {
  gobj::error_out error;
  fails("first", error.out());
  fails("second", error.out());
  EXPECT_EQ(error_frees, 1);
  EXPECT_STREQ(error.message(), "second");
  EXPECT_TRUE(succeeds(error.out()));
  EXPECT_EQ(error_frees, 2);
  EXPECT_FALSE(error);
  EXPECT_STREQ(error.message("none"), "none");
}

}  // namespace
