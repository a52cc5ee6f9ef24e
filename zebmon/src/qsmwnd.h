// What every monitoring window shares: a modeless window about one server or client that the
// document lists, that asks the server for data, registers its answer callbacks in its own
// callback list, waits a bounded time for the first answers and fills its controls from the
// answers about its object.  Dialog windows derive from CQsmDialog; the two information sheets
// use the helpers below.
#pragma once

#include <functional>

#include "qscblist.h"
#include "qsipcobj.h"
#include "syslog.h"
#include "zwin.h"

class CQsmonDoc;

namespace zebmon {

// A request's wait: flushes the server connection and runs the dispatch session for `seconds`
// (monitor_poll_timeout when negative).
void RequestWait(double seconds = -1);

// Starts reading an answer: the message's first field is the name of the server or client it
// is about.  True when that name is `name`, byte for byte; false (and nothing to do) when the
// answer is about another object, and false with `warning` printed (and, when `expect`, the
// internal-validation report) when the name cannot be read.  Leaves the message's current field
// after the name.
bool AnswerFor(TipcMsg &msg, const CString &name, const char *warning, bool expect);

// Prints the window's parse warning and, when `expect`, the internal-validation report.
void ParseFailed(const char *warning, bool expect);

// The row labelled `label` of a list (appended when there is none; rows are never removed) gets
// the values in columns 1 to n, each written with "%d".
void SetListRow(CListCtrl *list, const char *label, const T_INT4 *values, int n);

// Reads the option records of an option poll's answer after its name, while whole records
// can be read: each record's name, type and value text go into `options`, replacing the
// record of the same name where there is one (a second answer does not double the list),
// else appended.  The records belong to the array.
void ReadOptions(TipcMsg &msg, CPtrArray &options);
void DeleteOptions(CPtrArray &options);
// Empties the report list and shows the records in array order: the name, the type word and
// the value.
void FillOptions(CListCtrl *list, const CPtrArray &options, const char *(*type_word)(int type));
// Empties the list box and adds the strings (the list box sorts them where it sorts).
void FillListBox(CListBox *box, const CStringArray &strings);
// The strings of a str_array field.
void SetStrings(CStringArray &out, T_STR *strings, T_INT4 count);

// The process callback's message.
inline T_IPC_MSG CbMsg(T_CB_DATA data) { return reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg; }

// Adds the window (made on the heap) to the document's list and creates it with `create`.  A
// window that could not be made is taken out of the list again and deleted; false then.
bool OpenWindow(CQsmonDoc *doc, CWnd *w, const std::function<BOOL()> &create);

}  // namespace zebmon

// A monitoring dialog: its document, the name of its server or client and its callback list.
// It is created without a parent, closes (button, close box, Escape) by destroying itself, and
// deletes itself after its window is gone, leaving the document's list.  A full disconnect
// forgets its callbacks (they went with the connection).
class CQsmDialog : public CDialog {
 public:
  CQsmDialog(UINT template_id, CQsmonDoc *doc, const char *name);
  ~CQsmDialog() override;
  // Creates the dialog from its template as a top-level modeless window (owned by `parent`
  // when one is given).
  BOOL Create(CWnd *parent = nullptr);
  const CString &GetObjectName() const { return m_name; }
  CQsCbList &Callbacks() { return m_cbList; }

 protected:
  void OnClose();
  void OnCloseButton() { DestroyWindow(); }
  void OnOK() override { DestroyWindow(); }
  void OnCancel() override { DestroyWindow(); }
  LRESULT OnDisconnect(WPARAM wp, LPARAM lp);
  void PostNcDestroy() override;
  // Layout anchors: taken when the dialog is initialised (after the controls are placed), kept
  // on every resize: a stretching control's right and bottom edges, a widening control's right
  // edge keep their distance to the client area's edges, a moving control keeps its size and
  // its distance to the right edge.
  enum class Anchor { kStretch, kWiden, kMove };
  void TakeAnchor(int id, Anchor how);
  void OnSize(UINT type, int cx, int cy) override;
  // Whether the server connection exists (full or warm).
  static bool Connected();
  DECLARE_MESSAGE_MAP()

  UINT m_template;
  CQsmonDoc *m_doc;
  CString m_name;
  CQsCbList m_cbList;

 private:
  struct Anchored {
    int id;
    Anchor how;
    CtlPlacement place;
  };
  std::vector<Anchored> m_anchors;
};
