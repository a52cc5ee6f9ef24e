/*
 * Owns what the monitoring windows share: the model, the system log, the list of open windows and
 * the project to connect to. Windows are put in the list when opened and take themselves out when
 * destroyed, which lets the destructor close whatever is left before the log and the list go. The
 * auto-connect flag comes from the profile for a new document and returns there in the destructor.
 */
#include "qsmondoc.h"

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "syslog.h"

IMPLEMENT_DYNCREATE(CQsmonDoc, CDocument)

BEGIN_MESSAGE_MAP(CQsmonDoc, CDocument)
END_MESSAGE_MAP()

namespace {

// The object timeout of a test run (ZEBMON_HOOKS "objtimeout=<seconds>"); 0 when not set.
int hook_object_timeout() {
  const char *h = getenv("ZEBMON_HOOKS");
  if (h == nullptr) return 0;
  std::string s = h;
  const size_t p = s.find("objtimeout=");
  // The key counts at the start or right after a semicolon: "a=1;objtimeout=30" gives 30,
  // "xobjtimeout=30" gives 0. The 11 below is the length of the key with its equals sign.
  if (p == std::string::npos || (p > 0 && s[p - 1] != ';')) return 0;
  const int v = std::atoi(s.c_str() + p + 11);
  return v > 0 ? v : 0;
}

}  // namespace

CQsmonDoc::CQsmonDoc() {
  m_project = "quistor";
  {
    const char *project = nullptr;
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    // The default set above stays when the option is missing or has no value.
    if (T_OPTION opt = TutOptionLookup("project"); opt != nullptr && TutOptionGetEnum(opt, &project) && project != nullptr)
      m_project = project;
    TutErrNumRestore(&saved);
  }
  m_autoConnect = 0;
  m_objTimeout = 15;
  if (int t = hook_object_timeout()) m_objTimeout = t;
  m_dlgList = new CObList(20);
  m_syslog = new CSyslog(nullptr);
  m_console = nullptr;
  m_mon.SetDoc(this);
}

CQsmonDoc::~CQsmonDoc() {
  if (CWinApp *app = AfxGetApp()) app->WriteProfileInt("Settings", "AutoConnect", m_autoConnect == 1 ? 1 : 0);
  // Windows that delete themselves when destroyed: each is destroyed (not deleted) over a copy
  // of the list, since each takes itself out of the list on the way.
  std::vector<CObject *> open;
  for (POSITION pos = m_dlgList->GetHeadPosition(); pos != nullptr;) open.push_back(m_dlgList->GetNext(pos));
  for (CObject *o : open) {
    if (m_dlgList->Find(o) == nullptr) continue;  // gone with an earlier one
    auto *w = dynamic_cast<CWnd *>(o);
    // An entry without a live window cannot delete itself through DestroyWindow, so it is deleted
    // directly.
    if (w != nullptr && w->m_hWnd != nullptr) w->DestroyWindow();
    else delete o;
  }
  m_console = nullptr;
  delete m_syslog;
  delete m_dlgList;
  m_mon.SetDoc(nullptr);
}

QsmMon &CQsmonDoc::GetQsmMon() {
  SetTitle("ZEB");
  return m_mon;
}

void CQsmonDoc::AddDlg(CObject *dlg) { m_dlgList->AddHead(dlg); }

void CQsmonDoc::DeleteDlg(CObject *dlg) {
  if (POSITION pos = m_dlgList->Find(dlg)) m_dlgList->RemoveAt(pos);
}

void CQsmonDoc::PostMsgToAllDlgs(UINT message, WPARAM wp, LPARAM lp) {
  // The message is posted, not sent, so no window can react and leave the list while the loop
  // still holds a position in it.
  for (POSITION pos = m_dlgList->GetHeadPosition(); pos != nullptr;)
    if (auto *w = dynamic_cast<CWnd *>(m_dlgList->GetNext(pos)); w != nullptr && w->m_hWnd != nullptr)
      ::PostMessage(w->m_hWnd, message, wp, lp);
}

BOOL CQsmonDoc::OnNewDocument() {
  if (!CDocument::OnNewDocument()) return FALSE;
  if (CWinApp *app = AfxGetApp()) m_autoConnect = static_cast<int>(app->GetProfileInt("Settings", "AutoConnect", 0));
  return TRUE;
}

void CQsmonDoc::Serialize(CArchive &ar) {
  if (ar.IsStoring()) {
    ar << static_cast<LONG>(m_autoConnect);
  } else {
    LONG v = 0;
    ar >> v;
    m_autoConnect = static_cast<int>(v);
  }
}
