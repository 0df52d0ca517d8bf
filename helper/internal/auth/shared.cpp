/*
 * Publishes the signed-in account to a user.json file under the data root and decodes such text
 * back. Publishing credentials replaces the file, and publishing none removes it. Without a data
 * root the path is empty and publishing succeeds without doing anything.
 */
#include "auth/shared.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/jsondoc.h"
#include "lifecycle/paths.h"

namespace zv::auth {

namespace {

using base::JSONNode;

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sharedDir() {
  auto root = lifecycle::DataRoot();
  if (!root) return "";
  return *root + "/tolvern";
}

std::string sharedUserPath() {
  std::string dir = sharedDir();
  if (dir.empty()) return "";
  return dir + "/user.json";
}

std::string EncodeSharedUser(const Credentials& c) {
  base::PrettyJSON w;
  w.BeginObject();
  w.Field("errno", std::int64_t{0});
  w.Field("uid", c.User.ID);
  w.Field("email", c.User.Email);
  w.Field("name", c.User.DisplayName);
  w.Field("access_token", c.Token);
  w.EndObject();
  return w.Text();
}

// Keys not listed here, errno among them, are skipped, and absent ones leave their field as it
// was. A null document gives an empty record rather than an error.
base::Result<sharedUserIn> DecodeSharedUser(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  sharedUserIn in;
  if (doc->IsNull()) return in;
  if (doc->kind != JSONNode::Kind::Object) {
    return base::Fail(base::Errorf("user.json: cannot read {} as an object", base::KindName(doc->kind)));
  }
  for (const auto& [key, value] : doc->members) {
    base::Result<void> r;
    if (base::KeyEquals(key, "uid")) {
      // The uid may be a string or a number, so it goes through its JSON text: 10086 and "10086"
      // both give 10086.
      in.uid = scalarString(base::CompactJSON(value));
    } else if (base::KeyEquals(key, "email")) {
      r = base::DecodeString(value, in.email);
    } else if (base::KeyEquals(key, "name")) {
      r = base::DecodeString(value, in.name);
    } else if (base::KeyEquals(key, "access_token")) {
      r = base::DecodeString(value, in.accessToken);
    }
    // One unreadable field fails the whole decode, so callers never get a half-filled record.
    if (!r) return base::Fail(base::Wrapf(r.error(), "user.json field {}", key));
  }
  return in;
}

// Text that does not parse as JSON is returned trimmed, not reported.
std::string scalarString(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  if (t.empty() || t == "null") return "";
  auto node = base::ParseJSON(t);
  if (node && node->kind == JSONNode::Kind::String) return node->text;
  if (node && node->kind == JSONNode::Kind::Number) return node->text;
  return std::string(t);
}

base::Result<void> PublishShared(const std::optional<Credentials>& c) { return PublishSharedAt(sharedUserPath(), c); }

base::Result<void> PublishSharedAt(const std::string& path, const std::optional<Credentials>& c) {
  if (path.empty()) return {};
  if (!c) {
    // A file that is already gone counts as removed, so signing out twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Wrapf(base::Error::LastErrno(), "remove {}", path));
    }
    return {};
  }
  // A bare file name or one directly under the root has no directory to create.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = base::MakeDirs(path.substr(0, slash), 0700); !r) return r;
  }
  // The file holds the access token, so only its owner may read it.
  return base::WriteFileAtomic(path, EncodeSharedUser(*c), "user.json", 0600);
}

}  // namespace zv::auth
