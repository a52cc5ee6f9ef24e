// The server's sealing writers (see srvsealers.h).
#include "srvsealers.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../ipc/conn_io.h"
#include "../ipc/crypt/crypt_internal.h"
#include "../ipc/wire_internal.h"

namespace {

using qs::ipc::WriteOwner;

// Bytes handed to a pipe: those from buf.current to buf.size wait to be written, and the ranges
// of them that are frames still to be sealed, in buffer order.
struct Handed {
  T_IPC_BUF_STRUCT buf{};
  std::vector<std::pair<T_INT4, T_INT4>> unsealed;
  T_INT4 pending() const { return buf.size - buf.current; }
  void empty() {
    buf.size = 0;
    buf.current = 0;
    unsealed.clear();
  }
  void release() {
    if (buf.data != nullptr && !buf.static_flag) T_FREE(buf.data, "sealing writer buffer");
    buf = T_IPC_BUF_STRUCT{};
    unsealed.clear();
  }
};

void swap_handed(Handed &a, Handed &b) {
  std::swap(a.buf, b.buf);
  a.unsealed.swap(b.unsealed);
}

class Pipe;

// What sealing threads tell the routing thread: pipes whose client has something to learn (it
// drained below the mark flow control waits for, or its writes failed).  The dispatcher reads a
// pipe whose other end the sealing threads write one byte to per batch of news.
class News {
 public:
  // Routing thread, once: the dispatcher's source.
  bool ensure();
  // Any thread.
  void tell(std::shared_ptr<Pipe> pipe);
  // Routing thread: the pipes told of since the last call.
  std::vector<std::shared_ptr<Pipe>> take();

 private:
  static void read_df(T_PTR source, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pipe>> told_;
  bool signalled_ = false;
  int read_fd_ = -1;  // the dispatcher's source (its cell must stay put: a member of a static)
  int write_fd_ = -1;
};

News &news() {
  static News *n = new News;  // never destroyed: the sealing threads outlive static destruction
  return *n;
}

// A sealing thread: runs the pipes handed work, and waits for writability of those whose socket
// is full, in one epoll set with an event counter that wakes it for new work.
class SealThread {
 public:
  bool start();
  // A pipe with work that is not yet queued here (any thread that hands it bytes).
  void submit(std::shared_ptr<Pipe> pipe);
  // The pipe waits for its socket to take more (called by this thread, under the pipe's mutex).
  void wait_writable(const std::shared_ptr<Pipe> &pipe, int fd, uint64_t id);
  // The pipe is reclaimed: no wait of it is left here (routing thread).
  void forget(int fd, uint64_t id);

 private:
  void loop();
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pipe>> jobs_;
  std::unordered_map<uint64_t, std::shared_ptr<Pipe>> waiting_;  // by id, its socket in the epoll set
  bool sleeping_ = false;  // in epoll_wait with no job (under mutex_)
  bool woken_ = false;     // the counter was raised since it slept (under mutex_)
  int epoll_ = -1;
  int wake_ = -1;
};

class Pipe final : public WriteOwner, public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(T_SRV_CLIENT client, T_IPC_CONN conn, int fd, SealThread *thread, uint64_t id)
      : client_(client), conn_(conn), fd_(fd), thread_(thread), id_(id) {}

  Take take(T_IPC_CONN conn) override {
    T_IPC_BUF_STRUCT &wb = conn->write_buf;
    const T_INT4 waiting = wb.size - wb.current;
    bool submit = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failed_) return fail_now();
      // Only sends that never wait (a link that does not block, no write timeout) are made there.
      if (stopped_ || (held.load(std::memory_order_relaxed) == 0 && !queued_ &&
                       !(qs::ipc::crypt::conn_encrypted(conn) && qs::ipc::conn_writes_out(conn))))
        return Take::kDeclined;
      if (waiting == 0) return Take::kTaken;
      const T_INT4 unsealed = std::min(conn->write_unsealed, waiting);
      if (inbox_.pending() == 0) {
        // The buffers trade places: the routing thread goes on in the pipe's empty one.
        inbox_.empty();
        std::swap(inbox_.buf, wb);
        if (unsealed > 0) inbox_.unsealed.emplace_back(inbox_.buf.size - unsealed, inbox_.buf.size);
      } else {
        // The sealing thread is behind: the bytes are added to what waits for it.
        if (!qs::ipc::buf_reserve(&inbox_.buf, waiting)) return Take::kDeclined;
        const T_INT4 at = inbox_.buf.size;
        std::memcpy(static_cast<char *>(inbox_.buf.data) + at, qs::ipc::conn_write_next(conn),
                    static_cast<size_t>(waiting));
        inbox_.buf.size += waiting;
        if (unsealed > 0) inbox_.unsealed.emplace_back(inbox_.buf.size - unsealed, inbox_.buf.size);
      }
      wb.size = 0;
      wb.current = 0;
      conn->write_unsealed = 0;
      held.fetch_add(waiting, std::memory_order_relaxed);
      if (!queued_) {
        queued_ = true;
        submit = true;
      }
    }
    conn->last_write_time = TutGetWallTime();
    if (submit) thread_->submit(shared_from_this());
    return Take::kTaken;
  }

  void settle(T_IPC_CONN conn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_wait(lock);
    seal_here(conn, work_);
    seal_here(conn, inbox_);
  }

  void reclaim(T_IPC_CONN conn) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stopped_ = true;
      idle_wait(lock);
      seal_here(conn, work_);
      seal_here(conn, inbox_);
      // What was not written goes back in front of what waits in the write buffer.
      const T_INT4 back = work_.pending() + inbox_.pending();
      T_IPC_BUF_STRUCT &wb = conn->write_buf;
      if (back > 0 && qs::ipc::buf_reserve(&wb, back)) {
        char *data = static_cast<char *>(wb.data);
        const T_INT4 rest = wb.size - wb.current;
        std::memmove(data + back, data + wb.current, static_cast<size_t>(rest));
        std::memcpy(data, static_cast<char *>(work_.buf.data) + work_.buf.current, static_cast<size_t>(work_.pending()));
        std::memcpy(data + work_.pending(), static_cast<char *>(inbox_.buf.data) + inbox_.buf.current,
                    static_cast<size_t>(inbox_.pending()));
        wb.current = 0;
        wb.size = back + rest;
      }
      for (Handed *h : {&work_, &inbox_}) {
        if (h->buf.data != nullptr) qs::ipc::crypt::wipe(h->buf.data, static_cast<size_t>(h->buf.max));
        h->release();
      }
      held.store(0, std::memory_order_relaxed);
    }
    thread_->forget(fd_, id_);
    client_ = nullptr;
    conn->write_owner = nullptr;
    registry().erase(conn);  // the last reference of the routing thread: may destroy *this
  }

  void notify_below(int64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held.load(std::memory_order_relaxed) < bytes) {
      news().tell(shared_from_this());
      return;
    }
    below_ = bytes;
  }

  bool failed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  // The sealing thread's turn: seals and writes what was handed over until nothing waits, the
  // socket is full (it then waits for writability) or a write fails.
  void run(T_IPC_CONN conn) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopped_ || failed_) {
        queued_ = false;
        return;
      }
      if (work_.pending() == 0) {
        if (inbox_.pending() == 0) {
          queued_ = false;
          return;
        }
        work_.empty();
        swap_handed(work_, inbox_);
      }
      busy_ = true;
      lock.unlock();
      qs::ErrStateGuard keep;
      bool sealed = true;
      for (const auto &[start, end] : work_.unsealed) {
        if (!qs::ipc::crypt::frames_seal_range(conn, static_cast<uint8_t *>(work_.buf.data), start, end)) {
          sealed = false;
          break;
        }
      }
      if (sealed) work_.unsealed.clear();
      T_INT4 sent = 0;
      bool full = false;
      T_INT4 error = 0;
      const T_INT4 waiting = work_.pending();
      char *next = static_cast<char *>(work_.buf.data) + work_.buf.current;
      while (sealed && sent < waiting) {
        const T_INT4 n = TipcLinkSend(conn->link, next + sent, waiting - sent);
        if (n > 0) {
          sent += n;
          continue;
        }
        if (n == 0 || TutErrNumGet() == T_ERR_WOULD_BLOCK) {
          full = true;
        } else {
          error = TutErrNumGet();
        }
        break;
      }
      if (!sealed) error = T_ERR_VAL_INVALID;
      lock.lock();
      busy_ = false;
      work_.buf.current += sent;
      if (work_.pending() == 0) work_.empty();
      const int64_t left = held.fetch_sub(sent, std::memory_order_relaxed) - sent;
      if (waiters_ > 0) idle_.notify_all();
      if (error != 0) {
        failed_ = true;
        error_ = error;
        queued_ = false;
        news().tell(shared_from_this());
        return;
      }
      if (below_ > 0 && left < below_) {
        below_ = 0;
        news().tell(shared_from_this());
      }
      if (full) {
        if (!stopped_) thread_->wait_writable(shared_from_this(), fd_, id_);
        return;  // still queued: the socket's writability runs it again
      }
    }
  }

  // Routing thread: the client told of (NULL once reclaimed).
  T_SRV_CLIENT client() const { return client_; }
  T_IPC_CONN conn() const { return conn_; }

  // The pipes of the routing thread, by connection.
  static std::unordered_map<T_IPC_CONN, std::shared_ptr<Pipe>> &registry() {
    static std::unordered_map<T_IPC_CONN, std::shared_ptr<Pipe>> map;
    return map;
  }

 private:
  Take fail_now() {
    TutErrNumSet(error_);
    return Take::kFailed;
  }
  // Waits until the sealing thread is not busy with the connection; the caller then holds the
  // bytes handed over and the send cipher state.
  void idle_wait(std::unique_lock<std::mutex> &lock) {
    ++waiters_;
    idle_.wait(lock, [&] { return !busy_; });
    --waiters_;
  }
  // Seals the unsealed frames of h on the calling thread; a range that cannot be sealed is wiped
  // and cut out with the warning of a refused encode (the frames never leave).
  void seal_here(T_IPC_CONN conn, Handed &h) {
    auto *data = static_cast<uint8_t *>(h.buf.data);
    for (size_t i = 0; i < h.unsealed.size(); ++i) {
      const auto [start, end] = h.unsealed[i];
      if (qs::ipc::crypt::frames_seal_range(conn, data, start, end)) continue;
      const T_INT4 cut = end - start;
      qs::ipc::crypt::wipe(data + start, static_cast<size_t>(cut));
      std::memmove(data + start, data + end, static_cast<size_t>(h.buf.size - end));
      h.buf.size -= cut;
      held.fetch_sub(cut, std::memory_order_relaxed);
      for (size_t k = i + 1; k < h.unsealed.size(); ++k) {
        h.unsealed[k].first -= cut;
        h.unsealed[k].second -= cut;
      }
      qs::ErrStateGuard keep;
      qs::ipc::conn_encode_refused(conn);
    }
    h.unsealed.clear();
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int waiters_ = 0;          // threads in idle_wait (under mutex_)
  bool busy_ = false;        // the sealing thread uses work_, the cipher and the socket (under mutex_)
  bool queued_ = false;      // in its thread's jobs, running or waiting for writability (under mutex_)
  bool stopped_ = false;     // reclaimed (under mutex_)
  bool failed_ = false;      // a write or a seal failed (under mutex_)
  T_INT4 error_ = 0;         // the failure's error number (under mutex_)
  int64_t below_ = 0;        // tell the routing thread once held falls below this; 0 not asked (under mutex_)
  Handed inbox_;             // handed over, not yet taken by the sealing thread (under mutex_)
  Handed work_;              // the sealing thread's while busy_, else under mutex_
  T_SRV_CLIENT client_;      // routing thread
  T_IPC_CONN const conn_;
  const int fd_;
  SealThread *const thread_;
  const uint64_t id_;
};

bool News::ensure() {
  if (read_fd_ >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_fd_ = fds[0];
  qs::ErrStateGuard keep;
  if (TipcSessionSourceAdd(TsrvSession, &read_fd_, 0, nullptr, nullptr, T_IO_CHECK_READ, read_df, this) == nullptr) {
    close(fds[0]);
    close(fds[1]);
    read_fd_ = -1;
    return false;
  }
  write_fd_ = fds[1];
  return true;
}

void News::tell(std::shared_ptr<Pipe> pipe) {
  bool signal = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.push_back(std::move(pipe));
    signal = !signalled_;
    signalled_ = true;
  }
  if (signal) {
    const char byte = 'n';
    [[maybe_unused]] ssize_t n = write(write_fd_, &byte, 1);
  }
}

std::vector<std::shared_ptr<Pipe>> News::take() {
  char buf[64];
  while (read(read_fd_, buf, sizeof buf) > 0) {
  }
  std::vector<std::shared_ptr<Pipe>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
  out.swap(told_);
  return out;
}

void News::read_df(T_PTR /*source*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR arg) {
  // The client flushes at the end of the pass: flow control sees what it holds now, and a
  // failed write fails there again with its error callbacks and destroys it.
  for (const std::shared_ptr<Pipe> &pipe : static_cast<News *>(arg)->take())
    if (T_SRV_CLIENT client = pipe->client(); client != nullptr && !client->destroy_flag)
      qs::srv::client_mark_busy(client);
}

bool SealThread::start() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void SealThread::submit(std::shared_ptr<Pipe> pipe) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(pipe));
    wake = sleeping_ && !woken_;
    if (wake) woken_ = true;
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
}

void SealThread::wait_writable(const std::shared_ptr<Pipe> &pipe, int fd, uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_[id] = pipe;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void SealThread::forget(int fd, uint64_t id) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Pipe> gone;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = waiting_.find(id); it != waiting_.end()) {
    gone = std::move(it->second);
    waiting_.erase(it);
  }
}

void SealThread::loop() {
  std::vector<std::shared_ptr<Pipe>> jobs;
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
      sleeping_ = jobs.empty();
    }
    if (jobs.empty()) {
      const int n = epoll_wait(epoll_, events, 64, -1);
      std::lock_guard<std::mutex> lock(mutex_);
      sleeping_ = false;
      woken_ = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
          continue;
        }
        auto it = waiting_.find(events[i].data.u64);
        if (it == waiting_.end()) continue;
        jobs_.push_back(std::move(it->second));
        waiting_.erase(it);
      }
      continue;
    }
    for (std::shared_ptr<Pipe> &pipe : jobs) pipe->run(pipe->conn());
    jobs.clear();
  }
}

// The sealing threads, made with the first pipe; they live as long as the process.
std::vector<SealThread *> &threads() {
  static std::vector<SealThread *> list;
  return list;
}

}  // namespace

namespace qs::srv::sealers {

int count() {
  const double wanted = route_options().seal_threads;
  if (wanted >= 1.0) return static_cast<int>(std::min(wanted, 65.0)) - 1;
  static const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 8, 1u, 2u));
}

void attach(T_SRV_CLIENT client) {
  const int wanted = count();
  T_IPC_CONN conn = client->conn;
  T_INT4 fd = -1;
  if (wanted <= 0 || conn == nullptr || !TipcConnGetSocket(conn, &fd) || fd < 0) return;
  if (!news().ensure()) return;
  std::vector<SealThread *> &list = threads();
  while (static_cast<int>(list.size()) < wanted) {
    auto *t = new SealThread;
    if (!t->start()) {
      delete t;  // its descriptors stay: a failure to make a thread is rare and final
      break;
    }
    list.push_back(t);
  }
  if (list.empty()) return;
  static uint64_t next_id = 0;
  const uint64_t id = ++next_id;
  auto pipe = std::make_shared<Pipe>(client, conn, fd, list[id % list.size()], id);
  conn->write_owner = pipe.get();
  Pipe::registry()[conn] = std::move(pipe);
}

}  // namespace qs::srv::sealers
