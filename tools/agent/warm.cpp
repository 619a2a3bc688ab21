#include "tools/agent/warm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace agent {

using Clock = std::chrono::steady_clock;

// Lifetime: shared by the Warmer and its thread; the last of them frees it.
struct Warmer::State {
  // Constant once the thread starts.
  std::shared_ptr<client::Dialer> d;
  WarmOptions o;
  std::function<bool()> wanted;
  bool tcp = false;
  int wake[2] = {-1, -1};  // a byte wakes the watch of heldFd

  // The thread's state that the Warmer's methods change or read; never
  // held across a dial, a close or a poll.
  mutable base::Mutex mu;
  base::CondVar cv;  // with mu: Stop, Poke, Take
  bool stop GUARDED_BY(mu) = false;
  bool poked GUARDED_BY(mu) = false;
  std::unique_ptr<transport::Conn> held GUARDED_BY(mu);  // TCP
  Clock::time_point heldAt GUARDED_BY(mu);
  int heldFd GUARDED_BY(mu) = -1;       // its socket, when known
  uint64_t heldGen GUARDED_BY(mu) = 0;  // counts held connections
  std::string lastErr GUARDED_BY(mu);
  Clock::time_point dialAt GUARDED_BY(mu);

  // Any thread.
  std::atomic<bool> ready{false}, failing{false};
  std::atomic<int64_t> dials{0};
  std::atomic<int> busy{0};         // QUIC conversations
  std::atomic<int64_t> lastUse{0};  // steady-clock ns of the latest Begin or End

  ~State() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  void nudge() {
    if (wake[1] >= 0) (void)!::write(wake[1], "w", 1);
  }
};

namespace {

// Waits d at most; Stop ends the wait early.
void pause(Warmer::State& s, base::Duration d) REQUIRES(s.mu) {
  const auto until = Clock::now() + d;
  while (!s.stop && s.cv.WaitUntil(s.mu, until)) {
  }
}

// As pause, and a Poke ends it too.
void rest(Warmer::State& s, base::Duration d) REQUIRES(s.mu) {
  const auto until = Clock::now() + d;
  while (!s.stop && !s.poked && s.cv.WaitUntil(s.mu, until)) {
  }
  s.poked = false;
}

// The ready connection went away: lost is set, again grows.
void onLost(Warmer::State& s, const std::string& kind, bool& lost, base::Duration& again)
    REQUIRES(s.mu) {
  base::Logf("{}: warm connection lost, dialling again", kind);
  lost = true;
  // One that dies young (a relay that closes what it accepts while it
  // stops) is not dialled again at once.
  if (Clock::now() - s.dialAt < s.o.maxBackoff) {
    pause(s, again);
    again = std::min<base::Duration>(again * 2, s.o.maxBackoff);
  } else {
    again = s.o.firstBackoff;
  }
}

// The warming thread: dials while a connection is wanted and none is
// ready, waits otherwise. Every wait is bounded and wakes on Stop.
void run(std::shared_ptr<Warmer::State> owner) {
  Warmer::State* const s = owner.get();
  const std::string kind = s->d->kind();
  base::Duration backoff = s->o.firstBackoff;
  int fails = 0;
  bool once = false;  // a dial has succeeded before
  bool lost = false;  // the ready connection went away and none came back yet
  base::Duration again = s->o.firstBackoff;
  base::MutexLock lk(s->mu);
  while (!s->stop) {
    if (s->wanted && !s->wanted()) {
      if (auto old = std::move(s->held)) {
        s->ready = false;
        lk.Unlock();
        (void)old->Close();
        old.reset();
        lk.Lock();
        continue;
      }
      rest(*s, 1s);
      continue;
    }
    if (!s->tcp) {
      lk.Unlock();
      bool up = s->d->Connected();
      lk.Lock();
      if (up) {
        s->ready = true;
        base::Duration wait = s->o.check;
        if (s->o.renewAfter > 0s) {
          auto last = std::max(s->dialAt, Clock::time_point(Clock::duration(s->lastUse.load())));
          auto at = last + s->o.renewAfter;
          auto now = Clock::now();
          if (now >= at && s->busy == 0) {
            lk.Unlock();
            auto st = s->d->Renew([&] { return s->busy == 0; });
            lk.Lock();
            // A failed renewal leaves the current connection; tried again
            // after a wait.
            s->dialAt = st ? Clock::now() : now - s->o.renewAfter + s->o.maxBackoff;
            if (st) s->dials++;
            continue;
          }
          if (now < at) wait = std::min<base::Duration>(wait, at - now);
        }
        rest(*s, wait);
        continue;
      }
      if (s->ready.exchange(false)) {
        onLost(*s, kind, lost, again);
        continue;
      }
    } else if (s->held) {
      auto now = Clock::now();
      auto until = s->heldAt + s->o.maxHold;
      if (now < until && (s->heldFd < 0 || s->wake[0] < 0)) {
        while (!s->stop && s->held && s->cv.WaitUntil(s->mu, until)) {
        }
        continue;
      }
      bool gone = false;
      if (now < until) {
        // Waits for the relay's end of the held socket, a wake or the age.
        const uint64_t gen = s->heldGen;
        pollfd p[2] = {{s->heldFd, POLLRDHUP, 0}, {s->wake[0], POLLIN, 0}};
        lk.Unlock();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        int n = ::poll(p, 2, int(std::min<int64_t>(ms, 60000)));
        char buf[64];
        while (::read(s->wake[0], buf, sizeof buf) > 0) {
        }
        lk.Lock();
        // A descriptor taken and closed meanwhile belongs to an older
        // generation: only the one still held counts.
        if (n <= 0 || !(p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) || !s->held ||
            s->heldGen != gen)
          continue;
        gone = true;
      }
      // Too old (replaced before a box on the way forgets it), or closed by
      // the relay.
      auto old = std::move(s->held);
      s->ready = false;
      lk.Unlock();
      (void)old->Close();
      old.reset();
      lk.Lock();
      if (gone) onLost(*s, kind, lost, again);
      continue;
    }

    lk.Unlock();
    std::unique_ptr<transport::Conn> c;
    base::Status st;
    int fd = -1;
    if (s->tcp) {
      bool dialled = false;
      if (auto r = s->d->OpenReady(&dialled))
        c = std::move(*r);
      else
        st = std::unexpected(r.error());
      if (c) fd = c->Socket();
    } else {
      st = s->d->Connect();
    }
    lk.Lock();
    if (st) {
      if (s->stop) {  // Stop ran during the dial
        lk.Unlock();
        if (c) (void)c->Close();
        return;
      }
      s->dials++;
      if (fails > 0)
        base::Logf("{}: warm connection ready again after {} failed dials", kind, fails);
      else if (lost)
        base::Logf("{}: warm connection ready again", kind);
      else if (!once)
        base::Logf("{}: warm connection ready", kind);
      once = true;
      lost = false;
      fails = 0;
      backoff = s->o.firstBackoff;
      s->failing = false;
      s->held = std::move(c);
      s->heldAt = s->dialAt = Clock::now();
      s->heldFd = fd;
      s->heldGen++;
      s->ready = true;
      continue;
    }
    s->lastErr = st.error().Text();
    s->failing = true;
    if (fails++ == 0)
      base::Logf("{}: warm dial failed ({}), trying again with back-off up to {}", kind, s->lastErr,
                 base::FormatDuration(s->o.maxBackoff));
    pause(*s, backoff);
    backoff = std::min<base::Duration>(backoff * 2, s->o.maxBackoff);
  }
}

}  // namespace

Warmer::Warmer(std::shared_ptr<client::Dialer> d, WarmOptions o, std::function<bool()> wanted)
    : st_(std::make_shared<State>()) {
  st_->tcp = d->kind() == "tcp";
  st_->d = std::move(d);
  st_->o = o;
  st_->wanted = std::move(wanted);
  if (st_->tcp && ::pipe2(st_->wake, O_NONBLOCK | O_CLOEXEC) != 0)
    st_->wake[0] = st_->wake[1] = -1;
  std::thread(run, st_).detach();
}

Warmer::~Warmer() { Stop(); }

std::unique_ptr<transport::Conn> Warmer::Take() {
  std::unique_ptr<transport::Conn> c;
  {
    base::MutexLock lk(st_->mu);
    if (!st_->held) return nullptr;
    c = std::move(st_->held);
    st_->ready = false;
    st_->nudge();
  }
  st_->cv.SignalAll();
  return c;
}

void Warmer::Begin() {
  st_->busy++;
  st_->lastUse = Clock::now().time_since_epoch().count();
}

void Warmer::End() {
  st_->lastUse = Clock::now().time_since_epoch().count();
  st_->busy--;
}

void Warmer::Poke() {
  {
    base::MutexLock lk(st_->mu);
    st_->poked = true;
  }
  st_->cv.SignalAll();
}

bool Warmer::Failing() const { return st_->failing; }
int64_t Warmer::Dials() const { return st_->dials; }

std::string Warmer::LastError() const {
  base::MutexLock lk(st_->mu);
  return st_->lastErr;
}

void Warmer::Stop() {
  std::unique_ptr<transport::Conn> held;
  {
    base::MutexLock lk(st_->mu);
    st_->stop = true;
    held = std::move(st_->held);
    st_->ready = false;
    st_->nudge();
  }
  st_->cv.SignalAll();
  if (held) (void)held->Close();
}

}  // namespace agent
