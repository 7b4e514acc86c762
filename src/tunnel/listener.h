#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/records.h"
#include "net/event_loops.h"

namespace kelvane {

class TunnelHooks;

// The task of one tunnel, the configuration's `index`th: opens its listener
// (or adopts the one `hooks` hold from the daemon before) and accepts
// connections for ever, placing each client's connection task on the next of
// `loops`. Returns only when the listener could not be opened (after
// reporting it).
asio::awaitable<void> initTunnel(std::shared_ptr<const Tunnel> tunnel, uint32_t index,
                                 EventLoops& loops, TunnelHooks& hooks);

}  // namespace kelvane
