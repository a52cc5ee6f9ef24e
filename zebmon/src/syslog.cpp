/*
 * Keeps a log in a list box whose handle is registered as an output window, so text is collected
 * even while the dialog is hidden. OnInitDialog registers the handle and records where the
 * controls stand; OnSize later lays them out from those records. Closing the window only hides it,
 * and the registration lasts until the window is destroyed.
 */
#include "syslog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "clntinfo.h"
#include "internal.h"
#include "qsipc.h"

namespace {
constexpr UINT kSyslogTemplate = 130;
constexpr int kList = 1000, kSave = 5;
}  // namespace

void CtlPlacement::Take(CWnd *dlg, int id) {
  CWnd *c = dlg->GetDlgItem(id);
  if (c == nullptr) return;
  CRect client, w, d;
  dlg->GetClientRect(&client);
  c->GetWindowRect(&w);
  CPoint origin;
  dlg->ClientToScreen(&origin);
  // Converts from screen to client coordinates. With a client area 300 wide and a right edge at
  // 290, right_gap is 10; at width 400 Grow puts that edge at 390.
  rect = CRect(w.left - origin.x, w.top - origin.y, w.right - origin.x, w.bottom - origin.y);
  right_gap = client.right - rect.right;
  bottom_gap = client.bottom - rect.bottom;
  known = true;
}

void CtlPlacement::Grow(CWnd *dlg, int id, int cx, int cy) const {
  CWnd *c = dlg->GetDlgItem(id);
  // A size message can arrive before OnInitDialog has recorded anything; without the known check
  // the control would be laid out from an empty rectangle.
  if (!known || c == nullptr) return;
  const LONG w = cx - right_gap - rect.left, h = cy - bottom_gap - rect.top;
  // A dialog narrower than the margins would give a negative size, so it stops at 0: left 10, gap
  // 80 and width 60 make -30.
  c->MoveWindow(rect.left, rect.top, w > 0 ? w : 0, h > 0 ? h : 0);
}

void CtlPlacement::Move(CWnd *dlg, int id, int cx) const {
  CWnd *c = dlg->GetDlgItem(id);
  if (!known || c == nullptr) return;
  c->MoveWindow(cx - right_gap - rect.Width(), rect.top, rect.Width(), rect.Height());
}

void CtlPlacement::Widen(CWnd *dlg, int id, int cx) const {
  CWnd *c = dlg->GetDlgItem(id);
  if (!known || c == nullptr) return;
  const LONG w = cx - right_gap - rect.left;
  c->MoveWindow(rect.left, rect.top, w > 0 ? w : 0, rect.Height());
}

BEGIN_MESSAGE_MAP(CSyslog, CDialog)
  ON_WM_CLOSE()
  ON_WM_SIZE()
  ON_WM_DESTROY()
  ON_BN_CLICKED(kSave, OnSave)
END_MESSAGE_MAP()

CSyslog::CSyslog(CWnd *parent) : CDialog(kSyslogTemplate, parent) {}

CSyslog::~CSyslog() {
  // Covers a window that went without OnDestroy; that handler clears m_registered, so the handle
  // is not removed twice.
  if (m_registered != nullptr) QsmRemoveOutputHwnd(m_registered);
}

BOOL CSyslog::Create() { return CDialog::Create(kSyslogTemplate, nullptr); }

void CSyslog::Showit() {
  ShowWindow(SW_SHOWNORMAL);
  SetFocus();
}

BOOL CSyslog::OnInitDialog() {
  CDialog::OnInitDialog();
  CenterWindow();
  if (CWnd *list = GetDlgItem(kList)) {
    m_registered = list->m_hWnd;
    QsmAddOutputHwnd(m_registered);
  }
  m_list.Take(this, kList);
  m_close.Take(this, IDOK);
  m_clear.Take(this, IDCANCEL);
  m_save.Take(this, kSave);
  // Printed after the registration, so this line reaches the list.
  TutOut("QSmon System Log Initialized\n");
  return TRUE;
}

void CSyslog::OnCancel() {
  if (auto *list = dynamic_cast<CListBox *>(GetDlgItem(kList))) {
    list->ResetContent();
    // The message count kept for the window is set back along with the emptied list.
    QsmSetOutputHwndMsgCnt(list->m_hWnd, 0);
  }
}

void CSyslog::OnClose() { ShowWindow(SW_HIDE); }

void CSyslog::OnSave() {
  CFileDialog dlg(FALSE, "log", "QSmon.log", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                  "Log Files (*.Log)|*.log|Text Files (*.txt)|*.txt|All Files (*.*)|*.*||", this);
  if (dlg.DoModal() != IDOK) return;
  SaveLogAsFile(dlg.GetPathName());
}

BOOL CSyslog::SaveLogAsFile(const CString &path) {
  auto *list = dynamic_cast<CListBox *>(GetDlgItem(kList));
  std::string text;
  // Without a list box the loop is skipped and the file holds just the closing line.
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    CString line;
    list->GetText(i, line);
    text += line.str() + "\n";
  }
  time_t now = time(nullptr);
  char stamp[64] = "";
  // ctime_r ends its text with a newline, so none is added below.
  ctime_r(&now, stamp);
  text += std::string("QSmon system log saved at ") + stamp;
  // The log may show what was monitored: a new file only its owner reads, renamed over the
  // chosen name (an existing file is replaced).
  const std::string target = path.str();
  // The temporary name sits beside the target because rename works only within one file system.
  const std::string tmp = target + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = qs::create_private_file(tmp.c_str());
  if (fd < 0) return FALSE;
  // A short write or a failed close counts as failure; the temporary file is then removed and an
  // existing target stays untouched.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok ? TRUE : FALSE;
}

void CSyslog::OnSize(UINT, int cx, int cy) {
  m_list.Grow(this, kList, cx, cy);
  m_close.Move(this, IDOK, cx);
  m_clear.Move(this, IDCANCEL, cx);
  m_save.Move(this, kSave, cx);
}

void CSyslog::OnDestroy() {
  if (m_registered != nullptr) QsmRemoveOutputHwnd(m_registered);
  m_registered = nullptr;
}
