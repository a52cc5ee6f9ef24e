// The server's reader threads (see srvreaders.h).
#include "srvreaders.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../ipc/conn_io.h"
#include "../ipc/msgfwd.h"
#include "../ipc/wire_internal.h"
#include "crypt/crypt_internal.h"

namespace {

// A reader receives at most this much at once, and lets at most kPauseBytes (or a longer frame
// it is gathering) wait unhanded on one connection before it stops reading it (until the routing
// thread took half of them).
constexpr T_INT4 kRecvBytes = 64 * 1024;
constexpr size_t kPauseBytes = 4 * kRecvBytes;
// Packets longer than this are not checked by the reader (it would have to gather them): the
// routing thread checks them as it checks any packet.
constexpr T_INT4 kMaxCheckedBytes = kRecvBytes;
// Receives of one connection in a row before the reader turns to its others.
constexpr int kRounds = 4;

// A packet the reader checked: where it begins in the stream, its length, and its view with the
// addresses of the reader's copy (moved onto the routing thread's copy when it is routed).
struct Checked {
  uint64_t at;
  T_INT4 len;
  qs::ipc::FrameView view;
};

class Reader;

// One pinned connection.
struct Pin {
  Reader *reader = nullptr;
  T_IPC_LINK link = nullptr;
  int fd = -1;
  T_INT4 max_frame = 0;

  // Routing thread only.
  T_SRV_CLIENT client = nullptr;  // NULL once stopped
  bool held = false;              // by flow control
  std::deque<Checked> taken_views;  // views of packets whose bytes the routing thread took

  // The reader only (while it serves the connection, which one thread does at a time).
  uint64_t received = 0;          // bytes received, ever
  uint64_t frame_at = 0;          // stream position of the frame being gathered or next
  std::vector<uint64_t> part;     // the bytes of a frame begun in an earlier receive (8-aligned)
  size_t part_bytes = 0;
  T_INT4 part_len = 0;            // its length once known (0: fewer than 4 bytes so far)
  bool checking = true;           // false behind a packet it refused or a type-3 packet

  // Under mutex.
  std::mutex mutex;
  std::condition_variable idle;   // busy went false while closing
  std::vector<char> bytes;        // received and not yet taken, from `taken` on
  size_t taken = 0;
  uint64_t given = 0;             // stream position of bytes[taken]
  std::deque<Checked> views;      // of packets in `bytes`, in order
  bool busy = false;              // the reader receives or cuts frames
  bool closing = false;           // stop() or take_back() began: the reader leaves it alone
  bool direct = false;            // taken back: once `bytes` are taken, the socket is read here
  bool paused = false;            // not armed in epoll: too much waits unhanded
  bool stopped = false;           // the reader reads it no more (a refused or type-3 packet)
  bool end = false;               // the stream ended (end_err: the receive's error)
  T_INT4 end_err = 0;
  bool end_told = false;

  bool listed = false;            // in its reader's ready list (under the reader's mutex)

  size_t waiting() const { return bytes.size() - taken; }
};

class Reader {
 public:
  Reader() = default;
  bool init();
  void add(const std::shared_ptr<Pin> &pin);
  // Arms the connection for one readiness event (the caller holds its mutex or owns it).
  void arm(Pin &pin) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &pin;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, pin.fd, &ev);
  }
  void remove(const std::shared_ptr<Pin> &pin);
  // Lists the connection as having something for the routing thread; the dispatcher is woken
  // when it is the first of a batch.
  void queue(const std::shared_ptr<Pin> &pin);
  // The routing thread's side of the wake: what was listed since the last.
  std::vector<std::shared_ptr<Pin>> take_ready();
  int wake_fd() const { return wake_; }
  T_INT4 *wake_cell() { return &wake_cell_; }

 private:
  void loop();
  void serve(const std::shared_ptr<Pin> &pin);
  // Cuts n received bytes into frames and checks each whole plain packet; false when the
  // connection is not to be read further (a refused or type-3 packet among them).
  bool cut(Pin &pin, const unsigned char *b, size_t n, std::vector<Checked> &out);
  void check(Pin &pin, const unsigned char *packet, T_INT4 len, uint64_t at, std::vector<Checked> &out);

  int epoll_ = -1;
  int wake_ = -1;
  T_INT4 wake_cell_ = -1;
  std::vector<uint64_t> scratch_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pin>> ready_;    // under mutex_
  std::unordered_map<Pin *, std::shared_ptr<Pin>> pins_;  // under mutex_: registered
  std::vector<std::shared_ptr<Pin>> retired_;  // under mutex_: freed at the loop's next turn
};

bool Reader::init() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) return false;
  wake_cell_ = wake_;
  scratch_.resize(kRecvBytes / 8);
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void Reader::add(const std::shared_ptr<Pin> &pin) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pins_[pin.get()] = pin;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = pin.get();
  epoll_ctl(epoll_, EPOLL_CTL_ADD, pin->fd, &ev);
}

void Reader::remove(const std::shared_ptr<Pin> &pin) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, pin->fd, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // An event of it taken before the removal may still be served: the record lives until the
  // loop's next turn.
  pins_.erase(pin.get());
  retired_.push_back(pin);
}

void Reader::queue(const std::shared_ptr<Pin> &pin) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pin->listed) return;
    pin->listed = true;
    first = ready_.empty();
    ready_.push_back(pin);
  }
  if (first) {
    const uint64_t one = 1;
    ssize_t w = write(wake_, &one, sizeof one);
    (void)w;  // a full counter wakes all the same
  }
}

std::vector<std::shared_ptr<Pin>> Reader::take_ready() {
  uint64_t count = 0;
  ssize_t r = read(wake_, &count, sizeof count);
  (void)r;
  std::vector<std::shared_ptr<Pin>> list;
  std::lock_guard<std::mutex> lock(mutex_);
  list.swap(ready_);
  for (const std::shared_ptr<Pin> &pin : list) pin->listed = false;
  return list;
}

void Reader::loop() {
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      retired_.clear();
    }
    const int n = epoll_wait(epoll_, events, kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Pin> pin;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pins_.find(static_cast<Pin *>(events[i].data.ptr));
        if (it == pins_.end()) continue;
        pin = it->second;
      }
      serve(pin);
    }
  }
}

void Reader::serve(const std::shared_ptr<Pin> &pin) {
  Pin &p = *pin;
  std::vector<Checked> checked;
  for (int round = 0;; ++round) {
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      if (p.closing || p.stopped || p.end) return;
      // A frame longer than the bound is let wait whole, so that the routing thread takes it
      // in one read as it takes it from a link.
      if (p.waiting() >= std::max(kPauseBytes, static_cast<size_t>(p.part_len) + kRecvBytes)) {
        p.paused = true;  // armed again by the routing thread's take
        return;
      }
      if (round == kRounds) {
        arm(p);
        return;
      }
      p.busy = true;
    }
    qs::ErrStateGuard keep;
    const T_INT4 n = TipcLinkRecv(p.link, scratch_.data(), kRecvBytes);
    const T_INT4 err = n > 0 ? 0 : TutErrNumGet();
    checked.clear();
    const auto *b = reinterpret_cast<const unsigned char *>(scratch_.data());
    const bool go_on = n > 0 ? cut(p, b, static_cast<size_t>(n), checked) : err == T_ERR_WOULD_BLOCK;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      p.busy = false;
      if (p.closing) {
        // Taken back, the bytes of this receive come before what the socket still holds.
        if (p.direct && n > 0) {
          if (p.taken > 0 && p.taken == p.bytes.size()) {
            p.bytes.clear();
            p.taken = 0;
          }
          p.bytes.insert(p.bytes.end(), b, b + n);
        }
        p.idle.notify_all();
        return;
      }
      if (n > 0) {
        if (p.taken > 0 && p.taken == p.bytes.size()) {
          p.bytes.clear();
          p.taken = 0;
        }
        p.bytes.insert(p.bytes.end(), b, b + n);
        for (Checked &c : checked) p.views.push_back(c);
        wake = true;
        if (!go_on) p.stopped = true;
      } else if (err != T_ERR_WOULD_BLOCK) {
        p.end = true;
        p.end_err = err;
        wake = true;
      }
      // A short receive emptied the socket: the next readiness event wakes the reader.
      if (go_on && n < kRecvBytes) arm(p);
    }
    if (wake) queue(pin);
    if (!go_on || n < kRecvBytes) return;
  }
}

void Reader::check(Pin &pin, const unsigned char *packet, T_INT4 len, uint64_t at, std::vector<Checked> &out) {
  if (!pin.checking) return;
  const T_INT4 type = qs::ipc::Order::local().i32(packet + qs::ipc::kHdrType);
  if (type == qs::ipc::crypt::kMtConnCrypt) {
    pin.checking = false;
    return;
  }
  Checked c{at, len, {}};
  qs::ErrStateGuard keep;
  if (!qs::ipc::frame_view(packet, len, &c.view)) {
    pin.checking = false;
    return;
  }
  out.push_back(c);
}

bool Reader::cut(Pin &p, const unsigned char *b, size_t n, std::vector<Checked> &out) {
  p.received += n;
  size_t off = 0;
  auto length_of = [](const unsigned char *q) { return qs::ipc::Order::local().i32(q); };
  // A frame the routing thread refuses by its length: nothing behind it is read.
  auto bad_length = [&p](T_INT4 len) {
    return len < qs::ipc::kHeaderBytes || len % 8 != 0 || len > p.max_frame;
  };
  while (off < n && p.checking) {
    if (p.part_bytes == 0) {
      // Whole frames where they lie (checked in place when 8-aligned, else from a copy).
      if (n - off < 4) {
        p.part.assign(1, 0);
        std::memcpy(p.part.data(), b + off, n - off);
        p.part_bytes = n - off;
        p.part_len = 0;
        break;
      }
      const T_INT4 len = length_of(b + off);
      if (bad_length(len)) return false;
      if (n - off >= static_cast<size_t>(len)) {
        const unsigned char *q = b + off;
        std::vector<uint64_t> aligned;
        if (reinterpret_cast<uintptr_t>(q) % 8 != 0) {
          aligned.resize(static_cast<size_t>(len) / 8);
          std::memcpy(aligned.data(), q, static_cast<size_t>(len));
          q = reinterpret_cast<const unsigned char *>(aligned.data());
        }
        check(p, q, len, p.frame_at, out);
        off += static_cast<size_t>(len);
        p.frame_at += static_cast<uint64_t>(len);
        continue;
      }
      p.part_len = len;
      p.part_bytes = 0;
      if (len <= kMaxCheckedBytes) p.part.resize(static_cast<size_t>(len) / 8 + 1);
    }
    // The rest of a frame begun before.
    if (p.part_len == 0) {
      const size_t want = std::min<size_t>(4 - p.part_bytes, n - off);
      std::memcpy(reinterpret_cast<unsigned char *>(p.part.data()) + p.part_bytes, b + off, want);
      p.part_bytes += want;
      off += want;
      if (p.part_bytes < 4) break;
      const T_INT4 len = length_of(reinterpret_cast<const unsigned char *>(p.part.data()));
      if (bad_length(len)) return false;
      p.part_len = len;
      if (len <= kMaxCheckedBytes) p.part.resize(static_cast<size_t>(len) / 8 + 1);
    }
    const size_t want = std::min<size_t>(static_cast<size_t>(p.part_len) - p.part_bytes, n - off);
    const bool gather = p.part_len <= kMaxCheckedBytes;
    if (gather) std::memcpy(reinterpret_cast<unsigned char *>(p.part.data()) + p.part_bytes, b + off, want);
    p.part_bytes += want;
    off += want;
    if (p.part_bytes < static_cast<size_t>(p.part_len)) break;
    if (gather) check(p, reinterpret_cast<const unsigned char *>(p.part.data()), p.part_len, p.frame_at, out);
    p.frame_at += static_cast<uint64_t>(p.part_len);
    p.part_bytes = 0;
    p.part_len = 0;
    if (p.part.capacity() > kRecvBytes / 8) std::vector<uint64_t>().swap(p.part);
  }
  return p.checking;
}

// ---- the routing thread's side ----

struct State {
  std::vector<std::unique_ptr<Reader>> readers;
  size_t next = 0;  // the reader the next pinned connection gets
  std::unordered_map<const Pin *, std::shared_ptr<Pin>> pins;
};

State &state() {
  static State *s = new State;  // never destroyed: its threads outlive static destruction
  return *s;
}

T_INT4 source_recv(T_IPC_CONN conn, T_PTR arg, char *into, T_INT4 size) {
  auto *p = static_cast<Pin *>(arg);
  // Views of packets unpacked already (built into messages without asking for them) go.
  std::deque<Checked> &old = p->taken_views;
  while (!old.empty() && old.front().at < conn->read_stream_pos) old.pop_front();
  std::lock_guard<std::mutex> lock(p->mutex);
  const size_t waiting = p->waiting();
  if (waiting == 0) {
    if (p->end) {
      p->end_told = true;
      return qs::fail(p->end_err, -1);
    }
    // Taken back from its reader: the rest of the stream from the socket itself.
    if (p->direct) return TipcLinkRecv(p->link, into, size);
    return qs::fail(T_ERR_WOULD_BLOCK, -1);
  }
  const size_t n = std::min(waiting, static_cast<size_t>(size));
  std::memcpy(into, p->bytes.data() + p->taken, n);
  p->taken += n;
  p->given += n;
  while (!p->views.empty() && p->views.front().at + static_cast<uint64_t>(p->views.front().len) <= p->given) {
    p->taken_views.push_back(p->views.front());
    p->views.pop_front();
  }
  if (p->taken == p->bytes.size()) {
    p->taken = 0;
    if (p->bytes.capacity() > 2 * static_cast<size_t>(kRecvBytes)) {
      std::vector<char>().swap(p->bytes);
    } else {
      p->bytes.clear();
    }
  }
  if (p->paused && p->waiting() <= kPauseBytes / 2 && !p->closing) {
    p->paused = false;
    p->reader->arm(*p);
  }
  return static_cast<T_INT4>(n);
}

bool source_checked(T_IPC_CONN /*conn*/, T_PTR arg, uint64_t at, T_INT4 len, const unsigned char *packet,
                    qs::ipc::FrameView *view) {
  auto *p = static_cast<Pin *>(arg);
  std::deque<Checked> &views = p->taken_views;
  while (!views.empty() && views.front().at < at) views.pop_front();
  if (views.empty() || views.front().at != at || views.front().len != len) return false;
  *view = qs::ipc::frame_view_moved(views.front().view, packet);
  views.pop_front();
  return true;
}

const qs::ipc::RecvSource kSource{source_recv, source_checked};

std::shared_ptr<Pin> pin_of(T_IPC_CONN conn) {
  if (conn == nullptr || conn->recv_source != &kSource) return nullptr;
  auto it = state().pins.find(static_cast<const Pin *>(conn->recv_source_arg));
  return it != state().pins.end() ? it->second : nullptr;
}

// Back to the dispatcher: the routing thread reads the connection itself from now on.
void fall_back(T_SRV_CLIENT client) {
  T_IPC_CONN conn = client->conn;
  qs::srv::readers::stop(conn);
  qs::ErrStateGuard keep;
  T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(TsrvSession, conn, T_IO_CHECK_READ, TsrvClientReadDf, client);
  if (obj == nullptr) return;
  TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_CLIENT);
  TipcSessionQueueReadyObject(obj);
}

// The dispatcher's call when a reader woke it: each listed client is read (unless held back),
// and listed again while something waits for it.
void ready_df(T_PTR /*source*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR arg) {
  auto *reader = static_cast<Reader *>(arg);
  for (const std::shared_ptr<Pin> &pin : reader->take_ready()) {
    T_SRV_CLIENT client = pin->client;
    if (client == nullptr || pin->held || client->destroy_flag) continue;
    TsrvClientRead(client);
    if (pin->client == nullptr || pin->held) continue;
    bool again = false, drained = false;
    {
      std::lock_guard<std::mutex> lock(pin->mutex);
      again = pin->waiting() > 0 || (pin->end && !pin->end_told);
      drained = pin->stopped && pin->waiting() == 0;
    }
    if (drained) {
      fall_back(client);
    } else if (again) {
      reader->queue(pin);
    }
  }
}

Reader *next_reader() {
  State &s = state();
  const auto wanted = static_cast<size_t>(qs::srv::readers::count());
  while (s.readers.size() < wanted) {
    auto r = std::make_unique<Reader>();
    if (!r->init()) break;
    qs::ErrStateGuard keep;
    T_IPC_SESSION_OBJECT obj =
        TipcSessionSourceAdd(TsrvSession, r->wake_cell(), 0, nullptr, nullptr, T_IO_CHECK_READ, ready_df, r.get());
    if (obj == nullptr) break;
    TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_CLIENT);
    s.readers.push_back(std::move(r));
  }
  if (s.readers.empty()) return nullptr;
  Reader *r = s.readers[s.next % s.readers.size()].get();
  ++s.next;
  return r;
}

// Whether the client's connection is of the kind a reader reads (srvreaders.h).
bool suits(T_SRV_CLIENT client) {
  T_IPC_CONN conn = client->conn;
  if (conn == nullptr || conn->link == nullptr || conn->link->block_mode) return false;
  if (!qs::ipc::link_short_receive_empties(conn->link)) return false;
  if (conn->read_buf.size != 0 || conn->crypt != nullptr || conn->crypt_hold) return false;
  if (qs::ipc::conn_type_cb_count(conn, T_CB_TYPE_CONN_DECODE) > 0) return false;
  if (conn->peer_int_format != TutGetIntFormat()) return false;
  if (conn->peer_real_format >= 0 && conn->peer_real_format != TutGetRealFormat()) return false;
  return true;
}

}  // namespace

namespace qs::srv::readers {

int count() {
  T_REAL8 wanted = 0.0;
  {
    qs::ErrStateGuard keep;
    qs::option_num("_server_reader_threads", 0.0, &wanted);
  }
  if (wanted >= 1.0) return static_cast<int>(std::min(wanted, 64.0));
  // Measured (srvreaders.h): the hand-off costs more than the routing thread saves on every
  // workload but the widest fan-out, so the server reads on its routing thread unless asked.
  return 1;
}

bool start(T_SRV_CLIENT client) {
  if (client == nullptr || client->destroy_flag || count() <= 1 || !suits(client)) return false;
  T_IPC_CONN conn = client->conn;
  T_INT4 fd = -1;
  {
    qs::ErrStateGuard keep;
    if (!TipcLinkGetMultiplexSource(conn->link, &fd) || fd < 0) return false;
  }
  Reader *reader = next_reader();
  if (reader == nullptr) return false;
  auto pin = std::make_shared<Pin>();
  pin->reader = reader;
  pin->link = conn->link;
  pin->fd = fd;
  pin->max_frame = qs::ipc::conn_max_frame_size();
  pin->client = client;
  {
    qs::ErrStateGuard keep;
    if (T_IPC_SESSION_OBJECT obj = TipcSessionConnLookup(TsrvSession, conn, T_IO_CHECK_READ))
      TipcSessionObjectRemove(TsrvSession, obj);
  }
  state().pins[pin.get()] = pin;
  qs::ipc::conn_set_recv_source(conn, &kSource, pin.get());
  reader->add(pin);
  // What the client sent with its connect exchange and is queued is processed in the next pass.
  if (conn->num_queued > 0) reader->queue(pin);
  return true;
}

bool pinned(T_SRV_CLIENT client) { return client != nullptr && pin_of(client->conn) != nullptr; }

void stop(T_IPC_CONN conn) {
  std::shared_ptr<Pin> pin = pin_of(conn);
  if (pin == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(pin->mutex);
    pin->closing = true;
    pin->idle.wait(lock, [&] { return !pin->busy; });
  }
  pin->reader->remove(pin);
  qs::ipc::conn_set_recv_source(conn, nullptr, nullptr);
  pin->client = nullptr;
  pin->taken_views.clear();
  state().pins.erase(pin.get());
}

void take_back(T_IPC_CONN conn) {
  std::shared_ptr<Pin> pin = pin_of(conn);
  if (pin == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(pin->mutex);
    if (pin->direct) return;
    // Marked before the wait, so that a receive in progress keeps its bytes.
    pin->direct = true;
    pin->closing = true;
    pin->idle.wait(lock, [&] { return !pin->busy; });
  }
  pin->reader->remove(pin);
}

void hold(T_SRV_CLIENT client) {
  if (std::shared_ptr<Pin> pin = pin_of(client != nullptr ? client->conn : nullptr)) pin->held = true;
}

void resume(T_SRV_CLIENT client) {
  std::shared_ptr<Pin> pin = pin_of(client != nullptr ? client->conn : nullptr);
  if (pin == nullptr) return;
  pin->held = false;
  pin->reader->queue(pin);
}

void ready(T_SRV_CLIENT client) {
  if (std::shared_ptr<Pin> pin = pin_of(client != nullptr ? client->conn : nullptr)) pin->reader->queue(pin);
}

}  // namespace qs::srv::readers
