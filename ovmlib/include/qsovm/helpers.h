/* Small services of the kit: "%"-delimited token and environment expansion, time-stamped log
 * lines, an assertion routine, operating-system helpers and memory helpers.  The calls that
 * return text return process-wide buffers: callers on several threads copy the result at once. */
#ifndef QSOVM_HELPERS_H
#define QSOVM_HELPERS_H

#include "qsutil.h"

T_EXTERN_C_BEGIN

/* Log classes of ovm_msg_put: assertion and error lines go to standard error and then to the
 * output (TutOut) unless both are the same stream; the other two to the output only. */
#define OVM_MSG_ASSERT 1000
#define OVM_MSG_ERROR 1001
#define OVM_MSG_WARNING 1002
#define OVM_MSG_INFO 1003

/* The text with its tokens ("%INSTANCE%", "%DATE%", "%OPT <option>%") expanded, or NULL for a
 * text that is empty or holds nothing but "%" signs.  Results are cut at 1999 characters. */
T_STR ovParseTokenString(T_CONST_STR text);
/* The expansion of a piece that begins with a token word, or NULL. */
T_STR ovFindTokenString(T_CONST_STR piece);
/* The text with its "%"-delimited environment variables expanded; an unset name stays between
 * two "%" signs.  NULL as ovParseTokenString. */
T_STR TovStringExpandEnvVars(T_CONST_STR text);

/* Writes one line: a "%d-%H:%M:%S" time stamp, ": " and the formatted text; returns the class. */
T_INT4 ovm_msg_put(T_INT4 msg_class, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Writes "\nAssertion failed: <file>, line <line> \n" as an assertion line and aborts. */
void _YBAssert(T_CONST_STR file, T_INT4 line);

T_STR ovm_sys_get_user(void);
T_STR ovm_sys_get_system(void);
T_INT4 ovm_sys_get_pid(void);
T_INT4 ovm_sys_proc_exists(T_INT4 pid);
/* The number of processes whose status line (process id and command line) holds name as
 * plain text; read from /proc, never through a shell. */
T_INT4 ovm_sys_pname_count(T_CONST_STR name);
T_STR ovm_sys_get_instance(void);
/* Runs the command line through the shell (that is its job: never give it outside text). */
T_INT4 ovm_sys_submit(T_CONST_STR command);
T_INT4 ovm_sys_switch_dbinst(T_CONST_STR spec);
T_STR ovm_sys_sqlnet_alias_fn(void);
T_STR ovm_sys_get_dbinst(void);
T_INT4 ovm_sys_newgroup(void);
T_INT4 ovm_sys_reap_children(T_INT4 value);
T_INT4 ovm_sys_get_envvbl(T_CONST_STR name, T_STR *value_return);
T_INT4 ovm_sys_usleep(T_INT4 microseconds);
T_INT4 ovm_sys_proc_kill(T_INT4 pid);
T_INT4 ovm_sys_proc_term(T_INT4 pid);
T_INT4 ovm_sys_increase_tablesize(void);
T_INT4 ovm_sys_err(T_CONST_STR text);

/* Memory helpers over malloc and free (blocks are zeroed); running out of memory ends the
 * process with status 255. */
T_PTR ovm_mem_alloc(T_INT4 size);
T_PTR ovm_mem_realloc(T_PTR block, T_INT4 old_size, T_INT4 new_size);
T_PTR ovm_mem_realloc_chk(T_PTR block, T_INT4 *size, T_INT4 new_size);
T_INT4 ovm_mem_array_put(T_PTR *array, T_INT4 *capacity, T_PTR element, T_INT4 element_size, T_INT4 position);
T_INT4 ovm_mem_argv_copy(T_STR **vector, T_STR *strings, T_INT4 count);
void ovm_mem_argv_free(T_STR *vector, T_INT4 count);
T_STR *ovm_mem_argv_realloc(T_STR *vector, T_INT4 old_count, T_INT4 new_count, T_INT4 element_size);
T_STR *ovm_mem_argv_realloc_chk(T_STR *vector, T_INT4 *count, T_INT4 new_count, T_INT4 element_size);

T_EXTERN_C_END

#endif
