/* Growable arrays of untyped pointers, kept contiguous and in order, with change notifications
 * to the array's ptr_ary_change callbacks.  Items are compared by identity and never owned. */
#ifndef QSUTIL_PTRARY_H
#define QSUTIL_PTRARY_H

#include "qsutil/types.h"
#include "qsutil/callback.h"

T_EXTERN_C_BEGIN

/* The record is read directly through T_GPA_COUNT and T_GPA_ITEM. */
typedef struct T_PTR_ARY_STRUCT {
  T_PTR *ptr_ary;     /* the items from index 0; one slot more than the capacity */
  T_INT4 capacity;    /* slots available for items */
  T_INT4 count;       /* items held */
  T_INT4 increment;   /* growth step: the size given at creation */
  T_CB_LIST change_cb_list; /* the array's ptr_ary_change callbacks, NULL until the first */
} T_PTR_ARY_STRUCT, *T_PTR_ARY;

#define T_GPA_COUNT(ary) ((ary)->count)
#define T_GPA_ITEM(ary, i) ((ary)->ptr_ary[(i)])

/* Kinds of change. */
#define T_PTR_ARY_CHANGE_INSERT 0
#define T_PTR_ARY_CHANGE_REMOVE 1
#define T_PTR_ARY_CHANGE_REPLACE 2
#define T_PTR_ARY_CHANGE_REMOVE_ALL 3
#define T_PTR_ARY_CHANGE_SWAP 4
#define T_PTR_ARY_CHANGE_CLEAR 5
#define T_PTR_ARY_CHANGE_SORT 6

/* The data of a ptr_ary_change callback; the object of the call is the array. */
typedef struct T_PTR_ARY_CHANGE_CB_DATA_STRUCT {
  T_CB cb;
  T_INT4 kind;
  T_PTR item;
  T_INT4 index;
  T_PTR other_item;
  T_INT4 other_index;
} T_PTR_ARY_CHANGE_CB_DATA_STRUCT, *T_PTR_ARY_CHANGE_CB_DATA;

typedef void (*T_PTR_ARY_FUNC)(T_INT4 index, T_PTR item, T_PTR arg);
/* Below 0 puts a before b. */
typedef int (*T_PTR_ARY_COMPARE_FUNC)(T_PTR a, T_PTR b);

T_PTR_ARY TutPtrAryCreate(T_INT4 initial_size);
T_BOOL TutPtrAryDestroy(T_PTR_ARY ary, T_PTR_ARY_FUNC func, T_PTR arg);
T_BOOL TutPtrAryClear(T_PTR_ARY ary, T_PTR_ARY_FUNC func, T_PTR arg);
T_BOOL TutPtrAryAppend(T_PTR_ARY ary, T_PTR item, T_INT4 *index_return);
T_BOOL TutPtrAryInsertItemAtIndex(T_PTR_ARY ary, T_PTR item, T_INT4 index);
T_BOOL TutPtrAryInsertBefore(T_PTR_ARY ary, T_PTR anchor, T_PTR item);
T_BOOL TutPtrAryInsertAfter(T_PTR_ARY ary, T_PTR anchor, T_PTR item);
T_BOOL TutPtrAryRemoveItemAtIndex(T_PTR_ARY ary, T_INT4 index, T_PTR *item_return);
T_BOOL TutPtrAryRemove(T_PTR_ARY ary, T_PTR item);
T_BOOL TutPtrAryRemoveAll(T_PTR_ARY ary, T_PTR item, T_INT4 *count_return);
T_BOOL TutPtrAryReplaceItemAtIndex(T_PTR_ARY ary, T_PTR item, T_INT4 index, T_PTR *old_return);
T_BOOL TutPtrArySwapItems(T_PTR_ARY ary, T_INT4 first, T_INT4 second);
T_BOOL TutPtrAryGetItemIndex(T_PTR_ARY ary, T_PTR item, T_INT4 *index_return);
T_BOOL TutPtrAryItemExists(T_PTR_ARY ary, T_PTR item);
T_BOOL TutPtrAryGetItemCount(T_PTR_ARY ary, T_INT4 *count_return);
T_BOOL TutPtrAryGetItemAtIndex(T_PTR_ARY ary, T_INT4 index, T_PTR *item_return);
T_PTR *TutPtrAryGetArray(T_PTR_ARY ary);
T_BOOL TutPtrArySort(T_PTR_ARY ary, T_PTR_ARY_COMPARE_FUNC compare);
T_CB TutPtrAryChangeCbCreate(T_PTR_ARY ary, T_CB_FUNC func, T_PTR arg);
T_CB TutPtrAryChangeCbLookup(T_PTR_ARY ary, T_CB_FUNC func, T_PTR arg);

T_EXTERN_C_END

#endif
