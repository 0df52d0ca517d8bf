// The status page's actions. The page is served to anything on loopback, so
// a click must be told apart from a request that any web page in the
// designer's browser can aim at 127.0.0.1: the action must come with the
// Origin of the page itself (browsers set it on every POST and scripts
// cannot change it) and with the form key that only the page's own text
// carries (other origins cannot read it). Anything else is 403.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/task.h"
#include "pluginbus/server.h"
#include "pluginbus/statuspage.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace zv::pluginbus {

namespace {

constexpr std::string_view kFormKeyMark = "__ZV_FORM_KEY__";

Server::LoginReply jsonReply(int status, const std::string& err) {
  json::object o;
  o["ok"] = err.empty();
  if (!err.empty()) o["error"] = err;
  return Server::LoginReply{status, "application/json", json::serialize(o)};
}

bool sameText(std::string_view a, std::string_view b) {
  return !b.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Server::newStatusFormKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string Server::statusPageHTML() const {
  std::string page(StatusPage());
  if (auto at = page.find(kFormKeyMark); at != std::string::npos) page.replace(at, kFormKeyMark.size(), statusFormKey);
  return page;
}

void Server::addPendingDevices(json::object& p) const {
  std::shared_lock lock(mu);
  if (!pendingDevices.empty()) p["pendingDevices"] = DevicesJSON(pendingDevices);
}

void Server::SetPendingDevices(std::vector<Device> pending) {
  std::vector<Device> live;
  {
    std::unique_lock lock(mu);
    if (pending == pendingDevices) return;
    pendingDevices = pending;
    live = currentDevices;
  }
  // The live list goes along: a plug-in that reads a status without
  // `devices` as "no phones" keeps seeing the phones that do watch.
  json::object p;
  if (!live.empty()) p["devices"] = DevicesJSON(live);
  p["pendingDevices"] = DevicesJSON(pending);
  broadcast("status", p, nullptr);
}

asio::awaitable<Server::LoginReply> Server::handleStatusAction(std::string method, std::string origin,
                                                               std::string host, std::string body) {
  if (method != "POST") co_return jsonReply(405, "method not allowed");
  // The Host was checked to be a loopback name; the page's origin is that
  // host over plain http.
  if (origin.empty() || origin != "http://" + host) {
    log.Warn("status action refused: foreign origin", {{"origin", origin}, {"host", host}});
    co_return jsonReply(403, "forbidden");
  }
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) co_return jsonReply(403, "forbidden");
  const json::object args = doc.get_object();
  if (!sameText(base::FieldString(doc, "formKey"), statusFormKey)) {
    log.Warn("status action refused: form key missing or wrong", {{"origin", origin}});
    co_return jsonReply(403, "forbidden");
  }
  const std::string action = base::FieldString(doc, "action");
  auto fn = StatusAction;
  std::function<std::string()> job = [fn, action, args] { return fn(action, args); };
  std::string err = co_await base::RunOn(base::BlockingPool(), std::move(job));
  co_return jsonReply(err.empty() ? 200 : 400, err);
}

}  // namespace zv::pluginbus
