// The report list control over a Qt tree widget without a root.
#include <QAbstractItemDelegate>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTreeWidget>

#include <strings.h>

#include "zwin_internal.h"

// Carries out the list control's calls on a QTreeWidget and turns what the user does in that
// widget into WM_NOTIFY messages to the list's parent. connect_list must run first: it installs
// the key filter and signal handlers behind those messages. Insertions, deletions and state
// changes hold a ListApi, which silences the selection handler. A label edit starts in EditLabel,
// ends through the delegate's commit and close signals, and takes effect if the owner agrees. Its
// state, like the column count and alignments, is kept in dynamic properties of the tree.
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)

namespace {

// Holds the caller's LPARAM on column 0 of a row; notifications and FindItem read it from there.
constexpr int kDataRole = Qt::UserRole + 1;
int g_list_api = 0;  // set while a call changes a list, so that Qt's signals notify nobody
// A counter rather than a flag, so a nested scope that ends does not switch notifications back on
// for the outer one.
struct ListApi {
  ListApi() { ++g_list_api; }
  ~ListApi() { --g_list_api; }
};

// Null when the handle has no record, the widget is already destroyed or it is not a tree. The
// list's methods test for this first and return their failure value.
QTreeWidget *tree_of(const CWnd *w) {
  WndRec *r = w ? ZwinCore::rec(w->m_hWnd) : nullptr;
  return r ? qobject_cast<QTreeWidget *>(r->widget.data()) : nullptr;
}

// Sends synchronously and returns the owner's answer, or 0 when the control has no record. The
// owner's handler can destroy the list before this returns, so callers test IsWindow before they
// touch the tree again.
LRESULT notify(HWND ctl, NMHDR *hdr, UINT code) {
  WndRec *r = ZwinCore::rec(ctl);
  if (!r) return 0;
  hdr->hwndFrom = ctl;
  hdr->idFrom = static_cast<UINT>(r->id);
  hdr->code = code;
  return ::SendMessage(r->parent, WM_NOTIFY, static_cast<WPARAM>(r->id), reinterpret_cast<LPARAM>(hdr));
}

LRESULT item_notify(HWND ctl, UINT code, int item, UINT changed, UINT new_state, UINT old_state, LPARAM data) {
  NMLISTVIEW nm{};
  nm.iItem = item;
  nm.uChanged = changed;
  nm.uNewState = new_state;
  nm.uOldState = old_state;
  nm.lParam = data;
  return notify(ctl, &nm.hdr, code);
}

// The keys of a US keyboard's punctuation (virtual keys 0xBA to 0xDE): unshifted and shifted.
struct OemKey {
  UINT vk;
  char plain, shifted;
};
constexpr OemKey kOemKeys[] = {{0xBA, ';', ':'}, {0xBB, '=', '+'}, {0xBC, ',', '<'}, {0xBD, '-', '_'},
                               {0xBE, '.', '>'}, {0xBF, '/', '?'}, {0xC0, '`', '~'}, {0xDB, '[', '{'},
                               {0xDC, '\\', '|'}, {0xDD, ']', '}'}, {0xDE, '\'', '"'}};
// Indexed by the digit: entry 5 is '%', the shifted 5.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

// Returns 0 for a key without a mapping. F5 gives 0x70 + 4 = 0x74; '%' is found at index 5 of the
// shifted digits and gives '5', the same key as without Shift.
int vk_of(int key) {
  // Qt's codes for letters and digits are their ASCII values, which the virtual keys share.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) return key;
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return 0x70 + (key - Qt::Key_F1);
  // Qt names the character a key gives: a shifted one is the key's shifted character.
  if (key > 0x20 && key < 0x7F) {
    for (const OemKey &k : kOemKeys)
      if (key == k.plain || key == k.shifted) return static_cast<int>(k.vk);
    for (int d = 0; d < 10; ++d)
      if (key == kShiftedDigits[d]) return '0' + d;
  }
  switch (key) {
    case Qt::Key_Return: case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Right: return 0x27;
    default: return 0;
  }
}

// Keys pressed in a list become LVN_KEYDOWN; the list's own handling follows.
class ListKeys : public QObject {
 public:
  // The tree owns the filter, so it is destroyed with the tree.
  ListKeys(HWND h, QObject *owner) : QObject(owner), hwnd(h) {}
  HWND hwnd;
  bool eventFilter(QObject *obj, QEvent *ev) override {
    if (ev->type() != QEvent::KeyPress) return false;
    // Keys typed into the label editor are the editor's.
    auto *t = qobject_cast<QTreeWidget *>(obj);
    if (t && t->findChild<QLineEdit *>() && t->findChild<QLineEdit *>()->isVisible()) return false;
    int vk = vk_of(static_cast<QKeyEvent *>(ev)->key());
    if (!vk) return false;
    NMLVKEYDOWN nm{};
    nm.wVKey = static_cast<WORD>(vk);
    // A nonzero answer from the owner consumes the key, so the tree does not handle it; with 0 the
    // tree goes on as usual.
    return notify(hwnd, &nm.hdr, LVN_KEYDOWN) != 0;
  }
};

}  // namespace

// Returns 1 and the character, or 0 when the key gives none, leaving `out` untouched. Only Shift
// is taken from the key state, and a null state means unshifted: 'A' (65) gives 97, 'a', and with
// Shift stays 65.
int ToAscii(UINT vk, UINT, const BYTE *key_state, WORD *out, UINT) {
  bool shift = key_state && (key_state[VK_SHIFT] & 0x80);
  int c = 0;
  if (vk >= 'A' && vk <= 'Z') c = shift ? static_cast<int>(vk) : static_cast<int>(vk) + 32;
  else if (vk >= '0' && vk <= '9') c = shift ? kShiftedDigits[vk - '0'] : static_cast<int>(vk);
  else if (vk == 0x20 || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_BACK) c = static_cast<int>(vk);
  for (const OemKey &k : kOemKeys)
    if (vk == k.vk) c = shift ? k.shifted : k.plain;
  if (!c) return 0;
  if (out) *out = static_cast<WORD>(c);
  return 1;
}

// The buffer must hold 256 bytes. Just the three modifiers are reported, by the high bit 0x80 that
// ToAscii tests; other keys read as up.
BOOL GetKeyboardState(BYTE *state) {
  if (!state) return FALSE;
  std::fill(state, state + 256, BYTE{0});
  const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
  if (m & Qt::ShiftModifier) state[VK_SHIFT] = 0x80;
  if (m & Qt::ControlModifier) state[VK_CONTROL] = 0x80;
  if (m & Qt::AltModifier) state[VK_MENU] = 0x80;
  return TRUE;
}

namespace {

QLineEdit *open_editor(QTreeWidget *t) {
  // An unset property would convert to 0 and pass for the first row, hence the explicit -1.
  const int row = t->property("zwEditRow").isValid() ? t->property("zwEditRow").toInt() : -1;
  if (row < 0 || row >= t->topLevelItemCount()) return nullptr;
  return qobject_cast<QLineEdit *>(t->indexWidget(t->model()->index(row, 0)));
}

// The editor's object goes when its edit ends (Qt deletes the editor itself).
void release_editor_object(QTreeWidget *t) {
  auto h = reinterpret_cast<HWND>(static_cast<uintptr_t>(t->property("zwEditHwnd").toULongLong()));
  // Cleared before the record goes, so the property does not keep a handle to a deleted wrapper.
  t->setProperty("zwEditHwnd", qulonglong{0});
  WndRec *r = ZwinCore::rec(h);
  if (!r) return;
  r->widget = nullptr;
  CWnd *w = r->wnd;
  if (r->owned) delete w;
  else ZwinCore::windows().erase(h);
}

}  // namespace

void ZwinCore::end_list_edits(QWidget *window, QWidget *focus) {
  for (QTreeWidget *t : window->findChildren<QTreeWidget *>()) {
    QLineEdit *e = open_editor(t);
    if (!e || e == focus || e->isAncestorOf(focus)) continue;
    // These are the signals Qt's own editing sends, so the view and the handlers of connect_list
    // both run, in the same order as when the user finishes an edit. Commit has to come first, or
    // the close counts as a cancel.
    emit t->itemDelegate()->commitData(e);
    emit t->itemDelegate()->closeEditor(e, QAbstractItemDelegate::NoHint);
  }
}

void ZwinCore::connect_list(HWND ctl, QWidget *w) {
  auto *t = qobject_cast<QTreeWidget *>(w);
  if (!t) return;
  t->installEventFilter(new ListKeys(ctl, t));
  t->header()->setStretchLastSection(false);
  // Selection changes by the user: one LVN_ITEMCHANGING/LVN_ITEMCHANGED pair per row whose
  // selected state changed.
  auto selected = std::make_shared<std::vector<bool>>();
  // Qt says only that the selection changed, so the rows are compared with the last snapshot. If
  // the selection moves from row 1 to row 3, row 1 is reported as losing LVIS_SELECTED, then row 3
  // as gaining it.
  QObject::connect(t, &QTreeWidget::itemSelectionChanged, [t, ctl, selected] {
    std::vector<bool> now(static_cast<size_t>(t->topLevelItemCount()));
    for (int i = 0; i < t->topLevelItemCount(); ++i) now[static_cast<size_t>(i)] = t->topLevelItem(i)->isSelected();
    std::vector<bool> was = *selected;
    // A row beyond the old snapshot counts as unselected before.
    was.resize(now.size(), false);
    *selected = now;
    // Tested after the snapshot is stored: a change made by a call stays silent, yet the next user
    // change is compared with the state it left.
    if (g_list_api) return;
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] == was[i]) continue;
      if (!IsWindow(ctl)) return;
      LPARAM data = t->topLevelItem(static_cast<int>(i))->data(0, kDataRole).toLongLong();
      UINT ns = now[i] ? LVIS_SELECTED : 0, os = was[i] ? LVIS_SELECTED : 0;
      // The answer is not used, as Qt has already changed the selection by now.
      item_notify(ctl, LVN_ITEMCHANGING, static_cast<int>(i), LVIF_STATE, ns, os, data);
      if (!IsWindow(ctl)) return;
      item_notify(ctl, LVN_ITEMCHANGED, static_cast<int>(i), LVIF_STATE, ns, os, data);
    }
  });
  QObject::connect(t, &QTreeWidget::itemDoubleClicked, [ctl] {
    NMHDR h{};
    notify(ctl, &h, NM_DBLCLK);
  });
  // Label edits: the editor's text goes to the owner, which decides whether it becomes the label.
  auto committed = std::make_shared<QString>();
  // Tells a finished edit from a cancelled one: closeEditor comes for both, commitData just for
  // the first.
  auto has_commit = std::make_shared<bool>(false);
  QObject::connect(t->itemDelegate(), &QAbstractItemDelegate::commitData, [committed, has_commit](QWidget *editor) {
    if (auto *e = qobject_cast<QLineEdit *>(editor)) {
      *committed = e->text();
      *has_commit = true;
    }
  });
  QObject::connect(t->itemDelegate(), &QAbstractItemDelegate::closeEditor, [t, ctl, committed, has_commit] {
    int row = t->property("zwEditRow").toInt();
    QString old = t->property("zwEditOld").toString();
    // Reset before the owner is notified, so open_editor no longer finds the edit that is closing.
    t->setProperty("zwEditRow", -1);
    if (!t->property("zwEditOld").isValid() || row < 0 || row >= t->topLevelItemCount()) {
      release_editor_object(t);
      return;
    }
    {
      ListApi api;
      // On commit the view has already written the typed text into the row, so the old label is
      // put back until the owner has answered.
      t->topLevelItem(row)->setText(0, old);  // the owner decides
    }
    std::string text = committed->toStdString();
    LV_DISPINFO di{};
    di.item.mask = LVIF_TEXT;
    di.item.iItem = row;
    // A null text tells the owner that the edit was cancelled. Otherwise it points into `text`,
    // which has to live until the notification returns.
    di.item.pszText = *has_commit ? text.data() : nullptr;
    di.item.lParam = t->topLevelItem(row)->data(0, kDataRole).toLongLong();
    bool had = *has_commit;
    *has_commit = false;
    LRESULT keep = notify(ctl, &di.hdr, LVN_ENDLABELEDIT);
    // The label goes through SetItemText, so the owner also gets the LVN_ITEMCHANGING and
    // LVN_ITEMCHANGED pair and can still refuse it there.
    if (had && keep && IsWindow(ctl)) static_cast<CListCtrl *>(CWnd::FromHandle(ctl))->SetItemText(row, 0, text.c_str());
    if (IsWindow(ctl)) release_editor_object(t);
  });
}

int CListCtrl::InsertColumn(int col, LPCTSTR heading, int format, int width, int) {
  QTreeWidget *t = tree_of(this);
  if (!t || col < 0) return -1;
  ListApi api;
  QStringList labels;
  // Counted separately because a new QTreeWidget already has one column, which the first insertion
  // takes over instead of adding to it.
  int n = t->property("zwColumns").toInt();
  for (int i = 0; i < n; ++i) labels << t->headerItem()->text(i);
  // A position past the end appends: with two columns, 9 becomes 2.
  if (col > n) col = n;
  labels.insert(col, QString::fromUtf8(heading ? heading : ""));
  t->setColumnCount(n + 1);
  t->setHeaderLabels(labels);
  t->setProperty("zwColumns", n + 1);
  Qt::Alignment a = format == LVCFMT_CENTER ? Qt::AlignHCenter : format == LVCFMT_RIGHT ? Qt::AlignRight : Qt::AlignLeft;
  t->headerItem()->setTextAlignment(col, a | Qt::AlignVCenter);
  // Kept for InsertItem, which aligns the cells of each new row by it; the header's alignment does
  // not reach the rows.
  t->setProperty(("zwAlign" + std::to_string(col)).c_str(), static_cast<int>(a));
  if (width >= 0) t->header()->resizeSection(col, width);  // pixel widths
  return col;
}

int CListCtrl::GetColumnWidth(int col) const {
  QTreeWidget *t = tree_of(this);
  return t ? t->header()->sectionSize(col) : 0;
}

int CListCtrl::InsertItem(int index, LPCTSTR label) {
  QTreeWidget *t = tree_of(this);
  WndRec *r = ZwinCore::rec(m_hWnd);
  if (!t || !label) return -1;
  int n = t->topLevelItemCount();
  // Any index out of range appends.
  if (index < 0 || index > n) index = n;
  // A sorted list ignores the requested index and inserts before the first label that is greater,
  // regardless of case: "B" into "a", "C" goes to 1. Equal labels keep their order of insertion.
  // `r` cannot be null here, since tree_of found the tree through the same record.
  if (r->style & LVS_SORTASCENDING) {
    index = n;
    for (int i = 0; i < n; ++i)
      if (strcasecmp(t->topLevelItem(i)->text(0).toStdString().c_str(), label) > 0) {
        index = i;
        break;
      }
  }
  ListApi api;
  auto *item = new QTreeWidgetItem;
  item->setText(0, QString::fromUtf8(label));
  item->setData(0, kDataRole, qlonglong{0});
  item->setFlags(item->flags() | ((r->style & LVS_EDITLABELS) ? Qt::ItemIsEditable : Qt::NoItemFlags));
  for (int c = 0; c < t->columnCount(); ++c)
    item->setTextAlignment(c, static_cast<Qt::Alignment>(t->property(("zwAlign" + std::to_string(c)).c_str()).toInt()) | Qt::AlignVCenter);
  t->insertTopLevelItem(index, item);
  return index;
}

// Column 0 is the label, and changing it involves the owner; other columns are written without any
// notification.
BOOL CListCtrl::SetItemText(int item, int sub, LPCTSTR text) {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount() || sub < 0 || !text) return FALSE;
  QTreeWidgetItem *it = t->topLevelItem(item);
  if (sub == 0) {
    // A new label is asked for first; a nonzero answer keeps the old one.
    HWND self = m_hWnd;
    LPARAM data = it->data(0, kDataRole).toLongLong();
    if (item_notify(self, LVN_ITEMCHANGING, item, LVIF_TEXT, 0, 0, data)) return FALSE;
    // The owner's handler may have closed the list or removed rows, so the index is checked again
    // and the item fetched anew rather than through `it`.
    if (!IsWindow(self) || item >= t->topLevelItemCount()) return FALSE;
    {
      ListApi api;
      t->topLevelItem(item)->setText(0, QString::fromUtf8(text));
    }
    item_notify(self, LVN_ITEMCHANGED, item, LVIF_TEXT, 0, 0, data);
    return TRUE;
  }
  ListApi api;
  it->setText(sub, QString::fromUtf8(text));
  return TRUE;
}

CString CListCtrl::GetItemText(int item, int sub) const {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return CString();
  return CString(t->topLevelItem(item)->text(sub).toStdString());
}

BOOL CListCtrl::SetItemData(int item, LPARAM data) {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return FALSE;
  t->topLevelItem(item)->setData(0, kDataRole, qlonglong{data});
  return TRUE;
}

LPARAM CListCtrl::GetItemData(int item) const {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return 0;
  return static_cast<LPARAM>(t->topLevelItem(item)->data(0, kDataRole).toLongLong());
}

BOOL CListCtrl::DeleteItem(int item) {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return FALSE;
  ListApi api;
  // Taking the item out passes its ownership to the caller, so it is deleted here.
  delete t->takeTopLevelItem(item);
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  QTreeWidget *t = tree_of(this);
  if (!t) return FALSE;
  ListApi api;
  // Removes the rows but leaves the header and its columns.
  t->clear();
  return TRUE;
}

int CListCtrl::GetItemCount() const {
  QTreeWidget *t = tree_of(this);
  return t ? t->topLevelItemCount() : 0;
}

// Searches after `start`, so -1 begins at row 0 and 2 at row 3. With LVFI_STRING the whole label
// must match, regardless of case; without it the item data is compared.
int CListCtrl::FindItem(const LVFINDINFO *find, int start) const {
  QTreeWidget *t = tree_of(this);
  if (!t || !find) return -1;
  for (int i = start + 1; i < t->topLevelItemCount(); ++i) {
    if ((find->flags & LVFI_STRING) && find->psz &&
        strcasecmp(t->topLevelItem(i)->text(0).toStdString().c_str(), find->psz) == 0)
      return i;
    if (!(find->flags & LVFI_STRING) && t->topLevelItem(i)->data(0, kDataRole).toLongLong() == find->lParam) return i;
  }
  return -1;
}

// Returns the first row after `start` that meets all the given flags; with neither flag that is
// simply the next row. Passing each result back as `start` walks through the selected rows until
// -1.
int CListCtrl::GetNextItem(int start, UINT flags) const {
  QTreeWidget *t = tree_of(this);
  if (!t) return -1;
  for (int i = start + 1; i < t->topLevelItemCount(); ++i) {
    QTreeWidgetItem *it = t->topLevelItem(i);
    if ((flags & LVNI_SELECTED) && !it->isSelected()) continue;
    if ((flags & LVNI_FOCUSED) && t->currentItem() != it) continue;
    return i;
  }
  return -1;
}

// `mask` picks the bits to change and `state` gives their values: LVIS_SELECTED in the mask with
// state 0 deselects the row. Focus can be given but not taken away.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return FALSE;
  ListApi api;
  // A list of single selection (LVS_SINGLESEL) has at most one row selected.
  if ((mask & LVIS_SELECTED) && (state & LVIS_SELECTED) && t->selectionMode() == QAbstractItemView::SingleSelection) t->clearSelection();
  if (mask & LVIS_SELECTED) t->topLevelItem(item)->setSelected((state & LVIS_SELECTED) != 0);
  // NoUpdate moves the current row without touching the selection, which the mask may not have
  // asked to change.
  if ((mask & LVIS_FOCUSED) && (state & LVIS_FOCUSED)) t->setCurrentItem(t->topLevelItem(item), 0, QItemSelectionModel::NoUpdate);
  return TRUE;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return 0;
  UINT s = (t->topLevelItem(item)->isSelected() ? LVIS_SELECTED : 0) | (t->currentItem() == t->topLevelItem(item) ? LVIS_FOCUSED : 0);
  return s & mask;
}

// The CEdit returned belongs to the layer and is deleted when the edit ends, so callers must not
// keep or delete it. Null means that no editor was opened.
CEdit *CListCtrl::EditLabel(int item) {
  QTreeWidget *t = tree_of(this);
  if (!t || item < 0 || item >= t->topLevelItemCount()) return nullptr;
  // An edit already open ends first, with its text.
  if (QLineEdit *open = open_editor(t)) {
    emit t->itemDelegate()->commitData(open);
    emit t->itemDelegate()->closeEditor(open, QAbstractItemDelegate::NoHint);
    // Ending the earlier edit notifies the owner, who may have closed the list or removed rows.
    if (!IsWindow(m_hWnd) || item >= t->topLevelItemCount()) return nullptr;
  }
  QTreeWidgetItem *it = t->topLevelItem(item);
  // Both properties must be set before the editor opens: open_editor finds it by the row, and the
  // close handler restores the old label.
  t->setProperty("zwEditRow", item);
  t->setProperty("zwEditOld", it->text(0));
  // Qt opens no editor on an item without this flag, and InsertItem adds it only for
  // LVS_EDITLABELS lists.
  it->setFlags(it->flags() | Qt::ItemIsEditable);
  t->editItem(it, 0);
  QLineEdit *editor = open_editor(t);
  if (!editor) return nullptr;
  auto *e = new CEdit;
  HWND h = ZwinCore::attach(e, editor, "edit", m_hWnd, 0, WS_CHILD | WS_VISIBLE);
  // Makes release_editor_object delete the CEdit instead of just erasing its record.
  ZwinCore::rec(h)->owned = true;
  t->setProperty("zwEditHwnd", static_cast<qulonglong>(reinterpret_cast<uintptr_t>(h)));
  return e;
}

CEdit *CListCtrl::GetEditControl() const {
  QTreeWidget *t = tree_of(this);
  // The open editor is tested before the stored handle is used, so the result is null between
  // edits.
  if (!t || !open_editor(t)) return nullptr;
  WndRec *r = ZwinCore::rec(reinterpret_cast<HWND>(static_cast<uintptr_t>(t->property("zwEditHwnd").toULongLong())));
  return r ? dynamic_cast<CEdit *>(r->wnd) : nullptr;
}
