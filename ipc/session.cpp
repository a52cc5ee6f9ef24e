// The session dispatcher.  Descriptors are waited on with epoll, level-triggered, so a wait
// costs in proportion to the descriptors that became ready; the ready objects are then called
// in dispatch order (descending priority, then the order of adding or re-prioritising).
//
// Which descriptors are waited on, and for what, is derived from the objects that hold them:
// two objects on one descriptor keep it registered until the last of them goes.
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "conn_io.h"

struct T_IPC_SESSION_OBJECT_STRUCT {
  T_IPC_SESSION_OBJECT_TYPE type;
  T_IPC_SESSION session;
  T_PTR object;
  T_INT4 multiplex_mode;
  T_INT4 priority;
  T_INT4 multiplex_resource;
  T_IO_CHECK_MODE check_mode;
  T_IPC_SESSION_FUNC callback;
  T_PTR arg;
  T_IPC_SESSION_MULTIPLEX_HOOK multiplex_hook;
  T_PTR multiplex_data;
  T_PTR user_prop;
  T_BOOL in_callback;
  // Removed from its session; freed as soon as no running dispatch refers to it.
  T_BOOL destroy_later;
  // Place among objects of equal priority: a larger number stands behind.
  uint64_t order;
  // References held by running dispatches: a callback running, or a visit still to come.
  T_INT4 holds;
  // In the session's ready list.
  bool queued;
};

namespace {

using Obj = T_IPC_SESSION_OBJECT;

struct DispatchOrder {
  bool operator()(Obj a, Obj b) const {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->order < b->order;
  }
};

struct ObjectKey {
  T_IPC_SESSION_OBJECT_TYPE type;
  T_PTR object;
  T_IO_CHECK_MODE check_mode;
  bool operator==(const ObjectKey &o) const {
    return type == o.type && object == o.object && check_mode == o.check_mode;
  }
};
struct ObjectKeyHash {
  size_t operator()(const ObjectKey &k) const {
    return std::hash<T_PTR>()(k.object) ^ (static_cast<size_t>(k.type) << 1) ^ static_cast<size_t>(k.check_mode);
  }
};

// The objects waiting on one descriptor and what the descriptor is registered for.  A
// descriptor that epoll refuses because it is a plain file is always ready, as select and
// poll report such files.
struct FdWaiters {
  std::vector<Obj> objects;
  uint32_t events = 0;
  bool plain_file = false;
};

// One object found ready (for its check mode) or with an exception condition.
struct Found {
  Obj obj;
  bool ready;
  bool exception;
};

// Counts forks in child processes: an epoll instance is shared with the parent across fork,
// so a child that dispatches makes its own and registers its descriptors again.
std::atomic<uint64_t> g_fork_generation{0};
void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool bad_timeout(T_REAL8 timeout) { return !(timeout >= 0.0) && timeout != -1.0; }

}  // namespace

struct T_IPC_SESSION_STRUCT {
  std::set<Obj, DispatchOrder> objects;
  std::unordered_map<ObjectKey, Obj, ObjectKeyHash> by_key;
  std::unordered_map<T_INT4, FdWaiters> fds;
  std::set<T_INT4> plain_fds;
  std::deque<Obj> ready;
  Obj next_object = nullptr;
  int epoll_fd = -1;
  uint64_t epoll_generation = 0;
  std::vector<epoll_event> events;
  // The list of a wait's ready objects, kept empty between dispatches so that a pass allocates
  // nothing; a dispatch nested in a callback finds it taken and makes its own.
  std::vector<Found> found_spare;
  T_INT4 largest_fd = 0;
  T_PTR user_prop = nullptr;
  uint64_t next_order = 0;
  // Dispatches, main loops and traversals running (nested ones from callbacks included).
  T_INT4 running = 0;
  bool destroy_pending = false;

  ~T_IPC_SESSION_STRUCT() {
    if (epoll_fd >= 0) close(epoll_fd);
  }
};

namespace {

using Session = T_IPC_SESSION;

void release(Obj o) {
  if (--o->holds == 0 && o->destroy_later) delete o;
}

void free_session(Session s);

// Marks a session busy for a scope; a session destroyed meanwhile is freed at the end of the
// outermost scope.
class Running {
 public:
  explicit Running(Session s) : s_(s) { ++s_->running; }
  ~Running() {
    if (--s_->running == 0 && s_->destroy_pending) free_session(s_);
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;

 private:
  Session s_;
};

uint32_t wanted_events(const FdWaiters &w) {
  if (w.objects.empty()) return 0;
  uint32_t ev = EPOLLPRI;
  for (Obj o : w.objects) ev |= o->check_mode == T_IO_CHECK_READ ? EPOLLIN : EPOLLOUT;
  return ev;
}

int epoll_set(Session s, int op, T_INT4 fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(s->epoll_fd, op, fd, &ev);
}

// Brings the registration of one descriptor in line with its objects; the entry goes when no
// object is left.  False with the system's error when the descriptor cannot be waited on.
// The session's epoll instance must be current (epoll_ready) before this is called.  `renew`
// registers the descriptor again even when nothing seems to change: a new object may hold a
// descriptor that was closed, and so left the epoll set, while an older object on the same
// number stayed.
bool sync_fd(Session s, T_INT4 fd, FdWaiters &w, bool renew = false) {
  uint32_t want = wanted_events(w);
  if (want != 0 && want == w.events && !renew) return true;
  if (w.plain_file) {
    if (want == 0) {
      s->plain_fds.erase(fd);
      s->fds.erase(fd);
    } else {
      w.events = want;
    }
    return true;
  }
  if (want == 0) {
    // The descriptor may be closed already, which took it out of the epoll set.
    if (w.events != 0) epoll_set(s, EPOLL_CTL_DEL, fd, 0);
    s->fds.erase(fd);
    return true;
  }
  int rc;
  if (w.events == 0) {
    rc = epoll_set(s, EPOLL_CTL_ADD, fd, want);
    if (rc < 0 && errno == EEXIST) rc = epoll_set(s, EPOLL_CTL_MOD, fd, want);
  } else {
    rc = epoll_set(s, EPOLL_CTL_MOD, fd, want);
    // A descriptor closed and opened again under the same number left the set on its close.
    if (rc < 0 && errno == ENOENT) rc = epoll_set(s, EPOLL_CTL_ADD, fd, want);
  }
  if (rc < 0) {
    if (errno == EPERM) {
      w.plain_file = true;
      w.events = want;
      s->plain_fds.insert(fd);
      return true;
    }
    TutErrNumSetSocket(errno);
    return false;
  }
  w.events = want;
  return true;
}

// The session's epoll instance, made on first use and again in a child process after fork.
bool epoll_ready(Session s) {
  uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (s->epoll_fd >= 0 && s->epoll_generation == generation) return true;
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, note_fork_in_child); });
  if (s->epoll_fd >= 0) close(s->epoll_fd);
  s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (s->epoll_fd < 0) {
    TutErrNumSetSocket(errno);
    return false;
  }
  s->epoll_generation = generation;
  s->plain_fds.clear();
  std::vector<T_INT4> fds;
  for (auto &entry : s->fds) {
    entry.second.events = 0;
    entry.second.plain_file = false;
    fds.push_back(entry.first);
  }
  for (T_INT4 fd : fds) {
    auto it = s->fds.find(fd);
    if (it != s->fds.end() && !sync_fd(s, fd, it->second)) return false;
  }
  return true;
}

Obj add_object(Session s, T_IPC_SESSION_OBJECT_TYPE type, T_PTR object, T_INT4 fd, T_INT4 multiplex_mode,
               T_IPC_SESSION_MULTIPLEX_HOOK hook, T_PTR data, T_IO_CHECK_MODE check_mode, T_IPC_SESSION_FUNC callback,
               T_PTR arg) {
  ObjectKey key{type, object, check_mode};
  if (s->by_key.count(key) != 0) return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<Obj>(nullptr));
  if (s->destroy_pending) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<Obj>(nullptr));
  if (fd < 0) {
    TutErrNumSetSocket(EBADF);
    return nullptr;
  }
  if (!epoll_ready(s)) return nullptr;
  Obj o = new T_IPC_SESSION_OBJECT_STRUCT{};
  o->type = type;
  o->session = s;
  o->object = object;
  o->multiplex_mode = multiplex_mode;
  o->priority = 0;
  o->multiplex_resource = fd;
  o->check_mode = check_mode;
  o->callback = callback;
  o->arg = arg;
  o->multiplex_hook = hook;
  o->multiplex_data = data;
  o->order = s->next_order++;
  try {
    FdWaiters &w = s->fds[fd];
    w.objects.push_back(o);
    if (!sync_fd(s, fd, w, true)) {
      w.objects.pop_back();
      if (w.objects.empty()) s->fds.erase(fd);
      delete o;
      return nullptr;
    }
    s->by_key.emplace(key, o);
    s->objects.insert(o);
    if (s->events.size() < s->fds.size()) s->events.resize(s->fds.size() * 2);
  } catch (const std::bad_alloc &) {
    // Undo what got in; the object was never visible to the caller.
    auto it = s->fds.find(fd);
    if (it != s->fds.end()) {
      auto &v = it->second.objects;
      v.erase(std::remove(v.begin(), v.end(), o), v.end());
      sync_fd(s, fd, it->second);
    }
    s->by_key.erase(key);
    s->objects.erase(o);
    delete o;
    return qs::fail(T_ERR_NO_MEMORY, static_cast<Obj>(nullptr));
  }
  if (fd > s->largest_fd) s->largest_fd = fd;
  return o;
}

// Takes an object out of every structure of its session; it is freed now unless a running
// dispatch still refers to it.
void detach(Session s, Obj o) {
  if (o->queued) {
    auto it = std::find(s->ready.begin(), s->ready.end(), o);
    if (it != s->ready.end()) s->ready.erase(it);
    o->queued = false;
  }
  {
    qs::ErrStateGuard keep;
    // After a fork the child's own wait set is made first, so the parent's is not touched.
    bool current = epoll_ready(s);
    auto fit = s->fds.find(o->multiplex_resource);
    if (fit != s->fds.end()) {
      auto &v = fit->second.objects;
      v.erase(std::remove(v.begin(), v.end(), o), v.end());
      if (current) {
        sync_fd(s, o->multiplex_resource, fit->second);
      } else if (v.empty()) {
        s->fds.erase(fit);
      }
    }
  }
  if (s->next_object == o) {
    auto it = s->objects.find(o);
    s->next_object = (it != s->objects.end() && std::next(it) != s->objects.end()) ? *std::next(it) : nullptr;
  }
  s->by_key.erase(ObjectKey{o->type, o->object, o->check_mode});
  s->objects.erase(o);
  o->destroy_later = T_TRUE;
  if (o->holds == 0) delete o;
}

void detach_all(Session s) {
  while (!s->objects.empty()) detach(s, *s->objects.begin());
}

void free_session(Session s) {
  detach_all(s);
  delete s;
}

// Runs an object's callback; the caller holds the object for the call.
void call_object(Session s, Obj o) {
  T_IPC_SESSION_DISPATCH_DATA_STRUCT data{s, o->check_mode, o};
  T_BOOL was_in_callback = o->in_callback;
  o->in_callback = T_TRUE;
  o->callback(o->object, &data, o->arg);
  o->in_callback = was_in_callback;
}

// Calls the objects queued as ready when the round began, in queue order.  Objects queued by
// these callbacks wait for the next round, so a callback that queues itself cannot hold the
// dispatcher in one round for ever.
void call_queued(Session s) {
  std::deque<Obj> batch;
  batch.swap(s->ready);
  for (Obj o : batch) ++o->holds;
  for (Obj o : batch) {
    if (!o->destroy_later && o->queued) {
      o->queued = false;
      call_object(s, o);
    }
    release(o);
  }
}

T_INT4 wait_ms(double seconds, bool *capped) {
  *capped = false;
  if (seconds <= 0.0) return 0;
  double ms = std::ceil(seconds * 1000.0);
  if (ms > INT_MAX / 2) {
    *capped = true;
    return INT_MAX / 2;
  }
  return static_cast<T_INT4>(ms);
}

// One wait of up to `timeout` seconds (-1.0 for ever) for the session's descriptors; the
// objects found ready or with an exception condition go into `found`.  A wait that a signal
// interrupts ends with error 16, so that a program's own signal ends even a wait of -1.0 (the
// server takes 16 as a normal end of its wait); the link drivers' reads and writes, not the
// dispatcher, retry a signal the interrupt counter did not count.
bool wait_for_objects(Session s, T_REAL8 timeout, std::vector<Found> *found) {
  if (!epoll_ready(s)) return false;
  qs::Deadline deadline(timeout < 0.0 ? 0.0 : timeout);
  if (s->events.empty()) s->events.resize(8);
  int n;
  for (;;) {
    bool capped = false;
    T_INT4 ms = -1;
    if (!s->plain_fds.empty()) {
      ms = 0;
    } else if (timeout >= 0.0) {
      ms = wait_ms(deadline.remaining(), &capped);
    }
    n = epoll_wait(s->epoll_fd, s->events.data(), static_cast<int>(s->events.size()), ms);
    if (n < 0) {
      if (errno == EINTR) return qs::fail(T_ERR_INTERRUPTED, false);
      TutErrNumSetSocket(errno);
      return false;
    }
    if (n == 0 && capped) continue;
    break;
  }
  for (int i = 0; i < n; ++i) {
    auto it = s->fds.find(s->events[static_cast<size_t>(i)].data.fd);
    if (it == s->fds.end()) continue;
    uint32_t ev = s->events[static_cast<size_t>(i)].events;
    bool readable = (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
    bool writable = (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    bool exception = (ev & EPOLLPRI) != 0;
    for (Obj o : it->second.objects) {
      bool ready = o->check_mode == T_IO_CHECK_READ ? readable : writable;
      if (ready || exception) found->push_back(Found{o, ready, exception});
    }
  }
  for (T_INT4 fd : s->plain_fds) {
    auto it = s->fds.find(fd);
    if (it == s->fds.end()) continue;
    for (Obj o : it->second.objects) found->push_back(Found{o, true, false});
  }
  return true;
}

std::string object_name(Obj o) {
  switch (o->type) {
    case T_IPC_SESSION_OBJECT_LINK: {
      auto link = static_cast<T_IPC_LINK>(o->object);
      return link->name != nullptr ? link->name : "";
    }
    case T_IPC_SESSION_OBJECT_CONN: {
      auto conn = static_cast<T_IPC_CONN>(o->object);
      return conn->name != nullptr ? conn->name : "";
    }
    default:
      return std::to_string(o->multiplex_resource);
  }
}

const char *object_kind(Obj o) {
  switch (o->type) {
    case T_IPC_SESSION_OBJECT_LINK:
      return "Link";
    case T_IPC_SESSION_OBJECT_CONN:
      return "Connection";
    default:
      return "Source";
  }
}

// The round over the objects found: each is visited in dispatch order, warned about when its
// descriptor had an exception condition, and, when ready, called at once (call_now) or queued.
// Objects removed before their turn are not visited.
bool walk(Session s, std::vector<Found> &found, bool call_now) {
  if (s->objects.empty()) return qs::fail(T_ERR_TIMEOUT_REACHED, false);
  if (found.size() > 1)
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return DispatchOrder()(a.obj, b.obj); });
  for (const Found &f : found) ++f.obj->holds;
  bool any = false;
  for (size_t i = 0; i < found.size(); ++i) {
    Obj o = found[i].obj;
    if (!o->destroy_later) {
      size_t next = i + 1;
      while (next < found.size() && found[next].obj->destroy_later) ++next;
      s->next_object = next < found.size() ? found[next].obj : nullptr;
      if (found[i].exception) TutWarning("Socket exception happened on %s <%s>\n", object_kind(o), object_name(o).c_str());
      if (found[i].ready) {
        any = true;
        if (call_now) {
          call_object(s, o);
        } else if (!o->queued) {
          s->ready.push_back(o);
          o->queued = true;
        }
      }
    }
    release(o);
  }
  s->next_object = nullptr;
  TutErrNumSet(T_ERR_TIMEOUT_REACHED);
  return any;
}

// The session's spare list of ready objects for one wait and walk, given back (emptied) at the
// end of the scope, before the Running scope around it may free the session.
class SpareFound {
 public:
  explicit SpareFound(Session s) : s_(s) { list.swap(s_->found_spare); }
  ~SpareFound() {
    list.clear();
    if (list.capacity() > s_->found_spare.capacity()) list.swap(s_->found_spare);
  }
  SpareFound(const SpareFound &) = delete;
  SpareFound &operator=(const SpareFound &) = delete;
  std::vector<Found> list;

 private:
  Session s_;
};

Obj lookup(Session s, T_IPC_SESSION_OBJECT_TYPE type, T_PTR object, T_IO_CHECK_MODE mode) {
  auto it = s->by_key.find(ObjectKey{type, object, mode});
  if (it == s->by_key.end()) return qs::fail(T_ERR_DOESNT_EXIST, static_cast<Obj>(nullptr));
  return it->second;
}

template <typename T, typename Fn>
T without_exceptions(T failure, Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    return qs::fail(T_ERR_NO_MEMORY, failure);
  }
}

// The descriptor, multiplex hook and data of a link, as its driver gives them.
Obj add_link_object(Session s, T_IPC_SESSION_OBJECT_TYPE type, T_PTR object, T_IPC_LINK link,
                    T_IO_CHECK_MODE check_mode, T_IPC_SESSION_FUNC callback, T_PTR arg) {
  if (link->driver->multiplex_mode != 0) return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<Obj>(nullptr));
  if (s->by_key.count(ObjectKey{type, object, check_mode}) != 0) {
    return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<Obj>(nullptr));
  }
  T_INT4 fd = -1;
  if (!TipcLinkGetMultiplexSource(link, &fd)) return nullptr;
  auto hook = reinterpret_cast<T_IPC_SESSION_MULTIPLEX_HOOK>(link->driver->reserved1);
  return without_exceptions(static_cast<Obj>(nullptr), [&] {
    return add_object(s, type, object, fd, 0, hook, link->driver->reserved2, check_mode, callback, arg);
  });
}

}  // namespace

extern "C" {

T_IPC_SESSION TipcSessionCreate(void) {
  auto *s = new (std::nothrow) T_IPC_SESSION_STRUCT();
  if (s == nullptr) return qs::fail(T_ERR_NO_MEMORY, static_cast<T_IPC_SESSION>(nullptr));
  return s;
}

T_BOOL TipcSessionDestroy(T_IPC_SESSION session) {
  if (session == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (session->running > 0) {
    detach_all(session);
    session->destroy_pending = true;
    return T_TRUE;
  }
  free_session(session);
  return T_TRUE;
}

T_IPC_SESSION_OBJECT TipcSessionLinkAdd(T_IPC_SESSION session, T_IPC_LINK link, T_IO_CHECK_MODE check_mode,
                                        T_IPC_SESSION_FUNC callback, T_PTR arg) {
  if (session == nullptr || link == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (!qs::ipc::check_mode_valid(&check_mode)) return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  if (callback == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  return add_link_object(session, T_IPC_SESSION_OBJECT_LINK, link, link, check_mode, callback, arg);
}

T_IPC_SESSION_OBJECT TipcSessionLinkLookup(T_IPC_SESSION session, T_IPC_LINK link, T_IO_CHECK_MODE check_mode) {
  if (session == nullptr || link == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (!qs::ipc::check_mode_valid(&check_mode)) return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  return lookup(session, T_IPC_SESSION_OBJECT_LINK, link, check_mode);
}

T_IPC_SESSION_OBJECT TipcSessionConnAdd(T_IPC_SESSION session, T_IPC_CONN conn, T_IO_CHECK_MODE check_mode,
                                        T_IPC_SESSION_FUNC callback, T_PTR arg) {
  if (session == nullptr || conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (!qs::ipc::check_mode_valid(&check_mode)) return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  if (callback == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<Obj>(nullptr));
  return add_link_object(session, T_IPC_SESSION_OBJECT_CONN, conn, conn->link, check_mode, callback, arg);
}

T_IPC_SESSION_OBJECT TipcSessionConnLookup(T_IPC_SESSION session, T_IPC_CONN conn, T_IO_CHECK_MODE check_mode) {
  if (session == nullptr || conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (!qs::ipc::check_mode_valid(&check_mode)) return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  return lookup(session, T_IPC_SESSION_OBJECT_CONN, conn, check_mode);
}

T_IPC_SESSION_OBJECT TipcSessionSourceAdd(T_IPC_SESSION session, T_INT4 *fd, T_INT4 multiplex_mode,
                                          T_IPC_SESSION_MULTIPLEX_HOOK hook, T_PTR data, T_IO_CHECK_MODE check_mode,
                                          T_IPC_SESSION_FUNC callback, T_PTR arg) {
  if (session == nullptr || fd == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (!qs::ipc::check_mode_valid(&check_mode) || multiplex_mode < 0 || multiplex_mode > 7) {
    return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  }
  if (callback == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (multiplex_mode != 0) return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<Obj>(nullptr));
  return without_exceptions(static_cast<Obj>(nullptr), [&] {
    return add_object(session, T_IPC_SESSION_OBJECT_SOURCE, fd, *fd, multiplex_mode, hook, data, check_mode, callback,
                      arg);
  });
}

T_IPC_SESSION_OBJECT TipcSessionSourceLookup(T_IPC_SESSION session, T_INT4 *fd, T_INT4 multiplex_mode,
                                             T_IO_CHECK_MODE check_mode) {
  if (session == nullptr || fd == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (!qs::ipc::check_mode_valid(&check_mode) || multiplex_mode < 0 || multiplex_mode > 7) {
    return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  }
  return lookup(session, T_IPC_SESSION_OBJECT_SOURCE, fd, check_mode);
}

T_BOOL TipcSessionObjectRemove(T_IPC_SESSION session, T_IPC_SESSION_OBJECT object) {
  if (session == nullptr || object == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (object->session != session) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (object->destroy_later) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  detach(session, object);
  return T_TRUE;
}

T_BOOL TipcSessionDispatch(T_IPC_SESSION session, T_REAL8 timeout) {
  if (session == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (bad_timeout(timeout)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return without_exceptions(T_FALSE, [&]() -> T_BOOL {
    Running running(session);
    if (!session->ready.empty()) {
      call_queued(session);
      return T_TRUE;
    }
    SpareFound found(session);
    if (!wait_for_objects(session, timeout, &found.list)) return T_FALSE;
    return walk(session, found.list, true) ? T_TRUE : T_FALSE;
  });
}

T_BOOL TipcSessionMainLoop(T_IPC_SESSION session, T_REAL8 timeout) {
  if (session == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (bad_timeout(timeout)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  Running running(session);
  qs::Deadline deadline(timeout < 0.0 ? 0.0 : timeout);
  for (;;) {
    T_REAL8 left = -1.0;
    if (timeout >= 0.0) {
      left = deadline.remaining();
      if (left < 0.0) return T_TRUE;
    }
    if (!TipcSessionDispatch(session, left)) return TutErrNumGet() == T_ERR_TIMEOUT_REACHED ? T_TRUE : T_FALSE;
    if (session->destroy_pending) return T_TRUE;
  }
}

T_IPC_SESSION_OBJECT TipcSessionObjectNext(T_IPC_SESSION session, T_REAL8 timeout) {
  if (session == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<Obj>(nullptr));
  if (bad_timeout(timeout)) return qs::fail(T_ERR_VAL_INVALID, static_cast<Obj>(nullptr));
  return without_exceptions(static_cast<Obj>(nullptr), [&]() -> Obj {
    Running running(session);
    if (session->ready.empty()) {
      SpareFound found(session);
      if (!wait_for_objects(session, timeout, &found.list)) return nullptr;
      walk(session, found.list, false);
    }
    if (session->ready.empty()) return qs::fail(T_ERR_TIMEOUT_REACHED, static_cast<Obj>(nullptr));
    Obj o = session->ready.front();
    session->ready.pop_front();
    o->queued = false;
    return o;
  });
}

T_BOOL TipcSessionQueueReadyObject(T_IPC_SESSION_OBJECT object) {
  if (object == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (object->destroy_later) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  if (object->queued) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  return without_exceptions(T_FALSE, [&]() -> T_BOOL {
    object->session->ready.push_back(object);
    object->queued = true;
    if (object->multiplex_hook != nullptr) {
      object->multiplex_hook(object, object->check_mode, object->session, nullptr, nullptr);
    }
    return T_TRUE;
  });
}

T_PTR TipcSessionObjectTraverse(T_IPC_SESSION session, T_IPC_SESSION_TRAV_FUNC func, T_PTR arg) {
  if (session == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  return without_exceptions(static_cast<T_PTR>(nullptr), [&]() -> T_PTR {
    Running running(session);
    std::vector<Obj> all(session->objects.begin(), session->objects.end());
    for (Obj o : all) ++o->holds;
    T_PTR result = nullptr;
    for (Obj o : all) {
      if (result == nullptr && !o->destroy_later) result = func(session, o, arg);
      release(o);
    }
    if (result == nullptr) TutErrNumSet(T_ERR_END_OF_TRAVERSAL);
    return result;
  });
}

T_BOOL TipcSessionObjectSetPriority(T_IPC_SESSION_OBJECT object, T_INT4 priority) {
  if (object == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (object->destroy_later) {
    object->priority = priority;
    return T_TRUE;
  }
  Session s = object->session;
  // Re-keyed in place: the set's node is reused, so nothing is allocated.
  auto node = s->objects.extract(object);
  object->priority = priority;
  object->order = s->next_order++;
  s->objects.insert(std::move(node));
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetType(T_IPC_SESSION_OBJECT object, T_IPC_SESSION_OBJECT_TYPE *type_return) {
  if (object == nullptr || type_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *type_return = object->type;
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetMultiplexMode(T_IPC_SESSION_OBJECT object, T_INT4 *mode_return) {
  if (object == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *mode_return = object->multiplex_mode;
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetPriority(T_IPC_SESSION_OBJECT object, T_INT4 *priority_return) {
  if (object == nullptr || priority_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *priority_return = object->priority;
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetCheckMode(T_IPC_SESSION_OBJECT object, T_IO_CHECK_MODE *mode_return) {
  if (object == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *mode_return = object->check_mode;
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetSession(T_IPC_SESSION_OBJECT object, T_IPC_SESSION *session_return) {
  if (object == nullptr || session_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *session_return = object->session;
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetObject(T_IPC_SESSION_OBJECT object, T_PTR **object_return) {
  if (object == nullptr || object_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *object_return = &object->object;
  return T_TRUE;
}

T_BOOL TipcSessionObjectGetUserProp(T_IPC_SESSION_OBJECT object, T_PTR *prop_return) {
  if (object == nullptr || prop_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *prop_return = object->user_prop;
  return T_TRUE;
}

T_BOOL TipcSessionObjectSetUserProp(T_IPC_SESSION_OBJECT object, T_PTR prop) {
  if (object == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  object->user_prop = prop;
  return T_TRUE;
}

T_BOOL TipcSessionGetUserProp(T_IPC_SESSION session, T_PTR *prop_return) {
  if (session == nullptr || prop_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *prop_return = session->user_prop;
  return T_TRUE;
}

T_BOOL TipcSessionSetUserProp(T_IPC_SESSION session, T_PTR prop) {
  if (session == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  session->user_prop = prop;
  return T_TRUE;
}

void TipcSessionNoDispatchDf(T_PTR object, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg) {
  TutWarning("TipcSessionNoDispatchDf called.\n");
  if (data != nullptr) TipcSessionObjectPrint(data->object, TutOutDebug);
}

T_BOOL TipcSessionObjectPrint(T_IPC_SESSION_OBJECT object, T_OUT_FUNC func) {
  if (object == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  func("  type = %d\n", static_cast<int>(object->type));
  switch (object->type) {
    case T_IPC_SESSION_OBJECT_LINK:
      func("  link %s\n", object_name(object).c_str());
      break;
    case T_IPC_SESSION_OBJECT_CONN:
      func("  conn %s\n", object_name(object).c_str());
      break;
    default:
      func("  source %ld\n", static_cast<long>(object->multiplex_resource));
      break;
  }
  func("  multiplex mode = %d\n", static_cast<int>(object->multiplex_mode));
  func("  priority = %ld\n", static_cast<long>(object->priority));
  func("  multiplex resource = %p\n", reinterpret_cast<void *>(static_cast<intptr_t>(object->multiplex_resource)));
  func("  check mode = %d\n", static_cast<int>(object->check_mode));
  func("  user prop = %p.\n", object->user_prop);
  return T_TRUE;
}

T_BOOL TipcSessionPrint(T_IPC_SESSION session, T_OUT_FUNC func) {
  if (session == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return without_exceptions(T_FALSE, [&]() -> T_BOOL {
    Running running(session);
    func("largest fd = %ld.\n", static_cast<long>(session->largest_fd));
    std::set<T_INT4> read_fds, write_fds, all_fds;
    for (const auto &entry : session->fds) {
      all_fds.insert(entry.first);
      for (Obj o : entry.second.objects) (o->check_mode == T_IO_CHECK_READ ? read_fds : write_fds).insert(entry.first);
    }
    auto print_set = [&](const char *title, const std::set<T_INT4> &fds) {
      func("%s", title);
      for (T_INT4 fd : fds) func("  fd %ld is set.\n", static_cast<long>(fd));
    };
    print_set("read_set:\n", read_fds);
    print_set("write_set:\n", write_fds);
    print_set("except_set:\n", all_fds);
    func("user prop = %p.\n", session->user_prop);
    func("num objects = %ld.\n", static_cast<long>(session->objects.size()));
    func("objects:\n");
    long index = 0;
    long next_index = -1;
    for (Obj o : session->objects) {
      if (o == session->next_object) next_index = index;
      func("object[%ld]:\n", index++);
      TipcSessionObjectPrint(o, func);
    }
    func("num ready objects = %ld.\n", static_cast<long>(session->ready.size()));
    func("ready objects:\n");
    index = 0;
    for (Obj o : session->ready) {
      func("object[%ld]:\n", index++);
      TipcSessionObjectPrint(o, func);
    }
    if (next_index >= 0) {
      func("next dispatch object = #%d\n", static_cast<int>(next_index));
    } else {
      func("next dispatch object = <NONE>\n");
    }
    return T_TRUE;
  });
}

}  // extern "C"
