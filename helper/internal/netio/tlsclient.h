// The TLS client side every outgoing https and wss connection shares:
// OpenSSL's default verify paths (so SSL_CERT_FILE and SSL_CERT_DIR apply),
// the peer's chain always verified, SNI for host names, and the peer's name
// (or address) checked against the host that was dialled. There is no way to
// turn verification off.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
}

namespace zv::netio {

// A client context with peer verification on and the default trust store
// loaded. Error: "tls: load trusted certificates: <cause>".
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewClientTLSContext();

// Sets SNI (host names only) and the name or address check on one
// connection before its handshake.
base::Result<void> SetUpClientVerification(SSL* ssl, const std::string& host);

// Why a failed handshake failed when the certificate check refused the
// peer ("certificate has expired"); "" otherwise.
std::string VerifyFailure(SSL* ssl);

}  // namespace zv::netio
