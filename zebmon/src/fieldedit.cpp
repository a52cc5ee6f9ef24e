/*
 * Two dialogs for entering message field values, and the range check for numeric types.
 * CQsmEditField edits one value, as text or as a choice of message type. CDlgAddArray collects
 * elements until m_required are entered; its list box and m_elements run in parallel, and m_picked
 * is an index into both, or -1 when new text is to be appended. RangeMessage judges numeric
 * elements loosely while they are typed and strictly when they are added.
 */
#include "fieldedit.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

constexpr UINT kFieldTemplate = 183, kArrayTemplate = 186;
constexpr int kTypeName = 1079, kTypeBox = 1076, kValueEdit = 1080, kMsgTypeBox = 1077;
constexpr int kElement = 1087, kAdd = 1088, kClear = 1093, kContents = 1086, kFinish = 1089;

T_PTR add_visible_type(T_STR name, T_IPC_MT, T_PTR arg) {
  // Only names the filter accepts reach the combo box, which arrives through arg.
  if (TipcMonIgnoreHiddenSf(name)) static_cast<CComboBox *>(arg)->AddString(name);
  return nullptr;
}

}  // namespace

namespace zebmon {

// Returns null for an acceptable text, otherwise the message to show. With whole set, the entire
// text must be a number, so "12x" and "" are refused; without it only the leading number counts,
// so "12x" passes as 12 and "-" as 0.
const char *RangeMessage(int type, const char *text, bool whole) {
  char *end = nullptr;
  // The conversion functions set errno on overflow but never clear it, so an old ERANGE would
  // refuse a good value.
  errno = 0;
  switch (type) {
    case T_IPC_FT_INT2:
    case T_IPC_FT_INT2_ARRAY: {
      const long long v = std::strtoll(text, &end, 10);
      return (whole && (*end != '\0' || end == text)) || errno == ERANGE || v < SHRT_MIN || v > SHRT_MAX ? "Value is not within range of Int2" : nullptr;
    }
    case T_IPC_FT_INT4:
    case T_IPC_FT_INT4_ARRAY: {
      const double v = std::strtod(text, &end);
      // The range test is negated so that NaN, for which both comparisons are false, is refused as
      // well. 2147483648 is exact in a double and fails.
      return (whole && (*end != '\0' || end == text)) || !(v >= INT32_MIN && v <= INT32_MAX) ? "Value is not within range of Int4" : nullptr;
    }
    case T_IPC_FT_INT8:
    case T_IPC_FT_INT8_ARRAY:
      std::strtoll(text, &end, 10);
      // There is no wider type to compare with: strtoll clamps on overflow, and only ERANGE tells.
      return (whole && (*end != '\0' || end == text)) || errno == ERANGE ? "Value is not within range of Int8" : nullptr;
    case T_IPC_FT_REAL4:
    case T_IPC_FT_REAL4_ARRAY: {
      const double v = std::strtod(text, &end);
      return (whole && (*end != '\0' || end == text)) || !(v >= -FLT_MAX && v <= FLT_MAX) ? "Value is not within range of Real4" : nullptr;
    }
    case T_IPC_FT_REAL8:
    case T_IPC_FT_REAL8_ARRAY: {
      const double v = std::strtod(text, &end);
      // Overflow such as 1e400 becomes infinity, which is refused along with a typed "inf" or
      // "nan".
      return (whole && (*end != '\0' || end == text)) || !std::isfinite(v) ? "Value is not within range of Real8" : nullptr;
    }
    default:
      // Types without a numeric range are accepted as they are.
      return nullptr;
  }
}

}  // namespace zebmon

// ---- the field editor ----

CQsmEditField::CQsmEditField(CWnd *parent, T_IPC_FT type, const CString &value)
    : CDialog(kFieldTemplate, parent), m_value(value), m_type(type) {}

BOOL CQsmEditField::OnInitDialog() {
  CDialog::OnInitDialog();
  // A known type is shown as fixed text; T_IPC_FT_INVALID offers a list of types instead.
  if (m_type != T_IPC_FT_INVALID) {
    T_STR name = nullptr;
    TipcFtToStr(m_type, &name);
    SetDlgItemText(kTypeName, name != nullptr ? name : "");
    if (CWnd *l = GetDlgItem(kTypeName)) l->ShowWindow(SW_SHOW);
  } else if (auto *types = dynamic_cast<CComboBox *>(GetDlgItem(kTypeBox))) {
    for (int ft = T_IPC_FT_CHAR; ft <= T_IPC_FT_MSG; ++ft) {
      T_STR name = nullptr;
      // The loop runs over the numeric values of the enumeration, and those without a name are
      // left out.
      if (TipcFtToStr(static_cast<T_IPC_FT>(ft), &name)) types->AddString(name);
    }
    types->ShowWindow(SW_SHOW);
  }
  if (m_type == T_IPC_FT_MSG) {
    if (auto *box = dynamic_cast<CComboBox *>(GetDlgItem(kMsgTypeBox))) {
      T_ERR_STATE saved;
      // The traversal may change the library's error state, so the caller's is put back
      // afterwards.
      TutErrNumSave(&saved);
      TipcMtTraverse(add_visible_type, box);
      TutErrNumRestore(&saved);
      // When the value matches no entry the search gives -1, which leaves the box with no
      // selection.
      box->SetCurSel(box->FindStringExact(-1, m_value));
      box->ShowWindow(SW_SHOW);
    }
  } else if (CWnd *e = GetDlgItem(kValueEdit)) {
    e->SetWindowText(m_value);
    e->ShowWindow(SW_SHOW);
  }
  return TRUE;
}

void CQsmEditField::OnOK() {
  // Reads the same control that OnInitDialog filled for this type. The text is returned as typed,
  // with no range check.
  if (CWnd *w = GetDlgItem(m_type == T_IPC_FT_MSG ? kMsgTypeBox : kValueEdit)) w->GetWindowText(m_value);
  EndDialog(IDOK);
}

// ---- the array editor ----

BEGIN_MESSAGE_MAP(CDlgAddArray, CDialog)
  ON_BN_CLICKED(kAdd, OnAddItem)
  ON_BN_CLICKED(kClear, OnClear)
  ON_BN_CLICKED(kFinish, OnFinish)
  ON_EN_CHANGE(kElement, OnValueChange)
  ON_CONTROL(LBN_DBLCLK, kContents, OnPick)
END_MESSAGE_MAP()

CDlgAddArray::CDlgAddArray(CWnd *parent) : CDialog(kArrayTemplate, parent) {}

// To be called before the dialog opens, since OnInitDialog fills the list box from m_elements.
// Elements beyond kMaxElements are dropped and long texts are cut.
void CDlgAddArray::SetElements(const std::vector<CString> &elements) {
  m_elements.clear();
  for (const CString &e : elements) {
    if (static_cast<int>(m_elements.size()) == kMaxElements) break;
    m_elements.push_back(e.Left(kElementChars));
  }
  m_entered = static_cast<int>(m_elements.size());
}

BOOL CDlgAddArray::OnInitDialog() {
  if (!CDialog::OnInitDialog()) {
    AfxMessageBox("InitDialog Failed", MB_OK);
    return FALSE;
  }
  const char *caption = "Edit Array";
  switch (m_type) {
    case T_IPC_FT_STR_ARRAY: caption = "Edit String Array"; break;
    case T_IPC_FT_INT2_ARRAY: caption = "Edit Int2 Array"; break;
    case T_IPC_FT_INT4_ARRAY: caption = "Edit Int4 Array"; break;
    case T_IPC_FT_INT8_ARRAY: caption = "Edit Int8 Array"; break;
    case T_IPC_FT_REAL4_ARRAY: caption = "Edit Real4 Array"; break;
    case T_IPC_FT_REAL8_ARRAY: caption = "Edit Real8 Array"; break;
    default: break;
  }
  SetWindowText(caption);
  if (CWnd *e = GetDlgItem(kElement)) e->SetFocus();
  if (auto *l = dynamic_cast<CListBox *>(GetDlgItem(kContents)))
    for (const CString &e : m_elements) l->AddString(e);
  m_picked = -1;
  return FALSE;  // the focus is set
}

// Shows the message box itself, so callers only have to react to false.
bool CDlgAddArray::Acceptable(const CString &text, bool whole) const {
  if (m_type == T_IPC_FT_STR_ARRAY) return true;
  if (const char *m = zebmon::RangeMessage(m_type, text, whole)) {
    AfxMessageBox(m, MB_OK);
    return false;
  }
  return true;
}

void CDlgAddArray::OnValueChange() {
  auto *e = dynamic_cast<CEdit *>(GetDlgItem(kElement));
  if (e == nullptr) return;
  CString text;
  e->GetWindowText(text);
  text = text.Left(kElementChars - 1);
  // A text being typed: only its leading number is held to the range ("-" and "1." are on
  // their way to a number).
  if (text.IsEmpty() || Acceptable(text, false)) return;
  // "0" is in range for every numeric type, so a further change notification caused by this ends
  // at the check above. Selecting it lets the next key replace it.
  e->SetWindowText("0");
  e->SetSel(0, -1);
}

void CDlgAddArray::OnAddItem() {
  auto *e = dynamic_cast<CEdit *>(GetDlgItem(kElement));
  auto *l = dynamic_cast<CListBox *>(GetDlgItem(kContents));
  if (e == nullptr || l == nullptr) return;
  CString text;
  e->GetWindowText(text);
  text = text.Left(kElementChars);
  // Deleting and inserting at the same index keeps the list box in step with m_elements. m_entered
  // stays as it is, because nothing is added.
  auto replace_picked = [&] {
    l->DeleteString(static_cast<UINT>(m_picked));
    l->InsertString(m_picked, text);
    m_elements[static_cast<size_t>(m_picked)] = text;
    m_picked = -1;
  };
  // With all required elements entered, for example 3 of 3, the edit box is locked and only a
  // picked element can still be replaced.
  if (m_entered >= m_required) {
    e->SetWindowText("");
    e->SetReadOnly(TRUE);
    if (m_picked >= 0 && m_picked < static_cast<int>(m_elements.size()) && !text.IsEmpty() && Acceptable(text, true)) replace_picked();
    return;
  }
  // The text was read above, so the box can be cleared at once; a refused text is not put back.
  e->SetWindowText("");
  e->SetFocus();
  if (text.IsEmpty() || !Acceptable(text, true)) return;
  if (m_picked >= 0 && m_picked < static_cast<int>(m_elements.size())) {
    replace_picked();
    return;
  }
  if (static_cast<int>(m_elements.size()) >= kMaxElements) {
    AfxMessageBox("An array can have at most 100 elements.", MB_OK);
    return;
  }
  l->AddString(text);
  m_elements.push_back(text);
  ++m_entered;
}

void CDlgAddArray::OnPick() {
  auto *e = dynamic_cast<CEdit *>(GetDlgItem(kElement));
  auto *l = dynamic_cast<CListBox *>(GetDlgItem(kContents));
  if (e == nullptr || l == nullptr || l->GetCurSel() < 0) return;
  m_picked = l->GetCurSel();
  CString text;
  l->GetText(m_picked, text);
  // The box may have been locked when the array became full; picking an element opens it for the
  // replacement.
  e->SetReadOnly(FALSE);
  e->SetWindowText(text);
  e->SetSel(0, -1);
  e->SetFocus();
}

void CDlgAddArray::OnClear() {
  if (auto *l = dynamic_cast<CListBox *>(GetDlgItem(kContents))) l->ResetContent();
  if (auto *e = dynamic_cast<CEdit *>(GetDlgItem(kElement))) {
    e->SetWindowText("");
    e->SetReadOnly(FALSE);
  }
  // All three go together: a picked index left behind would point into an array that is now empty.
  m_elements.clear();
  m_entered = 0;
  m_picked = -1;
}

void CDlgAddArray::OnFinish() {
  // The dialog stays open until enough elements are there; the caller's result is m_elements.
  if (m_entered < m_required) {
    AfxMessageBox("You must Fill the Array", MB_OK);
    return;
  }
  EndDialog(IDOK);
}

// Enter triggers OnOK, so it adds the typed element instead of closing the dialog; OnFinish is
// what closes it with IDOK.
void CDlgAddArray::OnOK() { OnAddItem(); }
