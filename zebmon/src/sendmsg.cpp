/*
 * Lets the operator compose a message field by field and send it. Opening the dialog polls the
 * client's message types and subscriptions, and the answers come back through callbacks that fill
 * the two combo boxes. The chosen type's grammar becomes list rows, and each edit is checked
 * before the list accepts it; a group's count adds or removes rows below it. Array elements are
 * kept apart from the list, by row number. OnOK validates the rows, builds the message from them
 * and sends it. Grammar, group count and list rows must change together, since rows find their
 * grammar entry by item data.
 */
#include "sendmsg.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fieldedit.h"
#include "qsmoncmd.h"
#include "qsmondoc.h"

namespace {

constexpr UINT kTemplate = 158;
constexpr int kSubjects = 1037, kTypes = 1038, kList = 1039, kDelivery = 1085, kPriority = 1090, kEditArray = 1092;
constexpr const char *kTypesWho = "CPollClMsgTrafficCb";
constexpr const char *kSubsWho = "CPollClSubscribeCb";

// The field types as the composer shows them: records 0 to 30 by field type (the labels of a
// grammar's own rows), then the grammar names that a group's rows show.  A row's type is the
// first record whose label equals the row's.
struct FtRecord {
  int type;
  const char *label;
  const char *dflt;
  // A numeric row's edited text must pass plain_number, and real also admits one decimal point.
  // Array and group rows are numeric but not real because their value is a count.
  bool numeric;
  bool real;
};
// Order matters twice: record_of indexes the first 31 entries by type, and type_of_label takes the
// first matching label. A group row labelled "int4" thus gives type 7, and record_of(7) then
// supplies the "Int4" record with its default "0".
constexpr FtRecord kFtTab[] = {
    {0, "<UNKNOWN>", "", false, false},
    {1, "Character", "", false, false},
    {2, "Binary", "", false, false},
    {3, "String", "", false, false},
    {4, "# of String Array elements", "0", true, false},
    {5, "Int2", "0", true, false},
    {6, "# of Int2 Array elements", "0", true, false},
    {7, "Int4", "0", true, false},
    {8, "# of Int4 Array elements", "0", true, false},
    {9, "Int8", "0", true, false},
    {10, "# of Int8 Array elements", "0", true, false},
    {11, "Real4", "0", true, true},
    {12, "# of Real4 Array elements", "0", true, false},
    {13, "Real8", "0", true, true},
    {14, "# of Real8 Array elements", "0", true, false},
    {15, "Real16", "0", true, true},
    {16, "# of Real16 Array elements", "0", true, false},
    {17, "Message", "", false, false},
    {18, "# of Msg Array elements", "0", true, false},
    {19, "# of Group iterations", "0", true, false},
    {20, "Boolean", "FALSE", false, false},
    {21, "id", "", false, false},
    {22, "Verbose", "FALSE", false, false},
    {23, "Delivery Mode", "", false, false},
    {24, "Dest", "", false, false},
    {25, "Priority", "", false, false},
    {26, "Sender", "", false, false},
    {27, "Type", "", false, false},
    {28, "User", "", false, false},
    {29, "Dest Server", "", false, false},
    {30, "Scope", "", false, false},
    {1, "char", "", false, false},
    {2, "binary", "", false, false},
    {3, "str", "", false, false},
    {4, "str_array", "0", true, false},
    {5, "int2", "0", true, false},
    {6, "int2_array", "0", true, false},
    {7, "int4", "0", true, false},
    {8, "int4_array", "0", true, false},
    {9, "int8", "0", true, false},
    {10, "int8_array", "0", true, false},
    {11, "real4", "0", true, true},
    {12, "real4_array", "0", true, false},
    {13, "real8", "0", true, true},
    {14, "real8_array", "0", true, false},
    {15, "real16", "0", true, true},
    {16, "real16_array", "0", true, false},
    {17, "msg", "", false, false},
    {18, "msg_array", "0", true, false},
    {20, "bool", "FALSE", false, false},
    {22, "verbose", "FALSE", false, false},
};
// 31 records by type plus 20 grammar names; an entry inserted into the first part would shift
// record_of's index.
static_assert(sizeof kFtTab / sizeof kFtTab[0] == 51);

// A type outside 0 to 30 falls back to the "<UNKNOWN>" record, so the index stays inside the
// table.
const FtRecord &record_of(int type) { return kFtTab[type >= 0 && type <= 30 ? type : 0]; }

int type_of_label(const CString &label) {
  for (const FtRecord &r : kFtTab)
    if (label == r.label) return r.type;
  // An unknown label gives type 0, which IsFieldValid refuses.
  return 0;
}

bool is_array_type(int type) {
  // The same six types have an array case in AppendRow; a type added here needs one there too.
  return type == T_IPC_FT_STR_ARRAY || type == T_IPC_FT_INT2_ARRAY || type == T_IPC_FT_INT4_ARRAY || type == T_IPC_FT_INT8_ARRAY ||
         type == T_IPC_FT_REAL4_ARRAY || type == T_IPC_FT_REAL8_ARRAY;
}

// The types the composer never offers: the names polls and their answers, and the control
// and error messages of the library.
bool never_offered(T_INT4 num) {
  static constexpr T_INT4 kNums[] = {-437, -436, -435, -434, -433, -432, -18, -19, -13, -28};
  for (T_INT4 n : kNums)
    if (n == num) return true;
  return false;
}

// A text in the plain form of a number: an optional sign, then digits with, for a real type,
// at most one decimal point; at least one digit.
bool plain_number(const char *text, bool real) {
  // For example "-1.5" passes as real but fails as integer at the point, "1e5" fails at the
  // letter, and "+" or an empty text fails for want of a digit.
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  bool digit = false, point = false;
  for (; *p != '\0'; ++p) {
    // The cast keeps bytes above 127 from becoming negative arguments, for which isdigit is
    // undefined.
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      digit = true;
    } else if (real && *p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The leading number of a text, 0 when there is none (the value a text that is not wholly a
// number stands for); clamped to the long long range.
long long leading_long(const char *text) { return std::strtoll(text, nullptr, 10); }

void box(const char *text) { AfxMessageBox(text, MB_OK); }

void types_cb(T_PTR, T_CB_DATA data, T_PTR arg) {
  // arg is the dialog itself, as registered in PollTypes, so the registration must not outlive the
  // dialog.
  static_cast<CDlgSendMessage *>(arg)->OnMsgTypes(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
}
void subscriptions_cb(T_PTR, T_CB_DATA data, T_PTR arg) {
  static_cast<CDlgSendMessage *>(arg)->OnSubscriptions(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
}

T_PTR offer_type(T_STR name, T_IPC_MT mt, T_PTR arg) {
  auto *types = static_cast<CComboBox *>(arg);
  T_INT4 num = 0;
  // A type is skipped when the hidden-name filter rejects it, when it has no number, or when it is
  // on the never-offered list. The exact search below keeps a repeated answer from adding the name
  // twice.
  if (!TipcMonIgnoreHiddenSf(name) || !TipcMtGetNum(mt, &num) || never_offered(num)) return nullptr;
  if (types->FindStringExact(-1, name) == CB_ERR) types->AddString(name);
  return nullptr;
}

}  // namespace

namespace zebmon {
const char *FieldLabel(int type) { return record_of(type).label; }
}  // namespace zebmon

BEGIN_MESSAGE_MAP(CDlgSendMessage, CDialog)
  ON_NOTIFY(LVN_ENDLABELEDIT, kList, OnEndLabelEdit)
  ON_NOTIFY(NM_DBLCLK, kList, OnListDblClk)
  ON_NOTIFY(LVN_KEYDOWN, kList, OnListKeyDown)
  ON_NOTIFY(LVN_ITEMCHANGING, kList, OnItemChanging)
  ON_NOTIFY(LVN_ITEMCHANGED, kList, OnItemChanged)
  ON_CBN_SELENDOK(kTypes, OnTypeSelEnd)
  ON_CBN_SELCHANGE(kSubjects, OnSubjectSelChange)
  ON_CBN_SELCHANGE(kDelivery, OnDeliverySelChange)
  ON_EN_CHANGE(kPriority, OnPriorityChange)
  ON_BN_CLICKED(kEditArray, OnEditArray)
  ON_MESSAGE(WM_QSM_DISCONNECT, OnDisconnect)
END_MESSAGE_MAP()

CDlgSendMessage::CDlgSendMessage(CQsmonDoc *doc, const CString &client) : CDialog(kTemplate, nullptr), m_client(client), m_doc(doc) {}

CDlgSendMessage::~CDlgSendMessage() = default;

BOOL CDlgSendMessage::Create() { return CDialog::Create(kTemplate, nullptr); }

CListCtrl *CDlgSendMessage::List() const { return dynamic_cast<CListCtrl *>(GetDlgItem(kList)); }

BOOL CDlgSendMessage::OnInitDialog() {
  CDialog::OnInitDialog();
  if (CListCtrl *list = List()) {
    list->InsertColumn(0, "Value", LVCFMT_LEFT, 125);
    list->InsertColumn(1, "Type", LVCFMT_LEFT, 197);
  }
  if (auto *delivery = dynamic_cast<CComboBox *>(GetDlgItem(kDelivery))) {
    for (const char *d : {"Best Effort", "Some", "All"}) delivery->AddString(d);
    delivery->SetCurSel(0);
  }
  // Selecting an entry from code sends no selection-change notice, so the member is set by hand to
  // match the combo box.
  m_delivery = "Best Effort";
  for (RowArray &a : m_arrays) a.stored = false;
  m_subject.Empty();
  m_hasSubject = FALSE;
  // The polls come last because their answers may be handled during the dispatch and need the
  // columns and cleared state from above.
  PollTypes();
  PollSubscriptions();
  return TRUE;
}

void CDlgSendMessage::PollTypes() {
  // The callback is registered before the poll is sent, so an answer handled in the dispatch below
  // finds its receiver.
  m_cbList.Add(T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT, types_cb, this);
  TipcMonClientMsgTypePoll(const_cast<T_STR>(static_cast<const char *>(m_client)), const_cast<T_STR>("@"));
  zebmon::FlushAndDispatch();
}

void CDlgSendMessage::PollSubscriptions() {
  m_cbList.Add(T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT, subscriptions_cb, this);
  TipcMonClientSubscribePoll(const_cast<T_STR>(static_cast<const char *>(m_client)));
  zebmon::FlushAndDispatch();
}

void CDlgSendMessage::OnMsgTypes(T_IPC_MSG msg) {
  if (zebmon::LearnClientMsgTypes(msg, m_client, kTypesWho) != zebmon::TypeAnswer::kRead) return;
  auto *types = dynamic_cast<CComboBox *>(GetDlgItem(kTypes));
  if (types == nullptr) return;
  T_ERR_STATE saved;
  // The traversal and lookups may set the library's error number; saving and restoring it hides
  // that from the code that was running when the callback came in.
  TutErrNumSave(&saved);
  TipcMtTraverse(offer_type, types);
  TutErrNumRestore(&saved);
  // Each answer that is read selects the first type again and rebuilds the rows, so values already
  // typed are dropped.
  types->SetCurSel(0);
  LayoutRows();
}

void CDlgSendMessage::OnSubscriptions(T_IPC_MSG msg) {
  // One group per client: its name and the subjects it subscribes to.  Only this dialog's
  // client counts (any client's, for "@").
  T_INT4 fields = 0;
  if (TipcMsgGetNumFields(msg, &fields) && fields > 0) TipcMsgSetCurrent(msg, 0);
  CStringArray subjects;
  bool any = false;
  // Each group takes two fields. With 5 fields the loop reads at 0 and 2 and stops at 4, because 4
  // + 2 exceeds 5, leaving the unpaired field unread.
  for (T_INT4 read = 0; read + 2 <= fields; read += 2) {
    T_STR name = nullptr;
    T_STR *array = nullptr;
    T_INT4 n = 0;
    if (!TipcMsgNextStr(msg, &name) || !TipcMsgNextStrArray(msg, &array, &n)) {
      zebmon::CannotParse(kSubsWho, msg);
      // Subjects gathered so far are in a local array, so a parse failure leaves the previous list
      // untouched.
      return;
    }
    if (m_client != "@" && m_client != name) continue;
    any = true;
    for (T_INT4 i = 0; i < n; ++i) subjects.Add(array[i]);
  }
  if (!any) return;
  m_subjects = subjects;
  auto *box_subjects = dynamic_cast<CComboBox *>(GetDlgItem(kSubjects));
  if (box_subjects == nullptr) return;
  // The combo box only gains entries here: subjects from an earlier answer remain, and ones
  // already present are not doubled.
  for (int i = 0; i < m_subjects.GetSize(); ++i)
    if (box_subjects->FindStringExact(-1, m_subjects.GetAt(i)) == CB_ERR) box_subjects->AddString(m_subjects.GetAt(i));
  if (box_subjects->GetCount() == 0) return;
  box_subjects->SetCurSel(0);
  // Called directly since SetCurSel sends no notice; without it m_hasSubject would stay false and
  // OnOK would refuse to send.
  OnSubjectSelChange();
}

void CDlgSendMessage::LayoutRows() {
  CListCtrl *list = List();
  auto *types = dynamic_cast<CComboBox *>(GetDlgItem(kTypes));
  if (list == nullptr || types == nullptr) return;
  // Rows, grammar and group count are reset together before the early returns, so a failed lookup
  // leaves an empty list rather than rows tied to an old grammar.
  list->DeleteAllItems();
  m_grammar.clear();
  m_groupIter = 0;
  const int sel = types->GetCurSel();
  if (sel < 0) return;
  CString name;
  types->GetLBText(sel, name);
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  T_IPC_MT mt = TipcMtLookup(name);
  TutErrNumRestore(&saved);
  m_grammar = zebmon::GrammarOf(mt);
  if (m_grammar.empty()) return;
  // The type's priority: what a new message of the type gets.
  T_INT2 priority = 0;
  // The probe message exists just to read its default priority and is never sent. If it cannot be
  // created, 0 is shown.
  if (T_IPC_MSG probe = TipcMsgCreate(mt)) {
    TipcMsgGetPriority(probe, &priority);
    TipcMsgDestroy(probe);
  }
  SetDlgItemText(kPriority, std::to_string(priority).c_str());
  for (size_t i = 0; i < m_grammar.size(); ++i) {
    const FtRecord &r = record_of(m_grammar[i].type);
    const int row = list->InsertItem(static_cast<int>(i), r.dflt);
    list->SetItemText(row, 1, r.label);
    // Item data is the grammar index plus one, which leaves 0 free to mark the rows ExpandGroup
    // adds.
    list->SetItemData(row, static_cast<LPARAM>(i + 1));
  }
}

int CDlgSendMessage::RowType(int row) const {
  CListCtrl *list = List();
  if (list == nullptr) return 0;
  // Data 3 means grammar entry 2. Data 0 marks a group member row, whose type can be found only
  // through its label.
  const LPARAM data = list->GetItemData(row);
  if (data > 0 && static_cast<size_t>(data) <= m_grammar.size()) return m_grammar[static_cast<size_t>(data) - 1].type;
  return type_of_label(list->GetItemText(row, 1));
}

void CDlgSendMessage::TakeSubject(const CString &text) {
  if (text.GetLength() > kMaxSubject) {
    // A refused subject leaves the earlier one in force, along with m_hasSubject.
    box("A subject can have at most 199 characters.");
    return;
  }
  m_subject = text;
  m_hasSubject = TRUE;
}

void CDlgSendMessage::OnSubjectSelChange() {
  auto *b = dynamic_cast<CComboBox *>(GetDlgItem(kSubjects));
  if (b == nullptr || b->GetCurSel() < 0) return;
  CString text;
  b->GetLBText(b->GetCurSel(), text);
  TakeSubject(text);
}

void CDlgSendMessage::OnDeliverySelChange() {
  auto *b = dynamic_cast<CComboBox *>(GetDlgItem(kDelivery));
  if (b == nullptr || b->GetCurSel() < 0) return;
  b->GetLBText(b->GetCurSel(), m_delivery);
}

void CDlgSendMessage::OnTypeSelEnd() { LayoutRows(); }

void CDlgSendMessage::OnPriorityChange() {
  auto *e = dynamic_cast<CEdit *>(GetDlgItem(kPriority));
  if (e == nullptr) return;
  CString text;
  e->GetWindowText(text);
  // An empty box is a moment in retyping, so it raises no message and keeps the last value.
  if (text.IsEmpty()) return;
  const long long v = leading_long(text);
  // The text is parsed as long long so that 40000 is seen as out of range instead of wrapping in
  // the narrowing. It is replaced by a selected "0", which the next key overwrites.
  if (v < SHRT_MIN || v > SHRT_MAX) {
    box("Priority must be in range of Int2");
    m_priority = 0;
    e->SetWindowText("0");
    e->SetSel(0, -1);
    return;
  }
  m_priority = static_cast<int>(v);
}

// Returns whether the text may be stored in a row of this type, telling the operator the reason in
// most cases. RangeMessage yields the text to show, or null when the value fits. Counts are
// checked against the range of an integer and not of the element type, so a real8 array's count
// goes through the int4 check.
BOOL CDlgSendMessage::IsFieldValid(const CString &text, int type) {
  const char *range = nullptr;
  switch (type) {
    case 0:
      box("Field type is invalid.");
      return FALSE;
    case T_IPC_FT_CHAR:
      if (text.GetLength() <= 2) return TRUE;
      box("Only a character value may be entered.");
      return FALSE;
    // An array's count is held to the int4 range.
    case T_IPC_FT_STR_ARRAY: case T_IPC_FT_INT2_ARRAY: case T_IPC_FT_INT4: case T_IPC_FT_INT4_ARRAY:
    case T_IPC_FT_INT8_ARRAY: case T_IPC_FT_REAL4_ARRAY: case T_IPC_FT_REAL8_ARRAY:
      range = zebmon::RangeMessage(T_IPC_FT_INT4, text, true);
      break;
    case T_IPC_FT_INT2: case T_IPC_FT_GROUP:
      range = zebmon::RangeMessage(T_IPC_FT_INT2, text, true);
      break;
    // An id is a name: only a leading number is held to the int2 range.
    case T_IPC_FT_ID:
      range = zebmon::RangeMessage(T_IPC_FT_INT2, text, false);
      break;
    case T_IPC_FT_INT8: case T_IPC_FT_REAL4: case T_IPC_FT_REAL8:
      range = zebmon::RangeMessage(type, text, true);
      break;
    case T_IPC_FT_BOOL: case T_IPC_FT_VERBOSE:
      // The match is exact and in capitals, and a refusal shows no message box.
      return text == "TRUE" || text == "FALSE";
    default:
      return TRUE;
  }
  if (range == nullptr) return TRUE;
  box(range);
  return FALSE;
}

void CDlgSendMessage::OnListKeyDown(NMHDR *hdr, LRESULT *result) {
  *result = 0;
  auto *kd = reinterpret_cast<NMLVKEYDOWN *>(hdr);
  CListCtrl *list = List();
  if (list == nullptr) return;
  BYTE state[256] = {};
  GetKeyboardState(state);
  WORD ch = 0;
  // ToAscii applies the shift and caps state and returns 1 for exactly one character. The upper
  // bound is tested before isprint, which keeps its argument in range; keys such as arrows and
  // Enter start no edit.
  if (ToAscii(kd->wVKey, 0, state, &ch, 0) != 1 || ch > 0x7E || !std::isprint(ch)) return;
  int row = list->GetNextItem(-1, LVNI_FOCUSED);
  if (row < 0) row = list->GetNextItem(-1, LVNI_SELECTED);
  if (row < 0) return;
  if (CEdit *e = list->EditLabel(row)) {
    e->SetWindowText(CString(static_cast<char>(ch), 1));
    // The caret goes behind the typed character so that further typing continues the text instead
    // of replacing it.
    e->SetSel(1, 1);
  }
  *result = 1;
}

void CDlgSendMessage::OnListDblClk(NMHDR *, LRESULT *result) {
  *result = 0;
  CListCtrl *list = List();
  if (list == nullptr) return;
  int row = list->GetNextItem(-1, LVNI_FOCUSED);
  if (row < 0) row = list->GetNextItem(-1, LVNI_SELECTED);
  if (row < 0) return;
  const int type = RowType(row);
  if (type != T_IPC_FT_BOOL && type != T_IPC_FT_VERBOSE) return;
  // Any text other than "FALSE" turns into "FALSE".
  const CString flipped = list->GetItemText(row, 0) == "FALSE" ? "TRUE" : "FALSE";
  if (CEdit *e = list->EditLabel(row)) e->SetWindowText(flipped);
  // Moving the focus away ends the label edit, so the flipped value goes through OnEndLabelEdit
  // and its checks like a typed one.
  if (CWnd *send = GetDlgItem(IDOK)) send->SetFocus();
}

void CDlgSendMessage::OnEndLabelEdit(NMHDR *hdr, LRESULT *result) {
  auto *di = reinterpret_cast<LV_DISPINFO *>(hdr);
  // The text is null when the operator cancelled the edit; the row then keeps its value.
  if (di->item.pszText != nullptr && List() != nullptr) {
    // The flag is up just around this SetItemText, so OnItemChanging checks the operator's input
    // and ignores the texts that LayoutRows and ExpandGroup write. The new text is kept in
    // m_editText because the change notice does not carry it.
    m_editing = true;
    m_editText = di->item.pszText;
    List()->SetItemText(di->item.iItem, 0, di->item.pszText);
    m_editing = false;
  }
  *result = 0;  // the list keeps what the item-changing check let through
}

void CDlgSendMessage::OnItemChanging(NMHDR *hdr, LRESULT *result) {
  auto *nm = reinterpret_cast<NMLISTVIEW *>(hdr);
  *result = 0;
  // Selection and focus changes also arrive here and pass unchecked. For a text change, setting
  // the result to 1 makes the list refuse it and keep the old value.
  if (!(nm->uChanged & LVIF_TEXT) || !m_editing) return;
  const int type = RowType(nm->iItem);
  const FtRecord &r = record_of(type);
  const char *text = m_editText;
  if (r.numeric && !plain_number(text, r.real)) {
    box(r.real || type == T_IPC_FT_REAL8 ? "Field requires a floating point value." : "Field requires an integer value");
    *result = 1;
    return;
  }
  // This must precede the limits below: it holds a group's count to the int2 range, which keeps
  // the row arithmetic small.
  if (!IsFieldValid(m_editText, type)) {
    *result = 1;
    return;
  }
  // What the rows can hold: array storage for 100 elements, and 100 rows in all.
  if (is_array_type(type) && leading_long(text) > kMaxElements) {
    box("An array can have at most 100 elements.");
    *result = 1;
    return;
  }
  if (type == T_IPC_FT_GROUP) {
    const LPARAM data = List()->GetItemData(nm->iItem);
    const size_t members = data > 0 && static_cast<size_t>(data) <= m_grammar.size() ? m_grammar[static_cast<size_t>(data) - 1].members.size() : 0;
    const long long iterations = std::max(0LL, leading_long(text));
    // The present group rows are taken off and the new ones added. With 11 rows, 3 iterations and
    // 2 members, entering 4 gives 11 - 6 + 8 = 13, which is allowed; entering 50 gives 11 - 6 +
    // 100 = 105, which is refused.
    const long long rows = List()->GetItemCount() - static_cast<long long>(m_groupIter) * static_cast<long long>(members) +
                           iterations * static_cast<long long>(members);
    if (rows > kMaxRows) {
      box("A message can have at most 100 rows.");
      *result = 1;
    }
  }
}

void CDlgSendMessage::OnItemChanged(NMHDR *hdr, LRESULT *result) {
  auto *nm = reinterpret_cast<NMLISTVIEW *>(hdr);
  *result = 0;
  if (!(nm->uChanged & LVIF_TEXT) || RowType(nm->iItem) != T_IPC_FT_GROUP) return;
  // By now the new count has been stored, so the rows are rebuilt from the list's own text.
  ExpandGroup(nm->iItem, static_cast<int>(leading_long(List()->GetItemText(nm->iItem, 0))));
}

// Replaces the rows under a group row with the given number of copies of its members. m_groupIter
// still holds the old count when the deletion starts and must be updated after it. With the group
// at row 4, 2 members and a change from 3 to 4, rows 5 to 10 go and 8 new ones fill rows 5 to 12.
// The single counter serves one group per grammar.
void CDlgSendMessage::ExpandGroup(int group_row, int iterations) {
  CListCtrl *list = List();
  const LPARAM data = list->GetItemData(group_row);
  if (data <= 0 || static_cast<size_t>(data) > m_grammar.size()) return;
  const std::vector<T_IPC_FT> &members = m_grammar[static_cast<size_t>(data) - 1].members;
  const int per = static_cast<int>(members.size());
  // Each deletion moves the next row up, so the same index is deleted every time.
  for (int i = 0; i < m_groupIter * per && group_row + 1 < list->GetItemCount(); ++i) list->DeleteItem(group_row + 1);
  m_groupIter = iterations > 0 ? iterations : 0;
  int at = group_row + 1;
  for (int it = 0; it < m_groupIter; ++it) {
    for (T_IPC_FT ft : members) {
      T_STR name = nullptr;
      TipcFtToStr(ft, &name);
      const int row = list->InsertItem(at++, record_of(ft).dflt);
      // The library's type name is the label here, and type_of_label must find it in the second
      // part of kFtTab.
      list->SetItemText(row, 1, name != nullptr ? name : "");
      list->SetItemData(row, 0);
    }
  }
}

std::vector<CString> CDlgSendMessage::StoredElements(int row) const {
  // An empty result covers a row out of range as well as one with nothing stored; AppendRow treats
  // both alike.
  if (row < 0 || row >= kMaxRows || !m_arrays[static_cast<size_t>(row)].stored) return {};
  return m_arrays[static_cast<size_t>(row)].elements;
}

void CDlgSendMessage::StoreElements(int row, const std::vector<CString> &elements) {
  if (row < 0 || row >= kMaxRows) return;
  RowArray &a = m_arrays[static_cast<size_t>(row)];
  // Elements beyond the limit are cut off, so a stored array never holds more than kMaxElements.
  a.elements.assign(elements.begin(), elements.begin() + std::min<size_t>(elements.size(), kMaxElements));
  a.count = static_cast<int>(a.elements.size());
  a.stored = true;
}

void CDlgSendMessage::OnEditArray() {
  CListCtrl *list = List();
  if (list == nullptr) return;
  list->SetFocus();
  const int row = list->GetNextItem(-1, LVNI_SELECTED);
  if (row < 0) return;
  m_arrayRow = row;
  const CString value = list->GetItemText(row, 0);
  const int type = RowType(row);
  // A count of 0 has no elements to edit, and other types have no element storage.
  if (value == "0" || !is_array_type(type)) return;
  const long long count = leading_long(value);
  if (count < 1) return;
  if (row >= kMaxRows) {
    box("A message can have at most 100 rows.");
    return;
  }
  if (count > kMaxElements) {
    box("An array can have at most 100 elements.");
    return;
  }
  RowArray &a = m_arrays[static_cast<size_t>(row)];
  // Elements entered for another count are not offered again: after a change from 3 to 5 the
  // dialog starts without them.
  if (a.stored && a.count != count) a.stored = false;
  CDlgAddArray dlg(this);
  dlg.m_required = static_cast<int>(count);
  dlg.m_type = type;
  if (a.stored) dlg.SetElements(a.elements);
  // Cancelling leaves the stored elements as they were.
  if (dlg.DoModal() != IDOK) return;
  StoreElements(row, dlg.GetElements());
  // The count asked for is recorded, not the number of elements returned, since the next opening
  // compares it with the row's value.
  a.count = static_cast<int>(count);
}

// Converts one row's text to its field type and appends it to the message. The type comes from the
// label, which works for grammar rows and group member rows alike. A group row appends nothing for
// itself and calls this method for the rows below it.
BOOL CDlgSendMessage::AppendRow(T_IPC_MSG msg, int row) {
  CListCtrl *list = List();
  const CString value = list->GetItemText(row, 0);
  const char *v = value;
  const int type = type_of_label(list->GetItemText(row, 1));
  switch (type) {
    case T_IPC_FT_CHAR: return TipcMsgAppendChar(msg, v[0]);
    // The whole text: every byte the operator typed.
    case T_IPC_FT_BINARY: return TipcMsgAppendBinary(msg, v, value.GetLength());
    case T_IPC_FT_STR: case T_IPC_FT_ID: return TipcMsgAppendStr(msg, v);
    case T_IPC_FT_INT2: return TipcMsgAppendInt2(msg, static_cast<T_INT2>(leading_long(v)));
    case T_IPC_FT_INT4: return TipcMsgAppendInt4(msg, static_cast<T_INT4>(leading_long(v)));
    case T_IPC_FT_INT8: return TipcMsgAppendInt8(msg, static_cast<T_INT8>(leading_long(v)));
    case T_IPC_FT_REAL4: return TipcMsgAppendReal4(msg, static_cast<T_REAL4>(std::strtod(v, nullptr)));
    case T_IPC_FT_REAL8: return TipcMsgAppendReal8(msg, std::strtod(v, nullptr));
    // Booleans travel as int4: "FALSE" becomes 0 and any other text 1.
    case T_IPC_FT_BOOL: case T_IPC_FT_VERBOSE: return TipcMsgAppendInt4(msg, value == "FALSE" ? 0 : 1);
    case T_IPC_FT_STR_ARRAY: case T_IPC_FT_INT2_ARRAY: case T_IPC_FT_INT4_ARRAY:
    case T_IPC_FT_INT8_ARRAY: case T_IPC_FT_REAL4_ARRAY: case T_IPC_FT_REAL8_ARRAY: {
      std::vector<CString> e = leading_long(v) > 0 ? StoredElements(row) : std::vector<CString>{};
      // Without stored elements the array goes out with a single filler element, 0 or "<NULL>", so
      // n is at least 1 and the conversions below never index the empty vector.
      const bool none = e.empty();
      const auto n = static_cast<T_INT4>(none ? 1 : e.size());
      auto num = [&](size_t i) { return none ? 0.0 : std::strtod(e[i], nullptr); };
      auto whole = [&](size_t i) { return none ? 0LL : leading_long(e[i]); };
      // Each element converted to the array's type.
      auto as = [&](auto zero, auto convert) {
        std::vector<decltype(zero)> a;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) a.push_back(static_cast<decltype(zero)>(convert(i)));
        return a;
      };
      switch (type) {
        case T_IPC_FT_STR_ARRAY: {
          auto text = [&](size_t i) { return const_cast<T_STR>(none ? "<NULL>" : static_cast<const char *>(e[i])); };
          // The temporary vector lives until the append call has returned, and the strings it
          // points to belong to e, which lasts to the end of this block.
          return TipcMsgAppendStrArray(msg, as(T_STR{}, text).data(), n);
        }
        case T_IPC_FT_INT2_ARRAY: return TipcMsgAppendInt2Array(msg, as(T_INT2{}, whole).data(), n);
        // Int4 elements are read as floating point and cut toward zero, so "2.9" gives 2 and "1e3"
        // gives 1000. The int2 and int8 cases read just the leading digits, so "1e3" gives 1
        // there; this also spares large int8 values the rounding of a double.
        case T_IPC_FT_INT4_ARRAY: return TipcMsgAppendInt4Array(msg, as(T_INT4{}, [&](size_t i) { return std::trunc(num(i)); }).data(), n);
        case T_IPC_FT_INT8_ARRAY: return TipcMsgAppendInt8Array(msg, as(T_INT8{}, whole).data(), n);
        case T_IPC_FT_REAL4_ARRAY: return TipcMsgAppendReal4Array(msg, as(T_REAL4{}, num).data(), n);
        default: return TipcMsgAppendReal8Array(msg, as(T_REAL8{}, num).data(), n);
      }
    }
    case T_IPC_FT_GROUP: {
      // A group ends the grammar: its rows are every row below it.
      BOOL ok = TRUE;
      for (int r = row + 1; r < list->GetItemCount(); ++r)
        if (!AppendRow(msg, r)) ok = FALSE;
      return ok;
    }
    default:
      return TRUE;
  }
}

BOOL CDlgSendMessage::AddUserDataToMessage(T_IPC_MSG msg) {
  CListCtrl *list = List();
  if (list == nullptr) return FALSE;
  BOOL ok = TRUE;
  for (size_t i = 0; i < m_grammar.size() && static_cast<int>(i) < list->GetItemCount(); ++i) {
    if (!AppendRow(msg, static_cast<int>(i))) ok = FALSE;
    // The group row has already appended everything below it; going on could append those rows a
    // second time.
    if (type_of_label(list->GetItemText(static_cast<int>(i), 1)) == T_IPC_FT_GROUP) break;
  }
  return ok;
}

// Runs every check that needs no message first, so those exits have nothing to free. Once the
// message exists, a failure on the way to sending destroys it before returning. The dialog stays
// open after a successful send, so the same values can be sent again.
void CDlgSendMessage::OnOK() {
  if (!m_hasSubject) {
    box("You Must Select a Subject.");
    return;
  }
  auto *types = dynamic_cast<CComboBox *>(GetDlgItem(kTypes));
  CListCtrl *list = List();
  if (types == nullptr || list == nullptr || types->GetCurSel() < 0) {
    box("You must select a message type.");
    return;
  }
  CString name;
  types->GetLBText(types->GetCurSel(), name);
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  T_IPC_MT mt = TipcMtLookup(name);
  TutErrNumRestore(&saved);
  if (mt == nullptr) {
    box("Invalid Messgage Type");
    return;
  }
  if (zebmon::GrammarOf(mt).empty()) {
    box("Message Grammar is Bad.");
    return;
  }
  for (size_t i = 0; i < m_grammar.size() && static_cast<int>(i) < list->GetItemCount(); ++i) {
    const CString label = list->GetItemText(static_cast<int>(i), 1);
    // An empty string is a legal value for these two labels; the other grammar rows need some
    // text.
    if (list->GetItemText(static_cast<int>(i), 0).IsEmpty() && label != "String" && label != "id") {
      box("All field items must contain values.");
      return;
    }
  }
  T_IPC_MSG msg = TipcMsgCreate(mt);
  if (msg == nullptr) {
    box("Could not create message.");
    return;
  }
  const T_IPC_DELIVERY_MODE mode = m_delivery == "All" ? T_IPC_DELIVERY_ALL : m_delivery == "Some" ? T_IPC_DELIVERY_SOME : T_IPC_DELIVERY_BEST_EFFORT;
  if (!TipcMsgSetDeliveryMode(msg, mode)) {
    box("Could not set Delivery Mode.");
    TipcMsgDestroy(msg);
    return;
  }
  // The priority is taken from the box itself, and an empty box counts as 0. Keeping 9 characters
  // bounds the number before it is narrowed to int2.
  CString priority;
  if (CWnd *e = GetDlgItem(kPriority)) e->GetWindowText(priority);
  priority = priority.Left(9);
  if (!TipcMsgSetDest(msg, m_subject) ||
      !TipcMsgSetPriority(msg, static_cast<T_INT2>(priority.IsEmpty() ? 0 : leading_long(priority)))) {
    TipcMsgDestroy(msg);
    return;
  }
  AddUserDataToMessage(msg);
  if (!TipcSrvMsgSend(msg, T_TRUE)) {
    box("Could not send message.");
    TipcMsgDestroy(msg);
    return;
  }
  // Pushes the message out of the connection's buffer before this side frees its copy.
  zebmon::FlushAndDispatch();
  if (!TipcMsgDestroy(msg)) {
    box("Could not destroy message.");
    return;
  }
  box("Message has been sent");
}

LRESULT CDlgSendMessage::OnDisconnect(WPARAM, LPARAM lp) {
  // Once the connection is gone entirely the registrations have no further use; with any other
  // status they are kept.
  if (lp == T_IPC_SRV_CONN_NONE) m_cbList.RemoveAll();
  return 0;
}

// The base class would call EndDialog, which merely hides a modeless dialog and would leave it
// alive on the document's list.
void CDlgSendMessage::OnCancel() { DestroyWindow(); }

void CDlgSendMessage::PostNcDestroy() {
  if (m_doc != nullptr) m_doc->DeleteDlg(this);
  // The window is gone and the document no longer lists the dialog, so it frees itself; no member
  // may be used after this.
  delete this;
}
