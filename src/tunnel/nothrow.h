#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvane {

// g++ 12 miscompiles co_await inside a condition or an aggregate initialiser:
// await into a named variable first, then test it.
//
// Completion token of the data path: operations complete with their error as a
// value (a tuple), never by throwing.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kelvane
