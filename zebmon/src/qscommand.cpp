/*
 * Runs the command console: the typed line is trimmed, put into the history box and given to the
 * command interpreter while the output list is registered to receive text. The window is modeless
 * and deletes itself in PostNcDestroy, so it must be allocated with new.
 */
#include "qscommand.h"

#include "clntinfo.h"
#include "qsipc.h"
#include "qsmondoc.h"

namespace {
constexpr UINT kConsoleTemplate = 181;
constexpr int kBox = 1069, kOutput = 1070, kIssue = 1075;

CString trimmed(const CString &t) {
  const std::string &s = t.str();
  // A text of blanks only gives an empty string, which OnIssue ignores.
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return CString();
  const size_t b = s.find_last_not_of(" \t\r\n");
  return CString(s.substr(a, b - a + 1));
}
}  // namespace

BEGIN_MESSAGE_MAP(CQsCommand, CDialog)
  ON_WM_SIZE()
  ON_BN_CLICKED(kIssue, OnIssue)
END_MESSAGE_MAP()

CQsCommand::CQsCommand(CQsmonDoc *doc, int history) : CDialog(kConsoleTemplate, nullptr), m_doc(doc), m_history(history) {}

BOOL CQsCommand::Create() { return CDialog::Create(kConsoleTemplate, nullptr); }

BOOL CQsCommand::OnInitDialog() {
  CDialog::OnInitDialog();
  m_out.Take(this, kOutput);
  m_box.Take(this, kBox);
  return TRUE;
}

// Enter arrives as OK; it issues the command and leaves the console open, as the base class is not
// called.
void CQsCommand::OnOK() { OnIssue(); }

// A modeless dialog has to be destroyed explicitly; ending it as a modal one would only hide it.
void CQsCommand::OnCancel() { DestroyWindow(); }

void CQsCommand::OnIssue() {
  auto *box = dynamic_cast<CComboBox *>(GetDlgItem(kBox));
  if (box == nullptr) return;
  CString text;
  box->GetWindowText(text);
  text = trimmed(text);
  if (text.IsEmpty()) return;
  box->SetCurSel(-1);
  box->SetWindowText("");
  IssueCmd(text, box);
  if (auto *out = dynamic_cast<CListBox *>(GetDlgItem(kOutput)))
    if (out->GetCount() > 0) out->SetTopIndex(out->GetCount() - 1);
}

void CQsCommand::IssueCmd(const CString &text, CComboBox *box) {
  CString first;
  const bool has = box->GetCount() > 0;
  if (has) box->GetLBText(0, first);
  // The oldest entry makes room for a new one: with a history of 3 holding c, b, a, the command d
  // leaves d, c, b. Repeating the newest command changes nothing, but an older one is entered
  // again.
  if (has && first != text && box->GetCount() >= m_history) box->DeleteString(static_cast<UINT>(box->GetCount() - 1));
  if (!has || first != text) box->InsertString(0, text);
  CWnd *out = GetDlgItem(kOutput);
  HWND h = out != nullptr ? out->m_hWnd : nullptr;
  if (h != nullptr) QsmAddOutputHwnd(h);
  TutCommandParseStr(text);
  // The command may have closed this window (and with it the list): the registration goes all
  // the same.
  if (h != nullptr) QsmRemoveOutputHwnd(h);
}

void CQsCommand::OnSize(UINT, int cx, int cy) {
  m_out.Grow(this, kOutput, cx, cy);
  if (CWnd *b = GetDlgItem(kBox); b != nullptr && m_box.known) {
    // The width is signed so that a narrow window can be caught: with a left edge of 20 and a gap
    // of 10, cx 100 gives 70, while cx 25 gives -5 and thus 0.
    const LONG w = cx - m_box.right_gap - m_box.rect.left;
    b->MoveWindow(m_box.rect.left, m_box.rect.top, w > 0 ? w : 0, m_box.rect.Height());
  }
}

void CQsCommand::PostNcDestroy() {
  if (m_doc != nullptr) {
    m_doc->DeleteDlg(this);
    // The document's console pointer is cleared only if it means this window.
    if (m_doc->GetConsole() == this) m_doc->SetConsole(nullptr);
  }
  delete this;
}
