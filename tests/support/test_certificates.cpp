/*
 * Builds a small certificate chain in memory with OpenSSL and hands it out as PEM text. The
 * Generated constructor makes the CA first, because the server certificate is signed with the CA's
 * key and copies its name and key identifier. It then encodes both certificates and the server
 * key, and writes the CA certificate to a temporary file for clients that want a path. A
 * function-local static holds the result, so the work happens on the first call and the file is
 * deleted at normal exit.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/temp_dir.h"

namespace support {
namespace {

// Prints OpenSSL's queued errors after the name of the step and aborts, so callers carry on
// without an error path.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed: ", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("EVP_EC_gen");
  return k;
}

// The context names both certificates because OpenSSL computes some values from them: "hash"
// digests the subject's public key, and "keyid:always" copies the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail("adding a certificate extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool ca) {
  Cert c(X509_new());
  if (!c) fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Fenla tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last, as the signature covers every field and extension set above.
  if (!X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("X509_sign");
  return c;
}

// `write` gets a memory BIO and returns nonzero on success. The BIO owns the bytes, so they are
// copied out before it is freed.
template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || !write(bio)) fail("PEM encoding");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

struct Generated {
  TestCertificates certs;
  Generated() {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Fenla Test CA", nullptr, nullptr, true);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    certs.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    certs.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    certs.server_key_pem = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });

    // The file outlives only a process killed before its exit: the next one removes it.
    remove_leftovers("fenla-test-ca");
    std::string path = std::filesystem::temp_directory_path() /
                       ("fenla-test-ca-" + std::to_string(::getpid()) + "-XXXXXX.pem");
    // The 4 is the length of ".pem", which mkstemps keeps while it replaces the X's in place;
    // afterwards `path` holds the real name.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0) fail("creating the CA file");
    const char* p = certs.ca_pem.data();
    size_t left = certs.ca_pem.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n <= 0) fail("writing the CA file");
      p += n;
      left -= static_cast<size_t>(n);
    }
    close(fd);
    certs.ca_file = path;
  }
  ~Generated() { std::remove(certs.ca_file.c_str()); }
};

}  // namespace

const TestCertificates& test_certificates() {
  // Initialisation of a local static runs once even when several threads call at the same time;
  // the others wait for it.
  static const Generated generated;
  return generated.certs;
}

}  // namespace support
