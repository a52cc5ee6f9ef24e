/* The login layer: certificates and their cache, the per-connection key of the login exchange,
 * authentication messages and identities, the certificate log, the credentials file and the
 * login to the broker.
 *
 * Secrets kept between processes of one user live in the private directory
 * "<socket directory>/user-<euid>" (0700, this user's): the storage key "storage.key" (32 random
 * bytes, made at first use) with which the credentials file and the certificate log are sealed,
 * the credentials file "<user><process group>.brk" and certificate logs "<name>.log".  Each is
 * read only from a regular file of this user without group or other permissions.
 *
 * The key of the login exchange is agreed by X25519: the client sends, unsealed, a login_request
 * of exactly int4 2 and its 32-byte public key A; the broker answers a login_response of
 * exactly int4 2 and its public key B; both take HKDF-SHA256 over the shared secret, no salt,
 * info "login key" || A || B, 32 bytes.  Without an identity key of the broker, an active man in
 * the middle on TCP can still pose as the broker. */
#ifndef QSIPC_LOGIN_H
#define QSIPC_LOGIN_H

#include "qsipc/types.h"
#include "qsipc/conn.h"
#include "qsipc/srv.h"

T_EXTERN_C_BEGIN

/* A certificate: its key bytes, their length, the id under which it is cached (NULL: an unnamed
 * certificate, never cached) and its expiry in wall-clock seconds (0.0: none). */
typedef struct T_OVM_CERTIFICATE_STRUCT {
  T_PTR certificate;
  T_INT4 length;
  T_STR key;
  T_REAL8 expiry;
} T_OVM_CERTIFICATE_STRUCT, *T_OVM_CERTIFICATE;

typedef T_PTR (*T_OVM_CERTIFICATE_TRAV_FUNC)(T_CONST_STR key, T_OVM_CERTIFICATE cert, T_PTR arg);

/* The authentication calls report -1 (not logged in) and -2 (not a readable authentication
 * message), numbers without a text. */
#define T_ERR_OVM_NOT_LOGGED_IN (-1)
#define T_ERR_OVM_BAD_AUTHENTICATION (-2)

/* A new certificate of `length` bytes (error 7 for 0 or less): the data copied, or with NULL data
 * random bytes of the system's generator.  A named one is cached under its id (case ignored;
 * error 6 when that id is cached already). */
T_OVM_CERTIFICATE TovCertificateCreate(T_PTR data, T_INT4 length, T_CONST_STR key, T_REAL8 expiry);
T_BOOL TovCertificateDestroy(T_OVM_CERTIFICATE cert);
T_OVM_CERTIFICATE TovCertificateLookup(T_CONST_STR key);
/* Calls func for each cached certificate until one call returns non-NULL, which is returned. */
T_PTR TovCertificateTraverse(T_OVM_CERTIFICATE_TRAV_FUNC func, T_PTR arg);
T_BOOL TovCertificateCleanCache(void);

/* The key of the login exchange on a connection, an unnamed certificate of 32 bytes with expiry
 * 0.0 that the caller destroys.  On the answering end it is the key agreed when the offer was
 * answered (taken once); otherwise this end offers its public key and waits up to the option
 * server_read_timeout for the answer.  NULL (error 3 for a NULL connection) when no key is
 * agreed. */
T_OVM_CERTIFICATE TovInternalKeyCreate(T_IPC_CONN conn);

/* Sealing with a certificate's bytes (TovMsgSeal, TovMsgUnseal).  Unsealing a message that is not
 * sealed gives a copy of it; only a result that carries the message validity tag is returned. */
T_IPC_MSG TovMsgSealWithCertificate(T_IPC_MSG msg, T_OVM_CERTIFICATE cert);
T_IPC_MSG TovMsgUnsealWithCertificate(T_IPC_MSG msg, T_OVM_CERTIFICATE cert);

/* The certificate log "<private directory>/<name>.log": records of issued certificates sealed
 * with the storage key.  Refilling skips records that are not sealed with it. */
T_BOOL TovCertificateOpenLogFile(T_CONST_STR name);
T_BOOL TovCertificateCloseLogFile(void);
T_BOOL TovCertificateIsLogFileOpen(void);
T_BOOL TovCertificateWriteToLogFile(T_CONST_STR key, T_OVM_CERTIFICATE cert);
T_BOOL TovCertificateInitFromLogFile(T_CONST_STR name);

/* The credentials file of this user and process group, or NULL when its name would pass the
 * bounds (51 characters of user name, 99 of name, 255 of path) or the private directory is not
 * usable.  A process-wide buffer rebuilt at each call. */
T_STR TovIdentityGetFileName(void);

/* The id of a message's certificate: "<pid>/<user><destination with the default prefix>/<sequence
 * number>", the sequence number raised whenever a certificate this process made for a message
 * had expired.  A process-wide buffer that the next call replaces. */
T_STR TovMsgGetCertificateId(T_CONST_STR user, T_IPC_MSG msg);

/* The tag pairs of an authentication message (type 32 authenticated: int4 1, the certificate id
 * or "", the sealed message when there is an id, then the pairs 2 user, 3 role, 4 user data),
 * pointing into it.  NULL when absent (the error number untouched) or, with error -2, when the
 * message is no readable authentication message. */
T_STR TovMsgAuthenticationExtractUser(T_IPC_MSG auth);
T_STR TovMsgAuthenticationExtractRole(T_IPC_MSG auth);
T_IPC_MSG TovMsgAuthenticationExtractUserData(T_IPC_MSG auth);
/* An identity is an authentication message a program keeps (usually one without a wrapped
 * message); TRUE when the value is there.  A NULL out pointer: error 3. */
T_BOOL TovIdentityGetUser(T_IPC_MSG identity, T_STR *user_return);
T_BOOL TovIdentityGetRole(T_IPC_MSG identity, T_STR *role_return);
T_BOOL TovIdentityGetUserData(T_IPC_MSG identity, T_IPC_MSG *data_return);
T_BOOL TovIdentityDestroy(T_IPC_MSG identity);
/* A copy of `msg`, or with NULL the identity of this process's login (TovMsgCreateAuthentication
 * of NULL). */
T_IPC_MSG TovIdentityCreate(T_IPC_MSG msg);

/* Only for a logged-in process (TovIsLoggedIn; error -1 otherwise).  The authentication message
 * of `msg`: the message sealed with its certificate (from the cache, else asked of the broker,
 * once more when the broker gave none) and this login's user, role and user data; with NULL the
 * process's identity.  Verifying gives the wrapped message unsealed with the certificate of its
 * id (cached or fetched from the broker), or NULL: error 7 for another type, -2 for another
 * format, an id that does not begin with digits, "/", the message's user and "/", or a wrapped
 * message that is not sealed; NULL too when the broker has no certificate of that id.  Any
 * logged-in user can fetch the certificate of any id, so a verified message shows that a
 * logged-in user sent it under that name, not which one. */
T_IPC_MSG TovMsgCreateAuthentication(T_IPC_MSG msg);
T_IPC_MSG TovMsgVerifyAuthentication(T_IPC_MSG auth);

/* Only for a logged-in process (TovIsLoggedIn): the role and user data sent with the next
 * authentication message and login request.  The credentials file is not rewritten. */
T_BOOL TovIdentitySetRole(T_CONST_STR role);
T_BOOL TovIdentitySetUserData(T_IPC_MSG msg);

/* The login to the broker.  Logged in means a broker connection and a login certificate.
 * TovLoginCreate keeps copies of the login data (user and password required, error 3) and logs
 * in with them; it refuses a process that is logged in already.  TovLoginReconnect logs in again
 * with the data kept, the broker session created with `status`.  A refusal prints the broker's
 * reason on one line; the data stays for a later attempt.  TovIsLoggedIn logs in when it can:
 * after a lost connection again with the data kept, otherwise with the data of the credentials
 * file of this user and process group, which is removed when it does not load or the broker
 * refuses it.  TovLoginDestroy logs off (the password is wiped) and removes the credentials file
 * when this process wrote it.  The wait for each reply is the option server_read_timeout. */
T_BOOL TovLoginCreate(T_CONST_STR user, T_CONST_STR password, T_CONST_STR role, T_IPC_MSG user_data);
T_BOOL TovLoginReconnect(T_IPC_SRV_CONN_STATUS status);
T_BOOL TovIsLoggedIn(void);
T_BOOL TovLoginDestroy(void);
/* Always 1: certificates handed out by the broker. */
T_INT4 TovAuthGetMethod(void);

/* The sealed traffic with the broker.  TovBrkMsgSend seals the message with the certificate the
 * reference designates and sends it on the broker session (TRUE when the flush succeeded; after
 * a failed flush once more, sealed with what the reference designates then, so that a new login
 * in between is used).  TovBrkMsgReceive waits up to `timeout` seconds for a message of the type
 * on the broker connection and returns it unsealed, owned by the caller; only a message that
 * opens with the certificate counts.  A NULL argument or certificate: error 3. */
T_BOOL TovBrkMsgSend(T_IPC_MSG msg, T_OVM_CERTIFICATE *cert);
T_IPC_MSG TovBrkMsgReceive(T_REAL8 timeout, T_IPC_MT mt, T_OVM_CERTIFICATE *cert);

T_EXTERN_C_END

#endif
