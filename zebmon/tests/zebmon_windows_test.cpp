// The monitoring windows in process on Qt's offscreen platform, opened by the tree view's
// commands against a real qsserver and real test clients: the client time, buffer and
// subscription watches, the poll windows, the two information sheets, the message watch in
// both directions and the message viewer; answers that break off; a full disconnect and
// reconnect; a window closed while disconnected.
#include <regex>
#include <set>

#include "clinfo.h"
#include "pollwnd.h"
#include "srvgroupproc.h"
#include "srvinfo.h"
#include "viewmsg.h"
#include "watchcl.h"
#include "watchmsg.h"
#include "monfixture.h"

ZWTEST_ENVIRONMENT();

namespace {

using Row = std::vector<std::string>;

class WindowsTest : public zwtest::ServedMonitorTest {
 protected:
  // A server, the named test clients and the monitor connected with every client in its tree.
  void connected(const std::vector<std::string> &names) {
    serve();
    for (const std::string &n : names) peers_[n] = &client(n);
    open();
    command(ID_CONNECTION_CONNECT);
    ASSERT_TRUE(pump_until([&] {
      for (const std::string &n : names)
        if (find_item(n + " [") == nullptr) return false;
      return true;
    })) << zwin::DumpWindows();
  }
  qstest::PeerProcess &peer(const std::string &name) { return *peers_.at(name); }
  // Sends a command line to a test client and waits for its acknowledgement.
  void tell(const std::string &name, const std::string &line) {
    ASSERT_TRUE(peer(name).send_line(line));
    ASSERT_TRUE(peer(name).wait_line("ok " + line.substr(0, line.find(' '))));
  }
  std::string server_name() {
    CQsMonServer s;
    doc_->GetQsmMon().Rewind(s);
    return doc_->GetQsmMon().Get(s) ? s.GetName().str() : std::string();
  }
  static std::string text_of(CWnd *w, int id) {
    CString t;
    if (CWnd *c = w->GetDlgItem(id)) c->GetWindowText(t);
    return t.str();
  }
  std::vector<std::string> box(CWnd *w, int id) { return lines(dynamic_cast<CListBox *>(w->GetDlgItem(id))); }
  static CListCtrl *list(CWnd *w, int id) { return dynamic_cast<CListCtrl *>(w->GetDlgItem(id)); }
  static std::vector<Row> rows(CWnd *w, int id, int columns) {
    std::vector<Row> out;
    CListCtrl *l = list(w, id);
    for (int r = 0; l != nullptr && r < l->GetItemCount(); ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) row.push_back(l->GetItemText(r, c).str());
      out.push_back(row);
    }
    return out;
  }
  static void click(CWnd *w, int id) { w->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  static void select_row(CWnd *w, int id, int row) { list(w, id)->SetItemState(row, LVIS_SELECTED, LVIS_SELECTED); }
  static int row_of(CWnd *w, int id, const std::string &label) {
    CListCtrl *l = list(w, id);
    for (int r = 0; l != nullptr && r < l->GetItemCount(); ++r)
      if (l->GetItemText(r, 0).str() == label) return r;
    return -1;
  }
  static void double_click(CWnd *w, int id) {
    NMHDR h{w->GetDlgItem(id)->m_hWnd, static_cast<UINT>(id), NM_DBLCLK};
    w->SendMessage(WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&h));
  }
  bool no_message_box() {
    for (const zwin::HookRecord &h : zwin::HookLog())
      if (h.kind == "msgbox") return false;
    return true;
  }

  std::map<std::string, qstest::PeerProcess *> peers_;
};

// The items of a tree, one line each: two blanks per level, the text, "@" and the image.
std::vector<std::string> tree_lines(CTreeCtrl *t) {
  std::vector<std::string> out;
  std::function<void(HTREEITEM, int)> walk = [&](HTREEITEM h, int level) {
    for (; h != nullptr; h = t->GetNextSiblingItem(h)) {
      int image = -1, sel = -1;
      t->GetItemImage(h, image, sel);
      out.push_back(std::string(static_cast<size_t>(level) * 2, ' ') + t->GetItemText(h).str() + " @" + std::to_string(image));
      walk(t->GetChildItem(h), level + 1);
    }
  };
  walk(t->GetRootItem(), 0);
  return out;
}

TEST_F(WindowsTest, ClientWatchesFollowTheirOwnClient) {
  connected({"/zw_a", "/zw_b"});
  ASSERT_TRUE(pick("/zw_a ["));
  auto *time = open_window<CQsmWatchClientTime>(ID_WATCH_TIME);
  ASSERT_NE(time, nullptr) << zwin::DumpWindows();
  CString title;
  time->GetWindowText(title);
  EXPECT_EQ(title, "Watching Client time information for '/zw_a'");
  ASSERT_TRUE(pump_until([&] { return text_of(time, 1043) == "/zw_a"; })) << zwin::DumpWindows();
  EXPECT_TRUE(std::regex_match(text_of(time, 1046), std::regex("-?[0-9]+\\.[0-9]{6}"))) << text_of(time, 1046);
  EXPECT_TRUE(std::regex_match(text_of(time, 1047), std::regex("[0-9]+"))) << text_of(time, 1047);
  EXPECT_NE(text_of(time, 1044), "");
  EXPECT_NE(text_of(time, 1045), "");

  // Two buffer windows for one client, one for another, and the subscription watch.
  auto *buf_a = open_window<CQsmWatchClientBuffers>(ID_WATCH_BUFFERS);
  auto *buf_a2 = open_window<CQsmWatchClientBuffers>(ID_WATCH_BUFFERS);
  auto *subs = open_window<CQsmWatchClientSubjects>(ID_WATCH_SUBJECTS);
  ASSERT_TRUE(pick("/zw_b ["));
  auto *buf_b = open_window<CQsmWatchClientBuffers>(ID_WATCH_BUFFERS);
  ASSERT_TRUE(buf_a && buf_a2 && subs && buf_b);
  EXPECT_EQ(doc_->GetDlgCount(), 5);
  EXPECT_EQ(list(buf_a, 1048)->GetColumnWidth(0), 125);
  // Messages held in /zw_a's queue: every status overwrites its one row, in both of its windows.
  tell("/zw_a", "hold");
  tell("/zw_b", "send /zw_a 3");
  for (CWnd *w : {static_cast<CWnd *>(buf_a), static_cast<CWnd *>(buf_a2)})
    ASSERT_TRUE(pump_until([&] {
      std::vector<Row> r = rows(w, 1048, 5);
      return r.size() == 1 && r[0][0] == "/zw_a" && r[0][1] == "3";
    })) << zwin::DumpWindows();
  tell("/zw_a", "release");
  ASSERT_TRUE(pump_until([&] {
    std::vector<Row> r = rows(buf_a, 1048, 5);
    return r.size() == 1 && r[0][1] == "0";
  })) << zwin::DumpWindows();
  for (const Row &r : rows(buf_b, 1048, 5)) EXPECT_EQ(r[0], "/zw_b") << "another client's status in /zw_b's window";
  // One of the two windows of /zw_a closed: the other still follows its client.
  buf_a2->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  T_BOOL buffers_on = T_FALSE;
  ASSERT_TRUE(TipcMonClientBufferGetWatch(const_cast<T_STR>("/zw_a"), &buffers_on));
  EXPECT_TRUE(buffers_on);
  tell("/zw_a", "hold");
  tell("/zw_b", "send /zw_a 2");
  ASSERT_TRUE(pump_until([&] {
    std::vector<Row> r = rows(buf_a, 1048, 5);
    return r.size() == 1 && r[0][1] == "2";
  })) << zwin::DumpWindows();
  tell("/zw_a", "release");

  // Subscriptions: the list box follows every change, sorted.
  tell("/zw_a", "sub /zw_s2");
  tell("/zw_a", "sub /zw_s1");
  ASSERT_TRUE(pump_until([&] {
    std::vector<std::string> v = box(subs, 1050);
    auto s1 = std::find(v.begin(), v.end(), "/zw_s1"), s2 = std::find(v.begin(), v.end(), "/zw_s2");
    return s1 != v.end() && s2 != v.end() && s1 < s2;
  })) << zwin::DumpWindows();
  tell("/zw_a", "unsub /zw_s1");
  ASSERT_TRUE(pump_until([&] {
    std::vector<std::string> v = box(subs, 1050);
    return std::find(v.begin(), v.end(), "/zw_s1") == v.end() && std::find(v.begin(), v.end(), "/zw_s2") != v.end();
  })) << zwin::DumpWindows();

  // Closing a watch window while connected switches its watch off; the window leaves the list.
  time->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 3);
  T_BOOL on = T_TRUE;
  ASSERT_TRUE(TipcMonClientTimeGetWatch(const_cast<T_STR>("/zw_a"), &on));
  EXPECT_FALSE(on);
  click(subs, 1051);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 2);
  // The last window of /zw_a's buffers closed: its watch goes off.
  buf_a->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  ASSERT_TRUE(TipcMonClientBufferGetWatch(const_cast<T_STR>("/zw_a"), &buffers_on));
  EXPECT_FALSE(buffers_on);
  EXPECT_TRUE(no_message_box());
}

// Answers that break off, whose first field is no string, or that are about another client:
// the window's warning (and the validation report where that window gives it) in the log, and
// nothing changes.
TEST_F(WindowsTest, AnswersThatBreakOffChangeNothing) {
  connected({"/zw_a"});
  ASSERT_TRUE(pick("/zw_a ["));
  auto *time = open_window<CQsmWatchClientTime>(ID_WATCH_TIME);
  auto *buf = open_window<CQsmWatchClientBuffers>(ID_WATCH_BUFFERS);
  auto *subs = open_window<CQsmWatchClientSubjects>(ID_WATCH_SUBJECTS);
  ASSERT_TRUE(time && buf && subs);
  ASSERT_TRUE(pump_until([&] { return text_of(time, 1043) == "/zw_a" && list(buf, 1048)->GetItemCount() == 1 && !box(subs, 1050).empty(); }))
      << zwin::DumpWindows();
  const std::string frames = text_of(time, 1047);
  const std::vector<Row> buffers = rows(buf, 1048, 5);
  const std::vector<std::string> subjects = box(subs, 1050);

  auto make = [](T_INT4 type, const std::function<void(T_IPC_MSG)> &fill) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(type));
    fill(m);
    return m;
  };
  struct Case {
    const char *what;
    CQsmClientWatch *window;
    T_INT4 type;
    std::function<void(T_IPC_MSG)> fill;
    const char *warning;  // nullptr: none
    bool report;
  };
  const Case cases[] = {
      {"time: the name alone", time, T_MT_MON_CLIENT_TIME_STATUS, [](T_IPC_MSG m) { TipcMsgAppendStr(m, "/zw_a"); },
       "ClWatchTimeCb: could not parse message.", true},
      {"time: an integer first", time, T_MT_MON_CLIENT_TIME_STATUS, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 7); },
       "ClWatchTimeCb: could not parse message.", true},
      {"time: another client", time, T_MT_MON_CLIENT_TIME_STATUS,
       [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "/zw_A");
         TipcMsgAppendReal8(m, 1);
         TipcMsgAppendStr(m, "x");
         TipcMsgAppendReal8(m, 1);
         TipcMsgAppendStr(m, "y");
         TipcMsgAppendReal8(m, 2);
         TipcMsgAppendInt4(m, 99);
       },
       nullptr, false},
      {"buffers: an integer first", buf, T_MT_MON_CLIENT_BUFFER_STATUS, [](T_IPC_MSG m) { TipcMsgAppendInt4(m, 7); },
       "CWatchClBuffersCb: could not parse message.", true},
      {"buffers: two counts of four", buf, T_MT_MON_CLIENT_BUFFER_STATUS,
       [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "/zw_a");
         TipcMsgAppendInt4(m, 41);
         TipcMsgAppendInt4(m, 42);
       },
       nullptr, false},
      {"subjects: a string for the array", subs, T_MT_MON_CLIENT_SUBSCRIBE_STATUS,
       [](T_IPC_MSG m) {
         TipcMsgAppendStr(m, "/zw_a");
         TipcMsgAppendStr(m, "/not_an_array");
       },
       "CWatchClSubjectsCb: could not parse message.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int warnings = c.warning ? log_count(c.warning) : 0;
    const int reports = log_count("Internal validation <T_TRUE == status> failed");
    T_IPC_MSG m = make(c.type, c.fill);
    c.window->OnStatus(m);
    TipcMsgDestroy(m);
    if (c.warning) {
      EXPECT_EQ(log_count(c.warning), warnings + 1);
    }
    EXPECT_EQ(log_count("Internal validation <T_TRUE == status> failed"), reports + (c.report ? 1 : 0));
    EXPECT_EQ(text_of(time, 1047), frames);
    EXPECT_EQ(rows(buf, 1048, 5), buffers);
    EXPECT_EQ(box(subs, 1050), subjects);
  }
  EXPECT_TRUE(no_message_box());
}

TEST_F(WindowsTest, PollWindowsUpdateRowsInPlaceAndWaitForPollAfterAReconnect) {
  connected({"/zw_a", "/zw_b"});
  tell("/zw_a", "send /zw_t1 2");
  ASSERT_TRUE(pick("/zw_a ["));
  auto *traffic = open_window<CQsmDlgPollClMsgTraffic>(ID_POLL_MESSAGE_TRAFFIC);
  auto *subs = open_window<CQsmWatchClientSubjects>(ID_WATCH_SUBJECTS);
  ASSERT_TRUE(traffic && subs);
  CString title;
  traffic->GetWindowText(title);
  EXPECT_EQ(title, "Polling Client Message Traffic for '/zw_a'");
  ASSERT_TRUE(pump_until([&] { int r = row_of(traffic, 1017, "/zw_t1"); return r >= 0 && rows(traffic, 1017, 5)[static_cast<size_t>(r)][1] == "2"; }))
      << zwin::DumpWindows();
  const std::vector<Row> first = rows(traffic, 1017, 5);
  // Poll again after more traffic: the same row, new values; one callback stays registered.
  tell("/zw_a", "send /zw_t1 3");
  click(traffic, 1018);
  ASSERT_TRUE(pump_until([&] { return rows(traffic, 1017, 5)[static_cast<size_t>(row_of(traffic, 1017, "/zw_t1"))][1] == "5"; }));
  std::set<std::string> labels;
  for (const Row &r : rows(traffic, 1017, 5)) EXPECT_TRUE(labels.insert(r[0]).second) << r[0] << " twice";
  for (const Row &r : first) EXPECT_TRUE(labels.count(r[0])) << r[0] << " gone";
  EXPECT_EQ(traffic->Callbacks().GetCount(), 1);

  // The server's buffers per connected process, polled twice: no row doubled.
  const std::string server = server_name();
  ASSERT_TRUE(pick(server + " ["));
  auto *buffers = open_window<CQsmPollServerBuffers>(ID_POLL_SERVER_BUFFERS);
  ASSERT_NE(buffers, nullptr);
  buffers->GetWindowText(title);
  EXPECT_EQ(title.str(), "Polling '" + server + "' for Server buffers");
  ASSERT_TRUE(pump_until([&] { return row_of(buffers, 1040, "/zw_a") >= 0 && row_of(buffers, 1040, "/zw_b") >= 0; })) << zwin::DumpWindows();
  const size_t processes = rows(buffers, 1040, 5).size();
  click(buffers, 1042);
  zwin::ProcessPending();
  EXPECT_EQ(rows(buffers, 1040, 5).size(), processes);
  labels.clear();
  for (const Row &r : rows(buffers, 1040, 5)) EXPECT_TRUE(labels.insert(r[0]).second) << r[0];

  // A full disconnect: the windows forget their callbacks.  After the reconnect the watch
  // window shows new statuses by itself; the poll window only after Poll.
  command(ID_CONNECTION_DISCONNECT);
  zwin::ProcessPending();
  EXPECT_EQ(traffic->Callbacks().GetCount(), 0);
  EXPECT_EQ(subs->Callbacks().GetCount(), 0);
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(pump_until([&] { return find_item("/zw_a [") != nullptr && subs->Callbacks().GetCount() == 1; }));
  tell("/zw_a", "sub /zw_after");
  ASSERT_TRUE(pump_until([&] {
    std::vector<std::string> v = box(subs, 1050);
    return std::find(v.begin(), v.end(), "/zw_after") != v.end();
  })) << zwin::DumpWindows();
  tell("/zw_a", "send /zw_t1 4");
  pump_until([] { return false; }, 0.5);
  EXPECT_EQ(rows(traffic, 1017, 5)[static_cast<size_t>(row_of(traffic, 1017, "/zw_t1"))][1], "5") << "no answer without Poll";
  click(traffic, 1018);
  ASSERT_TRUE(pump_until([&] { return rows(traffic, 1017, 5)[static_cast<size_t>(row_of(traffic, 1017, "/zw_t1"))][1] == "9"; }));
  EXPECT_TRUE(no_message_box());
}

// A watch window closed while there is no connection sends nothing (no connection is made
// for it) and its watch is not brought back by the next connection.
TEST_F(WindowsTest, AWindowClosedWhileDisconnectedIsNotReplayed) {
  connected({"/zw_a"});
  ASSERT_TRUE(pick("/zw_a ["));
  auto *buf = open_window<CQsmWatchClientBuffers>(ID_WATCH_BUFFERS);
  ASSERT_NE(buf, nullptr);
  T_BOOL on = T_FALSE;
  ASSERT_TRUE(TipcMonClientBufferGetWatch(const_cast<T_STR>("/zw_a"), &on));
  EXPECT_TRUE(on);
  command(ID_CONNECTION_DISCONNECT);
  zwin::ProcessPending();
  buf->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_FULL;
  TipcSrvGetConnStatus(&status);
  EXPECT_EQ(status, T_IPC_SRV_CONN_NONE) << "closing the window connected";
  ASSERT_TRUE(TipcMonClientBufferGetWatch(const_cast<T_STR>("/zw_a"), &on));
  EXPECT_FALSE(on);
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(doc_->GetQsmMon().IsConnected());
  ASSERT_TRUE(TipcMonClientBufferGetWatch(const_cast<T_STR>("/zw_a"), &on));
  EXPECT_FALSE(on);
}

TEST_F(WindowsTest, ServerSheetPagesAreMadeOnFirstSelectionAndOptionsNotDoubled) {
  connected({"/zw_a"});
  const std::string server = server_name();
  ASSERT_TRUE(pick(server + " ["));
  auto *sheet = open_window<CQsmPSrvInfo>(ID_POLL_SERVER_INFO);
  ASSERT_NE(sheet, nullptr) << zwin::DumpWindows();
  CString title;
  sheet->GetWindowText(title);
  EXPECT_EQ(title.str(), "Polling Server Information for " + server);
  ASSERT_TRUE(pump_until([&] { return text_of(&sheet->m_general, 1020) == server && sheet->m_options.m_options.GetSize() > 0; }))
      << zwin::DumpWindows();
  for (int id : {1026, 1027}) EXPECT_TRUE(text_of(&sheet->m_general, id) == "TRUE" || text_of(&sheet->m_general, id) == "FALSE");
  EXPECT_EQ(text_of(&sheet->m_general, 1024), std::to_string(server_->pid()));
  // Only the shown page exists; the others show the data when first selected.
  EXPECT_EQ(sheet->m_clients.m_hWnd, nullptr);
  EXPECT_EQ(sheet->m_options.m_hWnd, nullptr);
  ASSERT_TRUE(sheet->SetActivePage(3));
  std::vector<std::string> direct = box(&sheet->m_clients, 1033);
  EXPECT_NE(std::find(direct.begin(), direct.end(), "/zw_a"), direct.end()) << zwin::DumpWindows();
  EXPECT_TRUE(std::is_sorted(direct.begin(), direct.end(), [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }));
  ASSERT_TRUE(sheet->SetActivePage(1));
  EXPECT_NE(text_of(&sheet->m_hardware, 1029), "");
  EXPECT_NE(text_of(&sheet->m_hardware, 1030), "");
  ASSERT_TRUE(sheet->SetActivePage(2));
  const size_t options = rows(&sheet->m_options, 1031, 3).size();
  EXPECT_EQ(static_cast<int>(options), sheet->m_options.m_options.GetSize());
  // A second poll while the Options page is open: the same options, none doubled.
  sheet->Poll();
  zwin::ProcessPending();
  std::set<std::string> names;
  for (const Row &r : rows(&sheet->m_options, 1031, 3)) EXPECT_TRUE(names.insert(r[0]).second) << r[0];
  EXPECT_EQ(names.size(), options);
  EXPECT_EQ(sheet->m_servers.m_hWnd, nullptr) << "a reload made a page";
  // The close box ends the sheet.
  sheet->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 0);
}

TEST_F(WindowsTest, ClientSheetAndTheDoubleClick) {
  connected({"/zw_a"});
  tell("/zw_a", "sub /zw_b2");
  tell("/zw_a", "sub /zw_a2");
  // A double click on the client's item opens its information sheet.
  QTreeWidgetItem *it = find_item("/zw_a [");
  it->parent()->setExpanded(true);
  zwin::ProcessPending();
  const QRect r = tree()->visualItemRect(it);
  const QPoint at = tree()->viewport()->mapTo(tree(), QPoint(r.left() + 30, r.center().y()));
  HWND before = zwin::LastTopWindow();
  view_->OnLButtonDblClk(0, CPoint{at.x(), at.y()});
  auto *sheet = dynamic_cast<CQsmDlgPollClInfo *>(CWnd::FromHandle(zwin::LastTopWindow()));
  ASSERT_TRUE(sheet != nullptr && zwin::LastTopWindow() != before) << zwin::DumpWindows();
  CString title;
  sheet->GetWindowText(title);
  EXPECT_EQ(title, "Polling Client Information for '/zw_a'");
  ASSERT_TRUE(pump_until([&] { return text_of(&sheet->m_general, 1009) == std::to_string(peer("/zw_a").pid()); })) << zwin::DumpWindows();
  EXPECT_EQ(text_of(&sheet->m_general, 1005), "/zw_a");
  for (int id : {1006, 1007, 1008, 1011, 1012}) EXPECT_NE(text_of(&sheet->m_general, id), "<Unknown>") << id;
  ASSERT_TRUE(sheet->SetActivePage(1));
  std::vector<std::string> subjects = box(&sheet->m_subjectsPage, 1014);
  auto a2 = std::find(subjects.begin(), subjects.end(), "/zw_a2"), b2 = std::find(subjects.begin(), subjects.end(), "/zw_b2");
  EXPECT_TRUE(a2 != subjects.end() && b2 != subjects.end() && a2 < b2) << zwin::DumpWindows();
  ASSERT_TRUE(sheet->SetActivePage(2));
  std::vector<Row> options = rows(&sheet->m_optionsPage, 1016, 3);
  ASSERT_FALSE(options.empty());
  const std::set<std::string> words{"Boolean", "Enumerated", "Numeric", "String", "Enumerated List", "Numeric List", "String List"};
  for (const Row &o : options) EXPECT_TRUE(words.count(o[1])) << o[0] << ": " << o[1];
  const int held = sheet->m_options.GetSize();
  sheet->Poll();
  EXPECT_EQ(sheet->m_options.GetSize(), held) << "a second answer doubled the options";

  // A double click on the server's item opens the server sheet.
  QTreeWidgetItem *s = tree()->topLevelItem(0);
  const QRect sr = tree()->visualItemRect(s);
  const QPoint sp = tree()->viewport()->mapTo(tree(), QPoint(sr.left() + 30, sr.center().y()));
  view_->OnLButtonDblClk(0, CPoint{sp.x(), sp.y()});
  EXPECT_NE(dynamic_cast<CQsmPSrvInfo *>(CWnd::FromHandle(zwin::LastTopWindow())), nullptr);
  EXPECT_EQ(doc_->GetDlgCount(), 2);
}

// A sheet shows what an answer for it holds even when no general answer came: the client name,
// "<Unknown>" and a PID of -1 after a reload; an option answer for another client is ignored.
TEST_F(WindowsTest, ClientSheetWithOnlyAnOptionAnswer) {
  open();
  auto *sheet = new CQsmDlgPollClInfo("/zw_none", doc_);
  ASSERT_TRUE(zebmon::OpenWindow(doc_, sheet, [sheet] { return sheet->Create(); }));
  auto options = [](const char *client, int n) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_OPTION_POLL_RESULT));
    TipcMsgAppendStr(m, client);
    for (int i = 0; i < n; ++i) {
      TipcMsgAppendStr(m, ("opt" + std::to_string(i)).c_str());
      TipcMsgAppendInt2(m, static_cast<T_INT2>(i == 0 ? 9 : i));
      TipcMsgAppendStr(m, "v");
      TipcMsgAppendInt4(m, 0);
      T_STR none[1] = {nullptr};
      TipcMsgAppendStrArray(m, none, 0);
    }
    TipcMsgAppendStr(m, "cut");  // a record that breaks off
    return m;
  };
  for (const char *client : {"/zw_other", "/zw_none", "/zw_none"}) {
    T_IPC_MSG m = options(client, 3);
    sheet->OnOptions(m);
    TipcMsgDestroy(m);
  }
  zwin::ProcessPending();
  EXPECT_EQ(sheet->m_options.GetSize(), 3);
  EXPECT_EQ(text_of(&sheet->m_general, 1005), "/zw_none");
  EXPECT_EQ(text_of(&sheet->m_general, 1007), "<Unknown>");
  EXPECT_EQ(text_of(&sheet->m_general, 1009), "-1");
  ASSERT_TRUE(sheet->SetActivePage(2));
  std::vector<Row> rows_now = rows(&sheet->m_optionsPage, 1016, 3);
  ASSERT_EQ(rows_now.size(), 3u);
  EXPECT_EQ(rows_now[0], (Row{"opt0", "UNKNOWN", "v"}));
  EXPECT_EQ(rows_now[1][1], "Enumerated");
  sheet->SendMessage(WM_CLOSE, 0, 0);
}

TEST_F(WindowsTest, MessageWatchInBothDirections) {
  connected({"/zw_a", "/zw_b"});
  tell("/zw_a", "mt zw_learned 9302 int4");
  ASSERT_TRUE(pick("/zw_a ["));
  auto *recv = open_window<CQsmWatchMsgRecv>(ID_WATCH_MSGS_RECV);
  ASSERT_NE(recv, nullptr);
  CString title;
  recv->GetWindowText(title);
  EXPECT_EQ(title, "Watching messages received by '/zw_a'");
  ASSERT_TRUE(pump_until([&] { return row_of(recv, 1060, "zw_learned") >= 0 && row_of(recv, 1060, "session_data") >= 0; }))
      << zwin::DumpWindows();
  EXPECT_NE(TipcMtLookup("zw_learned"), nullptr) << "the client's type was not registered here";
  for (const Row &r : rows(recv, 1060, 2)) EXPECT_NE(r[0][0], '_') << r[0];
  for (int id : {1061, 1062, 1057}) EXPECT_TRUE(recv->GetDlgItem(id)->IsWindowEnabled()) << id;

  // Watch the test type; messages held in the client's queue, then processed.
  select_row(recv, 1060, row_of(recv, 1060, "session_data"));
  click(recv, 1061);
  EXPECT_EQ(rows(recv, 1060, 2)[static_cast<size_t>(row_of(recv, 1060, "session_data"))][1], "Watched");
  ASSERT_EQ(recv->WatchedNames().GetSize(), 1);
  tell("/zw_a", "hold");
  tell("/zw_b", "send /zw_a 3");
  ASSERT_TRUE(pump_until([&] { return rows(recv, 1056, 6).size() == 3; })) << zwin::DumpWindows();
  std::vector<Row> got = rows(recv, 1056, 6);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(got[i], (Row{std::to_string(i + 1), "session_data", "9201", std::to_string(i), "/zw_b", ""})) << i;
  tell("/zw_a", "release");
  ASSERT_TRUE(pump_until([&] {
    std::vector<Row> r = rows(recv, 1056, 6);
    return r.size() == 3 && r[0][5] == "Processed" && r[1][5] == "Processed" && r[2][5] == "Processed";
  })) << zwin::DumpWindows();

  // The viewer on a row's copy of its message.
  select_row(recv, 1056, 1);
  double_click(recv, 1056);
  auto *viewer = dynamic_cast<CQsmViewMessage *>(CWnd::FromHandle(zwin::LastTopWindow()));
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(tree_lines(dynamic_cast<CTreeCtrl *>(viewer->GetDlgItem(1061))), (std::vector<std::string>{"session_data @1", "  1 @5"}));
  EXPECT_EQ(text_of(viewer, 1073), "/zw_b");
  EXPECT_EQ(text_of(viewer, 1074), "/zw_a");
  viewer->SendMessage(WM_COMMAND, IDOK, 0);
  zwin::ProcessPending();

  // The 201st message drops the first row; the numbering goes on after Clear.
  tell("/zw_b", "send /zw_a 198");
  ASSERT_TRUE(pump_until([&] { return recv->GetDlgItem(1056) && rows(recv, 1056, 1).size() == 200 && rows(recv, 1056, 1).back()[0] == "201"; }))
      << rows(recv, 1056, 1).size();
  EXPECT_EQ(rows(recv, 1056, 1).front()[0], "2");
  EXPECT_EQ(recv->GetRecordCount(), 200);
  click(recv, 1063);
  EXPECT_EQ(list(recv, 1056)->GetItemCount(), 0);
  EXPECT_EQ(recv->GetRecordCount(), 0);
  tell("/zw_b", "send /zw_a 2");
  ASSERT_TRUE(pump_until([&] { return rows(recv, 1056, 1) == std::vector<Row>{{"202"}, {"203"}}; }));
  select_row(recv, 1056, 0);
  click(recv, 1064);
  EXPECT_EQ(rows(recv, 1056, 1), std::vector<Row>{{"203"}});
  EXPECT_EQ(recv->GetRecordCount(), 1);

  // Unwatch, then watch-all: the type list is disabled and "@" is watched, also after a
  // reconnect.
  select_row(recv, 1060, row_of(recv, 1060, "session_data"));
  click(recv, 1062);
  EXPECT_EQ(recv->WatchedNames().GetSize(), 0);
  dynamic_cast<CButton *>(recv->GetDlgItem(1057))->SetCheck(BST_CHECKED);
  click(recv, 1057);
  EXPECT_FALSE(recv->GetDlgItem(1060)->IsWindowEnabled());
  EXPECT_FALSE(recv->GetDlgItem(1061)->IsWindowEnabled());
  ASSERT_EQ(recv->WatchedNames().GetSize(), 1);
  EXPECT_EQ(recv->WatchedNames().GetAt(0), "@");
  command(ID_CONNECTION_DISCONNECT);
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(pump_until([&] { return find_item("/zw_a [") != nullptr; }));
  tell("/zw_b", "send /zw_a 1");
  ASSERT_TRUE(pump_until([&] { return rows(recv, 1056, 1).back()[0] == "204"; })) << zwin::DumpWindows();

  // The sent direction: destinations.
  ASSERT_TRUE(pick("/zw_b ["));
  auto *sent = open_window<CQsmWatchMsgRecv>(ID_WATCH_MSGS_SENT);
  ASSERT_NE(sent, nullptr);
  sent->GetWindowText(title);
  EXPECT_EQ(title, "Watching messages sent by '/zw_b'");
  ASSERT_TRUE(pump_until([&] { return recv->GetDlgItem(1057)->IsWindowEnabled() && sent->GetDlgItem(1057)->IsWindowEnabled(); }));
  dynamic_cast<CButton *>(sent->GetDlgItem(1057))->SetCheck(BST_CHECKED);
  click(sent, 1057);
  tell("/zw_b", "send /zw_a 2");
  ASSERT_TRUE(pump_until([&] { return rows(sent, 1056, 4).size() == 2; })) << zwin::DumpWindows();
  EXPECT_EQ(rows(sent, 1056, 4), (std::vector<Row>{{"1", "session_data", "9201", "/zw_a"}, {"2", "session_data", "9201", "/zw_a"}}));
  EXPECT_TRUE(no_message_box());
}

// A status whose id is not 8 bytes marks nothing; one for a row dropped earlier marks nothing;
// the id of a held row marks that row only.
// Two message watch windows for one client watch the same type: the library keeps one watch, so
// the type goes off only when the last window lets it go (unwatched or closed).
TEST_F(WindowsTest, TwoMessageWatchesOfOneClientShareItsWatch) {
  connected({"/zw_a", "/zw_b"});
  ASSERT_TRUE(pick("/zw_a ["));
  auto *first = open_window<CQsmWatchMsgRecv>(ID_WATCH_MSGS_RECV);
  auto *second = open_window<CQsmWatchMsgRecv>(ID_WATCH_MSGS_RECV);
  ASSERT_TRUE(first && second);
  for (CQsmWatchMsgRecv *w : {first, second}) {
    ASSERT_TRUE(pump_until([&] { return row_of(w, 1060, "session_data") >= 0; })) << zwin::DumpWindows();
    select_row(w, 1060, row_of(w, 1060, "session_data"));
    click(w, 1061);
  }
  auto watched = [] {
    T_BOOL on = T_FALSE;
    return TipcMonClientMsgRecvGetWatch(const_cast<T_STR>("/zw_a"), const_cast<T_STR>("session_data"), &on) && on;
  };
  // Unwatched in the first window: the second still gets the messages.
  select_row(first, 1060, row_of(first, 1060, "session_data"));
  click(first, 1062);
  EXPECT_TRUE(watched());
  tell("/zw_b", "send /zw_a 1");
  ASSERT_TRUE(pump_until([&] { return rows(second, 1056, 2).size() == 1; })) << zwin::DumpWindows();
  // Watched again in the first and the second closed: the first still gets them.
  select_row(first, 1060, row_of(first, 1060, "session_data"));
  click(first, 1061);
  second->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  EXPECT_TRUE(watched());
  tell("/zw_b", "send /zw_a 1");
  ASSERT_TRUE(pump_until([&] { return rows(first, 1056, 2).size() == 1; })) << zwin::DumpWindows();
  // The last window closed: the watch goes off.
  first->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  EXPECT_FALSE(watched());
}

TEST_F(WindowsTest, ProcessedMarksTheRowOfThatVeryMessage) {
  open();
  auto *w = new CQsmWatchMsgRecv(doc_, "/zw_x", 0);
  ASSERT_TRUE(zebmon::OpenWindow(doc_, w, [w] { return w->Create(); }));
  T_IPC_MT mt = TipcMtLookupByNum(T_MT_INFO);
  auto status = [&](bool insert, const std::string &id) {
    T_IPC_MSG inner = TipcMsgCreate(mt);
    TipcMsgAppendStr(inner, "text");
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_MSG_RECV_STATUS));
    TipcMsgAppendStr(m, "/zw_x");
    TipcMsgAppendMsg(m, inner);
    TipcMsgAppendInt4(m, insert);
    TipcMsgAppendInt4(m, 0);
    TipcMsgAppendBinary(m, const_cast<char *>(id.data()), static_cast<T_INT4>(id.size()));
    TipcMsgAppendBinary(m, const_cast<char *>("x"), 1);
    w->OnRecvStatus(m);
    TipcMsgDestroy(m);
    TipcMsgDestroy(inner);
  };
  status(true, std::string("AAAAAAAA"));
  status(true, std::string("BBBBBBBB"));
  status(false, std::string("BBBBBBB"));    // 7 bytes: no id
  status(false, std::string("BBBBBBBBB"));  // 9 bytes: no id
  status(false, std::string("CCCCCCCC"));   // no such row
  EXPECT_EQ(rows(w, 1056, 6)[0][5], "");
  EXPECT_EQ(rows(w, 1056, 6)[1][5], "");
  status(false, std::string("BBBBBBBB"));
  EXPECT_EQ(rows(w, 1056, 6)[0][5], "");
  EXPECT_EQ(rows(w, 1056, 6)[1][5], "Processed");
  w->SendMessage(WM_CLOSE, 0, 0);
}

// The viewer's tree for nested messages, arrays and fields it does not show; real numbers as
// real_number_format writes them.
TEST_F(WindowsTest, ViewerTrees) {
  open();
  T_IPC_MT inner = TipcMtCreate("zwv_inner", 9401, "str int2_array");
  T_IPC_MT outer = TipcMtCreate("zwv_outer", 9402, "msg msg_array int8 binary str_array real8 char int4 real4_array");
  T_IPC_MT empty_type = TipcMtCreate("zwv_empty", 9403, "");
  ASSERT_TRUE(inner && outer && empty_type);
  auto make_inner = [&](const char *s, std::vector<T_INT2> v) {
    T_IPC_MSG m = TipcMsgCreate(inner);
    TipcMsgAppendStr(m, s);
    T_INT2 none[1] = {0};
    TipcMsgAppendInt2Array(m, v.empty() ? none : v.data(), static_cast<T_INT4>(v.size()));
    return m;
  };
  T_IPC_MSG a = make_inner("one", {7, -3}), b = make_inner("two", {}), c = make_inner("three", {1});
  T_IPC_MSG m = TipcMsgCreate(outer);
  TipcMsgAppendMsg(m, a);
  T_IPC_MSG pair[] = {b, c};
  TipcMsgAppendMsgArray(m, pair, 2);
  TipcMsgAppendInt8(m, 5);
  TipcMsgAppendBinary(m, const_cast<char *>(""), 0);
  T_STR no_strings[1] = {nullptr};
  TipcMsgAppendStrArray(m, no_strings, 0);
  TipcMsgAppendReal8(m, 1.5);
  TipcMsgAppendChar(m, 'Z');
  TipcMsgAppendInt4(m, -12);
  T_REAL4 r4[] = {2.5f};
  TipcMsgAppendReal4Array(m, r4, 1);
  TipcMsgSetDest(m, "/zwv/dest");
  TipcMsgSetPriority(m, 3);
  auto view = [&](T_IPC_MSG msg) {
    auto *v = new CQsmViewMessage(doc_, msg);
    EXPECT_TRUE(zebmon::OpenWindow(doc_, v, [v] { return v->Create(); }));
    return v;
  };
  CQsmViewMessage *v = view(m);
  const std::string r15 = TutRealToStr(1.5), r25 = TutRealToStr(2.5);
  EXPECT_EQ(tree_lines(dynamic_cast<CTreeCtrl *>(v->GetDlgItem(1061))),
            (std::vector<std::string>{"zwv_outer @1", "  zwv_inner @1", "    one @9", "    2 Elements @4", "      7 @3", "      -3 @3",
                                      "  2 Elements @2", "    zwv_inner @1", "      two @9", "      0 Elements @4", "    zwv_inner @1",
                                      "      three @9", "      1 Elements @4", "        1 @3", "  Invalid field @7", "  0 Bytes @16",
                                      "  0 Elements @10", "  " + r15 + " @14", "  Z @11", "  -12 @5", "  1 Elements @13",
                                      "    " + r25 + " @12"}));
  EXPECT_EQ(text_of(v, 1074), "/zwv/dest");
  EXPECT_EQ(text_of(v, 1072), "3");
  EXPECT_EQ(text_of(v, 1075), "best_effort");
  EXPECT_TRUE(v->GetDlgItem(1075)->IsWindowVisible());
  EXPECT_EQ(v->GetDlgItem(1081)->IsWindowVisible(), FALSE) << "the hidden edit fields stay hidden";
  // A message without fields: the root alone.
  T_IPC_MSG e = TipcMsgCreate(empty_type);
  CQsmViewMessage *ev = view(e);
  EXPECT_EQ(tree_lines(dynamic_cast<CTreeCtrl *>(ev->GetDlgItem(1061))), (std::vector<std::string>{"zwv_empty @1"}));
  EXPECT_EQ(doc_->GetDlgCount(), 2);
  ev->SendMessage(WM_CLOSE, 0, 0);
  v->SendMessage(WM_COMMAND, IDOK, 0);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 0);
  for (T_IPC_MSG x : {a, b, c, m, e}) TipcMsgDestroy(x);
}

// Types learned from a client pass the library's checks: one that would take a standard
// type's number is skipped with a warning; the window lists the learned types and no hidden one.
TEST_F(WindowsTest, LearnedTypesCannotReplaceAType) {
  open();
  auto *w = new CQsmWatchMsgRecv(doc_, "/zw_c", 0);
  ASSERT_TRUE(zebmon::OpenWindow(doc_, w, [w] { return w->Create(); }));
  T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT));
  TipcMsgAppendStr(m, "/zw_c");
  auto record = [&](const char *name, T_INT4 num, const char *grammar) {
    TipcMsgAppendStr(m, name);
    TipcMsgAppendInt4(m, num);
    TipcMsgAppendStr(m, grammar);
    TipcMsgAppendInt4(m, 0);
    TipcMsgAppendInt2(m, 0);
    for (int i = 0; i < 10; ++i) TipcMsgAppendInt4(m, 0);
  };
  record("zwl_fake_info", T_MT_INFO, "int4");
  record("zwl_new", 9501, "str");
  record("info", 9502, "int4");  // a name the process has: kept as it is
  TipcMsgAppendStr(m, "zwl_cut");
  const int warnings = log_count("zwl_fake_info");
  w->OnTypes(m);
  TipcMsgDestroy(m);
  EXPECT_EQ(log_count("zwl_fake_info"), warnings + 1);
  EXPECT_EQ(TipcMtLookup("zwl_fake_info"), nullptr);
  T_STR name = nullptr;
  TipcMtGetName(TipcMtLookupByNum(T_MT_INFO), &name);
  EXPECT_STREQ(name, "info");
  EXPECT_NE(TipcMtLookup("zwl_new"), nullptr);
  EXPECT_EQ(TipcMtLookup("zwl_cut"), nullptr);
  EXPECT_GE(row_of(w, 1060, "zwl_new"), 0);
  EXPECT_GE(row_of(w, 1060, "info"), 0);
  for (const Row &r : rows(w, 1060, 1)) EXPECT_NE(r[0][0], '_') << r[0];
  EXPECT_TRUE(w->GetDlgItem(1057)->IsWindowEnabled());
  w->SendMessage(WM_CLOSE, 0, 0);
}

// A client of another server of the group and that server: the watches are relayed, the polls
// routed, and each window shows the answers about its object.
TEST_F(WindowsTest, WindowsForAClientAndAServerElsewhereInTheGroup) {
  srvtest::ServerGroup g(path("group"), 3);
  ASSERT_TRUE(g.start_line(0, 1, 2));
  auto far = std::make_unique<qstest::PeerProcess>();
  ASSERT_TRUE(far->start({g.link(2), "--unique=/zg_far"}, QS_TEST_SESSION));
  ASSERT_TRUE(far->wait_line("ready"));
  auto sender = std::make_unique<qstest::PeerProcess>();
  ASSERT_TRUE(sender->start({g.link(0), "--unique=/zg_near"}, QS_TEST_SESSION));
  ASSERT_TRUE(sender->wait_line("ready"));
  ASSERT_TRUE(srvtest::client_session_options(g.link(0), "/zebview"));
  open();
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(pump_until([&] { return find_item("/zg_far [") != nullptr && find_item("/srv_2 [") != nullptr; })) << zwin::DumpWindows();
  auto say = [](qstest::PeerProcess &p, const std::string &line) {
    ASSERT_TRUE(p.send_line(line));
    ASSERT_TRUE(p.wait_line("ok " + line.substr(0, line.find(' '))));
  };
  say(*far, "sub /zg_topic");
  say(*far, "send /zg_out 2");
  ASSERT_TRUE(pick("/zg_far ["));
  auto *time = open_window<CQsmWatchClientTime>(ID_WATCH_TIME);
  auto *buf = open_window<CQsmWatchClientBuffers>(ID_WATCH_BUFFERS);
  auto *subs = open_window<CQsmWatchClientSubjects>(ID_WATCH_SUBJECTS);
  auto *recv = open_window<CQsmWatchMsgRecv>(ID_WATCH_MSGS_RECV);
  auto *traffic = open_window<CQsmDlgPollClMsgTraffic>(ID_POLL_MESSAGE_TRAFFIC);
  auto *info = open_window<CQsmDlgPollClInfo>(ID_POLL_CLIENT_INFO);
  ASSERT_TRUE(time && buf && subs && recv && traffic && info);
  ASSERT_TRUE(pump_until([&] {
    std::vector<std::string> v = box(subs, 1050);
    return text_of(time, 1043) == "/zg_far" && rows(buf, 1048, 2).size() == 1 && std::find(v.begin(), v.end(), "/zg_topic") != v.end() &&
           row_of(traffic, 1017, "/zg_out") >= 0 && text_of(&info->m_general, 1011) == "/srv_2" && row_of(recv, 1060, "session_data") >= 0;
  })) << zwin::DumpWindows();
  // Messages the far client receives from a client of the monitor's own server.
  select_row(recv, 1060, row_of(recv, 1060, "session_data"));
  click(recv, 1061);
  say(*sender, "send /zg_far 2");
  ASSERT_TRUE(pump_until([&] {
    std::vector<Row> r = rows(recv, 1056, 6);
    return r.size() == 2 && r[1][4] == "/zg_near";
  })) << zwin::DumpWindows();

  // The far server: its sheet and its buffers.
  ASSERT_TRUE(pick("/srv_2 ["));
  auto *sheet = open_window<CQsmPSrvInfo>(ID_POLL_SERVER_INFO);
  auto *sbuf = open_window<CQsmPollServerBuffers>(ID_POLL_SERVER_BUFFERS);
  ASSERT_TRUE(sheet && sbuf);
  ASSERT_TRUE(pump_until([&] {
    const CStringArray &c = sheet->m_clients.m_strings;
    bool has = false;
    for (int i = 0; i < c.GetSize(); ++i) has = has || c.GetAt(i) == "/zg_far";
    return text_of(&sheet->m_general, 1020) == "/srv_2" && has && row_of(sbuf, 1040, "/zg_far") >= 0;
  })) << zwin::DumpWindows();
  EXPECT_EQ(text_of(&sheet->m_general, 1024), std::to_string(g.proc(2).pid()));
  EXPECT_TRUE(no_message_box());
}

// Message watches copy whole messages: a server that does not trust the monitor (over TCP
// from an address not in trusted_peers) sends no row and warns once; no box is shown.
TEST_F(WindowsTest, AnUntrustedMonitorGetsNoMessageRows) {
  server_ = srvtest::test_server();
  ASSERT_TRUE(server_->serve()) << server_->output();
  peers_["/zw_a"] = &client("/zw_a");
  peers_["/zw_b"] = &client("/zw_b");
  ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(server_->tcp_port()), "/zebview"));
  open();
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(pump_until([&] { return find_item("/zw_a [") != nullptr; })) << zwin::DumpWindows();
  ASSERT_TRUE(pick("/zw_a ["));
  auto *recv = open_window<CQsmWatchMsgRecv>(ID_WATCH_MSGS_RECV);
  ASSERT_NE(recv, nullptr);
  ASSERT_TRUE(pump_until([&] { return row_of(recv, 1060, "session_data") >= 0; })) << zwin::DumpWindows();
  select_row(recv, 1060, row_of(recv, 1060, "session_data"));
  click(recv, 1061);
  ASSERT_TRUE(server_->wait_for_count("is not a trusted peer", 1)) << server_->output();
  tell("/zw_b", "send /zw_a 2");
  ASSERT_TRUE(peer("/zw_a").wait_line("got /zw_a 1"));
  pump_until([] { return false; }, 0.5);
  EXPECT_EQ(list(recv, 1056)->GetItemCount(), 0);
  // Watching again warns no more.
  select_row(recv, 1060, row_of(recv, 1060, "session_data"));
  click(recv, 1062);
  select_row(recv, 1060, row_of(recv, 1060, "session_data"));
  click(recv, 1061);
  pump_until([] { return false; }, 0.5);
  EXPECT_EQ(server_->occurrences("is not a trusted peer"), 1u) << server_->output();
  EXPECT_TRUE(no_message_box());
}

}  // namespace
