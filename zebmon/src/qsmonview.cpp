/*
 * Shows the watched servers and clients as a tree and turns menu, mouse and timer events into
 * actions on the document and its model. The model leads: OnUpdate throws the tree away and
 * rebuilds it, writing the new item handles back, and the expand handler stores the open state
 * that the next rebuild restores. A click records the type and name of the item hit, and a later
 * menu command opens its window from that record. Connecting is followed at once by a dispatch
 * run, so first announcements can arrive before the handler returns. The timer takes in server
 * messages and drops objects that have been inactive too long.
 */
#include "qsmonview.h"

#include <ctime>

#include "qsmmon.h"
#include "qsmoncmd.h"
#include "qsmondoc.h"
#include "qscommand.h"
#include "resource.h"
#include "sendmsg.h"
#include "clinfo.h"
#include "pollwnd.h"
#include "srvinfo.h"
#include "syslog.h"
#include "watchcl.h"
#include "watchmsg.h"

IMPLEMENT_DYNCREATE(CQsmonTreeView, CTreeView)

BEGIN_MESSAGE_MAP(CQsmonTreeView, CTreeView)
  ON_COMMAND(ID_VIEW_SYSLOG, OnViewSyslog)
  ON_COMMAND(ID_CONNECTION_CONNECT, OnConnectConn)
  ON_COMMAND(ID_CONNECTION_DISCONNECT, OnConnectDisconn)
  ON_COMMAND(ID_CONNECTION_AUTOCONNECT, OnConnectAutoconn)
  ON_UPDATE_COMMAND_UI(ID_CONNECTION_AUTOCONNECT, OnUpdateConnectAutoconn)
  ON_COMMAND(ID_OPTIONS_ENTER_COMMANDS, OnOptionsQscmd)
  ON_COMMAND(ID_CLIENT_SEND_MESSAGE, OnClSendMsg)
  ON_COMMAND(ID_OPTIONS_SEND_MESSAGE, OnOptionsSendmsg)
  ON_COMMAND(ID_POLL_CLIENT_INFO, OnClPollInfo)
  ON_COMMAND(ID_POLL_MESSAGE_TRAFFIC, OnClPollMsgt)
  ON_COMMAND(ID_WATCH_TIME, OnClWatchTime)
  ON_COMMAND(ID_WATCH_BUFFERS, OnClWatchBuffers)
  ON_COMMAND(ID_WATCH_SUBJECTS, OnClWatchSubjects)
  ON_COMMAND(ID_WATCH_MSGS_RECV, OnClWatchMsgrecv)
  ON_COMMAND(ID_WATCH_MSGS_SENT, OnClWatchMsgsend)
  ON_COMMAND(ID_POLL_SERVER_INFO, OnServermenuPollserverinfo)
  ON_COMMAND(ID_POLL_SERVER_BUFFERS, OnSrvPollBuffers)
  ON_NOTIFY_REFLECT(TVN_ITEMEXPANDED, OnItemExpanded)
  ON_NOTIFY_REFLECT(NM_RCLICK, OnRightClick)
  ON_NOTIFY_REFLECT(NM_DBLCLK, OnDoubleClick)
  ON_WM_TIMER()
  ON_MESSAGE(WM_QSM_RECONNECT, OnReconnect)
  ON_CBN_DROPDOWN(IDC_PROJECT_BOX, OnProjectDropDown)
  ON_CBN_SELENDOK(IDC_PROJECT_BOX, OnProjectSelEnd)
  ON_CBN_EDITCHANGE(IDC_PROJECT_BOX, OnProjectEditChange)
  ON_NOTIFY_EX(TTN_NEEDTEXT, 0, OnToolTipText)
END_MESSAGE_MAP()

namespace {

constexpr int kHistory = 20;

// The name must come first and be followed by a blank, because the mouse and expand handlers cut
// it back out of the item text there: "srv1 [host]" gives "srv1", which is then the key into the
// model.
CString item_text(const CQsMonObject &o) { return o.GetName() + " [" + o.GetInfoStr() + "]"; }

}  // namespace

CQsmonTreeView::~CQsmonTreeView() = default;

CQsmonDoc *CQsmonTreeView::GetDocument() const { return static_cast<CQsmonDoc *>(CTreeView::GetDocument()); }

QsmMon &CQsmonTreeView::Mon() { return GetDocument()->GetQsmMon(); }

CComboBox *CQsmonTreeView::ProjectBox() { return dynamic_cast<CComboBox *>(m_projectBar.GetDlgItem(IDC_PROJECT_BOX)); }

BOOL CQsmonTreeView::PreCreateWindow(CREATESTRUCT &cs) {
  cs.style |= TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT;
  return CTreeView::PreCreateWindow(cs);
}

void CQsmonTreeView::OnInitialUpdate() {
  CTreeView::OnInitialUpdate();
  CQsmonDoc *doc = GetDocument();
  if (m_images.GetImageCount() == 0) {
    m_images.Create(21, 23, ILC_MASK, 1, 1);
    // The order fixes the image indexes OnUpdate uses: 0 active server, 1 active client, 2
    // inactive server, 3 inactive client. White becomes the transparent colour.
    for (UINT id : {IDB_SERVER_ACTIVE, IDB_CLIENT_ACTIVE, IDB_SERVER_INACTIVE, IDB_CLIENT_INACTIVE}) {
      CBitmap b;
      b.LoadBitmap(id);
      m_images.Add(&b, RGB(255, 255, 255));
    }
    GetTreeCtrl().SetImageList(&m_images, TVSIL_NORMAL);
  }
  // A second document (Ctrl+N, Ctrl+O) runs this again: each one-time step is made once for
  // the object it belongs to (the frame's project bar, the log window, the model's create
  // callback, the process's commands, this view's timer).
  if (m_projectBar.m_hWnd == nullptr) {
    if (CFrameWnd *frame = GetParentFrame()) {
      m_projectBar.Create(frame, IDD_PROJECT_BAR, CBRS_TOP, 0);
      m_projectBar.EnableToolTips(TRUE);
    }
  }
  if (doc->GetSyslog() != nullptr && doc->GetSyslog()->m_hWnd == nullptr) doc->GetSyslog()->Create();
  {
    T_ERR_STATE saved;
    // Finding no callback is the normal first case, so the error it may leave is put back
    // afterwards.
    TutErrNumSave(&saved);
    if (TipcSrvCreateCbLookup(QsmServerCreateCb, &Mon()) == nullptr) TipcSrvCreateCbCreate(QsmServerCreateCb, &Mon());
    TutErrNumRestore(&saved);
  }
  TmonCommandInit();
  // The period equals the object timeout, 15 seconds giving 15000 ms, so an object can stay for
  // nearly twice that. One that goes inactive a second after a tick is 14 seconds old at the next
  // tick, too young, and leaves at about 29. A timeout of 0 starts no timer, and nothing expires.
  if (m_timer == 0 && doc->GetObjectTimeout() != 0)
    m_timer = SetTimer(IDT_QSM_OBJECT_TIMER, static_cast<UINT>(doc->GetObjectTimeout()) * 1000);
  if (CComboBox *box = ProjectBox()) {
    const CStringArray &projects = Mon().GetProjectNames();
    // One project is enough to show here; OnProjectDropDown fills in the full list when the box is
    // opened.
    if (projects.GetSize() > 0 && box->FindStringExact(-1, projects.GetAt(0)) == CB_ERR) box->InsertString(0, projects.GetAt(0));
    box->SetCurSel(box->FindStringExact(-1, projects.GetSize() > 0 ? projects.GetAt(0) : CString()));
  }
  OnUpdate(nullptr, 0, nullptr);
  // Posted, so that connecting, which may hold the thread for the whole dispatch run, starts after
  // this initial update has returned.
  if (doc->IsAutoConnect()) PostMessage(WM_COMMAND, ID_CONNECTION_CONNECT, 0);
}

// A hint of 0 rebuilds the tree, 1 changes just the menu, and another value does both. Servers are
// inserted before clients because a client needs its server's new item handle as parent.
void CQsmonTreeView::OnUpdate(CView *, LPARAM hint, CObject *) {
  QsmMon &mon = Mon();
  if (hint != 0) {
    FlipConnMenu(mon.IsConnected());
    if (hint == 1) return;
  }
  CTreeCtrl &tree = GetTreeCtrl();
  tree.DeleteAllItems();
  // Without a connection the tree stays empty, whatever the model still holds.
  if (!mon.IsConnected()) return;
  CQsMonServer s;
  mon.Rewind(s);
  while (mon.Get(s)) {
    HTREEITEM h = tree.InsertItem(item_text(s), s.IsActive() ? 0 : 2, s.IsActive() ? 0 : 2, TVI_ROOT, TVI_LAST);
    tree.SetItemData(h, 'S');
    s.SetTreeHandle(h);
    s.SetExpanded(FALSE);
    // The object is a copy, so the handle and the cleared flag reach the model through this call.
    // Clearing the flag lets the client loop expand the server again in the new tree.
    mon.Update(s);
  }
  CQsMonClient c;
  mon.Rewind(c);
  while (mon.Get(c)) {
    CQsMonServer server;
    // A client whose server the model does not know goes at the root.
    const bool known = mon.Get(server, c.GetServerName()) && server.GetTreeHandle() != nullptr;
    HTREEITEM parent = known ? server.GetTreeHandle() : TVI_ROOT;
    HTREEITEM h = tree.InsertItem(item_text(c), c.IsActive() ? 1 : 3, c.IsActive() ? 1 : 3, parent, TVI_LAST);
    tree.SetItemData(h, 'C');
    c.SetTreeHandle(h);
    mon.Update(c);
    // An item without children cannot be expanded, so this waits until the first client is in. The
    // expanded flag then keeps the server's further clients from repeating it.
    if (known && (server.GetItemState() & TVIS_EXPANDED) && !server.IsExpanded()) {
      tree.Expand(server.GetTreeHandle(), TVE_EXPAND);
      server.SetExpanded(TRUE);
      mon.Update(server);
    }
  }
}

// Connect and Disconnect share one menu entry whose command ID is swapped. A repeated call with
// the same state finds no entry with the old ID and leaves the menu as it is.
void CQsmonTreeView::FlipConnMenu(BOOL connected) {
  CFrameWnd *frame = GetParentFrame();
  CMenu *menu = frame != nullptr ? frame->GetMenu() : nullptr;
  if (menu == nullptr) return;
  if (connected) {
    menu->ModifyMenu(ID_CONNECTION_CONNECT, MF_BYCOMMAND | MF_STRING, ID_CONNECTION_DISCONNECT, "&Disconnect");
    menu->EnableMenuItem(ID_OPTIONS_SEND_MESSAGE, MF_BYCOMMAND | MF_ENABLED);
  } else {
    menu->ModifyMenu(ID_CONNECTION_DISCONNECT, MF_BYCOMMAND | MF_STRING, ID_CONNECTION_CONNECT, "&Connect");
    menu->EnableMenuItem(ID_OPTIONS_SEND_MESSAGE, MF_BYCOMMAND | MF_GRAYED);
  }
}

// Records the item under the point as the target for the commands that follow. A miss, including a
// hit on the expand button, returns FALSE and leaves the previous pick in place.
BOOL CQsmonTreeView::GetMonObjSelected(CPoint point) {
  CTreeCtrl &tree = GetTreeCtrl();
  UINT flags = 0;
  HTREEITEM h = tree.HitTest(point, &flags);
  if (h == nullptr || !(flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON))) return FALSE;
  tree.SelectItem(h);
  m_selType = static_cast<char>(tree.GetItemData(h));
  const CString text = tree.GetItemText(h);
  const int blank = text.Find(' ');
  m_selName = blank > 0 ? text.Left(blank) : text;
  return TRUE;
}

void CQsmonTreeView::OnRButtonDown(UINT, CPoint point) {
  if (!GetMonObjSelected(point)) return;
  CMenu menu;
  if (!menu.LoadMenu(m_selType == 'S' ? IDR_SERVER_MENU : IDR_CLIENT_MENU)) return;
  CMenu *popup = menu.GetSubMenu(0);
  CPoint screen = point;
  ClientToScreen(&screen);
  // The frame owns the popup, so the chosen command takes the usual route through the frame to the
  // active view and its message map.
  CWnd *owner = GetParentFrame();
  if (popup != nullptr && owner != nullptr) popup->TrackPopupMenu(TPM_LEFTALIGN, static_cast<int>(screen.x), static_cast<int>(screen.y), owner);
  menu.DestroyMenu();
}

void CQsmonTreeView::OnLButtonDblClk(UINT, CPoint point) {
  UINT flags = 0;
  if (GetTreeCtrl().HitTest(point, &flags) != nullptr && (flags & TVHT_ONITEMBUTTON)) return;  // the tree expands
  if (!GetMonObjSelected(point)) return;
  if (m_selType == 'S') OnServermenuPollserverinfo();
  else OnClPollInfo();
}

// The notification carries no position, so the cursor is read in screen coordinates and converted
// for the hit test.
void CQsmonTreeView::OnRightClick(NMHDR *, LRESULT *result) {
  CPoint p;
  GetCursorPos(&p);
  ScreenToClient(&p);
  OnRButtonDown(0, p);
  *result = 1;
}

void CQsmonTreeView::OnDoubleClick(NMHDR *, LRESULT *result) {
  CPoint p;
  GetCursorPos(&p);
  ScreenToClient(&p);
  OnLButtonDblClk(0, p);
  *result = 1;
}

// Runs after expanding and after collapsing, and stores the state bits as they now are. The next
// rebuild tests them for TVIS_EXPANDED, so a server the user closed stays closed. The item data
// tells which of the two maps to search.
void CQsmonTreeView::OnItemExpanded(NMHDR *hdr, LRESULT *result) {
  auto *nm = reinterpret_cast<NMTREEVIEW *>(hdr);
  QsmMon &mon = Mon();
  if (mon.IsConnected()) {
    const CString text = GetTreeCtrl().GetItemText(nm->itemNew.hItem);
    const int blank = text.Find(' ');
    const CString name = blank > 0 ? text.Left(blank) : text;
    if (nm->itemNew.lParam == 'S') {
      CQsMonServer s;
      if (mon.Get(s, name)) {
        s.SetItemState(nm->itemNew.state);
        mon.Update(s);
      }
    } else {
      CQsMonClient c;
      if (mon.Get(c, name)) {
        c.SetItemState(nm->itemNew.state);
        mon.Update(c);
      }
    }
  }
  *result = 0;
}

void CQsmonTreeView::OnTimer(UINT) {
  CQsmonDoc *doc = GetDocument();
  QsmMon &mon = Mon();
  const double timeout = doc->GetObjectTimeout();
  // Taken before the messages are read, so an object that goes inactive during that half second
  // has an age of zero or less and survives this tick.
  const time_t now = time(nullptr);
  if (mon.IsConnected()) TipcSrv::Instance()->MainLoop(0.5);
  int removed = 0;
  CQsMonClient c;
  mon.Rewind(c);
  // The counter bounds the walk to the inactive clients known at the start, and a client that is
  // kept uses up a turn too. With ages of 20, 5 and 16 seconds and a timeout of 15, three turns
  // remove two clients. Removing inside the walk is fine because the model's cursor remembers a
  // key, not a position.
  for (int i = mon.GetInactiveClientCount(); i > 0 && mon.GetNextInActive(c); --i) {
    if (difftime(now, c.GetDeactiveTime()) < timeout) continue;
    mon.Remove(c);
    ++removed;
  }
  // Lowered once by the total, after the loop has finished using the old count as its bound.
  mon.SetInactiveClientCount(mon.GetInactiveClientCount() - removed);
  int removed_servers = 0;
  CQsMonServer s;
  mon.Rewind(s);
  for (int i = mon.GetInactiveServerCount(); i > 0 && mon.GetNextInActive(s); --i) {
    if (difftime(now, s.GetDeactiveTime()) < timeout) continue;
    mon.Remove(s);
    ++removed_servers;
  }
  mon.SetInactiveServerCount(mon.GetInactiveServerCount() - removed_servers);
  // The items are not deleted one by one (a removed server's item took its clients' items
  // with it): the tree is drawn again from the model.
  if (removed + removed_servers > 0) OnUpdate(nullptr, 0, nullptr);
}

// The new project is already in the document when this runs, so the fresh connection picks it up.
// The old connection must go first, and the open windows are told last, after the dispatch run has
// given the new one time to deliver.
LRESULT CQsmonTreeView::OnReconnect(WPARAM, LPARAM) {
  QsmMon &mon = Mon();
  mon.Disconnect(T_IPC_SRV_CONN_WARM);
  mon.Connect(T_IPC_SRV_CONN_FULL);
  zebmon::Dispatch();
  GetDocument()->PostMsgToAllDlgs(WM_QSM_RECONNECT, 0, 0);
  return 1;
}

void CQsmonTreeView::OnViewSyslog() {
  if (CSyslog *log = GetDocument()->GetSyslog()) log->Showit();
}

void CQsmonTreeView::OnConnectConn() {
  QsmMon &mon = Mon();
  mon.SetDoc(GetDocument());
  if (mon.Connect(T_IPC_SRV_CONN_FULL)) {
    zebmon::Dispatch();
  } else {
    AfxMessageBox("Could not connect to QSserver.", MB_OK);
  }
}

// Goes down to no connection at all, whereas OnReconnect stops at the warm state because it
// connects again right away.
void CQsmonTreeView::OnConnectDisconn() { Mon().Disconnect(T_IPC_SRV_CONN_NONE); }

void CQsmonTreeView::OnConnectAutoconn() {
  CQsmonDoc *doc = GetDocument();
  doc->SetAutoConnect(doc->IsAutoConnect() ? 0 : 1);
}

void CQsmonTreeView::OnUpdateConnectAutoconn(CCmdUI *ui) { ui->SetCheck(GetDocument()->IsAutoConnect() ? 1 : 0); }

// There is one console per document: an existing one is shown and focused instead of a second
// being made.
void CQsmonTreeView::OnOptionsQscmd() {
  CQsmonDoc *doc = GetDocument();
  if (CQsCommand *c = doc->GetConsole()) {
    c->ShowWindow(SW_SHOWNORMAL);
    c->SetFocus();
    return;
  }
  auto *c = new CQsCommand(doc, kHistory);
  doc->SetConsole(c);
  doc->AddDlg(c);
  // The document already knows the console at this point, so a failure has to withdraw both
  // entries before the delete, or GetConsole would return a dangling pointer.
  if (!c->Create()) {
    doc->DeleteDlg(c);
    doc->SetConsole(nullptr);
    delete c;
    return;
  }
  c->ShowWindow(SW_SHOWNORMAL);
}

// After a successful Create the dialog stays in the document's list, and the document's destructor
// closes it if it is still open then.
void CQsmonTreeView::OpenComposer(const CString &client) {
  CQsmonDoc *doc = GetDocument();
  auto *dlg = new CDlgSendMessage(doc, client);
  doc->AddDlg(dlg);
  if (!dlg->Create()) {
    doc->DeleteDlg(dlg);
    delete dlg;
  }
}

void CQsmonTreeView::OnClSendMsg() { OpenComposer(GetSelectedName()); }

// Without a client picked, the composer is for any client.
void CQsmonTreeView::OnOptionsSendmsg() { OpenComposer(m_selType == 'C' ? GetSelectedName() : CString("@")); }
// The monitoring windows open for the object last picked; any number may be open for one.
namespace {

// Create is wrapped in a lambda so that one OpenWindow can serve dialogs and property sheets,
// whose Create functions are unrelated.
void open_dialog(CQsmonDoc *doc, CQsmDialog *w) {
  zebmon::OpenWindow(doc, w, [w] { return w->Create(); });
}

// The information sheets as modeless sheets with the platform's default style.
void open_sheet(CQsmonDoc *doc, CPropertySheet *s) {
  zebmon::OpenWindow(doc, s, [s] { return s->Create(); });
}

}  // namespace

// This and the commands below act on the name recorded by the last mouse pick, which moving the
// tree selection with the keyboard does not change.
void CQsmonTreeView::OnClPollInfo() { open_sheet(GetDocument(), new CQsmDlgPollClInfo(m_selName, GetDocument())); }

void CQsmonTreeView::OnClPollMsgt() { open_dialog(GetDocument(), new CQsmDlgPollClMsgTraffic(nullptr, GetDocument(), m_selName)); }

void CQsmonTreeView::OnClWatchTime() { open_dialog(GetDocument(), new CQsmWatchClientTime(GetDocument(), m_selName)); }

void CQsmonTreeView::OnClWatchBuffers() { open_dialog(GetDocument(), new CQsmWatchClientBuffers(GetDocument(), m_selName)); }

void CQsmonTreeView::OnClWatchSubjects() { open_dialog(GetDocument(), new CQsmWatchClientSubjects(GetDocument(), m_selName)); }

void CQsmonTreeView::OnClWatchMsgrecv() { open_dialog(GetDocument(), new CQsmWatchMsgRecv(GetDocument(), m_selName, 0)); }

// The same window class serves received and sent messages; the last argument, 0 above and 1 here,
// tells them apart.
void CQsmonTreeView::OnClWatchMsgsend() { open_dialog(GetDocument(), new CQsmWatchMsgRecv(GetDocument(), m_selName, 1)); }

void CQsmonTreeView::OnServermenuPollserverinfo() { open_sheet(GetDocument(), new CQsmPSrvInfo(GetDocument(), m_selName)); }

void CQsmonTreeView::OnSrvPollBuffers() { open_dialog(GetDocument(), new CQsmPollServerBuffers(GetDocument(), m_selName)); }

void CQsmonTreeView::OnProjectDropDown() {
  QsmMon &mon = Mon();
  CComboBox *box = ProjectBox();
  if (!mon.IsConnected() || box == nullptr) return;
  box->ResetContent();
  const CStringArray &projects = mon.GetProjectNames();
  for (int i = 0; i < projects.GetSize(); ++i) box->AddString(projects.GetAt(i));
  // If the document's project is not in the list, the search gives -1, which clears the selection.
  box->SetCurSel(box->FindStringExact(-1, GetDocument()->GetProjectName()));
}

void CQsmonTreeView::OnProjectSelEnd() {
  QsmMon &mon = Mon();
  CComboBox *box = ProjectBox();
  if (!mon.IsConnected() || box == nullptr) return;
  const int sel = box->GetCurSel();
  if (sel < 0) return;
  CString text;
  box->GetLBText(sel, text);
  CQsmonDoc *doc = GetDocument();
  if (text == doc->GetProjectName()) return;
  doc->SetProjectName(text);
  // Posted so that the combo box can finish its own notification before the reconnect occupies the
  // thread. Picking the current project again has already returned above, so it costs no
  // reconnect.
  PostMessage(WM_QSM_RECONNECT, 0, 0);
  OnUpdate(nullptr, 0, nullptr);
}

void CQsmonTreeView::OnProjectEditChange() {}

BOOL CQsmonTreeView::OnToolTipText(UINT, NMHDR *hdr, LRESULT *result) {
  auto *tt = reinterpret_cast<TOOLTIPTEXT *>(hdr);
  // With TTF_IDISHWND set, idFrom holds a window handle and not a control ID. Returning FALSE
  // leaves other tips to the next handler.
  if (!(tt->uFlags & TTF_IDISHWND) || ::GetDlgCtrlID(reinterpret_cast<HWND>(static_cast<uintptr_t>(hdr->idFrom))) != IDC_PROJECT_BOX) return FALSE;
  tt->lpszText = const_cast<LPTSTR>("Active Projects");
  *result = 0;
  return TRUE;
}

BOOL CQsmonTreeView::DestroyWindow() {
  // The timer is stopped while the window handle is still valid, and zeroing the ID keeps a second
  // call from stopping it again.
  if (m_timer != 0) KillTimer(m_timer);
  m_timer = 0;
  return CTreeView::DestroyWindow();
}
