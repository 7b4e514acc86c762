#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "tls/client_tls.h"
#include "tunnel/connection_slot.h"
#include "tunnel/tls_stream.h"

namespace kelvane {

// Relays between a client and a backend when either side speaks TLS: each
// direction reads into a pooled buffer (taken only while bytes are in flight)
// and writes it on, driven by readiness callbacks rather than coroutines, so
// that an idle connection costs its streams and two pending waits. The relay
// owns both streams, a TLS backend's settings (`backendTls`, which its SSL
// object calls into) and the connection's slot. A clean end of one direction
// is passed on (shutdown or close_notify) while the other keeps going until it
// ends, fails or stays idle for kHalfCloseIdleLimit; a failed read or write
// ends both at once. The end is one step: the backend is closed, then the
// client, the buffers go back and the slot is released.
void startBufferedRelay(TlsStream client, asio::ip::tcp::socket backend, ConnectionSlot slot);
void startBufferedRelay(TlsStream client, TlsStream backend, std::unique_ptr<ClientTls> backendTls,
                        ConnectionSlot slot);
void startBufferedRelay(asio::ip::tcp::socket client, TlsStream backend,
                        std::unique_ptr<ClientTls> backendTls, ConnectionSlot slot);

}  // namespace kelvane
