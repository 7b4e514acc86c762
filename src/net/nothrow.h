#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvane {

// g++ 12 miscompiles a co_await inside an if or while condition, an operand of
// &&, || or ?:, or a brace initialiser (tests/unit/net/coroutine_forms_test.cpp):
// await into a named variable first, then test it.
//
// Completion token of the data path: operations complete with their error as a
// value (a tuple), never by throwing.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kelvane
