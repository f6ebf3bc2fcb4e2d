/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out with their keys as PEM text.
 * The TestCA constructor makes a key and a certificate that names itself as issuer, and keeps both
 * in State until the destructor frees them. Issue makes a new key and leaf certificate per call
 * and signs with the key in State. In both, names and extensions come first, then the signature,
 * then the PEM, because a signature covers only what is set when it is made.
 */
#include "tests/agent/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace orvanta::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key generation");
  return key;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets "hash" be computed from the subject's public key and "keyid:always" be copied
  // from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::State {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCA::TestCA(const std::string& common_name) : state_(new State) {
  state_->key = NewKey();
  state_->cert = NewCert(state_->key, common_name, 1);
  X509_set_issuer_name(state_->cert, X509_get_subject_name(state_->cert));
  AddExtension(state_->cert, state_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(state_->cert, state_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(state_->cert, state_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(state_->cert, state_->key, EVP_sha256()) > 0, "CA signature");
  ca_ = {CertToPEM(state_->cert), KeyPEM(state_->key)};
}

TestCA::~TestCA() {
  X509_free(state_->cert);
  EVP_PKEY_free(state_->key);
  delete state_;
}

KeyPair TestCA::Issue(const std::vector<std::string>& names) const {
  // Shared by every TestCA in the process: the first certificate issued gets 101, while a CA's own
  // is 1.
  static long serial = 100;
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "orvanta test server", ++serial);
  X509_set_issuer_name(cert, X509_get_subject_name(state_->cert));
  AddExtension(cert, state_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, state_->cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, state_->cert, NID_authority_key_identifier, "keyid:always");
  std::string alt;
  // Joins with commas, as the extension's syntax wants: DNS:a and DNS:b become "DNS:a,DNS:b".
  for (const std::string& n : names) alt += (alt.empty() ? "" : ",") + n;
  AddExtension(cert, state_->cert, NID_subject_alt_name, alt);
  Check(X509_sign(cert, state_->key, EVP_sha256()) > 0, "server signature");
  KeyPair out{CertToPEM(cert), KeyPEM(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace orvanta::testing
