/*
 * Represents a failure as a chain of immutable shared nodes, so wrapping adds one node in front
 * and leaves the inner error, and other holders of it, unchanged.
 */
#include "base/error.h"

namespace zb {

Error makeError(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{"", std::move(message), nullptr}));
}

Error codedError(std::string code, Error err) {
  // A success has no node to wrap, so an empty message stands in for it; the result is still a
  // failure.
  if (err.ok()) err = makeError("");
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(code), "", err.node_}));
}

Error wrapError(std::string prefix, Error err) {
  // The new node makes node_ non-null, so even a success passed in comes back as a failure.
  return Error(std::make_shared<const Error::Node>(Error::Node{"", std::move(prefix), err.node_}));
}

std::string Error::text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->wrapped.get()) {
    if (!n->code.empty()) {
      out += n->code;
      out += ": ";
    } else {
      out += n->prefix;
    }
  }
  return out;
}

std::string Error::code() const {
  if (ok()) return "";
  for (const Node* n = node_.get(); n != nullptr; n = n->wrapped.get()) {
    if (!n->code.empty()) return n->code;
  }
  return "IO";
}

}  // namespace zb
