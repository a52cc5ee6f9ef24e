#include "qsmondoc.h"

IMPLEMENT_DYNCREATE(CQsmonDoc, CDocument)

BEGIN_MESSAGE_MAP(CQsmonDoc, CDocument)
END_MESSAGE_MAP()

CQsmonDoc::CQsmonDoc() = default;

CQsmonDoc::~CQsmonDoc() { AfxGetApp()->WriteProfileInt("Settings", "AutoConnect", m_autoConnect == 1 ? 1 : 0); }

BOOL CQsmonDoc::OnNewDocument() {
  if (!CDocument::OnNewDocument()) return FALSE;
  m_autoConnect = static_cast<int>(AfxGetApp()->GetProfileInt("Settings", "AutoConnect", 0));
  return TRUE;
}

void CQsmonDoc::Serialize(CArchive &ar) {
  if (ar.IsStoring()) {
    ar << static_cast<LONG>(m_autoConnect);
  } else {
    LONG v = 0;
    ar >> v;
    m_autoConnect = static_cast<int>(v);
  }
}
