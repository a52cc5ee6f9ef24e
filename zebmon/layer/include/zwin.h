// Window layer of the graphical monitor: the application framework, windows, dialogs and
// resources that the monitor's classes are written against, carried out over Qt Widgets.
//
// Inside it works the way the monitor's code expects: a window is named by a handle that is never
// used again in a run; messages reach a window through static message maps chained to the base
// class's map; SendMessage calls the window at once, PostMessage queues the message (first in,
// first out) and a message for a window that has gone is dropped; commands are routed view ->
// document -> frame -> application.  Qt events become window messages, and Default() lets Qt do
// its own handling of the event being processed.  No Qt type appears in this header.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zwindef.h"

namespace zwin {
int WinMain(int argc, char **argv);
}

class CCmdTarget;
class CWnd;
class CDocument;
class CView;
class CFrameWnd;
class CWinApp;

// ---- strings ----

class CString {
 public:
  CString() = default;
  CString(const char *s) : s_(s ? s : "") {}
  CString(const std::string &s) : s_(s) {}
  CString(char c, int n) : s_(static_cast<size_t>(n > 0 ? n : 0), c) {}
  operator LPCTSTR() const { return s_.c_str(); }
  int GetLength() const { return static_cast<int>(s_.size()); }
  BOOL IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  char GetAt(int i) const { return s_.at(static_cast<size_t>(i)); }
  CString &operator=(const char *s) { s_ = s ? s : ""; return *this; }
  CString &operator+=(const CString &o) { s_ += o.s_; return *this; }
  CString &operator+=(const char *o) { s_ += o ? o : ""; return *this; }
  CString &operator+=(char c) { s_ += c; return *this; }
  friend CString operator+(const CString &a, const CString &b) { return CString(a.s_ + b.s_); }
  friend CString operator+(const CString &a, const char *b) { return CString(a.s_ + (b ? b : "")); }
  friend CString operator+(const char *a, const CString &b) { return CString((a ? a : "") + b.s_); }
  friend bool operator==(const CString &a, const CString &b) { return a.s_ == b.s_; }
  friend bool operator==(const CString &a, const char *b) { return a.s_ == (b ? b : ""); }
  friend bool operator!=(const CString &a, const CString &b) { return a.s_ != b.s_; }
  friend bool operator<(const CString &a, const CString &b) { return a.s_ < b.s_; }
  int Compare(const char *o) const { return s_.compare(o ? o : ""); }
  int CompareNoCase(const char *o) const;
  int Find(char c) const { auto p = s_.find(c); return p == std::string::npos ? -1 : static_cast<int>(p); }
  int Find(const char *t) const { auto p = s_.find(t ? t : ""); return p == std::string::npos ? -1 : static_cast<int>(p); }
  CString Left(int n) const { return CString(s_.substr(0, static_cast<size_t>(n < 0 ? 0 : n))); }
  CString Mid(int first) const { return first >= GetLength() ? CString() : CString(s_.substr(static_cast<size_t>(first < 0 ? 0 : first))); }
  CString Mid(int first, int n) const { return first >= GetLength() ? CString() : CString(s_.substr(static_cast<size_t>(first < 0 ? 0 : first), static_cast<size_t>(n < 0 ? 0 : n))); }
  void Format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  BOOL LoadString(UINT id);
  const std::string &str() const { return s_; }

 private:
  std::string s_;
};

class CStringArray {
 public:
  int GetSize() const { return static_cast<int>(v_.size()); }
  int GetUpperBound() const { return GetSize() - 1; }
  int Add(const CString &s) { v_.push_back(s); return GetSize() - 1; }
  CString GetAt(int i) const { return v_.at(static_cast<size_t>(i)); }
  void SetAt(int i, const CString &s) { v_.at(static_cast<size_t>(i)) = s; }
  CString &operator[](int i) { return v_.at(static_cast<size_t>(i)); }
  CString operator[](int i) const { return v_.at(static_cast<size_t>(i)); }
  void RemoveAt(int i) { v_.erase(v_.begin() + i); }
  void RemoveAll() { v_.clear(); }

 private:
  std::vector<CString> v_;
};

// An array of untyped pointers; it never owns what they point at.
class CPtrArray {
 public:
  int GetSize() const { return static_cast<int>(v_.size()); }
  int GetCount() const { return GetSize(); }
  int GetUpperBound() const { return GetSize() - 1; }
  BOOL IsEmpty() const { return v_.empty(); }
  // Grows with null pointers, or cuts the tail off.
  void SetSize(int n) { v_.resize(static_cast<size_t>(n < 0 ? 0 : n), nullptr); }
  int Add(void *p) { v_.push_back(p); return GetSize() - 1; }
  void *GetAt(int i) const { return v_.at(static_cast<size_t>(i)); }
  void SetAt(int i, void *p) { v_.at(static_cast<size_t>(i)) = p; }
  void *&ElementAt(int i) { return v_.at(static_cast<size_t>(i)); }
  void *&operator[](int i) { return v_.at(static_cast<size_t>(i)); }
  void *operator[](int i) const { return v_.at(static_cast<size_t>(i)); }
  // Inserts `count` copies of p before index i (at the end when i is the size).
  void InsertAt(int i, void *p, int count = 1) {
    if (i < 0 || i > GetSize() || count < 0) return;
    v_.insert(v_.begin() + i, static_cast<size_t>(count), p);
  }
  void RemoveAt(int i, int count = 1) {
    if (i < 0 || count < 0 || i + count > GetSize()) return;
    v_.erase(v_.begin() + i, v_.begin() + i + count);
  }
  void RemoveAll() { v_.clear(); }

 private:
  std::vector<void *> v_;
};

struct CPoint {
  LONG x = 0, y = 0;
};
struct CSize {
  LONG cx = 0, cy = 0;
};
struct CRect {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  CRect() = default;
  CRect(LONG l, LONG t, LONG r, LONG b) : left(l), top(t), right(r), bottom(b) {}
  LONG Width() const { return right - left; }
  LONG Height() const { return bottom - top; }
};
using LPRECT = CRect *;

// ---- run-time classes and objects ----

class CObject;
struct CRuntimeClass {
  const char *m_lpszClassName;
  CObject *(*m_pfnCreateObject)();
  const CRuntimeClass *m_pBaseClass;
  CObject *CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
  BOOL IsDerivedFrom(const CRuntimeClass *base) const;
};

#define RUNTIME_CLASS(c) (&c::class##c)
#define DECLARE_DYNAMIC(c)                               \
 public:                                                 \
  static const CRuntimeClass class##c;                   \
  const CRuntimeClass *GetRuntimeClass() const override;
#define DECLARE_DYNCREATE(c) \
  DECLARE_DYNAMIC(c)         \
  static CObject *CreateObject();
#define IMPLEMENT_DYNAMIC(c, base)                                            \
  const CRuntimeClass c::class##c = {#c, nullptr, RUNTIME_CLASS(base)};        \
  const CRuntimeClass *c::GetRuntimeClass() const { return &c::class##c; }
#define IMPLEMENT_DYNCREATE(c, base)                                          \
  CObject *c::CreateObject() { return new c; }                                \
  const CRuntimeClass c::class##c = {#c, &c::CreateObject, RUNTIME_CLASS(base)}; \
  const CRuntimeClass *c::GetRuntimeClass() const { return &c::class##c; }

class CArchive;

class CObject {
 public:
  static const CRuntimeClass classCObject;
  virtual ~CObject() = default;
  virtual const CRuntimeClass *GetRuntimeClass() const;
  BOOL IsKindOf(const CRuntimeClass *c) const { return GetRuntimeClass()->IsDerivedFrom(c); }
  virtual void Serialize(CArchive &ar) {}
};

// A document file read or written through Serialize: integers little-endian.
class CArchive {
 public:
  enum Mode { store = 0, load = 1 };
  CArchive(Mode mode, std::string *bytes) : mode_(mode), bytes_(bytes) {}
  BOOL IsStoring() const { return mode_ == store; }
  BOOL IsLoading() const { return mode_ == load; }
  CArchive &operator<<(LONG v);
  CArchive &operator>>(LONG &v);
  // False when a read went past the end of the file, or bytes were left unread after the last.
  bool ok() const;

 private:
  Mode mode_;
  std::string *bytes_;
  size_t pos_ = 0, last_pos_ = 0;
  bool ok_ = true;
};

// ---- collections ----

struct __POSITION;
using POSITION = __POSITION *;

// A list of object pointers; it never deletes what it holds.
class CObList : public CObject {
 public:
  explicit CObList(int block_size = 10) { (void)block_size; }
  ~CObList() override { RemoveAll(); }
  CObList(const CObList &) = delete;
  CObList &operator=(const CObList &) = delete;
  POSITION AddHead(CObject *o);
  POSITION AddTail(CObject *o);
  POSITION Find(CObject *o, POSITION after = nullptr) const;
  void RemoveAt(POSITION pos);
  CObject *GetNext(POSITION &pos) const;
  CObject *GetAt(POSITION pos) const;
  POSITION GetHeadPosition() const { return reinterpret_cast<POSITION>(head_); }
  CObject *GetHead() const;
  int GetCount() const { return count_; }
  BOOL IsEmpty() const { return count_ == 0; }
  void RemoveAll();

 private:
  struct Node {
    Node *prev, *next;
    CObject *data;
  };
  Node *head_ = nullptr, *tail_ = nullptr;
  int count_ = 0;
};

// Maps to object pointers that never delete what they hold; a traversal visits the keys in
// byte (numeric) order.
template <class K, class KArg>
class ZwOrderedMap : public CObject {
 public:
  void SetAt(KArg key, CObject *o) { m_[K(key)] = o; }
  BOOL Lookup(KArg key, CObject *&o) const {
    auto it = m_.find(K(key));
    if (it == m_.end()) return FALSE;
    o = it->second;
    return TRUE;
  }
  BOOL RemoveKey(KArg key) { return m_.erase(K(key)) ? TRUE : FALSE; }
  void RemoveAll() { m_.clear(); }
  int GetCount() const { return static_cast<int>(m_.size()); }
  BOOL IsEmpty() const { return m_.empty(); }
  POSITION GetStartPosition() const { return m_.empty() ? nullptr : reinterpret_cast<POSITION>(uintptr_t{1}); }
  void GetNextAssoc(POSITION &pos, K &key, CObject *&o) const {
    auto i = reinterpret_cast<uintptr_t>(pos) - 1;
    auto it = m_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(i));
    key = it->first;
    o = it->second;
    pos = i + 1 < m_.size() ? reinterpret_cast<POSITION>(i + 2) : nullptr;
  }

 private:
  std::map<K, CObject *> m_;
};
// Strings compare byte by byte (std::string's order).
class CMapStringToOb : public ZwOrderedMap<std::string, const char *> {
 public:
  void GetNextAssoc(POSITION &pos, CString &key, CObject *&o) const {
    std::string k;
    ZwOrderedMap::GetNextAssoc(pos, k, o);
    key = k;
  }
};
class CMapWordToOb : public ZwOrderedMap<WORD, WORD> {};

// ---- message maps ----

using AFX_PMSG = LRESULT (*)(CCmdTarget *target, WPARAM wp, LPARAM lp);
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;  // control notification, CN_COMMAND or CN_UPDATE_COMMAND_UI
  UINT nID;
  UINT nLastID;
  AFX_PMSG pfn;
};
struct AFX_MSGMAP {
  const AFX_MSGMAP *(*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY *lpEntries;
};
constexpr UINT CN_COMMAND = 0;
constexpr UINT CN_UPDATE_COMMAND_UI = 0xFFFFFFFFu;
constexpr UINT CN_NOTIFY = 0xFFFFFFFEu;  // WM_NOTIFY routed as a command: pExtra is AFX_NOTIFY

struct NMHDR {
  HWND hwndFrom;
  UINT idFrom;
  UINT code;
};
struct AFX_NOTIFY {
  LRESULT *pResult;
  NMHDR *pNMHDR;
};
// The request of a tool tip for its text (TTN_NEEDTEXT): with TTF_IDISHWND in uFlags, idFrom
// is the handle of the control the pointer rests on.  The owner points lpszText at a text or
// writes one into szText.
struct TOOLTIPTEXT {
  NMHDR hdr;
  LPTSTR lpszText;
  char szText[80];
  void *hinst;
  UINT uFlags;
  LPARAM lParam;
};
struct CREATESTRUCT {
  void *lpCreateParams;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG style;
  LPCTSTR lpszName;
  LPCTSTR lpszClass;
};
using LPCREATESTRUCT = CREATESTRUCT *;

#define DECLARE_MESSAGE_MAP()                         \
 protected:                                           \
  static const AFX_MSGMAP *GetThisMessageMap();       \
  const AFX_MSGMAP *GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
  const AFX_MSGMAP *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP *theClass::GetThisMessageMap() {                                 \
    using ThisClass [[maybe_unused]] = theClass;                                    \
    using TheBaseClass = baseClass;                                                 \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                    \
  {0, 0, 0, 0, nullptr}                                                      \
  };                                                                         \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                               \
  }

#define ZW_THUNK(...) [](CCmdTarget *t_, WPARAM wp_, LPARAM lp_) -> LRESULT { ThisClass *p_ = static_cast<ThisClass *>(t_); (void)p_; (void)wp_; (void)lp_; __VA_ARGS__ }
#define ON_COMMAND(id, fn) {WM_COMMAND, CN_COMMAND, static_cast<UINT>(id), static_cast<UINT>(id), ZW_THUNK(p_->fn(); return 0;)},
#define ON_COMMAND_RANGE(id, last, fn) {WM_COMMAND, CN_COMMAND, static_cast<UINT>(id), static_cast<UINT>(last), ZW_THUNK(p_->fn(static_cast<UINT>(wp_)); return 0;)},
#define ON_UPDATE_COMMAND_UI(id, fn) {WM_COMMAND, CN_UPDATE_COMMAND_UI, static_cast<UINT>(id), static_cast<UINT>(id), ZW_THUNK(p_->fn(reinterpret_cast<CCmdUI *>(lp_)); return 0;)},
#define ON_CONTROL(code, id, fn) {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), ZW_THUNK(p_->fn(); return 0;)},
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
// A notification handler's thunk answers whether it handled the notification: always for
// ON_NOTIFY; for ON_NOTIFY_EX what the handler (id, header, result) returns, so that routing
// goes on to the next target when it returns FALSE.
#define ON_NOTIFY(code, id, fn) {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), ZW_THUNK(auto *n_ = reinterpret_cast<AFX_NOTIFY *>(lp_); p_->fn(n_->pNMHDR, n_->pResult); return 1;)},
#define ON_NOTIFY_EX(code, id, fn) {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), ZW_THUNK(auto *n_ = reinterpret_cast<AFX_NOTIFY *>(lp_); return p_->fn(static_cast<UINT>(wp_), n_->pNMHDR, n_->pResult) ? 1 : 0;)},
#define ON_CBN_DROPDOWN(id, fn) ON_CONTROL(CBN_DROPDOWN, id, fn)
#define ON_CBN_SELENDOK(id, fn) ON_CONTROL(CBN_SELENDOK, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_CBN_EDITCHANGE(id, fn) ON_CONTROL(CBN_EDITCHANGE, id, fn)
#define ON_NOTIFY_REFLECT(code, fn) {WM_REFLECT_NOTIFY, static_cast<UINT>(code), 0, 0, ZW_THUNK(auto *n_ = reinterpret_cast<AFX_NOTIFY *>(lp_); p_->fn(n_->pNMHDR, n_->pResult); return 0;)},
#define ON_MESSAGE(msg, fn) {static_cast<UINT>(msg), 0, 0, 0, ZW_THUNK(return p_->fn(wp_, lp_);)},
#define ON_WM_CREATE() {WM_CREATE, 0, 0, 0, ZW_THUNK(return p_->OnCreate(reinterpret_cast<LPCREATESTRUCT>(lp_));)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, ZW_THUNK(p_->OnDestroy(); return 0;)},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, ZW_THUNK(p_->OnClose(); return 0;)},
#define ON_WM_SIZE() {WM_SIZE, 0, 0, 0, ZW_THUNK(p_->OnSize(static_cast<UINT>(wp_), LOWORD(lp_), HIWORD(lp_)); return 0;)},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, 0, ZW_THUNK(p_->OnTimer(static_cast<UINT>(wp_)); return 0;)},
#define ZW_ON_MOUSE(msg, fn) {msg, 0, 0, 0, ZW_THUNK(CPoint pt_{static_cast<int16_t>(LOWORD(lp_)), static_cast<int16_t>(HIWORD(lp_))}; p_->fn(static_cast<UINT>(wp_), pt_); return 0;)},
#define ON_WM_LBUTTONDOWN() ZW_ON_MOUSE(WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() ZW_ON_MOUSE(WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() ZW_ON_MOUSE(WM_LBUTTONDBLCLK, OnLButtonDblClk)
#define ON_WM_RBUTTONDOWN() ZW_ON_MOUSE(WM_RBUTTONDOWN, OnRButtonDown)
#define ON_WM_RBUTTONUP() ZW_ON_MOUSE(WM_RBUTTONUP, OnRButtonUp)
#define ON_WM_MOUSEMOVE() ZW_ON_MOUSE(WM_MOUSEMOVE, OnMouseMove)

// ---- command targets ----

class CCmdUI {
 public:
  UINT m_nID = 0;
  UINT m_nIndex = 0;
  virtual ~CCmdUI() = default;
  virtual void Enable(BOOL on = TRUE) { enabled_ = on != 0; }
  virtual void SetCheck(int check = 1) { checked_ = check != 0; }
  virtual void SetText(LPCTSTR text) { text_ = text ? text : ""; has_text_ = true; }
  bool enabled_ = true, checked_ = false, has_text_ = false;
  std::string text_;
};

class CCmdTarget : public CObject {
 public:
  static const CRuntimeClass classCCmdTarget;
  const CRuntimeClass *GetRuntimeClass() const override;
  // Looks for a handler of the command (nCode CN_COMMAND), its update handler
  // (CN_UPDATE_COMMAND_UI, pExtra the CCmdUI) or a notification (CN_NOTIFY, pExtra the
  // AFX_NOTIFY with the code in the record) in this object's map chain and runs it.
  virtual BOOL OnCmdMsg(UINT nID, UINT nCode, void *pExtra);

 protected:
  static const AFX_MSGMAP *GetThisMessageMap();
  virtual const AFX_MSGMAP *GetMessageMap() const;
  friend class CWnd;
  friend struct ZwinCore;
};

// ---- windows ----

class CMenu;

class CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)
 public:
  CWnd();
  ~CWnd() override;
  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return m_hWnd; }
  static CWnd *FromHandle(HWND h);

  LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
  BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
  void SetWindowText(LPCTSTR text);
  void GetWindowText(CString &text) const;
  BOOL ShowWindow(int cmd);
  BOOL IsWindowVisible() const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
  void MoveWindow(const CRect &r, BOOL repaint = TRUE) { MoveWindow(r.left, r.top, r.Width(), r.Height(), repaint); }
  void GetClientRect(LPRECT r) const;
  void GetWindowRect(LPRECT r) const;
  // Points between this window's client coordinates and the screen's.
  void ClientToScreen(CPoint *p) const;
  void ScreenToClient(CPoint *p) const;
  void CenterWindow(CWnd *alternate = nullptr);
  CWnd *GetDlgItem(int id) const;
  int GetDlgCtrlID() const;
  void SetDlgItemText(int id, LPCTSTR text);
  CWnd *GetParent() const;
  CMenu *GetMenu() const;
  void SetFocus();
  virtual BOOL DestroyWindow();
  UINT SetTimer(UINT id, UINT elapse_ms, void *unused = nullptr);
  BOOL KillTimer(UINT id);
  int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);
  // This object takes over the control `id` of the dialog `parent` (or the window h): from
  // then on the control's messages and reflected notifications reach this object's map and its
  // calls operate the control.  False when the control does not exist or this object already
  // names a window.  The layer's own object of the control is deleted.
  BOOL SubclassDlgItem(UINT id, CWnd *parent);
  BOOL SubclassWindow(HWND h);
  // Gives the window back to an object of the layer; the handle it named.
  HWND UnsubclassWindow();
  // Tool tips for the controls of this window: resting on one asks this window's owner for the
  // text (WM_NOTIFY TTN_NEEDTEXT, routed as a command notification with id 0).
  BOOL EnableToolTips(BOOL enable = TRUE);
  // Sends the message to every child window (and, when deep, their children), parents first.
  void SendMessageToDescendants(UINT msg, WPARAM wp = 0, LPARAM lp = 0, BOOL deep = TRUE);
  // The frame window this window lies in (none for a top-level dialog).
  CFrameWnd *GetParentFrame() const;
  void UpdateWindow() {}
  void Invalidate(BOOL erase = TRUE);

  virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
  virtual BOOL PreCreateWindow(CREATESTRUCT &cs) { return TRUE; }

 protected:
  // Gives the message being handled to the default handling (for a Qt event: Qt's own).
  LRESULT Default();
  virtual LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp);
  virtual BOOL OnCommand(WPARAM wp, LPARAM lp);
  virtual BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT *result);
  // Called after the window is gone; a class that owns itself deletes itself here.
  virtual void PostNcDestroy() {}
  virtual void OnClose();
  virtual void OnDestroy() {}
  virtual void OnSize(UINT type, int cx, int cy) {}
  virtual void OnTimer(UINT id) {}
  friend struct ZwinCore;

 protected:
  static const AFX_MSGMAP *GetThisMessageMap();
  const AFX_MSGMAP *GetMessageMap() const override;

 private:
  friend class CCmdTarget;
  friend class CFrameWnd;
  friend class CDialog;
  friend class CStatusBar;
  friend class CWinApp;
};

class CMenu : public CObject {
 public:
  CMenu() = default;
  ~CMenu() override;
  HMENU m_hMenu = nullptr;
  BOOL LoadMenu(UINT id);
  BOOL DestroyMenu();
  CMenu *GetSubMenu(int pos) const;
  UINT GetMenuItemCount() const;
  UINT GetMenuItemID(int pos) const;
  UINT EnableMenuItem(UINT item, UINT flags);
  UINT CheckMenuItem(UINT item, UINT flags);
  UINT GetMenuState(UINT item, UINT flags) const;
  BOOL ModifyMenu(UINT pos, UINT flags, UINT new_id = 0, LPCTSTR text = nullptr);
  // Shows the pop-up at screen point (x, y) owned by `owner`; the chosen command is sent to the
  // owner as WM_COMMAND.  A scripted test answer replaces the user's choice.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd *owner, const CRect *unused = nullptr);
  static CMenu *FromHandle(HMENU h);
};

class CStatusBar : public CWnd {
  DECLARE_DYNAMIC(CStatusBar)
 public:
  BOOL Create(CWnd *parent, DWORD style = WS_CHILD | WS_VISIBLE | CBRS_BOTTOM, UINT id = AFX_IDW_STATUS_BAR);
  BOOL SetIndicators(const UINT *ids, int count);
  BOOL SetPaneText(int index, LPCTSTR text, BOOL update = TRUE);
  CString GetPaneText(int index) const;
  int GetCount() const;
};

// Exists so that the frame's layout matches the resource block; never created as a window.
class CToolBar : public CWnd {
  DECLARE_DYNAMIC(CToolBar)
};

class CDocTemplate;

class CDocument : public CCmdTarget {
  DECLARE_DYNAMIC(CDocument)
 public:
  ~CDocument() override;
  void SetTitle(LPCTSTR title);
  const CString &GetTitle() const { return title_; }
  const CString &GetPathName() const { return path_; }
  void SetPathName(LPCTSTR path, BOOL add_to_mru = TRUE);
  virtual BOOL OnNewDocument();
  virtual BOOL OnOpenDocument(LPCTSTR path);
  virtual BOOL OnSaveDocument(LPCTSTR path);
  virtual void DeleteContents() {}
  void UpdateAllViews(CView *sender, LPARAM hint = 0, CObject *hint_object = nullptr);
  void SetModifiedFlag(BOOL modified = TRUE) { modified_ = modified != 0; }
  BOOL IsModified() const { return modified_; }
  CView *GetFirstView() const { return views_.empty() ? nullptr : views_.front(); }
  CDocTemplate *GetDocTemplate() const { return template_; }
  void OnFileSave();
  void OnFileSaveAs();

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  CString title_, path_;
  bool modified_ = false;
  std::vector<CView *> views_;
  CDocTemplate *template_ = nullptr;
  friend class CView;
  friend class CSingleDocTemplate;
  friend class CWinApp;
  friend struct ZwinCore;
};

class CView : public CWnd {
  DECLARE_DYNAMIC(CView)
 public:
  ~CView() override;
  CDocument *GetDocument() const { return document_; }
  virtual void OnInitialUpdate() { OnUpdate(nullptr, 0, nullptr); }
  virtual void OnUpdate(CView *sender, LPARAM hint, CObject *hint_object) {}
  BOOL OnCmdMsg(UINT nID, UINT nCode, void *pExtra) override;

 protected:
  void PostNcDestroy() override;

 private:
  CDocument *document_ = nullptr;
  friend class CDocument;
  friend class CSingleDocTemplate;
  friend struct ZwinCore;
};

class CFrameWnd : public CWnd {
  DECLARE_DYNAMIC(CFrameWnd)
 public:
  // Creates the frame from the resources of `id`: its menu, accelerators and the title (the
  // first line of string `id`).
  virtual BOOL LoadFrame(UINT id, DWORD style = WS_OVERLAPPEDWINDOW, CWnd *parent = nullptr, void *context = nullptr);
  CView *GetActiveView() const { return view_; }
  CDocument *GetActiveDocument() const;
  void SetMessageText(LPCTSTR text);
  void RecalcLayout(BOOL notify = TRUE) {}
  BOOL OnCmdMsg(UINT nID, UINT nCode, void *pExtra) override;
  void OnUpdateFrameTitle();

 protected:
  int OnCreate(LPCREATESTRUCT cs);
  void OnUpdateControlBarMenu(CCmdUI *ui);
  void OnBarCheck();
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  void PostNcDestroy() override;
  DECLARE_MESSAGE_MAP()

 private:
  CView *view_ = nullptr;
  CString base_title_;
  friend class CSingleDocTemplate;
  friend struct ZwinCore;
};

class CDocTemplate : public CCmdTarget {
 public:
  enum DocStringIndex { windowTitle, docName, fileNewName, filterName, filterExt, regFileTypeId, regFileTypeName };
  BOOL GetDocString(CString &out, DocStringIndex index) const;
  virtual CDocument *OpenDocumentFile(LPCTSTR path) = 0;
  virtual CDocument *GetDocument() const = 0;
  UINT GetResourceID() const { return id_; }

 protected:
  UINT id_ = 0;
  CString strings_;
};

class CSingleDocTemplate : public CDocTemplate {
 public:
  CSingleDocTemplate(UINT id, const CRuntimeClass *doc, const CRuntimeClass *frame, const CRuntimeClass *view);
  ~CSingleDocTemplate() override;
  CDocument *OpenDocumentFile(LPCTSTR path) override;
  CDocument *GetDocument() const override { return doc_; }

 private:
  const CRuntimeClass *doc_class_, *frame_class_, *view_class_;
  CDocument *doc_ = nullptr;
  friend struct ZwinCore;
};

class CCommandLineInfo : public CObject {
 public:
  enum { FileNew, FileOpen, FilePrint, FilePrintTo, FileDDE, FileNothing = -1 } m_nShellCommand = FileNew;
  CString m_strFileName;
  // The platform's standard switches ("-x", "/x") and their values are not ours: they are passed
  // over.  The first plain word is the document to open.
  virtual void ParseParam(const char *param, BOOL flag, BOOL last);
};

class CWinApp : public CCmdTarget {
  DECLARE_DYNAMIC(CWinApp)
 public:
  explicit CWinApp(const char *app_name = nullptr);
  ~CWinApp() override;
  CWnd *m_pMainWnd = nullptr;
  const char *m_pszAppName = nullptr;
  const char *m_pszProfileName = nullptr;
  const char *m_pszRegistryKey = nullptr;
  int __argc = 0;
  char **__argv = nullptr;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance();
  virtual int Run();
  BOOL Enable3dControls() { return TRUE; }
  void LoadStdProfileSettings(UINT max_mru = 4);
  void SetRegistryKey(LPCTSTR key);
  void AddDocTemplate(CDocTemplate *t);
  void ParseCommandLine(CCommandLineInfo &info);
  BOOL ProcessShellCommand(CCommandLineInfo &info);
  virtual CDocument *OpenDocumentFile(LPCTSTR path);
  void AddToRecentFileList(LPCTSTR path);
  UINT GetProfileInt(LPCTSTR section, LPCTSTR entry, int dflt);
  BOOL WriteProfileInt(LPCTSTR section, LPCTSTR entry, int value);
  CString GetProfileString(LPCTSTR section, LPCTSTR entry, LPCTSTR dflt = nullptr);
  BOOL WriteProfileString(LPCTSTR section, LPCTSTR entry, LPCTSTR value);
  // The profile file ($XDG_CONFIG_HOME, else ~/.config, / key / program name ".ini").
  std::string ProfilePath() const;
  const CStringArray &RecentFiles() const { return recent_; }

  void OnFileNew();
  void OnFileOpen();
  void OnFilePrintSetup();
  void OnAppExit();
  void OnUpdateRecentFileMenu(CCmdUI *ui);
  void OnOpenRecentFile(UINT id);

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  std::vector<CDocTemplate *> templates_;
  CStringArray recent_;
  std::string key_, exe_name_;
  friend int zwin::WinMain(int, char **);
  UINT max_mru_ = 0;
  friend struct ZwinCore;
};

CWinApp *AfxGetApp();
CWnd *AfxGetMainWnd();
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT help = 0);
int AfxMessageBox(UINT string_id, UINT type = MB_OK, UINT help = 0);
BOOL IsWindow(HWND h);
// The pointer's position on the screen.
BOOL GetCursorPos(CPoint *p);
int GetDlgCtrlID(HWND h);
LRESULT SendMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// ---- controls (the wrappers of a dialog's controls are of these classes) ----

class CButton : public CWnd {
  DECLARE_DYNAMIC(CButton)
 public:
  int GetCheck() const;
  void SetCheck(int check);
};

class CEdit : public CWnd {
  DECLARE_DYNAMIC(CEdit)
 public:
  void SetReadOnly(BOOL on = TRUE);
  // Selects the characters from start up to end (-1: the end of the text); start and end
  // equal put the caret there; start -1 removes the selection.
  void SetSel(int start, int end);
};

class CStatic : public CWnd {
  DECLARE_DYNAMIC(CStatic)
};

// List boxes and combo boxes: strings by index; a sorted one (LBS_SORT, CBS_SORT) puts
// AddString's text in place ignoring case, while InsertString keeps the index it is given.
// Changes made through these calls notify nobody; the user's actions send the notifications.
class CListBox : public CWnd {
  DECLARE_DYNAMIC(CListBox)
 public:
  int AddString(LPCTSTR text);
  int InsertString(int index, LPCTSTR text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const;
  int GetText(int index, CString &text) const;
  int GetCurSel() const;
  int SetCurSel(int index);
  int FindStringExact(int start, LPCTSTR text) const;
  // Scrolls so that the line is the top visible one.
  int SetTopIndex(int index);
  int GetTopIndex() const;
};

class CComboBox : public CWnd {
  DECLARE_DYNAMIC(CComboBox)
 public:
  int AddString(LPCTSTR text);
  int InsertString(int index, LPCTSTR text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const;
  int GetLBText(int index, CString &text) const;
  int GetCurSel() const;
  int SetCurSel(int index);
  int FindStringExact(int start, LPCTSTR text) const;
};

struct LVITEM {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPTSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  CPoint ptAction;
  LPARAM lParam;
};
struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
struct LV_DISPINFO {
  NMHDR hdr;
  LVITEM item;
};
struct LVFINDINFO {
  UINT flags;
  LPCTSTR psz;
  LPARAM lParam;
};
// The character of a virtual key on a US keyboard (letters lower case, digits and punctuation
// unshifted, unless Shift is down): 1 when there is one, 0 when not.
int ToAscii(UINT vk, UINT scan, const BYTE *key_state, WORD *out, UINT flags);
// The state of the modifier keys now (VK_SHIFT, VK_CONTROL, VK_MENU: 0x80 when down); the
// other 253 entries are 0.
BOOL GetKeyboardState(BYTE *state);

// A report list: rows of texts in columns.  Calls notify nobody, except that setting a row's
// label sends LVN_ITEMCHANGING (a nonzero answer keeps the old label) and then LVN_ITEMCHANGED.
// A sorted list (LVS_SORTASCENDING) keeps rows in label order ignoring case.  The user's
// selection changes, keys and label edits are notified to the owner; a nonzero answer to
// LVN_KEYDOWN takes the key (the list does nothing more with it).
class CListCtrl : public CWnd {
  DECLARE_DYNAMIC(CListCtrl)
 public:
  int InsertColumn(int col, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1, int sub = -1);
  int InsertItem(int index, LPCTSTR label);
  BOOL SetItemText(int item, int sub, LPCTSTR text);
  CString GetItemText(int item, int sub) const;
  BOOL SetItemData(int item, LPARAM data);
  LPARAM GetItemData(int item) const;
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const;
  int FindItem(const LVFINDINFO *find, int start = -1) const;
  int GetNextItem(int start, UINT flags) const;
  BOOL SetItemState(int item, UINT state, UINT mask);
  UINT GetItemState(int item, UINT mask) const;
  int GetColumnWidth(int col) const;
  // Opens the label editor of the row and returns it (NULL when the row does not exist); Enter
  // or leaving it (the focus moved to another control, SetFocus included) ends the edit with
  // its text (sent in LVN_ENDLABELEDIT; a nonzero answer sets it), Escape ends it without.
  // The editor object lives until the edit ends.
  CEdit *EditLabel(int item);
  // The open label editor, or NULL.
  CEdit *GetEditControl() const;
};

// A bitmap of the resource block.
class CBitmap : public CObject {
 public:
  BOOL LoadBitmap(UINT id);
  int width = 0, height = 0, short_rows = 0;
  std::vector<uint8_t> pixels;  // palette indexes, row 0 at the top
};

// A list of images of one size.  Added with a mask colour, pixels of that colour are clear
// (when the list was made with ILC_MASK; an unmasked list ignores the colour); rows a short
// bitmap lacks take the mask colour.
class CImageList : public CObject {
 public:
  ~CImageList() override;
  BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
  int Add(CBitmap *bitmap, COLORREF mask);
  int GetImageCount() const;
  struct Impl;
  Impl *impl_ = nullptr;
};

struct _TREEITEM;
using HTREEITEM = _TREEITEM *;
#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<uintptr_t>(0xFFFF0000u)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<uintptr_t>(0xFFFF0001u)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<uintptr_t>(0xFFFF0002u)))
struct TVITEM {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPTSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
};
struct NMTREEVIEW {
  NMHDR hdr;
  UINT action;
  TVITEM itemOld;
  TVITEM itemNew;
  CPoint ptDrag;
};

// A tree of labelled items with images and item data.  Calls notify nobody (not even an
// expansion); the user's expansions send TVN_ITEMEXPANDED to the control itself first
// (ON_NOTIFY_REFLECT), then to its owner; double and right clicks send NM_DBLCLK and NM_RCLICK.
class CTreeCtrl : public CWnd {
  DECLARE_DYNAMIC(CTreeCtrl)
 public:
  HTREEITEM InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
  HTREEITEM InsertItem(LPCTSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST) { return InsertItem(text, 0, 0, parent, after); }
  BOOL DeleteItem(HTREEITEM item);
  BOOL DeleteAllItems();
  CString GetItemText(HTREEITEM item) const;
  BOOL SetItemText(HTREEITEM item, LPCTSTR text);
  BOOL SetItemData(HTREEITEM item, LPARAM data);
  LPARAM GetItemData(HTREEITEM item) const;
  BOOL SetItemImage(HTREEITEM item, int image, int selected_image);
  BOOL GetItemImage(HTREEITEM item, int &image, int &selected_image) const;
  UINT GetItemState(HTREEITEM item, UINT mask) const;
  BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
  BOOL Expand(HTREEITEM item, UINT code);
  HTREEITEM GetRootItem() const;
  HTREEITEM GetChildItem(HTREEITEM item) const;
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
  HTREEITEM GetParentItem(HTREEITEM item) const;
  HTREEITEM GetSelectedItem() const;
  BOOL SelectItem(HTREEITEM item);
  BOOL ItemHasChildren(HTREEITEM item) const;
  UINT GetCount() const;
  // The item at a client point and the zone of it (TVHT_ONITEMICON, TVHT_ONITEMLABEL,
  // TVHT_ONITEMBUTTON, TVHT_ONITEMINDENT, TVHT_ONITEMRIGHT, TVHT_NOWHERE).
  HTREEITEM HitTest(CPoint pt, UINT *flags = nullptr) const;
  CImageList *SetImageList(CImageList *list, int which);
};

// A view that is a tree control.
class CTreeView : public CView {
  DECLARE_DYNAMIC(CTreeView)
 public:
  ~CTreeView() override;
  CTreeCtrl &GetTreeCtrl() const;

 private:
  mutable CTreeCtrl tree_;  // names this view's window; never owns it
};

constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;

// The file dialog: a filter of "description|pattern|...||" pairs, a default extension added to
// a name without one, and (with OFN_OVERWRITEPROMPT) a question before an existing file is
// chosen for saving.
class CFileDialog : public CObject {
 public:
  CFileDialog(BOOL open, LPCTSTR default_ext = nullptr, LPCTSTR file_name = nullptr, DWORD flags = 0, LPCTSTR filter = nullptr,
              CWnd *parent = nullptr);
  virtual int DoModal();
  CString GetPathName() const { return path_; }
  CString GetFileName() const;
  std::string QtFilter() const;  // the filter in Qt's form ("a (*.x);;b (*.y)")

 private:
  bool open_;
  CString ext_, name_, filter_, path_;
  DWORD flags_;
  CWnd *parent_;
};

// ---- dialogs ----

class CDataExchange {
 public:
  CDataExchange(CWnd *dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  CWnd *m_pDlgWnd;
  BOOL m_bSaveAndValidate;
  bool failed_ = false;
  void Fail() { failed_ = true; }
};
void DDX_Text(CDataExchange *dx, int id, CString &value);
void DDX_Text(CDataExchange *dx, int id, int &value);
void DDX_Check(CDataExchange *dx, int id, int &value);
// Binds the control object to the dialog's control `id` the first time (SubclassDlgItem).
void DDX_Control(CDataExchange *dx, int id, CWnd &control);

class CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)
 public:
  CDialog() = default;
  explicit CDialog(UINT id, CWnd *parent = nullptr) : id_(id), parent_(parent) {}
  // Runs the dialog of template `id_` until EndDialog; the result given to EndDialog, -1 when
  // the dialog could not be made.
  virtual int DoModal();
  // Makes the modeless dialog of template `id`, owned by `parent` (none: a top window).
  virtual BOOL Create(UINT id, CWnd *parent = nullptr);
  void EndDialog(int result);
  BOOL UpdateData(BOOL save = TRUE);
  virtual BOOL OnInitDialog();

 protected:
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CDataExchange *dx) {}
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  DECLARE_MESSAGE_MAP()

 private:
  UINT id_ = 0;
  CWnd *parent_ = nullptr;
  bool modal_ = false;
  int result_ = -1;
  friend struct ZwinCore;
};

// ---- control bars ----

class CControlBar : public CWnd {
  DECLARE_DYNAMIC(CControlBar)
};

// A bar made from a dialog template, docked at the top of its frame (CBRS_TOP) above the view.
// Its controls' commands and notifications go to the frame, which routes them like its own
// (view, document, frame, application).  With EnableToolTips a control the pointer rests on
// shows the text its owner answers to TTN_NEEDTEXT.
class CDialogBar : public CControlBar {
  DECLARE_DYNAMIC(CDialogBar)
 public:
  ~CDialogBar() override;
  BOOL Create(CWnd *parent, UINT template_id, UINT style, UINT id);

 protected:
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT *result) override;
};

// ---- property sheets ----

class CPropertySheet;

// A page of a property sheet, made from its template when its tab is first selected (its
// OnInitDialog then runs, with the data exchange); OnSetActive runs each time it is shown and
// OnKillActive (data exchange back) before another tab is shown: FALSE keeps the page.  Enter
// and Escape in a page do nothing.
class CPropertyPage : public CDialog {
  DECLARE_DYNAMIC(CPropertyPage)
 public:
  explicit CPropertyPage(UINT template_id, UINT caption_id = 0);
  virtual BOOL OnSetActive() { return TRUE; }
  virtual BOOL OnKillActive() { return UpdateData(TRUE); }
  UINT GetTemplateId() const { return template_id_; }

 protected:
  void OnOK() override {}
  void OnCancel() override {}

 private:
  UINT template_id_;
  std::string caption_;
  friend class CPropertySheet;
};

// A modeless sheet of pages behind tabs, in the order they were added.  Create makes the sheet
// and, through OnInitDialog, the first page (or the one `select` names); every other page is
// made when its tab is first selected.  It has no buttons: the caption's close box destroys
// it (its PostNcDestroy then runs).
class CPropertySheet : public CWnd {
  DECLARE_DYNAMIC(CPropertySheet)
 public:
  explicit CPropertySheet(LPCTSTR caption = nullptr, CWnd *parent = nullptr, UINT select = 0);
  ~CPropertySheet() override;
  void AddPage(CPropertyPage *page);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage *GetPage(int i) const;
  CPropertyPage *GetActivePage() const { return GetPage(active_); }
  int GetActiveIndex() const { return active_; }
  int GetPageIndex(CPropertyPage *page) const;
  // Shows the page (making it first when it is new), as a click on its tab does.
  BOOL SetActivePage(int i);
  BOOL SetActivePage(CPropertyPage *page) { return SetActivePage(GetPageIndex(page)); }
  // The caption, before or after Create.
  void SetTitle(LPCTSTR title, UINT style = 0);
  // Makes the sheet as a top-level window (owned by `parent` when given) and shows it.
  virtual BOOL Create(CWnd *parent = nullptr, DWORD style = static_cast<DWORD>(-1), DWORD ex_style = 0);
  virtual BOOL OnInitDialog();

 protected:
  LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  bool show_page(int i);
  std::vector<CPropertyPage *> pages_;
  std::string title_;
  CWnd *parent_;
  int active_ = -1;
  UINT select_;
  bool switching_ = false;
  friend struct ZwinCore;
};

// ---- test and diagnosis hooks (inert unless turned on) ----

namespace zwin {

// Loads the resource block appended to the program file `path` (empty: this program).  False with
// a message in `error` when the block is missing or damaged.
bool LoadResources(const std::string &path, std::string *error);
// Same from the block's bytes (a whole file image whose tail holds the block).
bool LoadResourcesFromImage(const std::string &image, std::string *error);
bool ResourcesLoaded();

// Starts the window system (Qt) for a program or a test; idempotent.
void StartWindowSystem(int &argc, char **argv);
// Runs queued work (posted messages, Qt events) until `done` is true or `seconds` pass; true when
// `done` became true.
bool RunUntil(const std::function<bool()> &done, double seconds);
// Runs what is queued now without waiting.
void ProcessPending();

// One line per window or control in handle order: class, id, text, rect in pixels and dialog
// units, state and contents (menu items with flags, status panes, ...).
std::string DumpWindows();
// Writes the dump to `path` as a new private file renamed into place.  False on failure.
bool WriteDump(const std::string &path);

// Scripted answers to message boxes, file dialogs and pop-up menus.  While hooks are on, none of
// these is shown: each is recorded and answered from the script, or with its default (OK or the
// first button, cancel for a file dialog, nothing chosen from a pop-up).
struct HookRecord {
  std::string kind;  // "msgbox", "filedialog", "popup"
  std::string text;  // message text, dialog title, or the pop-up's item texts
  UINT type = 0;
  std::string answer;
};
void SetHooks(bool on);
bool HooksOn();
void ScriptAnswer(const std::string &kind, const std::string &answer);
std::vector<HookRecord> HookLog();
void ClearHooks();

// The top-level window created last that is still alive (tests find modeless dialogs so).
HWND LastTopWindow();
// The dialog units of the dialog font in pixels.
constexpr double kDluX = 1.5, kDluY = 1.625;

// Runs the application object: starts the window system, InitInstance, Run, ExitInstance.
int WinMain(int argc, char **argv);

}  // namespace zwin
