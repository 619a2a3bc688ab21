// transport::FrameAssembler, the receiving side of the event-driven TLS-TCP
// and QUIC streams, fed the stream in cuts the input chooses: the frames
// must be those transport::readFrame reads from the whole stream, and the
// end must agree. Input: a cut count, that many cut bytes, then the stream.
// A cut byte gives one delivery's size (bits 0-6, 0: an empty one); bit 7
// writes it through Room and Commit, as TLS-TCP reads into the buffer,
// instead of Feed, as QUIC copies its pieces.
#include <cstring>
#include <vector>

#include "internal/transport/assembler.h"
#include "internal/transport/tunnel.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t ncuts = std::min<size_t>(data[0] % 64, size - 1);
  std::span<const uint8_t> cuts(data + 1, ncuts);
  std::span<const uint8_t> stream(data + 1 + ncuts, size - 1 - ncuts);

  std::vector<base::Bytes> want;
  base::SpanReader whole(stream);
  base::Error wantEnd{"none"};
  for (;;) {
    auto fr = transport::readFrame(whole);
    if (!fr) {
      wantEnd = fr.error();
      break;
    }
    want.push_back(std::move(*fr));
  }

  transport::FrameAssembler in;
  size_t off = 0, next = 0, got = 0;
  bool tooLarge = false;
  auto step = [&](transport::FrameAssembler::Step s) {
    if (s == transport::FrameAssembler::Step::kTooLarge) {
      tooLarge = true;
      return;
    }
    if (s != transport::FrameAssembler::Step::kFrame) return;
    base::Bytes f = in.TakeFrame();
    FUZZ_CHECK(got < want.size());
    FUZZ_CHECK(f.sv() == want[got].sv());
    got++;
  };
  while (off < stream.size() && !tooLarge) {
    uint8_t c = next < cuts.size() ? cuts[next++] : 0x7f;
    size_t n = std::min<size_t>(c & 0x7f, stream.size() - off);
    if (c & 0x80) {
      auto room = in.Room();
      FUZZ_CHECK(!room.empty());
      n = std::min(n, room.size());
      std::memcpy(room.data(), stream.data() + off, n);
      off += n;
      step(in.Commit(n));
      FUZZ_CHECK(in.Held() <= transport::kMaxFrame);
    } else {
      std::span<const uint8_t> piece = stream.subspan(off, n);
      while (!piece.empty() && !tooLarge) {
        size_t used = 0;
        step(in.Feed(piece, used));
        FUZZ_CHECK(used <= piece.size());
        piece = piece.subspan(used);
        off += used;
      }
    }
    // Memory follows what arrived, never the announced length.
    FUZZ_CHECK(in.Held() <= std::max<size_t>(16 << 10, 2 * stream.size()));
  }

  FUZZ_CHECK(got == want.size());
  if (tooLarge) {
    FUZZ_CHECK(wantEnd.Text() == "transport: frame too large: " + std::to_string(in.Announced()));
  } else if (!in.Inside()) {
    FUZZ_CHECK(wantEnd.Kind() == base::ErrKind::kEof);
  } else {
    // A bare length prefix at the end reads as "EOF" there, "unexpected EOF" here.
    FUZZ_CHECK(wantEnd.Kind() == base::ErrKind::kEof || wantEnd.Kind() == base::ErrKind::kUnexpectedEof);
  }
  return 0;
}
