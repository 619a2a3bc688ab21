// Writes the seed corpora into DIR/<target>/ (run once; the files are
// committed). Seeds are valid inputs built with the project's own encoders,
// as the tests build them, plus a few edge cases.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/codec/dcz.h"
#include "internal/meta/frame.h"
#include "tests/fuzz/seeds.h"

namespace {

namespace fs = std::filesystem;
using base::ByteVec;

ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
ByteVec cat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
ByteVec prefixed(uint8_t first, const ByteVec& rest) { return cat(ByteVec{first}, rest); }

codec::Hash keyOf(uint8_t tag) {
  codec::Hash k;
  for (size_t i = 0; i < 32; i++) k.b[i] = uint8_t(tag + i * 7);
  return k;
}

ByteVec request(std::string method, std::string path, std::string headers, ByteVec body,
                uint8_t enc, bool zstdDown, bool withKey) {
  meta::RequestHead h;
  h.Method = std::move(method);
  h.Path = std::move(path);
  h.Encoding = enc;
  h.AcceptDownZstd = zstdDown;
  if (withKey) h.IdemKey = keyOf(3);
  if (enc == meta::EncDcz) h.BaseHash = codec::Sum(fuzzseeds::Base());
  return meta::EncodeRequest(h, base::AsBytes(headers), body);
}

ByteVec transportFrames(const std::vector<ByteVec>& payloads) {
  ByteVec out;
  for (const auto& p : payloads) {
    uint8_t n[4];
    base::PutU32(n, uint32_t(p.size()));
    out.insert(out.end(), n, n + 4);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::string sidecar(const codec::Hash& key, int64_t written, bool compressed,
                    std::string_view headers) {
  std::string s = "{\"key\":\"" + key.String() + "\",\"status\":200";
  if (!headers.empty()) s += ",\"headers\":\"" + base::Base64(base::AsBytes(headers)) + "\"";
  s += ",\"written\":" + std::to_string(written);
  if (compressed) s += ",\"compressed\":true";
  return s + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::map<std::string, std::vector<ByteVec>> c;
  const ByteVec base = fuzzseeds::Base();
  const std::string events = fuzzseeds::EventBody(12);
  const ByteVec chat = bytes(std::string(reinterpret_cast<const char*>(base.data()), base.size()) +
                             "{\"role\":\"user\",\"turn\":64,\"text\":\"one more\"}\n");
  const std::string hdrs = "Accept:text/event-stream\nAuthorization:Bearer x\nX-Trace:1\n";

  auto zstd = *codec::CompressZstd(bytes(events));
  auto dcz = *codec::EncodeDcz(chat, base);
  std::vector<ByteVec> reqs = {
      request("GET", "/", "", {}, 0, false, false),
      request("POST", "/v1/chat?stream=1", hdrs, bytes("{\"q\":1}"), 0, true, true),
      request("POST", "/z", "Content-Type:application/json\n", zstd, meta::EncZstd, false, true),
      request("POST", "/d", "", dcz, meta::EncDcz, true, true),
  };
  c["request"] = reqs;

  meta::ResumeReq rr;
  rr.IdemKey = keyOf(5);
  rr.From = 1234;
  c["resume"].push_back(meta::EncodeResumeReq(rr));
  rr.From = 0;
  rr.EventID = "42";
  rr.AcceptDownZstd = true;
  c["resume"].push_back(meta::EncodeResumeReq(rr));
  c["resume"].push_back(ByteVec(42, 0));

  c["headers"] = {bytes(hdrs), bytes("A:1\nA:2\nb: spaced \nnocolon\n:empty\n\n"), bytes("X:y")};

  for (const auto& r : reqs) c["frame"].push_back(meta::WrapFrame(meta::FrameRequest, r));
  c["frame"].push_back(meta::WrapFrame(meta::FrameResume, c["resume"][1]));
  meta::ResponseHead rh;
  rh.Status = 200;
  c["frame"].push_back(meta::WrapFrame(meta::FrameResponse,
                                       meta::EncodeResponse(rh, base::AsBytes(hdrs), bytes("hi"))));
  c["frame"].push_back(meta::WrapFrame(meta::FrameEnd, {}));
  c["frame"].push_back(meta::WrapFrame(meta::FrameError, bytes("upstream: boom")));

  c["transport_frame"] = {transportFrames({meta::WrapFrame(meta::FrameRequest, reqs[1])}),
                          transportFrames({bytes("a"), {}, bytes("hello"), reqs[0]}),
                          transportFrames({{}})};

  c["dcz"] = {prefixed(0, zstd), prefixed(1, *codec::CompressZstd(chat)), prefixed(2, dcz),
              prefixed(0, cat(zstd, zstd)),
              // A skippable frame before a real one.
              prefixed(0, cat(ByteVec{0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'}, zstd)),
              prefixed(2, ByteVec(dcz.begin(), dcz.begin() + 40))};

  const std::string rh2 = "Content-Type:text/event-stream\n";
  auto withData = [](const std::string& meta, const ByteVec& data) {
    return cat(cat(bytes(meta), ByteVec{0}), data);
  };
  c["sidecar"] = {
      withData(sidecar(keyOf(7), int64_t(events.size()), false, rh2), bytes(events)),
      withData(sidecar(keyOf(8), int64_t(events.size()), true, rh2), zstd),
      withData(sidecar(keyOf(9), 0, false, ""), bytes("no sidecar length: the file's\n\n")),
      withData("{\"KEY\":\"" + keyOf(1).String() + "\",\"Status\":404,\"Written\":null}", {}),
      withData("null", bytes("x")),
  };

  c["events"] = {prefixed(0, bytes(events)), prefixed(2, bytes(events)),
                 prefixed(0x80 | 5, bytes(events)),
                 prefixed(1, bytes("id:a\n\nid: b\r\ndata:x\n\nid:\n\nid: c\ndata: no end"))};

  for (const auto& [name, seeds] : c) {
    fs::path d = fs::path(argv[1]) / name;
    fs::create_directories(d);
    for (size_t i = 0; i < seeds.size(); i++) {
      char fn[32];
      snprintf(fn, sizeof fn, "seed-%02zu", i);
      std::ofstream f(d / fn, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
    }
  }
  return 0;
}
