// connect hands the handler the emitting instance, the signal's arguments and the data, each as
// it was given, returns what the handler answers to the emitter, and accepts only handlers whose
// first and last parameters are of the instance's and the data's own types.
#include "gobj/signal.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

// A GObject type with one detailed signal of its own: "poke" (int, string) -> boolean.
struct Poker {
  GObject parent;
};
struct PokerClass {
  GObjectClass parent_class;
};

G_DEFINE_TYPE(Poker, poker, G_TYPE_OBJECT)

namespace {
guint poke_signal = 0;
}  // namespace

static void poker_init(Poker*) {}
static void poker_class_init(PokerClass* klass) {
  poke_signal =
      g_signal_new("poke", G_TYPE_FROM_CLASS(klass),
                   static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED), 0, nullptr,
                   nullptr, nullptr, G_TYPE_BOOLEAN, 2, G_TYPE_INT, G_TYPE_STRING);
}

namespace {

struct Probe {
  int calls = 0;
  Poker* instance = nullptr;
  int number = 0;
  std::string word;
};

gboolean on_poke(Poker* instance, int number, const char* word, Probe* probe) {
  ++probe->calls;
  probe->instance = instance;
  probe->number = number;
  probe->word = word;
  return TRUE;
}

void on_cancelled(GCancellable*, Probe* probe) {
  ++probe->calls;
}

// What the check accepts and refuses.
static_assert(gobj::handler_of<decltype(&on_poke), Poker, Probe>);
static_assert(gobj::handler_of<void (*)(Poker*, void*), Poker, void>);
static_assert(gobj::handler_of<void (*)(Poker*, Probe*) noexcept, Poker, Probe>);
static_assert(!gobj::handler_of<decltype(&on_poke), GObject, Probe>, "another instance type");
static_assert(!gobj::handler_of<decltype(&on_poke), Poker, int>, "another data type");
static_assert(!gobj::handler_of<decltype(&on_poke), Poker, void>, "data taken as a gpointer");
static_assert(!gobj::handler_of<void (*)(Poker*), Poker, Poker>, "no data parameter");
static_assert(!gobj::handler_of<void (*)(Probe*, Poker*), Poker, Probe>, "the two swapped");
static_assert(!gobj::handler_of<void (*)(Poker*, Probe*, int), Poker, Probe>, "data not last");
static_assert(!gobj::handler_of<void (Poker::*)(Probe*), Poker, Probe>, "a member function");
static_assert(!gobj::handler_of<decltype([](Poker*, Probe*) {}), Poker, Probe>, "a lambda object");

class Connect : public testing::Test {
 protected:
  void TearDown() override { g_object_unref(poker_); }

  gboolean poke(const char* detail = nullptr) {
    gboolean handled = FALSE;
    g_signal_emit(poker_, poke_signal, detail ? g_quark_from_string(detail) : 0, 7, "seven",
                  &handled);
    return handled;
  }

  Poker* poker_ = static_cast<Poker*>(g_object_new(poker_get_type(), nullptr));
  Probe probe_;
};

TEST_F(Connect, DeliversInstanceArgumentsAndData) {
  const gulong id = gobj::connect(poker_, "poke", on_poke, &probe_);
  EXPECT_NE(id, 0U);
  EXPECT_TRUE(poke());
  EXPECT_EQ(probe_.calls, 1);
  EXPECT_EQ(probe_.instance, poker_);
  EXPECT_EQ(probe_.number, 7);
  EXPECT_EQ(probe_.word, "seven");
}

// The id is the handler's: disconnecting by it stops the calls.
TEST_F(Connect, ReturnsTheHandlersId) {
  const gulong id = gobj::connect(poker_, "poke", on_poke, &probe_);
  g_signal_handler_disconnect(poker_, id);
  EXPECT_FALSE(poke());
  EXPECT_EQ(probe_.calls, 0);
}

// A detailed name reaches GLib as written: the handler hears only emissions with its detail.
TEST_F(Connect, KeepsTheDetailOfTheName) {
  // How often a handler connected under `name` hears an emission with `detail`.
  auto calls = [this](const char* name, const char* detail) {
    Probe probe;
    const gulong id = gobj::connect(poker_, name, on_poke, &probe);
    poke(detail);
    g_signal_handler_disconnect(poker_, id);
    return probe.calls;
  };
  EXPECT_EQ(calls("poke::left", "left"), 1);
  EXPECT_EQ(calls("poke::left", "right"), 0);
  EXPECT_EQ(calls("poke::left", nullptr), 0);
  EXPECT_EQ(calls("poke", "right"), 1);
}

// A signal of GIO's own, with a handler that takes the instance and the data alone.
TEST(ConnectToLibrarySignal, DeliversTheData) {
  Probe probe;
  GCancellable* cancellable = g_cancellable_new();
  gobj::connect(cancellable, "cancelled", on_cancelled, &probe);
  g_cancellable_cancel(cancellable);
  EXPECT_EQ(probe.calls, 1);
  g_object_unref(cancellable);
}

}  // namespace
