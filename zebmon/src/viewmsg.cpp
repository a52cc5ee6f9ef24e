/*
 * Shows one message in a dialog: its properties in text controls and its fields as a tree, with
 * arrays and nested messages as branches. OnInitDialog loads the type pictures, fills in the
 * properties and calls FillMsgTree, where TipcMsgTraverse hands the fields to AddFieldsToList. The
 * shared state is m_parent, the item under which Insert places a new one; whoever goes a level
 * down saves it and puts it back. The pictures must be loaded before the tree is filled, because
 * Insert looks them up as it goes.
 */
#include "viewmsg.h"

#include "qsmondoc.h"

namespace {

constexpr UINT kTemplate = 169;
constexpr int kTree = 1061, kDeliveryMode = 1075, kDest = 1074, kSender = 1073, kPriority = 1072, kUserProp = 1070;
constexpr int kDataMax = 1067, kDataSize = 1068;

template <class... A>
CString format(const char *fmt, A... args) {
  CString s;
  s.Format(fmt, args...);
  return s;
}

// A message without a type, or a type without a name, gives an empty string.
CString type_name(T_IPC_MSG msg) {
  T_IPC_MT mt = nullptr;
  T_STR name = nullptr;
  if (TipcMsgGetType(msg, &mt) && mt != nullptr) TipcMtGetName(mt, &name);
  return name != nullptr ? name : "";
}

}  // namespace

// Pairs of a bitmap resource id and the field type it stands for, such as 168 for a string. The
// loops over the table stop at the -1 pair, so it must stay last.
const int CQsmViewMessage::kBitmaps[][2] = {
    {178, T_IPC_FT_INVALID},    {170, T_IPC_FT_MSG},         {177, T_IPC_FT_MSG_ARRAY},   {172, T_IPC_FT_INT2},
    {174, T_IPC_FT_INT2_ARRAY}, {169, T_IPC_FT_INT4},        {171, T_IPC_FT_INT4_ARRAY},  {173, T_IPC_FT_INT8},
    {175, T_IPC_FT_INT8_ARRAY}, {168, T_IPC_FT_STR},         {176, T_IPC_FT_STR_ARRAY},   {179, T_IPC_FT_CHAR},
    {182, T_IPC_FT_REAL4},      {181, T_IPC_FT_REAL4_ARRAY}, {183, T_IPC_FT_REAL8},       {180, T_IPC_FT_REAL8_ARRAY},
    {184, T_IPC_FT_BINARY},     {-1, -1}};

BEGIN_MESSAGE_MAP(CQsmViewMessage, CQsmDialog)
  ON_NOTIFY(NM_DBLCLK, kTree, OnTreeDblclk)
  ON_NOTIFY(NM_RCLICK, kTree, OnTreeRclick)
END_MESSAGE_MAP()

CQsmViewMessage::CQsmViewMessage(CQsmonDoc *doc, T_IPC_MSG msg) : CQsmDialog(kTemplate, doc, ""), m_msg(msg) {}

CQsmViewMessage::~CQsmViewMessage() {
  // Walks the table and not the map, so removing keys does not upset the loop. A bitmap that
  // failed to load has no entry and is skipped.
  for (int i = 0; kBitmaps[i][0] != -1; ++i) {
    CObject *o = nullptr;
    const auto key = static_cast<WORD>(kBitmaps[i][1]);
    if (!m_imageMap.Lookup(key, o)) continue;
    delete o;
    m_imageMap.RemoveKey(key);
  }
}

CTreeCtrl *CQsmViewMessage::Tree() { return dynamic_cast<CTreeCtrl *>(GetDlgItem(kTree)); }

int CQsmViewMessage::ImageOf(int type) const {
  CObject *o = nullptr;
  // Negative types are turned away before the cast, which would make 65535 of -1. They and types
  // without a picture get image 0, the first one loaded.
  if (type < 0 || !m_imageMap.Lookup(static_cast<WORD>(type), o) || o == nullptr) return 0;
  return static_cast<CObBitMap *>(o)->m_image;
}

BOOL CQsmViewMessage::OnInitDialog() {
  CDialog::OnInitDialog();
  CenterWindow();
  // Room for 10 pictures at first, growing by one at a time, since the table names 17.
  m_images.Create(28, 12, ILC_COLOR4, 10, 1);
  for (int i = 0; kBitmaps[i][0] != -1; ++i) {
    CBitmap b;
    if (!b.LoadBitmap(static_cast<UINT>(kBitmaps[i][0]))) continue;
    // The image list copies the bitmap, so b may go at the end of the pass. The returned index is
    // stored because it need not equal the table position: one bitmap that fails to load moves all
    // later ones down.
    const int image = m_images.Add(&b, RGB(0, 0, 0));
    m_imageMap.SetAt(static_cast<WORD>(kBitmaps[i][1]), new CObBitMap(image, kBitmaps[i][1]));
  }
  if (CTreeCtrl *tree = Tree()) tree->SetImageList(&m_images, TVSIL_NORMAL);
  SetWindowText("Message Viewer");
  TakeAnchor(kTree, Anchor::kStretch);
  TakeAnchor(IDOK, Anchor::kMove);
  TakeAnchor(IDCANCEL, Anchor::kMove);
  // A control missing from the template is passed over; one that exists is also made visible.
  auto show = [this](int id, const CString &text) {
    if (CWnd *c = GetDlgItem(id)) {
      c->SetWindowText(text);
      c->ShowWindow(SW_SHOW);
    }
  };
  // The results of the getters are not checked, so these starting values are what shows for a
  // property that a getter leaves unset.
  T_IPC_DELIVERY_MODE mode = T_IPC_DELIVERY_BEST_EFFORT;
  T_STR mode_name = nullptr, dest = nullptr, sender = nullptr;
  T_INT2 priority = 0;
  T_INT4 data_max = 0, data_size = 0, user_prop = 0;
  TipcMsgGetDeliveryMode(m_msg, &mode);
  TipcDeliveryModeToStr(mode, &mode_name);
  TipcMsgGetDest(m_msg, &dest);
  TipcMsgGetPriority(m_msg, &priority);
  TipcMsgGetSender(m_msg, &sender);
  TipcMsgGetDataMax(m_msg, &data_max);
  TipcMsgGetDataSize(m_msg, &data_size);
  TipcMsgGetUserProp(m_msg, &user_prop);
  show(kDeliveryMode, mode_name != nullptr ? mode_name : "");
  show(kDest, dest != nullptr ? dest : "");
  show(kPriority, format("%d", static_cast<int>(priority)));
  show(kSender, sender != nullptr ? sender : "");
  show(kDataMax, format("%ld", static_cast<long>(data_max)));
  show(kDataSize, format("%ld", static_cast<long>(data_size)));
  show(kUserProp, format("%ld", static_cast<long>(user_prop)));
  FillMsgTree(m_msg);
  return TRUE;
}

// type is kept as the item's data while image_type picks the picture, used for both the normal and
// the selected state. A null m_parent puts the item at the top level.
HTREEITEM CQsmViewMessage::Insert(const CString &text, int type, int image_type) {
  CTreeCtrl *tree = Tree();
  if (tree == nullptr) return nullptr;
  const int image = ImageOf(image_type);
  HTREEITEM h = tree->InsertItem(text, image, image, m_parent != nullptr ? m_parent : TVI_ROOT, TVI_LAST);
  if (h != nullptr) tree->SetItemData(h, type);
  return h;
}

void CQsmViewMessage::AddMessage(T_IPC_MSG msg, int item_data) {
  HTREEITEM item = Insert(type_name(msg), item_data, T_IPC_FT_MSG);
  HTREEITEM saved = m_parent;
  // The traversal calls AddFieldsToList again for the inner message, which may come back here for
  // a deeper one. Each level restores its own saved parent, so the fields after a nested message
  // land beside it and not inside it.
  m_parent = item;
  TipcMsgTraverse(msg, AddFieldsToList, this);
  m_parent = saved;
}

void CQsmViewMessage::FillMsgTree(T_IPC_MSG msg) {
  CTreeCtrl *tree = Tree();
  // A null message leaves the tree as it is, old items included.
  if (tree == nullptr || msg == nullptr) return;
  tree->DeleteAllItems();
  m_parent = nullptr;
  HTREEITEM root = Insert(type_name(msg), T_IPC_FT_MSG, T_IPC_FT_MSG);
  m_parent = root;
  TipcMsgTraverse(msg, AddFieldsToList, this);
  m_parent = nullptr;
  // Expanded last, since an item without children cannot open. Only the root is opened; nested
  // branches start closed.
  if (root != nullptr) tree->Expand(root, TVE_EXPAND);
}

T_PTR CQsmViewMessage::AddFieldsToList(T_IPC_MSG, T_IPC_MSG_TRAV trav, T_PTR arg) {
  auto *self = static_cast<CQsmViewMessage *>(arg);
  // A field without a type pointer is treated as invalid and ends in the default case; a missing
  // size counts as 0.
  const int type = trav->type != nullptr ? static_cast<int>(*trav->type) : static_cast<int>(T_IPC_FT_INVALID);
  const long count = trav->size != nullptr ? static_cast<long>(*trav->size) : 0;
  const T_PTR v = trav->value;
  // An array's header item, then one item per element beneath it.
  auto elements = [&](int element_type, auto text_of) {
    // Three INT4 values give "3 Elements" with the array picture and three items below it with the
    // INT4 picture. An empty array leaves only "0 Elements".
    HTREEITEM head = self->Insert(format("%ld Elements", count), type, type);
    HTREEITEM saved = self->m_parent;
    self->m_parent = head;
    for (long i = 0; i < count; ++i) self->Insert(text_of(i), element_type, element_type);
    self->m_parent = saved;
  };
  switch (type) {
    case T_IPC_FT_CHAR: self->Insert(format("%c", *static_cast<char *>(v)), type, type); break;
    // For binary data only the length is shown, not the bytes.
    case T_IPC_FT_BINARY: self->Insert(format("%ld Bytes", count), type, type); break;
    case T_IPC_FT_STR: self->Insert(static_cast<T_STR>(v), type, type); break;
    case T_IPC_FT_STR_ARRAY:
      elements(T_IPC_FT_STR, [&](long i) { return format("%s", static_cast<T_STR *>(v)[i]); });
      break;
    case T_IPC_FT_INT2: self->Insert(format("%d", static_cast<int>(*static_cast<T_INT2 *>(v))), type, type); break;
    case T_IPC_FT_INT2_ARRAY:
      elements(T_IPC_FT_INT2, [&](long i) { return format("%hd", static_cast<T_INT2 *>(v)[i]); });
      break;
    case T_IPC_FT_INT4: self->Insert(format("%ld", static_cast<long>(*static_cast<T_INT4 *>(v))), type, type); break;
    case T_IPC_FT_INT4_ARRAY:
      elements(T_IPC_FT_INT4, [&](long i) { return format("%ld", static_cast<long>(static_cast<T_INT4 *>(v)[i])); });
      break;
    // Widened to T_REAL8 so both real types go through the same conversion to text.
    case T_IPC_FT_REAL4: self->Insert(TutRealToStr(static_cast<T_REAL8>(*static_cast<T_REAL4 *>(v))), type, type); break;
    case T_IPC_FT_REAL4_ARRAY:
      elements(T_IPC_FT_REAL4, [&](long i) { return CString(TutRealToStr(static_cast<T_REAL8>(static_cast<T_REAL4 *>(v)[i]))); });
      break;
    case T_IPC_FT_REAL8: self->Insert(TutRealToStr(*static_cast<T_REAL8 *>(v)), type, type); break;
    case T_IPC_FT_REAL8_ARRAY:
      elements(T_IPC_FT_REAL8, [&](long i) { return CString(TutRealToStr(static_cast<T_REAL8 *>(v)[i])); });
      break;
    case T_IPC_FT_MSG: self->AddMessage(static_cast<T_IPC_MSG>(v), type); break;
    case T_IPC_FT_MSG_ARRAY: {
      HTREEITEM head = self->Insert(format("%ld Elements", count), type, type);
      HTREEITEM saved = self->m_parent;
      self->m_parent = head;
      // Each element goes through AddMessage, which makes three levels: the count, the message's
      // type name, then its fields.
      for (long i = 0; i < count; ++i) self->AddMessage(static_cast<T_IPC_MSG *>(v)[i], T_IPC_FT_MSG);
      self->m_parent = saved;
      break;
    }
    default: self->Insert("Invalid field", type, type); break;
  }
  // Null lets the traversal go on to the next field.
  return nullptr;
}

// A nonzero result keeps the tree from its default double-click action, which opens or closes the
// branch.
void CQsmViewMessage::OnTreeDblclk(NMHDR *, LRESULT *result) { *result = 1; }

// Zero leaves the right click to the control's default handling.
void CQsmViewMessage::OnTreeRclick(NMHDR *, LRESULT *result) { *result = 0; }
