// The main loop of the server and its deferred destruction.
#include <algorithm>

#include "gmd/gmd.h"
#include "group/group.h"
#include "internal.h"
#include "srvreaders.h"
#include "kind.h"

extern "C" {

T_REAL8 srvLastReconnectTime = 0.0;

}  // extern "C"

namespace {

bool g_in_pass = false;
// The wall time taken first in the current pass (0.0: none yet), see qs::srv::pass_wall_time.
T_REAL8 g_pass_time = 0.0;

}  // namespace

namespace qs::srv {

T_REAL8 option_value(T_OPTION option) {
  // What TutOptionGetNum gives for a numeric option with a value, read in place: each pass asks
  // for a few options several times, and the getter fails (which would set the error number)
  // in no other case, so 0.0 stands for every failure and the error state is never touched.
  if (option == nullptr || option->type != T_OPT_TYPE_NUMERIC || option->value == nullptr) return 0.0;
  return *static_cast<const T_REAL8 *>(option->value);
}

}  // namespace qs::srv

namespace {

using qs::srv::option_value;

}  // namespace

extern "C" {

T_BOOL srvSyncOnce(void) {
  // Only the clients with output waiting or marked for destruction are visited.
  bool destroyed = qs::srv::clients_sync();
  if (TsrvDirectServerTable != nullptr) {
    for (T_INT4 i = T_GPA_COUNT(TsrvDirectServerTable) - 1; i >= 0; --i) {
      if (i >= T_GPA_COUNT(TsrvDirectServerTable)) continue;
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i));
      if (server->destroy_flag) {
        server->destroy_flag = T_FALSE;
        if (!TsrvServerDestroy(server, T_TRUE)) TutWarning("TsrvSyncAll: TsrvServerDestroy failed.\n");
        destroyed = true;
      } else {
        qs::ErrStateGuard keep;
        TsrvServerFlush(server);
      }
    }
  }
  return destroyed ? T_TRUE : T_FALSE;
}

}  // extern "C"

namespace qs::srv {

bool run_pass_active() { return g_in_pass; }

T_REAL8 pass_wall_time() {
  if (!g_in_pass) return TutGetWallTime();
  if (g_pass_time == 0.0) g_pass_time = TutGetWallTime();
  return g_pass_time;
}

T_REAL8 run_one_wait() {
  T_REAL8 w = 60.0;
  T_REAL8 read_timeout = option_value(srvServerReadTimeout);
  if (read_timeout > 0.0) {
    w = std::min(w, read_timeout);
    T_REAL8 keep_alive = option_value(srvServerKeepAliveTimeout);
    if (keep_alive > 0.0) w = std::min(w, keep_alive);
  }
  // Warm clients, receivers waiting for their server and publishing subjects: the time left of
  // their timeouts.
  T_REAL8 gmd = qs::srv::gmd::wait();
  if (gmd >= 0.0) w = std::min(w, gmd);
  T_REAL8 reconnect = qs::srv::group::reconnect_wait();
  if (reconnect >= 0.0) w = std::min(w, reconnect);
  // An accepted connection waiting for its handshake or first message is dropped when due.
  T_REAL8 pending = pending_accept_wait();
  if (pending >= 0.0) w = std::min(w, pending);
  T_REAL8 incomplete = incomplete_wait();
  if (incomplete >= 0.0) w = std::min(w, incomplete);
  T_REAL8 unique = unique_check_wait();
  if (unique >= 0.0) w = std::min(w, unique);
  T_REAL8 hold = flow::wait();
  if (hold >= 0.0) w = std::min(w, hold);
  // A leaving client gives up its next slice of subscriptions after this pass.
  if (clients_leaving()) w = 0.0;
  return w;
}

}  // namespace qs::srv

extern "C" {

void TsrvStart(void) {
  if (TsrvCmdModeFlag) {
    TutCommandMainLoop();
  } else {
    TsrvRunAll();
  }
}

void TsrvRunAll(void) {
  for (;;) {
    TsrvRunOne();
    if (TsrvCmdModeFlag) {
      if (TutInterruptGet() > 0) {
        TutOut("*** Received interrupt from user. ***\n");
        TutInterruptReset();
        return;
      }
    } else {
      qs::srv::exit_on_sigint();
    }
  }
}

void TsrvRunOne(void) {
  srvInitGlobals();
  // The wake pipe is in place before the flag is tested: a signal after the test ends the wait.
  qs::srv::sigint_wake_ensure();
  if (!TsrvCmdModeFlag && qs::srv::sigint_received()) return;
  qs::srv::gmd::mark_resend();
  T_REAL8 w = qs::srv::run_one_wait();
  g_in_pass = true;
  g_pass_time = 0.0;
  if (!TipcSessionDispatch(TsrvSession, w)) {
    T_INT4 err = TutErrNumGet();
    if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_INTERRUPTED)
      TutWarning("TsrvRunOne: TipcSessionDispatch failed with error %ld.\n", static_cast<long>(err));
  }
  g_in_pass = false;
  g_pass_time = 0.0;
  if (!TsrvCmdModeFlag && qs::srv::sigint_received()) return;
  qs::srv::leaving_clients_step();
  qs::srv::verbose_flush();
  qs::srv::pending_accepts_expire();
  qs::srv::incomplete_expire();
  qs::srv::unique_check_expire();
  qs::srv::flow::expire();
  // Pending group messages may be resent from now on: not within the step that started them.
  // The records this pass made are the newest, at the end of the list (records are only ever
  // appended, and none loses its mark): the walk goes back from the end to the first record
  // marked before, instead of over every message still waiting (thousands while many clients
  // join or leave beside a linked server, on every pass).
  if (TsrvServerSendAck != nullptr)
    for (T_DEQUE_STRUCT *n = TsrvServerSendAck->prev; n != TsrvServerSendAck; n = n->prev) {
      auto send_ack = reinterpret_cast<T_SRV_SERVER_SEND_ACK>(n);
      if (send_ack->resend_flag) break;
      send_ack->resend_flag = 1;
    }
  if (option_value(srvServerReadTimeout) > 0.0 && TsrvDirectServerTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectServerTable); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i));
      if (server->conn == nullptr || TipcConnCheck(server->conn, T_IO_CHECK_READ, 0.0)) continue;
      if (TutErrNumGet() != T_ERR_FAILURE_DETECTED) continue;
      TsrvVerbose("Detected network failure with %s <%s>.\n", qs::srv::kind().name, server->name);
      TsrvServerDestroy(server, T_TRUE);
      TsrvSyncAll();
      fflush(stdout);
      return;
    }
  }
  // At most one warm client expires per pass; receivers and publishing subjects that are due
  // all go.
  if (qs::srv::gmd::expire_warm_client()) {
    TsrvSyncAll();
    fflush(stdout);
    return;
  }
  qs::srv::gmd::expire_receivers();
  qs::srv::gmd::expire_publish_subjects();
  if (qs::srv::group::reconnect_wait() == 0.0) {
    qs::srv::kind().group_create(T_FALSE);
    qs::srv::group::reconnect_done();
  }
  TsrvSyncAll();
  // What the pass printed is seen now, also when the output is a pipe.
  qs::srv::verbose_flush();
  fflush(stdout);
  if (qs::srv::kind().pass_end != nullptr) qs::srv::kind().pass_end();
}

void TsrvSyncAll(void) {
  if (srvSyncOnce()) srvSyncOnce();
}

void srvInitConnect(void) {
  srvInitGlobals();
  T_REAL8 period = 0.0;
  {
    qs::ErrStateGuard keep;
    qs::option_num("init_connect_timeout", 0.0, &period);
  }
  if (!TipcSessionMainLoop(TsrvSession, period)) {
    T_INT4 err = TutErrNumGet();
    if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_INTERRUPTED)
      TutWarning("srvInitConnect: TipcSessionMainLoop failed with error %ld.\n", static_cast<long>(err));
  }
  if (TsrvDirectServerTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectServerTable); ++i) {
      auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i));
      qs::ErrStateGuard keep;
      T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(TsrvSession, server->conn, T_IO_CHECK_READ, TsrvServerReadDf, server);
      if (obj != nullptr) TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_SERVER);
    }
  }
  if (TsrvDirectClientTable != nullptr) {
    for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectClientTable); ++i) {
      auto client = static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i));
      qs::ErrStateGuard keep;
      T_IPC_SESSION_OBJECT obj = TipcSessionConnAdd(TsrvSession, client->conn, T_IO_CHECK_READ, TsrvClientReadDf, client);
      if (obj != nullptr) TipcSessionObjectSetPriority(obj, T_SRV_PRIORITY_CLIENT);
      qs::srv::readers::start(client);
    }
  }
  TsrvInitConnectDoneFlag = T_TRUE;
  TsrvSyncAll();
}

}  // extern "C"
