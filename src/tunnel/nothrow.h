#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvane {

// Completion token of the data path: operations complete with their error as a
// value (a tuple), never by throwing.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kelvane
