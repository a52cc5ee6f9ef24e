// Buttons, edits, list boxes and combo boxes: their calls, and the notifications that the
// user's actions (never the calls) send to the owning dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

#include <strings.h>

#include "zwin_internal.h"

// Implements the button, edit, list box and combo box calls on top of Qt widgets. Each call finds
// its widget through the window's record and a cast to the expected Qt class, and fails or does
// nothing when that gives null. In the other direction, connect_control ties Qt signals to
// commands for the dialog. Calls that could set off such signals hold an ApiChange while they
// work, and a depth count above zero mutes the commands.
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CListBox, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)

namespace {

// Set while a call changes a control, so that Qt's signals of the change notify nobody.
int g_api_depth = 0;
// A count and not a flag, so that nested changes stay muted until the outermost one ends. The
// destructor lowers it on every way out of a call.
struct ApiChange {
  ApiChange() { ++g_api_depth; }
  ~ApiChange() { --g_api_depth; }
};

// Gives null when there is no window, when its widget has been deleted, or when the widget is of
// another class.
template <class W>
W *widget_of(const CWnd *w) {
  WndRec *r = w ? ZwinCore::rec(w->m_hWnd) : nullptr;
  return r ? qobject_cast<W *>(r->widget.data()) : nullptr;
}

// Without a window the style is 0, so tests for single style bits fail.
DWORD style_of(const CWnd *w) {
  WndRec *r = ZwinCore::rec(w->m_hWnd);
  return r ? r->style : 0;
}

// Where a sorted list puts a text: after every entry that is not greater, ignoring case.
template <class Count, class Text>
int sorted_index(Count count, Text text_at, const char *text) {
  // With "alpha", "Beta" and "delta" in the list, "beta" gets index 2: "Beta" counts as equal and
  // is passed over, and "delta" is the first greater one.
  int n = count();
  for (int i = 0; i < n; ++i)
    if (strcasecmp(text_at(i).c_str(), text) > 0) return i;
  return n;
}

}  // namespace

void ZwinCore::connect_control(HWND dlg, HWND ctl, UINT id, QWidget *w) {
  // Copies the handles, so the connections do not depend on the control's window object, which
  // subclassing may replace.
  auto notify = [dlg, ctl, id](UINT code) {
    if (g_api_depth == 0) send_command(dlg, id, code, ctl);
  };
  if (auto *l = qobject_cast<QListWidget *>(w)) {
    WndRec *r = rec(ctl);
    // A list box without this style tells its dialog nothing. The style is read only here, when
    // the control is connected.
    if (r && (r->style & LBS_NOTIFY)) {
      QObject::connect(l, &QListWidget::currentRowChanged, [notify] { notify(LBN_SELCHANGE); });
      QObject::connect(l, &QListWidget::itemDoubleClicked, [notify] { notify(LBN_DBLCLK); });
    }
  }
  if (auto *c = qobject_cast<QComboBox *>(w)) {
    // Qt sends this signal for the user's choice only, also when the entry already shown is chosen
    // again.
    QObject::connect(c, QOverload<int>::of(&QComboBox::activated), [notify] {
      notify(CBN_SELENDOK);
      notify(CBN_SELCHANGE);
    });
    // Only an editable combo box has a line edit. textEdited reports typing and not texts set by a
    // call.
    if (c->lineEdit()) QObject::connect(c->lineEdit(), &QLineEdit::textEdited, [notify] { notify(CBN_EDITCHANGE); });
  }
}

// Muted in the same way as the signals while a call is changing a control.
void ZwinCore::combo_dropping(HWND dlg, HWND ctl, UINT id) {
  if (g_api_depth == 0) send_command(dlg, id, CBN_DROPDOWN, ctl);
}

int CButton::GetCheck() const {
  auto *b = widget_of<QAbstractButton>(this);
  return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

// Any nonzero value checks the button, and GetCheck then reports BST_CHECKED.
void CButton::SetCheck(int check) {
  ApiChange api;
  if (auto *b = widget_of<QAbstractButton>(this)) b->setChecked(check != 0);
}

// An edit control may be a single-line or a multi-line widget; at most one of the two casts
// succeeds.
void CEdit::SetReadOnly(BOOL on) {
  if (auto *e = widget_of<QLineEdit>(this)) e->setReadOnly(on != 0);
  if (auto *e = widget_of<QPlainTextEdit>(this)) e->setReadOnly(on != 0);
}

void CEdit::SetSel(int start, int end) {
  auto *e = widget_of<QLineEdit>(this);
  if (!e) return;
  const int n = e->text().size();
  // A negative start removes the selection.
  if (start < 0) {
    e->deselect();
    return;
  }
  // A negative end means the end of the text: in a text of 5 characters, (0, -1) becomes (0, 5)
  // and selects everything.
  if (end < 0 || end > n) end = n;
  if (start > n) start = n;
  if (start == end) e->setCursorPosition(start);
  else e->setSelection(start, end - start);
}

// ---- list boxes ----

int CListBox::AddString(LPCTSTR text) {
  auto *l = widget_of<QListWidget>(this);
  if (!l || !text) return LB_ERR;
  int at = l->count();
  // A sorted list chooses the place itself; otherwise the text goes to the end. The returned index
  // tells the caller where it went.
  if (style_of(this) & LBS_SORT)
    at = sorted_index([&] { return l->count(); }, [&](int i) { return l->item(i)->text().toStdString(); }, text);
  ApiChange api;
  l->insertItem(at, QString::fromUtf8(text));
  return at;
}

// Ignores the sort style. A negative index appends, and an index equal to the count is still
// accepted.
int CListBox::InsertString(int index, LPCTSTR text) {
  auto *l = widget_of<QListWidget>(this);
  if (!l || !text || index > l->count()) return LB_ERR;
  if (index < 0) index = l->count();
  ApiChange api;
  l->insertItem(index, QString::fromUtf8(text));
  return index;
}

int CListBox::DeleteString(UINT index) {
  auto *l = widget_of<QListWidget>(this);
  if (!l || static_cast<int>(index) >= l->count()) return LB_ERR;
  ApiChange api;
  // takeItem hands the item over to the caller, who has to delete it.
  delete l->takeItem(static_cast<int>(index));
  return l->count();
}

void CListBox::ResetContent() {
  ApiChange api;
  if (auto *l = widget_of<QListWidget>(this)) l->clear();
}

int CListBox::GetCount() const {
  auto *l = widget_of<QListWidget>(this);
  return l ? l->count() : LB_ERR;
}

int CListBox::GetText(int index, CString &text) const {
  auto *l = widget_of<QListWidget>(this);
  if (!l || index < 0 || index >= l->count()) return LB_ERR;
  text = l->item(index)->text().toStdString();
  return text.GetLength();
}

int CListBox::GetCurSel() const {
  auto *l = widget_of<QListWidget>(this);
  // Asks for the selection and not the current row, because SetCurSel(-1) clears only the
  // selection.
  if (!l || l->selectedItems().isEmpty()) return LB_ERR;
  return l->row(l->selectedItems().front());
}

int CListBox::SetCurSel(int index) {
  auto *l = widget_of<QListWidget>(this);
  if (!l || index >= l->count()) return LB_ERR;
  ApiChange api;
  // Clearing the selection returns LB_ERR even though it worked.
  if (index < 0) {
    l->clearSelection();
    return LB_ERR;
  }
  l->setCurrentRow(index);
  return index;
}

// Starts after `start` and wraps round, so `start` itself comes last: with 4 entries and start 2
// the order is 3, 0, 1, 2. A start of -1 searches from the top.
int CListBox::FindStringExact(int start, LPCTSTR text) const {
  auto *l = widget_of<QListWidget>(this);
  if (!l || !text) return LB_ERR;
  int n = l->count();
  for (int k = 1; k <= n; ++k) {
    int i = (start + k) % n;
    if (strcasecmp(l->item(i)->text().toStdString().c_str(), text) == 0) return i;
  }
  return LB_ERR;
}

int CListBox::SetTopIndex(int index) {
  auto *l = widget_of<QListWidget>(this);
  if (!l || index < 0 || index >= l->count()) return LB_ERR;
  l->scrollToItem(l->item(index), QAbstractItemView::PositionAtTop);
  return 0;
}

int CListBox::GetTopIndex() const {
  auto *l = widget_of<QListWidget>(this);
  if (!l || l->count() == 0) return 0;
  // Takes the item drawn at the top left corner of the view as the top one, and 0 when nothing is
  // there.
  QListWidgetItem *i = l->itemAt(QPoint(1, 1));
  return i ? l->row(i) : 0;
}

// ---- combo boxes ----

int CComboBox::AddString(LPCTSTR text) {
  auto *c = widget_of<QComboBox>(this);
  if (!c || !text) return CB_ERR;
  int at = c->count();
  if (style_of(this) & CBS_SORT)
    at = sorted_index([&] { return c->count(); }, [&](int i) { return c->itemText(i).toStdString(); }, text);
  ApiChange api;
  // Qt may make the first item added to an empty box the current one, so a box without a selection
  // is put back to none below.
  int sel = c->currentIndex();
  c->insertItem(at, QString::fromUtf8(text));
  if (sel < 0) c->setCurrentIndex(-1);  // adding selects nothing
  return at;
}

int CComboBox::InsertString(int index, LPCTSTR text) {
  auto *c = widget_of<QComboBox>(this);
  if (!c || !text || index > c->count()) return CB_ERR;
  if (index < 0) index = c->count();
  ApiChange api;
  // As in AddString, a box that had no selection must not gain one through the insertion.
  int sel = c->currentIndex();
  c->insertItem(index, QString::fromUtf8(text));
  if (sel < 0) c->setCurrentIndex(-1);
  return index;
}

int CComboBox::DeleteString(UINT index) {
  auto *c = widget_of<QComboBox>(this);
  if (!c || static_cast<int>(index) >= c->count()) return CB_ERR;
  ApiChange api;
  c->removeItem(static_cast<int>(index));
  return c->count();
}

void CComboBox::ResetContent() {
  ApiChange api;
  if (auto *c = widget_of<QComboBox>(this)) {
    c->clear();
    // Empties the edit field too, so that no typed text stays behind.
    if (c->isEditable()) c->setEditText(QString());
  }
}

int CComboBox::GetCount() const {
  auto *c = widget_of<QComboBox>(this);
  return c ? c->count() : CB_ERR;
}

int CComboBox::GetLBText(int index, CString &text) const {
  auto *c = widget_of<QComboBox>(this);
  if (!c || index < 0 || index >= c->count()) return CB_ERR;
  text = c->itemText(index).toStdString();
  return text.GetLength();
}

int CComboBox::GetCurSel() const {
  auto *c = widget_of<QComboBox>(this);
  return c && c->currentIndex() >= 0 ? c->currentIndex() : CB_ERR;
}

int CComboBox::SetCurSel(int index) {
  auto *c = widget_of<QComboBox>(this);
  if (!c || index >= c->count()) return CB_ERR;
  ApiChange api;
  // Any negative index becomes -1, Qt's value for no selection; the call then returns CB_ERR
  // although it worked.
  c->setCurrentIndex(index < 0 ? -1 : index);
  return index < 0 ? CB_ERR : index;
}

// Same wrapping search as in the list box, ignoring case. In an empty box the loop does not run,
// so there is no division by zero.
int CComboBox::FindStringExact(int start, LPCTSTR text) const {
  auto *c = widget_of<QComboBox>(this);
  if (!c || !text) return CB_ERR;
  int n = c->count();
  for (int k = 1; k <= n; ++k) {
    int i = (start + k) % n;
    if (strcasecmp(c->itemText(i).toStdString().c_str(), text) == 0) return i;
  }
  return CB_ERR;
}
