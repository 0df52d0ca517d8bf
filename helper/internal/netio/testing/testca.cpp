#include "netio/testing/testca.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zv::netio::testing {

namespace {

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;
using certPtr = std::unique_ptr<X509, certFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

keyPtr newKey() {
  keyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "generate key");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

certPtr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, long serial,
                 std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  certPtr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), notBefore.count());
  X509_gmtime_adj(X509_getm_notAfter(c.get()), notAfter.count());
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

void sign(X509* c, EVP_PKEY* key) { check(X509_sign(c, key, EVP_sha256()) > 0, "sign"); }

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open cert file");
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "write cert");
}

template <typename T, typename F>
T withFile(const std::string& path, F read) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "open file");
  T v(read(f));
  std::fclose(f);
  check(v != nullptr, "read file");
  return v;
}

}  // namespace

TestCA::TestCA(std::string dir) : dir_(std::move(dir)) {
  caCert_ = dir_ + "/ca.pem";
  caKey_ = dir_ + "/ca.key";
  keyPtr key = newKey();
  certPtr ca = makeCert("zorvane test CA", key.get(), nullptr, 1, std::chrono::hours(-1),
                        std::chrono::hours(24 * 30));
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), key.get());
  writeCert(caCert_, ca.get());
  writeKey(caKey_, key.get());
}

CertFiles TestCA::Issue(const CertSpec& spec) const {
  static long serial = 100;
  keyPtr key = newKey();
  keyPtr caKey = withFile<keyPtr>(caKey_, [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); });
  certPtr ca = withFile<certPtr>(caCert_, [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); });
  const std::string cn = spec.DNSNames.empty() ? "test server" : spec.DNSNames.front();
  X509* issuer = spec.SelfSigned ? nullptr : ca.get();
  certPtr c = makeCert(cn, key.get(), issuer, ++serial, spec.NotBefore, spec.NotAfter);
  std::string san;
  for (const auto& d : spec.DNSNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.IPs) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509* extIssuer = spec.SelfSigned ? c.get() : ca.get();
  if (!san.empty()) addExt(c.get(), extIssuer, NID_subject_alt_name, san);
  addExt(c.get(), extIssuer, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), extIssuer, NID_ext_key_usage, "serverAuth");
  sign(c.get(), spec.SelfSigned ? key.get() : caKey.get());
  CertFiles out{dir_ + "/" + spec.Name + ".pem", dir_ + "/" + spec.Name + ".key"};
  writeCert(out.Cert, c.get());
  writeKey(out.Key, key.get());
  return out;
}

TrustedTestCA::TrustedTestCA(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  dir_ = tmpl;
  ca_ = std::make_unique<TestCA>(dir_);
  good_ = ca_->Issue({.Name = "good", .DNSNames = {"localhost"}, .IPs = {"127.0.0.1"}});
  ::setenv("SSL_CERT_FILE", ca_->CertFile().c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
}

TrustedTestCA::~TrustedTestCA() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace zv::netio::testing
