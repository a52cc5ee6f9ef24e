/*
 * Takes a monitoring window from creation to deletion and moves the server's answers into its
 * controls. OpenWindow puts a window on the document's list and creates it, and PostNcDestroy
 * takes it off again and frees it. In between, answer callbacks can match a message to their
 * object with AnswerFor, read on from there with ReadOptions or SetStrings, and show the result
 * through the list helpers. The message's current field is shared by these readers, so the name
 * has to be read before the records.
 */
#include "qsmwnd.h"

#include <cstdio>

#include "qsmoncmd.h"
#include "qsmondoc.h"

namespace zebmon {

void RequestWait(double seconds) {
  // Buffered output goes out first; otherwise the wait could pass with the request still unsent.
  TipcSrvFlush();
  if (seconds < 0) {
    Dispatch();
    return;
  }
  TipcSessionMainLoop(TmonSessionCreate(), seconds);
}

void ParseFailed(const char *warning, bool expect) {
  TutWarning("%s", warning);
  if (expect) TutExpect(T_FALSE, "T_TRUE == status", __FILE__, __LINE__);
}

bool AnswerFor(TipcMsg &msg, const CString &name, const char *warning, bool expect) {
  if (!msg.Current(0)) TutOut("Error current\n");
  T_STR about = nullptr;
  if (!msg.Next(&about) || about == nullptr) {
    ParseFailed(warning, expect);
    return false;
  }
  return name == about;
}

void SetListRow(CListCtrl *list, const char *label, const T_INT4 *values, int n) {
  if (list == nullptr) return;
  LVFINDINFO find{LVFI_STRING, label, 0};
  // Searching from -1 covers the list from its first row. The label fills column 0, so values[i]
  // goes to column i + 1.
  int row = list->FindItem(&find, -1);
  if (row < 0) row = list->InsertItem(list->GetItemCount(), label);
  if (row < 0) return;
  for (int i = 0; i < n; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(values[i]));
    list->SetItemText(row, i + 1, text);
  }
}

void ReadOptions(TipcMsg &msg, CPtrArray &options) {
  for (;;) {
    T_STR name = nullptr, value = nullptr;
    T_INT2 type = 0;
    T_INT4 required = 0;
    T_STR *legal = nullptr;
    T_INT4 legal_count = 0;
    // All five fields are read before the array is touched, so a record cut short changes nothing.
    // The last two are read just to move past them to the next record.
    if (!msg.Next(&name) || !msg.Next(&type) || !msg.Next(&value) || !msg.Next(&required) || !msg.Next(&legal, &legal_count)) return;
    CQsOption *o = nullptr;
    for (int i = 0; i < options.GetSize() && o == nullptr; ++i)
      if (static_cast<CQsOption *>(options.GetAt(i))->GetName() == name) o = static_cast<CQsOption *>(options.GetAt(i));
    if (o == nullptr) {
      o = new CQsOption;
      o->SetName(name);
      options.Add(o);
    }
    o->SetType(type);
    o->SetValue(value);
  }
}

void DeleteOptions(CPtrArray &options) {
  // The array holds untyped pointers; without the cast the CQsOption destructor would not run.
  for (int i = 0; i < options.GetSize(); ++i) delete static_cast<CQsOption *>(options.GetAt(i));
  options.RemoveAll();
}

void FillOptions(CListCtrl *list, const CPtrArray &options, const char *(*type_word)(int type)) {
  if (list == nullptr) return;
  list->DeleteAllItems();
  for (int i = 0; i < options.GetSize(); ++i) {
    const auto *o = static_cast<const CQsOption *>(options.GetAt(i));
    const int row = list->InsertItem(list->GetItemCount(), o->GetName());
    if (row < 0) continue;
    list->SetItemText(row, 1, type_word(o->GetType()));
    list->SetItemText(row, 2, o->GetValue());
  }
}

void FillListBox(CListBox *box, const CStringArray &strings) {
  if (box == nullptr) return;
  box->ResetContent();
  for (int i = 0; i < strings.GetSize(); ++i) box->AddString(strings.GetAt(i));
}

void SetStrings(CStringArray &out, T_STR *strings, T_INT4 count) {
  out.RemoveAll();
  for (T_INT4 i = 0; i < count; ++i) out.Add(strings[i]);
}

bool OpenWindow(CQsmonDoc *doc, CWnd *w, const std::function<BOOL()> &create) {
  // Listing comes before creation because a window that fails halfway may already have run
  // PostNcDestroy, which unlists and deletes it. HasDlg then tells whether w may still be used.
  doc->AddDlg(w);
  if (create()) return true;
  // A window that was made and destroyed itself has left the list and is gone; one that was
  // never made is still listed.
  if (doc->HasDlg(w)) {
    doc->DeleteDlg(w);
    delete w;
  }
  return false;
}

}  // namespace zebmon

BEGIN_MESSAGE_MAP(CQsmDialog, CDialog)
  ON_WM_CLOSE()
  ON_WM_SIZE()
  ON_MESSAGE(WM_QSM_DISCONNECT, OnDisconnect)
END_MESSAGE_MAP()

CQsmDialog::CQsmDialog(UINT template_id, CQsmonDoc *doc, const char *name)
    : CDialog(template_id), m_template(template_id), m_doc(doc), m_name(name) {}

CQsmDialog::~CQsmDialog() = default;

BOOL CQsmDialog::Create(CWnd *parent) {
  if (!CDialog::Create(m_template, parent)) return FALSE;
  // The templates are not visible by themselves.
  ShowWindow(SW_SHOW);
  return TRUE;
}

bool CQsmDialog::Connected() { return TipcSrv::Instance()->ConnStatus() != T_IPC_SRV_CONN_NONE; }

void CQsmDialog::OnClose() { DestroyWindow(); }

LRESULT CQsmDialog::OnDisconnect(WPARAM, LPARAM lp) {
  // With any other status the callbacks stay registered.
  if (lp == T_IPC_SRV_CONN_NONE) m_cbList.RemoveAll();
  return 0;
}

void CQsmDialog::PostNcDestroy() {
  if (m_doc != nullptr) m_doc->DeleteDlg(this);
  // Must stay the last statement, and it requires that the dialog was made with new.
  delete this;
}

void CQsmDialog::TakeAnchor(int id, Anchor how) {
  Anchored a{id, how, {}};
  a.place.Take(this, id);
  m_anchors.push_back(a);
}

void CQsmDialog::OnSize(UINT, int cx, int cy) {
  // Sizes that arrive before TakeAnchor has run find an empty list and move nothing.
  for (const Anchored &a : m_anchors) {
    switch (a.how) {
      case Anchor::kStretch: a.place.Grow(this, a.id, cx, cy); break;
      case Anchor::kWiden: a.place.Widen(this, a.id, cx); break;
      case Anchor::kMove: a.place.Move(this, a.id, cx); break;
    }
  }
  Default();
}
