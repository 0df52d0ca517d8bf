/*
 * Builds client TLS contexts that refuse unverified peers, and ties each connection to the host it
 * dialled. The context carries the trust store, while the name or address check goes on the single
 * SSL object and must be there before its handshake. The failure text is read from that object
 * afterwards.
 */
#include "netio/tlsclient.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace asio = boost::asio;

namespace zv::netio {

namespace {

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> NewClientTLSContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    return base::Fail(base::Wrapf(base::Error::FromCode(static_cast<std::error_code>(ec)),
                                  "tls: load trusted certificates"));
  }
  // OpenSSL clients do not verify the peer by default.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

base::Result<void> SetUpClientVerification(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for "*.example.com" still matches; one for "w*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIPLiteral(host)) {
    // No SNI for addresses: the name extension carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return base::Fail(base::Errorf("tls: cannot verify address {}", host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return base::Fail(base::Errorf("tls: cannot verify host name {:?}", host));
  }
  return {};
}

std::string VerifyFailure(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  // Also the result when the handshake failed before a certificate was checked, hence the empty
  // string.
  if (verify == X509_V_OK) return "";
  return X509_verify_cert_error_string(verify);
}

}  // namespace zv::netio
