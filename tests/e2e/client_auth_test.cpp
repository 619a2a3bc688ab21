// -client-ca: only clients with a certificate that the CA signed get a
// conversation, on both transports; the others fail at the handshake, each
// with one log line, and the server goes on serving.
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class ClientAuth : public TransportSuite {
 protected:
  static void SetUpTestSuite() {
    TransportSuite::SetUpTestSuite();
    GenClientCerts(certDir_->path);
  }

  // A GET of each path, one conversation each, through one dialer of its
  // own (over TLS over TCP the later ones resume the first one's session);
  // the bodies, "" for a conversation that failed (*why says how).
  std::vector<std::string> Get(const Server& srv, const std::string& cert,
                               const std::vector<std::string>& paths, std::string* why) {
    transport::DialConfig dc = Dial(srv, dir_.path);
    if (!cert.empty()) {
      dc.CertFile = (certDir_->path / (cert + ".pem")).string();
      dc.KeyFile = (certDir_->path / (cert + "-key.pem")).string();
    }
    client::Dialer d(GetParam(), dc);
    std::vector<std::string> bodies;
    for (const auto& path : paths) {
      auto conn = d.Open();
      if (!conn) {
        *why += conn.error().Text();
        bodies.emplace_back();
        continue;
      }
      client::Call call;
      call.path = path;
      auto payload = client::BuildRequest(call);
      auto x = client::Run(**conn, meta::FrameType::kRequest, *payload);
      *why += x.brokenBy + x.error;
      bodies.push_back(x.outcome == client::Exchange::kEnd
                           ? std::string(x.body.begin(), x.body.end())
                           : "");
    }
    return bodies;
  }

  Upstream up_;
};

TEST_P(ClientAuth, OnlyCertificatesOfTheClientCAGetThrough) {
  const std::string ca = (certDir_->path / "ca.pem").string();
  Server srv(dir_.path, {"-upstream", up_.URL(), "-client-ca", ca});
  struct Case {
    const char* cert;  // "" for none
    bool passes;
    const char* logged;  // the refusal's reason in the server's log
  };
  const Case cases[] = {
      {"good", true, nullptr},
      {"", false, "no client certificate"},
      {"rogue", false, "client certificate not accepted"},
      {"good", true, nullptr},  // still serving after the refusals
  };
  int refusals = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string("client certificate: ") + (*c.cert ? c.cert : "none"));
    const std::string path = "/x" + std::to_string(i);
    std::string why;
    if (c.passes) {
      EXPECT_EQ(Get(srv, c.cert, {path + "a", path + "b"}, &why),
                (std::vector<std::string>{"hello GET " + path + "a", "hello GET " + path + "b"}))
          << why;
      continue;
    }
    EXPECT_EQ(Get(srv, c.cert, {path}, &why), std::vector<std::string>{""});
    EXPECT_EQ(up_.Count(path), 0u);
    refusals++;
    EXPECT_TRUE(srv.WaitLog(std::string("客户端证书未通过（") + c.logged)) << srv.Log();
  }
  EXPECT_TRUE(srv.Alive());
  // One line per refusal, naming the transport, and nothing else about them.
  std::string log = srv.Log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("] 拒绝 127.0.0.1:", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, size_t(refusals)) << log;
  EXPECT_NE(log.find("[" + GetParam() + "] 拒绝"), std::string::npos) << log;
  EXPECT_EQ(log.find("err"), std::string::npos) << log;
  if (::testing::Test::HasFailure()) std::cerr << log;
}

// Without -client-ca no certificate is asked for: a client that has one
// gets through as one without.
TEST_P(ClientAuth, WithoutClientCAAClientCertificateChangesNothing) {
  Server srv(dir_.path, {"-upstream", up_.URL()});
  for (std::string cert : {"good", "rogue", ""}) {
    std::string why;
    EXPECT_EQ(Get(srv, cert, {"/" + cert}, &why), std::vector<std::string>{"hello GET /" + cert})
        << cert << ": " << why;
  }
}

TEST(ClientCA, AFileThatCannotBeReadStopsTheServerNamingIt) {
  TempDir d;
  GenCert(d.path);
  const std::string missing = (d.path / "no-such-ca.pem").string();
  Server srv(d.path, {"-client-ca", missing}, /*waitReady=*/false);
  EXPECT_EQ(srv.Wait(), 1);
  EXPECT_NE(srv.Log().find("client ca " + missing + ": "), std::string::npos) << srv.Log();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientAuth, ::testing::Values("quic", "tcp"));

}  // namespace
}  // namespace e2e
