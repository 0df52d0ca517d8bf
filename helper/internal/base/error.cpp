/*
 * Builds errors as chains of immutable nodes: the full text is written once, at creation, and
 * wrapping links to the cause's node, where codes and identity are later looked up.
 */
#include "base/error.h"

namespace zv::base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}, nullptr})) {}

// Same construction as a plain error; what makes it comparable is keeping the value, since copies
// share its node.
Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::FromCode(std::error_code code) {
  return Error(std::make_shared<const Node>(Node{code.message(), code, nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, cause.node_}));
}

Error Error::Annotate(const Error& cause, std::string_view detail) {
  std::string text;
  text.reserve(cause.Text().size() + 2 + detail.size());
  text.append(cause.Text()).append(": ").append(detail);
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, cause.node_}));
}

std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    // The outermost code wins; wrapping nodes carry none, so the walk passes them.
    if (n->code) return n->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace zv::base
