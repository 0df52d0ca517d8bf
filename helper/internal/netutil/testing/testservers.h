// Test peers: an in-process DNS server answering A queries from a table, over
// UDP and TCP, on whatever address and namespace its sockets were made in.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zv::netutil::testing {

// Runs `task` on `io` (on this thread) until it finishes; servers spawned on
// the same io_context keep serving meanwhile.
template <typename T>
T RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

class FakeDNS {
 public:
  struct Config {
    std::map<std::string, std::vector<std::string>> answers;  // lower-case name -> IPv4 texts
    bool truncateUDP = false;  // answer UDP with TC set and no records
    bool silent = false;       // never answer
  };

  // Serves on `at` (port 0 picks one) until destroyed or the io_context stops.
  FakeDNS(boost::asio::io_context& io, boost::asio::ip::udp::endpoint at, Config cfg);
  ~FakeDNS();

  boost::asio::ip::udp::endpoint Endpoint() const;
  int UDPQueries() const { return state_->udpQueries.load(); }
  int TCPQueries() const { return state_->tcpQueries.load(); }

  // The answer to `query` under `cfg`, exposed for parser tests.
  static std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& query, const Config& cfg, bool overUDP);

  struct State {
    Config cfg;
    std::atomic<int> udpQueries{0};
    std::atomic<int> tcpQueries{0};
    boost::asio::ip::udp::socket udp;
    boost::asio::ip::tcp::acceptor tcp;
    State(boost::asio::io_context& io, Config c) : cfg(std::move(c)), udp(io), tcp(io) {}
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::netutil::testing
