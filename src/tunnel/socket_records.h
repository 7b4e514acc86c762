#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>

#include "tunnel/handed_state.h"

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

// Called by the loop's housekeeping timer, on the loop's thread. Once the
// loop's connections have fallen well below what its records cover, it takes
// the spare records out of Asio's pool, and frees them at the next call.
// Returns how many it freed.
size_t socketRecordsLook(const asio::any_io_executor& loop);

// A loop's counts and taken records, handed on with the loop: on the thread
// that hands its loop over, and on the one that takes it over.
HandedState socketRecordsHandOver();
void socketRecordsTakeOver(const HandedState& handed);

// The records this thread has made in blocks so far (for tests).
size_t socketRecordsReserved();

}  // namespace kelvane
