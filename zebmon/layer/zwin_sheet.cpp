// Dialog bars docked in a frame, and modeless property sheets whose pages are made when their
// tab is first selected.
#include <QDialog>
#include <QMainWindow>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "zwin_internal.h"

// Builds dialog bars in a main window's tool bar areas and tabbed property sheets, both from
// dialog templates. A bar passes its controls' commands and notifications to its parent. A sheet
// has one tab for each entry of pages_, in the same order; AddPage gives the tab an empty holder,
// and show_page makes the page's window in it when first needed. Tab clicks go through
// SetActivePage, which can be refused by the shown page, and switching_ marks tab changes made by
// the code itself so that the click handler ignores them.
IMPLEMENT_DYNAMIC(CControlBar, CWnd)
IMPLEMENT_DYNAMIC(CDialogBar, CControlBar)
IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

// ---- dialog bars ----

CDialogBar::~CDialogBar() {
  if (m_hWnd) DestroyWindow();
}

BOOL CDialogBar::Create(CWnd *parent, UINT template_id, UINT style, UINT id) {
  const zres::Dialog *t = ZwinCore::dialog_res(template_id);
  WndRec *pr = parent ? ZwinCore::rec(parent->m_hWnd) : nullptr;
  auto *main = pr ? qobject_cast<QMainWindow *>(pr->widget.data()) : nullptr;
  // The parent must be backed by a QMainWindow, since only that has tool bar areas, and a bar that
  // already has a window is refused.
  if (!t || !main || m_hWnd) return FALSE;
  auto *bar = new QToolBar(main);
  bar->setMovable(false);
  bar->setFloatable(false);
  auto *w = new QWidget;
  ZwinCore::size_to_template(w, t);
  // Attaching comes before make_controls, which needs the handle in m_hWnd as the controls'
  // parent.
  ZwinCore::attach(this, w, "dialogbar", parent->m_hWnd, static_cast<int>(id), t->style | style);
  ZwinCore::make_controls(m_hWnd, w, t);
  bar->addWidget(w);
  // The bar's strip goes with the bar's window.
  QObject::connect(w, &QObject::destroyed, bar, &QObject::deleteLater);
  // Top wins when both edges are given and is also the choice when neither is.
  main->addToolBar((style & CBRS_ALIGN_TOP) || !(style & CBRS_BOTTOM) ? Qt::TopToolBarArea : Qt::BottomToolBarArea, bar);
  bar->show();
  w->show();
  return TRUE;
}

BOOL CDialogBar::OnCommand(WPARAM wp, LPARAM lp) {
  // The controls' commands are the frame's, routed as its own.
  CWnd *owner = GetParent();
  if (!owner) return FALSE;
  ::SendMessage(owner->m_hWnd, WM_COMMAND, wp, lp);
  // Counts as handled whatever the frame did with it; only a bar without a parent returns FALSE.
  return TRUE;
}

BOOL CDialogBar::OnNotify(WPARAM wp, LPARAM lp, LRESULT *result) {
  CWnd *owner = GetParent();
  if (!owner) return FALSE;
  *result = ::SendMessage(owner->m_hWnd, WM_NOTIFY, wp, lp);
  return TRUE;
}

// ---- property pages and sheets ----

CPropertyPage::CPropertyPage(UINT template_id, UINT caption_id) : CDialog(template_id), template_id_(template_id) {
  // With id 0 or an unknown string the caption stays empty, and AddPage uses the template's
  // caption instead.
  if (caption_id != 0) ZwinCore::string_res(caption_id, &caption_);
}

namespace {

class SheetWidget : public QDialog {
 public:
  explicit SheetWidget(QWidget *owner) : QDialog(owner) {}
  QTabWidget *tabs = nullptr;
};

QTabWidget *tabs_of(HWND sheet) {
  WndRec *r = ZwinCore::rec(sheet);
  // Null for an unknown handle, a widget already gone or a window that is not a sheet.
  auto *w = r ? dynamic_cast<SheetWidget *>(r->widget.data()) : nullptr;
  return w ? w->tabs : nullptr;
}

}  // namespace

CPropertySheet::CPropertySheet(LPCTSTR caption, CWnd *parent, UINT select)
    : title_(caption ? caption : ""), parent_(parent), select_(select) {}

CPropertySheet::~CPropertySheet() {
  if (m_hWnd) DestroyWindow();
}

void CPropertySheet::AddPage(CPropertyPage *page) {
  if (!page) return;
  // Only the pointer is kept; the sheet does not delete its pages.
  pages_.push_back(page);
  // Before Create there are no tabs and the page is just remembered; afterwards its tab is added
  // at once.
  if (QTabWidget *tabs = tabs_of(m_hWnd)) {
    const zres::Dialog *t = ZwinCore::dialog_res(page->template_id_);
    auto *holder = new QWidget;
    if (t) ZwinCore::size_to_template(holder, t);
    // The first tab added to a QTabWidget becomes current and signals it, which must not count as
    // a click.
    switching_ = true;
    tabs->addTab(holder, QString::fromStdString(page->caption_.empty() && t ? t->caption : page->caption_));
    switching_ = false;
  }
}

CPropertyPage *CPropertySheet::GetPage(int i) const {
  return i >= 0 && i < GetPageCount() ? pages_[static_cast<size_t>(i)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage *page) const {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (pages_[i] == page) return static_cast<int>(i);
  return -1;
}

void CPropertySheet::SetTitle(LPCTSTR title, UINT) {
  title_ = title ? title : "";
  if (m_hWnd) SetWindowText(title_.c_str());
}

BOOL CPropertySheet::Create(CWnd *parent, DWORD style, DWORD) {
  if (m_hWnd || pages_.empty()) return FALSE;
  if (parent) parent_ = parent;
  WndRec *pr = parent_ ? ZwinCore::rec(parent_->m_hWnd) : nullptr;
  QWidget *owner = pr && pr->widget ? pr->widget->window() : nullptr;
  auto *w = new SheetWidget(owner);
  ZwinCore::set_default_font(w);
  w->setWindowTitle(QString::fromStdString(title_));
  auto *layout = new QVBoxLayout(w);
  layout->setContentsMargins(7, 7, 7, 7);
  w->tabs = new QTabWidget(w);
  // Every tab is shown at once: the sheet is as wide as its tabs need (no scrolled tab bar
  // that hides some of them).
  w->tabs->setUsesScrollButtons(false);
  layout->addWidget(w->tabs);
  ZwinCore::attach(this, w, "sheet", nullptr, 0, style == static_cast<DWORD>(-1) ? WS_POPUP | WS_CAPTION | WS_SYSMENU : style);
  // The handler and the checks below use the handle, not the object, because the sheet can be
  // destroyed while messages run.
  const HWND self = m_hWnd;
  std::vector<CPropertyPage *> pages;
  // AddPage appends to pages_, so the list is emptied first; otherwise each page would be in it
  // twice. The order, and so the indexes, stay the same.
  pages.swap(pages_);
  for (CPropertyPage *p : pages) AddPage(p);
  w->layout()->setSizeConstraint(QLayout::SetFixedSize);
  // A click on a tab: the shown page may keep the focus (OnKillActive FALSE), else the
  // chosen one is shown, made first when it is new.
  QObject::connect(w->tabs, &QTabWidget::currentChanged, [self](int i) {
    auto *sheet = dynamic_cast<CPropertySheet *>(CWnd::FromHandle(self));
    if (!sheet || sheet->switching_) return;
    // Qt has already moved to the clicked tab, so a refusal has to set the old one again, guarded
    // against answering its own signal.
    if (!sheet->SetActivePage(i)) {
      sheet->switching_ = true;
      if (QTabWidget *tabs = tabs_of(self)) tabs->setCurrentIndex(sheet->active_);
      sheet->switching_ = false;
    }
  });
  SendMessage(WM_INITDIALOG, 0, 0);
  // A page's start-up code may have closed the sheet, and then neither it nor w may be touched.
  if (!IsWindow(self)) return FALSE;
  // The sheet takes its final size (its pages' and tabs') before it is centred.
  w->layout()->activate();
  w->adjustSize();
  CenterWindow();
  w->show();
  return TRUE;
}

BOOL CPropertySheet::OnInitDialog() {
  // A start index past the end falls back to the first page: 5 with three pages shows page 0.
  const int first = static_cast<int>(select_) < GetPageCount() ? static_cast<int>(select_) : 0;
  return show_page(first) ? TRUE : FALSE;
}

LRESULT CPropertySheet::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) return OnInitDialog();
  return CWnd::DefWindowProc(msg, wp, lp);
}

BOOL CPropertySheet::SetActivePage(int i) {
  if (i < 0 || i >= GetPageCount() || !m_hWnd) return FALSE;
  // Choosing the shown page again succeeds without OnKillActive or OnSetActive.
  if (i == active_) return TRUE;
  CPropertyPage *shown = GetActivePage();
  if (shown && shown->m_hWnd && !shown->OnKillActive()) return FALSE;
  return show_page(i) ? TRUE : FALSE;
}

bool CPropertySheet::show_page(int i) {
  CPropertyPage *page = GetPage(i);
  QTabWidget *tabs = tabs_of(m_hWnd);
  if (!page || !tabs) return false;
  const HWND self = m_hWnd;
  // The window is made once and then reused, so a page keeps what its controls hold when the user
  // comes back to it.
  if (!page->m_hWnd) {
    const zres::Dialog *t = ZwinCore::dialog_res(page->template_id_);
    if (!t) return false;
    auto *w = new QWidget(tabs->widget(i));
    ZwinCore::size_to_template(w, t);
    ZwinCore::attach(page, w, "page", self, static_cast<int>(page->template_id_), t->style);
    const HWND ph = page->m_hWnd;
    ZwinCore::make_controls(ph, w, t);
    page->SendMessage(WM_INITDIALOG, 0, 0);
    // The page's WM_INITDIALOG code can destroy the page or the sheet; stopping here keeps w, tabs
    // and active_ from being used afterwards.
    if (!IsWindow(ph) || !IsWindow(self)) return false;
    w->show();
  }
  // Set before OnSetActive runs, so code called from there already sees the new index.
  active_ = i;
  switching_ = true;
  tabs->setCurrentIndex(i);
  switching_ = false;
  page->OnSetActive();
  return true;
}
