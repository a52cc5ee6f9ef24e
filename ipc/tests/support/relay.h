// A frame relay for the tests of encrypted connections: a thread that passes the bytes of one
// connection between its two ends (two sockets it owns), cut into frames, keeps everything it
// saw, and on cue changes one frame of a direction: a flipped byte, sent twice, dropped, cut
// short, a plain packet put before it, or a type-3 frame held back and written together with
// the frame after it (so that the reader gets both in one receive).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qsipc.h"

namespace qstest {

class FrameRelay {
 public:
  enum class Damage { kNone, kFlip, kReplay, kDrop, kCut, kInjectPlain, kJoinAfterType3 };
  // Direction 0: bytes from end a to end b; 1: from b to a.  skip_block: the first 16 bytes of
  // each direction are the handshake block, not a frame.
  FrameRelay(int fd_a, int fd_b, bool skip_block) {
    fds_[0] = fd_a;
    fds_[1] = fd_b;
    for (auto &d : dir_) d.skip = skip_block ? 16 : 0;
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~FrameRelay() {
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {fds_[0], fds_[1], wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  FrameRelay(const FrameRelay &) = delete;
  FrameRelay &operator=(const FrameRelay &) = delete;

  // Applies the damage to the next whole frame of the direction (plain: the packet injected).
  void arm(int direction, Damage damage, std::vector<uint8_t> plain = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    dir_[direction].damage = damage;
    dir_[direction].plain = std::move(plain);
  }
  // Everything that passed (or was dropped) so far, both directions.
  std::string seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Forgets what was seen so far.
  void clear_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  // Whether either end has closed.
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  struct Direction {
    size_t skip = 0;
    std::vector<uint8_t> pending;
    Damage damage = Damage::kNone;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> held;  // a type-3 frame waiting for the next one
  };

  static bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  static T_INT4 frame_type(const std::vector<uint8_t> &f) {
    if (f.size() < 40) return -1;
    uint32_t v = 0;
    std::memcpy(&v, f.data() + 12, 4);
    return static_cast<T_INT4>(v);
  }

  // Sends one whole frame from direction d, damaged when armed.
  bool pass_frame(int d, std::vector<uint8_t> f) {
    Direction &dir = dir_[d];
    int to = fds_[1 - d];
    Damage damage;
    std::vector<uint8_t> plain;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.append(f.begin(), f.end());
      damage = dir.damage;
      plain = dir.plain;
      // A held type-3 frame keeps the damage armed until the frame after it.
      if (damage != Damage::kJoinAfterType3 || !dir.held.empty()) dir.damage = Damage::kNone;
    }
    switch (damage) {
      case Damage::kNone: break;
      case Damage::kFlip: f[f.size() / 2] ^= 0x01; break;
      case Damage::kReplay: return write_all(to, f.data(), f.size()) && write_all(to, f.data(), f.size());
      case Damage::kDrop: return true;
      case Damage::kCut: {
        f.resize(f.size() - 8);
        const auto n = static_cast<uint32_t>(f.size());
        std::memcpy(f.data(), &n, 4);
        break;
      }
      case Damage::kInjectPlain: f.insert(f.begin(), plain.begin(), plain.end()); break;
      case Damage::kJoinAfterType3:
        if (dir.held.empty() && frame_type(f) == 3) {
          dir.held = std::move(f);
          return true;
        }
        if (!dir.held.empty()) {
          f.insert(f.begin(), dir.held.begin(), dir.held.end());
          dir.held.clear();
        }
        break;
    }
    return write_all(to, f.data(), f.size());
  }

  bool forward(int d) {
    uint8_t buf[65536];
    ssize_t n = ::read(fds_[d], buf, sizeof buf);
    if (n <= 0) return false;
    Direction &dir = dir_[d];
    size_t at = 0;
    if (dir.skip > 0) {
      size_t k = std::min(dir.skip, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.append(reinterpret_cast<char *>(buf), k);
      }
      if (!write_all(fds_[1 - d], buf, k)) return false;
      dir.skip -= k;
      at = k;
    }
    dir.pending.insert(dir.pending.end(), buf + at, buf + n);
    for (;;) {
      if (dir.pending.size() < 4) return true;
      uint32_t len = 0;
      std::memcpy(&len, dir.pending.data(), 4);  // this host's byte order, as both ends write it
      if (len < 4) return false;
      if (dir.pending.size() < len) return true;
      std::vector<uint8_t> f(dir.pending.begin(), dir.pending.begin() + len);
      dir.pending.erase(dir.pending.begin(), dir.pending.begin() + len);
      if (!pass_frame(d, std::move(f))) return false;
    }
  }

  void run() {
    for (;;) {
      pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) return;
      for (int d = 0; d < 2; ++d) {
        if (p[d].revents != 0 && !forward(d)) {
          // One end has gone: the other sees its link close.
          shutdown(fds_[0], SHUT_RDWR);
          shutdown(fds_[1], SHUT_RDWR);
          std::lock_guard<std::mutex> lock(mutex_);
          ended_ = true;
          return;
        }
      }
    }
  }

  int fds_[2];
  int wake_[2];
  Direction dir_[2];
  std::mutex mutex_;
  std::string seen_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace qstest
