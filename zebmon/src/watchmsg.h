// The message watch window (template 163): the operator picks message types of one client and
// sees, row by row, every message of those types the client receives (its queue position and
// whether it was processed) or sends (its destination).  Each row keeps a copy of its message,
// which a double click opens in the message viewer.
#pragma once

#include "qsmwnd.h"

// One message row: its sequence number, the message's id (zero for a sent message) and a copy
// of the message.
class CObWatchMsg : public CObject {
 public:
  CObWatchMsg(T_IPC_MSG msg, const void *id, T_INT4 id_size, int seq);
  ~CObWatchMsg() override;
  CObWatchMsg(const CObWatchMsg &) = delete;
  CObWatchMsg &operator=(const CObWatchMsg &) = delete;
  // Whether the record's id is the given one (ids are 8 bytes: any other size is no id).
  bool HasId(const void *id, T_INT4 size) const;

  int m_seq;
  unsigned char m_id[8] = {};
  T_IPC_MSG m_msg;
};

class CQsmWatchMsgRecv : public CQsmDialog {
 public:
  // send_flag 0: the messages the client receives; 1: the messages it sends.
  CQsmWatchMsgRecv(CQsmonDoc *doc, const char *name, int send_flag);
  ~CQsmWatchMsgRecv() override;
  BOOL OnInitDialog() override;

  // Polls the client's message types (which answers fill the type list) and waits.
  void PollMsgTypes();
  void OnTypes(T_IPC_MSG msg);
  void OnRecvStatus(T_IPC_MSG msg);
  void OnSendStatus(T_IPC_MSG msg);
  // Watches (or unwatches) every selected type row.
  void AddSelectedToWatchedList() { ModifyWatchList("Watched", T_TRUE); }
  void RemoveSelectedFromWatchList() { ModifyWatchList("", T_FALSE); }
  // With a server connection: every watched name switched on or off.
  void WatchAllNames(T_BOOL flag);
  const CStringArray &WatchedNames() const { return m_watched; }
  int GetRecordCount() const { return m_records.GetCount(); }
  int GetRowLimit() const { return m_rowLimit; }

 protected:
  void OnWatchAll();
  void OnClearMsg();
  void OnDelMsg();
  void OnDblclkTypeList(NMHDR *hdr, LRESULT *result);
  void OnDblclkMsgList(NMHDR *hdr, LRESULT *result);
  LRESULT OnReconnect(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()

 private:
  static void TypesCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void RecvCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void SendCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  void ModifyWatchList(const char *text, T_BOOL flag);
  T_BOOL Watch(const char *type_name, T_BOOL flag);
  void AddNamed(const char *name);
  // True when no other open window watches the name (its library watch may go off).
  bool RemoveNamed(const char *name);
  // A new message row (the first row goes when the list is full) with its record.
  CObWatchMsg *AddRow(T_IPC_MSG msg, const void *id, T_INT4 id_size, int &row);
  void DeleteRow(int row);
  CListCtrl *Types();
  CListCtrl *Messages();

  int m_rowLimit = 200;
  int m_send;
  int m_seq = 0;
  CObList m_records;  // newest first
  CStringArray m_watched;
  TipcMonClient m_mon;
};
