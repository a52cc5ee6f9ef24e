// The message viewer (template 169): one message's header properties as texts and its fields
// as a tree, one item per field with an image for the field's type, nested messages and array
// elements beneath their field.  It reads the message only while it opens.
#pragma once

#include "qsmwnd.h"

// One row of the image table: the image of a field type in the viewer's image list.
class CObBitMap : public CObject {
 public:
  CObBitMap(T_INT4 image, T_INT4 type) : m_image(image), m_type(type) {}
  T_INT4 m_image;
  T_INT4 m_type;
};

class CQsmViewMessage : public CQsmDialog {
 public:
  CQsmViewMessage(CQsmonDoc *doc, T_IPC_MSG msg);
  ~CQsmViewMessage() override;
  BOOL OnInitDialog() override;
  // Shows the message's fields in the tree.
  void FillMsgTree(T_IPC_MSG msg);
  // The image table: {bitmap id, field type}, ending with {-1, -1}; a pair's place is its
  // image's index.
  static const int kBitmaps[][2];
  // The image of a field type (0 for a type without one).
  int ImageOf(int type) const;

 protected:
  void OnTreeDblclk(NMHDR *hdr, LRESULT *result);
  void OnTreeRclick(NMHDR *hdr, LRESULT *result);
  DECLARE_MESSAGE_MAP()

 private:
  static T_PTR AddFieldsToList(T_IPC_MSG msg, T_IPC_MSG_TRAV trav, T_PTR arg);
  HTREEITEM Insert(const CString &text, int type, int image_type);
  void AddMessage(T_IPC_MSG msg, int item_data);
  CTreeCtrl *Tree();

  T_IPC_MSG m_msg;  // not owned
  CImageList m_images;
  CMapWordToOb m_imageMap;
  HTREEITEM m_parent = nullptr;
};
