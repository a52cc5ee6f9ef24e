// Tobj: the base of every class of the object binding.  It records in `status` whether the
// object's last operation worked; the reason of a FALSE status is the calling thread's error
// number (TutErrNumGet).  No operation of the binding throws.
//
// These are the system's only C++ public headers; they wrap the C interface of libqsipc.
#ifndef QSIPCOBJ_TOBJ_H
#define QSIPCOBJ_TOBJ_H

#include "qsipc.h"

namespace qs {
namespace obj {
// The binding's own helpers reach the handles the classes wrap through this.
struct Access;
}  // namespace obj
}  // namespace qs

class Tobj {
 public:
  Tobj() noexcept : status(T_TRUE) {}
  virtual ~Tobj() noexcept;

  // Outcome of the object's last operation; TRUE after construction.
  T_BOOL status;
};

#endif
