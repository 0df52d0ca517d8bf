// Outgoing byte streams to the maker's services: TCP, or TLS over TCP with
// the shared client verification (tlsclient.h).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "netio/anystream.h"

namespace zv::netio {

// Looks `host` up, connects to `port` (TCP options set) and, with `tls`, runs
// a verified TLS client handshake. The whole dial is bounded by `timeout` and
// by `ctx`. The stream belongs to the calling coroutine's executor, which
// must be a strand (or a single-threaded context) when the stream is TLS:
// its reads and writes share the TLS state.
//
// Errors: "lookup <host>: ...", "dial tcp <host>:<port>: ...",
// "tls handshake with <host>:<port>: ..." (": certificate refused: <why>"
// when the check failed), "... i/o timeout" when `timeout` ran out, or the
// context's error.
boost::asio::awaitable<base::Result<AnyStream>> DialStream(base::Context ctx, std::string host, std::string port,
                                                           bool tls, std::chrono::nanoseconds timeout);

}  // namespace zv::netio
