/*
 * Formats each output text once and copies its lines into the list boxes on a linked list of
 * registrations. Each registration has its own line count, which decides when the oldest line is
 * dropped. The list is global and has no lock.
 */
#include "clntinfo.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kLineLimit = 500;

struct Registration {
  Registration *next;
  HWND list;
  int count;
};
Registration *g_hwnd_list = nullptr;

Registration *find(HWND list) {
  for (Registration *r = g_hwnd_list; r != nullptr; r = r->next)
    if (r->list == list) return r;
  return nullptr;
}

// The text formatted whole, however long it is.
std::string format_all(const char *format, va_list args) {
  // The first pass works on a copy of args, because formatting uses the arguments up and a second
  // pass may need them. A length of 1023 still fits with its terminator; 1024 takes the second
  // pass.
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One extra byte for the terminator, cut off again below.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

int QsmOutput(const char *format, va_list args) {
  const std::string text = format_all(format, args);
  for (Registration *r = g_hwnd_list; r != nullptr; r = r->next) {
    // A registration can outlast its window; it is then skipped, not removed.
    if (!IsWindow(r->list)) continue;
    auto *box = dynamic_cast<CListBox *>(CWnd::FromHandle(r->list));
    if (box == nullptr) continue;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      const size_t end = nl == std::string::npos ? text.size() : nl;
      // Empty lines are dropped: "a\n\nb" adds "a" and "b".
      if (end > start) {
        // Tested before adding, so at a count of 501 the first line goes and the count returns to
        // 501.
        if (r->count > kLineLimit) {
          box->DeleteString(0);
          --r->count;
        }
        box->AddString(text.substr(start, end - start).c_str());
        ++r->count;
      }
      start = end + 1;
    }
  }
  // The length of the formatted text, whether or not a list box took it.
  return static_cast<int>(text.size());
}

void QsmAddOutputHwnd(HWND list) { g_hwnd_list = new Registration{g_hwnd_list, list, 0}; }

void QsmRemoveOutputHwnd(HWND list) {
  // p points to the link that leads to the entry, so the head needs no special case.
  for (Registration **p = &g_hwnd_list; *p != nullptr; p = &(*p)->next) {
    if ((*p)->list != list) continue;
    Registration *gone = *p;
    *p = gone->next;
    delete gone;
    return;
  }
}

int QsmGetOutputHwndMsgCnt(HWND list) {
  Registration *r = find(list);
  return r != nullptr ? r->count : 0;
}

void QsmSetOutputHwndMsgCnt(HWND list, int count) {
  // Only the number changes, not the box. Trimming relies on it, so it should agree with the lines
  // the box holds.
  if (Registration *r = find(list)) r->count = count;
}

void QsmRemoveAllOutputHwnd() {
  while (g_hwnd_list != nullptr) {
    Registration *gone = g_hwnd_list;
    g_hwnd_list = gone->next;
    delete gone;
  }
}
