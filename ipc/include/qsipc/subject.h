/* Subject names: matching with wildcards, the default subject prefix and the process's unique
 * subject.
 *
 * A subject name is a path of components separated by "/" (a run of several "/" is one
 * separator; a trailing "/" adds nothing).  Names compare without regard to case.  Either name
 * of a match may hold wildcards: "*" inside a component stands for any run of characters, the
 * empty run included; a component that is exactly "..." stands for any number of components,
 * none included.  Absolute names begin with "/"; a relative name is matched by its components
 * as they stand. */
#ifndef QSIPC_SUBJECT_H
#define QSIPC_SUBJECT_H

#include "qsutil.h"

T_EXTERN_C_BEGIN

/* Stores in *match_return whether the two names match and returns T_TRUE; error 3 for a NULL
 * argument.  The two names play the same part.  The time taken grows with the product of the
 * two names' lengths, never faster. */
T_BOOL TipcSubjectMatch(T_CONST_STR name1, T_CONST_STR name2, T_BOOL *match_return);

/* Clears the safe string and fills it with the name made absolute: an absolute name unchanged,
 * any other name after the value of the option default_subject_prefix and a "/" (unless the
 * prefix ends in one); without a prefix value the name stays as it is.  Returns the safe
 * string's text, or NULL with error 3 for a NULL argument. */
T_STR TipcSubjectAddDefaultPrefix(T_CONST_STR name, T_SAFE_STRING *result);

/* The process's unique subject (the option unique_subject, made absolute with the default
 * prefix when it is relative).  The text belongs to a process-wide cache and stays valid until
 * either option changes and the subject is asked for again.  NULL with error 8 while the option
 * unique_subject does not exist. */
T_STR TipcSubjectGetUnique(void);

T_EXTERN_C_END

#endif
