// What this server tells the other servers of the group about its guaranteed delivery.  The
// calls stand here with the bodies a server alone needs (nobody to tell); the server group
// fills them in.  An init that reaches no server completes at once, so no publisher waits.
#include "gmd.h"

namespace qs::srv::gmd::group {

bool srv_init_start(T_SRV_SUBJECT /*subject*/, T_SRV_CLIENT /*client*/) { return false; }

void srv_delete_init(T_SRV_SUBJECT /*subject*/) {}

}  // namespace qs::srv::gmd::group

extern "C" {

T_BOOL TsrvServerSrvGmdClientStatus(T_CONST_STR /*project_name*/, T_CONST_STR /*client_name*/, T_INT4 /*status*/,
                                    T_INT4 /*err_num*/, T_PTR_ARY /*servers*/) {
  return T_TRUE;
}

T_BOOL TsrvServerSrvGmdClientSubjectSetSubscribe(T_CONST_STR /*project_name*/, T_CONST_STR /*subject_name*/,
                                                 T_CONST_STR /*client_name*/, T_INT4 /*disconnect_mode*/,
                                                 T_BOOL /*lb_flag*/, T_INT4 /*warm*/, T_BOOL /*subscribe_flag*/,
                                                 T_PTR_ARY /*servers*/) {
  return T_TRUE;
}

}  // extern "C"
