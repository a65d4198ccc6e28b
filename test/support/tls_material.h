/*
 * Makes short-lived certificates and keys in memory with OpenSSL, so tests can run TLS without
 * files on disk. MakeIdentity generates a key, fills in a certificate, signs it with the issuer's
 * key or its own, and stores PEM copies through ToPem. TlsMaterial calls it for a CA first and
 * then for a server and a client that this CA signs.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace kube::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A throwaway certificate and its key, also in PEM.
struct TlsIdentity {
  KeyPtr key;
  CertPtr cert;
  std::string cert_pem;
  std::string key_pem;
};

inline std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

inline std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no password the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so ext is still owned here and must be freed; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for common_name signed by issuer (self-signed when issuer is null). sans
// is an OpenSSL subjectAltName list such as "DNS:localhost,IP:127.0.0.1".
inline TlsIdentity MakeIdentity(const std::string& common_name, const TlsIdentity* issuer, bool is_ca,
                                const std::string& sans = "") {
  TlsIdentity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be set before the issuer
  // name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  AddExtension(cert, issuer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!sans.empty()) AddExtension(cert, issuer_cert, NID_subject_alt_name, sans.c_str());
  // The signature covers the fields and extensions set above; changing one after this line would
  // invalidate it.
  X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  id.cert_pem = ToPem(cert);
  id.key_pem = ToPem(id.key.get());
  return id;
}

// A CA, a server certificate for localhost and 127.0.0.1, and a client certificate.
struct TlsMaterial {
  // Members are initialised in declaration order, so ca must stay first: the other two sign with
  // its key.
  TlsIdentity ca = MakeIdentity("test-ca", nullptr, true);
  TlsIdentity server = MakeIdentity("localhost", &ca, false, "DNS:localhost,DNS:api.test,IP:127.0.0.1");
  TlsIdentity client = MakeIdentity("test-client", &ca, false);
};

}  // namespace kube::testing
