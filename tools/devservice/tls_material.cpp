/*
 * Supplies the PEM texts of a CA certificate, a server certificate and the server's key, either
 * newly generated or read from a directory. Generation makes the CA first, signed with its own
 * key, and then a server certificate signed by it. The CA's private key is not returned, so
 * nothing more can be issued from that CA afterwards. Failures in either path surface as
 * std::runtime_error, and smart pointers release the OpenSSL objects on the way out.
 */
#include "devservice/tls_material.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brisel::devservice {

namespace {

// The free function is part of the type, so the unique_ptr stores no extra pointer. Its return
// value, as with BIO_free, is dropped.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Throws, so a raw OpenSSL object must be freed before its result is checked; the callers keep the
// result in a bool for that.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS material: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives OpenSSL the two certificates from which "hash" and "keyid" derive their values: the
  // subject's public key and the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension is freed here on success and on failure alike.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "add extension");
}

// A null issuer makes a self-signed CA, any other a server certificate. The public key must be set
// before the extensions, which hash it, and signing comes last because the signature covers all
// the rest.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& names) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit, so 0xFF becomes 0x7F: the number stays positive and fits in 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr, "serial");
  const bool serial_set = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  check(serial_set, "serial");
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 604,800 seconds
  // (seven days) from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) == 1,
        "subject");
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Needs the subject set above: a self-signed certificate copies its own name.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    // Works because the CA branch gave the issuer a subject key identifier.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // X509_sign returns the signature's size, or zero on failure, hence the comparison with 0.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length while the
  // BIO lives.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return drain(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return drain(bio.get());
}

}  // namespace

TlsMaterial make_tls_material(const std::string& names) {
  const Key ca_key = make_key();
  const Cert ca = make_certificate(ca_key.get(), "Brisel local test CA", nullptr, nullptr, {});
  const Key server_key = make_key();
  const Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), names);
  return TlsMaterial{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

TlsMaterial read_tls_material(const std::filesystem::path& dir) {
  const auto read = [&dir](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Tested after reading, so a missing file and an empty one both fail, with the path in the
    // message.
    if (!in || text.str().empty()) throw std::runtime_error("TLS material: cannot read " + (dir / name).string());
    return text.str();
  };
  return TlsMaterial{read("ca.pem"), read("server.pem"), read("server.key")};
}

}  // namespace brisel::devservice
