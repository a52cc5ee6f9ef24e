// The server's writer threads (see srvwriters.h).
#include "srvwriters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "../ipc/conn_io.h"

namespace {

// Waits up to `budget` for pred() by polling it; whether it came.
template <typename Pred>
bool spin_until(Pred pred, std::chrono::nanoseconds budget) {
  if (pred()) return true;
  const auto end = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    if (pred()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= end) return pred();
  }
}

// The caller of a batch waits for the writes other threads took of it: each is one send, so it
// polls for about as long as a few sends take before it sleeps.
constexpr std::chrono::microseconds kCallerPoll{100};

// The threads, made at the first batch that needs them; they wait for the next batch for as
// long as the process lives.
//
// A batch is claimed connection by connection through one ticket: the batch's generation in the
// high half, the index of the next connection in the low half.  A thread that takes index i
// (compare-and-swap from the ticket it read) owns conns[i] until it counts it finished; a claim
// fails once the ticket moved on (every index taken, or a later batch), so a thread that wakes
// late touches nothing of a batch that is over.  The caller takes its share the same way and then
// waits only until every connection is finished: never for a thread to wake up.  The batch's
// vectors and count are published by the ticket's release store and stay put until the batch is
// finished.  (The generation is compared in 32 bits: a thread would have to sleep through four
// thousand million batches between reading a ticket and its compare-and-swap to take an index of
// the wrong one.)
class Pool {
 public:
  void run(const std::vector<T_IPC_CONN> &conns, std::vector<char> &written, int threads) {
    grow(threads - 1);
    const auto n = static_cast<uint32_t>(conns.size());
    uint64_t gen = 0;
    int wake = 0;
    bool all = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conns_ = &conns;
      written_ = &written;
      count_.store(n, std::memory_order_relaxed);
      finished_.store(0, std::memory_order_relaxed);
      gen = ++generation_;
      ticket_.store((gen & 0xffffffffu) << 32, std::memory_order_release);
      // As many as the batch may use, each of which can take one of the connections the caller
      // does not start with.
      wake = std::min({sleeping_, threads - 1, static_cast<int>(n) - 1});
      all = wake > 0 && wake == sleeping_;
    }
    if (all) {
      wake_.notify_all();
    } else {
      for (int i = 0; i < wake; ++i) wake_.notify_one();
    }
    work(gen, true);
    const auto done = [&] { return finished_.load(std::memory_order_acquire) == n; };
    if (!spin_until(done, kCallerPoll)) {
      std::unique_lock<std::mutex> lock(mutex_);
      caller_sleeping_ = true;
      done_.wait(lock, done);
      caller_sleeping_ = false;
    }
  }

 private:
  // Writes the connections of the batch of generation `gen` it can claim.
  void work(uint64_t gen, bool caller) {
    qs::ErrStateGuard keep;
    const uint64_t tag = gen & 0xffffffffu;
    for (;;) {
      uint64_t t = ticket_.load(std::memory_order_acquire);
      uint32_t i = 0;
      do {
        if ((t >> 32) != tag) return;
        i = static_cast<uint32_t>(t);
        if (i >= count_.load(std::memory_order_relaxed)) return;
      } while (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire));
      (*written_)[i] = qs::ipc::conn_write_out((*conns_)[i]) ? 1 : 0;
      const uint32_t n = count_.load(std::memory_order_relaxed);
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == n && !caller) {
        bool sleeping = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          sleeping = caller_sleeping_;
        }
        if (sleeping) done_.notify_one();
      }
    }
  }

  // A thread made here waits for the batch after the current one.
  void grow(int wanted) {
    while (static_cast<int>(threads_.size()) < wanted) {
      uint64_t now = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        now = generation_;
      }
      try {
        std::thread t([this, now] { loop(now); });
        t.detach();
      } catch (const std::system_error &) {
        return;  // no thread to be had: the batch is written by those there are
      }
      threads_.push_back(0);
    }
  }
  void loop(uint64_t seen) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeping_;
        wake_.wait(lock, [&] { return generation_ != seen; });
        --sleeping_;
        seen = generation_;
      }
      work(seen, false);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;  // the last batch's (under mutex_)
  int sleeping_ = 0;         // threads waiting on wake_ (under mutex_)
  bool caller_sleeping_ = false;  // the caller waiting on done_ (under mutex_)
  std::atomic<uint64_t> ticket_{0};
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> finished_{0};
  const std::vector<T_IPC_CONN> *conns_ = nullptr;
  std::vector<char> *written_ = nullptr;
  std::vector<char> threads_;  // one entry per thread made
};

Pool &pool() {
  static Pool *p = new Pool;  // never destroyed: its threads outlive static destruction
  return *p;
}

}  // namespace

namespace qs::srv::writers {

int count() {
  const double wanted = route_options().writer_threads;
  if (wanted >= 1.0) return static_cast<int>(std::min(wanted, 64.0));
  // Asked once: the system's count of CPUs is read from a file on every call, and this runs on
  // every pass.
  static const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 4, 1u, 4u));
}

void write_all(const std::vector<T_IPC_CONN> &conns, std::vector<char> &written) {
  written.assign(conns.size(), 0);
  const int threads = count();
  if (threads <= 1 || conns.size() < kMinBatch) {
    qs::ErrStateGuard keep;
    for (size_t i = 0; i < conns.size(); ++i) written[i] = qs::ipc::conn_write_out(conns[i]) ? 1 : 0;
    return;
  }
  pool().run(conns, written, std::min(threads, static_cast<int>(conns.size())));
}

}  // namespace qs::srv::writers
