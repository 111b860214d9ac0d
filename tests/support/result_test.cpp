#include "support/result.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/runtime.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return fail(std::string("not a digit: ") + c);
  }
  return c - '0';
}

// Two steps chained by propagation: the second only runs when the first succeeded.
Result<int> sum_of_digits(char a, char b, int& second_step_runs) {
  QB_TRY(auto first, parse_digit(a));
  ++second_step_runs;
  QB_TRY(const int second, parse_digit(b));
  return first + second;
}

TEST(ResultTry, passes_the_value_on_and_returns_the_first_failure) {
  struct Case {
    char a;
    char b;
    Result<int> expected;
    int second_step_runs;
  };
  const std::vector<Case> cases = {
      {'2', '3', 5, 1},
      {'x', '3', fail("not a digit: x"), 0},
      {'2', 'y', fail("not a digit: y"), 1},
  };
  for (const auto& c : cases) {
    int runs = 0;
    EXPECT_EQ(sum_of_digits(c.a, c.b, runs), c.expected) << c.a << c.b;
    EXPECT_EQ(runs, c.second_step_runs) << c.a << c.b;
  }
}

Result<std::unique_ptr<int>> boxed(bool ok) {
  if (!ok) {
    return fail("no box");
  }
  return std::make_unique<int>(7);
}

Result<int> unbox(bool ok) {
  QB_TRY(auto box, boxed(ok));
  return *box;
}

TEST(ResultTry, moves_a_move_only_value_out_of_a_temporary) {
  EXPECT_EQ(unbox(true), 7);
  EXPECT_EQ(unbox(false), fail("no box"));
}

// A result held by someone else must keep its value and its error after being propagated.
Result<std::string, UserSentence> echo(const Result<std::string, UserSentence>& held) {
  QB_TRY(auto text, held);
  return text;
}

TEST(ResultTry, copies_from_a_named_result_and_leaves_it_intact) {
  const Result<std::string, UserSentence> good = std::string(64, 'a');
  EXPECT_EQ(echo(good), good);
  EXPECT_EQ(*good, std::string(64, 'a'));

  const Result<std::string, UserSentence> bad = refuse(std::string(64, 'b'));
  EXPECT_EQ(echo(bad).error().text(), std::string(64, 'b'));
  EXPECT_EQ(bad.error().text(), std::string(64, 'b'));
}

Result<int> counted(int& calls) {
  ++calls;
  return 1;
}

Result<int> assign_twice(int& calls) {
  int value = 0;
  QB_TRY(value, counted(calls));
  QB_TRY(value, counted(calls));
  return value;
}

TEST(ResultTry, evaluates_each_expression_once_and_can_assign_to_a_variable_in_scope) {
  int calls = 0;
  EXPECT_EQ(assign_twice(calls), 1);
  EXPECT_EQ(calls, 2);
}

// The failure's reason, or "" for success: tl::expected<void> has no working operator==.
std::string reason_of(const Result<void>& result) {
  return result ? std::string() : result.error().reason();
}

Result<void> check(bool ok) {
  if (!ok) {
    return fail("refused");
  }
  return {};
}

Result<void> check_both(bool a, bool b, int& reached) {
  QB_TRY_VOID(check(a));
  ++reached;
  QB_TRY_VOID(check(b));
  ++reached;
  return {};
}

TEST(ResultTry, void_results_stop_at_the_first_failure) {
  struct Case {
    bool a;
    bool b;
    std::string reason;
    int reached;
  };
  const std::vector<Case> cases = {
      {true, true, "", 2},
      {false, true, "refused", 0},
      {true, false, "refused", 1},
  };
  for (const auto& c : cases) {
    int reached = 0;
    EXPECT_EQ(reason_of(check_both(c.a, c.b, reached)), c.reason);
    EXPECT_EQ(reached, c.reached);
  }
}

// The void form is one statement, so an `else` after it still belongs to the caller's `if`.
// The braces are left out on purpose: an unbraced `if` is the case under test.
// NOLINTBEGIN(readability-braces-around-statements)
Result<void> check_when(bool wanted, bool ok, int& skipped) {
  if (wanted)
    QB_TRY_VOID(check(ok));
  else
    ++skipped;
  return {};
}
// NOLINTEND(readability-braces-around-statements)

TEST(ResultTry, void_form_is_a_single_statement) {
  int skipped = 0;
  EXPECT_EQ(reason_of(check_when(true, false, skipped)), "refused");
  EXPECT_EQ(reason_of(check_when(true, true, skipped)), "");
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(reason_of(check_when(false, false, skipped)), "");
  EXPECT_EQ(skipped, 1);
}

// A value-returning step whose value is not needed can be checked with the void form.
Result<std::string> only_check(char c) {
  QB_TRY_VOID(parse_digit(c));
  return std::string(1, c);
}

TEST(ResultTry, void_form_checks_a_result_that_carries_a_value) {
  EXPECT_EQ(only_check('4'), "4");
  EXPECT_EQ(only_check('q'), fail("not a digit: q"));
}

asio::awaitable<Result<int>> digit_later(char c) {
  co_return parse_digit(c);
}

asio::awaitable<Result<std::unique_ptr<int>>> boxed_later(bool ok) {
  co_return boxed(ok);
}

asio::awaitable<Result<void>> check_later(bool ok) {
  co_return check(ok);
}

asio::awaitable<Result<int>> awaited_sum(char a, bool box_ok, bool check_ok) {
  QB_CO_TRY(auto first, co_await digit_later(a));
  QB_CO_TRY(auto box, co_await boxed_later(box_ok));
  QB_CO_TRY_VOID(co_await check_later(check_ok));
  co_return first + *box;
}

TEST(ResultTry, coroutines_propagate_with_co_return) {
  struct Case {
    char a;
    bool box_ok;
    bool check_ok;
    Result<int> expected;
  };
  const std::vector<Case> cases = {
      {'1', true, true, 8},
      {'z', true, true, fail("not a digit: z")},
      {'1', false, true, fail("no box")},
      {'1', true, false, fail("refused")},
  };
  Runtime runtime(1);
  for (const auto& c : cases) {
    auto future = runtime.spawn_future(awaited_sum(c.a, c.box_ok, c.check_ok));
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get(), c.expected);
  }
}

TEST(ResultRefuse, builds_the_same_sentence_from_every_kind_of_text) {
  constexpr std::string_view kConstant = "That did not work.";
  const std::string built = "That did not work.";
  const UserSentence expected("That did not work.");
  EXPECT_EQ(refuse(kConstant).value(), expected);
  EXPECT_EQ(refuse("That did not work.").value(), expected);
  EXPECT_EQ(refuse(built).value(), expected);
  EXPECT_EQ(refuse(std::string(built)).value(), expected);
}

} // namespace
} // namespace qb
