// Handles, message maps, sending and posting, command routing, timers and the event bridge.
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>

#include <cstring>

#include "zwin_internal.h"

namespace {

// Keeps the table that maps window handles to their records, and carries messages between Qt and
// the window objects. Qt events pass through the filter on each attached widget and become direct
// calls of WindowProc, while posted messages wait in a queue that a Qt user event drains later.
// WindowProc sends commands and notifications through OnCmdMsg, and other messages to the message
// map first, then to a few On... methods, and last to DefWindowProc. A handler may destroy any
// window, itself included, so code that goes on after a send looks the record up again by handle
// instead of keeping a pointer.
struct Posted {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

// Built on first use, so a message may be posted whatever the order in which static objects are
// set up.
std::deque<Posted> &queue() {
  static std::deque<Posted> q;
  return q;
}

// The Qt event that the message being handled came from; Default() marks it for Qt.
struct QtOrigin {
  // DefWindowProc compares both the handle and the message before it marks the entry; Default()
  // compares the handle alone.
  HWND hwnd;
  UINT msg;
  bool defaulted;
};
// A stack, because a handler can cause another Qt event before it returns, for example a resize.
// Only the top entry belongs to the message being handled now.
std::vector<QtOrigin> &origins() {
  static std::vector<QtOrigin> o;
  return o;
}

// Delivers the posted messages from Qt's event loop, with at most one wake-up event of its own
// under way.
class Dispatcher : public QObject {
 public:
  bool event(QEvent *e) override {
    if (e->type() != QEvent::User) return QObject::event(e);
    // Cleared before any handler runs, so that a message posted by a handler can ask for the next
    // wake-up.
    scheduled = false;
    // One pass over what is queued now, so that a window posting to itself cannot starve Qt.
    size_t n = queue().size();
    // The second test is needed because a handler may run a nested event loop, whose own pass can
    // empty the queue while n is still above zero.
    while (n-- > 0 && !queue().empty()) {
      // Copied and removed before the send, since the handler may post more or start a nested pass
      // over the same queue.
      Posted p = queue().front();
      queue().pop_front();
      WndRec *r = ZwinCore::rec(p.hwnd);
      if (!r) continue;  // the window has gone: the message is dropped
      if (p.msg == WM_TIMER) {
        auto t = r->timer_pending.find(static_cast<UINT>(p.wp));
        if (t == r->timer_pending.end()) continue;  // killed meanwhile
        // Cleared before the handler runs, so that the timer's next timeout may queue a message
        // again.
        t->second = false;
      }
      r->wnd->SendMessage(p.msg, p.wp, p.lp);
    }
    // What the handlers posted during the pass waits for another event, which lets Qt handle its
    // own events in between.
    if (!queue().empty()) schedule();
    return true;
  }
  void schedule() {
    if (scheduled) return;
    scheduled = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
  }
  bool scheduled = false;
};

// Allocated once and never deleted, so no QObject destructor runs at program exit after the
// application object is gone.
Dispatcher &dispatcher() {
  static Dispatcher *d = new Dispatcher;
  return *d;
}

// Starts at 1 because 0 means no window. Numbers are not used again, so an old handle cannot come
// to name a newer window, and handle order is creation order.
uint64_t g_next_handle = 1;

// Turns the Qt events of a window into window messages.
class EventBridge : public QObject {
 public:
  EventBridge(HWND h, QObject *owner) : QObject(owner), hwnd(h) {}
  HWND hwnd;
  bool eventFilter(QObject *obj, QEvent *ev) override {
    // Looked up for each event: the widget outlives its record until deleteLater takes effect, and
    // SubclassWindow can put another object behind the same handle.
    WndRec *r = ZwinCore::rec(hwnd);
    if (!r || obj != r->widget) return false;
    CWnd *w = r->wnd;
    bool defaulted = true;
    switch (ev->type()) {
      case QEvent::Close:
        // Closing is the window's decision (WM_CLOSE): Qt never closes it by itself.
        ev->ignore();
        // If nobody handles the message, it ends in DefWindowProc, which destroys the window.
        ZwinCore::qt_message(w, WM_CLOSE, 0, 0, &defaulted);
        return true;
      case QEvent::Resize: {
        auto *re = static_cast<QResizeEvent *>(ev);
        WPARAM kind = r->widget->isMaximized() ? SIZE_MAXIMIZED : r->widget->isMinimized() ? SIZE_MINIMIZED : SIZE_RESTORED;
        // The width goes into the low word and the height into the high word, as WindowProc takes
        // them apart: 640 by 480 arrives in OnSize as 640, 480.
        ZwinCore::qt_message(w, WM_SIZE, kind, MAKELPARAM(re->size().width(), re->size().height()), &defaulted);
        // Qt gets the event in any case, since the widget must still take up its new size.
        return false;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove: {
        auto *me = static_cast<QMouseEvent *>(ev);
        // For a move, button() names no button; the buttons held down come from buttons() below.
        bool left = me->button() == Qt::LeftButton, right = me->button() == Qt::RightButton;
        UINT msg = 0;
        if (ev->type() == QEvent::MouseMove) msg = WM_MOUSEMOVE;
        else if (ev->type() == QEvent::MouseButtonPress) msg = left ? WM_LBUTTONDOWN : right ? WM_RBUTTONDOWN : 0;
        else if (ev->type() == QEvent::MouseButtonRelease) msg = left ? WM_LBUTTONUP : right ? WM_RBUTTONUP : 0;
        else msg = left ? WM_LBUTTONDBLCLK : right ? WM_RBUTTONDBLCLK : 0;
        // Other buttons, such as the middle one, have no message here and are left to Qt.
        if (!msg) return false;
        // buttons() gives the state after the event. A left press with Shift held gives MK_LBUTTON
        // | MK_SHIFT, and the release that follows gives MK_SHIFT alone.
        WPARAM keys = (me->buttons() & Qt::LeftButton ? MK_LBUTTON : 0) | (me->buttons() & Qt::RightButton ? MK_RBUTTON : 0) |
                      (me->modifiers() & Qt::ShiftModifier ? MK_SHIFT : 0) | (me->modifiers() & Qt::ControlModifier ? MK_CONTROL : 0);
        ZwinCore::qt_message(w, msg, keys, MAKELPARAM(me->pos().x(), me->pos().y()), &defaulted);
        // A handler that does not call Default() keeps the event from Qt. With no handler, or
        // after Default(), the widget handles it as usual.
        return !defaulted;
      }
      case QEvent::ToolTip: {
        // A control of a window with tool tips asks that window's owner for its text.
        WndRec *pr = ZwinCore::rec(r->parent);
        // The flag is the parent's, set by EnableToolTips; the control under the mouse has no say.
        if (!pr || !pr->tooltips) return false;
        std::string tip = ZwinCore::tool_tip_text(hwnd);
        auto *he = static_cast<QHelpEvent *>(ev);
        if (tip.empty()) QToolTip::hideText();
        else QToolTip::showText(he->globalPos(), QString::fromStdString(tip), r->widget);
        return true;
      }
      case QEvent::KeyPress: {
        auto *ke = static_cast<QKeyEvent *>(ev);
        // Only dialogs give Enter and Escape a meaning; in other windows the keys stay with Qt.
        if (!r->wnd->IsKindOf(RUNTIME_CLASS(CDialog))) return false;
        int k = ke->key();
        if ((k == Qt::Key_Return || k == Qt::Key_Enter) && ke->modifiers() == Qt::NoModifier) {
          // Enter sends the default button's command, even when that button is hidden.
          UINT id = IDOK;
          // IDOK stands unless a direct child is a default push button; the first one in handle
          // order wins.
          HWND dlg = hwnd;
          for (auto &[h, c] : ZwinCore::windows())
            if (c.parent == dlg && c.cls == "button" && (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
              id = static_cast<UINT>(c.id);
              break;
            }
          // Sent after the loop has ended, since the handler may destroy windows and so change the
          // table. The null sender makes lp zero, so OnCommand treats it like a menu command.
          ZwinCore::send_command(dlg, id, BN_CLICKED, nullptr);
          return true;
        }
        if (k == Qt::Key_Escape) {
          ZwinCore::send_command(hwnd, IDCANCEL, BN_CLICKED, nullptr);
          return true;
        }
        return false;
      }
      default:
        return false;
    }
  }
};

}  // namespace

// ---- the handle table ----

std::map<HWND, WndRec> &ZwinCore::windows() {
  // A map keeps its nodes in place, so a pointer to a record stays valid while others come and go,
  // until that record itself is erased.
  static std::map<HWND, WndRec> w;
  return w;
}

// Gives null for a zero handle and for a window that is gone. Do not keep the result across a call
// that can run a handler.
WndRec *ZwinCore::rec(HWND h) {
  if (!h) return nullptr;
  auto it = windows().find(h);
  return it == windows().end() ? nullptr : &it->second;
}

// Gives the object its handle and enters its record. The widget may be null; such a window gets no
// Qt events, and the methods that need a widget test for it.
HWND ZwinCore::attach(CWnd *w, QWidget *widget, const std::string &cls, HWND parent, int id, DWORD style) {
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(g_next_handle));
  WndRec r;
  r.wnd = w;
  r.widget = widget;
  r.cls = cls;
  r.parent = parent;
  r.id = id;
  r.style = style;
  // Serial and handle are the same number, and the counter moves on here: the first window gets 1
  // for both.
  r.serial = g_next_handle++;
  windows()[h] = r;
  w->m_hWnd = h;
  if (widget) widget->installEventFilter(new EventBridge(h, widget));  // goes with the widget
  return h;
}

void ZwinCore::set_default_font(QWidget *w) {
  QFont f(QStringLiteral("Liberation Sans"));
  // A size in pixels does not change with the resolution of the screen, as one in points would.
  f.setPixelSize(10);
  w->setFont(f);
}

void ZwinCore::set_text(QWidget *w, const std::string &text) {
  QString t = QString::fromStdString(text);
  // Tested first, because the text of a top-level window is its title, whatever the class of its
  // widget.
  if (w->isWindow()) w->setWindowTitle(t);
  else if (auto *l = qobject_cast<QLabel *>(w)) l->setText(QString::fromStdString(strip_mnemonic(text)));
  else if (auto *b = qobject_cast<QAbstractButton *>(w)) b->setText(t);
  else if (auto *e = qobject_cast<QLineEdit *>(w)) e->setText(t);
  else if (auto *p = qobject_cast<QPlainTextEdit *>(w)) p->setPlainText(t);
  else if (auto *g = qobject_cast<QGroupBox *>(w)) g->setTitle(t);
  else if (auto *c = qobject_cast<QComboBox *>(w); c && c->isEditable()) c->setEditText(t);
  // Keeps the text as it was given. A label shows it without the mnemonic marks, so text() could
  // not get them back from the widget.
  w->setProperty("zwText", t);
}

// Controls that the user can change are asked directly, as the stored property still holds the
// last text set by a call. Labels and unknown widgets answer from the property.
std::string ZwinCore::text(QWidget *w) {
  QString t;
  if (w->isWindow()) t = w->windowTitle();
  else if (qobject_cast<QLabel *>(w)) t = w->property("zwText").toString();
  else if (auto *b = qobject_cast<QAbstractButton *>(w)) t = b->text();
  else if (auto *e = qobject_cast<QLineEdit *>(w)) t = e->text();
  else if (auto *p = qobject_cast<QPlainTextEdit *>(w)) t = p->toPlainText();
  else if (auto *g = qobject_cast<QGroupBox *>(w)) t = g->title();
  else if (auto *c = qobject_cast<QComboBox *>(w)) t = c->currentText();
  else t = w->property("zwText").toString();
  return t.toStdString();
}

// Removes single ampersands and turns a doubled one into one: "&File" gives "File", "A && B" gives
// "A & B", and a lone one at the end is dropped.
std::string ZwinCore::strip_mnemonic(const std::string &t) {
  std::string o;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '&') {
      if (i + 1 < t.size() && t[i + 1] == '&') o += '&', ++i;
      continue;
    }
    o += t[i];
  }
  return o;
}

// ---- message maps ----

const AFX_MSGMAP_ENTRY *ZwinCore::find(const AFX_MSGMAP *map, UINT msg, UINT code, UINT id) {
  // Goes from the most derived class to its bases, so a class's own entry hides an entry of a base
  // for the same message.
  for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    // An entry without a function ends the table.
    for (const AFX_MSGMAP_ENTRY *e = map->lpEntries; e && e->pfn; ++e) {
      if (e->nMessage != msg) continue;
      // Commands and notifications, reflected ones too, by their code (and control id).
      if (msg == WM_COMMAND || msg == WM_NOTIFY || msg == WM_REFLECT_NOTIFY) {
        // Both ends of the id range count: an entry for 100 to 110 takes 100, 105 and 110.
        if (e->nCode == code && id >= e->nID && id <= e->nLastID) return e;
      } else {
        // Here the message number alone decides, and the code and id arguments are ignored.
        return e;
      }
    }
    if (map->pfnGetBaseMap == nullptr) break;
  }
  return nullptr;
}

// The null base pointer ends the walk in IsDerivedFrom.
const CRuntimeClass CObject::classCObject = {"CObject", nullptr, nullptr};
const CRuntimeClass *CObject::GetRuntimeClass() const { return &classCObject; }
// Compares the addresses of the class records, not their names. A class counts as derived from
// itself.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass *base) const {
  for (const CRuntimeClass *c = this; c; c = c->m_pBaseClass)
    if (c == base) return TRUE;
  return FALSE;
}

const CRuntimeClass CCmdTarget::classCCmdTarget = {"CCmdTarget", nullptr, RUNTIME_CLASS(CObject)};
const CRuntimeClass *CCmdTarget::GetRuntimeClass() const { return &classCCmdTarget; }
// The last map of the chain: it has no base function, which ends the search in find(). Its only
// entry is the terminator.
const AFX_MSGMAP *CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP *CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

namespace {
bool g_probing = false;  // OnCmdMsg only answers whether a handler exists
}

// Commands and notifications both come through here. For CN_NOTIFY, pExtra must point to an
// AFX_NOTIFY, whose header supplies the real notification code.
BOOL CCmdTarget::OnCmdMsg(UINT nID, UINT nCode, void *pExtra) {
  if (nCode == CN_NOTIFY) {
    auto *n = static_cast<AFX_NOTIFY *>(pExtra);
    const AFX_MSGMAP_ENTRY *e = ZwinCore::find(GetMessageMap(), WM_NOTIFY, n->pNMHDR->code, nID);
    if (!e) return FALSE;
    // A notification handler that returns 0 leaves the message unhandled, so that the caller can
    // go on. A command counts as handled as soon as it has an entry.
    return e->pfn(this, nID, reinterpret_cast<LPARAM>(n)) != 0 ? TRUE : FALSE;
  }
  const AFX_MSGMAP_ENTRY *e = ZwinCore::find(GetMessageMap(), WM_COMMAND, nCode, nID);
  if (!e) return FALSE;
  // Stands after the search and before the call, so that a probe finds the handler without running
  // it.
  if (g_probing) return TRUE;
  e->pfn(this, nID, reinterpret_cast<LPARAM>(pExtra));
  return TRUE;
}

// Asks through OnCmdMsg, so the probe takes the route that the command itself would take. The old
// flag is put back, which allows a probe inside another one.
bool ZwinCore::has_handler(CCmdTarget *router, UINT id) {
  bool was = g_probing;
  g_probing = true;
  bool found = router->OnCmdMsg(id, CN_COMMAND, nullptr);
  g_probing = was;
  return found;
}

// ---- windows ----

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
const AFX_MSGMAP *CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}
const AFX_MSGMAP *CWnd::GetMessageMap() const { return GetThisMessageMap(); }

namespace {

// Destroys the child windows of a window, newest first; the layer's own objects of them go too.
void destroy_children(HWND self) {
  // The handles are gathered first, because each DestroyWindow erases records and would upset a
  // loop over the table.
  std::vector<HWND> kids;
  for (auto &[h, r] : ZwinCore::windows())
    if (r.parent == self) kids.push_back(h);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    WndRec *c = ZwinCore::rec(*it);
    // Destroying one child may already have taken this one with it.
    if (!c) continue;
    CWnd *cw = c->wnd;
    // Read before DestroyWindow, which erases the record.
    bool owned = c->owned;
    cw->DestroyWindow();
    if (owned) delete cw;
  }
}

}  // namespace

CWnd::CWnd() = default;

// No WM_DESTROY goes out on this path: the derived part of the object is already gone, and its
// handlers with it.
CWnd::~CWnd() {
  if (m_hWnd) {
    // Deleting a window object destroys the window, but no longer calls PostNcDestroy on it.
    // Its child windows go first, as with DestroyWindow.
    destroy_children(m_hWnd);
    WndRec *r = ZwinCore::rec(m_hWnd);
    if (r) {
      for (auto &[id, t] : r->timers) delete t;
      if (r->widget) {
        r->widget->hide();
        // Deferred, because the object may be deleted from within an event of this very widget.
        r->widget->deleteLater();
      }
      ZwinCore::windows().erase(m_hWnd);
    }
    m_hWnd = nullptr;
  }
}

CWnd *CWnd::FromHandle(HWND h) {
  WndRec *r = ZwinCore::rec(h);
  return r ? r->wnd : nullptr;
}

BOOL IsWindow(HWND h) { return ZwinCore::rec(h) != nullptr; }

// Calls the window procedure at once, ahead of anything posted. The 0 for a missing window looks
// the same as a handler's 0.
LRESULT SendMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WndRec *r = ZwinCore::rec(h);
  return r ? r->wnd->WindowProc(msg, wp, lp) : 0;
}

// TRUE says only that the message was queued; if the window is destroyed before its turn, the
// message is dropped.
BOOL PostMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (!ZwinCore::rec(h)) return FALSE;
  queue().push_back({h, msg, wp, lp});
  dispatcher().schedule();
  return TRUE;
}

LRESULT CWnd::SendMessage(UINT msg, WPARAM wp, LPARAM lp) { return ::SendMessage(m_hWnd, msg, wp, lp); }
BOOL CWnd::PostMessage(UINT msg, WPARAM wp, LPARAM lp) { return ::PostMessage(m_hWnd, msg, wp, lp); }

// The handler may delete w, so after WindowProc only the stack and the result are used. The entry
// is read from the stack again, because nested messages may have moved its storage.
LRESULT ZwinCore::qt_message(CWnd *w, UINT msg, WPARAM wp, LPARAM lp, bool *defaulted) {
  origins().push_back({w->m_hWnd, msg, false});
  LRESULT r = w->WindowProc(msg, wp, lp);
  *defaulted = origins().back().defaulted;
  origins().pop_back();
  return r;
}

// The id takes the low word and the code the high word, as OnCommand expects, so only the low 16
// bits of an id arrive.
void ZwinCore::send_command(HWND to, UINT id, UINT code, HWND from) {
  ::SendMessage(to, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(from));
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND) {
    if (OnCommand(wp, lp)) return 0;
    return DefWindowProc(msg, wp, lp);
  }
  if (msg == WM_NOTIFY) {
    LRESULT result = 0;
    if (OnNotify(wp, lp, &result)) return result;
    return DefWindowProc(msg, wp, lp);
  }
  // An entry anywhere in the class chain comes before the On... methods below, which are reached
  // only when no map has the message.
  if (const AFX_MSGMAP_ENTRY *e = ZwinCore::find(GetMessageMap(), msg, 0, 0)) return e->pfn(this, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_SIZE:
      OnSize(static_cast<UINT>(wp), LOWORD(lp), HIWORD(lp));
      return 0;
    case WM_TIMER:
      OnTimer(static_cast<UINT>(wp));
      return 0;
    default:
      return DefWindowProc(msg, wp, lp);
  }
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  // What nobody handled gets Qt's own handling when it came from a Qt event.
  if (!origins().empty() && origins().back().hwnd == m_hWnd && origins().back().msg == msg) origins().back().defaulted = true;
  // The default answer to WM_CLOSE is to destroy the window; other messages have no default action
  // here and give 0.
  if (msg == WM_CLOSE) {
    DestroyWindow();
    return 0;
  }
  return 0;
}

// Called from a handler to let Qt handle the event as well. For a message that did not come from
// Qt it has no effect.
LRESULT CWnd::Default() {
  if (!origins().empty() && origins().back().hwnd == m_hWnd) origins().back().defaulted = true;
  return 0;
}

void CWnd::OnClose() {
  if (!origins().empty() && origins().back().hwnd == m_hWnd && origins().back().msg == WM_CLOSE) origins().back().defaulted = true;
  DefWindowProc(WM_CLOSE, 0, 0);
}

BOOL CWnd::OnCommand(WPARAM wp, LPARAM lp) {
  // With wp 0x00010064 the id is 0x64 (100) and the code is 1.
  UINT id = LOWORD(wp), code = HIWORD(wp);
  if (lp == 0) code = CN_COMMAND;  // a menu item or an accelerator
  return OnCmdMsg(id, code, nullptr);
}

BOOL CWnd::OnNotify(WPARAM wp, LPARAM lp, LRESULT *result) {
  auto *hdr = reinterpret_cast<NMHDR *>(lp);
  if (!hdr) return FALSE;
  // Lives only for this call. The handler writes its answer through the result pointer, and
  // WindowProc returns it.
  AFX_NOTIFY n{result, hdr};
  return OnCmdMsg(hdr->idFrom, CN_NOTIFY, &n);
}

// Works from the outside in: message, children, timers and menu, record, widget, and last
// PostNcDestroy. FALSE means there was no window.
BOOL CWnd::DestroyWindow() {
  if (!m_hWnd || !ZwinCore::rec(m_hWnd)) return FALSE;
  HWND self = m_hWnd;
  // Sent while the record, the widget and the children still exist, so that the handler can use
  // them.
  SendMessage(WM_DESTROY);
  destroy_children(self);
  // The handler may have destroyed the window itself; then the rest is already done.
  WndRec *r = ZwinCore::rec(self);
  if (!r) return TRUE;
  // Makes a modal loop of this window return once control is back in it.
  if (r->modal_loop) r->modal_loop->exit(0);
  for (auto &[id, t] : r->timers) delete t;
  if (r->menu) ZwinCore::destroy_menu(r->menu);
  // Taken out before the record goes, and turns null by itself if the widget is deleted elsewhere.
  QPointer<QWidget> widget = r->widget;
  // Erased before hide(), so that the Qt events hiding causes find no record and send no messages
  // to a half-destroyed window.
  ZwinCore::windows().erase(self);
  m_hWnd = nullptr;
  if (widget) {
    widget->hide();
    widget->deleteLater();
  }
  PostNcDestroy();  // may delete this
  return TRUE;
}

void CWnd::SetWindowText(LPCTSTR text) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || !r->widget) return;
  ZwinCore::set_text(r->widget, text ? text : "");
}

void CWnd::GetWindowText(CString &text) const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  text = r && r->widget ? CString(ZwinCore::text(r->widget)) : CString();
}

// Returns whether the window was visible before, not whether the call worked. Any nonzero command
// shows it.
BOOL CWnd::ShowWindow(int cmd) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || !r->widget) return FALSE;
  BOOL was = r->widget->isVisible();
  r->widget->setVisible(cmd != 0);
  if (cmd) r->style |= WS_VISIBLE;
  else r->style &= ~WS_VISIBLE;
  return was;
}

BOOL CWnd::IsWindowVisible() const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  return r && r->widget && r->widget->isVisible();
}

// Returns whether the window was disabled before: enabling one that is already enabled gives 0.
BOOL CWnd::EnableWindow(BOOL enable) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || !r->widget) return FALSE;
  BOOL was_disabled = !r->widget->isEnabled();
  r->widget->setEnabled(enable != 0);
  return was_disabled;
}

BOOL CWnd::IsWindowEnabled() const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  return r && r->widget && r->widget->isEnabled();
}

void CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || !r->widget) return;
  if (r->widget->isWindow()) {
    // For a top-level window, x and y place the outer frame, while cx and cy are the size without
    // the frame.
    r->widget->move(x, y);
    r->widget->resize(cx, cy);
  } else {
    r->widget->setGeometry(x, y, cx, cy);
  }
}

void CWnd::GetClientRect(LPRECT rc) const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  *rc = CRect();
  if (r && r->widget) *rc = CRect(0, 0, r->widget->width(), r->widget->height());
}

void CWnd::GetWindowRect(LPRECT rc) const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  *rc = CRect();
  if (!r || !r->widget) return;
  // Measured from the widget's own corner, so the title bar and frame of a top-level window are
  // left out.
  QPoint p = r->widget->mapToGlobal(QPoint(0, 0));
  *rc = CRect(p.x(), p.y(), p.x() + r->widget->width(), p.y() + r->widget->height());
}

void CWnd::ClientToScreen(CPoint *p) const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!p || !r || !r->widget) return;
  QPoint g = r->widget->mapToGlobal(QPoint(static_cast<int>(p->x), static_cast<int>(p->y)));
  p->x = g.x();
  p->y = g.y();
}

void CWnd::ScreenToClient(CPoint *p) const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!p || !r || !r->widget) return;
  QPoint c = r->widget->mapFromGlobal(QPoint(static_cast<int>(p->x), static_cast<int>(p->y)));
  p->x = c.x();
  p->y = c.y();
}

BOOL GetCursorPos(CPoint *p) {
  if (!p) return FALSE;
  QPoint g = QCursor::pos();
  p->x = g.x();
  p->y = g.y();
  return TRUE;
}

void CWnd::CenterWindow(CWnd *alternate) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || !r->widget) return;
  QWidget *w = r->widget;
  QRect area;
  // The window to center on is the given one, else the parent, else the main window unless this is
  // it.
  CWnd *owner = alternate ? alternate : GetParent();
  if (!owner && AfxGetMainWnd() != this) owner = AfxGetMainWnd();
  WndRec *o = owner ? ZwinCore::rec(owner->m_hWnd) : nullptr;
  // A hidden owner does not count; the free area of the screen is used instead.
  if (o && o->widget && o->widget->isVisible()) {
    QWidget *ow = o->widget;
    area = QRect(ow->mapToGlobal(QPoint(0, 0)), ow->size());
  } else if (w->screen()) {
    area = w->screen()->availableGeometry();
  }
  // In an area of 800 by 600 at the origin the center is (399, 299), so a window of 200 by 100
  // goes to (299, 249).
  if (area.isValid()) w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

// Looks at direct children only. The test of m_hWnd keeps an object without a window from matching
// top-level windows, whose parent is null too.
CWnd *CWnd::GetDlgItem(int id) const {
  for (auto &[h, r] : ZwinCore::windows())
    if (r.parent == m_hWnd && r.id == id && m_hWnd) return r.wnd;
  return nullptr;
}

int GetDlgCtrlID(HWND h) {
  WndRec *r = ZwinCore::rec(h);
  return r ? r->id : 0;
}

// Goes up two levels, from the control to its bar and on to the bar's parent, which supplies the
// text. An empty result means there is no tip.
std::string ZwinCore::tool_tip_text(HWND ctl) {
  WndRec *c = rec(ctl);
  WndRec *bar = c ? rec(c->parent) : nullptr;
  CWnd *owner = bar ? CWnd::FromHandle(bar->parent) : nullptr;
  if (!owner) return {};
  TOOLTIPTEXT ttt{};
  ttt.hdr.hwndFrom = nullptr;  // the tool tip is no window of its own
  // The id field carries the control's handle, as TTF_IDISHWND tells the handler.
  ttt.hdr.idFrom = static_cast<UINT>(reinterpret_cast<uintptr_t>(ctl));
  ttt.hdr.code = TTN_NEEDTEXT;
  ttt.uFlags = TTF_IDISHWND;
  LRESULT result = 0;
  AFX_NOTIFY n{&result, &ttt.hdr};
  // Routed with id 0, so the owner's map entry must cover 0, and its handler must return nonzero.
  if (!owner->OnCmdMsg(0, CN_NOTIFY, &n)) return {};
  if (ttt.lpszText) return ttt.lpszText;
  // Ends the text even when the handler has filled the whole buffer.
  ttt.szText[sizeof ttt.szText - 1] = '\0';
  return ttt.szText;
}

BOOL CWnd::EnableToolTips(BOOL enable) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r) return FALSE;
  r->tooltips = enable != 0;
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd *parent) {
  if (!parent) return FALSE;
  CWnd *c = parent->GetDlgItem(static_cast<int>(id));
  return c ? SubclassWindow(c->m_hWnd) : FALSE;
}

// Puts this object behind an existing window. The handle, widget, style and timers stay as they
// are; the call fails if this object already has a window.
BOOL CWnd::SubclassWindow(HWND h) {
  WndRec *r = ZwinCore::rec(h);
  if (!r || m_hWnd || r->wnd == this) return FALSE;
  CWnd *old = r->wnd;
  const bool owned = r->owned;
  r->wnd = this;
  // The new object belongs to the caller, so destroy_children must not delete it.
  r->owned = false;
  m_hWnd = h;
  old->m_hWnd = nullptr;  // so that deleting it leaves the window alone
  if (owned) delete old;
  return TRUE;
}

// The reverse of SubclassWindow: a fresh wrapper, owned by the layer, takes the window over, and
// this object is left without one.
HWND CWnd::UnsubclassWindow() {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || r->owned) return nullptr;
  HWND h = m_hWnd;
  CWnd *w = ZwinCore::wrapper_for(r->cls);
  w->m_hWnd = h;
  r->wnd = w;
  r->owned = true;
  m_hWnd = nullptr;
  return h;
}

void CWnd::SendMessageToDescendants(UINT msg, WPARAM wp, LPARAM lp, BOOL deep) {
  HWND self = m_hWnd;
  // Handles, not pointers, are gathered first, since a handler may create or destroy windows
  // during the round.
  std::vector<HWND> kids;
  for (auto &[h, r] : ZwinCore::windows())
    if (r.parent == self && self) kids.push_back(h);
  for (HWND k : kids) {
    if (!IsWindow(k)) continue;  // a handler may have destroyed it
    ::SendMessage(k, msg, wp, lp);
    // Checked again, because the child may have been destroyed by the message it just got.
    if (deep && IsWindow(k)) CWnd::FromHandle(k)->SendMessageToDescendants(msg, wp, lp, TRUE);
  }
}

CFrameWnd *CWnd::GetParentFrame() const {
  // Starts at the parent, so a frame window does not find itself.
  for (CWnd *w = GetParent(); w; w = w->GetParent())
    if (auto *f = dynamic_cast<CFrameWnd *>(w)) return f;
  return nullptr;
}

int CWnd::GetDlgCtrlID() const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  return r ? r->id : 0;
}

void CWnd::SetDlgItemText(int id, LPCTSTR text) {
  if (CWnd *w = GetDlgItem(id)) w->SetWindowText(text);
}

CWnd *CWnd::GetParent() const {
  WndRec *r = ZwinCore::rec(m_hWnd);
  return r ? CWnd::FromHandle(r->parent) : nullptr;
}

void CWnd::SetFocus() {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r || !r->widget) return;
  // Moving the focus can run handlers that delete the widget; the pointer then turns null and the
  // test below sees it.
  QPointer<QWidget> w = r->widget;
  w->setFocus();
  // A label editor that lost the focus ends its edit, also while the window is not active
  // (then Qt sends no focus events).
  if (w) ZwinCore::end_list_edits(w->window(), w);
}

void CWnd::Invalidate(BOOL) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (r && r->widget) r->widget->update();
}

// Calling this again with the same id restarts that timer with the new interval instead of adding
// a second one.
UINT CWnd::SetTimer(UINT id, UINT elapse_ms, void *) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r) return 0;
  QTimer *&t = r->timers[id];
  if (!t) t = new QTimer;
  t->stop();
  // Without this, each restart would leave one more connection on the timer.
  QObject::disconnect(t, nullptr, nullptr, nullptr);
  // The callback keeps the handle and not the object, which may be deleted or replaced while the
  // timer runs.
  HWND h = m_hWnd;
  r->timer_pending[id] = false;
  QObject::connect(t, &QTimer::timeout, [h, id] {
    // At most one WM_TIMER of a timer waits in the queue.
    WndRec *w = ZwinCore::rec(h);
    if (!w) return;
    auto p = w->timer_pending.find(id);
    if (p == w->timer_pending.end() || p->second) return;
    p->second = true;
    ::PostMessage(h, WM_TIMER, id, 0);
  });
  t->start(static_cast<int>(elapse_ms));
  return id;
}

BOOL CWnd::KillTimer(UINT id) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!r) return FALSE;
  auto it = r->timers.find(id);
  if (it == r->timers.end()) return FALSE;
  // Can be deleted at once even from OnTimer, because that runs from the message queue and not
  // from the timer's own signal.
  delete it->second;
  r->timers.erase(it);
  // With this entry gone, the dispatcher drops a WM_TIMER that is still queued.
  r->timer_pending.erase(id);
  return TRUE;
}

// ---- running ----

namespace zwin {

namespace {
int g_argc = 1;
char g_arg0[] = "zebmon";
char *g_argv_default[] = {g_arg0, nullptr};
}  // namespace

// Does nothing when an application already exists. QApplication keeps referring to argc and argv,
// so the caller's must last as long as it does; with a null argv static ones are used.
void StartWindowSystem(int &argc, char **argv) {
  if (QCoreApplication::instance()) return;
  static int *argcp = &g_argc;
  static char **argvp = g_argv_default;
  if (argv) {
    argcp = &argc;
    argvp = argv;
  }
  auto *app = new QApplication(*argcp, argvp);
  // Closing the last window must not end the event loop by itself.
  app->setQuitOnLastWindowClosed(false);
  QFont f(QStringLiteral("Liberation Sans"));
  f.setPixelSize(10);
  QApplication::setFont(f);
}

// Several passes, because handlers may post messages that only a later pass delivers.
void ProcessPending() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  // processEvents leaves deferred deletions alone here, so the widgets of destroyed windows are
  // removed by this call.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool RunUntil(const std::function<bool()> &done, double seconds) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    ProcessPending();
    if (done()) return true;
    // Tested after done(), so the condition is checked at least once even with 0 seconds. A
    // handler that runs long is not cut short.
    if (clock.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
}

// Handles rise with creation, so the first match from the end is the newest top-level window.
HWND LastTopWindow() {
  for (auto it = ZwinCore::windows().rbegin(); it != ZwinCore::windows().rend(); ++it)
    if (!it->second.parent && it->second.widget && it->second.widget->isWindow()) return it->first;
  return nullptr;
}

}  // namespace zwin
