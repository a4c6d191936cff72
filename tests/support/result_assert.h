// GoogleTest assertions on a Result: a failure's message becomes the assertion's message.
#pragma once

#include <gtest/gtest.h>

#include "core/result.h"

namespace vornet::testing {

template <class T>
::testing::AssertionResult succeeded(const Result<T>& result) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.failure().message;
}

}  // namespace vornet::testing
