#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>

namespace kelvane {

// Asio makes a record for every socket it registers with a loop and keeps it in
// that loop's pool for good, making new ones one at a time in between the
// connections' own data. Once those connections end, each record left behind
// pins a page of free memory that could otherwise go back to the system.
// Making the records in blocks as the connections on a loop outgrow them keeps
// them together, on few pages.
//
// Both run on the loop's own thread: when a connection starts there, and when
// one ends there.
void socketRecordsConnectionStarted(const asio::any_io_executor& loop);
void socketRecordsConnectionEnded();

// The records this thread has made in blocks so far (for tests).
size_t socketRecordsReserved();

}  // namespace kelvane
