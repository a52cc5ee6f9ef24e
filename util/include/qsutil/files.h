/* File and directory names, hashed base names, the shared open-file table, the editor,
 * directory search lists and the process's dump file.
 *
 * Every library and program opens its files through TutOpenFile and closes them with
 * TutCloseFile: one stream is shared per file name and mode and counted, a leading "~/" is
 * expanded from HOME, and a file opened with mode "w" is first moved aside to its backup name
 * (option backup_name, default "~"). */
#ifndef QSUTIL_FILES_H
#define QSUTIL_FILES_H

#include <stdio.h>
#include <stdarg.h>
#include "qsutil/types.h"
#include "qsutil/list.h"

T_EXTERN_C_BEGIN

/* One record of the open-file table per distinct open (name, mode), in the order of opening. */
typedef struct T_FILE_NODE_STRUCT {
  struct T_FILE_NODE_STRUCT *prev;
  struct T_FILE_NODE_STRUCT *next;
  char *fname;      /* the name after "~/" expansion */
  char *mode;       /* the open mode */
  FILE *file_ptr;   /* the shared stream */
  T_INT4 ref_count; /* TutOpenFile calls not yet matched by TutCloseFile */
} T_FILE_NODE_STRUCT, *T_FILE_NODE;

/* Replaceable open and close: (name, mode) -> stream; (stream) -> 0 for success. */
typedef FILE *(*T_FILE_OPEN_FUNC)(const char *name, const char *mode);
typedef int (*T_FILE_CLOSE_FUNC)(FILE *file);
/* Traversals stop at the first call that returns non-NULL and return that value. */
typedef T_PTR (*T_FILE_TRAV_FUNC)(T_FILE_NODE node, T_PTR arg);
typedef T_PTR (*T_PATH_TRAV_FUNC)(const char *dir, T_PTR arg);

/* A directory search list: a pointer queue of owned directory names, in the order added. */
typedef T_PTR_QUEUE *T_PATH;

/* ---- names ----
 * The calls that fill a caller's buffer do not know its size: the caller gives room for the
 * whole result. */
T_BOOL TutHasExtension(const char *name, const char *ext);
char *TutBuildFileName(char *buf, const char *dir, const char *base, const char *ext);
char *TutBuildDirName(char *buf, const char *base_dir, const char *sub_dir);
/* A base name usable as a file name in dir: the name itself when it is short enough
 * (QS_MAX_BASE_NAME, default 255) and ordinary, else 8 hexadecimal digits remembered by a
 * ".nam" file in dir.  *base_return is a new string the caller frees with T_FREE. */
T_BOOL TutBuildBaseName(const char *dir, const char *name, char **base_return, T_BOOL create_files);
T_BOOL TutSetCheckOnly(T_BOOL check_only);
/* The text after the last "/"; with a NULL buf, a shared 256-byte buffer (longer names are
 * cut) that the next such call overwrites. */
char *TutGetFileName(const char *path, char *buf);
/* Splits a path into directory, base name and extension (three new strings). */
T_BOOL TutFileExplodeName(const char *path, char **dir_ptr, char **base_ptr, char **ext_ptr);

/* ---- tests and simple operations ---- */
T_BOOL TutFileExists(const char *name);
T_BOOL TutFileWritable(const char *name);
/* The system's result: 0 on success, else non-zero with errno set. */
int TutDeleteFile(const char *name);
T_BOOL TutBackupFile(const char *name);
T_BOOL TutFileGetSize(const char *name, int *size);
T_BOOL TutGetTmpFilePath(char *buf);

/* ---- the open-file table ---- */
FILE *TutFOpen(const char *name, const char *mode);
FILE *TutOpenFile(const char *name, const char *mode);
FILE *TutLookupFile(const char *name);
T_BOOL TutCloseFile(FILE *file);
T_BOOL TutFlushFile(FILE *file);
T_BOOL TutSetFileOpenFunc(T_FILE_OPEN_FUNC func);
T_BOOL TutSetFileCloseFunc(T_FILE_CLOSE_FUNC func);
T_PTR TutFileTraverse(T_FILE_TRAV_FUNC func, T_PTR arg);
T_BOOL TutFileExamine(void);

/* ---- showing files ---- */
T_BOOL TutCatFile(const char *name);
T_BOOL TutEditFile(const char *name, int line);
FILE *TutViewFilePtr(FILE *file);

/* ---- directory search lists ---- */
T_PATH TutPathCreate(void);
T_PATH TutPathAddDir(T_PATH path, const char *dir);
void TutPathDeleteDir(T_PATH path, const char *dir);
T_PTR TutPathForEachDir(T_PATH path, T_PATH_TRAV_FUNC func, T_PTR arg);
void TutPathDestroy(T_PATH path);
/* With a NULL buf the result is a shared 256-byte buffer; candidates that do not fit are
 * passed over. */
char *TutPathFindFile(T_PATH path, const char *name, char *buf);

/* ---- the dump file ---- */
FILE *TutDumpOpen(void);
FILE *TutDumpOpenAppend(void);
void TutDumpOutVa(const char *format, va_list args);
void TutDumpOut(const char *format, ...) __attribute__((format(printf, 1, 2)));
T_BOOL TutDumpClose(void);
T_BOOL TutDumpView(void);
T_BOOL TutDumpRemove(void);
T_BOOL TutDumpGetName(char **name_return);

T_EXTERN_C_END

#endif
