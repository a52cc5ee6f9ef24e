// The command console (template 181): a line of the command interpreter with a history of the
// most recent commands and the output of the command it runs.  At most one, owned by itself.
#pragma once

#include "syslog.h"
#include "zwin.h"

class CQsmonDoc;

class CQsCommand : public CDialog {
 public:
  CQsCommand(CQsmonDoc *doc, int history);
  BOOL Create();
  // Puts the text into the history, then runs it with the output list registered.
  void IssueCmd(const CString &text, CComboBox *box);
  BOOL OnInitDialog() override;

 protected:
  void OnOK() override;
  void OnCancel() override;  // the close box: the console goes
  void OnIssue();
  void OnSize(UINT type, int cx, int cy) override;
  void PostNcDestroy() override;
  DECLARE_MESSAGE_MAP()

 private:
  CQsmonDoc *m_doc;
  int m_history;
  CtlPlacement m_out, m_box;
};
