// The resource block loaded from the program file, strings, and the test hooks and dump.
#include <QAbstractButton>
#include <QPushButton>
#include <QCheckBox>
#include <QComboBox>
#include <QTabWidget>
#include <QAction>
#include <QTabBar>
#include <QStyleOptionViewItem>
#include <QStyle>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QHeaderView>
#include <QTreeWidget>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <strings.h>

#include "internal.h"
#include "zwin_internal.h"

namespace {

// Decodes the resources of a program image into tables keyed by id, hands them to the rest of the
// layer, and shows message boxes and writes a text dump of the windows. LoadResourcesFromImage
// fills the table behind res() in one step, and the ZwinCore lookups return pointers into it, so
// they find nothing before a load has succeeded. Hooks hold queued answers and a log: while they
// are on, ZwinMessageBox takes its result from hook_answer and shows no box. DumpWindows prints
// the window tree, an open pop-up or message box and then that log, and WriteDump puts the text in
// a file.
struct Resources {
  bool loaded = false;
  std::map<UINT, std::vector<zres::MenuItem>> menus;
  std::map<UINT, zres::Dialog> dialogs;
  std::map<UINT, std::vector<zres::Accel>> accels;
  std::map<UINT, zres::Image> icons;  // by icon id
  std::map<UINT, std::vector<zres::IconDirEntry>> icon_groups;
  std::map<UINT, std::pair<zres::Image, int>> bitmaps;  // with the rows missing at the top
  std::map<UINT, std::string> strings;
};

Resources &res() {
  // Built at the first call, so it can be used whatever the order in which static objects of other
  // files are set up.
  static Resources r;
  return r;
}

struct Hooks {
  bool on = false;
  // Pairs of kind and answer, in the order they were queued.
  std::vector<std::pair<std::string, std::string>> script;
  std::vector<zwin::HookRecord> log;
};

Hooks &hooks() {
  static Hooks h;
  return h;
}

}  // namespace

namespace zwin {

bool LoadResourcesFromImage(const std::string &image, std::string *error) {
  zres::Block b;
  size_t start = 0;
  if (!zres::ReadBlock(image, &b, &start, error)) return false;
  // Filled aside and moved into place at the end, so a block that cannot be read leaves the
  // earlier tables as they were.
  Resources r;
  for (const zres::Entry &e : b.entries) {
    // A decoding error stays in this string: one bad entry does not make the whole load fail.
    std::string why;
    switch (e.type) {
      case RT_MENU:
        zres::DecodeMenu(e.data, &r.menus[e.name], &why);
        break;
      case RT_DIALOG:
        zres::DecodeDialog(e.data, &r.dialogs[e.name], &why);
        break;
      case RT_ACCELERATOR:
        zres::DecodeAccels(e.data, &r.accels[e.name], &why);
        break;
      case RT_BITMAP: {
        auto &bm = r.bitmaps[e.name];
        zres::DecodeImage(e.data, false, &bm.first, &bm.second, &why);
        break;
      }
      case RT_ICON:
        zres::DecodeImage(e.data, true, &r.icons[e.name], nullptr, &why);
        break;
      case RT_GROUP_ICON:
        zres::DecodeIconGroup(e.data, &r.icon_groups[e.name], &why);
        break;
      case RT_STRING: {
        zres::StringBlock s;
        zres::DecodeStrings(e.data, &s, &why);
        // Each string block holds 16 consecutive ids, and block names count from 1. Block 7 starts
        // at (7 - 1) << 4 = 96 and covers ids 96 to 111. Empty slots are left out, so looking them
        // up fails like an unknown id.
        for (size_t i = 0; i < 16; ++i)
          if (!s[i].empty()) r.strings[static_cast<UINT>(((e.name - 1u) << 4) + i)] = s[i];
        break;
      }
      default:
        break;
    }
  }
  r.loaded = true;
  // This frees the old tables, so pointers got from the lookups before a second load must not be
  // used after it.
  res() = std::move(r);
  return true;
}

bool LoadResources(const std::string &path, std::string *error) {
  // An empty path stands for the running program, which Linux offers as /proc/self/exe.
  std::ifstream f(path.empty() ? "/proc/self/exe" : path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot read the program file";
    return false;
  }
  std::ostringstream s;
  s << f.rdbuf();
  return LoadResourcesFromImage(s.str(), error);
}

bool ResourcesLoaded() { return res().loaded; }

void SetHooks(bool on) { hooks().on = on; }
bool HooksOn() { return hooks().on; }
void ScriptAnswer(const std::string &kind, const std::string &answer) { hooks().script.emplace_back(kind, answer); }
std::vector<HookRecord> HookLog() { return hooks().log; }
void ClearHooks() {
  // Only the queue and the log are emptied; the on flag stays as it is.
  hooks().script.clear();
  hooks().log.clear();
}

}  // namespace zwin

std::string ZwinCore::hook_answer(const std::string &kind, const std::string &text, UINT type, const std::string &dflt) {
  Hooks &h = hooks();
  std::string answer = dflt;
  // Takes the oldest answer of this kind and removes it, so answers of one kind are used up in
  // order while other kinds wait. With "msgbox" 6 and then "msgbox" 7 queued, the first box gets
  // 6, the second 7 and a third the default.
  for (auto it = h.script.begin(); it != h.script.end(); ++it)
    if (it->first == kind) {
      answer = it->second;
      h.script.erase(it);
      break;
    }
  // Logged even when the default was used, so the log shows each question asked.
  h.log.push_back({kind, text, type, answer});
  return answer;
}

const std::vector<zres::MenuItem> *ZwinCore::menu_res(UINT id) {
  auto it = res().menus.find(id);
  return it == res().menus.end() ? nullptr : &it->second;
}
const zres::Dialog *ZwinCore::dialog_res(UINT id) {
  auto it = res().dialogs.find(id);
  return it == res().dialogs.end() ? nullptr : &it->second;
}
const std::vector<zres::Accel> *ZwinCore::accel_res(UINT id) {
  auto it = res().accels.find(id);
  return it == res().accels.end() ? nullptr : &it->second;
}
const zres::Image *ZwinCore::icon_res(UINT group_id) {
  auto g = res().icon_groups.find(group_id);
  if (g == res().icon_groups.end() || g->second.empty()) return nullptr;
  // The largest icon of the group.
  const zres::IconDirEntry *best = &g->second.front();
  // A stored width of 0 means 256 pixels, which the byte-sized field of an icon directory cannot
  // hold. Widths 32, 0 and 48 therefore pick the second entry; of equal widths the first wins.
  for (const auto &e : g->second)
    if ((e.width ? e.width : 256) > (best->width ? best->width : 256)) best = &e;
  // The group only names its images; the pixels are in a table of their own, and the result is
  // null when that id is absent.
  auto i = res().icons.find(best->id);
  return i == res().icons.end() ? nullptr : &i->second;
}
const zres::Image *ZwinCore::bitmap_res(UINT id, int *short_rows) {
  auto it = res().bitmaps.find(id);
  if (it == res().bitmaps.end()) return nullptr;
  // The count is optional for the caller and is written only when the bitmap exists.
  if (short_rows) *short_rows = it->second.second;
  return &it->second.first;
}

bool ZwinCore::string_res(UINT id, std::string *out) {
  auto it = res().strings.find(id);
  // The output is untouched on failure, so a caller can set its own default beforehand.
  if (it == res().strings.end()) return false;
  *out = it->second;
  return true;
}

// ---- strings ----

BOOL CString::LoadString(UINT id) {
  std::string t;
  // An unknown id leaves the current text in place.
  if (!ZwinCore::string_res(id, &t)) return FALSE;
  s_ = t;
  return TRUE;
}

void CString::Format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf only measures, but it uses up its argument list, so the second pass needs
  // a copy taken before it.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A formatting error (negative n) and an empty result both end as an empty string.
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  // The size passed counts the terminating zero: for "x42" n is 3 and the limit is 4. With a limit
  // of 3 the last character would be lost.
  if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  // Assigned only after formatting is done, so an argument may point into this string's own text.
  s_ = out;
}

// A null argument compares like an empty string.
int CString::CompareNoCase(const char *o) const { return strcasecmp(s_.c_str(), o ? o : ""); }

// ---- message boxes ----

namespace {

// The buttons of a message box type, the default first... in their order.
std::vector<int> buttons_of(UINT type) {
  // The low four bits of the type choose the button set; values not listed get a single OK.
  switch (type & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

}  // namespace

int ZwinMessageBox(CWnd *owner, const char *text, const char *caption, UINT type);

int AfxMessageBox(LPCTSTR text, UINT type, UINT) { return ZwinMessageBox(AfxGetMainWnd(), text, nullptr, type); }
int AfxMessageBox(UINT id, UINT type, UINT help) {
  CString s;
  s.LoadString(id);
  return AfxMessageBox(s, type, help);
}
int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type) { return ZwinMessageBox(this, text, caption, type); }

#include <QMessageBox>

int ZwinMessageBox(CWnd *owner, const char *text, const char *caption, UINT type) {
  std::vector<int> b = buttons_of(type);
  // An index into the button list, not a button id. MB_YESNO with MB_DEFBUTTON2 gives 1, which is
  // IDNO. A default beyond the list, such as the third of two buttons, falls back to the first.
  size_t def = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  if (def >= b.size()) def = 0;
  if (zwin::HooksOn()) {
    // A queued answer is a button id in decimal, so "6" means IDYES. Without one, the box's
    // default button is the answer.
    std::string a = ZwinCore::hook_answer("msgbox", text ? text : "", type, std::to_string(b[def]));
    return std::atoi(a.c_str());
  }
  std::string title = caption ? caption : "";
  // A null and an empty caption are treated alike: both take the program's title string, or the
  // fixed name when the resources have none.
  if (title.empty()) {
    CString app;
    if (!app.LoadString(AFX_IDS_APP_TITLE)) app = "ZEBmon";
    title = app.str();
  }
  WndRec *o = owner ? ZwinCore::rec(owner->m_hWnd) : nullptr;
  QMessageBox box(o && o->widget ? o->widget->window() : nullptr);
  box.setWindowTitle(QString::fromStdString(title));
  box.setText(QString::fromUtf8(text ? text : ""));
  // The second group of four bits chooses the icon, independently of the buttons.
  switch (type & 0xF0) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  std::map<QAbstractButton *, int> ids;
  for (size_t i = 0; i < b.size(); ++i) {
    // Indexed by button id, so the order must follow the Windows values: IDOK is 1, IDCANCEL 2,
    // and so on up to IDNO, 7. Slot 0 is a filler.
    static const char *names[] = {"", "OK", "Cancel", "&Abort", "&Retry", "&Ignore", "&Yes", "&No"};
    // All buttons get the same role, so the role cannot tell them apart; the ids map turns the
    // clicked button back into its Windows id.
    QAbstractButton *p = box.addButton(QString::fromLatin1(names[b[i]]), QMessageBox::AcceptRole);
    ids[p] = b[i];
    if (i == def) box.setDefaultButton(static_cast<QPushButton *>(p));
  }
  // exec() runs an event loop in which a dump can be taken or another box opened. The earlier
  // pointer is put back afterwards, so an inner box uncovers the outer one again and the pointer
  // never outlives this local box.
  QWidget *was = open_message_box();
  open_message_box() = &box;
  box.exec();
  open_message_box() = was;
  auto it = ids.find(box.clickedButton());
  if (it != ids.end()) return it->second;
  // Closed from the caption: Cancel when there is one, else the only button.
  for (int id : b)
    if (id == IDCANCEL) return IDCANCEL;
  // A set such as Yes/No has no Cancel button; IDCANCEL then tells the caller that nothing was
  // chosen.
  return b.size() == 1 ? b[0] : IDCANCEL;
}

// Returned by reference so that ZwinMessageBox can set it; null while no box is open.
QWidget *&open_message_box() {
  static QWidget *box = nullptr;
  return box;
}

// ---- the window dump ----

namespace {

std::string quote(const std::string &t) {
  // Escaping keeps a text with line breaks on one dump line and leaves its closing quote
  // unmistakable.
  std::string o = "\"";
  for (char c : t) {
    if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else if (c == '"' || c == '\\') o += '\\', o += c;
    else o += c;
  }
  return o + "\"";
}

void dump_menu(std::ostringstream &o, HMENU h, const std::string &indent) {
  MenuRec *m = ZwinCore::menu(h);
  // An unknown menu handle prints nothing.
  if (!m) return;
  for (const MenuItemRec &it : m->items) {
    o << indent;
    if (it.flags & MF_SEPARATOR) {
      o << "separator\n";
      continue;
    }
    o << (it.sub ? "popup" : "item") << " id=" << it.id << " " << quote(it.text) << " flags=";
    std::string f;
    if (it.flags & MF_GRAYED) f += "grayed,";
    if (it.flags & MF_CHECKED) f += "checked,";
    // "enabled" stands in when no other flag is set, so f is never empty when the trailing comma
    // is cut. Grayed and checked give "grayed,checked".
    if (f.empty()) f = "enabled,";
    f.pop_back();
    o << f;
    // A pop-up of the menu bar the user has open.
    if (MenuRec *sub = it.sub ? ZwinCore::menu(it.sub) : nullptr; sub && sub->qmenu && sub->qmenu->isVisible()) o << " open";
    o << "\n";
    // Submenus are listed whether or not they are open; only the " open" mark depends on the
    // screen.
    if (it.sub) dump_menu(o, it.sub, indent + "  ");
  }
}

std::string rect_text(const QRect &r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) + "," + std::to_string(r.height());
}

// A rect of an item view's viewport in the view's own coordinates.
QRect in_view(QAbstractItemView *v, QRect r) {
  // Item rectangles start at the viewport's corner, which lies inside the frame and below any
  // header. With the viewport at 1,24, a row at 0,0 becomes 1,24.
  r.translate(v->viewport()->mapTo(v, QPoint(0, 0)));
  return r;
}

// Where the style draws the item's icon, in the tree's coordinates.
QRect icon_rect(QTreeWidget *t, QTreeWidgetItem *it) {
  // The style works out the icon's place from the item's icon, text, font and alignment, so the
  // option has to carry the same values the tree draws with. Its rect is in viewport coordinates,
  // hence the in_view at the end.
  QStyleOptionViewItem opt;
  opt.initFrom(t->viewport());
  opt.rect = t->visualItemRect(it);
  opt.features = QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay;
  opt.icon = it->icon(0);
  // An icon is not scaled up, so its real size can be smaller than the tree's icon size.
  opt.decorationSize = it->icon(0).actualSize(t->iconSize());
  opt.decorationPosition = QStyleOptionViewItem::Left;
  opt.decorationAlignment = Qt::AlignCenter;
  opt.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  opt.text = it->text(0);
  opt.font = t->font();
  opt.fontMetrics = t->fontMetrics();
  opt.widget = t;
  return in_view(t, t->style()->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, t));
}

void dump_open_popup(std::ostringstream &o);
void dump_open_message_box(std::ostringstream &o);

void dump_window(std::ostringstream &o, HWND h, const WndRec &r, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  QWidget *w = r.widget;
  o << indent << "window " << r.serial << " class=" << r.wnd->GetRuntimeClass()->m_lpszClassName;
  if (!r.cls.empty()) o << " kind=" << r.cls;
  // A record whose widget is gone still gets its line, with an empty text and without the geometry
  // and state fields.
  o << " id=" << r.id << " text=" << quote(w ? ZwinCore::text(w) : "");
  if (w) {
    // For a top-level window px is the screen position of its contents, without the title bar and
    // frame; for a child it is the place in its parent widget.
    QRect g = w->isWindow() ? QRect(w->mapToGlobal(QPoint(0, 0)), w->size()) : w->geometry();
    o << " px=" << g.x() << "," << g.y() << "," << g.width() << "," << g.height();
    // The same rectangle divided by the size of a dialog unit and rounded, for comparison with
    // template coordinates.
    o << " du=" << std::lround(g.x() / zwin::kDluX) << "," << std::lround(g.y() / zwin::kDluY) << ","
      << std::lround(g.width() / zwin::kDluX) << "," << std::lround(g.height() / zwin::kDluY);
    o << " state=" << (w->isVisible() ? "visible" : "hidden") << "," << (w->isEnabled() ? "enabled" : "disabled");
    if (auto *c = qobject_cast<QCheckBox *>(w)) o << (c->isChecked() ? ",checked" : ",unchecked");
    if (r.cls == "button" && (r.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) o << ",default";
    if (w->hasFocus()) o << ",focus";
    // The place within the top-level window, however deeply the control is nested; a top-level
    // window itself is at 0,0.
    QPoint in_top = w->isWindow() ? QPoint(0, 0) : w->mapTo(w->window(), QPoint(0, 0));
    o << " win=" << in_top.x() << "," << in_top.y() << "," << w->width() << "," << w->height();
  }
  o << "\n";
  if (r.menu) {
    o << indent << "  menu\n";
    dump_menu(o, r.menu, indent + "    ");
  }
  for (size_t i = 0; i < r.panes.size(); ++i)
    o << indent << "  pane " << i << " id=" << r.panes[i].first << " " << quote(r.panes[i].second) << "\n";
  if (r.cls == "sheet" && w) {
    if (auto *tabs = w->findChild<QTabWidget *>()) {
      for (int i = 0; i < tabs->count(); ++i) {
        QRect tr = tabs->tabBar()->tabRect(i);
        // tabRect counts from the tab bar's corner, so it is moved into the sheet's coordinates.
        tr.translate(tabs->tabBar()->mapTo(w, QPoint(0, 0)));
        o << indent << "  tab " << i << " " << quote(tabs->tabText(i).toStdString()) << (i == tabs->currentIndex() ? " active" : "")
          << " px=" << rect_text(tr) << "\n";
      }
    }
  }
  // These casts give null for a null widget as well as for another class, so no separate check of
  // w is needed.
  if (auto *c = qobject_cast<QComboBox *>(w))
    for (int i = 0; i < c->count(); ++i) o << indent << "  entry " << i << " " << quote(c->itemText(i).toStdString()) << "\n";
  if (auto *l = qobject_cast<QListWidget *>(w))
    for (int i = 0; i < l->count(); ++i)
      o << indent << "  row " << i << " " << quote(l->item(i)->text().toStdString()) << (l->item(i)->isSelected() ? " selected" : "")
        << " px=" << rect_text(in_view(l, l->visualItemRect(l->item(i)))) << "\n";
  if (auto *t = qobject_cast<QTreeWidget *>(w)) {
    if (r.cls == "listview") {
      // Where a report list draws its rows (below the column captions, inside the scroll bars).
      o << indent << "  viewport px=" << rect_text(QRect(t->viewport()->mapTo(t, QPoint(0, 0)), t->viewport()->size())) << "\n";
      for (int i = 0; i < t->topLevelItemCount(); ++i) {
        QTreeWidgetItem *it = t->topLevelItem(i);
        o << indent << "  row " << i;
        // At least one column is read, so each row line shows a text even if the list has no
        // columns yet.
        for (int c = 0; c < std::max(1, t->columnCount()); ++c) o << " " << quote(it->text(c).toStdString());
        o << (it->isSelected() ? " selected" : "") << " px=" << rect_text(in_view(t, t->visualItemRect(it))) << "\n";
      }
    } else {
      // A lambda cannot call itself by name unless it is held in a variable, which is why this is
      // a std::function captured by reference.
      std::function<void(QTreeWidgetItem *, int)> walk = [&](QTreeWidgetItem *it, int level) {
        o << indent << "  " << std::string(static_cast<size_t>(level) * 2, ' ') << "node " << quote(it->text(0).toStdString())
          << (it->isExpanded() ? " expanded" : "") << (it->isSelected() ? " selected" : "") << " image=" << it->data(0, Qt::UserRole + 2).toInt();
        // Items inside a collapsed parent have no place on the screen.
        QRect ir = t->visualItemRect(it);
        if (ir.isValid()) o << " px=" << rect_text(in_view(t, ir));
        if (ir.isValid() && !it->icon(0).isNull()) o << " icon=" << rect_text(icon_rect(t, it));
        o << "\n";
        // Children of collapsed nodes are listed too, just without px and icon.
        for (int c = 0; c < it->childCount(); ++c) walk(it->child(c), level + 1);
      };
      for (int i = 0; i < t->topLevelItemCount(); ++i) walk(t->topLevelItem(i), 0);
    }
  }
  // Children are found by scanning the whole window table for this handle as parent, so their
  // order is that of the table.
  for (auto &[ch, cr] : ZwinCore::windows())
    if (cr.parent == h) dump_window(o, ch, cr, depth + 1);
}

// The open message box: its text and place on the screen, and its buttons' places in it.
void dump_open_message_box(std::ostringstream &o) {
  auto *box = qobject_cast<QMessageBox *>(open_message_box());
  if (!box) return;
  QRect g(box->mapToGlobal(QPoint(0, 0)), box->size());
  o << "msgbox title=" << quote(box->windowTitle().toStdString()) << " text=" << quote(box->text().toStdString())
    << " px=" << rect_text(g) << " state=" << (box->isVisible() ? "visible" : "hidden") << "\n";
  for (QAbstractButton *b : box->buttons()) {
    // Relative to the box, while the box's own px is on the screen: a box at 100,200 with a button
    // at 30,80 puts that button at 130,280.
    QRect r(b->mapTo(box, QPoint(0, 0)), b->size());
    o << "  button " << quote(ZwinCore::strip_mnemonic(b->text().toStdString())) << " px=" << rect_text(r) << "\n";
  }
}

// The open pop-up menu: its place on the screen and each item's place in it.
void dump_open_popup(std::ostringstream &o) {
  OpenPopup &p = open_popup();
  // Both the live QMenu and the menu record are needed: one gives the places, the other the ids
  // and flags.
  MenuRec *m = p.menu ? ZwinCore::menu(p.h) : nullptr;
  if (!m) return;
  QMenu *q = p.menu;
  QRect g(q->mapToGlobal(QPoint(0, 0)), q->size());
  o << "popupmenu px=" << rect_text(g) << " state=" << (q->isVisible() ? "visible" : "hidden") << "\n";
  for (const MenuItemRec &it : m->items) {
    if (it.flags & MF_SEPARATOR) {
      o << "  separator\n";
      continue;
    }
    std::string f;
    if (it.flags & MF_GRAYED) f += "grayed,";
    if (it.flags & MF_CHECKED) f += "checked,";
    if (f.empty()) f = "enabled,";
    f.pop_back();
    o << "  item id=" << it.id << " " << quote(it.text) << " flags=" << f;
    // Only an item tied to a QAction has a place in the menu.
    if (it.action) o << " px=" << rect_text(q->actionGeometry(it.action));
    o << "\n";
  }
}

}  // namespace

namespace zwin {

std::string DumpWindows() {
  std::ostringstream o;
  // Starts from windows without a parent; dump_window reaches the rest through the parent handles.
  for (auto &[h, r] : ZwinCore::windows())
    if (!r.parent) dump_window(o, h, r, 0);
  dump_open_popup(o);
  dump_open_message_box(o);
  for (const HookRecord &h : hooks().log)
    o << "hook " << h.kind << " type=" << h.type << " " << quote(h.text) << " answer=" << quote(h.answer) << "\n";
  return o.str();
}

bool WriteDump(const std::string &path) {
  // A new private file beside the target, renamed over it: a reader never sees half a dump,
  // and the dump (it may show message contents) is never readable by others.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  // Removes a file left by an earlier process with the same id; usually there is none, so the
  // result is ignored.
  unlink(tmp.c_str());
  int fd = qs::create_private_file(tmp.c_str());
  if (fd < 0) return false;
  std::string d = DumpWindows();
  size_t off = 0;
  while (off < d.size()) {
    // write may take only part of the data, so the loop goes on from the offset reached. Any
    // failure removes the partial file and leaves the target alone.
    ssize_t n = write(fd, d.data() + off, d.size() - off);
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // A write error can show up as late as close, so the rename happens only after close has
  // succeeded.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace zwin
