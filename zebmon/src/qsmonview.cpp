#include "qsmonview.h"

IMPLEMENT_DYNCREATE(CQsmonTreeView, CView)

BEGIN_MESSAGE_MAP(CQsmonTreeView, CView)
END_MESSAGE_MAP()
