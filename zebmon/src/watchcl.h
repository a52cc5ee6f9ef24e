// The windows that follow one client through a watch its own library answers: its times
// (template 160), its queue and buffer counts (161) and the subjects it subscribes to (162).
#pragma once

#include "qsmwnd.h"

// One client watch: started when the window is initialised and after every reconnect, switched
// off when the last window of its kind for that client goes.
class CQsmClientWatch : public CQsmDialog {
 public:
  using WatchFn = T_BOOL (TipcMonClient::*)(T_BOOL);
  ~CQsmClientWatch() override;
  // Registers the answer callback, switches the watch on and waits for the first answers.
  void StartWatch();
  // One status message of the watch.
  virtual void OnStatus(T_IPC_MSG msg) = 0;

 protected:
  CQsmClientWatch(UINT template_id, CQsmonDoc *doc, const char *name, T_INT4 answer_type, WatchFn watch, double wait);
  LRESULT OnReconnect(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()

  TipcMonClient m_mon;

 private:
  static void StatusCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  T_INT4 m_answerType;
  WatchFn m_watch;
  double m_wait;
};

class CQsmWatchClientTime : public CQsmClientWatch {
 public:
  CQsmWatchClientTime(CQsmonDoc *doc, const char *name);
  BOOL OnInitDialog() override;
  void OnStatus(T_IPC_MSG msg) override;

 protected:
  void DoDataExchange(CDataExchange *dx) override;
  DECLARE_MESSAGE_MAP()

 private:
  CString m_clientName, m_cpuTime, m_currentTime, m_frames, m_wallTime;
};

class CQsmWatchClientBuffers : public CQsmClientWatch {
 public:
  CQsmWatchClientBuffers(CQsmonDoc *doc, const char *name);
  BOOL OnInitDialog() override;
  void OnStatus(T_IPC_MSG msg) override;

 protected:
  DECLARE_MESSAGE_MAP()
};

class CQsmWatchClientSubjects : public CQsmClientWatch {
 public:
  CQsmWatchClientSubjects(CQsmonDoc *doc, const char *name);
  BOOL OnInitDialog() override;
  void OnStatus(T_IPC_MSG msg) override;

 protected:
  DECLARE_MESSAGE_MAP()
};
