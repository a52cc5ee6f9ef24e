// The message composer (template 158, "Send a Message"): a message of any registered type,
// composed field by field in a list of rows laid out from the type's grammar and edited in
// place, published to one of the subjects a chosen client subscribes to.  Modeless, owned by
// itself; it polls the client for its message types and its subscriptions when it opens.
#pragma once

#include <array>
#include <vector>

#include "msgtypes.h"
#include "qscblist.h"
#include "zwin.h"

class CQsmonDoc;

class CDlgSendMessage : public CDialog {
 public:
  static constexpr int kMaxRows = 100;      // rows with array storage
  static constexpr int kMaxElements = 100;  // elements of one array
  static constexpr int kMaxSubject = 199;   // characters of a subject

  CDlgSendMessage(CQsmonDoc *doc, const CString &client);
  ~CDlgSendMessage() override;
  BOOL Create();
  BOOL OnInitDialog() override;

  // The text's check for a field of that type; on a violation the message is shown (when
  // there is one) and FALSE returned.
  static BOOL IsFieldValid(const CString &text, int type);
  // Appends the rows' values to the message after the type's grammar; FALSE when an append
  // failed (the others are still made).
  BOOL AddUserDataToMessage(T_IPC_MSG msg);

  // The two poll answers (the callbacks' work, callable by tests).
  void OnMsgTypes(T_IPC_MSG msg);
  void OnSubscriptions(T_IPC_MSG msg);
  // Lays the rows out for the type selected in the type box.
  void LayoutRows();

  CListCtrl *List() const;
  const CString &GetSubject() const { return m_subject; }
  BOOL HasSubject() const { return m_hasSubject; }
  const CString &GetDelivery() const { return m_delivery; }
  int GetPriority() const { return m_priority; }
  const CStringArray &GetSubjects() const { return m_subjects; }
  // The elements stored for a row's array (empty when none are stored).
  std::vector<CString> StoredElements(int row) const;
  void StoreElements(int row, const std::vector<CString> &elements);

 protected:
  void OnOK() override;
  void OnCancel() override;
  void PostNcDestroy() override;
  void OnEndLabelEdit(NMHDR *hdr, LRESULT *result);
  void OnListDblClk(NMHDR *hdr, LRESULT *result);
  void OnListKeyDown(NMHDR *hdr, LRESULT *result);
  void OnItemChanging(NMHDR *hdr, LRESULT *result);
  void OnItemChanged(NMHDR *hdr, LRESULT *result);
  void OnTypeSelEnd();
  void OnSubjectSelChange();
  void OnDeliverySelChange();
  void OnPriorityChange();
  void OnEditArray();
  // The connection went (lParam 0, no connection): the callbacks went with it.
  LRESULT OnDisconnect(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()

 private:
  struct RowArray {
    bool stored = false;
    int count = 0;
    std::vector<CString> elements;
  };
  // The field type of a row: its grammar element's, or for a group's rows the one its label names.
  int RowType(int row) const;
  void PollTypes();
  void PollSubscriptions();
  void TakeSubject(const CString &text);
  void ExpandGroup(int group_row, int iterations);
  BOOL AppendRow(T_IPC_MSG msg, int row);

  CQsCbList m_cbList;
  CString m_client;
  CStringArray m_subjects;
  CQsmonDoc *m_doc;
  std::vector<zebmon::GrammarEl> m_grammar;  // of the type whose rows are shown
  CString m_subject;
  BOOL m_hasSubject = FALSE;
  CString m_delivery = "Best Effort";
  std::array<RowArray, kMaxRows> m_arrays{};
  int m_priority = 0;
  int m_arrayRow = -1;
  int m_groupIter = 0;
  bool m_editing = false;  // an in-place edit is being applied
  CString m_editText;      // the text being applied
};

namespace zebmon {
// The label of a field type's rows in the composer, and the default value a new row shows.
const char *FieldLabel(int type);
}  // namespace zebmon
