// A phone on the LAN server for the benchmarks: answers the session's first
// message with `hello`, counts frames and deltas, and acknowledges each
// frame unless told not to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "netio/wsconn.h"

namespace zv::bench {

// Shared by the caller and the loop coroutine. mu guards frames and deltas; ack and hello are read
// without it, so they must be set before the loop starts.
struct BenchPhone {
  std::shared_ptr<netio::WSConn> conn;
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  int deltas = 0;
  bool ack = true;
  std::string hello;
};

// Runs until Read fails. p is taken by value, so the phone stays alive as long as the loop does.
inline boost::asio::awaitable<void> benchPhoneLoop(std::shared_ptr<BenchPhone> p) {
  using namespace std::chrono_literals;
  const std::string ack = R"({"type":"frame_ack"})";
  bool greeted = false;
  for (;;) {
    auto m = co_await p->conn->Read();
    if (!m) co_return;
    if (!m->Binary) {
      if (!greeted) {
        greeted = true;
        (void)co_await p->conn->Write(false, boost::asio::buffer(p->hello), 10s);
      }
      continue;
    }
    {
      // The lock ends before the co_await below: a mutex must not stay held across a suspension,
      // which may resume on another thread.
      std::lock_guard lock(p->mu);
      ++p->frames;
      // A second byte of 2 marks a delta, which counts in frames too; the size check covers
      // messages of one byte.
      if (m->Data.size() > 1 && m->Data[1] == 2) ++p->deltas;
    }
    p->cv.notify_all();
    if (p->ack) (void)co_await p->conn->Write(false, boost::asio::buffer(ack), 10s);
  }
}

// Dials the LAN server on 127.0.0.1:`port` and starts the phone's loop.
inline std::shared_ptr<BenchPhone> DialBenchPhone(boost::asio::io_context& io, int port, std::string hello,
                                                  bool ack = true) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using namespace std::chrono_literals;
  auto task = [](asio::io_context& io, int port) -> asio::awaitable<base::Result<std::shared_ptr<netio::WSConn>>> {
    tcp::socket s(asio::make_strand(io));
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_return co_await netio::DialWebSocket(netio::MakeTCPStream(std::move(s)), "127.0.0.1", "/", 5s);
  };
  // Blocks until the handshake ends, so another thread must be running io; a failed connect throws
  // here.
  auto c = asio::co_spawn(io, task(io, port), asio::use_future).get();
  auto p = std::make_shared<BenchPhone>();
  p->conn = *c;
  p->conn->SetReadLimit(64 << 20);
  p->ack = ack;
  p->hello = std::move(hello);
  // Started last, once every field the loop reads is set.
  asio::co_spawn(p->conn->Executor(), benchPhoneLoop(p), asio::detached);
  return p;
}

}  // namespace zv::bench
