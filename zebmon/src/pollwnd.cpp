/*
 * Runs two poll windows from one class, with a constant layout supplying the template, control
 * ids, texts, answer type and poll function. Opening the window or pressing its button calls Poll,
 * which registers the callback, sends the request and waits. Answers come back through ResultCb to
 * OnResult, which writes them into the list row by row.
 */
#include "pollwnd.h"

#include "qsmondoc.h"

namespace {

const char *const kWarning = "CPollClMsgTrafficCb: could not parse message.\n";

// The ids stand in the order list, poll button, close button, and must agree with the message map
// of the window that uses the layout. Windows keep a reference to it, so it has to outlive them.
const CQsmPollWindow::Layout kTraffic{134, 1017, 1018, 1019, "Polling Client Message Traffic for '%s'",
                                      {"Subject", "Msgs Sent", "Msgs Recv'd", "Bytes Sent", "Bytes Recv'd"},
                                      T_MT_MON_CLIENT_SUBJECT_POLL_RESULT, TipcMonClientSubjectPoll};
const CQsmPollWindow::Layout kServerBuffers{159, 1040, 1042, 1041, "Polling '%s' for Server buffers",
                                            {"Connected Process", "Queue Count", "# of bytes", "Read Buffer", "Write Buffer"},
                                            T_MT_MON_SERVER_BUFFER_POLL_RESULT, TipcMonServerBufferPoll};

}  // namespace

BEGIN_MESSAGE_MAP(CQsmPollWindow, CQsmDialog)
END_MESSAGE_MAP()

CQsmPollWindow::CQsmPollWindow(const Layout &layout, CQsmonDoc *doc, const char *name)
    : CQsmDialog(layout.template_id, doc, name), m_layout(layout) {}

BOOL CQsmPollWindow::OnInitDialog() {
  CDialog::OnInitDialog();
  CString title;
  title.Format(m_layout.title, static_cast<LPCTSTR>(m_name));
  SetWindowText(title);
  TakeAnchor(m_layout.list, Anchor::kStretch);
  TakeAnchor(m_layout.poll, Anchor::kMove);
  TakeAnchor(m_layout.ok, Anchor::kMove);
  // Column 0 takes the row's name and is 125 wide; the four counts get 80 each, 445 in all.
  if (auto *list = dynamic_cast<CListCtrl *>(GetDlgItem(m_layout.list)))
    for (int i = 0; i < 5; ++i) list->InsertColumn(i, m_layout.columns[i], LVCFMT_LEFT, i == 0 ? 125 : 80);
  Poll();
  return TRUE;
}

void CQsmPollWindow::ResultCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmPollWindow *>(arg)->OnResult(zebmon::CbMsg(data)); }

void CQsmPollWindow::Poll() {
  // The callback must be in place before the request goes out, or an early answer would find no
  // receiver. Pressing the button again is harmless, since Add skips a callback already
  // registered.
  m_cbList.Add(m_layout.answer_type, ResultCb, this);
  m_layout.poll_fn(const_cast<T_STR>(static_cast<LPCTSTR>(m_name)), const_cast<T_STR>("@"));
  zebmon::RequestWait();
}

void CQsmPollWindow::OnResult(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kWarning, true)) return;
  auto *list = dynamic_cast<CListCtrl *>(GetDlgItem(m_layout.list));
  T_STR row = nullptr;
  T_INT4 counts[4];
  // A row is shown only once its name and all four counts were read, so a row cut short at the end
  // is dropped.
  while (msg.Next(&row) && msg.Next(&counts[0]) && msg.Next(&counts[1]) && msg.Next(&counts[2]) && msg.Next(&counts[3]))
    zebmon::SetListRow(list, row, counts, 4);
}

BEGIN_MESSAGE_MAP(CQsmDlgPollClMsgTraffic, CQsmPollWindow)
  ON_BN_CLICKED(1018, Poll)
  ON_BN_CLICKED(1019, OnCloseButton)
END_MESSAGE_MAP()

CQsmDlgPollClMsgTraffic::CQsmDlgPollClMsgTraffic(CWnd *, CQsmonDoc *doc, const char *name) : CQsmPollWindow(kTraffic, doc, name) {}

BEGIN_MESSAGE_MAP(CQsmPollServerBuffers, CQsmPollWindow)
  ON_BN_CLICKED(1042, Poll)
  ON_BN_CLICKED(1041, OnCloseButton)
END_MESSAGE_MAP()

CQsmPollServerBuffers::CQsmPollServerBuffers(CQsmonDoc *doc, const char *name) : CQsmPollWindow(kServerBuffers, doc, name) {}
