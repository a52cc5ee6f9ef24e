// Bitmaps, image lists, the tree control and the tree view, over a Qt tree widget.
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTreeWidget>

#include "zwin_internal.h"

// Puts an MFC-style tree control, tree view and image list on top of QTreeWidget. A CTreeCtrl
// holds no items itself: its calls find the QTreeWidget behind the window handle, and an HTREEITEM
// is the address of a QTreeWidgetItem, looked up in the tree before use. User data and the two
// image indexes are stored on the item under private data roles. Qt signals wired in connect_tree
// become WM_NOTIFY-style notifications, held back for item changes while a TreeApi guard is alive.
// Image lists are tied to trees through a map kept by tree pointer, from which apply_image picks
// each icon.
IMPLEMENT_DYNAMIC(CTreeCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTreeView, CView)

namespace {

// Private roles on column 0 of an item: the caller's LPARAM, the normal image index and the
// selected image index.
constexpr int kDataRole = Qt::UserRole + 1, kImageRole = Qt::UserRole + 2, kSelImageRole = Qt::UserRole + 3;
int g_tree_api = 0;  // set while a call changes a tree, so that Qt's signals notify nobody
// Scope guard for calls that change a tree. It counts instead of setting a flag, so an inner guard
// that ends does not switch notifications back on while an outer one is alive. The counter is
// shared by all trees.
struct TreeApi {
  TreeApi() { ++g_tree_api; }
  ~TreeApi() { --g_tree_api; }
};

// Null when there is no window record or when its widget is not a tree, so callers test this one
// result.
QTreeWidget *tree_of(const CWnd *w) {
  WndRec *r = w ? ZwinCore::rec(w->m_hWnd) : nullptr;
  return r ? qobject_cast<QTreeWidget *>(r->widget.data()) : nullptr;
}
QTreeWidgetItem *item_of(HTREEITEM h) { return reinterpret_cast<QTreeWidgetItem *>(h); }
HTREEITEM handle_of(QTreeWidgetItem *i) { return reinterpret_cast<HTREEITEM>(i); }
// The TVI_ constants are markers, not item addresses, and must never be dereferenced.
bool special(HTREEITEM h) { return h == TVI_ROOT || h == TVI_FIRST || h == TVI_LAST; }

// The item must belong to this tree (a stale or foreign handle is refused).
QTreeWidgetItem *checked(QTreeWidget *t, HTREEITEM h) {
  if (!t || !h || special(h)) return nullptr;
  // The handle is only compared, never dereferenced, until it is found in the tree, because a
  // stale one may point to a deleted item. The price is a walk over the items on each call, done
  // with an explicit stack so that deep trees use no recursion.
  QTreeWidgetItem *want = item_of(h);
  std::vector<QTreeWidgetItem *> stack;
  for (int i = 0; i < t->topLevelItemCount(); ++i) stack.push_back(t->topLevelItem(i));
  while (!stack.empty()) {
    QTreeWidgetItem *i = stack.back();
    stack.pop_back();
    if (i == want) return i;
    for (int c = 0; c < i->childCount(); ++c) stack.push_back(i->child(c));
  }
  return nullptr;
}

// hdr may be the first member of a larger structure such as NMTREEVIEW, so the receiver can cast
// the pointer back to that structure. The structure lives on the caller's stack and is valid only
// during the call.
LRESULT send_notify(HWND ctl, NMHDR *hdr, UINT code) {
  WndRec *r = ZwinCore::rec(ctl);
  if (!r) return 0;
  hdr->hwndFrom = ctl;
  hdr->idFrom = static_cast<UINT>(r->id);
  hdr->code = code;
  // Reflected to the control first; when it has no handler, the owner gets it.
  LRESULT result = 0;
  AFX_NOTIFY n{&result, hdr};
  if (const AFX_MSGMAP_ENTRY *e = ZwinCore::find(ZwinCore::map_of(r->wnd), WM_REFLECT_NOTIFY, code, 0)) {
    if (e->nCode == code) {
      // The handler answers through the result pointer in n; the result stays 0 if it writes
      // nothing. The owner is not asked once a reflected handler has run.
      e->pfn(r->wnd, 0, reinterpret_cast<LPARAM>(&n));
      return result;
    }
  }
  return ::SendMessage(r->parent, WM_NOTIFY, static_cast<WPARAM>(r->id), reinterpret_cast<LPARAM>(hdr));
}

// The item's image, or its selected image while it is the selected (current) item.
void apply_image(QTreeWidget *t, QTreeWidgetItem *i) {
  const std::vector<QPixmap> *images = ZwinCore::tree_images(t);
  // The current item decides which index is used, so this has to run again for both items whenever
  // the current item changes. With two images, index 1 gives an icon, while 2 or -1 clears it.
  int index = i->data(0, t->currentItem() == i ? kSelImageRole : kImageRole).toInt();
  if (images && index >= 0 && static_cast<size_t>(index) < images->size()) i->setIcon(0, QIcon((*images)[static_cast<size_t>(index)]));
  else i->setIcon(0, QIcon());
}

}  // namespace

// ---- bitmaps and image lists ----

BOOL CBitmap::LoadBitmap(UINT id) {
  // When the id is unknown, width, height and pixels keep what they held before. CImageList::Add
  // treats the first short_rows rows as having no pixels.
  const zres::Image *img = ZwinCore::bitmap_res(id, &short_rows);
  if (!img) return FALSE;
  width = img->width;
  height = img->height;
  pixels = img->pixels;
  return TRUE;
}

struct CImageList::Impl {
  int cx = 0, cy = 0;
  bool masked = false;
  std::vector<QPixmap> images;
};

CImageList::~CImageList() { delete impl_; }

BOOL CImageList::Create(int cx, int cy, UINT flags, int, int) {
  // Refused sizes leave the existing images untouched; an accepted call throws them away and
  // starts an empty list.
  if (cx <= 0 || cy <= 0) return FALSE;
  delete impl_;
  impl_ = new Impl;
  impl_->cx = cx;
  impl_->cy = cy;
  impl_->masked = (flags & ILC_MASK) != 0;
  return TRUE;
}

// Adds exactly one image of the list's size and returns its index, or -1 before Create or for an
// empty bitmap. A larger bitmap is cropped to its top left part, not split into several images.
int CImageList::Add(CBitmap *bitmap, COLORREF mask) {
  if (!impl_ || !bitmap || bitmap->width <= 0) return -1;
  // A COLORREF holds red in its low byte, while the palette and QImage use 0xRRGGBB, so red and
  // blue change places: 0x008000FF becomes 0xFF0080.
  uint32_t mask_rgb = ((mask & 0xFF) << 16) | (mask & 0xFF00) | ((mask >> 16) & 0xFF);
  QImage q(impl_->cx, impl_->cy, QImage::Format_ARGB32);
  for (int y = 0; y < impl_->cy; ++y)
    for (int x = 0; x < impl_->cx; ++x) {
      // Pixels outside the bitmap or in its short rows take the mask colour, which makes them
      // transparent in a masked list and solid mask colour in an unmasked one.
      bool present = x < bitmap->width && y >= bitmap->short_rows && y < bitmap->height;
      uint32_t rgb = present ? zres::kPalette[bitmap->pixels[static_cast<size_t>(y * bitmap->width + x)] & 0xF] : mask_rgb;
      bool clear = impl_->masked && rgb == mask_rgb;
      // In ARGB32 the top byte is alpha: 0 is fully transparent, and 0xFF000000 makes the palette
      // colour opaque.
      q.setPixel(x, y, clear ? 0u : 0xFF000000u | rgb);
    }
  impl_->images.push_back(QPixmap::fromImage(q));
  return static_cast<int>(impl_->images.size()) - 1;
}

int CImageList::GetImageCount() const { return impl_ ? static_cast<int>(impl_->images.size()) : 0; }

// ---- the tree control ----

void ZwinCore::connect_tree(HWND ctl, QWidget *w) {
  auto *t = qobject_cast<QTreeWidget *>(w);
  if (!t) return;
  t->setHeaderHidden(true);
  t->setColumnCount(1);
  t->setContextMenuPolicy(Qt::CustomContextMenu);
  // A double click only sends NM_DBLCLK; whether the item opens is left to the program.
  t->setExpandsOnDoubleClick(false);
  auto expanded = [ctl, t](QTreeWidgetItem *i, UINT action) {
    // Expand and SetItemState change items under a TreeApi guard, so only expansion by other
    // means, such as the user's click, gets past here.
    if (g_tree_api) return;
    NMTREEVIEW nm{};
    nm.action = action;
    nm.itemNew.mask = TVIF_STATE | TVIF_PARAM | TVIF_TEXT;
    nm.itemNew.hItem = handle_of(i);
    nm.itemNew.state = i->isExpanded() ? TVIS_EXPANDED : 0;
    nm.itemNew.lParam = i->data(0, kDataRole).toLongLong();
    send_notify(ctl, &nm.hdr, TVN_ITEMEXPANDED);
    (void)t;
  };
  // The helper is captured by value because it is a local that ends with connect_tree, while the
  // connections live on.
  QObject::connect(t, &QTreeWidget::itemExpanded, [expanded](QTreeWidgetItem *i) { expanded(i, TVE_EXPAND); });
  QObject::connect(t, &QTreeWidget::itemCollapsed, [expanded](QTreeWidgetItem *i) { expanded(i, TVE_COLLAPSE); });
  // The selected item shows its selected image; the user's selection change is notified
  // (TVN_SELCHANGED with the old and the new item), a call's is not.
  QObject::connect(t, &QTreeWidget::currentItemChanged, [ctl, t](QTreeWidgetItem *now, QTreeWidgetItem *before) {
    // Images are refreshed before the guard is tested, so a selection made by SelectItem also
    // swaps the icons although it notifies nobody.
    if (before) apply_image(t, before);
    if (now) apply_image(t, now);
    if (g_tree_api) return;
    NMTREEVIEW nm{};
    nm.action = TVC_BYMOUSE;
    for (auto [item, rec] : {std::pair{before, &nm.itemOld}, std::pair{now, &nm.itemNew}}) {
      // Either side can be null, for instance before the first selection; its record then stays
      // zeroed, with a null hItem.
      if (!item) continue;
      rec->mask = TVIF_STATE | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
      rec->hItem = handle_of(item);
      rec->state = (item->isExpanded() ? TVIS_EXPANDED : 0) | (item == now ? TVIS_SELECTED : 0);
      rec->lParam = item->data(0, kDataRole).toLongLong();
      rec->iImage = item->data(0, kImageRole).toInt();
      rec->iSelectedImage = item->data(0, kSelImageRole).toInt();
    }
    send_notify(ctl, &nm.hdr, TVN_SELCHANGED);
  });
  QObject::connect(t, &QTreeWidget::itemDoubleClicked, [ctl] {
    NMHDR h{};
    send_notify(ctl, &h, NM_DBLCLK);
  });
  QObject::connect(t, &QTreeWidget::customContextMenuRequested, [ctl] {
    NMHDR h{};
    send_notify(ctl, &h, NM_RCLICK);
  });
}

HTREEITEM CTreeCtrl::InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent, HTREEITEM after) {
  QTreeWidget *t = tree_of(this);
  if (!t || !text) return nullptr;
  // A null parent means top level, like TVI_ROOT. Any other handle that is not in this tree makes
  // the insertion fail, before an item is allocated.
  QTreeWidgetItem *p = parent == TVI_ROOT || !parent ? nullptr : checked(t, parent);
  if (parent && parent != TVI_ROOT && !p) return nullptr;
  TreeApi api;
  auto *i = new QTreeWidgetItem;
  i->setText(0, QString::fromUtf8(text));
  i->setData(0, kDataRole, qlonglong{0});
  i->setData(0, kImageRole, image);
  i->setData(0, kSelImageRole, selected_image);
  int count = p ? p->childCount() : t->topLevelItemCount();
  // The default place is the end. It also serves when the item given in after is unknown or has
  // another parent. If after is the sibling at index 2, the new item goes to 3.
  int at = count;
  if (after == TVI_FIRST) {
    at = 0;
  } else if (after != TVI_LAST && after) {
    QTreeWidgetItem *a = checked(t, after);
    if (a && a->parent() == p) at = (p ? p->indexOfChild(a) : t->indexOfTopLevelItem(a)) + 1;
  }
  // From here the tree owns the item.
  if (p) p->insertChild(at, i);
  else t->insertTopLevelItem(at, i);
  apply_image(t, i);
  return handle_of(i);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item) {
  QTreeWidget *t = tree_of(this);
  // TVI_ROOT has to be caught before checked(), which refuses the marker values.
  if (item == TVI_ROOT) return DeleteAllItems();
  QTreeWidgetItem *i = checked(t, item);
  if (!i) return FALSE;
  TreeApi api;
  // The item's destructor takes it out of the tree and deletes its children too, so handles to the
  // whole branch become stale. The guard covers the change of current item this can cause.
  delete i;
  return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
  QTreeWidget *t = tree_of(this);
  if (!t) return FALSE;
  TreeApi api;
  t->clear();
  return TRUE;
}

CString CTreeCtrl::GetItemText(HTREEITEM item) const {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  return i ? CString(i->text(0).toStdString()) : CString();
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, LPCTSTR text) {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  if (!i || !text) return FALSE;
  TreeApi api;
  i->setText(0, QString::fromUtf8(text));
  return TRUE;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, LPARAM data) {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  if (!i) return FALSE;
  i->setData(0, kDataRole, qlonglong{data});
  return TRUE;
}

LPARAM CTreeCtrl::GetItemData(HTREEITEM item) const {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  // 0 is returned both for an unknown item and for one whose data was never set.
  return i ? static_cast<LPARAM>(i->data(0, kDataRole).toLongLong()) : 0;
}

BOOL CTreeCtrl::SetItemImage(HTREEITEM item, int image, int selected_image) {
  QTreeWidget *t = tree_of(this);
  QTreeWidgetItem *i = checked(t, item);
  if (!i) return FALSE;
  i->setData(0, kImageRole, image);
  i->setData(0, kSelImageRole, selected_image);
  apply_image(t, i);
  return TRUE;
}

BOOL CTreeCtrl::GetItemImage(HTREEITEM item, int &image, int &selected_image) const {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  if (!i) return FALSE;
  image = i->data(0, kImageRole).toInt();
  selected_image = i->data(0, kSelImageRole).toInt();
  return TRUE;
}

UINT CTreeCtrl::GetItemState(HTREEITEM item, UINT mask) const {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  if (!i) return 0;
  // Only the expanded and selected bits are tracked; other bits in mask come back as 0.
  return ((i->isExpanded() ? TVIS_EXPANDED : 0) | (i->isSelected() ? TVIS_SELECTED : 0)) & mask;
}

BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask) {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  if (!i) return FALSE;
  TreeApi api;
  // Only the bits named in mask are changed: state 0 with mask TVIS_EXPANDED collapses the item
  // and leaves its selection alone.
  if (mask & TVIS_EXPANDED) i->setExpanded((state & TVIS_EXPANDED) != 0);
  if (mask & TVIS_SELECTED) i->setSelected((state & TVIS_SELECTED) != 0);
  return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  if (!i) return FALSE;
  TreeApi api;
  // Any code other than TVE_EXPAND and TVE_COLLAPSE toggles the item.
  bool open = code == TVE_EXPAND ? true : code == TVE_COLLAPSE ? false : !i->isExpanded();
  i->setExpanded(open);
  return TRUE;
}

HTREEITEM CTreeCtrl::GetRootItem() const {
  QTreeWidget *t = tree_of(this);
  return t && t->topLevelItemCount() ? handle_of(t->topLevelItem(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const {
  QTreeWidget *t = tree_of(this);
  if (item == TVI_ROOT || !item) return GetRootItem();
  QTreeWidgetItem *i = checked(t, item);
  return i && i->childCount() ? handle_of(i->child(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM item) const {
  QTreeWidget *t = tree_of(this);
  QTreeWidgetItem *i = checked(t, item);
  if (!i) return nullptr;
  QTreeWidgetItem *p = i->parent();
  // A top-level item has no parent item, so its position comes from the tree itself. Of three
  // siblings, index 1 leads to index 2, and index 2 gives at = 3, which ends the list with null.
  int at = (p ? p->indexOfChild(i) : t->indexOfTopLevelItem(i)) + 1;
  int n = p ? p->childCount() : t->topLevelItemCount();
  return at < n ? handle_of(p ? p->child(at) : t->topLevelItem(at)) : nullptr;
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  return i && i->parent() ? handle_of(i->parent()) : nullptr;
}

HTREEITEM CTreeCtrl::GetSelectedItem() const {
  QTreeWidget *t = tree_of(this);
  // Reads the selection and not the current item, because SelectItem(nullptr) clears only the
  // selection.
  if (!t || t->selectedItems().isEmpty()) return nullptr;
  return handle_of(t->selectedItems().front());
}

BOOL CTreeCtrl::SelectItem(HTREEITEM item) {
  QTreeWidget *t = tree_of(this);
  if (!t) return FALSE;
  TreeApi api;
  // Null is a valid request to select nothing, so it is handled before checked(), which would
  // refuse it.
  if (!item) {
    t->clearSelection();
    return TRUE;
  }
  QTreeWidgetItem *i = checked(t, item);
  if (!i) return FALSE;
  t->setCurrentItem(i);
  return TRUE;
}

BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const {
  QTreeWidgetItem *i = checked(tree_of(this), item);
  return i && i->childCount() > 0;
}

UINT CTreeCtrl::GetCount() const {
  QTreeWidget *t = tree_of(this);
  if (!t) return 0;
  UINT n = 0;
  for (QTreeWidgetItemIterator it(t); *it; ++it) ++n;
  return n;
}

HTREEITEM CTreeCtrl::HitTest(CPoint pt, UINT *flags) const {
  QTreeWidget *t = tree_of(this);
  // Set first, so that the early returns below report a miss.
  if (flags) *flags = TVHT_NOWHERE;
  if (!t) return nullptr;
  // pt is relative to the tree widget, while itemAt and visualItemRect work in viewport
  // coordinates.
  QPoint vp = t->viewport()->mapFrom(t, QPoint(pt.x, pt.y));
  QTreeWidgetItem *i = t->itemAt(vp);
  if (!i) return nullptr;
  QRect r = t->visualItemRect(i);
  int icon = i->icon(0).isNull() ? 0 : t->iconSize().width() + 4;
  int text_w = t->fontMetrics().horizontalAdvance(i->text(0)) + 6;
  int indent = r.left();
  UINT f;
  // The item's rectangle starts after its indentation. With its left edge at 40, indentation 20,
  // an icon span of 20 and a text span of 56, x = 25 is the button if the item has children,
  // otherwise indent; 45 is the icon, 100 the label and 120 the space to the right.
  if (vp.x() < indent) f = (vp.x() >= indent - t->indentation() && i->childCount()) ? TVHT_ONITEMBUTTON : TVHT_ONITEMINDENT;
  else if (vp.x() < indent + icon) f = TVHT_ONITEMICON;
  else if (vp.x() < indent + icon + text_w) f = TVHT_ONITEMLABEL;
  else f = TVHT_ONITEMRIGHT;
  if (flags) *flags = f;
  return handle_of(i);
}

CImageList *CTreeCtrl::SetImageList(CImageList *list, int) {
  QTreeWidget *t = tree_of(this);
  if (!t) return nullptr;
  // The list is only referenced, not owned, so it must outlive its use by the tree. The former
  // list is returned and not deleted.
  CImageList *old = ZwinCore::set_tree_images(t, list);
  if (list && list->impl_) t->setIconSize(QSize(list->impl_->cx, list->impl_->cy));
  // Existing items keep icons from the old list until they are redone here. A list without Create
  // has no images, so the icons are cleared.
  for (QTreeWidgetItemIterator it(t); *it; ++it) apply_image(t, *it);
  return old;
}

// tree_ only borrows the view's window handle, so it gives the handle up before it is destroyed
// itself.
CTreeView::~CTreeView() { tree_.m_hWnd = nullptr; }

CTreeCtrl &CTreeView::GetTreeCtrl() const {
  // Copied on each call, so tree_ follows the view when its window is created after the view
  // object.
  tree_.m_hWnd = m_hWnd;
  return tree_;
}

// ---- image lists of trees ----

namespace {
std::map<QTreeWidget *, CImageList *> &tree_lists() {
  static std::map<QTreeWidget *, CImageList *> m;
  return m;
}
}  // namespace

CImageList *ZwinCore::set_tree_images(QTreeWidget *t, CImageList *list) {
  // The subscript creates a null entry for a tree not seen before, so the first call returns null.
  CImageList *old = tree_lists()[t];
  tree_lists()[t] = list;
  // Dropping the entry with the tree keeps a later tree at the same address from inheriting its
  // list. The pointer serves only as a key here.
  QObject::connect(t, &QObject::destroyed, [t] { tree_lists().erase(t); });
  return old;
}

const std::vector<QPixmap> *ZwinCore::tree_images(QTreeWidget *t) {
  auto it = tree_lists().find(t);
  // The images are looked up anew each time, so ones added after SetImageList are found by the
  // next apply_image. The pointer must not be kept, since Create replaces the vector.
  return it == tree_lists().end() || !it->second || !it->second->impl_ ? nullptr : &it->second->impl_->images;
}
