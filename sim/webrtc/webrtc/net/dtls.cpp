/*
 * Runs DTLS over two OpenSSL memory buffers: a datagram is checked record by record and written to
 * `in`, and Flush hands what OpenSSL left in `out` to the send callback. A session is connected
 * only when the handshake has ended and the peer's certificate matches the remote fingerprint, and
 * these two may come in either order. The SRTP keys are exported before that state is announced,
 * so a listener can read them at once. Retransmission timers are not cancelled; a counter and a
 * weak pointer turn stale ones into no-ops.
 */
#include "webrtc/net/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace webrtc::net {

namespace {

// Room under the path MTU for the UDP and IP headers; SCTP keeps its packets below it.
constexpr long kMtu = 1400;
// The exporter label that DTLS-SRTP (RFC 5764) fixes; both ends must use the same bytes or their
// keys differ.
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr char kWrongCertificate[] = "the peer's certificate does not match its fingerprint";

// Lets a fingerprint written in lower-case hex match FingerprintOf, which prints upper case:
// "ab:0c" becomes "AB:0C". The unsigned char parameter matters, since toupper is undefined for
// negative values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// Takes the oldest error of this thread's OpenSSL queue and clears the rest. Leftovers must not
// stay, because SSL_get_error looks at the same queue and would report a later harmless result as
// a failure. With an empty queue the text is just `what`.
std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256] = {};
  if (e) ERR_error_string_n(e, text, sizeof(text));
  return std::string(what) + (e ? std::string(": ") + text : std::string());
}

// Whether the datagram is a run of DTLS 1.x records that tile it exactly, with application data
// only in the epoch the handshake made (1: there is no renegotiation). OpenSSL would drop the
// others quietly; here they are counted.
bool records_in_place(std::span<const std::uint8_t> p, bool handshake_done) {
  std::size_t at = 0;
  while (at < p.size()) {
    // A DTLS record header is 13 bytes: type, version (2), epoch (2), sequence number (6) and
    // length (2). The subtraction cannot wrap, as the loop holds `at` below the size.
    if (p.size() - at < 13) return false;
    std::uint8_t type = p[at];
    // Types 20 to 23 are change cipher spec, alert, handshake and application data; 0xfe is the
    // major version byte of DTLS 1.x.
    if (type < 20 || type > 23 || p[at + 1] != 0xfe) return false;
    unsigned epoch = unsigned(p[at + 3] << 8) | p[at + 4];
    std::size_t length = std::size_t(p[at + 11] << 8) | p[at + 12];
    if (type == 23 && (!handshake_done || epoch != 1)) return false;
    // A length that runs past the end is caught by the final comparison: in a 20-byte datagram a
    // record claiming 10 bytes moves `at` to 23, which is not 20.
    at += 13 + length;
  }
  return at == p.size();
}

}  // namespace

// --- certificate --------------------------------------------------------------------------------

Certificate::Certificate(X509* x509, EVP_PKEY* key)
    : x509_(x509), key_(key), fingerprint_(FingerprintOf(x509)) {}

// The certificate owns both handles, so the raw pointers from x509() and key() are good only while
// it lives.
Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

std::string Certificate::FingerprintOf(X509* x509) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x509, EVP_sha256(), md, &n);
  std::string out;
  char byte[4];
  for (unsigned int i = 0; i < n; ++i) {
    // Four bytes hold the longest piece, a colon, two digits and the terminator. The 32 bytes of
    // SHA-256 give 95 characters: 64 digits and 31 colons.
    std::snprintf(byte, sizeof(byte), i ? ":%02X" : "%02X", md[i]);
    out += byte;
  }
  return out;
}

// Builds the key and a certificate signed with that same key. Until the Certificate object exists
// nothing else owns the two handles, so the signing failure path frees them by hand.
base::Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::Error(openssl_error("ECDSA key"));
  X509* x509 = X509_new();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the serial within 8 bytes as a signed DER integer: a first byte of
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x509));
  BN_free(bn);
  // X.509 versions are stored from zero, so 2 means version 3.
  X509_set_version(x509, 2);
  // Valid from a day ago, which leaves room for a peer whose clock runs behind, until 30 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x509), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 86400);
  // The certificate takes its own reference to the key, so `key` must still be released
  // separately.
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  // Signing comes last because the signature covers every field set above. The call returns the
  // signature's size, or 0 on failure.
  if (X509_sign(x509, key, EVP_sha256()) <= 0) {
    X509_free(x509);
    EVP_PKEY_free(key);
    return base::Error(openssl_error("self-signed certificate"));
  }
  return std::shared_ptr<const Certificate>(new Certificate(x509, key));
}

// --- session ------------------------------------------------------------------------------------

const char* ToString(DtlsState state) {
  switch (state) {
    case DtlsState::kNew: return "new";
    case DtlsState::kConnecting: return "connecting";
    case DtlsState::kConnected: return "connected";
    case DtlsState::kFailed: return "failed";
    case DtlsState::kClosed: return "closed";
  }
  return "?";
}

// All the state of a session, kept at a stable heap address because OpenSSL's app data and the
// timer tasks hold raw pointers to it.
struct DtlsSession::Impl {
  DtlsSession* owner = nullptr;
  TaskQueue* queue = nullptr;
  std::shared_ptr<const Certificate> certificate;
  Send send;
  DtlsRole role = DtlsRole::kClient;
  DtlsState state = DtlsState::kNew;
  std::string failure;
  SrtpKeys keys;
  DtlsStats stats;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  std::string remote_fingerprint;
  std::string peer_fingerprint;  // of the certificate the peer showed
  bool wrong_certificate = false;  // refused during the handshake
  bool handshake_done = false;
  // Number of the timer that still counts; raising it makes those queued earlier do nothing.
  std::uint64_t timer = 0;
  // Reused by each Flush, so the span given to `send` is good only during the call.
  std::vector<std::uint8_t> outgoing;
  std::vector<std::uint8_t> incoming = std::vector<std::uint8_t>(65536);
  // Timer tasks hold a weak pointer to this; once it has expired they must not touch `this`.
  std::shared_ptr<char> alive = std::make_shared<char>();

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // The state is stored before the callback runs, so a listener that asks state() sees the new
  // one. Setting the same state again is not reported.
  void SetState(DtlsState s) {
    if (state == s) return;
    state = s;
    if (owner->on_state) owner->on_state(s);
  }

  // The first reason is kept and later ones are ignored. It is stored before the state changes, so
  // on_state can already read failure().
  void Fail(std::string why) {
    if (state == DtlsState::kFailed) return;
    failure = std::move(why);
    ++timer;  // no more retransmissions
    SetState(DtlsState::kFailed);
  }

  // Sends everything OpenSSL has written since the last flush as one datagram; several records may
  // travel in it. With nothing pending, nothing is sent.
  void Flush() {
    std::size_t n = BIO_ctrl_pending(out);
    if (n == 0) return;
    outgoing.resize(n);
    int got = BIO_read(out, outgoing.data(), int(n));
    if (got > 0) send(std::span<const std::uint8_t>(outgoing.data(), std::size_t(got)));
  }

  // Asks OpenSSL when its current flight is due for retransmission and posts a task for that
  // moment. Each call takes a new number, so only the latest task acts. No task is posted when
  // OpenSSL has no timer running.
  void ArmTimer() {
    timeval tv{};
    if (!DTLSv1_get_timeout(ssl, &tv)) return;
    std::uint64_t id = ++timer;
    std::weak_ptr<char> weak = alive;
    queue->PostDelayed(
        [this, weak, id] {
          if (!weak.lock() || id != timer || handshake_done) return;
          // A negative result means that OpenSSL gave up or failed. Otherwise what it wrote is
          // flushed and the next timeout is read afresh, as OpenSSL lengthens it after each
          // retransmission.
          if (DTLSv1_handle_timeout(ssl) < 0) return Fail(openssl_error("DTLS retransmission"));
          Flush();
          ArmTimer();
        },
        std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  }

  // Advances the handshake as far as the input allows; called at the client's start and for each
  // packet until it is done.
  void Handshake() {
    int r = SSL_do_handshake(ssl);
    // Flushed before the result is looked at, since a failed step may have written an alert that
    // the peer should get.
    Flush();
    if (r == 1) {
      handshake_done = true;
      ++timer;
      X509* peer = SSL_get1_peer_certificate(ssl);
      if (!peer) return Fail("the peer showed no certificate");
      peer_fingerprint = Certificate::FingerprintOf(peer);
      X509_free(peer);
      // Keys come before Verify, which may announce kConnected. If no fingerprint is known yet,
      // Verify returns at once and the session stays kConnecting until SetRemoteFingerprint calls
      // it again.
      if (!ExportKeys()) return;
      Verify();
      return;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ArmTimer();
    // Tested before the general case so that the failure names the certificate rather than
    // OpenSSL's generic verification error.
    if (wrong_certificate) {
      ERR_clear_error();
      return Fail(kWrongCertificate);
    }
    Fail(openssl_error("DTLS handshake"));
  }

  // OpenSSL's check of the peer's certificate, during the handshake: one that does not match
  // the description's fingerprint is refused with an alert before our Finished goes out, so the
  // peer never completes a handshake with us. Unknown yet, it is checked once it is told.
  static int CheckCertificate(int, X509_STORE_CTX* store) {
    // OpenSSL passes only its store context; the SSL is found through the store's ex data and the
    // Impl through the app data that Create set.
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* d = ssl ? static_cast<Impl*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!d || !cert) return 0;
    // Accepting here is provisional: Verify compares again after the handshake and holds back
    // kConnected until a fingerprint is known.
    if (d->remote_fingerprint.empty()) return 1;
    if (upper(d->remote_fingerprint) == Certificate::FingerprintOf(cert)) return 1;
    d->wrong_certificate = true;
    return 0;
  }

  // Connected once the handshake ended and the peer's certificate matches its description.
  void Verify() {
    // Both Handshake and SetRemoteFingerprint call this, and the later of the two gets past the
    // test.
    if (!handshake_done || state != DtlsState::kConnecting || remote_fingerprint.empty()) return;
    if (upper(remote_fingerprint) != peer_fingerprint) {
      SSL_shutdown(ssl);
      Flush();
      return Fail(kWrongCertificate);
    }
    SetState(DtlsState::kConnected);
  }

  // Derives both directions' SRTP keys from the finished handshake. On failure the session has
  // already been failed, and the caller only has to stop.
  bool ExportKeys() {
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    if (!profile) {
      Fail("no SRTP profile was agreed");
      return false;
    }
    // Sizes for the AES-CM profile; GCM has the same key length but a 12-byte salt.
    std::size_t key = 16, salt = 14;
    if (profile->id == SRTP_AEAD_AES_128_GCM) {
      keys.profile = SrtpProfile::kAeadAes128Gcm;
      salt = 12;
    } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
      keys.profile = SrtpProfile::kAes128CmSha1_80;
    } else {
      Fail("an SRTP profile that was not offered");
      return false;
    }
    // Holds client key, server key, client salt and server salt in that order: 60 bytes for
    // AES-CM, 56 for GCM.
    std::vector<std::uint8_t> material(2 * (key + salt));
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel,
                                   sizeof(kExporterLabel) - 1, nullptr, 0, 0) != 1) {
      Fail(openssl_error("SRTP key export"));
      return false;
    }
    auto part = [&](std::size_t key_at, std::size_t salt_at) {
      std::vector<std::uint8_t> v(material.begin() + std::ptrdiff_t(key_at),
                                  material.begin() + std::ptrdiff_t(key_at + key));
      v.insert(v.end(), material.begin() + std::ptrdiff_t(salt_at),
               material.begin() + std::ptrdiff_t(salt_at + salt));
      return v;
    };
    // With AES-CM the client's part is bytes 0-15 and 32-45, the server's 16-31 and 46-59.
    auto client = part(0, 2 * key), server = part(key, 2 * key + salt);
    // Each side sends with the keys of its own role, so one end's `send` equals the other's
    // `receive`.
    keys.send = role == DtlsRole::kClient ? client : server;
    keys.receive = role == DtlsRole::kClient ? server : client;
    OPENSSL_cleanse(material.data(), material.size());
    return true;
  }

  // Loops because one datagram can carry several records; it ends when OpenSSL wants more input,
  // the peer closed, or a record failed.
  void Read() {
    for (;;) {
      int n = SSL_read(ssl, incoming.data(), int(incoming.size()));
      if (n > 0) {
        ++stats.data_received;
        // Data that arrives before the fingerprint is verified is counted but not delivered.
        if (state == DtlsState::kConnected && owner->on_data)
          owner->on_data(std::span<const std::uint8_t>(incoming.data(), std::size_t(n)));
        continue;
      }
      int e = SSL_get_error(ssl, n);
      Flush();
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      if (e == SSL_ERROR_ZERO_RETURN) {
        SetState(DtlsState::kClosed);
        break;
      }
      ERR_clear_error();
      // A bad record is only counted, and the session goes on.
      ++stats.records_rejected;
      break;
    }
  }
};

DtlsSession::DtlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
}

DtlsSession::~DtlsSession() = default;

base::Result<std::unique_ptr<DtlsSession>> DtlsSession::Create(
    TaskQueue* queue, std::shared_ptr<const Certificate> certificate, DtlsRole role, Send send,
    bool gcm) {
  auto impl = std::make_unique<Impl>();
  impl->queue = queue;
  impl->certificate = std::move(certificate);
  impl->send = std::move(send);
  impl->role = role;
  impl->ctx = SSL_CTX_new(DTLS_method());
  if (!impl->ctx) return base::Error(openssl_error("DTLS context"));
  SSL_CTX_set_min_proto_version(impl->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(impl->ctx, impl->certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(impl->ctx, impl->certificate->key()) != 1) {
    return base::Error(openssl_error("DTLS certificate"));
  }
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  const char* profiles = gcm ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80"
                             : "SRTP_AES128_CM_SHA1_80";
  if (SSL_CTX_set_tlsext_use_srtp(impl->ctx, profiles) != 0)
    return base::Error(openssl_error("DTLS use_srtp"));
  // Self-signed certificates: the chain proves nothing; the fingerprint from the peer's
  // description is what is checked.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     &Impl::CheckCertificate);
  impl->ssl = SSL_new(impl->ctx);
  SSL_set_app_data(impl->ssl, impl.get());
  impl->in = BIO_new(BIO_s_mem());
  impl->out = BIO_new(BIO_s_mem());
  // An empty memory buffer must read as "try again" and not as end of file, or OpenSSL would take
  // a pause between packets for a closed connection.
  BIO_set_mem_eof_return(impl->in, -1);
  BIO_set_mem_eof_return(impl->out, -1);
  // Ownership of both buffers passes to `ssl` here.
  SSL_set_bio(impl->ssl, impl->in, impl->out);
  // A memory buffer has no path to ask for an MTU, so the fixed value below is used.
  SSL_set_options(impl->ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(impl->ssl, kMtu);
  if (role == DtlsRole::kClient) {
    SSL_set_connect_state(impl->ssl);
  } else {
    SSL_set_accept_state(impl->ssl);
  }
  return std::unique_ptr<DtlsSession>(new DtlsSession(std::move(impl)));
}

void DtlsSession::SetRemoteFingerprint(const std::string& fingerprint) {
  impl_->remote_fingerprint = fingerprint;
  impl_->Verify();
}

void DtlsSession::Start() {
  if (impl_->state != DtlsState::kNew) return;
  impl_->SetState(DtlsState::kConnecting);
  if (impl_->role == DtlsRole::kClient) impl_->Handshake();
}

void DtlsSession::OnPacket(std::span<const std::uint8_t> packet) {
  auto& d = *impl_;
  if (d.state == DtlsState::kFailed || d.state == DtlsState::kClosed || packet.empty()) return;
  if (!records_in_place(packet, d.handshake_done)) {
    ++d.stats.records_rejected;
    return;
  }
  // A packet may come before Start; starting first puts the session in kConnecting, without which
  // Verify would never let it connect.
  if (d.state == DtlsState::kNew) Start();
  BIO_write(d.in, packet.data(), int(packet.size()));
  if (!d.handshake_done) {
    d.Handshake();
  } else {
    d.Read();
  }
  // What OpenSSL left unread is no record it wanted: drop it, so it cannot spoil the next.
  if (BIO_ctrl_pending(d.in) > 0) {
    (void)BIO_reset(d.in);
    ++d.stats.records_rejected;
  }
}

bool DtlsSession::SendData(std::span<const std::uint8_t> data) {
  auto& d = *impl_;
  if (d.state != DtlsState::kConnected || data.empty()) return false;
  int n = SSL_write(d.ssl, data.data(), int(data.size()));
  d.Flush();
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  ++d.stats.data_sent;
  return true;
}

void DtlsSession::Close() {
  auto& d = *impl_;
  if (d.state == DtlsState::kClosed) return;
  // close_notify belongs to a finished handshake; before that the session just closes in silence.
  if (d.handshake_done) {
    SSL_shutdown(d.ssl);
    d.Flush();
  }
  ++d.timer;
  d.SetState(DtlsState::kClosed);
}

DtlsRole DtlsSession::role() const { return impl_->role; }
DtlsState DtlsSession::state() const { return impl_->state; }
const std::string& DtlsSession::failure() const { return impl_->failure; }
const SrtpKeys& DtlsSession::keys() const { return impl_->keys; }
const DtlsStats& DtlsSession::stats() const { return impl_->stats; }

}  // namespace webrtc::net
