// The rule of nothrow.h, on Asio's awaitable as the data path uses it: g++ 12
// miscompiles a co_await inside a condition, an operand of && || ?: or a brace
// initialiser; awaited into a named variable first, the same tests are sound.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

namespace kelvane {
namespace {

int made = 0;
int destroyed = 0;
int awaited = 0;

// Counts its lives, with no memory of its own, so that a miscompiled
// destruction shows in the counts rather than as a crash.
struct Tracked {
  explicit Tracked(bool v) : value(v) { ++made; }
  Tracked(const Tracked& other) : value(other.value) { ++made; }
  Tracked(Tracked&& other) noexcept : value(other.value) { ++made; }
  ~Tracked() { ++destroyed; }
  Tracked& operator=(const Tracked&) = delete;
  explicit operator bool() const { return value; }
  bool value;
};

// Suspends once, so that the result really crosses a resumption.
asio::awaitable<Tracked> later(bool value) {
  ++awaited;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return Tracked(value);
}

void runToEnd(std::function<asio::awaitable<void>()> body) {
  made = destroyed = awaited = 0;
  asio::io_context context;
  asio::co_spawn(context, body(), asio::detached);
  context.run();
}

TEST(CoAwaitForms, AwaitedIntoANamedVariableFirstEveryTestIsSound) {
  struct Form {
    const char* name;
    asio::awaitable<bool> (*evaluate)(bool a, bool b);
    bool (*expected)(bool a, bool b);
    int (*awaits)(bool a);
  };
  static const Form forms[] = {
      {"awaited, then if (a && result) co_return",
       [](bool a, bool b) -> asio::awaitable<bool> {
         if (!a) co_return false;
         const Tracked result = co_await later(b);
         if (a && result) co_return true;
         co_return false;
       },
       [](bool a, bool b) { return a && b; }, [](bool a) { return a ? 1 : 0; }},
      {"awaited, then if (!result) co_return",
       [](bool a, bool b) -> asio::awaitable<bool> {
         const Tracked result = co_await later(a || b);
         if (!result) co_return false;
         co_return true;
       },
       [](bool a, bool b) { return a || b; }, [](bool) { return 1; }},
      {"two awaited, then both tested",
       [](bool a, bool b) -> asio::awaitable<bool> {
         const Tracked first = co_await later(a);
         if (!first) co_return false;
         const Tracked second = co_await later(b);
         co_return static_cast<bool>(second);
       },
       [](bool a, bool b) { return a && b; }, [](bool a) { return a ? 2 : 1; }},
  };
  for (const Form& form : forms) {
    for (bool a : {false, true}) {
      for (bool b : {false, true}) {
        SCOPED_TRACE(testing::Message() << form.name << " a=" << a << " b=" << b);
        bool result = !form.expected(a, b);
        runToEnd([&]() -> asio::awaitable<void> { result = co_await form.evaluate(a, b); });
        EXPECT_EQ(result, form.expected(a, b));
        EXPECT_EQ(awaited, form.awaits(a));
        EXPECT_EQ(destroyed, made);
      }
    }
  }
}

// The faults behind the rule in nothrow.h that a test can show without
// crashing (a co_await in an if's condition whose branch co_returns corrupts
// the frame outright). Should one of these fail, the compiler no longer has
// that fault.
constexpr bool kGcc12 =
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    true;
#else
    false;
#endif

TEST(CoAwaitForms, AnOperandThatAndSkipsIsAwaitedAllTheSameOnGcc12) {
  bool result = true;
  runToEnd([&]() -> asio::awaitable<void> {
    auto skipped = [](bool a) -> asio::awaitable<bool> {
      co_return a&& static_cast<bool>(co_await later(true));
    };
    result = co_await skipped(false);
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(awaited, kGcc12 ? 1 : 0);
}

TEST(CoAwaitForms, ABraceInitialiserWithACoAwaitDestroysATemporaryTwiceOnGcc12) {
  struct Held {
    Tracked tracked;
    int other;
  };
  bool value = false;
  runToEnd([&]() -> asio::awaitable<void> {
    Held held{co_await later(true), 1};
    value = held.tracked.value;
  });
  EXPECT_TRUE(value);
  EXPECT_EQ(destroyed, made + (kGcc12 ? 1 : 0));
  // Awaited into a named variable first, the same initialiser is sound.
  runToEnd([&]() -> asio::awaitable<void> {
    Tracked first = co_await later(true);
    Held held{first, 1};
    value = held.tracked.value;
  });
  EXPECT_TRUE(value);
  EXPECT_EQ(destroyed, made);
}

}  // namespace
}  // namespace kelvane
