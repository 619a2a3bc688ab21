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
#include "internal/spool/spool.h"
#include "tests/fuzz/seeds.h"

namespace {

namespace fs = std::filesystem;
using base::ByteVec;

// Copies s byte for byte; embedded NULs survive because string_view carries its length, which
// nulJoined relies on.
ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
// Takes a by value, so the caller's vector is untouched and b is appended to the copy.
ByteVec cat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Puts one leading byte before rest; the dcz and events seeds use values such as 0, 1, 2 and 0x80
// | 5.
ByteVec prefixed(uint8_t first, const ByteVec& rest) { return cat(ByteVec{first}, rest); }

// A repeatable 32-byte key whose byte i is tag + 7*i mod 256; tag 3 gives 3, 10, 17, ..., so
// different tags differ already in the first byte.
codec::Hash keyOf(uint8_t tag) {
  codec::Hash k;
  for (size_t i = 0; i < 32; i++) k.b[i] = uint8_t(tag + i * 7);
  return k;
}

// withKey sets IdemKey to keyOf(3); only the dcz encoding gets a BaseHash, the sum of
// fuzzseeds::Base(), the same base the dcz body in main is encoded against.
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

// Each payload follows a 4-byte length from PutU32, the same 4 + size step the transport_frame
// target counts; an empty payload adds only its four length bytes.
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

// JSON built by hand: status is always 200, headers appear base64-encoded only when non-empty, and
// compressed only when true; keyOf(9), 0, false, "" gives {"key":K,"status":200,"written":0} with
// K the key's String().
std::string sidecar(const codec::Hash& key, int64_t written, bool compressed,
                    std::string_view headers) {
  std::string s = "{\"key\":\"" + key.String() + "\",\"status\":200";
  if (!headers.empty()) s += ",\"headers\":\"" + base::Base64(base::AsBytes(headers)) + "\"";
  s += ",\"written\":" + std::to_string(written);
  if (compressed) s += ",\"compressed\":true";
  return s + "}";
}

// The data file of a compressed spool entry fed body in pieces of piece
// bytes, each flushed, as the pump writes it while a reader waits.
ByteVec compressedEntry(const std::string& body, size_t piece, const fs::path& tmp) {
  spool::Key k = keyOf(11);
  fs::path path = tmp / "entry.dat";
  {
    // The enclosing block ends the entry after Close, so the file is complete before it is read
    // back; if the entry cannot be made the seed is empty.
    auto e = spool::Entry::NewStandalone(k, path.string());
    if (!e) return {};
    (*e)->SetHead(200, base::Bytes::Copy(std::string_view("Content-Type:text/event-stream\n")));
    (*e)->EnableCompression();
    // substr trims the last piece; an empty body appends nothing, and piece equal to the body
    // length gives one Append and one flush.
    for (size_t off = 0; off < body.size(); off += piece) {
      (void)(*e)->Append(base::AsBytes(std::string_view(body).substr(off, piece)));
      // As a reader waiting for more makes the pump do.
      (void)(*e)->FlushDown();
    }
    (*e)->Finish(std::nullopt);
    // Only a warning: the plain file is still returned.
    if (!body.empty() && !(*e)->Compressed()) fprintf(stderr, "entry stored plain\n");
    (void)(*e)->Close();
  }
  // Reads the whole data file; a file that cannot be opened yields an empty vector.
  std::ifstream f(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(f), {});
}

// The restore target's input: written, reads (offset, size), data file.
ByteVec restoreInput(int32_t written, std::vector<std::pair<uint16_t, uint16_t>> reads,
                     const ByteVec& dat) {
  // Layout: 4-byte written, one count byte, then a 16-bit offset and 16-bit size per read, then
  // the data file; the count fits up to 255 reads, and written -1 goes out as its uint32 bit
  // pattern.
  ByteVec out(5);
  base::PutU32(out.data(), uint32_t(written));
  out[4] = uint8_t(reads.size());
  for (auto [off, n] : reads) {
    uint8_t b[4];
    base::PutU16(b, off);
    base::PutU16(b + 2, n);
    out.insert(out.end(), b, b + 4);
  }
  return cat(out, dat);
}

// A NUL goes between arguments and none after the last, so {"-nope"} is just its five bytes.
ByteVec nulJoined(std::vector<std::string> args) {
  std::string s;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) s += '\0';
    s += args[i];
  }
  return bytes(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Seeds keyed by target name; std::map writes the directories in sorted name order.
  std::map<std::string, std::vector<ByteVec>> c;
  const ByteVec base = fuzzseeds::Base();
  const std::string events = fuzzseeds::EventBody(12);
  // chat is the base text plus one line, so nearly all of it can reference the base when
  // dcz-encoded.
  const ByteVec chat = bytes(std::string(reinterpret_cast<const char*>(base.data()), base.size()) +
                             "{\"role\":\"user\",\"turn\":64,\"text\":\"one more\"}\n");
  const std::string hdrs = "Accept:text/event-stream\nAuthorization:Bearer x\nX-Trace:1\n";

  // zstd serves as the zstd request body, a dcz seed and the compressed sidecar data.
  auto zstd = *codec::CompressZstd(bytes(events));
  auto dcz = *codec::EncodeDcz(chat, base);
  // A bare GET with no headers or key, a POST with headers, key and the downstream zstd flag, a
  // zstd body, and a dcz body.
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
  // Reuses rr: the key stays, From goes to 0 and an event id and the zstd flag are added.
  rr.From = 0;
  rr.EventID = "42";
  rr.AcceptDownZstd = true;
  c["resume"].push_back(meta::EncodeResumeReq(rr));
  // Forty-two zero bytes: key, From and id length all zero, the shortest resume request meta_test
  // accepts.
  c["resume"].push_back(ByteVec(42, 0));

  // A repeated name, a padded value, a line without a colon, an empty name, a blank line and a
  // final line with no newline.
  c["headers"] = {bytes(hdrs), bytes("A:1\nA:2\nb: spaced \nnocolon\n:empty\n\n"), bytes("X:y")};

  for (const auto& r : reqs) c["frame"].push_back(meta::WrapFrame(meta::FrameType::kRequest, r));
  c["frame"].push_back(meta::WrapFrame(meta::FrameType::kResume, c["resume"][1]));
  meta::ResponseHead rh;
  rh.Status = 200;
  c["frame"].push_back(meta::WrapFrame(meta::FrameType::kResponse,
                                       meta::EncodeResponse(rh, base::AsBytes(hdrs), bytes("hi"))));
  c["frame"].push_back(meta::WrapFrame(meta::FrameType::kEnd, {}));
  c["frame"].push_back(meta::WrapFrame(meta::FrameType::kError, bytes("upstream: boom")));

  // Seed [1] holds four frames including an empty one and feeds the cut-based seeds below; the
  // last is one empty payload.
  c["transport_frame"] = {transportFrames({meta::WrapFrame(meta::FrameType::kRequest, reqs[1])}),
                          transportFrames({bytes("a"), {}, bytes("hello"), reqs[0]}),
                          transportFrames({{}})};

  // Leading bytes 0, 1 and 2 go with zstd of events, zstd of chat and the dcz stream; later seeds
  // add two zstd streams back to back and a dcz stream cut to 40 bytes.
  c["dcz"] = {prefixed(0, zstd), prefixed(1, *codec::CompressZstd(chat)), prefixed(2, dcz),
              prefixed(0, cat(zstd, zstd)),
              // A skippable frame before a real one.
              prefixed(0, cat(ByteVec{0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'}, zstd)),
              prefixed(2, ByteVec(dcz.begin(), dcz.begin() + 40))};

  const std::string rh2 = "Content-Type:text/event-stream\n";
  // A sidecar seed is metadata text, one NUL byte, then the data.
  auto withData = [](const std::string& meta, const ByteVec& data) {
    return cat(cat(bytes(meta), ByteVec{0}), data);
  };
  // Plain and compressed bodies, zero written with text data, keys in other letter case with a
  // null written, and a bare JSON null.
  c["sidecar"] = {
      withData(sidecar(keyOf(7), int64_t(events.size()), false, rh2), bytes(events)),
      withData(sidecar(keyOf(8), int64_t(events.size()), true, rh2), zstd),
      withData(sidecar(keyOf(9), 0, false, ""), bytes("no sidecar length: the file's\n\n")),
      withData("{\"KEY\":\"" + keyOf(1).String() + "\",\"Status\":404,\"Written\":null}", {}),
      withData("null", bytes("x")),
  };

  // One body behind leading bytes 0, 2 and 0x80 | 5, plus ids mixing LF and CRLF, an empty id and
  // an unterminated last event.
  c["events"] = {prefixed(0, bytes(events)), prefixed(2, bytes(events)),
                 prefixed(0x80 | 5, bytes(events)),
                 prefixed(1, bytes("id:a\n\nid: b\r\ndata:x\n\nid:\n\nid: c\ndata: no end"))};

  // Agent HTTP: limit selector, cut size, then the stream.
  auto http = [](uint8_t limit, uint8_t cut, std::string_view s) {
    return cat(ByteVec{limit, cut}, bytes(s));
  };
  // A plain GET, a pipelined POST and next request, chunked upload with extension and trailer,
  // leading blank lines before an absolute-URL HTTP/1.0 line, repeated Content-Length, a missing
  // body, and HTTP/2.0.
  c["agent_http"] = {
      http(2, 0, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
      http(2, 7,
           "POST /v1/chat?stream=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n"
           "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nAccept: text/event-stream\r\n\r\n"
           "{\"q\":1}GET /next HTTP/1.1\r\n\r\n"),
      http(3, 3,
           "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
           "5;ext=1\r\nhello\r\n0a\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n"),
      http(1, 1, "\r\n\nGET http://host:8080/abs?x=1 HTTP/1.0\nConnection: keep-alive\n\n"),
      http(2, 0, "POST /cl HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc"),
      http(0, 0, "POST /big HTTP/1.1\r\nContent-Length: 100\r\n\r\n"),
      http(2, 0, "GET /x HTTP/2.0\r\n\r\n"),
  };

  // Transport frames in cuts: cut count, cut sizes, then the stream.
  const ByteVec frames = c["transport_frame"][1];
  // First byte counts the cut sizes that follow, then the stream: {6, 1, 2, 3, 0, 5, 127} is six
  // cuts; the last seed is a length prefix with one payload byte.
  c["transport_cuts"] = {
      cat(ByteVec{0}, frames),
      cat(ByteVec{6, 1, 2, 3, 0, 5, 127}, frames),
      cat(ByteVec{4, 4, 0, 1, 0x80 | 100}, frames),
      cat(ByteVec{3, 2, 0, 0x80 | 1}, c["transport_frame"][0]),
      cat(ByteVec{1, 3}, ByteVec{0, 0, 0, 9, 'a'}),
  };
  // The same for the event-driven reassembly; bit 7 of a cut: through Room
  // and Commit instead of Feed.
  c["assembler"] = {
      cat(ByteVec{0}, frames),
      cat(ByteVec{6, 1, 0x80 | 2, 3, 0, 0x80 | 5, 127}, frames),
      cat(ByteVec{3, 0x80 | 4, 0x80, 0x80 | 127}, frames),
      cat(ByteVec{2, 0x80 | 3, 1}, c["transport_frame"][0]),
      cat(ByteVec{1, 3}, ByteVec{0, 0, 0, 9, 'a'}),
      cat(ByteVec{1, 0x80 | 4}, ByteVec{0x10, 0, 0, 1, 'z'}),
  };

  // Compressed entries: one appended whole, one in small pieces (many
  // flushes), and one with no body.
  fs::path tmp = fs::temp_directory_path() / "relay-gen-corpus";
  fs::create_directories(tmp);
  // Long enough to be stored compressed.
  const std::string longEvents = fuzzseeds::EventBody(60);
  // One body three ways: appended whole, appended in 97-byte pieces each flushed, and empty.
  const ByteVec one = compressedEntry(longEvents, longEvents.size(), tmp);
  const ByteVec many = compressedEntry(longEvents, 97, tmp);
  const ByteVec none = compressedEntry("", 1, tmp);
  const int32_t n = int32_t(longEvents.size());
  // Reads past the data such as {200, 65535}, one starting at n, an empty read, written n + 100
  // and n / 2, zero with the empty entry, and -1.
  c["spool_restore"] = {
      restoreInput(n, {{0, 100}, {50, 10}, {10, 1000}, {200, 65535}}, one),
      restoreInput(n, {{300, 5}, {0, 5}, {5, 400}, {uint16_t(n - 1), 4}}, many),
      restoreInput(n + 100, {{uint16_t(n), 10}, {0, 0}}, many),
      restoreInput(n / 2, {{0, uint16_t(n)}}, one),
      restoreInput(0, {{0, 1}}, none),
      restoreInput(-1, {{0, 1}}, one),
  };
  fs::remove_all(tmp);

  // Both -x=v and -x v forms, double dashes, repeats, a terminator, extreme durations and
  // integers, a non-ASCII unit, an unknown flag and a flag lacking its value.
  c["flags"] = {
      nulJoined({"-listen", ":9000", "-max-body=0x100000", "--idle", "1h30m", "-v", "-upstream",
                 "http://a", "-upstream=http://b", "rest", "-v"}),
      nulJoined({"-idle=1.5s", "-max-body", "-9223372036854775808", "-v=false", "--", "-x"}),
      nulJoined({"-idle", "2562047h47m16.854775807s", "-max-body=+42"}),
      nulJoined({"-idle=300\xc2\xb5s", "-h"}),
      nulJoined({"-nope"}),
      nulJoined({"-listen"}),
  };

  // Each seed goes to DIR/<target>/seed-NN with NN its two-digit index; trunc overwrites files of
  // an earlier run, while higher-numbered leftovers stay.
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
