// For tests: a certificate authority made on the spot, and server
// certificates it issues (or that sign themselves), written as PEM files.
// The client under test trusts the CA through SSL_CERT_FILE, exactly as it
// would trust the system's store.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zv::netio::testing {

struct CertFiles {
  std::string Cert;  // PEM certificate chain path
  std::string Key;   // PEM private key path
};

struct CertSpec {
  std::string Name;                  // file name stem inside the CA's folder
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPs;
  // Validity relative to now; an end in the past makes an expired one.
  std::chrono::seconds NotBefore = std::chrono::hours(-1);
  std::chrono::seconds NotAfter = std::chrono::hours(24);
  bool SelfSigned = false;
};

class TestCA {
 public:
  // Makes the CA's key and certificate in `dir`. Aborts the test on failure.
  explicit TestCA(std::string dir);

  // The CA certificate's PEM file, for SSL_CERT_FILE.
  const std::string& CertFile() const { return caCert_; }

  CertFiles Issue(const CertSpec& spec) const;

 private:
  std::string dir_;
  std::string caCert_;
  std::string caKey_;
};

// A test CA in a fresh temporary folder that this process trusts alone
// (SSL_CERT_FILE and SSL_CERT_DIR point at it, so no system certificate can
// make a case pass), with a "good" certificate for localhost and 127.0.0.1.
// The folder goes with it. Make one per test suite.
class TrustedTestCA {
 public:
  explicit TrustedTestCA(const std::string& prefix);
  ~TrustedTestCA();
  TrustedTestCA(const TrustedTestCA&) = delete;
  TrustedTestCA& operator=(const TrustedTestCA&) = delete;

  const std::string& Dir() const { return dir_; }
  const TestCA& CA() const { return *ca_; }
  const CertFiles& Good() const { return good_; }

 private:
  std::string dir_;
  std::unique_ptr<TestCA> ca_;
  CertFiles good_;
};

}  // namespace zv::netio::testing
