// Shared fixtures: a throw-away self-signed certificate, loopback
// listeners and an echoing conversation.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/transport/tunnel.h"
#include "tests/transport/loop_server.h"

namespace transport_test {

struct CertDir {
  std::string dir, cert, key;
  // newkey goes to openssl req -newkey as it stands; the default makes an EC P-256 key.
  explicit CertDir(const std::string& newkey = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
    char tmpl[] = "/tmp/transport-test-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey " + newkey + " -nodes -keyout " + key +
        " -out " + cert +
        " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
        " >/dev/null 2>&1";
    // If openssl fails, the running test is marked failed, but the object still exists and its
    // paths may name files that were never written.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
  }
  ~CertDir() { std::filesystem::remove_all(dir); }
};

inline const CertDir& Certs() {
  // Built once, on the first call, and never deleted, so every test in the process shares one
  // certificate and the destructor never runs.
  static CertDir* c = new CertDir();
  return *c;
}

// An RSA certificate, for what only an RSA key can negotiate.
inline const CertDir& RsaCerts() {
  static CertDir* c = new CertDir("rsa:2048");
  return *c;
}

// Port 0 lets the system pick a free port, read back later through the listener's Port().
inline transport::Server LoopbackServer() {
  transport::Server s;
  s.Addr = "127.0.0.1:0";
  s.CertFile = Certs().cert;
  s.KeyFile = Certs().key;
  return s;
}

inline transport::DialConfig Dial(uint16_t port) {
  transport::DialConfig d;
  d.Addr = "127.0.0.1:" + std::to_string(port);
  // The self-signed certificate is its own authority, so the client trusts exactly this server's
  // certificate.
  d.CAFile = Certs().cert;
  return d;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Deterministic pseudo-random bytes: the same n and seed always give the same vector, so a
  // receiver can rebuild what was sent and compare without sharing the buffer.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    v[i] = uint8_t(x >> 24);
  }
  return v;
}

// Echo server: every conversation gets its frames back until it ends.
inline void EchoOne(Accept a) {
  for (;;) {
    // Ends when Recv fails, which includes the peer's clean end, or when a write back fails;
    // either way the conversation is then closed.
    auto f = a.conn->Recv();
    if (!f) break;
    if (!transport::WriteFrame(*a.conn, f->span())) break;
  }
  (void)a.conn->Close();
}

}  // namespace transport_test
