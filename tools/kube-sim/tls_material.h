#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "kube/core/result.h"

namespace kube::sim {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A throwaway CA and a serving certificate it signed, valid for 127.0.0.1 and localhost.
struct TlsMaterial {
  X509Ptr caCert;
  PKeyPtr caKey;
  X509Ptr serverCert;
  PKeyPtr serverKey;
  std::string caPem;
};

Result<TlsMaterial> GenerateTlsMaterial();

}  // namespace kube::sim
