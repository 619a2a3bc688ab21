// meta::DecodeRequest; a decoded request encodes back to what it read.
#include "internal/meta/frame.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = base::Bytes::Copy(std::span<const uint8_t>(data, size));
  auto req = meta::DecodeRequest(payload);
  if (!req) return 0;
  const meta::RequestHead& h = req->head;
  // The lengths in the head must be non-negative and equal to the sizes of the header and body
  // slices returned.
  FUZZ_CHECK(h.BodyLen >= 0 && size_t(h.BodyLen) == req->body.size());
  FUZZ_CHECK(h.HeaderLen >= 0 && size_t(h.HeaderLen) == req->headers.size());
  // The header and body slices point into payload itself, starting no earlier than it and ending
  // within it.
  FUZZ_CHECK(req->headers.data() >= payload.data() &&
             req->body.data() + req->body.size() <= payload.data() + payload.size());
  (void)meta::DecodeHeaders(req->headers);
  // The head and the raw header block are re-encoded as decoded; the decode must then succeed and
  // give back every compared field and both blocks unchanged.
  auto enc = meta::EncodeRequest(h, req->headers, req->body);
  auto back = meta::DecodeRequest(base::Bytes::Own(std::move(enc)));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->head.Method == h.Method && back->head.Path == h.Path);
  FUZZ_CHECK(back->head.BaseHash == h.BaseHash && back->head.ResultHash == h.ResultHash);
  FUZZ_CHECK(back->head.IdemKey == h.IdemKey && back->head.ResumeFrom == h.ResumeFrom);
  FUZZ_CHECK(back->head.Encoding == h.Encoding);
  FUZZ_CHECK(back->head.AcceptDownZstd == h.AcceptDownZstd);
  FUZZ_CHECK(back->headers.sv() == req->headers.sv() && back->body.sv() == req->body.sv());
  return 0;
}
