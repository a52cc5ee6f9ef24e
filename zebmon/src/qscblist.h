// The process callbacks a part of the monitor registers on the server session, recorded so
// that they can be destroyed together; and the value record of one polled option.
#pragma once

#include "qsipcobj.h"
#include "zwin.h"

class CQsCbList : public CObject {
 public:
  CQsCbList() = default;
  ~CQsCbList() override { DeleteAll(); }
  CQsCbList(const CQsCbList &) = delete;
  CQsCbList &operator=(const CQsCbList &) = delete;

  // Registers a process callback for the message type of that number on the server session,
  // unless it is there already (same type, function and argument) or no such type exists
  // (0 in both cases); -1 when the callback cannot be made.
  int Add(T_INT4 type_num, T_CB_FUNC func, T_PTR arg);
  // Destroys the recorded callbacks while a server connection exists, then forgets them.
  void DeleteAll();
  // Forgets every entry without destroying anything (the callbacks went with the connection).
  void RemoveAll();
  int GetCount() const { return m_handles.GetSize(); }

 private:
  CPtrArray m_handles;
  CPtrArray m_args;
  CPtrArray m_funcs;
  std::vector<DWORD> m_types;
};

class CQsOption : public CObject {
 public:
  CQsOption() = default;
  CQsOption(const CQsOption &o) : CObject() { *this = o; }
  CQsOption &operator=(const CQsOption &o) {
    m_type = o.m_type;
    m_value = o.m_value;
    m_name = o.m_name;
    return *this;
  }
  int GetType() const { return m_type; }
  void SetType(int type) { m_type = type; }
  const CString &GetValue() const { return m_value; }
  void SetValue(const CString &v) { m_value = v; }
  const CString &GetName() const { return m_name; }
  void SetName(const CString &n) { m_name = n; }

 private:
  int m_type = 0;
  CString m_value;
  CString m_name;
};
