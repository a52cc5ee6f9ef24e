// The object list and the file dialog.
#include <QFileDialog>

#include <sys/stat.h>

#include "zwin_internal.h"

// ---- the object list ----

POSITION CObList::AddHead(CObject *o) {
  // The list owns its nodes but not the objects: removing an entry deletes the Node and leaves the
  // CObject alone.
  Node *n = new Node{nullptr, head_, o};
  if (head_) head_->prev = n;
  else tail_ = n;
  head_ = n;
  ++count_;
  // A POSITION is the node's address, so it stays valid while other entries come and go and dies
  // with its own node.
  return reinterpret_cast<POSITION>(n);
}

POSITION CObList::AddTail(CObject *o) {
  Node *n = new Node{tail_, nullptr, o};
  if (tail_) tail_->next = n;
  else head_ = n;
  tail_ = n;
  ++count_;
  return reinterpret_cast<POSITION>(n);
}

POSITION CObList::Find(CObject *o, POSITION after) const {
  // The search starts behind the given position, so passing the last result back finds the next
  // entry holding the same pointer.
  for (Node *n = after ? reinterpret_cast<Node *>(after)->next : head_; n; n = n->next)
    if (n->data == o) return reinterpret_cast<POSITION>(n);
  return nullptr;
}

void CObList::RemoveAt(POSITION pos) {
  Node *n = reinterpret_cast<Node *>(pos);
  if (!n) return;
  (n->prev ? n->prev->next : head_) = n->next;
  (n->next ? n->next->prev : tail_) = n->prev;
  delete n;
  --count_;
}

CObject *CObList::GetNext(POSITION &pos) const {
  Node *n = reinterpret_cast<Node *>(pos);
  // The position moves on before the data is returned and becomes null after the last entry. It
  // must not be null on entry.
  pos = reinterpret_cast<POSITION>(n->next);
  return n->data;
}

CObject *CObList::GetAt(POSITION pos) const { return reinterpret_cast<Node *>(pos)->data; }
CObject *CObList::GetHead() const { return head_ ? head_->data : nullptr; }

void CObList::RemoveAll() {
  while (head_) {
    Node *n = head_;
    head_ = n->next;
    delete n;
  }
  tail_ = nullptr;
  count_ = 0;
}

// ---- the file dialog ----

CFileDialog::CFileDialog(BOOL open, LPCTSTR default_ext, LPCTSTR file_name, DWORD flags, LPCTSTR filter, CWnd *parent)
    : open_(open != 0), ext_(default_ext), name_(file_name), filter_(filter), flags_(flags), parent_(parent) {}

std::string CFileDialog::QtFilter() const {
  std::string f = filter_.str(), out;
  size_t at = 0;
  // Turns pairs of description and patterns into Qt's form. "Text (*.txt;*.log)|*.txt;*.log||"
  // gives "Text (*.txt *.log)"; the next round finds a bar at its very start and stops.
  while (at < f.size()) {
    size_t bar = f.find('|', at);
    if (bar == std::string::npos || bar == at) break;
    size_t bar2 = f.find('|', bar + 1);
    std::string desc = f.substr(at, bar - at);
    std::string pat = f.substr(bar + 1, bar2 == std::string::npos ? std::string::npos : bar2 - bar - 1);
    for (char &c : pat)
      if (c == ';') c = ' ';
    if (!out.empty()) out += ";;";
    // Qt takes the patterns from the parentheses of the description.
    out += desc.find('(') == std::string::npos ? desc + " (" + pat + ")" : desc.substr(0, desc.find('(')) + "(" + pat + ")";
    if (bar2 == std::string::npos) break;
    at = bar2 + 1;
  }
  return out;
}

CString CFileDialog::GetFileName() const {
  std::string p = path_.str();
  size_t slash = p.rfind('/');
  return CString(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::string ZwinFileDialogFiltered(bool open, const std::string &title, const std::string &name, const std::string &filter, CWnd *owner);

int CFileDialog::DoModal() {
  std::string p = ZwinFileDialogFiltered(open_, open_ ? "Open" : "Save As", name_.str(), QtFilter(), parent_ ? parent_ : AfxGetMainWnd());
  // An empty path means the user cancelled; path_ keeps its earlier value, as it does when
  // replacing is refused below.
  if (p.empty()) return IDCANCEL;
  // A name without an extension gets the default one.
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // Only the last path part is searched for a dot, so "/a.b/report" with the default "txt" becomes
  // "/a.b/report.txt". This comes before the stat, so the prompt is about the name really
  // returned.
  if (!ext_.IsEmpty() && base.find('.') == std::string::npos) p += "." + ext_.str();
  struct stat st {};
  if (!open_ && (flags_ & OFN_OVERWRITEPROMPT) && stat(p.c_str(), &st) == 0) {
    std::string q = p + " already exists.\nDo you want to replace it?";
    if (AfxMessageBox(q.c_str(), MB_YESNO | MB_ICONEXCLAMATION) != IDYES) return IDCANCEL;
  }
  path_ = p;
  return IDOK;
}
