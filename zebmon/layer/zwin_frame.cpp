// Menus, the frame window with its status bar and accelerators, documents, views, the document
// template and the application object with its profile store.
#include <QAction>
#include <QEventLoop>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTreeWidget>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "zwin_internal.h"

namespace {
// Provides the program's menus, main window, documents, settings file and start-up on top of Qt.
// WinMain loads the resources, lets the application object initialise itself and runs its event
// loop. The document template creates a document, frame and view together on first use and keeps
// them for later files. Menu choices and accelerators become commands to the frame, which offers
// them to the view, the document, itself and the application until one takes them. Menu state
// lives in a table keyed by handle, from which the Qt actions are refreshed. Closing the frame
// destroys it, ends the loop and deletes the document.
CWinApp *g_app = nullptr;
QEventLoop *g_main_loop = nullptr;  // the program's loop while CWinApp::Run runs it
// Starts at 1 because a null handle means no menu. The counter only rises, so the handle of a
// destroyed menu finds no record instead of another menu's.
uint64_t g_next_menu = 1;
}  // namespace

CWinApp *AfxGetApp() { return g_app; }
CWnd *AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

// ---- menus ----

std::map<HMENU, MenuRec> &ZwinCore::menus() {
  // A std::map keeps its records at the same address while others are added, so a MenuRec pointer
  // stays good until that menu is destroyed.
  static std::map<HMENU, MenuRec> m;
  return m;
}
MenuRec *ZwinCore::menu(HMENU h) {
  auto it = menus().find(h);
  return it == menus().end() ? nullptr : &it->second;
}
HMENU ZwinCore::new_menu() {
  HMENU h = reinterpret_cast<HMENU>(static_cast<uintptr_t>(g_next_menu++));
  menus()[h];
  return h;
}

namespace {
HMENU build_menu(const std::vector<zres::MenuItem> &items) {
  HMENU h = ZwinCore::new_menu();
  std::vector<MenuItemRec> recs;
  for (const zres::MenuItem &m : items) {
    MenuItemRec r;
    r.text = m.text;
    r.id = m.id;
    // Only the state flags are copied from the resource; whether the item is a pop-up or a
    // separator is worked out below.
    r.flags = m.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    if (m.flags & MF_POPUP) {
      r.flags |= MF_POPUP;
      r.sub = build_menu(m.items);
    } else if (m.text.empty() && m.id == 0) {
      // An item with neither text nor command id stands for a separator.
      r.flags |= MF_SEPARATOR;
    }
    recs.push_back(std::move(r));
  }
  ZwinCore::menu(h)->items = std::move(recs);
  return h;
}

// Finds an item by command (searching sub-menus) or by position.
MenuItemRec *find_item(HMENU h, UINT item, UINT flags) {
  MenuRec *m = ZwinCore::menu(h);
  if (!m) return nullptr;
  // A position counts in this menu only. A command id is searched depth first and the first match
  // wins; pop-up items themselves do not match by id. The result points into the menu's item
  // vector, so do not keep it beyond the menu.
  if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
  for (MenuItemRec &r : m->items) {
    if (!r.sub && !(r.flags & MF_SEPARATOR) && r.id == item) return &r;
    if (r.sub)
      if (MenuItemRec *s = find_item(r.sub, item, flags)) return s;
  }
  return nullptr;
}

void sync_action(MenuItemRec &r) {
  // A menu that has not been turned into a Qt menu has no actions. The change then stays in the
  // record and is applied when fill_qt_menu builds the action.
  if (!r.action) return;
  r.action->setText(QString::fromStdString(r.text));
  r.action->setEnabled(!(r.flags & (MF_GRAYED | MF_DISABLED)));
  // Unchecked items are not checkable, so that Qt does not put a check mark on them by itself when
  // they are clicked. This must come before setChecked, which has no effect on an action that is
  // not checkable.
  r.action->setCheckable((r.flags & MF_CHECKED) != 0);
  r.action->setChecked((r.flags & MF_CHECKED) != 0);
}

// The Qt pop-up of a menu, built once; items send WM_COMMAND to `owner`, hovering shows the
// item's prompt in the frame's status bar.
QMenu *qt_menu(HMENU h, HWND owner, QWidget *parent);

void fill_qt_menu(QMenu *q, HMENU h, HWND owner) {
  MenuRec *m = ZwinCore::menu(h);
  for (MenuItemRec &r : m->items) {
    if (r.flags & MF_SEPARATOR) {
      q->addSeparator();
      continue;
    }
    if (r.sub) {
      // The sub-menu gets its own aboutToShow refresh from qt_menu, so it is brought up to date
      // when it opens and not with its parent.
      QMenu *sub = qt_menu(r.sub, owner, q);
      sub->setTitle(QString::fromStdString(r.text));
      r.action = q->addMenu(sub);
      sync_action(r);
      continue;
    }
    QAction *a = q->addAction(QString::fromStdString(r.text));
    r.action = a;
    sync_action(r);
    // The item's command as it is when chosen (ModifyMenu may have changed it since).
    auto current_id = [h, a]() -> UINT {
      // Looks the item up by its action, not its position. If the menu or item is gone the result
      // is 0 and no command is sent.
      if (MenuRec *mr = ZwinCore::menu(h))
        for (const MenuItemRec &it : mr->items)
          if (it.action == a) return it.id;
      return 0;
    };
    QObject::connect(a, &QAction::triggered, [owner, current_id] {
      if (UINT id = current_id()) ZwinCore::send_command(owner, id, 0, nullptr);
    });
    QObject::connect(a, &QAction::hovered, [owner, current_id] {
      const UINT id = current_id();
      if (auto *f = dynamic_cast<CFrameWnd *>(CWnd::FromHandle(owner))) {
        std::string prompt;
        ZwinCore::string_res(id, &prompt);
        // The part before the line break is the prompt: "Save the file\nSave" shows "Save the
        // file".
        f->SetMessageText(prompt.substr(0, prompt.find('\n')).c_str());
      }
    });
  }
}

QMenu *qt_menu(HMENU h, HWND owner, QWidget *parent) {
  MenuRec *m = ZwinCore::menu(h);
  auto *q = new QMenu(parent);
  m->qmenu = q;
  fill_qt_menu(q, h, owner);
  // States are worked out just before the menu appears, so code that changes program state need
  // not touch the menus. The owner is looked up by handle at that moment, as it may be gone.
  QObject::connect(q, &QMenu::aboutToShow, [h, owner] {
    CWnd *o = CWnd::FromHandle(owner);
    if (o) ZwinCore::update_menu(h, o);
  });
  QObject::connect(q, &QMenu::aboutToHide, [owner] {
    // A null text brings back the idle message.
    if (auto *f = dynamic_cast<CFrameWnd *>(CWnd::FromHandle(owner))) f->SetMessageText(nullptr);
  });
  return q;
}
}  // namespace

HMENU ZwinCore::load_menu(UINT id) {
  const auto *items = menu_res(id);
  return items ? build_menu(*items) : nullptr;
}

void ZwinCore::destroy_menu(HMENU h) {
  MenuRec *m = menu(h);
  if (!m) return;
  // Sub-menu handles are collected first because erasing the record frees the item list that holds
  // them.
  std::vector<HMENU> subs;
  for (MenuItemRec &r : m->items)
    if (r.sub) subs.push_back(r.sub);
  delete m->wrapper;
  menus().erase(h);
  for (HMENU s : subs) destroy_menu(s);
}

void ZwinCore::sync_menu(HMENU h) {
  MenuRec *m = menu(h);
  if (!m) return;
  for (MenuItemRec &r : m->items) sync_action(r);
}

void ZwinCore::update_menu(HMENU h, CCmdTarget *router) {
  MenuRec *m = menu(h);
  if (!m) return;
  for (MenuItemRec &r : m->items) {
    // Pop-up items have no command to ask about, and separators have no state.
    if (r.sub || (r.flags & MF_SEPARATOR)) continue;
    CCmdUI ui;
    ui.m_nID = r.id;
    ui.enabled_ = true;
    ui.checked_ = (r.flags & MF_CHECKED) != 0;
    bool handled = router->OnCmdMsg(r.id, CN_UPDATE_COMMAND_UI, &ui);
    // Without an update handler an item is enabled exactly when something in the routing handles
    // its command. One with neither kind of handler ends up grayed.
    if (!handled) ui.enabled_ = has_handler(router, r.id);
    // The three state bits are replaced as a group, so an item that was MF_DISABLED comes out as
    // either enabled or MF_GRAYED.
    r.flags = (r.flags & ~(MF_GRAYED | MF_DISABLED | MF_CHECKED)) | (ui.enabled_ ? 0 : MF_GRAYED) | (ui.checked_ ? MF_CHECKED : 0);
    if (ui.has_text_) r.text = ui.text_;
  }
  sync_menu(h);
}

// Leaves the menu record alone; DestroyMenu removes it. destroy_menu deletes the cached wrapper,
// so destroying the menu from here would call back into it.
CMenu::~CMenu() {}

BOOL CMenu::LoadMenu(UINT id) {
  m_hMenu = ZwinCore::load_menu(id);
  return m_hMenu != nullptr;
}

BOOL CMenu::DestroyMenu() {
  if (!m_hMenu) return FALSE;
  MenuRec *m = ZwinCore::menu(m_hMenu);
  // When this object is the record's cached wrapper, the link is cut first; otherwise destroy_menu
  // would delete the object it is being called from.
  if (m && m->wrapper == this) m->wrapper = nullptr;
  ZwinCore::destroy_menu(m_hMenu);
  m_hMenu = nullptr;
  return TRUE;
}

CMenu *CWnd::GetMenu() const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  return r && r->menu ? CMenu::FromHandle(r->menu) : nullptr;
}

CMenu *CMenu::FromHandle(HMENU h) {
  MenuRec *m = ZwinCore::menu(h);
  if (!m) return nullptr;
  // One wrapper per menu, made on first request and deleted with the record. Callers must not
  // delete it.
  if (!m->wrapper) {
    m->wrapper = new CMenu;
    m->wrapper->m_hMenu = h;
  }
  return m->wrapper;
}

CMenu *CMenu::GetSubMenu(int pos) const {
  MenuRec *m = ZwinCore::menu(m_hMenu);
  if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return nullptr;
  // An item without a sub-menu has a null handle, for which FromHandle finds no record and returns
  // null.
  return FromHandle(m->items[static_cast<size_t>(pos)].sub);
}

UINT CMenu::GetMenuItemCount() const {
  MenuRec *m = ZwinCore::menu(m_hMenu);
  return m ? static_cast<UINT>(m->items.size()) : static_cast<UINT>(-1);
}

UINT CMenu::GetMenuItemID(int pos) const {
  MenuRec *m = ZwinCore::menu(m_hMenu);
  if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return 0;
  const MenuItemRec &r = m->items[static_cast<size_t>(pos)];
  // A pop-up reports -1 as an unsigned value, while a bad position reports 0, the same as a
  // separator.
  return r.sub ? static_cast<UINT>(-1) : r.id;
}

UINT CMenu::EnableMenuItem(UINT item, UINT flags) {
  MenuItemRec *r = find_item(m_hMenu, item, flags);
  if (!r) return static_cast<UINT>(-1);
  UINT was = r->flags & (MF_GRAYED | MF_DISABLED);
  // flags also carries the lookup mode, so it is masked before it is stored: MF_BYPOSITION |
  // MF_GRAYED leaves only MF_GRAYED in the item. The previous state is returned, or -1 if the item
  // is not found.
  r->flags = (r->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  sync_action(*r);
  return was;
}

UINT CMenu::CheckMenuItem(UINT item, UINT flags) {
  MenuItemRec *r = find_item(m_hMenu, item, flags);
  if (!r) return static_cast<UINT>(-1);
  UINT was = r->flags & MF_CHECKED;
  r->flags = (r->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  sync_action(*r);
  return was;
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const {
  MenuItemRec *r = find_item(m_hMenu, item, flags);
  return r ? (r->flags & ~MF_POPUP) : static_cast<UINT>(-1);
}

BOOL CMenu::ModifyMenu(UINT pos, UINT flags, UINT new_id, LPCTSTR text) {
  MenuItemRec *r = find_item(m_hMenu, pos, flags);
  if (!r) return FALSE;
  if (flags & MF_SEPARATOR) {
    r->flags = MF_SEPARATOR;
    r->text.clear();
    r->id = 0;
  } else {
    // A pop-up item stays a pop-up and ignores new_id; only its state and text can change. A null
    // text keeps the old one.
    r->flags = (r->sub ? MF_POPUP : 0) | (flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED));
    if (!r->sub) r->id = new_id;
    if (text) r->text = text;
  }
  sync_action(*r);
  return TRUE;
}

OpenPopup &open_popup() {
  // Describes the pop-up now on screen. TrackPopupMenu saves and restores it, so a pop-up opened
  // from within another leaves the outer entry intact.
  static OpenPopup p;
  return p;
}

BOOL CMenu::TrackPopupMenu(UINT, int x, int y, CWnd *owner, const CRect *) {
  MenuRec *m = ZwinCore::menu(m_hMenu);
  if (!m || !owner || !owner->m_hWnd) return FALSE;
  // Pop-ups belong to the frame when the owner is one of its windows: their update handlers
  // and commands go through the frame's routing.
  CWnd *route = owner;
  // Must run before the Qt menu is built, because the local QMenu below does not get the
  // aboutToShow refresh that qt_menu connects.
  ZwinCore::update_menu(m_hMenu, route);
  HWND oh = owner->m_hWnd;
  if (zwin::HooksOn()) {
    // With hooks on no menu is shown. The script is offered the items as one text such as
    // "Open|-|Exit", with "-" for a separator, and answers with a command id, where 0 chooses
    // nothing.
    std::string items;
    for (const MenuItemRec &r : m->items)
      items += (items.empty() ? "" : "|") + (r.flags & MF_SEPARATOR ? std::string("-") : r.text);
    std::string a = ZwinCore::hook_answer("popup", items, 0, "0");
    UINT id = static_cast<UINT>(std::strtoul(a.c_str(), nullptr, 10));
    if (id) {
      MenuItemRec *r = find_item(m_hMenu, id, MF_BYCOMMAND);
      // Commands absent from the menu or disabled are dropped, as a user could not choose them.
      // Posting lets the command run after this call has returned.
      if (r && !(r->flags & (MF_GRAYED | MF_DISABLED))) ::PostMessage(oh, WM_COMMAND, id, 0);
    }
    return TRUE;
  }
  WndRec *o = ZwinCore::rec(oh);
  QMenu q(o && o->widget ? o->widget->window() : nullptr);
  fill_qt_menu(&q, m_hMenu, oh);
  OpenPopup was = open_popup();
  open_popup() = OpenPopup{&q, m_hMenu};
  q.exec(QPoint(x, y));
  open_popup() = was;
  return TRUE;
}

// ---- status bar ----

IMPLEMENT_DYNAMIC(CStatusBar, CWnd)
IMPLEMENT_DYNAMIC(CToolBar, CWnd)

BOOL CStatusBar::Create(CWnd *parent, DWORD style, UINT id) {
  WndRec *p = parent ? ZwinCore::rec(parent->m_hWnd) : nullptr;
  auto *main = p ? qobject_cast<QMainWindow *>(p->widget.data()) : nullptr;
  if (!main) return FALSE;
  auto *bar = new QStatusBar;
  bar->setSizeGripEnabled(false);
  // The main window takes ownership of the bar, so nothing here deletes it.
  main->setStatusBar(bar);
  ZwinCore::attach(this, bar, "statusbar", parent->m_hWnd, static_cast<int>(id), style);
  bar->setVisible((style & WS_VISIBLE) != 0);
  return TRUE;
}

BOOL CStatusBar::SetIndicators(const UINT *ids, int count) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || count < 0) return FALSE;
  auto *bar = qobject_cast<QStatusBar *>(r->widget.data());
  r->panes.clear();
  BOOL ok = TRUE;
  for (int i = 0; i < count; ++i) {
    std::string t;
    // A missing string does not stop the loop: the pane is still made, with empty text, and the
    // result becomes FALSE.
    if (ids[i] != ID_SEPARATOR && !ZwinCore::string_res(ids[i], &t)) ok = FALSE;
    if (ids[i] == ID_SEPARATOR) ZwinCore::string_res(AFX_IDS_IDLEMESSAGE, &t);
    r->panes.emplace_back(ids[i], t);
    auto *l = new QLabel(QString::fromStdString(t));
    // SetPaneText finds the label by this name, so the two formats must stay the same.
    l->setObjectName(QStringLiteral("pane%1").arg(i));
    if (ids[i] == ID_SEPARATOR) {
      // The stretch factor gives this pane the width that the permanent panes on the right leave
      // over.
      bar->addWidget(l, 1);
    } else {
      // The lock indicators show their name dimmed while the lock is off.
      l->setFrameStyle(static_cast<int>(QFrame::Panel) | static_cast<int>(QFrame::Sunken));
      l->setEnabled(false);
      l->setMinimumWidth(l->fontMetrics().horizontalAdvance(l->text()) + 10);
      bar->addPermanentWidget(l);
    }
  }
  return ok;
}

BOOL CStatusBar::SetPaneText(int index, LPCTSTR text, BOOL) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || index < 0 || static_cast<size_t>(index) >= r->panes.size()) return FALSE;
  // The text is kept in the record as well as in the label, and GetPaneText reads it from there.
  // Null counts as empty.
  r->panes[static_cast<size_t>(index)].second = text ? text : "";
  if (auto *l = r->widget->findChild<QLabel *>(QStringLiteral("pane%1").arg(index)))
    l->setText(QString::fromUtf8(text ? text : ""));
  return TRUE;
}

CString CStatusBar::GetPaneText(int index) const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || index < 0 || static_cast<size_t>(index) >= r->panes.size()) return CString();
  return CString(r->panes[static_cast<size_t>(index)].second);
}

int CStatusBar::GetCount() const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  return r ? static_cast<int>(r->panes.size()) : 0;
}

// ---- frame ----

IMPLEMENT_DYNAMIC(CFrameWnd, CWnd)
BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
  ON_WM_CREATE()
  ON_UPDATE_COMMAND_UI(ID_VIEW_STATUS_BAR, OnUpdateControlBarMenu)
  ON_COMMAND(ID_VIEW_STATUS_BAR, OnBarCheck)
END_MESSAGE_MAP()

namespace {
int key_of(UINT vk) {
  // Letters and digits have the same codes in Qt. Function keys are shifted: 0x74 is 4 past 0x70
  // and becomes Qt::Key_F1 + 4, which is F5. The result 0 means the key is not supported, and
  // LoadFrame skips that accelerator.
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return static_cast<int>(vk);
  if (vk >= 0x70 && vk <= 0x7B) return Qt::Key_F1 + static_cast<int>(vk - 0x70);
  switch (vk) {
    case VK_BACK: return Qt::Key_Backspace;
    case VK_INSERT: return Qt::Key_Insert;
    case VK_DELETE: return Qt::Key_Delete;
    case VK_RETURN: return Qt::Key_Return;
    case VK_ESCAPE: return Qt::Key_Escape;
    default: return 0;
  }
}

class FrameWidget : public QMainWindow {
 public:
  FrameWidget() { setAttribute(Qt::WA_DeleteOnClose, false); }
};
}  // namespace

BOOL CFrameWnd::LoadFrame(UINT id, DWORD style, CWnd *, void *) {
  // The one resource id names the title string, the menu and the accelerator table; a missing menu
  // or table is simply left out. If the WM_CREATE handler refuses, the window is destroyed and
  // FALSE is returned. PostNcDestroy deletes the frame object, so the caller must not use it after
  // that.
  auto *w = new FrameWidget;
  ZwinCore::set_default_font(w);
  ZwinCore::attach(this, w, "frame", nullptr, 0, style);
  WndRec *r = ZwinCore::rec(m_hWnd);
  std::string title;
  ZwinCore::string_res(id, &title);
  // Only the first line of the string is the window title.
  base_title_ = title.substr(0, title.find('\n')).c_str();
  w->setWindowTitle(QString::fromUtf8(base_title_));
  r->menu = ZwinCore::load_menu(id);
  if (r->menu) {
    HWND self = m_hWnd;
    for (MenuItemRec &it : ZwinCore::menu(r->menu)->items) {
      if (it.sub) {
        // Going through qt_menu gives the top-level menus their refresh on opening and their
        // prompts in the status bar.
        QMenu *q = qt_menu(it.sub, self, w);
        q->setTitle(QString::fromStdString(it.text));
        it.action = w->menuBar()->addMenu(q);
      } else {
        QAction *a = w->menuBar()->addAction(QString::fromStdString(it.text));
        it.action = a;
        UINT cid = it.id;
        QObject::connect(a, &QAction::triggered, [self, cid] { ZwinCore::send_command(self, cid, 0, nullptr); });
      }
    }
  }
  if (const auto *acc = ZwinCore::accel_res(id)) {
    HWND self = m_hWnd;
    for (const zres::Accel &a : *acc) {
      int key = key_of(a.key);
      if (!key) continue;
      int mods = (a.flags & FCONTROL ? static_cast<int>(Qt::CTRL) : 0) | (a.flags & FSHIFT ? static_cast<int>(Qt::SHIFT) : 0) |
                 (a.flags & FALT ? static_cast<int>(Qt::ALT) : 0);
      auto *s = new QShortcut(QKeySequence(key | mods), w);
      UINT cmd = a.command;
      QObject::connect(s, &QShortcut::activated, [self, cmd] {
        // An accelerator does nothing while its command is disabled.
        CWnd *f = CWnd::FromHandle(self);
        if (!f) return;
        CCmdUI ui;
        ui.m_nID = cmd;
        bool handled = f->OnCmdMsg(cmd, CN_UPDATE_COMMAND_UI, &ui);
        // The same rule as in update_menu: the update handler decides if there is one, otherwise
        // the presence of a command handler does.
        if (handled ? !ui.enabled_ : !ZwinCore::has_handler(f, cmd)) return;
        // The code 1 marks a command that came from an accelerator; menu items send 0.
        ZwinCore::send_command(self, cmd, 1, nullptr);
      });
    }
  }
  w->resize(640, 480);
  CREATESTRUCT cs{};
  cs.lpszName = base_title_;
  cs.style = static_cast<LONG>(style);
  PreCreateWindow(cs);
  // Sent last, so that a handler finds the title, menu and shortcuts in place.
  if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow();
    return FALSE;
  }
  return TRUE;
}

int CFrameWnd::OnCreate(LPCREATESTRUCT) { return 0; }

LRESULT CFrameWnd::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    // Closing the frame closes its document and ends the program.
    CDocument *doc = GetActiveDocument();
    // The document was fetched first because destroying the window can delete this frame and its
    // view. No member may be used after this call, and the document goes last so that the windows
    // can still reach it while they close.
    DestroyWindow();
    if (doc) {
      if (auto *t = dynamic_cast<CSingleDocTemplate *>(doc->GetDocTemplate())) (void)t;
      delete doc;
    }
    return 0;
  }
  return CWnd::DefWindowProc(msg, wp, lp);
}

void CFrameWnd::PostNcDestroy() {
  if (g_app && g_app->m_pMainWnd == this) {
    // Cleared before the deletion so that AfxGetMainWnd does not return a dead frame.
    g_app->m_pMainWnd = nullptr;
    // Only the program's own loop ends; modal loops started later still run.
    if (g_main_loop) g_main_loop->exit(0);
  }
  // Frames delete themselves, so they have to be allocated with new.
  delete this;
}

CDocument *CFrameWnd::GetActiveDocument() const { return view_ ? view_->GetDocument() : nullptr; }

void CFrameWnd::SetMessageText(LPCTSTR text) {
  for (auto &[h, r] : ZwinCore::windows())
    if (r.parent == m_hWnd && r.cls == "statusbar") {
      std::string t;
      if (text) t = text;
      else ZwinCore::string_res(AFX_IDS_IDLEMESSAGE, &t);
      // Pane 0 is the message area. The cast relies on CStatusBar::Create having attached its
      // window under the class name tested above.
      static_cast<CStatusBar *>(r.wnd)->SetPaneText(0, t.c_str());
      return;
    }
}

CStatusBar *find_status_bar(HWND frame) {
  for (auto &[h, r] : ZwinCore::windows())
    if (r.parent == frame && r.cls == "statusbar") return static_cast<CStatusBar *>(r.wnd);
  return nullptr;
}

void CFrameWnd::OnUpdateControlBarMenu(CCmdUI *ui) {
  CStatusBar *bar = find_status_bar(m_hWnd);
  ui->Enable(bar != nullptr);
  ui->SetCheck(bar && bar->IsWindowVisible());
}

void CFrameWnd::OnBarCheck() {
  if (CStatusBar *bar = find_status_bar(m_hWnd)) bar->ShowWindow(!bar->IsWindowVisible());
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, UINT nCode, void *pExtra) {
  // The view first (it passes on to its document), then the frame, then the application.
  if (view_ && view_->m_hWnd && view_->OnCmdMsg(nID, nCode, pExtra)) return TRUE;
  if (CWnd::OnCmdMsg(nID, nCode, pExtra)) return TRUE;
  // Reached only when neither the view, its document nor the frame took the message.
  return g_app && g_app->OnCmdMsg(nID, nCode, pExtra);
}

void CFrameWnd::OnUpdateFrameTitle() {
  CDocument *doc = GetActiveDocument();
  std::string t = base_title_.str();
  // A document titled plan.dat in a frame titled Base gives "plan.dat - Base".
  if (doc) t = doc->GetTitle().str() + " - " + t;
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (r && r->widget) r->widget->setWindowTitle(QString::fromStdString(t));
}

// ---- views and documents ----

IMPLEMENT_DYNAMIC(CView, CWnd)
IMPLEMENT_DYNAMIC(CDocument, CCmdTarget)
BEGIN_MESSAGE_MAP(CDocument, CCmdTarget)
  ON_COMMAND(ID_FILE_SAVE, OnFileSave)
  ON_COMMAND(ID_FILE_SAVE_AS, OnFileSaveAs)
END_MESSAGE_MAP()

CView::~CView() {
  if (document_) {
    // The view leaves the document's list here, and the document's destructor clears the views'
    // back pointers, so either of them may be destroyed first.
    auto &v = document_->views_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

void CView::PostNcDestroy() { delete this; }

BOOL CView::OnCmdMsg(UINT nID, UINT nCode, void *pExtra) {
  if (CWnd::OnCmdMsg(nID, nCode, pExtra)) return TRUE;
  return document_ && document_->OnCmdMsg(nID, nCode, pExtra);
}

CDocument::~CDocument() {
  for (CView *v : views_) v->document_ = nullptr;
  if (auto *t = dynamic_cast<CSingleDocTemplate *>(template_)) (void)t;
  // Without this the template would keep a dangling doc_ and hand it out at the next open.
  if (template_) ZwinCore::forget_document(template_, this);
}

void CDocument::SetTitle(LPCTSTR title) {
  title_ = title;
  for (CView *v : views_)
    if (auto *f = dynamic_cast<CFrameWnd *>(v->GetParent())) f->OnUpdateFrameTitle();
}

void CDocument::SetPathName(LPCTSTR path, BOOL add_to_mru) {
  path_ = path;
  std::string p = path ? path : "";
  // Keeps what follows the last slash: "/tmp/plan.dat" becomes "plan.dat", and a name without a
  // slash is used whole.
  SetTitle(p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1).c_str());
  if (add_to_mru && g_app) g_app->AddToRecentFileList(path);
}

BOOL CDocument::OnNewDocument() {
  DeleteContents();
  path_.Empty();
  modified_ = false;
  return TRUE;
}

BOOL CDocument::OnOpenDocument(LPCTSTR path) {
  std::ifstream f(path ? path : "", std::ios::binary);
  if (!f) {
    AfxMessageBox(("Cannot open the document file " + std::string(path ? path : "") + ".").c_str(), MB_OK | MB_ICONEXCLAMATION);
    return FALSE;
  }
  std::ostringstream s;
  s << f.rdbuf();
  std::string bytes = s.str();
  // The file has been read completely by now, so one that cannot be opened leaves the current
  // contents untouched.
  DeleteContents();
  CArchive ar(CArchive::load, &bytes);
  Serialize(ar);
  if (!ar.ok()) {
    // Too short or too long: not a document of this program.
    AfxMessageBox(("The file " + std::string(path) + " is not a document of this program.").c_str(), MB_OK | MB_ICONEXCLAMATION);
    // Serialize may have filled part of the document, so it is emptied again before the failure is
    // reported to the caller.
    DeleteContents();
    return FALSE;
  }
  modified_ = false;
  return TRUE;
}

BOOL CDocument::OnSaveDocument(LPCTSTR path) {
  std::string bytes;
  CArchive ar(CArchive::store, &bytes);
  Serialize(ar);
  // The data goes into a temporary file beside the target and is then renamed over it, so a failed
  // write leaves the old document as it was. The process id keeps two running programs from
  // sharing the name.
  std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = qs::create_private_file(tmp.c_str());
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Some write errors are only reported at close, so a failure here also stops the rename.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path) != 0) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    AfxMessageBox(("Cannot save the document file " + std::string(path) + ".").c_str(), MB_OK | MB_ICONEXCLAMATION);
    return FALSE;
  }
  modified_ = false;
  return TRUE;
}

std::string ZwinFileDialog(bool open, const std::string &title, const std::string &name, CWnd *owner);

void CDocument::OnFileSave() {
  if (path_.IsEmpty()) {
    OnFileSaveAs();
    return;
  }
  OnSaveDocument(path_);
}

void CDocument::OnFileSaveAs() {
  std::string p = ZwinFileDialog(false, "Save As", title_.str(), AfxGetMainWnd());
  if (p.empty()) return;
  // The new path is adopted only after a successful save; otherwise the document keeps its old
  // name.
  if (OnSaveDocument(p.c_str())) SetPathName(p.c_str());
}

void CDocument::UpdateAllViews(CView *sender, LPARAM hint, CObject *hint_object) {
  // Iterates over a copy, because an OnUpdate handler that adds or removes views would invalidate
  // iterators into views_.
  std::vector<CView *> views = views_;
  for (CView *v : views)
    if (v != sender) v->OnUpdate(sender, hint, hint_object);
}

CArchive &CArchive::operator<<(LONG v) {
  char b[4];
  // Four bytes are written whatever the size of LONG. The last argument must match the one in
  // operator>>, or values will not read back.
  qs::store_uint<uint32_t>(b, static_cast<uint32_t>(v), false);
  bytes_->append(b, 4);
  return *this;
}

CArchive &CArchive::operator>>(LONG &v) {
  if (bytes_->size() - pos_ < 4 || pos_ > bytes_->size()) {
    // A short input yields 0 and leaves the position where it is. The failure is remembered, so
    // Serialize may go on reading and the caller checks ok() once at the end.
    ok_ = false;
    v = 0;
    return *this;
  }
  v = static_cast<LONG>(qs::load_uint<uint32_t>(bytes_->data() + pos_, false));
  pos_ += 4;
  // A file longer than what was read is not ours either; known once the last read is done,
  // so every read checks whether it was the last.
  ok_ = ok_ && true;
  last_pos_ = pos_;
  return *this;
}

// A load succeeds only if the reads ended exactly at the end of the data: 12 bytes read as two
// values stop at 8 and fail.
bool CArchive::ok() const { return ok_ && (mode_ == store || last_pos_ == bytes_->size()); }

// ---- the document template ----

BOOL CDocTemplate::GetDocString(CString &out, DocStringIndex index) const {
  std::string s = strings_.str();
  size_t start = 0;
  // The string holds fields separated by line breaks, and index tells how many to skip. For
  // "A\nB\nC" and index 1, start becomes 2, the next break is at 3, and the result is "B". The
  // last field runs to the end of the string.
  for (int i = 0; i < index; ++i) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.Empty();
      return FALSE;
    }
    start = nl + 1;
  }
  out = s.substr(start, s.find('\n', start) - start).c_str();
  return TRUE;
}

CSingleDocTemplate::CSingleDocTemplate(UINT id, const CRuntimeClass *doc, const CRuntimeClass *frame, const CRuntimeClass *view)
    : doc_class_(doc), frame_class_(frame), view_class_(view) {
  id_ = id;
  strings_.LoadString(id);
}

CSingleDocTemplate::~CSingleDocTemplate() {
  // The document may outlive the template, and its destructor would otherwise call back into a
  // deleted object.
  if (doc_) doc_->template_ = nullptr;
}

void ZwinCore::forget_document(CDocTemplate *t, CDocument *d) {
  // Does nothing for other kinds of template, or when the template has already moved on to another
  // document.
  if (auto *s = dynamic_cast<CSingleDocTemplate *>(t))
    if (s->doc_ == d) s->doc_ = nullptr;
}

namespace {
class ViewWidget : public QWidget {};
}  // namespace

CDocument *CSingleDocTemplate::OpenDocumentFile(LPCTSTR path) {
  bool created = false;
  // The document, frame and view are built on the first call only. Later calls load into the same
  // document and keep the window.
  if (!doc_) {
    doc_ = static_cast<CDocument *>(doc_class_->CreateObject());
    doc_->template_ = this;
    created = true;
    auto *frame = static_cast<CFrameWnd *>(frame_class_->CreateObject());
    if (!frame->LoadFrame(id_)) {
      delete doc_;
      doc_ = nullptr;
      return nullptr;
    }
    auto *view = static_cast<CView *>(view_class_->CreateObject());
    WndRec *fr = ZwinCore::rec(frame->m_hWnd);
    // A tree view's window is the tree itself.
    bool tree = view->IsKindOf(RUNTIME_CLASS(CTreeView));
    QWidget *vw = tree ? static_cast<QWidget *>(new QTreeWidget) : new ViewWidget;
    // The main window takes ownership of the view's widget, and a later central widget would
    // replace it.
    static_cast<QMainWindow *>(fr->widget.data())->setCentralWidget(vw);
    HWND vh = ZwinCore::attach(view, vw, tree ? "treeview" : "view", frame->m_hWnd, static_cast<int>(AFX_IDW_PANE_FIRST),
                               WS_CHILD | WS_VISIBLE);
    if (tree) ZwinCore::connect_tree(vh, vw);
    // Document, view and frame are linked before WM_CREATE is sent, so a handler in the view can
    // already reach its document and command routing works.
    view->document_ = doc_;
    doc_->views_.push_back(view);
    frame->view_ = view;
    if (g_app && !g_app->m_pMainWnd) g_app->m_pMainWnd = frame;
    view->SendMessage(WM_CREATE, 0, 0);
  }
  CDocument *doc = doc_;
  BOOL ok = path ? doc->OnOpenDocument(path) : doc->OnNewDocument();
  if (!ok) {
    // A failure in a document that was already open leaves the window in place and only reports
    // null.
    if (created) {
      // The first document failed: the frame goes too (and with it the program).
      if (CView *v = doc->GetFirstView())
        if (CWnd *f = v->GetParent()) f->DestroyWindow();
      delete doc;
    }
    return nullptr;
  }
  if (path) doc->SetPathName(path);
  else doc->SetTitle("Untitled");
  CView *v = doc->GetFirstView();
  if (v) {
    // Runs after every successful open, not just the first, so views must be able to initialise
    // themselves again. On the first open the frame is still hidden here.
    v->OnInitialUpdate();
    if (auto *f = dynamic_cast<CFrameWnd *>(v->GetParent())) {
      f->OnUpdateFrameTitle();
      WndRec *fr = ZwinCore::rec(f->m_hWnd);
      if (fr && fr->widget && !fr->widget->isVisible()) fr->widget->show();
    }
  }
  return doc;
}

// ---- command line ----

void CCommandLineInfo::ParseParam(const char *param, BOOL flag, BOOL) {
  // Switches are ignored and the first plain argument becomes the file to open; further ones have
  // no effect.
  if (flag) return;
  if (m_strFileName.IsEmpty()) {
    m_strFileName = param;
    m_nShellCommand = FileOpen;
  }
}

// ---- the application ----

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)
BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
  ON_COMMAND(ID_APP_EXIT, OnAppExit)
END_MESSAGE_MAP()

CWinApp::CWinApp(const char *app_name) : m_pszAppName(app_name) { g_app = this; }

CWinApp::~CWinApp() {
  // The application owns the templates passed to AddDocTemplate, so they must be allocated with
  // new and not deleted elsewhere.
  for (CDocTemplate *t : templates_) delete t;
  if (g_app == this) g_app = nullptr;
}

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() {
  // The loop is ended by the main window's destruction, so without one it would not be started
  // usefully.
  if (!m_pMainWnd) return 0;
  QEventLoop loop;
  // PostNcDestroy ends the program through this pointer. The loop is a local, so the pointer is
  // reset as soon as exec returns.
  g_main_loop = &loop;
  int rc = loop.exec();
  g_main_loop = nullptr;
  return rc;
}

void CWinApp::AddDocTemplate(CDocTemplate *t) { templates_.push_back(t); }

void CWinApp::ParseCommandLine(CCommandLineInfo &info) {
  for (int i = 1; i < __argc; ++i) {
    const char *a = __argv[i];
    bool flag = a[0] == '-' || a[0] == '/';
    info.ParseParam(flag ? a + 1 : a, flag, i + 1 == __argc);
  }
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo &info) {
  switch (info.m_nShellCommand) {
    case CCommandLineInfo::FileNew:
      OnFileNew();
      // OnFileNew returns nothing, so success is judged by whether a main window now exists.
      return m_pMainWnd != nullptr;
    case CCommandLineInfo::FileOpen:
      return OpenDocumentFile(info.m_strFileName) != nullptr;
    default:
      return TRUE;
  }
}

CDocument *CWinApp::OpenDocumentFile(LPCTSTR path) {
  if (templates_.empty()) return nullptr;
  return templates_.front()->OpenDocumentFile(path);
}

void CWinApp::OnFileNew() {
  if (!templates_.empty()) templates_.front()->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen() {
  std::string p = ZwinFileDialog(true, "Open", "", m_pMainWnd);
  if (!p.empty()) OpenDocumentFile(p.c_str());
}

void CWinApp::OnFilePrintSetup() {}

void CWinApp::OnAppExit() {
  // Takes the same path as the window's close box, so a frame that handles WM_CLOSE itself sees
  // both.
  if (m_pMainWnd) m_pMainWnd->SendMessage(WM_CLOSE);
}

void CWinApp::OnUpdateRecentFileMenu(CCmdUI *ui) { ui->Enable(!recent_.GetSize() ? FALSE : TRUE); }

void CWinApp::OnOpenRecentFile(UINT id) {
  int i = static_cast<int>(id - ID_FILE_MRU_FILE1);
  if (i >= 0 && i < recent_.GetSize()) OpenDocumentFile(recent_[i]);
}

// m_pszRegistryKey points into key_, so it has to be set again whenever key_ changes.
void CWinApp::SetRegistryKey(LPCTSTR key) { key_ = key ? key : ""; m_pszRegistryKey = key_.c_str(); }

std::string CWinApp::ProfilePath() const {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME. With neither usable the path is
  // empty; reads then give their defaults and writes fail.
  if (const char *x = getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
  else if (const char *h = getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else return "";
  std::string name = m_pszProfileName ? m_pszProfileName : exe_name_.c_str();
  // With key K and program name P the file is K/P.ini below the base folder; without a key it is
  // P/P.ini.
  return base + "/" + (key_.empty() ? name : key_) + "/" + name + ".ini";
}

namespace {

using Ini = std::map<std::string, std::map<std::string, std::string>>;

Ini read_ini(const std::string &path) {
  // A missing file gives an empty map. Lines before the first section and lines without an equals
  // sign are dropped, so the next write_ini removes them from the file.
  Ini ini;
  std::ifstream f(path);
  std::string line, section;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else if (size_t eq = line.find('='); eq != std::string::npos && !section.empty()) {
      // The line is split at its first equals sign, so "a=b=c" is entry a with value "b=c".
      ini[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return ini;
}

// Makes every missing folder of `dir` with mode 0700 and checks that the last one is a folder
// of this user.
bool private_dir(const std::string &dir) {
  for (size_t p = 1; p <= dir.size(); ++p) {
    // Stops at slashes and at the end: "/a/b" makes "/a" at p = 2 and "/a/b" at p = 4. Starting at
    // 1 skips the leading slash.
    if (p < dir.size() && dir[p] != '/') continue;
    std::string d = dir.substr(0, p);
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link as the last folder is refused.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

bool write_ini(const std::string &path, const Ini &ini) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || !private_dir(path.substr(0, slash))) return false;
  std::string text;
  for (const auto &[sec, entries] : ini) {
    text += "[" + sec + "]\n";
    for (const auto &[k, v] : entries) text += k + "=" + v + "\n";
  }
  // Written beside the target and renamed over it, so a failed write leaves the previous settings
  // in place.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = qs::create_private_file(tmp.c_str());
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Texts are kept on one line: a line break or a bracket in a value could forge entries.
bool storable(const std::string &s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

UINT CWinApp::GetProfileInt(LPCTSTR section, LPCTSTR entry, int dflt) {
  std::string p = ProfilePath();
  if (p.empty()) return static_cast<UINT>(dflt);
  Ini ini = read_ini(p);
  auto s = ini.find(section);
  if (s == ini.end()) return static_cast<UINT>(dflt);
  auto e = s->second.find(entry);
  if (e == s->second.end()) return static_cast<UINT>(dflt);
  const char *v = e->second.c_str();
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would make a
  // good value look bad.
  errno = 0;
  long n = std::strtol(v, &end, 10);
  // A value that is not a whole number in range counts as absent.
  if (!*v || *end || errno || n < INT_MIN || n > INT_MAX) return static_cast<UINT>(dflt);
  // A negative value passes through UINT: a stored -1 comes back as the largest unsigned value,
  // and converting that to int gives -1 again.
  return static_cast<UINT>(static_cast<int>(n));
}

BOOL CWinApp::WriteProfileInt(LPCTSTR section, LPCTSTR entry, int value) {
  return WriteProfileString(section, entry, std::to_string(value).c_str());
}

CString CWinApp::GetProfileString(LPCTSTR section, LPCTSTR entry, LPCTSTR dflt) {
  std::string p = ProfilePath();
  if (!p.empty()) {
    Ini ini = read_ini(p);
    auto s = ini.find(section);
    if (s != ini.end()) {
      auto e = s->second.find(entry);
      if (e != s->second.end()) return CString(e->second);
    }
  }
  return CString(dflt);
}

BOOL CWinApp::WriteProfileString(LPCTSTR section, LPCTSTR entry, LPCTSTR value) {
  std::string p = ProfilePath();
  // An equals sign is refused in the entry name only, because read_ini splits at the first one; in
  // a value it does no harm.
  if (p.empty() || !section || !entry || !storable(section) || !storable(entry) ||
      std::string(entry).find('=') != std::string::npos || (value && !storable(value)))
    return FALSE;
  // The whole file is read and written back for each change, which keeps the other entries. A null
  // value removes the entry.
  Ini ini = read_ini(p);
  if (value) ini[section][entry] = value;
  else ini[section].erase(entry);
  return write_ini(p, ini) ? TRUE : FALSE;
}

void CWinApp::LoadStdProfileSettings(UINT max_mru) {
  max_mru_ = max_mru;
  recent_.RemoveAll();
  for (UINT i = 1; i <= max_mru; ++i) {
    CString f = GetProfileString("Recent File List", ("File" + std::to_string(i)).c_str(), "");
    // Empty slots are skipped, so the list has no gaps even if the stored numbering does.
    if (!f.IsEmpty()) recent_.Add(f);
  }
}

void CWinApp::AddToRecentFileList(LPCTSTR path) {
  if (!path || !max_mru_) return;
  for (int i = 0; i < recent_.GetSize(); ++i)
    if (recent_[i] == path) {
      recent_.RemoveAt(i);
      break;
    }
  CStringArray next;
  next.Add(path);
  for (int i = 0; i < recent_.GetSize() && static_cast<UINT>(next.GetSize()) < max_mru_; ++i) next.Add(recent_[i]);
  recent_ = next;
  for (UINT i = 1; i <= max_mru_; ++i) {
    std::string k = "File" + std::to_string(i);
    // Slots past the end of the list get a null value, which erases entries left over from a
    // longer list.
    WriteProfileString("Recent File List", k.c_str(), static_cast<int>(i) <= recent_.GetSize() ? (LPCTSTR)recent_[static_cast<int>(i) - 1] : nullptr);
  }
}

// ---- file dialogs ----

std::string ZwinFileDialogFiltered(bool open, const std::string &title, const std::string &name, const std::string &filter, CWnd *owner) {
  // With hooks on, the scripted answer stands for the chosen path and no dialog opens. An empty
  // result means cancelled, both here and from Qt.
  if (zwin::HooksOn()) return ZwinCore::hook_answer("filedialog", title, open ? 1 : 0, "");
  WndRec *o = owner ? ZwinCore::rec(owner->m_hWnd) : nullptr;
  QWidget *parent = o && o->widget ? o->widget->window() : nullptr;
  // The overwrite question is the caller's (CFileDialog asks it through a message box).
  QString p = open ? QFileDialog::getOpenFileName(parent, QString::fromStdString(title), QString(), QString::fromStdString(filter))
                   : QFileDialog::getSaveFileName(parent, QString::fromStdString(title), QString::fromStdString(name),
                                                  QString::fromStdString(filter), nullptr, QFileDialog::DontConfirmOverwrite);
  return p.toStdString();
}

std::string ZwinFileDialog(bool open, const std::string &title, const std::string &name, CWnd *owner) {
  return ZwinFileDialogFiltered(open, title, name, "", owner);
}

// ---- the program's main ----

namespace {
int g_dump_pipe[2] = {-1, -1};
void on_dump_signal(int) {
  // Does nothing but write one byte, since few functions may be called in a signal handler. The
  // dump itself is made later in the event loop, when the notifier sees the pipe become readable.
  char c = 'd';
  ssize_t n = write(g_dump_pipe[1], &c, 1);
  (void)n;
}
}  // namespace

namespace zwin {

int WinMain(int argc, char **argv) {
  CWinApp *app = AfxGetApp();
  std::string error;
  if (!LoadResources("", &error)) {
    fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "ZEBmon", error.c_str());
    return 2;
  }
  StartWindowSystem(argc, argv);
  // The application object registers itself in its constructor, so it has to exist before this
  // function runs. The exit code is 1 without it and 2 when the resources do not load.
  if (!app) return 1;
  app->__argc = argc;
  app->__argv = argv;
  std::string exe = argc > 0 ? argv[0] : "ZEBmon";
  // Only the file name is kept; ProfilePath uses it when no profile name is set.
  app->exe_name_ = exe.substr(exe.rfind('/') == std::string::npos ? 0 : exe.rfind('/') + 1);
  if (const char *h = getenv("ZEBMON_HOOKS")) {
    // "kind=answer;kind=answer": scripted answers for the program under test.  Settings of
    // the program's own (objtimeout=...) are no answers: alone they leave the hooks off.
    std::string s = h;
    size_t start = 0;
    while (start < s.size()) {
      size_t end = s.find(';', start);
      std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // With "popup=5;objtimeout=9" the first part turns the hooks on and scripts the answer 5,
      // and the second is passed over. Parts without an equals sign are skipped.
      if (size_t eq = part.find('='); eq != std::string::npos && part.substr(0, eq) != "objtimeout") {
        SetHooks(true);
        ScriptAnswer(part.substr(0, eq), part.substr(eq + 1));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  QSocketNotifier *dump_notifier = nullptr;
  // Both ends are non-blocking, so the handler cannot hang on a full pipe and the reading loop
  // below ends once the pipe is empty.
  if (const char *d = getenv("ZEBMON_DUMP"); d && *d && pipe2(g_dump_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    std::string path = d;
    dump_notifier = new QSocketNotifier(g_dump_pipe[0], QSocketNotifier::Read);
    QObject::connect(dump_notifier, &QSocketNotifier::activated, [path] {
      char buf[64];
      // Empties the pipe first, so several signals that arrived close together produce one dump.
      while (read(g_dump_pipe[0], buf, sizeof buf) > 0) {
      }
      WriteDump(path);
    });
    struct sigaction sa {};
    sa.sa_handler = on_dump_signal;
    // Lets interrupted system calls resume where the system supports it, so that a dump request
    // disturbs the running program less.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
  }
  int rc = 0;
  if (app->InitInstance()) app->Run();
  // Runs even when InitInstance fails, and its value, not that of Run, is the exit code.
  rc = app->ExitInstance();
  delete dump_notifier;
  // Windows destroyed last are deleted by Qt's loop, which no longer runs.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return rc;
}

}  // namespace zwin
