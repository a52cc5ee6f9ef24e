// The system log (template 130): a modeless dialog made hidden, holding everything the process
// prints; it can be cleared and saved to a file.
#pragma once

#include "zwin.h"

// A control's placement and its distances to the right and bottom edges of the client area.
struct CtlPlacement {
  CRect rect;
  LONG right_gap = 0, bottom_gap = 0;
  bool known = false;
  void Take(CWnd *dlg, int id);
  // The list grows with the dialog; a button keeps its size and moves along the right edge.
  void Grow(CWnd *dlg, int id, int cx, int cy) const;
  void Move(CWnd *dlg, int id, int cx) const;
  // The right edge alone follows the dialog's.
  void Widen(CWnd *dlg, int id, int cx) const;
};

class CSyslog : public CDialog {
 public:
  explicit CSyslog(CWnd *parent = nullptr);
  ~CSyslog() override;
  BOOL Create();
  void Showit();
  // Writes every line, then "QSmon system log saved at <time>", to a new private file.
  BOOL SaveLogAsFile(const CString &path);
  BOOL OnInitDialog() override;

 protected:
  void OnCancel() override;  // "C&lear"
  void OnClose();
  void OnSave();
  void OnSize(UINT type, int cx, int cy) override;
  void OnDestroy() override;
  DECLARE_MESSAGE_MAP()

 private:
  CtlPlacement m_list, m_close, m_clear, m_save;
  HWND m_registered = nullptr;
};
