// TLS for both transports: the server's credentials and priorities, ALPN,
// client certificates, early data and its anti-replay record, the
// client's verification (CA or pinned keys).
#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/transport/internal.h"

namespace transport {

TlsConfig::~TlsConfig() {
  if (tcp_prio) gnutls_priority_deinit(tcp_prio);
  if (quic_prio) gnutls_priority_deinit(quic_prio);
  if (cred) gnutls_certificate_free_credentials(cred);
  if (ticket_key.data) {
    gnutls_memset(ticket_key.data, 0, ticket_key.size);
    gnutls_free(ticket_key.data);
  }
}

// Compatibility mode would add a fake ChangeCipherSpec that QUIC forbids.
#define QUIC_TLS "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"
// Our clients put X25519 first, a fraction of the cost of a P-256
// exchange; servers follow the client's order of groups.
#define CLIENT_GROUPS ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1"
namespace {
constexpr const char* kQuicPrio = QUIC_TLS;
// TLS 1.2 only with forward secrecy and AEAD: no static RSA key exchange,
// and with AEAD as the one MAC no CBC suite (nor its SHA-1 MAC) remains.
constexpr const char* kTcpPrio =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-AES-256-CBC:-AES-128-CBC:-MAC-ALL:+AEAD";
}  // namespace
const char* const kTcpClientPrio = "NORMAL" CLIENT_GROUPS;
const char* const kQuicClientPrio = QUIC_TLS CLIENT_GROUPS;
#undef CLIENT_GROUPS
#undef QUIC_TLS

namespace {

// Loads a PEM chain and its key into cred. Each file is read and parsed on
// its own so that an error names the one that failed; gnutls' combined
// loader cannot tell which it was.
base::Status loadKeyPair(gnutls_certificate_credentials_t cred, const std::string& cert,
                         const std::string& key) {
  gnutls_datum_t certPem{}, keyPem{};
  auto freePem = [&] {
    gnutls_free(certPem.data);
    if (keyPem.data) gnutls_memset(keyPem.data, 0, keyPem.size);
    gnutls_free(keyPem.data);
  };
  auto loadErr = [](int e, int rv) { return e ? std::strerror(e) : gnutls_strerror(rv); };
  int rv;
  errno = 0;
  if ((rv = gnutls_load_file(cert.c_str(), &certPem)) < 0)
    return base::Fail(fmt::format("certificate {}: {}", cert, loadErr(errno, rv)));
  errno = 0;
  if ((rv = gnutls_load_file(key.c_str(), &keyPem)) < 0) {
    std::string why = loadErr(errno, rv);
    freePem();
    return base::Fail(fmt::format("key {}: {}", key, why));
  }
  rv = gnutls_certificate_set_x509_key_mem2(cred, &certPem, &keyPem, GNUTLS_X509_FMT_PEM,
                                            nullptr, 0);
  if (rv < 0) {
    std::string which;
    gnutls_x509_crt_t* crts = nullptr;
    unsigned n = 0;
    gnutls_x509_privkey_t pk = nullptr;
    if (gnutls_x509_crt_list_import2(&crts, &n, &certPem, GNUTLS_X509_FMT_PEM, 0) < 0)
      which = "certificate " + cert;
    else if (gnutls_x509_privkey_init(&pk) < 0 ||
             gnutls_x509_privkey_import2(pk, &keyPem, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0)
      which = "key " + key;
    else
      which = fmt::format("certificate {} with key {}", cert, key);
    for (unsigned i = 0; i < n; i++) gnutls_x509_crt_deinit(crts[i]);
    gnutls_free(crts);
    if (pk) gnutls_x509_privkey_deinit(pk);
    freePem();
    return base::Fail(fmt::format("{}: {}", which, gnutls_strerror(rv)));
  }
  freePem();
  return {};
}

}  // namespace

base::Result<std::shared_ptr<TlsConfig>> LoadTlsConfig(const std::string& cert,
                                                        const std::string& key,
                                                        const std::string& clientCA) {
  auto cfg = std::make_shared<TlsConfig>();
  int rv = gnutls_certificate_allocate_credentials(&cfg->cred);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  if (auto st = loadKeyPair(cfg->cred, cert, key); !st) return base::Fail(st.error());
  if (!clientCA.empty()) {
    // Trusted for client certificates only: the server verifies no other peer.
    gnutls_datum_t pem{};
    errno = 0;
    if ((rv = gnutls_load_file(clientCA.c_str(), &pem)) < 0)
      return base::Fail(fmt::format("client ca {}: {}", clientCA,
                                    errno ? std::strerror(errno) : gnutls_strerror(rv)));
    rv = gnutls_certificate_set_x509_trust_mem(cfg->cred, &pem, GNUTLS_X509_FMT_PEM);
    gnutls_free(pem.data);
    if (rv <= 0)
      return base::Fail(fmt::format("client ca {}: {}", clientCA,
                                    rv == 0 ? "no certificates" : gnutls_strerror(rv)));
    cfg->client_auth = true;
  }
  if ((rv = gnutls_priority_init(&cfg->tcp_prio, kTcpPrio, nullptr)) < 0 ||
      (rv = gnutls_priority_init(&cfg->quic_prio, kQuicPrio, nullptr)) < 0)
    return base::Fail(gnutls_strerror(rv));
  if ((rv = gnutls_session_ticket_key_generate(&cfg->ticket_key)) < 0)
    return base::Fail(gnutls_strerror(rv));
  return cfg;
}

void SetAlpn(gnutls_session_t s) {
  gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)),
                   unsigned(std::strlen(kALPN))};
  gnutls_alpn_set_protocols(s, &p, 1, GNUTLS_ALPN_MANDATORY);
}

bool AlpnIsOurs(gnutls_session_t s) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(p.data), p.size) == kALPN;
}

void SetClientAuth(gnutls_session_t s, const TlsConfig& tls) {
  if (!tls.client_auth) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
    return;
  }
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // The CA's name is not advertised: a client then presents whatever it
  // holds, so a wrong certificate is logged as such, not as a missing one,
  // and strangers do not learn whose clients get in.
  gnutls_certificate_send_x509_rdn_sequence(s, 1);
  // Checked against the client CA as the certificate arrives; one whose
  // extended key usage leaves out client authentication is refused too.
  static gnutls_typed_vdata_st purpose{
      GNUTLS_DT_KEY_PURPOSE_OID,
      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0};
  gnutls_session_set_verify_cert2(s, &purpose, 1, 0);
}

void SetTcpClientAuth(gnutls_session_t s, const TlsConfig& tls) {
  if (tls.client_auth || !tls.ask_client_cert) return SetClientAuth(s, tls);
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
  // No CA names: a peer shows whatever it holds, and the caller judges it.
  gnutls_certificate_send_x509_rdn_sequence(s, 1);
}

std::string ClientCertRefusal(gnutls_session_t s, const TlsConfig& tls, bool missing) {
  if (!tls.client_auth) return "";
  unsigned status = gnutls_session_get_verify_cert_status(s);
  if (status != 0 && status != unsigned(-1)) {
    gnutls_datum_t out{};
    std::string why = "client certificate not accepted";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      why = fmt::format("client certificate not accepted: {}", reinterpret_cast<char*>(out.data));
      while (!why.empty() && why.back() == ' ') why.pop_back();
      gnutls_free(out.data);
    }
    return why;
  }
  unsigned n = 0;
  if (missing && !gnutls_certificate_get_peers(s, &n)) return "no client certificate";
  return "";
}

namespace {

// ClientHellos that offered early data within the anti-replay window, by
// GnuTLS's key: the same one again gets no early data. Bounded: when full,
// early data is refused until entries expire.
class replayRecord {
 public:
  int add(time_t exp, const gnutls_datum_t* key) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    const time_t now = ::time(nullptr);
    while (!order_.empty() && order_.front().first < now) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    if (seen_.size() >= kCap) return GNUTLS_E_DB_ERROR;
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    if (!seen_.insert(k).second) return GNUTLS_E_DB_ENTRY_EXISTS;
    order_.emplace_back(exp, std::move(k));
    return 0;
  }

 private:
  static constexpr size_t kCap = 256 << 10;
  base::Mutex mu_;
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);
  std::deque<std::pair<time_t, std::string>> order_ GUARDED_BY(mu_);  // by expiry, which only grows
};

// A ticket's early data is taken when the client's view of its age is within
// this of ours: long enough for a slow link, short enough to keep the
// record small.
constexpr unsigned kReplayWindowMs = 30000;

struct antiReplay {
  // Constant after construction; GnuTLS uses it while hello is held.
  gnutls_anti_replay_t ctx = nullptr;
  // Held while a ClientHello is parsed: taken in one hook call and let go
  // of in another (or by AntiReplayRelease), which the analysis cannot
  // follow; helloHeld says whether this thread holds it.
  base::Mutex hello;
  replayRecord record;  // locks itself
};

antiReplay& processReplay() {
  // Never destroyed: sessions on any thread may use it until the process ends.
  static antiReplay* a = [] {
    auto* r = new antiReplay;
    if (gnutls_anti_replay_init(&r->ctx) < 0) return r;  // ctx null: no early data
    gnutls_anti_replay_set_window(r->ctx, kReplayWindowMs);
    gnutls_anti_replay_set_ptr(r->ctx, &r->record);
    gnutls_anti_replay_set_add_function(
        r->ctx, [](void* p, time_t exp, const gnutls_datum_t* key, const gnutls_datum_t*) {
          return static_cast<replayRecord*>(p)->add(exp, key);
        });
    return r;
  }();
  return *a;
}

thread_local bool helloHeld = false;

int earlyHook(gnutls_session_t, unsigned htype, unsigned when, unsigned, const gnutls_datum_t*) {
  AntiReplayHook(htype, when);
  return 0;
}

}  // namespace

void AntiReplayHook(unsigned htype, unsigned when) NO_THREAD_SAFETY_ANALYSIS {
  if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO) return;
  if (when == GNUTLS_HOOK_PRE) {
    if (!helloHeld) processReplay().hello.lock();
    helloHeld = true;
  } else {
    AntiReplayRelease();
  }
}

void AntiReplayRelease() NO_THREAD_SAFETY_ANALYSIS {
  if (!helloHeld) return;
  helloHeld = false;
  processReplay().hello.unlock();
}

void EnableEarlyData(gnutls_session_t s, size_t max, bool hook) {
  antiReplay& ar = processReplay();
  if (!ar.ctx) return;
  gnutls_anti_replay_enable(s, ar.ctx);
  gnutls_record_set_max_early_data_size(s, max);
  if (hook)
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_BOTH,
                                       earlyHook);
}

namespace {

using Digests = std::vector<base::ByteVec>;

// Splits "sha256//A;sha256//B" into 32-byte digests; false when malformed.
bool parsePins(std::string_view list, Digests* out) {
  constexpr std::string_view kPrefix = "sha256//";
  while (!list.empty()) {
    size_t end = list.find(';');
    std::string_view one = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    base::ByteVec d;
    if (!one.starts_with(kPrefix) || !base::Unbase64(one.substr(kPrefix.size()), &d) ||
        d.size() != 32)
      return false;
    out->push_back(std::move(d));
  }
  return !out->empty();
}

// A client session has no session cache, so the cache's pointer slot
// carries the parsed pins to the verify callback (QUIC holds the session's
// own pointer). Kept for the process's life: there are few.
struct pinTable {
  base::Mutex mu;
  std::map<std::string, Digests> pins GUARDED_BY(mu);
};

const Digests* internPins(const std::string& pin) {
  static pinTable* t = new pinTable;
  base::MutexLock lk(t->mu);
  auto [it, added] = t->pins.try_emplace(pin);
  if (added) parsePins(pin, &it->second);  // checked by ClientCredentials
  return &it->second;
}

// SHA-256 of a DER certificate's SubjectPublicKeyInfo.
bool spkiDigest(const gnutls_datum_t& cert, uint8_t digest[32]) {
  gnutls_pubkey_t key = nullptr;
  gnutls_datum_t spki{};
  bool ok = gnutls_pubkey_init(&key) == 0 &&
            gnutls_pubkey_import_x509_raw(key, &cert, GNUTLS_X509_FMT_DER, 0) == 0 &&
            gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki) == 0 &&
            gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, digest) == 0;
  gnutls_free(spki.data);
  if (key) gnutls_pubkey_deinit(key);
  return ok;
}

bool pinned(const Digests& pins, const gnutls_datum_t& cert) {
  uint8_t digest[32];
  if (!spkiDigest(cert, digest)) return false;
  for (const auto& p : pins)
    if (std::memcmp(p.data(), digest, 32) == 0) return true;
  return false;
}

int verifyPin(gnutls_session_t s) {
  const auto* pins = static_cast<const Digests*>(gnutls_db_get_ptr(s));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!pins || !certs || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  return pinned(*pins, certs[0]) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

bool ValidPin(const std::string& pin) {
  Digests pins;
  return parsePins(pin, &pins);
}

base::Result<std::string> LeafPin(const std::string& certFile) {
  gnutls_datum_t pem{};
  errno = 0;
  int rv = gnutls_load_file(certFile.c_str(), &pem);
  if (rv < 0)
    return base::Fail(fmt::format("certificate {}: {}", certFile,
                                  errno ? std::strerror(errno) : gnutls_strerror(rv)));
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t der{};
  uint8_t digest[32];
  bool ok = gnutls_x509_crt_init(&crt) == 0 &&
            gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM) == 0 &&
            gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0 && spkiDigest(der, digest);
  gnutls_free(der.data);
  gnutls_free(pem.data);
  if (crt) gnutls_x509_crt_deinit(crt);
  if (!ok) return base::Fail(fmt::format("certificate {}: no certificate", certFile));
  return "sha256//" + base::Base64(std::span<const uint8_t>(digest, 32));
}

struct PeerTrust::Impl {
  Digests pins;
  gnutls_x509_trust_list_t cas = nullptr;
  std::string name;
  ~Impl() {
    if (cas) gnutls_x509_trust_list_deinit(cas, 1);
  }
};

PeerTrust::PeerTrust(std::unique_ptr<Impl> p) : impl_(std::move(p)) {}
PeerTrust::~PeerTrust() = default;

base::Result<std::shared_ptr<PeerTrust>> PeerTrust::New(const DialConfig& cfg) {
  auto m = std::make_unique<Impl>();
  if (!cfg.Pin.empty()) {
    if (!parsePins(cfg.Pin, &m->pins))
      return base::Fail("transport: pin: want sha256//<base64 of 32 bytes>, ';' between several");
  } else {
    if (cfg.CAFile.empty() || cfg.ServerName.empty())
      return base::Fail("transport: a peer is trusted by pin, or by CA file and name");
    if (gnutls_x509_trust_list_init(&m->cas, 0) < 0) return base::Fail("transport: out of memory");
    int rv = gnutls_x509_trust_list_add_trust_file(m->cas, cfg.CAFile.c_str(), nullptr,
                                                   GNUTLS_X509_FMT_PEM, 0, 0);
    if (rv <= 0)
      return base::Fail(fmt::format("transport: ca file {}: {}", cfg.CAFile,
                                    rv == 0 ? "no certificates" : gnutls_strerror(rv)));
    m->name = cfg.ServerName;
  }
  return std::shared_ptr<PeerTrust>(new PeerTrust(std::move(m)));
}

bool PeerTrust::Trusts(const std::vector<base::ByteVec>& chain) const {
  if (chain.empty()) return false;
  auto datum = [](const base::ByteVec& v) {
    return gnutls_datum_t{const_cast<unsigned char*>(v.data()), unsigned(v.size())};
  };
  if (!impl_->cas) return pinned(impl_->pins, datum(chain[0]));
  std::vector<gnutls_x509_crt_t> crts;
  bool ok = true;
  for (const auto& der : chain) {
    gnutls_x509_crt_t c = nullptr;
    gnutls_datum_t d = datum(der);
    if (gnutls_x509_crt_init(&c) < 0) {
      ok = false;
      break;
    }
    crts.push_back(c);
    if (gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) < 0) {
      ok = false;
      break;
    }
  }
  unsigned status = 1;
  if (ok) {
    auto* name = reinterpret_cast<unsigned char*>(const_cast<char*>(impl_->name.c_str()));
    gnutls_typed_vdata_st host{GNUTLS_DT_DNS_HOSTNAME, name, 0};
    ok = gnutls_x509_trust_list_verify_crt2(impl_->cas, crts.data(), unsigned(crts.size()), &host, 1,
                                            0, &status, nullptr) == 0 &&
         status == 0;
  }
  for (auto c : crts) gnutls_x509_crt_deinit(c);
  return ok;
}

base::Result<gnutls_certificate_credentials_t> ClientCredentials(const DialConfig& cfg) {
  if (!cfg.Pin.empty() && !ValidPin(cfg.Pin))
    return base::Fail("transport: pin: want sha256//<base64 of 32 bytes>, ';' between several");
  if (cfg.CertFile.empty() != cfg.KeyFile.empty())
    return base::Fail(
        "transport: a client certificate needs both its certificate and its key file");
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  if (!cfg.CertFile.empty()) {
    // Presented when the relay asks for one (-client-ca on its side).
    if (auto st = loadKeyPair(cred, cfg.CertFile, cfg.KeyFile); !st) {
      gnutls_certificate_free_credentials(cred);
      return base::Fail(base::Error::Wrap("transport: ", st.error()));
    }
  }
  if (!cfg.Insecure && cfg.Pin.empty()) {
    rv = cfg.CAFile.empty()
             ? gnutls_certificate_set_x509_system_trust(cred)
             : gnutls_certificate_set_x509_trust_file(cred, cfg.CAFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv <= 0) {
      gnutls_certificate_free_credentials(cred);
      return base::Fail(fmt::format("transport: ca file {}: {}", cfg.CAFile,
                                    rv == 0 ? "no certificates" : gnutls_strerror(rv)));
    }
  }
  return cred;
}

std::string ServerNameOf(const DialConfig& cfg) {
  if (!cfg.ServerName.empty()) return cfg.ServerName;
  std::string host = cfg.Addr.substr(0, cfg.Addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

void SetVerify(gnutls_session_t s, const DialConfig& cfg, const std::string& name) {
  unsigned char buf[16];
  bool numeric = inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
  if (!numeric && !name.empty()) gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size());
  if (!cfg.Pin.empty()) {
    // The pinned key stands in for the CA and the name.
    gnutls_db_set_ptr(s, const_cast<Digests*>(internPins(cfg.Pin)));
    gnutls_session_set_verify_function(s, verifyPin);
  } else if (!cfg.Insecure) {
    gnutls_session_set_verify_cert(s, name.empty() ? nullptr : name.c_str(), 0);
  }
}

}  // namespace transport
