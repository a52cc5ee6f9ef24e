// The server's writer threads (see srvwriters.h).
#include "srvwriters.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "../ipc/conn_io.h"

namespace {

// One batch: the writers take its connections by index until none is left.
struct Batch {
  const std::vector<T_IPC_CONN> *conns = nullptr;
  std::vector<char> *written = nullptr;
  std::atomic<size_t> next{0};
};

void write_some(Batch &batch) {
  qs::ErrStateGuard keep;
  const size_t n = batch.conns->size();
  for (size_t i; (i = batch.next.fetch_add(1, std::memory_order_relaxed)) < n;) {
    (*batch.written)[i] = qs::ipc::conn_write_out((*batch.conns)[i]) ? 1 : 0;
  }
}

// The threads, made at the first batch that needs them; they wait for the next batch for as
// long as the process lives.
class Pool {
 public:
  void run(Batch &batch, int threads) {
    grow(threads - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_ = &batch;
      ++generation_;
      busy_ = static_cast<int>(threads_.size());
    }
    wake_.notify_all();
    write_some(batch);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    batch_ = nullptr;
  }

 private:
  // A thread made here takes part from the next batch on: it starts from the generation before
  // it, whenever it gets to run.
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
      Batch *batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        batch = batch_;
      }
      if (batch != nullptr) write_some(*batch);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Batch *batch_ = nullptr;
  uint64_t generation_ = 0;
  int busy_ = 0;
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
  Batch batch;
  batch.conns = &conns;
  batch.written = &written;
  const int threads = count();
  if (threads <= 1 || conns.size() < kMinBatch) {
    write_some(batch);
    return;
  }
  pool().run(batch, std::min(threads, static_cast<int>(conns.size())));
}

}  // namespace qs::srv::writers
