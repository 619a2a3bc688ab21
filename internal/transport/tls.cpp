#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/transport/internal.h"

namespace transport {

TlsConfig::~TlsConfig() {
  if (tcp_prio) gnutls_priority_deinit(tcp_prio);
  if (quic_prio) gnutls_priority_deinit(quic_prio);
  if (cred) gnutls_certificate_free_credentials(cred);
}

namespace {
// Compatibility mode would add a fake ChangeCipherSpec that QUIC forbids.
constexpr const char* kQuicPrio =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr const char* kTcpPrio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
}  // namespace

base::Result<std::shared_ptr<TlsConfig>> LoadTlsConfig(const std::string& cert,
                                                        const std::string& key) {
  auto cfg = std::make_shared<TlsConfig>();
  int rv = gnutls_certificate_allocate_credentials(&cfg->cred);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  rv = gnutls_certificate_set_x509_key_file(cfg->cred, cert.c_str(), key.c_str(),
                                            GNUTLS_X509_FMT_PEM);
  if (rv < 0) return base::Fail(fmt::format("{}, {}: {}", cert, key, gnutls_strerror(rv)));
  if ((rv = gnutls_priority_init(&cfg->tcp_prio, kTcpPrio, nullptr)) < 0 ||
      (rv = gnutls_priority_init(&cfg->quic_prio, kQuicPrio, nullptr)) < 0)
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

base::Result<gnutls_certificate_credentials_t> ClientCredentials(const DialConfig& cfg) {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return base::Fail(gnutls_strerror(rv));
  if (!cfg.Insecure) {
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
  if (!cfg.Insecure) gnutls_session_set_verify_cert(s, name.empty() ? nullptr : name.c_str(), 0);
}

}  // namespace transport
