// What the window layer's modules share: the handle table, the post queue, the loaded
// resources and the Qt side of every window.
#pragma once

#include <QPointer>
#include <QWidget>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "resblock.h"
#include "zwin.h"

class QAction;
class QPixmap;
class QTreeWidget;
class QMenu;
class QTimer;
class QEventLoop;

struct MenuItemRec {
  UINT flags = 0;  // MF_GRAYED, MF_CHECKED, MF_SEPARATOR, MF_POPUP
  UINT id = 0;
  std::string text;
  HMENU sub = nullptr;
  QPointer<QAction> action;
};
struct MenuRec {
  std::vector<MenuItemRec> items;
  CMenu *wrapper = nullptr;  // the permanent CMenu of the handle, made on first FromHandle
  QPointer<QMenu> qmenu;     // the Qt pop-up built from this menu, when it is shown
};

// The pop-up menu TrackPopupMenu shows while it is open (for the dump).
struct OpenPopup {
  QPointer<QMenu> menu;
  HMENU h = nullptr;
};
OpenPopup &open_popup();
// The message box on the screen while it is open (for the dump).
QWidget *&open_message_box();

struct WndRec {
  CWnd *wnd = nullptr;
  bool owned = false;  // a wrapper the layer made for a control, deleted with the window
  QPointer<QWidget> widget;
  std::string cls;  // for the dump: the control's kind
  int id = 0;
  HWND parent = nullptr;
  DWORD style = 0;
  HMENU menu = nullptr;  // a frame's menu
  std::map<UINT, QTimer *> timers;
  std::map<UINT, bool> timer_pending;
  QEventLoop *modal_loop = nullptr;
  // A status bar's panes: indicator id (0: the message pane) and text.
  std::vector<std::pair<UINT, std::string>> panes;
  uint64_t serial = 0;
  bool tooltips = false;  // its controls show the tool tips its owner answers (TTN_NEEDTEXT)
};

struct ZwinCore {
  static std::map<HWND, WndRec> &windows();
  static WndRec *rec(HWND h);
  static HWND attach(CWnd *w, QWidget *widget, const std::string &cls, HWND parent, int id, DWORD style);
  static std::map<HMENU, MenuRec> &menus();
  static MenuRec *menu(HMENU h);
  static HMENU new_menu();
  static HMENU load_menu(UINT id);
  static void destroy_menu(HMENU h);
  // Runs the update handlers of a pop-up's items through the frame's command routing: an item
  // with neither an update handler nor a command handler is grayed.
  static void update_menu(HMENU h, CCmdTarget *router);
  static void sync_menu(HMENU h);  // flags and texts of the Qt actions from the record
  static bool has_handler(CCmdTarget *router, UINT id);
  static const AFX_MSGMAP_ENTRY *find(const AFX_MSGMAP *map, UINT msg, UINT code, UINT id);
  static LRESULT qt_message(CWnd *w, UINT msg, WPARAM wp, LPARAM lp, bool *defaulted);
  static void set_default_font(QWidget *w);
  static void set_text(QWidget *w, const std::string &text);
  static std::string text(QWidget *w);
  static std::string strip_mnemonic(const std::string &t);
  static void send_command(HWND to, UINT id, UINT code, HWND from);
  // Resources.
  static const std::vector<zres::MenuItem> *menu_res(UINT id);
  static const zres::Dialog *dialog_res(UINT id);
  static const std::vector<zres::Accel> *accel_res(UINT id);
  static const zres::Image *icon_res(UINT group_id);
  static bool string_res(UINT id, std::string *out);
  // Connects a dialog control's Qt signals to the notifications of the user's actions.
  static void connect_control(HWND dlg, HWND ctl, UINT id, QWidget *w);
  static void connect_list(HWND ctl, QWidget *w);
  // Ends, with their texts, the label edits open in the lists of `window` but the one `focus`
  // lies in (the focus went elsewhere).
  static void end_list_edits(QWidget *window, QWidget *focus);
  static void connect_tree(HWND ctl, QWidget *w);
  static CImageList *set_tree_images(QTreeWidget *t, CImageList *list);
  static const std::vector<QPixmap> *tree_images(QTreeWidget *t);
  static const AFX_MSGMAP *map_of(CCmdTarget *t) { return t->GetMessageMap(); }
  static const zres::Image *bitmap_res(UINT id, int *short_rows);
  static void combo_dropping(HWND dlg, HWND ctl, UINT id);
  static void forget_document(CDocTemplate *t, CDocument *d);
  // The text the owner of the control's window answers to TTN_NEEDTEXT ("" for none).
  static std::string tool_tip_text(HWND ctl);
  // A layer-owned object of a control of that kind (the control's class).
  static CWnd *wrapper_for(const std::string &kind);
  // Makes the controls of the template inside `w`, the window of `self` (a dialog, a property
  // page or a dialog bar); their commands and notifications go to `self`.
  static void make_controls(HWND self, QWidget *w, const zres::Dialog *t);
  // The Qt widget of a template: its size (dialog units to pixels) and font.
  static void size_to_template(QWidget *w, const zres::Dialog *t);
  static std::string hook_answer(const std::string &kind, const std::string &text, UINT type, const std::string &dflt);
};
