// Manager: keys to entries, regions and promotion, sidecars, eviction and
// restore from disk.

#include <unistd.h>
#include <zstd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <thread>

#include "internal/base/bytes.h"
#include "tests/spool/testutil.h"

using spooltest::B;
using spooltest::Body;
using spooltest::Exists;
using spooltest::KeyOf;
using spooltest::ReadText;
using spooltest::WriteText;

namespace {

// The data file's stem is the hex of the key's first 16 bytes; for key bytes 0x00 to 0x1f it is
// 000102030405060708090a0b0c0d0e0f.
std::string Name(const spool::Key& k) { return base::Hex(std::span(k.b).first(16)); }

// Budgets of 0 leave the choice to the manager. On failure the error text is reported and nullptr
// returned, so callers can ASSERT_TRUE on the result.
std::unique_ptr<spool::Manager> Open(const std::string& dir, int64_t tmp = 0, int64_t idem = 0) {
  auto m = spool::Manager::New(dir, tmp, idem);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? std::move(*m) : nullptr;
}

// Acquire answers a pair: the entry, and whether it already existed. Fresh insists the key was
// new.
std::shared_ptr<spool::Entry> Fresh(spool::Manager& m, const spool::Key& k) {
  auto r = m.Acquire(k);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(r->second);
  return r->first;
}

// A finished plain entry of n bytes in the idempotent region.
std::shared_ptr<spool::Entry> Finished(spool::Manager& m, uint8_t tag, size_t n) {
  auto e = Fresh(m, KeyOf(tag));
  // An entry without a head is dropped at restart, and the Finish is what moves the entry into
  // "idem".
  e->SetHead(200, {});
  EXPECT_TRUE(e->Append(Body(n)).has_value());
  e->Finish(std::nullopt);
  return e;
}

// Builds one zstd frame at level 1, in a buffer sized by ZSTD_compressBound, for hand-made
// compressed data files.
std::string Compress(std::span<const uint8_t> body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Budgets of 0 or below fall back to 536870912 and 2147483648 bytes. The same nested folder is
// opened three times in turn, each manager released at the end of its iteration; missing parents
// are created.
TEST(Manager, NewValidatesAndCreatesRegions) {
  auto empty = spool::Manager::New("", 0, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "spool: dir required");

  spooltest::TempDir dir;
  struct {
    int64_t tmp, idem, wantTmp, wantIdem;
  } budgets[] = {
      {0, -5, 536870912, 2147483648}, {-1, 0, 536870912, 2147483648}, {1234, 5678, 1234, 5678}};
  for (auto& b : budgets) {
    auto m = Open(dir / "a/b/spool", b.tmp, b.idem);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->TmpBudget(), b.wantTmp);
    EXPECT_EQ(m->IdemBudget(), b.wantIdem);
  }
  // Both regions are created with owner-only permissions.
  EXPECT_EQ(spooltest::Mode(dir / "a/b/spool/tmp"), 0700);
  EXPECT_EQ(spooltest::Mode(dir / "a/b/spool/idem"), 0700);

  WriteText(dir / "file", "x");
  // A path running through a regular file cannot be created, and the error keeps the underlying
  // cause.
  auto bad = spool::Manager::New(dir / "file/spool", 0, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("spool: mkdir: ")) << bad.error().Text();
  EXPECT_NE(bad.error().Cause(), nullptr);
}

// The folder is locked while a manager holds it; a second one would empty
// the first one's active region.
TEST(Manager, FolderInUseIsRefusedAndFreedWithItsManager) {
  // The first manager keeps an active entry with a file in tmp, which the refused second manager
  // must leave in place.
  spooltest::TempDir dir;
  auto first = Open(dir.path());
  ASSERT_TRUE(first);
  auto running = Fresh(*first, KeyOf(1));
  ASSERT_TRUE(running->Append(Body(100)).has_value());

  auto second = spool::Manager::New(dir.path(), 0, 0);
  ASSERT_FALSE(second.has_value());
  // The error names both the folder and its "lock" file.
  EXPECT_EQ(second.error().Text(), "spool: " + dir.path() +
                                       " is in use by another running relay (lock " +
                                       (dir / "lock") + " is held)");
  EXPECT_TRUE(Exists(dir / ("tmp/" + Name(KeyOf(1)) + ".dat")));

  // Dropping the entry and then the manager frees the lock for a new one.
  running.reset();
  first.reset();
  EXPECT_TRUE(Open(dir.path()));
}

TEST(Manager, AcquireNamesTheFileAndReturnsTheSameEntry) {
  spooltest::TempDir dir;
  auto m = Open(dir.path());
  spool::Key k;
  // Bytes 0 to 31, so the first 16 give the file name expected below.
  for (int i = 0; i < 32; i++) k.b[i] = uint8_t(i);
  auto first = m->Acquire(k);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->second);
  std::string path = dir / "tmp/000102030405060708090a0b0c0d0e0f.dat";
  EXPECT_EQ(first->first->Path(), path);
  // The data file is owner-only. A repeated Acquire returns the same pointer with the existed flag
  // set, and the manager still counts one entry.
  EXPECT_EQ(spooltest::Mode(path), 0600);
  EXPECT_EQ(first->first->GetState(), spool::State::kActive);
  auto again = m->Acquire(k);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first, first->first);
  EXPECT_EQ(m->Len(), 1u);
}

// Anyone else who could write into the spool could swap stored answers:
// such a folder is refused at start with a clear error.
TEST(Manager, RefusesASpoolFolderOthersControl) {
  // spoil damages a folder that a manager has already accepted once. It returns false only when
  // the damage needs privileges the test lacks; the case is then skipped, which only a non-root
  // user may do.
  struct Case {
    const char* name;
    std::function<bool(const std::string& dir)> spoil;  // false: cannot be arranged here
    std::string want;                                   // the error's ending
  };
  // 0777 and 0703 both grant others write permission. The symlink replaces "tmp" with a link to a
  // real directory, and the chown needs root.
  const Case cases[] = {
      {"writable by others", [](const std::string& d) { return ::chmod(d.c_str(), 0777) == 0; },
       " is writable by others"},
      {"a region writable by others",
       [](const std::string& d) { return ::chmod((d + "/idem").c_str(), 0703) == 0; },
       "/idem is writable by others"},
      {"a region that is a link",
       [](const std::string& d) {
         std::filesystem::remove_all(d + "/tmp");
         std::filesystem::create_directories(d + "/elsewhere");
         return ::symlink((d + "/elsewhere").c_str(), (d + "/tmp").c_str()) == 0;
       },
       "/tmp is not a directory"},
      {"owned by another user",
       [](const std::string& d) { return ::chown((d + "/tmp").c_str(), 65534, 65534) == 0; },
       "/tmp is owned by another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spooltest::TempDir dir;
    // The temporary manager is destroyed at the end of this statement, releasing the lock before
    // spoil runs.
    ASSERT_TRUE(Open(dir.path())) << "a folder of our own is fine";
    if (!c.spoil(dir.path())) {
      ASSERT_NE(::geteuid(), 0u) << "root can arrange every case";
      std::cerr << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    auto m = spool::Manager::New(dir.path(), 0, 0);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Text().starts_with("spool: ")) << m.error().Text();
    EXPECT_TRUE(m.error().Text().ends_with(c.want)) << m.error().Text();
  }
}

// Only the first 16 bytes of a key name its data file: a second key that
// shares them is refused while the first holds the name, so neither can
// truncate or replace the other's bytes.
TEST(Manager, KeySharingAFileNameWithALiveKeyIsRefused) {
  // The keys differ only in their last byte, so both map to the same file name.
  spooltest::TempDir dir;
  spool::Key first = KeyOf(1), second = KeyOf(1);
  second.b[31] ^= 0xff;
  auto m = Open(dir.path());
  auto e = Fresh(*m, first);
  e->SetHead(200, {});
  ASSERT_TRUE(e->Append(B("first answer")).has_value());
  // Lookup of the refused key reports an empty pointer, not an error.
  auto refused = [&](spool::Manager& mgr) {
    auto r = mgr.Acquire(second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "spool: key shares data file " + Name(first) +
                                    ".dat with a live entry of another key");
    EXPECT_EQ(*mgr.Lookup(second), nullptr);
  };
  refused(*m);  // while the first is being written
  EXPECT_EQ(ReadText(e->Path()), "first answer");
  e->Finish(std::nullopt);
  refused(*m);  // and once it is stored
  // The stored body still reads back unchanged, showing that the refusal left the file alone.
  EXPECT_EQ(*spooltest::ReadToEnd(*e, 0), std::vector<uint8_t>(B("first answer").begin(),
                                                                B("first answer").end()));
  // After a restart the restored first key holds the name again, so the second key is still
  // refused.
  m.reset();
  m = Open(dir.path());
  refused(*m);  // and after a restart
  auto back = *m->Lookup(first);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ReadText(back->Path()), "first answer");
  // Once the first is gone the name is free again.
  m->Forget(back);
  auto now = m->Acquire(second);
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  EXPECT_FALSE(now->second);
}

// Lookup of an unknown key answers an empty pointer inside a success, and creates no file in tmp
// and no count.
TEST(Manager, LookupNeverCreates) {
  spooltest::TempDir dir;
  auto m = Open(dir.path());
  auto none = m->Lookup(KeyOf(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(m->Len(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  auto e = Fresh(*m, KeyOf(1));
  auto found = m->Lookup(KeyOf(1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, e);
}

// After Close, Acquire fails, and Lookup fails rather than answering empty. The entry's appends
// and reads fail, and Detach succeeds without promoting anything. The entry can still be finished,
// and its file stays in tmp.
TEST(Manager, CloseStopsEverything) {
  spooltest::TempDir dir;
  auto m = Open(dir.path());
  auto e = Fresh(*m, KeyOf(1));
  ASSERT_TRUE(e->Append(B("abc")).has_value());
  ASSERT_TRUE(m->Close().has_value());
  auto a = m->Acquire(KeyOf(2));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "spool: manager closed");
  EXPECT_FALSE(m->Lookup(KeyOf(1)).has_value());
  EXPECT_EQ(e->Append(B("x")).error().Text(), "spool: entry closed");
  EXPECT_EQ(e->ReadFrom(0, 3).error().Text(), "spool: entry closed");
  EXPECT_TRUE(m->Detach(e).has_value());
  EXPECT_EQ(e->GetState(), spool::State::kActive) << "promotion does nothing once closed";
  e->Finish(std::nullopt);
  EXPECT_TRUE(Exists(dir / ("tmp/" + Name(KeyOf(1)) + ".dat")));
}

TEST(Manager, DetachThenCompleteWithExactSidecars) {
  // Each mode runs in its own folder, so the two passes never see each other's files.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    spooltest::TempDir dir;
    auto m = Open(dir.path());
    spool::Key k = KeyOf(9);
    std::string name = Name(k);
    auto e = Fresh(*m, k);
    if (compress) {
      ASSERT_TRUE(e->EnableCompression());
    }
    std::string headers = "Content-Type: text/event-stream\nX-A: 1\n";
    e->SetHead(201, base::Bytes::Copy(std::string_view(headers)));
    // The sidecar carries the headers base64-encoded.
    std::string b64 = base::Base64(B(headers));
    std::string tail = compress ? ",\"compressed\":true}" : "}";
    // Sidecars written before the end say so; the complete one does not.
    std::string partialTail = compress ? ",\"compressed\":true,\"partial\":true}" : ",\"partial\":true}";
    // "tmp" is emptied at every start, so a head stored there gets no
    // sidecar: nothing could ever read it.
    EXPECT_FALSE(Exists(dir / ("tmp/" + name + ".meta")));
    ASSERT_TRUE(e->Append(Body(1234)).has_value());
    // Detach moves the data file from tmp to idem and writes the sidecar at once, with the 1234
    // bytes written so far. No ".tmp" file is left beside it.
    ASSERT_TRUE(m->Detach(e).has_value());
    EXPECT_EQ(e->GetState(), spool::State::kDetached);
    EXPECT_FALSE(Exists(dir / ("tmp/" + name + ".dat")));
    EXPECT_FALSE(Exists(dir / ("tmp/" + name + ".meta")));
    EXPECT_EQ(e->Path(), dir / ("idem/" + name + ".dat"));
    std::string meta = dir / ("idem/" + name + ".meta");
    EXPECT_EQ(ReadText(meta), "{\"key\":\"" + k.String() + "\",\"status\":201,\"headers\":\"" +
                                  b64 + "\",\"written\":1234" + partialTail);
    EXPECT_EQ(spooltest::Mode(meta), 0600);
    EXPECT_FALSE(Exists(meta + ".tmp"));

    // The writer goes on through the same open file after the move.
    ASSERT_TRUE(e->Append(Body(100, 1234)).has_value());
    // Finish rewrites the sidecar: written becomes 1234 + 100 = 1334, and "partial" is dropped.
    e->Finish(std::nullopt);
    EXPECT_EQ(e->GetState(), spool::State::kComplete);
    EXPECT_EQ(ReadText(meta), "{\"key\":\"" + k.String() + "\",\"status\":201,\"headers\":\"" +
                                  b64 + "\",\"written\":1334" + tail);
    EXPECT_EQ(m->Len(), 1u);
    // The idem region counts the entry's wire bytes, its size on disk, which differs from Written
    // when compressed.
    EXPECT_EQ(m->RegionBytes(true), e->Wire());
    EXPECT_EQ(m->RegionBytes(false), 0);
    auto all = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(all.has_value());
    // Body(1234) followed by Body(100, 1234) is the same sequence as Body(1334).
    EXPECT_EQ(*all, Body(1334));

    // A complete entry never goes back to detached.
    std::filesystem::remove(meta);
    // A Detach on a complete entry succeeds, but it neither changes the state nor writes the
    // removed sidecar again.
    ASSERT_TRUE(m->Detach(e).has_value());
    EXPECT_EQ(e->GetState(), spool::State::kComplete);
    EXPECT_FALSE(Exists(meta)) << "nothing rewritten";
  }
}

// Detached before its head: the data file waits in "idem" with no sidecar,
// and the head, once stored, gets one at once, since a restart may come
// before the end.
TEST(Manager, HeadAfterDetachWritesItsSidecar) {
  spooltest::TempDir dir;
  auto m = Open(dir.path());
  spool::Key k = KeyOf(5);
  auto e = Fresh(*m, k);
  ASSERT_TRUE(m->Detach(e).has_value());
  std::string meta = dir / ("idem/" + Name(k) + ".meta");
  EXPECT_TRUE(Exists(dir / ("idem/" + Name(k) + ".dat")));
  EXPECT_FALSE(Exists(meta));
  // Storing the head writes the sidecar at once, with status 204 and written 0. With no headers
  // the member is left out, and Finish then drops "partial".
  e->SetHead(204, {});
  EXPECT_EQ(ReadText(meta),
            "{\"key\":\"" + k.String() + "\",\"status\":204,\"written\":0,\"partial\":true}");
  e->Finish(std::nullopt);
  EXPECT_EQ(ReadText(meta), "{\"key\":\"" + k.String() + "\",\"status\":204,\"written\":0}");
}

// Empty headers and a plain body leave both the "headers" and the "compressed" members out.
TEST(Manager, SidecarWithoutHeadersOrCompression) {
  spooltest::TempDir dir;
  auto m = Open(dir.path());
  auto e = Fresh(*m, KeyOf(3));
  e->SetHead(200, {});
  ASSERT_TRUE(e->Append(Body(10)).has_value());
  e->Finish(std::nullopt);
  EXPECT_EQ(ReadText(dir / ("idem/" + Name(KeyOf(3)) + ".meta")),
            "{\"key\":\"" + KeyOf(3).String() + "\",\"status\":200,\"written\":10}");
}

// The inner block destroys the manager, releasing the folder. At the next start the headless data
// file in idem is deleted and no entry is restored.
TEST(Manager, EntryWithoutHeadMovesWithoutSidecarAndIsDroppedAtRestart) {
  spooltest::TempDir dir;
  std::string name = Name(KeyOf(4));
  {
    auto m = Open(dir.path());
    auto e = Fresh(*m, KeyOf(4));
    ASSERT_TRUE(e->Append(Body(50)).has_value());
    ASSERT_TRUE(m->Detach(e).has_value());
    EXPECT_TRUE(Exists(dir / ("idem/" + name + ".dat")));
    EXPECT_FALSE(Exists(dir / ("idem/" + name + ".meta")));
  }
  auto m = Open(dir.path());
  EXPECT_EQ(m->Len(), 0u);
  EXPECT_FALSE(Exists(dir / ("idem/" + name + ".dat")));
}

// With an idem budget of 1000, the second 600-byte entry brings the region to 1200. The least
// recently used entry, a, is evicted together with both of its files.
TEST(Manager, IdemEvictionTakesTheLeastRecentlyUsed) {
  spooltest::TempDir dir;
  auto m = Open(dir.path(), 0, 1000);
  auto a = Finished(*m, 1, 600);
  std::string aPath = a->Path();
  ASSERT_TRUE(Exists(aPath));
  auto b = Finished(*m, 2, 600);
  EXPECT_EQ(m->Len(), 1u);
  // Index 1 holds the idem region's counts: one eviction, one entry, 600 bytes. Index 0 stays all
  // zero, since every entry here was promoted.
  spool::Manager::Totals t = m->Stats();
  EXPECT_EQ(t.evictions[1], 1);
  EXPECT_EQ(t.entries[1], 1);
  EXPECT_EQ(t.bytes[1], 600);
  EXPECT_EQ(t.evictions[0] + t.entries[0] + t.bytes[0], 0);
  EXPECT_FALSE(Exists(aPath));
  EXPECT_FALSE(Exists(dir / ("idem/" + Name(KeyOf(1)) + ".meta")));
  EXPECT_TRUE(Exists(b->Path()));
  EXPECT_EQ(*m->Lookup(KeyOf(1)), nullptr);
  // Promoting a removed entry does nothing and brings no file back.
  ASSERT_TRUE(m->Detach(a).has_value());
  EXPECT_FALSE(Exists(aPath));
  EXPECT_EQ(m->RegionBytes(true), 600);
}

// Two 400-byte entries fit in 1000. Touching a, by Lookup or by Acquire, makes b the least recent,
// so the third 400 bytes (1200 in all) evict b.
TEST(Manager, AcquireAndLookupRefreshRecency) {
  for (bool viaLookup : {false, true}) {
    SCOPED_TRACE(viaLookup ? "Lookup" : "Acquire");
    spooltest::TempDir dir;
    auto m = Open(dir.path(), 0, 1000);
    auto a = Finished(*m, 1, 400);
    auto b = Finished(*m, 2, 400);
    if (viaLookup) {
      ASSERT_EQ(*m->Lookup(KeyOf(1)), a);
    } else {
      auto r = m->Acquire(KeyOf(1));
      ASSERT_TRUE(r.has_value() && r->second && r->first == a);
    }
    Finished(*m, 3, 400);
    EXPECT_EQ(*m->Lookup(KeyOf(1)), a);
    EXPECT_EQ(*m->Lookup(KeyOf(2)), nullptr) << "b was the least recently used";
  }
}

// 5000 bytes exceed the whole 1000-byte idem budget, so the entry is removed as soon as it
// finishes, even though a reader had begun. That reader's next read fails as closed.
TEST(Manager, OversizedEntryGoesAtOnceEvenWhileRead) {
  spooltest::TempDir dir;
  auto m = Open(dir.path(), 0, 1000);
  auto e = Fresh(*m, KeyOf(5));
  e->SetHead(200, {});
  ASSERT_TRUE(e->Append(Body(5000)).has_value());
  auto first = e->ReadFrom(0, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 100u);
  e->Finish(std::nullopt);
  EXPECT_EQ(m->Len(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "idem"));
  auto next = e->ReadFrom(100, 100);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().Text(), "spool: entry closed");
}

// The detached entry (600) and a finished one (600) total 1200, over the 1000 budget. The detached
// one is older, so it is evicted while its writer still appends. The writer sees kEntryClosed,
// finishes with that error, and both of its files are gone.
TEST(Manager, DetachedEntryEvictedWhileItsWriterAppends) {
  spooltest::TempDir dir;
  auto m = Open(dir.path(), 0, 1000);
  auto e = Fresh(*m, KeyOf(6));
  e->SetHead(200, {});
  ASSERT_TRUE(e->Append(Body(600)).has_value());
  ASSERT_TRUE(m->Detach(e).has_value());
  Finished(*m, 7, 600);  // pushes the detached one out
  auto st = e->Append(Body(10));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrKind::kEntryClosed));
  e->Finish(st.error());
  EXPECT_TRUE(e->IsComplete());
  EXPECT_EQ(m->Len(), 1u);
  EXPECT_FALSE(Exists(dir / ("idem/" + Name(KeyOf(6)) + ".dat")));
  EXPECT_FALSE(Exists(dir / ("idem/" + Name(KeyOf(6)) + ".meta")));
}

// The tmp budget is 100, yet the active entry holds 500 bytes. The eviction run by the promotion
// leaves it in place, and it still accepts bytes.
TEST(Manager, ActiveRegionIsNeverEvicted) {
  spooltest::TempDir dir;
  auto m = Open(dir.path(), 100, 0);
  auto active = Fresh(*m, KeyOf(1));
  ASSERT_TRUE(active->Append(Body(500)).has_value());
  Finished(*m, 2, 10);  // a promotion runs eviction
  EXPECT_EQ(m->Len(), 2u);
  EXPECT_EQ(m->RegionBytes(false), 500);
  EXPECT_TRUE(active->Append(Body(1)).has_value());
}

TEST(Manager, RestartRestoresFinishedEntries) {
  spooltest::TempDir dir;
  std::vector<uint8_t> body;
  // 400 events of varying length: event i is "id: i\ndata: ", then i % 50 x's, then a blank line.
  for (int i = 0; i < 400; i++) {
    std::string ev =
        "id: " + std::to_string(i) + "\ndata: " + std::string(size_t(i % 50), 'x') + "\n\n";
    body.insert(body.end(), ev.begin(), ev.end());
  }
  std::vector<spool::EventMark> marks;
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    // Each mode gets its own key, so the plain entry from the first pass sits beside the
    // compressed one in the shared folder.
    spool::Key k = KeyOf(compress ? 20 : 21);
    {
      auto m = Open(dir.path());
      auto e = Fresh(*m, k);
      if (compress) {
        ASSERT_TRUE(e->EnableCompression());
      }
      e->SetHead(200, base::Bytes::Copy(std::string_view("A: 1\n")));
      // Pieces that split events, which only a whole-file rescan finds.
      for (size_t off = 0; off < body.size(); off += 1000)
        ASSERT_TRUE(
            e->Append(std::span(body).subspan(off, std::min<size_t>(1000, body.size() - off)))
                .has_value());
      e->Finish(std::nullopt);
      // Because the live scan keeps no state across pieces, events cut at a 1000-byte boundary are
      // missing from the index before the restart.
      EXPECT_LT(e->Events().size(), 400u);
    }
    // The restart rescans the whole file and finds all 400 events. The last event ends the body,
    // so id 399 maps to the body size.
    auto m = Open(dir.path());
    auto e = *m->Lookup(k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetState(), spool::State::kComplete);
    EXPECT_TRUE(e->IsComplete());
    EXPECT_EQ(e->Compressed(), compress);
    EXPECT_EQ(e->Written(), int64_t(body.size()));
    EXPECT_EQ(e->Head().status, 200);
    EXPECT_EQ(e->Head().headers.str(), "A: 1\n");
    EXPECT_EQ(e->Events().size(), 400u);
    EXPECT_EQ(e->EventOffset("399"), int64_t(body.size()));
    auto all = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, body);
  }
}

TEST(Manager, RestoreFromAHandMadeFolder) {
  spooltest::TempDir dir;
  std::string idem = dir / "idem", tmp = dir / "tmp";
  // A directory named like a data file, and a directory inside tmp, must both be left alone.
  std::filesystem::create_directories(idem + "/sub.dat");
  std::filesystem::create_directories(tmp + "/keep");
  auto sidecar = [](const spool::Key& k, int64_t written, bool compressed,
                    std::string_view extra = "") {
    return "{\"key\":\"" + k.String() + "\",\"status\":200,\"written\":" + std::to_string(written) +
           (compressed ? ",\"compressed\":true" : "") + std::string(extra) + "}";
  };
  std::string events = "id: 1\ndata: a\n\nid: 2\ndata: b\n\n";
  // X: valid plain entry.
  WriteText(idem + "/x.dat", events);
  WriteText(idem + "/x.meta", sidecar(KeyOf(1), int64_t(events.size()), false));
  // Y: no sidecar. Z: a key of 31 bytes. V: broken JSON. T: wrong type.
  WriteText(idem + "/y.dat", "y");
  WriteText(idem + "/z.dat", "z");
  // substr(2) drops the two hex digits of one byte, leaving a 31-byte key.
  WriteText(idem + "/z.meta", "{\"key\":\"" + KeyOf(2).String().substr(2) + "\",\"written\":1}");
  WriteText(idem + "/v.dat", "v");
  WriteText(idem + "/v.meta", "{\"key\":");
  WriteText(idem + "/t.dat", "t");
  // A written value given as a JSON string is the wrong type, so the pair is dropped.
  WriteText(idem + "/t.meta", "{\"key\":\"" + KeyOf(3).String() + "\",\"written\":\"1\"}");
  // W: a lone sidecar stays; so do other names.
  WriteText(idem + "/w.meta", sidecar(KeyOf(4), 1, false));
  WriteText(idem + "/notes.txt", "keep");
  // U: member names in any case, unknown members ignored, upper-case hex.
  std::string kU = KeyOf(5).String();
  for (char& c : kU) c = char(std::toupper(c));
  WriteText(idem + "/u.dat", "hello");
  WriteText(idem + "/u.meta", "{\"KEY\":\"" + kU +
                                  "\",\"Status\":404,\"WRITTEN\":5,\"extra\":[1],\"headers\":\"" +
                                  base::Base64(B("H: v\n")) + "\"}");
  // P: plain, sidecar says 0, file holds 700.
  WriteText(idem + "/p.dat", std::string(700, 'p'));
  WriteText(idem + "/p.meta", sidecar(KeyOf(6), 0, false));
  // C: compressed, decodes whole to 4000 bytes but the sidecar says 6000.
  auto cbody = Body(4000);
  std::string ev = "id: c\n\n";
  // The body's first 7 bytes become one event, so the restored index must find "c" at offset 7.
  std::copy(ev.begin(), ev.end(), cbody.begin());
  WriteText(idem + "/c.dat", Compress(cbody));
  WriteText(idem + "/c.meta", sidecar(KeyOf(7), 6000, true));
  // D: compressed and cut short: does not decode whole.
  std::string cut = Compress(cbody);
  // Half the frame: decoding stops early.
  cut.resize(cut.size() / 2);
  WriteText(idem + "/d.dat", cut);
  WriteText(idem + "/d.meta", sidecar(KeyOf(8), 4000, true));
  // Two files naming one key: the later name wins.
  WriteText(idem + "/k1.dat", "first");
  WriteText(idem + "/k1.meta", sidecar(KeyOf(9), 5, false));
  // k2 sorts after k1, so only k1's pair is deleted at the start.
  WriteText(idem + "/k2.dat", "second");
  WriteText(idem + "/k2.meta", sidecar(KeyOf(9), 6, false));
  WriteText(tmp + "/stale.dat", "gone");
  WriteText(tmp + "/stale.meta", "gone");

  auto m = Open(dir.path());
  ASSERT_TRUE(m);
  // Six entries survive: x, u, p, c, d and the k2 pair.
  EXPECT_EQ(m->Len(), 6u);

  for (const char* gone :
       {"y.dat", "z.dat", "z.meta", "v.dat", "v.meta", "t.dat", "t.meta", "k1.dat", "k1.meta"})
    EXPECT_FALSE(Exists(idem + "/" + gone)) << gone;
  for (const char* kept :
       {"w.meta", "notes.txt", "sub.dat", "k2.dat", "k2.meta", "x.dat", "x.meta"})
    EXPECT_TRUE(Exists(idem + "/" + kept)) << kept;
  EXPECT_FALSE(Exists(tmp + "/stale.dat"));
  EXPECT_FALSE(Exists(tmp + "/stale.meta"));
  EXPECT_TRUE(Exists(tmp + "/keep"));

  auto x = *m->Lookup(KeyOf(1));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->GetState(), spool::State::kComplete);
  EXPECT_EQ(x->EventOffset("1"), 15);
  EXPECT_EQ(x->EventOffset("2"), 30);
  EXPECT_EQ(*spooltest::ReadToEnd(*x, 0), std::vector<uint8_t>(events.begin(), events.end()));

  auto u = *m->Lookup(KeyOf(5));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Head().status, 404);
  EXPECT_EQ(u->Head().headers.str(), "H: v\n");
  EXPECT_EQ(u->Written(), 5);

  auto p = *m->Lookup(KeyOf(6));
  ASSERT_NE(p, nullptr);
  // A plain entry's length is taken from its file, 700, not from the sidecar's 0.
  EXPECT_EQ(p->Written(), 700);
  EXPECT_EQ(spooltest::ReadToEnd(*p, 0)->size(), 700u);

  auto c = *m->Lookup(KeyOf(7));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Compressed());
  EXPECT_EQ(c->EventOffset("c"), 7);
  // The count stops at what the file decodes to, and the answer is cut.
  EXPECT_EQ(c->Written(), 4000);
  ASSERT_TRUE(c->Err());
  EXPECT_EQ(c->Err()->Text(), "spool: response interrupted by a restart");
  // Offsets past the decoded 4000 give an empty read, not an error.
  auto c5000 = c->ReadFrom(5000, 32768);
  ASSERT_TRUE(c5000.has_value()) << c5000.error().Text();
  EXPECT_TRUE(c5000->empty());
  auto c0 = c->ReadFrom(0, 32768);
  ASSERT_TRUE(c0.has_value());
  EXPECT_EQ(*c0, cbody);

  auto d = *m->Lookup(KeyOf(8));
  ASSERT_NE(d, nullptr);
  // The cut file yields no events, even though "id: c\n\n" opens it. Its Written is how far
  // decoding reached, and a full read returns exactly that many bytes of cbody.
  EXPECT_TRUE(d->Events().empty());
  EXPECT_EQ(d->EventOffset("c"), -1);
  EXPECT_LT(d->Written(), 4000);
  ASSERT_TRUE(d->Err());
  auto dAll = spooltest::ReadToEnd(*d, 0);
  ASSERT_TRUE(dAll.has_value()) << dAll.error().Text();
  EXPECT_EQ(int64_t(dAll->size()), d->Written());
  EXPECT_TRUE(std::equal(dAll->begin(), dAll->end(), cbody.begin()));

  auto k = *m->Lookup(KeyOf(9));
  ASSERT_NE(k, nullptr);
  // The restored entry keeps the later file's path and bytes.
  EXPECT_EQ(k->Path(), idem + "/k2.dat");
  EXPECT_EQ(*spooltest::ReadToEnd(*k, 0), std::vector<uint8_t>({'s', 'e', 'c', 'o', 'n', 'd'}));
}

// Three 400-byte entries (1200) exceed a budget of 1000. Restore orders recency by file name, so
// n1, the smallest name, is evicted along with its data file.
TEST(Manager, RestoreRecencyFollowsFileNames) {
  spooltest::TempDir dir;
  std::string idem = dir / "idem";
  std::filesystem::create_directories(idem);
  for (int i = 1; i <= 3; i++) {
    WriteText(idem + "/n" + std::to_string(i) + ".dat", std::string(400, 'a'));
    WriteText(idem + "/n" + std::to_string(i) + ".meta",
              "{\"key\":\"" + KeyOf(uint8_t(i)).String() + "\",\"status\":200,\"written\":400}");
  }
  auto m = Open(dir.path(), 0, 1000);
  EXPECT_EQ(m->Len(), 2u);
  EXPECT_EQ(*m->Lookup(KeyOf(1)), nullptr) << "the smallest name is the least recent";
  EXPECT_FALSE(Exists(idem + "/n1.dat"));
  EXPECT_NE(*m->Lookup(KeyOf(3)), nullptr);
}

}  // namespace

namespace {

using spooltest::GatedWorker;

// Polls FilesSettled every 5 ms for up to 2000 rounds, about 10 seconds, and then returns the
// final answer.
bool Settles(spool::Manager& m) {
  for (int i = 0; i < 2000 && !m.FilesSettled(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return m.FilesSettled();
}

}  // namespace

// With a runner, a finish returns before its files move; the entry is
// served meanwhile, the files land as without one, and a restart after the
// close finds them.
TEST(Manager, OffLoadedFileWorkLandsInOrder) {
  spooltest::TempDir dir;
  GatedWorker w;
  spool::Key k = KeyOf(40);
  std::string name = Name(k);
  {
    auto m = Open(dir.path());
    // File moves go through the worker's runner; while its gate is closed, the queued work waits.
    m->OffLoad(w.Runner());
    w.Open(false);
    auto e = Fresh(*m, k);
    e->SetHead(200, {});
    ASSERT_TRUE(e->Append(Body(3000)).has_value());
    // Finish returns while the move is still queued, so the data file is still in tmp.
    e->Finish(std::nullopt);
    EXPECT_FALSE(m->FilesSettled());
    EXPECT_TRUE(Exists(dir / ("tmp/" + name + ".dat"))) << "the finish did not wait for the move";
    // A replay right after the finish finds the entry and its bytes.
    auto again = m->Acquire(k);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->second);
    auto all = spooltest::ReadToEnd(*again->first, 0);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    EXPECT_EQ(*all, Body(3000));
    // Opening the gate lets the queued move run; Settles then waits for it to land.
    w.Open(true);
    ASSERT_TRUE(Settles(*m));
    EXPECT_FALSE(Exists(dir / ("tmp/" + name + ".dat")));
    EXPECT_EQ(ReadText(dir / ("idem/" + name + ".meta")),
              "{\"key\":\"" + k.String() + "\",\"status\":200,\"written\":3000}");
    EXPECT_EQ(e->GetState(), spool::State::kComplete);
    EXPECT_EQ(m->RegionBytes(true), 3000);
    // The same entry object now reads its bytes from the idem path.
    auto stored = spooltest::ReadToEnd(*e, 0);
    ASSERT_TRUE(stored.has_value()) << "read by its new name: " << stored.error().Text();
    EXPECT_EQ(*stored, Body(3000));

    // Finished and closed at once: the close waits for the move.
    w.Open(false);
    auto f = Finished(*m, 41, 500);
    // m.reset() blocks until the queued move for key 41 has run, which needs the gate open, so
    // another thread opens it.
    std::thread opener([&] { w.Open(true); });
    m.reset();
    opener.join();
  }
  // The restart finds both entries with their full written counts.
  auto m = Open(dir.path());
  for (uint8_t tag : {40, 41}) {
    auto e = m->Lookup(KeyOf(tag));
    ASSERT_TRUE(e.has_value());
    ASSERT_NE(*e, nullptr) << int(tag);
    EXPECT_EQ((*e)->Written(), tag == 40 ? 3000 : 500);
  }
}

// A key removed and at once asked for again: its old files' deletion,
// still queued, must not take the new entry's file with it.
TEST(Manager, NewEntryWaitsForItsNamesQueuedDeletion) {
  spooltest::TempDir dir;
  GatedWorker w;
  auto m = Open(dir.path());
  m->OffLoad(w.Runner());
  spool::Key k = KeyOf(42);
  std::string name = Name(k);
  auto old = Fresh(*m, k);
  ASSERT_TRUE(old->Append(Body(100)).has_value());
  w.Open(false);
  // Forget queues the deletion of old's files behind the closed gate.
  m->Forget(old);
  // Opens the gate while the Acquire below is (most likely) waiting; with
  // the gate opened first the test still passes, it just proves less.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w.Open(true);
  });
  // Acquiring the same key must wait until that deletion has run; otherwise the deletion would
  // remove the new entry's file.
  auto e = Fresh(*m, k);
  opener.join();
  e->SetHead(200, {});
  ASSERT_TRUE(e->Append(Body(700)).has_value());
  e->Finish(std::nullopt);
  ASSERT_TRUE(Settles(*m));
  EXPECT_EQ(e->Path(), dir / ("idem/" + name + ".dat"));
  // The new entry's 700 bytes and its sidecar survive in idem.
  EXPECT_EQ(std::filesystem::file_size(dir / ("idem/" + name + ".dat")), 700u);
  EXPECT_TRUE(Exists(dir / ("idem/" + name + ".meta")));
}
