// For tests: a GoogleTest suite whose servers use certificates from one
// trusted test CA, made before the suite's first test and removed after its
// last.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "netio/testing/testca.h"

namespace zv::netio::testing {

class TLSTestSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trust_ = new TrustedTestCA("zv-tls");
    dir_ = &trust_->Dir();
    ca_ = &trust_->CA();
    good_ = &trust_->Good();
  }
  static void TearDownTestSuite() {
    delete trust_;
    trust_ = nullptr;
  }

  static inline TrustedTestCA* trust_ = nullptr;
  static inline const std::string* dir_ = nullptr;
  static inline const TestCA* ca_ = nullptr;
  static inline const CertFiles* good_ = nullptr;
};

}  // namespace zv::netio::testing
