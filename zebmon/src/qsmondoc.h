// The monitor's document: for now only the AutoConnect flag, kept in the profile.
#pragma once

#include "zwin.h"

class CQsmonDoc : public CDocument {
  DECLARE_DYNCREATE(CQsmonDoc)
 public:
  CQsmonDoc();
  ~CQsmonDoc() override;
  BOOL OnNewDocument() override;
  void Serialize(CArchive &ar) override;
  void SetAutoConnect(int flag) { m_autoConnect = flag; }
  int IsAutoConnect() const { return m_autoConnect; }

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  int m_autoConnect = 0;
};
