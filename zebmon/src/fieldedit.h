// The two small modal editors of one value: the field editor (template 183, "Message Field
// Editor": a text, or a message-type name for a message field) and the array editor (template
// 186, "Edit Array": the elements of one array field of the message composer).
#pragma once

#include <vector>

#include "qsipc.h"
#include "zwin.h"

class CQsmEditField : public CDialog {
 public:
  CQsmEditField(CWnd *parent, T_IPC_FT type, const CString &value);
  BOOL OnInitDialog() override;
  const CString &GetFieldValue() const { return m_value; }

 protected:
  void OnOK() override;

 private:
  CString m_value;
  T_IPC_FT m_type;
};

class CDlgAddArray : public CDialog {
 public:
  static constexpr int kMaxElements = 100;
  static constexpr int kElementChars = 80;

  explicit CDlgAddArray(CWnd *parent);
  BOOL OnInitDialog() override;
  // The elements already stored (before DoModal) and those entered (after OK).
  void SetElements(const std::vector<CString> &elements);
  const std::vector<CString> &GetElements() const { return m_elements; }
  int GetEnteredCount() const { return m_entered; }
  int GetPicked() const { return m_picked; }

  int m_required = 0;  // the array row's count
  int m_type = 0;      // 4, 6, 8, 10, 12 or 14

 protected:
  void OnOK() override;
  void OnAddItem();
  void OnClear();
  void OnFinish();
  void OnValueChange();
  void OnPick();
  DECLARE_MESSAGE_MAP()

 private:
  // Whether the text may be an element of this array (a number in the type's range, for a
  // numeric array); shows the type's message when not.
  bool Acceptable(const CString &text, bool whole) const;

  int m_entered = 0;
  int m_picked = -1;
  std::vector<CString> m_elements;
};

namespace zebmon {
// The message a value outside the range of the field type gives ("Value is not within range
// of Int2", ...); nullptr when the value lies within it or the type has no range.  With
// `whole`, a text that is not wholly a number is outside too; without, its leading number
// counts (a text being typed).
const char *RangeMessage(int type, const char *text, bool whole);
}  // namespace zebmon
