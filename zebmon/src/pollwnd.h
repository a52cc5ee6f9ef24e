// The poll windows refreshed by their Poll button: a client's message and byte counts per
// subject (template 134) and a server's queue and buffer counts per connected process (159).
#pragma once

#include "qsmwnd.h"

class CQsmPollWindow : public CQsmDialog {
 public:
  // Registers the answer callback, sends the poll and waits for the first answers.
  void Poll();
  // One answer: rows of a name and four counts.
  void OnResult(T_IPC_MSG msg);
  BOOL OnInitDialog() override;

  // What tells the two windows apart.
  struct Layout {
    UINT template_id;
    int list, poll, ok;
    const char *title;  // holds the object name once
    const char *columns[5];
    T_INT4 answer_type;
    T_BOOL (*poll_fn)(T_STR name, T_STR which);
  };

 protected:
  CQsmPollWindow(const Layout &layout, CQsmonDoc *doc, const char *name);
  DECLARE_MESSAGE_MAP()

 private:
  static void ResultCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  const Layout &m_layout;
};

class CQsmDlgPollClMsgTraffic : public CQsmPollWindow {
 public:
  // The parent is not used: the window has none.
  CQsmDlgPollClMsgTraffic(CWnd *parent, CQsmonDoc *doc, const char *name);

 protected:
  DECLARE_MESSAGE_MAP()
};

class CQsmPollServerBuffers : public CQsmPollWindow {
 public:
  CQsmPollServerBuffers(CQsmonDoc *doc, const char *name);

 protected:
  DECLARE_MESSAGE_MAP()
};
