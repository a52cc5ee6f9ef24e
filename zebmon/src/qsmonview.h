// The view of the monitor's frame; the tree of servers and clients grows here.
#pragma once

#include "zwin.h"

class CQsmonTreeView : public CView {
  DECLARE_DYNCREATE(CQsmonTreeView)

 protected:
  DECLARE_MESSAGE_MAP()
};
