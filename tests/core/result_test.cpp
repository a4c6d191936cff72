#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vornet {
namespace {

Result<std::string> nameOf(int code) {
    if (code < 0) return Error{"negative code " + std::to_string(code)};
    return "code " + std::to_string(code);
}

Result<void> check(bool good) {
    if (!good) return Error{"not good"};
    return {};
}

// Catches a failure that reads as success, and a value or a message lost on the way out of a
// function.
TEST(Result, AValueOrAFailureNeverBoth) {
    const Result<std::string> named = nameOf(7);
    ASSERT_TRUE(named);
    EXPECT_TRUE(named.has_value());
    EXPECT_EQ(*named, "code 7");
    EXPECT_EQ(named->size(), 6u);

    const Result<std::string> refused = nameOf(-2);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.failure().message, "negative code -2");
}

// Catches a move-only value copied (does not compile) or left behind in the result.
TEST(Result, MoveOnlyValuesAreHandedOver) {
    Result<std::unique_ptr<int>> made = std::make_unique<int>(5);
    ASSERT_TRUE(made);
    std::unique_ptr<int> taken = std::move(*made);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 5);
    EXPECT_EQ(made.value(), nullptr);
}

// Catches a void result that reads as failed by default, or one that drops its message.
TEST(Result, VoidSucceedsUnlessGivenAFailure) {
    EXPECT_TRUE(check(true));
    const Result<void> failed = check(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.failure().message, "not good");
}

}  // namespace
}  // namespace vornet
