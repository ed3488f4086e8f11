// OpenSSL loaded on first use (see base/lazy_link.h): libcrypto is large and costs start-up time
// in relocations, while the first window needs none of it (calls, digests of downloaded models,
// update signatures and TLS come later).
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_OPENSSL_FUNCTIONS(X, tag) \
  X(tag, crypto, BIO_ctrl) \
  X(tag, crypto, BIO_ctrl_pending) \
  X(tag, crypto, BIO_free) \
  X(tag, crypto, BIO_new) \
  X(tag, crypto, BIO_new_file) \
  X(tag, crypto, BIO_read) \
  X(tag, crypto, BIO_s_mem) \
  X(tag, crypto, BIO_write) \
  X(tag, crypto, BN_bin2bn) \
  X(tag, crypto, BN_free) \
  X(tag, crypto, BN_to_ASN1_INTEGER) \
  X(tag, crypto, CRYPTO_memcmp) \
  X(tag, crypto, ERR_clear_error) \
  X(tag, crypto, ERR_error_string_n) \
  X(tag, crypto, ERR_get_error) \
  X(tag, crypto, EVP_CIPHER_CTX_ctrl) \
  X(tag, crypto, EVP_CIPHER_CTX_free) \
  X(tag, crypto, EVP_CIPHER_CTX_new) \
  X(tag, crypto, EVP_DecodeBlock) \
  X(tag, crypto, EVP_DecryptFinal_ex) \
  X(tag, crypto, EVP_DecryptInit_ex) \
  X(tag, crypto, EVP_DecryptUpdate) \
  X(tag, crypto, EVP_DigestFinal_ex) \
  X(tag, crypto, EVP_DigestInit_ex) \
  X(tag, crypto, EVP_DigestUpdate) \
  X(tag, crypto, EVP_DigestVerify) \
  X(tag, crypto, EVP_DigestVerifyInit) \
  X(tag, crypto, EVP_EncodeBlock) \
  X(tag, crypto, EVP_EncryptFinal_ex) \
  X(tag, crypto, EVP_EncryptInit_ex) \
  X(tag, crypto, EVP_EncryptUpdate) \
  X(tag, crypto, EVP_KDF_CTX_free) \
  X(tag, crypto, EVP_KDF_CTX_new) \
  X(tag, crypto, EVP_KDF_derive) \
  X(tag, crypto, EVP_KDF_fetch) \
  X(tag, crypto, EVP_KDF_free) \
  X(tag, crypto, EVP_MAC_CTX_free) \
  X(tag, crypto, EVP_MAC_CTX_new) \
  X(tag, crypto, EVP_MAC_fetch) \
  X(tag, crypto, EVP_MAC_final) \
  X(tag, crypto, EVP_MAC_init) \
  X(tag, crypto, EVP_MAC_update) \
  X(tag, crypto, EVP_MD_CTX_free) \
  X(tag, crypto, EVP_MD_CTX_new) \
  X(tag, crypto, EVP_PKEY_Q_keygen) \
  X(tag, crypto, EVP_PKEY_free) \
  X(tag, crypto, EVP_PKEY_new_raw_public_key) \
  X(tag, crypto, EVP_aes_128_gcm) \
  X(tag, crypto, EVP_aes_256_gcm) \
  X(tag, crypto, EVP_sha256) \
  X(tag, crypto, HMAC) \
  X(tag, crypto, OPENSSL_cleanse) \
  X(tag, crypto, OSSL_PARAM_construct_end) \
  X(tag, crypto, OSSL_PARAM_construct_octet_string) \
  X(tag, crypto, OSSL_PARAM_construct_utf8_string) \
  X(tag, crypto, PEM_read_bio_X509) \
  X(tag, crypto, RAND_bytes) \
  X(tag, crypto, SHA256) \
  X(tag, crypto, X509_NAME_add_entry_by_txt) \
  X(tag, crypto, X509_STORE_CTX_get0_cert) \
  X(tag, crypto, X509_STORE_CTX_get_ex_data) \
  X(tag, crypto, X509_STORE_add_cert) \
  X(tag, crypto, X509_digest) \
  X(tag, crypto, X509_free) \
  X(tag, crypto, X509_get_serialNumber) \
  X(tag, crypto, X509_get_subject_name) \
  X(tag, crypto, X509_getm_notAfter) \
  X(tag, crypto, X509_getm_notBefore) \
  X(tag, crypto, X509_gmtime_adj) \
  X(tag, crypto, X509_new) \
  X(tag, crypto, X509_set_issuer_name) \
  X(tag, crypto, X509_set_pubkey) \
  X(tag, crypto, X509_set_version) \
  X(tag, crypto, X509_sign) \
  X(tag, ssl, DTLS_method) \
  X(tag, ssl, OPENSSL_init_ssl) \
  X(tag, ssl, SSL_CTX_ctrl) \
  X(tag, ssl, SSL_CTX_free) \
  X(tag, ssl, SSL_CTX_get_cert_store) \
  X(tag, ssl, SSL_CTX_new) \
  X(tag, ssl, SSL_CTX_set_tlsext_use_srtp) \
  X(tag, ssl, SSL_CTX_set_verify) \
  X(tag, ssl, SSL_CTX_use_PrivateKey) \
  X(tag, ssl, SSL_CTX_use_certificate) \
  X(tag, ssl, SSL_ctrl) \
  X(tag, ssl, SSL_do_handshake) \
  X(tag, ssl, SSL_export_keying_material) \
  X(tag, ssl, SSL_free) \
  X(tag, ssl, SSL_get1_peer_certificate) \
  X(tag, ssl, SSL_get_error) \
  X(tag, ssl, SSL_get_ex_data) \
  X(tag, ssl, SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(tag, ssl, SSL_get_selected_srtp_profile) \
  X(tag, ssl, SSL_new) \
  X(tag, ssl, SSL_read) \
  X(tag, ssl, SSL_set_accept_state) \
  X(tag, ssl, SSL_set_bio) \
  X(tag, ssl, SSL_set_connect_state) \
  X(tag, ssl, SSL_set_ex_data) \
  X(tag, ssl, SSL_set_options) \
  X(tag, ssl, SSL_shutdown) \
  X(tag, ssl, SSL_write)

namespace {

// The .so.3 suffix is part of the file name and stands for the binary interface of OpenSSL 3. The
// list above relies on it: EVP_MAC_fetch, EVP_KDF_fetch, EVP_PKEY_Q_keygen and
// SSL_get1_peer_certificate first appeared in that major version, so an older library would lack
// symbols named there.
constexpr const char* kSoname_ssl = "libssl.so.3";
// Both names must stay on the same major version. libssl is itself linked against libcrypto, and
// objects made by one library are handed to the other: an X509 from X509_new can go to
// SSL_CTX_use_certificate, and a BIO from BIO_new to SSL_set_bio. With mixed versions, two copies
// of libcrypto could be loaded and disagree on the layout of those objects.
constexpr const char* kSoname_crypto = "libcrypto.so.3";

}  // namespace

// Every row of the list becomes X(tag, library, function), so the middle column must name the
// library that exports the symbol. The prefix alone does not tell: OPENSSL_cleanse is in crypto,
// but OPENSSL_init_ssl is in ssl. Rows need exported functions, not header macros;
// SSL_CTX_set_min_proto_version, for example, expands to a call of SSL_CTX_ctrl, and it is the
// latter that belongs in the list. The library column uses the same words, ssl and crypto, that
// end the two kSoname_ constants, so keep them in step when renaming either.
FENLA_LAZY_LIBRARY(openssl, FENLA_OPENSSL_FUNCTIONS, "OpenSSL")
