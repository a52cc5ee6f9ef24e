// Dialogs made from templates, their controls and data exchange.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zwin_internal.h"

// Builds Qt dialogs from resource templates and moves data between their controls and the dialog's
// variables. Create finds the template, makes a fixed-size widget, attaches it to a window handle
// and fills it through make_controls, which pairs controls with wrapper objects and connects their
// Qt signals to commands. Those commands come back through OnCommand into the message map.
// UpdateData runs one exchange object through DoDataExchange, and the DDX functions copy in the
// direction it names. DoModal adds a nested event loop around the same creation path, which
// EndDialog leaves.
IMPLEMENT_DYNAMIC(CDialog, CWnd)
BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, OnOK)
  ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

namespace {

class DialogWidget : public QDialog {
 public:
  explicit DialogWidget(QWidget *parent) : QDialog(parent) {}
};

int px_x(int du) { return static_cast<int>(std::lround(du * zwin::kDluX)); }
int px_y(int du) { return static_cast<int>(std::lround(du * zwin::kDluY)); }

QPixmap icon_pixmap(UINT group) {
  const zres::Image *img = ZwinCore::icon_res(group);
  if (!img) return QPixmap();
  QImage q(img->width, img->height, QImage::Format_ARGB32);
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      size_t i = static_cast<size_t>(y * img->width + x);
      uint32_t c = zres::kPalette[img->pixels[i] & 0xF];
      // A set mask pixel becomes fully transparent. For the others the alpha byte is filled in
      // here, because ARGB32 reads the top byte as opacity.
      q.setPixel(x, y, img->mask[i] ? 0u : (0xFF000000u | c));
    }
  return QPixmap::fromImage(q);
}

}  // namespace

// The wrapper object of a control, of the control's class.
CWnd *ZwinCore::wrapper_for(const std::string &kind) {
  // The strings tested here are the ones make_control writes, so a new kind of control needs an
  // entry in both. Unknown kinds fall through to a plain CWnd.
  if (kind == "button" || kind == "checkbox" || kind == "groupbox") return new CButton;
  if (kind == "edit") return new CEdit;
  if (kind == "static" || kind == "icon") return new CStatic;
  if (kind == "listbox") return new CListBox;
  if (kind == "combobox") return new CComboBox;
  if (kind == "listview") return new CListCtrl;
  if (kind == "treeview") return new CTreeCtrl;
  return new CWnd;
}

namespace {

// A combo box that tells its dialog before its list drops down.
class Combo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Null until make_controls fills them in, since the control's handle exists only after attach.
  HWND dlg = nullptr, self = nullptr;
  UINT id = 0;
  void showPopup() override {
    ZwinCore::combo_dropping(dlg, self, id);
    QComboBox::showPopup();
  }
};

// Chooses the Qt class by class atom, or by class name for the list and tree controls. The widget
// is a child of parent, so Qt deletes it with the dialog.
QWidget *make_control(const zres::DialogItem &it, QWidget *parent, std::string *kind) {
  QString text = QString::fromStdString(it.text);
  QWidget *w = nullptr;
  if (it.class_atom == 0x80) {
    DWORD t = it.style & BS_TYPEMASK;
    if (t == BS_GROUPBOX) {
      w = new QGroupBox(text, parent);
      *kind = "groupbox";
    } else if (t == BS_CHECKBOX || t == BS_AUTOCHECKBOX) {
      w = new QCheckBox(text, parent);
      *kind = "checkbox";
    } else {
      auto *b = new QPushButton(text, parent);
      // Qt makes push buttons in a dialog auto-default, and Enter in another control would then
      // click one of them.
      b->setAutoDefault(false);
      b->setDefault(false);
      w = b;
      *kind = "button";
    }
  } else if (it.class_atom == 0x81) {
    if (it.style & ES_MULTILINE) {
      auto *e = new QPlainTextEdit(parent);
      e->setReadOnly((it.style & ES_READONLY) != 0);
      w = e;
    } else {
      auto *e = new QLineEdit(parent);
      e->setReadOnly((it.style & ES_READONLY) != 0);
      w = e;
    }
    *kind = "edit";
  } else if (it.class_atom == 0x82) {
    auto *l = new QLabel(parent);
    if ((it.style & SS_TYPEMASK) == SS_ICON) {
      l->setPixmap(icon_pixmap(it.text_id));
      *kind = "icon";
    } else {
      l->setText(QString::fromStdString(ZwinCore::strip_mnemonic(it.text)));
      l->setProperty("zwText", text);
      DWORD a = it.style & SS_TYPEMASK;
      l->setAlignment((a == SS_CENTER ? Qt::AlignHCenter : a == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
      *kind = "static";
    }
    w = l;
  } else if (it.class_atom == 0x83) {
    auto *l = new QListWidget(parent);
    if (it.style & LBS_NOSEL) l->setSelectionMode(QAbstractItemView::NoSelection);
    w = l;
    *kind = "listbox";
  } else if (it.class_atom == 0x85) {
    auto *c = new Combo(parent);
    // The combo type is a number in the low two bits, not a flag. CBS_DROPDOWNLIST is 3 and
    // contains the bit of CBS_DROPDOWN, 2, so a bit test would make it editable too.
    DWORD kind_bits = it.style & 0x3;
    c->setEditable(kind_bits == CBS_DROPDOWN);
    c->setInsertPolicy(QComboBox::NoInsert);
    w = c;
    *kind = "combobox";
  } else if (it.class_name == "SysListView32" || it.class_name == "SysTreeView32") {
    auto *t = new QTreeWidget(parent);
    bool list = it.class_name == "SysListView32";
    t->setRootIsDecorated(!list && (it.style & TVS_LINESATROOT));
    t->setHeaderHidden(!list || !(it.style & LVS_REPORT));
    t->setHeaderLabels(QStringList{QString()});  // columns come from the window that owns the list
    t->setColumnCount(list ? 0 : 1);
    if (list) {
      t->setSelectionMode((it.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
      t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    w = t;
    *kind = list ? "listview" : "treeview";
  } else {
    // An unknown class still gets a bare widget, so its handle, id and place in the dialog exist.
    w = new QWidget(parent);
    *kind = it.class_name.empty() ? "control" : it.class_name;
  }
  return w;
}

}  // namespace

void ZwinCore::size_to_template(QWidget *w, const zres::Dialog *t) {
  // The controls have fixed positions and no layout manager, so the window size is fixed as well.
  ZwinCore::set_default_font(w);
  w->setFixedSize(px_x(t->cx), px_y(t->cy));
}

void ZwinCore::make_controls(HWND self, QWidget *w, const zres::Dialog *t) {
  for (const zres::DialogItem &it : t->items) {
    std::string kind;
    QWidget *c = make_control(it, w, &kind);
    // A combo box's height in the template includes its drop-down list.
    int h = kind == "combobox" ? std::min(px_y(it.cy), c->sizeHint().height()) : px_y(it.cy);
    c->setGeometry(px_x(it.x), px_y(it.y), px_x(it.cx), h);
    c->setVisible((it.style & WS_VISIBLE) != 0);
    c->setEnabled(!(it.style & WS_DISABLED));
    CWnd *cw = wrapper_for(kind);
    // Sign extension turns a template id of 0xFFFF into -1 for the window record, while commands
    // carry the unsigned id in uid.
    int cid = static_cast<int16_t>(it.id);
    HWND ch = ZwinCore::attach(cw, c, kind, self, cid, it.style);
    ZwinCore::rec(ch)->owned = true;
    UINT uid = it.id;
    if (auto *combo = dynamic_cast<Combo *>(c)) {
      combo->dlg = self;
      combo->self = ch;
      combo->id = uid;
    }
    ZwinCore::connect_control(self, ch, uid, c);
    if (kind == "listview") ZwinCore::connect_list(ch, c);
    if (kind == "treeview") ZwinCore::connect_tree(ch, c);
    if (auto *b = qobject_cast<QAbstractButton *>(c); b && kind != "groupbox")
      QObject::connect(b, &QAbstractButton::clicked, [self, uid, ch] { ZwinCore::send_command(self, uid, BN_CLICKED, ch); });
    // Qt emits textChanged for text set by code as well as for typing, so EN_CHANGE handlers can
    // run while the dialog is being filled.
    if (auto *e = qobject_cast<QLineEdit *>(c))
      QObject::connect(e, &QLineEdit::textChanged, [self, uid, ch] { ZwinCore::send_command(self, uid, EN_CHANGE, ch); });
    if (auto *e = qobject_cast<QPlainTextEdit *>(c))
      QObject::connect(e, &QPlainTextEdit::textChanged, [self, uid, ch] { ZwinCore::send_command(self, uid, EN_CHANGE, ch); });
  }
}

BOOL CDialog::Create(UINT id, CWnd *parent) {
  const zres::Dialog *t = ZwinCore::dialog_res(id);
  if (!t || m_hWnd) return FALSE;
  id_ = id;
  parent_ = parent;
  WndRec *pr = parent ? ZwinCore::rec(parent->m_hWnd) : nullptr;
  QWidget *owner = pr && pr->widget ? pr->widget->window() : nullptr;
  auto *w = new DialogWidget(owner);
  ZwinCore::size_to_template(w, t);
  w->setWindowTitle(QString::fromStdString(t->caption));
  ZwinCore::attach(this, w, "dialog", nullptr, static_cast<int>(id), t->style);
  // Kept in a local because the WM_INITDIALOG handler may destroy the window. The check after
  // SendMessage uses this copy, and w must not be touched once it fails.
  HWND self = m_hWnd;
  ZwinCore::make_controls(self, w, t);
  // Placement: centred where the template asks for it, else at the template's point from the
  // owner's corner.
  if (owner) w->move(owner->mapToGlobal(QPoint(px_x(t->x), px_y(t->y))));
  else w->move(px_x(t->x), px_y(t->y));
  // Sent after the controls exist, so that OnInitDialog can fill them, and before the window is
  // shown.
  SendMessage(WM_INITDIALOG, 0, 0);
  if (!IsWindow(self)) return FALSE;
  if (t->style & DS_CENTER) CenterWindow();
  if (t->style & WS_VISIBLE) w->show();
  return TRUE;
}

int CDialog::DoModal() {
  if (!Create(id_, parent_ ? parent_ : AfxGetMainWnd())) return -1;
  HWND self = m_hWnd;
  WndRec *r = ZwinCore::rec(self);
  if (!r) return result_;
  modal_ = true;
  result_ = -1;
  QWidget *w = r->widget;
  w->setWindowModality(Qt::ApplicationModal);
  // Create has already centred the templates with DS_CENTER; the remaining ones are centred here.
  if (!(r->style & DS_CENTER)) CenterWindow();
  w->show();
  QEventLoop loop;
  // This pointer is how EndDialog recognises a modal dialog. The loop lives on this stack frame,
  // so the pointer is cleared before returning.
  r->modal_loop = &loop;
  loop.exec();
  int result = result_;
  // The window may have been destroyed while the loop ran, so the record is looked up again
  // instead of using r.
  if (WndRec *still = ZwinCore::rec(self)) {
    still->modal_loop = nullptr;
    modal_ = false;
    DestroyWindow();
  }
  return result;
}

void CDialog::EndDialog(int result) {
  WndRec *r = ZwinCore::rec(m_hWnd);
  result_ = result;
  if (!r) return;
  // Only hides the dialog and stops the loop; DoModal destroys the window after the handler that
  // called this has returned.
  if (r->modal_loop) {
    r->widget->hide();
    r->modal_loop->exit(0);
  } else {
    // A modeless dialog is only hidden: it lives on until it is destroyed.
    ShowWindow(0);
  }
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // A failed exchange keeps the dialog open so the user can correct the input.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) return OnInitDialog();
  if (msg == WM_CLOSE) {
    // The close box is Cancel (id 2), whatever the dialog does with it.
    ZwinCore::send_command(m_hWnd, IDCANCEL, BN_CLICKED, nullptr);
    // CWnd's own close handling is skipped, so an OnCancel that does not end the dialog keeps it
    // open.
    return 0;
  }
  return CWnd::DefWindowProc(msg, wp, lp);
}

BOOL CDialog::OnCommand(WPARAM wp, LPARAM lp) {
  // The id is in the low word and the notification code in the high word: 0x03000005 is id 5 with
  // code 0x0300, EN_CHANGE.
  UINT id = LOWORD(wp), code = HIWORD(wp);
  // Buttons and keys send BN_CLICKED, which is also the code of a plain command.
  if (code == BN_CLICKED || lp == 0) return OnCmdMsg(id, CN_COMMAND, nullptr);
  return OnCmdMsg(id, code, nullptr);
}

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return dx.failed_ ? FALSE : TRUE;
}

void DDX_Text(CDataExchange *dx, int id, CString &value) {
  CWnd *c = dx->m_pDlgWnd->GetDlgItem(id);
  if (!c) return;
  if (dx->m_bSaveAndValidate) c->GetWindowText(value);
  else c->SetWindowText(value);
}

void DDX_Text(CDataExchange *dx, int id, int &value) {
  CWnd *c = dx->m_pDlgWnd->GetDlgItem(id);
  if (!c) return;
  if (dx->m_bSaveAndValidate) {
    CString t;
    c->GetWindowText(t);
    char *end = nullptr;
    long v = std::strtol(t, &end, 10);
    // For "12a" strtol stops at the a, so *end is not zero. Empty text needs its own test because
    // end then points at the terminator. On failure value keeps its old content.
    if (t.IsEmpty() || *end) {
      AfxMessageBox("Please enter an integer.", MB_OK | MB_ICONEXCLAMATION);
      dx->Fail();
      return;
    }
    value = static_cast<int>(v);
  } else {
    c->SetWindowText(std::to_string(value).c_str());
  }
}

void DDX_Check(CDataExchange *dx, int id, int &value) {
  CWnd *c = dx->m_pDlgWnd->GetDlgItem(id);
  WndRec *r = c ? ZwinCore::rec(c->m_hWnd) : nullptr;
  auto *b = r ? qobject_cast<QCheckBox *>(r->widget.data()) : nullptr;
  if (!b) return;
  if (dx->m_bSaveAndValidate) value = b->isChecked() ? 1 : 0;
  else b->setChecked(value != 0);
}

void DDX_Control(CDataExchange *dx, int id, CWnd &control) {
  // Attaching is needed once, so later UpdateData calls in either direction do nothing here.
  if (control.m_hWnd) return;
  if (!control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd)) dx->Fail();
}
