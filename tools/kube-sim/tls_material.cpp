/*
 * Builds, in memory, a self-signed certificate authority and a localhost server certificate signed
 * by it. The authority comes first, because the server certificate copies its issuer name and is
 * signed with its key. Both pass through newCert, which fills in the fields, adds extensions
 * through addExt and signs.
 */
#include "tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace kube::sim {

namespace {

// Takes the oldest entry off the thread's OpenSSL error queue, so the text names the earliest
// failure still queued.
Error sslError(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(what + ": " + buf);
}

Result<PKeyPtr> newKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(sslError("generate key"));
  return key;
}

// The context carries both certificates because "hash" is computed from the subject's key and
// "keyid" is read from the issuer.
Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(sslError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(sslError("add certificate extension"));
  return {};
}

Result<X509Ptr> newCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(sslError("new certificate"));
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; a first byte of 0xff would need a zero
  // byte before it, making 17.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer means self-signed. The subject must already be filled in, since it is then
  // copied as the issuer name.
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE"));
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"));
    // The server certificate's "keyid:always" copies this identifier, so issuing fails if the CA
    // lacks it.
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_subject_key_identifier, "hash"));
  } else {
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE"));
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth"));
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
    KUBE_TRY_VOID(addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always"));
  }
  // The signature covers every field above, so nothing may change after it.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return Fail(sslError("sign certificate"));
  return cert;
}

}  // namespace

Result<TlsMaterial> GenerateTlsMaterial() {
  TlsMaterial m;
  m.caKey = KUBE_TRY(newKey());
  m.caCert = KUBE_TRY(newCert("kube-sim-ca", m.caKey.get(), nullptr, m.caKey.get(), true));
  m.serverKey = KUBE_TRY(newKey());
  m.serverCert = KUBE_TRY(newCert("kube-sim", m.serverKey.get(), m.caCert.get(), m.caKey.get(), false));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, m.caCert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so it is copied before the BIO is freed.
  m.caPem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return m;
}

}  // namespace kube::sim
