/*
 * Registers process callbacks and records them in parallel lists, one entry each per callback made
 * here, so that DeleteAll destroys just those and not ones found already registered.
 */
#include "qscblist.h"

int CQsCbList::Add(T_INT4 type_num, T_CB_FUNC func, T_PTR arg) {
  T_ERR_STATE saved;
  // A missing type is an ordinary outcome here, so its error number is not left behind.
  TutErrNumSave(&saved);
  TipcMt mt(type_num);
  TutErrNumRestore(&saved);
  if (!mt.status) return 0;
  TipcSrv *srv = TipcSrv::Instance();
  TutErrNumSave(&saved);
  T_CB there = srv->ProcessCbLookup(mt, func, arg);
  TutErrNumRestore(&saved);
  if (there != nullptr) return 0;
  T_CB cb = srv->ProcessCbCreate(mt, func, arg);
  if (cb == nullptr) return -1;
  m_handles.Add(cb);
  m_args.Add(arg);
  m_funcs.Add(reinterpret_cast<void *>(func));
  m_types.push_back(static_cast<DWORD>(type_num));
  return 0;
}

void CQsCbList::DeleteAll() {
  // Without a connection the recorded handles are only forgotten, not passed to TutCbDestroy.
  if (TipcSrv::Instance()->ConnStatus() != T_IPC_SRV_CONN_NONE) {
    for (int i = 0; i < m_handles.GetSize(); ++i)
      if (void *cb = m_handles.GetAt(i)) TutCbDestroy(static_cast<T_CB>(cb));
  }
  RemoveAll();
}

void CQsCbList::RemoveAll() {
  m_handles.RemoveAll();
  m_args.RemoveAll();
  m_funcs.RemoveAll();
  m_types.clear();
}
