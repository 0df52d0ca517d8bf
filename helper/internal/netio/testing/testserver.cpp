/*
 * Runs an HTTP/1.1 server on the loopback address for tests, with a thread that accepts and one
 * further thread per connection. Each connection carries a single exchange: the TLS handshake if a
 * certificate was given, one request read and recorded, the handler's raw answer written, then a
 * close, a silence or a trickle. The request log, the open descriptors and the thread list are
 * shared under one mutex, and the destructor depends on that to wake and join the threads.
 */
#include "netio/testing/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace zv::netio::testing {

namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char, which a byte above
// 0x7F may be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A null ssl selects plain socket calls. Neither member is owned here; serve frees and closes
// them.
struct conn {
  int fd = -1;
  SSL* ssl = nullptr;

  long read(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Gathers bytes until the blank line that ends the head, then splits the head and reads on until
// the body holds Content-Length bytes. Gives nullopt when the peer stops early, the request line
// lacks two spaces, or more than 64 KB arrive without a complete head.
std::optional<TestRequest> readRequest(conn& c) {
  std::string buf;
  char tmp[4096];
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 64 * 1024) return std::nullopt;
    long n = c.read(tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  TestRequest r;
  std::string_view head(buf.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so Method is "GET" and Target is the 2
  // characters from 4, "/a".
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.Method = first.substr(0, sp1);
  r.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.Headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // A missing header gives "", which strtoul turns into 0, so no body is awaited.
  std::size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
  // Reads may run past the head, so the body's first bytes can already be in buf.
  r.Body = buf.substr(headEnd + 4);
  while (r.Body.size() < length) {
    long n = c.read(tmp, std::min(sizeof tmp, length - r.Body.size()));
    if (n <= 0) return std::nullopt;
    r.Body.append(tmp, static_cast<std::size_t>(n));
  }
  return r;
}

}  // namespace

std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

TestResponse Answer(int status, std::string_view body, std::string_view contentType) {
  TestResponse r;
  r.Raw = fmt::format("HTTP/1.1 {} Status\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      status, contentType, body.size(), body);
  return r;
}

struct TestHTTPServer::Impl {
  int listenFd = -1;
  SSL_CTX* ctx = nullptr;
  TestHandler handler;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<TestRequest> requests;
  std::vector<int> open;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void serve(int fd, std::atomic<int>& finished) {
    conn c{fd, nullptr};
    if (ctx) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
    }
    if (!c.ssl || SSL_accept(c.ssl) == 1) {
      if (auto req = readRequest(c)) {
        {
          // Recorded before the handler runs, so a client that has its answer will also find the
          // request in Requests().
          std::lock_guard l(mu);
          requests.push_back(*req);
        }
        TestResponse resp = handler(*req);
        bool ok = c.writeAll(resp.Raw);
        if (ok && resp.After == TestResponse::Then::Trickle) {
          while (!stopping && c.writeAll("x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (ok && resp.After == TestResponse::Then::Hang) {
          char tmp[256];
          while (!stopping && c.read(tmp, sizeof tmp) > 0) {
          }
        }
      }
    }
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    {
      std::lock_guard l(mu);
      // Removing and closing under one lock keeps the destructor from shutting down a descriptor
      // number that has been closed and reused.
      open.erase(std::remove(open.begin(), open.end(), fd), open.end());
      ::close(fd);
    }
    ++finished;
  }
};

TestHTTPServer::TestHTTPServer(std::optional<CertFiles> cert, TestHandler handler) : impl_(std::make_unique<Impl>()) {
  // SSL_write cannot take MSG_NOSIGNAL, so a peer that has gone would otherwise kill the test
  // process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->handler = std::move(handler);
  if (cert) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, cert->Cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, cert->Key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: load certificate");
    }
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 64) != 0) {
    throw std::runtime_error("test server: listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] {
    for (;;) {
      int fd = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || impl_->stopping) {
        if (fd >= 0) ::close(fd);
        if (errno == EINTR && !impl_->stopping) continue;
        return;
      }
      std::lock_guard l(impl_->mu);
      impl_->open.push_back(fd);
      impl_->threads.emplace_back([this, fd] { impl_->serve(fd, finished_); });
    }
  });
}

// Sets stopping, then joins the acceptor so that no connection can be added, then shuts down the
// open sockets to wake blocked reads and writes. The workers are joined without the lock, because
// serve takes mu to finish, and ctx is freed only after the last of them.
TestHTTPServer::~TestHTTPServer() {
  impl_->stopping = true;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::vector<TestRequest> TestHTTPServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace zv::netio::testing
