/*
 * jurixlib.h: the Pelmar platform's C library, as the web access server task uses it.
 *
 * Conventions
 *  - Every operation that can fail answers a 16-bit status (JSTATUS); 0 is success. The two top
 *    bits of a status are flags; status & 0x3fff is the error code.
 *  - Texts handed across this boundary are in the platform character set (JMBCS) and end with one
 *    NUL unless an argument says that a length is given instead. jurix_translate converts between
 *    UTF-8 and JMBCS.
 *  - Handles are 32-bit numbers; 0 is never a valid handle. A stale or released handle gives a
 *    status (or is ignored by operations that answer nothing); it never crashes the library.
 *  - Output buffers are never written past the size the caller gives.
 *  - The numbers after "ord." are the platform's ordinals, kept as documentation.
 *
 * Fault injection (stand-in only, for tests): a line JurixFault.<operation>=<status> in jurix.ini
 * makes that operation answer the status (decimal or 0x hex; any other value gives
 * JERR_FAULT_INJECTED) instead of doing its work, e.g. JurixFault.jurix_mq_create=262. It applies
 * to every operation that answers a status, from the moment the file is saved; operation names
 * compare case-insensitively.
 */
#ifndef JURIXLIB_H
#define JURIXLIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(JURIX_BUILDING_LIBRARY)
#define JURIX_API __attribute__((visibility("default")))
#else
#define JURIX_API
#endif

typedef uint16_t JSTATUS;
typedef uint32_t JHANDLE;
typedef uint32_t JNOTEID;
typedef uint64_t JKEYOBJ;
typedef uint64_t JASSERTION;

/* ---------------------------------------------------------------------------------------------
 * Statuses with a fixed meaning. The library's other statuses are listed with their texts by
 * jurix_format_error; their numbers are the library's own.
 * ------------------------------------------------------------------------------------------- */
#define JERR_OK 0u
#define JERR_ITEM_NOT_FOUND 546u     /* jurix_item_delete: the item is absent */
#define JERR_INVALID_NOTE 551u       /* jurix_note_open: the note is deleted or not a note */
#define JERR_NAME_NO_MEMBER 784u     /* NAMEGetTextItem2: no such member ... */
#define JERR_NAME_NO_ITEM 785u       /* ... no such item in the match ... */
#define JERR_NAME_NO_VALUE 786u      /* ... the item holds no text */
#define JERR_MQ_EMPTY 1124u          /* jurix_mq_get: the queue holds no message */
#define JERR_MISSING_ENTRY 0xffffu   /* answered only by the task's replacements of missing entries */

/* General statuses of this library (texts in jurix_format_error). */
#define JERR_BAD_HANDLE 0x0101u      /* a stale, released or foreign handle */
#define JERR_BAD_ARGUMENT 0x0102u    /* a null pointer, a size of 0 or a value out of range */
#define JERR_NOT_INITIALIZED 0x0103u /* JurixInit has not succeeded in this process */
#define JERR_DATA_DIRECTORY 0x0104u  /* the data directory is missing, unusable or unsafe */
#define JERR_SETTINGS_FILE 0x0105u   /* jurix.ini cannot be read or has a line that does not parse */
#define JERR_CONTROL_STORE 0x0106u   /* the control store (queues, status lines, statistics) failed */
#define JERR_NO_MEMORY 0x0107u       /* out of memory, or a memory handle could not be locked */
#define JERR_FAULT_INJECTED 0x0108u  /* reserved: the fault-injection setting names no status */
#define JERR_BUFFER_TOO_SMALL 0x0109u
#define JERR_ALREADY_INITIALIZED 0x010au
#define JERR_NO_SERVER_NAME 0x010bu  /* jurix.ini sets no ServerName */
#define JERR_MQ_NOT_FOUND 0x0201u    /* no queue of that name */
#define JERR_MQ_EXISTS 0x0202u       /* the queue is owned by another running process */
#define JERR_MQ_TOO_LONG 0x0203u     /* a message longer than the queue accepts */
#define JERR_MQ_BUFFER 0x0204u       /* the caller's buffer cannot hold the waiting message */
#define JERR_MQ_FULL 0x0205u         /* the queue holds as many messages as its quota */
#define JERR_MQ_OWNER_GONE 0x0206u   /* the process that owns the queue is no longer running */
#define JERR_TASK_NOT_RUNNING 0x0207u /* no running task of that name */
#define JERR_STAT_KIND 0x0211u       /* a statistic value of a kind the library does not know */
#define JERR_THREAD_NOT_INIT 0x0221u /* jurix_thread_term on a thread that was never initialised */
#define JERR_OIDC_NOT_CONFIGURED 0x0231u /* the OIDC entry points have no provider to work with */

/* Translation modes of jurix_translate. */
#define JURIX_TRANSLATE_UTF8_TO_JMBCS 24u
#define JURIX_TRANSLATE_JMBCS_TO_UTF8 22u

/* ---------------------------------------------------------------------------------------------
 * Process and threads, data directory, server identity, translation and errors
 * ------------------------------------------------------------------------------------------- */
/* ord. 15. argv holds argc pointers to JMBCS texts (no terminating null pointer). Opens the data
 * directory ($JURIX_DATA, else ./data) and reads jurix.ini there; a missing or unsafe directory or a
 * line of jurix.ini that does not parse fails with a line on standard error. Succeeds once per
 * process (JERR_ALREADY_INITIALIZED after that) and initialises the calling thread. */
JURIX_API JSTATUS JurixInit(int argc, char **argv);
/* Ends the platform in this process: writes one console line naming the handles (and initialised
 * threads) still open per kind, if any, then closes everything. */
JURIX_API void jurix_term(void);
JURIX_API JSTATUS jurix_post_init(uint64_t *reserved, uint32_t a, uint32_t b);
JURIX_API JSTATUS jurix_thread_init(void);
JURIX_API JSTATUS jurix_thread_term(void);
/* ord. 940. buf holds at least 256 bytes; answers the number of bytes written (no NUL counted). */
JURIX_API uint16_t jurix_data_directory(char *buf);
/* buf holds at least 261 bytes; gets this server's canonical name as JMBCS. */
JURIX_API JSTATUS jurix_server_name(char *buf);
/* ord. 7253. Answers the number of bytes written to dst, never more than cap. */
JURIX_API uint32_t jurix_translate(uint16_t mode, const char *src, uint32_t srclen, char *dst,
                                   uint32_t cap);
/* ord. 724. fmt "%e" writes the text of status; answers the number of bytes written. */
JURIX_API uint16_t jurix_format_error(char *buf, const char *fmt, uint16_t size, JSTATUS status);

/* ---------------------------------------------------------------------------------------------
 * Memory handles
 * ------------------------------------------------------------------------------------------- */
/* ord. 182. Answers null when the handle is not a live memory handle (0 included). */
JURIX_API void *jurix_mem_lock(JHANDLE h);
JURIX_API void jurix_mem_unlock(JHANDLE h); /* ord. 183 */
JURIX_API void jurix_mem_free(JHANDLE h);   /* ord. 143 */

/* ---------------------------------------------------------------------------------------------
 * Add-in task services
 * ------------------------------------------------------------------------------------------- */
/* ord. 41. argv holds argc pointers to NUL-terminated UTF-8 texts. Registers the task, makes its
 * default status line and takes SIGTERM and SIGINT as stop requests. */
JURIX_API JSTATUS AddInSDKInit(int argc, char **argv);
/* ord. 23. One line on the server console. The line is format text: "%%" shows as one '%'. */
JURIX_API void jurix_log_message(const char *line, uint32_t flags);
/* ord. 34. Waits up to ms milliseconds; answers non-zero once a stop has been asked for (and on
 * every later call). */
JURIX_API uint32_t jurix_addin_idle(uint32_t ms);
JURIX_API void jurix_status_line_set_text(JHANDLE line, const char *text); /* ord. 21 */
JURIX_API void jurix_addin_default_status_line(void **reserved, JHANDLE *line); /* ord. 37 */
JURIX_API JHANDLE jurix_status_line_create(const char *task_name); /* ord. 39 */
JURIX_API void jurix_status_line_delete(JHANDLE line);              /* ord. 40 */
JURIX_API void jurix_addin_exit(uint32_t code);

/* Statistic value kinds of jurix_stat_update. */
#define JURIX_STAT_NUMBER 0u
#define JURIX_STAT_TEXT 1u
#define JURIX_STAT_TIME 2u
/* ord. 423. For JURIX_STAT_TEXT, value points to JMBCS text; for JURIX_STAT_NUMBER to a double;
 * for JURIX_STAT_TIME to an 8-byte platform time. */
JURIX_API JSTATUS jurix_stat_update(const char *facility, const char *name, uint16_t flags,
                                    uint16_t kind, const void *value);

/* ---------------------------------------------------------------------------------------------
 * Message queues (shared between processes; each message is taken by exactly one reader)
 * ------------------------------------------------------------------------------------------- */
#define JURIX_MQ_MAX_MESSAGE 65342u
#define JURIX_TASK_QUEUE_PREFIX "MQ$"
JURIX_API JSTATUS jurix_mq_create(const char *name, uint16_t quota, uint32_t options); /* ord. 849 */
JURIX_API JSTATUS jurix_mq_open(const char *name, uint32_t options, JHANDLE *queue);  /* ord. 850 */
JURIX_API void jurix_mq_close(JHANDLE queue, uint32_t options);                      /* ord. 851 */
/* ord. 853. Takes the oldest message; JERR_MQ_EMPTY when there is none. */
JURIX_API JSTATUS jurix_mq_get(JHANDLE queue, char *buf, uint16_t size, uint32_t options,
                               uint32_t timeout, uint16_t *length);
/* Puts one message on a queue by name (the administrator's side). */
JURIX_API JSTATUS jurix_mq_put(const char *name, const char *message, uint16_t length);

/* ---------------------------------------------------------------------------------------------
 * Environment settings (jurix.ini in the data directory)
 * ------------------------------------------------------------------------------------------- */
/* Answers 1 when the setting exists (its value copied as JMBCS, cut to size - 1 bytes), else 0. */
JURIX_API int jurix_env_get_text(const char *name, char *buf, uint16_t size);
/* The setting read as a decimal integer; 0 when it is absent or not a number. */
JURIX_API long jurix_env_get_int(const char *name);

/* ---------------------------------------------------------------------------------------------
 * Databases
 * ------------------------------------------------------------------------------------------- */
/* Paths: "names" (names.jdb; a name without an extension gets ".jdb"), a path relative to the
 * data directory (never through ".."), an absolute path, "SERVER!!" (a server handle: it stands
 * for a server that has a Server document in this server's directory, and has no notes) and
 * "SERVER!!path" (a database of SERVER, which must be this server). */

/* Statuses of databases, notes, formulas and searches. */
#define JERR_DB_NOT_FOUND 0x0301u      /* no database file at that path */
#define JERR_DB_EXISTS 0x0302u         /* a file already exists where a database is created */
#define JERR_DB_NOT_JDB 0x0303u        /* the file is not a database of this library */
#define JERR_DB_IO 0x0304u             /* the database file could not be read or written */
#define JERR_BAD_PATH 0x0305u          /* a database path that is empty, malformed or escapes */
#define JERR_SERVER_UNKNOWN 0x0306u    /* no Server document names that server */
#define JERR_SERVER_HANDLE 0x0307u     /* a server handle where a database is needed */
#define JERR_REMOTE_DB 0x0308u         /* a database of another server */
#define JERR_DB_IN_USE 0x0309u         /* jurix_db_delete: the database is open in this process */
#define JERR_NO_DATABASE 0x030au       /* jurix_note_update: a copy not given a database (field 0) */
#define JERR_UNID_EXISTS 0x030bu       /* another note of the database has that UNID */
#define JERR_SEAL_KEY 0x030cu          /* the sealing key of the data directory is missing or unusable */
#define JERR_DECRYPT 0x030du           /* jurix_note_decrypt: a sealed value does not decrypt */
#define JERR_ITEM_TYPE 0x030eu         /* an item value does not fit its type */
#define JERR_NO_SUCH_VIEW 0x030fu      /* jurix_db_search: the database has no view of that name */
#define JERR_NOT_FORMULA 0x0310u       /* the memory handle holds no compiled formula */
#define JERR_FORMULA_SYNTAX 0x0311u    /* jurix_formula_compile: syntax error */
#define JERR_FORMULA_FUNCTION 0x0312u  /* ... unknown @function */
#define JERR_FORMULA_UNTERMINATED 0x0313u /* ... unterminated text constant */
#define JERR_FORMULA_TOO_LARGE 0x0314u /* ... too long or nested too deeply */
#define JERR_NOT_ACL 0x0315u           /* the memory handle holds no ACL */
#define JERR_ACL_NO_ENTRY 0x0316u      /* the ACL has no entry of that name (or no default entry) */
#define JERR_ACL_LEVEL 0x0317u         /* an access level above 6 (manager) */
#define JERR_NO_SERVER_DOC 0x0318u     /* this server has no Server document */
#define JERR_NO_NET_ADDRESS 0x0319u    /* the Server document has no NetAddress */
#define JERR_PROFILE_EXISTS 0x031au    /* a profile note of that name and user exists */
#define JERR_ACL_DUPLICATE 0x031bu     /* the ACL already has an entry of that name */

JURIX_API JSTATUS jurix_db_open(const char *path, JHANDLE *db);                 /* ord. 2005 */
JURIX_API void jurix_db_close(JHANDLE db);                                      /* ord. 2001 */
JURIX_API JSTATUS jurix_db_close_ext(JHANDLE db, uint32_t a, uint32_t b);       /* ord. 6371 */
JURIX_API JSTATUS jurix_db_create_from_template(const char *template_path, const char *path,
                                                uint16_t a, uint16_t b, uint32_t flags,
                                                JHANDLE *db);                   /* ord. 2626 */
JURIX_API JSTATUS jurix_db_delete(const char *path);                            /* ord. 2039 */
/* ord. 2638. Either buffer may be null; each holds 256 bytes. */
JURIX_API JSTATUS jurix_db_path(JHANDLE db, char *canonical, char *expanded);
/* ord. 939 */
JURIX_API JSTATUS jurix_path_server(const char *path, char *reserved1, char *server, char *reserved2);
/* ord. 5154 */
JURIX_API JSTATUS JDBDbGetTcpHostName(JHANDLE db, char *a, uint16_t alen, char *b, uint16_t blen,
                                      char *host, uint16_t hostlen);
#define JURIX_DBINFO_SIZE 128u
#define JURIX_DBINFO_TITLE 0u
JURIX_API JSTATUS jurix_db_info_get(JHANDLE db, char *info);                    /* ord. 2086 */
JURIX_API void jurix_db_info_modify(char *info, uint16_t field, const char *value); /* ord. 2102 */
JURIX_API JSTATUS jurix_db_info_set(JHANDLE db, const char *info);              /* ord. 2087 */

typedef struct {
  uint8_t bytes[28]; /* the first 16 bytes are the note's UNID */
} JOID;
JURIX_API JSTATUS jurix_db_new_oid(JHANDLE db, JOID *oid); /* ord. 2064 */
JURIX_API JSTATUS jurix_acl_read(JHANDLE db, JHANDLE *acl);
JURIX_API JSTATUS jurix_acl_update_entry(JHANDLE acl, const char *name, uint16_t a,
                                         const char *new_name, uint16_t b, const void *c,
                                         uint16_t d); /* ord. 381 */
JURIX_API JSTATUS jurix_acl_store(JHANDLE db, JHANDLE acl, uint32_t a, uint32_t b); /* ord. 2137 */

/* ---------------------------------------------------------------------------------------------
 * Formulas, searches, ID tables
 * ------------------------------------------------------------------------------------------- */
/* ord. 2040. The six trailing outputs may all point at one value. */
JURIX_API JSTATUS jurix_formula_compile(const char *reserved, uint16_t a, const char *formula,
                                        uint16_t length, JHANDLE *compiled, uint16_t *o1,
                                        uint16_t *o2, uint16_t *o3, uint16_t *o4, uint16_t *o5,
                                        uint16_t *o6);

/* The record a search hands its callback for each note. */
typedef struct {
  uint8_t unid[16];
  JNOTEID note_id;    /* offset 16 */
  uint16_t note_class; /* offset 20 */
  uint8_t reserved[26];
  uint8_t flags;      /* offset 48 */
  uint8_t reserved2;
  uint8_t matched;    /* offset 50: 1 when the note matches the formula */
  uint8_t reserved3[5];
} JSEARCHMATCH;
typedef JSTATUS (*JSEARCHCB)(void *context, const JSEARCHMATCH *match);

#define JURIX_NOTE_CLASS_DOCUMENT 0x0001u
#define JURIX_NOTE_CLASS_ALL 0x7fffu
JURIX_API JSTATUS jurix_db_search(JHANDLE db, JHANDLE formula, const char *view, uint16_t flags,
                                  uint16_t class_mask, void *reserved1, JSEARCHCB callback,
                                  void *context, void *reserved2); /* ord. 2195 */
JURIX_API JSTATUS jurix_idtable_create(uint16_t alignment, JHANDLE *table);       /* ord. 320 */
JURIX_API JSTATUS jurix_idtable_insert(JHANDLE table, JNOTEID id, void *reserved); /* ord. 321 */
/* ord. 323. Answers 1 when an ID was written to *id. */
JURIX_API uint32_t jurix_idtable_scan(JHANDLE table, uint32_t first, JNOTEID *id);
JURIX_API uint32_t jurix_idtable_count(JHANDLE table);
JURIX_API void jurix_idtable_free(JHANDLE table); /* ord. 861 */

/* ---------------------------------------------------------------------------------------------
 * Notes and items
 * ------------------------------------------------------------------------------------------- */
#define JURIX_NOTE_INFO_DB 0u
#define JURIX_NOTE_INFO_ID 1u
#define JURIX_NOTE_INFO_OID 2u
#define JURIX_NOTE_INFO_CLASS 3u
#define JURIX_NOTE_INFO_MODIFIED 4u
#define JURIX_ITEM_TYPE_TIME 1024u      /* 8 bytes, a JTIME */
/* The other item types of jurix_item_append. A text list's value is its texts separated by NUL;
 * a value of any type not listed here is kept as opaque bytes. */
#define JURIX_ITEM_TYPE_NUMBER 768u     /* 8 bytes, a double */
#define JURIX_ITEM_TYPE_TEXT 1280u
#define JURIX_ITEM_TYPE_TEXT_LIST 1281u
/* Item flags. A sealed value is stored encrypted and reads as absent until jurix_note_decrypt. */
#define JURIX_ITEM_FLAG_SUMMARY 0x0004u
#define JURIX_ITEM_FLAG_SEALED 0x0200u

/* jurix_acl_update_entry(acl, name, what, new_name, level, reserved, flags): name null means the
 * default entry; `what` says which of new_name, level and flags are taken. Levels: 0 no access,
 * 1 depositor, 2 reader, 3 author, 4 editor, 5 designer, 6 manager. */
#define JURIX_ACL_CHANGE_NAME 0x0001u
#define JURIX_ACL_CHANGE_LEVEL 0x0002u
#define JURIX_ACL_CHANGE_FLAGS 0x0004u

typedef struct {
  uint8_t bytes[8]; /* microseconds since 1970-01-01 UTC, little-endian */
} JTIME;

JURIX_API JSTATUS jurix_note_open(JHANDLE db, JNOTEID id, uint16_t flags, JHANDLE *note); /* 2011 */
JURIX_API void jurix_note_close(JHANDLE note);                                   /* ord. 2008 */
JURIX_API JSTATUS jurix_note_update(JHANDLE note, uint16_t flags);               /* ord. 2494 */
JURIX_API JSTATUS jurix_note_copy(JHANDLE note, JHANDLE *copy);                  /* ord. 2141 */
JURIX_API void jurix_note_info_get(JHANDLE note, uint16_t field, void *out);
JURIX_API void jurix_note_info_set(JHANDLE note, uint16_t field, const void *value); /* 2051 */
JURIX_API JSTATUS jurix_note_delete(JHANDLE db, JNOTEID id, uint32_t flags);
JURIX_API JSTATUS jurix_note_decrypt(JHANDLE note, uint32_t flags, void *reserved);
/* ord. 2709. The names are given by length, without NUL. */
JURIX_API JSTATUS jurix_profile_note_open(JHANDLE db, const char *profile, uint16_t profile_len,
                                          const char *user, uint16_t user_len, uint32_t create,
                                          JHANDLE *note);
JURIX_API void jurix_time_now(JTIME *now);

JURIX_API JSTATUS jurix_item_append(JHANDLE note, uint16_t flags, const char *name,
                                    uint16_t name_len, uint16_t type, const void *value,
                                    uint32_t value_len); /* ord. 2006 */
JURIX_API JSTATUS jurix_item_delete(JHANDLE note, const char *name, uint16_t name_len); /* 2026 */
/* ord. 2177. Answers the number of bytes written (a text list's values separated by NUL); 0 when
 * the item is absent, empty or sealed. */
JURIX_API uint16_t jurix_item_get_text(JHANDLE note, const char *name, char *buf, uint32_t size);
JURIX_API JSTATUS jurix_item_set_text(JHANDLE note, const char *name, const char *value,
                                      uint32_t value_len, uint32_t flags); /* ord. 2187 */
JURIX_API JSTATUS jurix_item_set_number(JHANDLE note, const char *name, const double *value); /* 2185 */

/* ---------------------------------------------------------------------------------------------
 * Names and directory lookups
 * ------------------------------------------------------------------------------------------- */
/* The parsed form of a distinguished name. Pointers point into the text that was parsed. */
typedef struct {
  uint8_t reserved0[40];
  uint16_t o_length;      /* offset 40 */
  uint8_t reserved1[6];
  const char *o;          /* offset 48 */
  uint8_t reserved2[40];
  uint16_t cn_length;     /* offset 96 */
  uint8_t reserved3[6];
  const char *cn;         /* offset 104 */
  uint8_t reserved4[552];
} JDNCOMPONENTS;
#define JURIX_DNCOMPONENTS_SIZE 664u

JURIX_API JSTATUS jurix_name_parse(uint32_t flags, const char *template_name, const char *name,
                                   JDNCOMPONENTS *out, uint16_t size);
JURIX_API JSTATUS jurix_name_abbreviate(uint32_t flags, const char *template_name, const char *name,
                                        char *out, uint16_t size, uint16_t *length); /* ord. 628 */
JURIX_API JSTATUS NAMELookup2(const char *server, uint32_t flags, uint16_t namespace_count,
                              const char *namespaces, uint16_t name_count, const char *names,
                              uint16_t item_count, const char *items, JHANDLE *result);
JURIX_API const void *jurix_lookup_next_name(const void *result, const void *previous,
                                             uint16_t *match_count);
JURIX_API const void *jurix_lookup_next_match(const void *result, const void *name,
                                              const void *previous);
JURIX_API JSTATUS NAMEGetTextItem2(const void *match, uint16_t item, uint16_t member, char *buf,
                                   uint16_t size);
/* The directories of this server: *list is a memory handle (0 when there are none) whose block holds
 * *length bytes of JMBCS paths separated by NUL, and one NUL more after them. */
JURIX_API JSTATUS jurix_address_book_list(const char *server, uint16_t options, uint16_t *count,
                                          uint16_t *length, JHANDLE *list);

/* ---------------------------------------------------------------------------------------------
 * Certificate store, key objects and SAML
 * ------------------------------------------------------------------------------------------- */
typedef struct {
  uint8_t reserved[8];
  const char *data; /* offset 8 */
  uint32_t length;  /* offset 16 */
  uint32_t reserved2;
} JSECBUFFER;

typedef struct {
  uint16_t length; /* offset 0 */
  uint8_t reserved[6];
  const char *data; /* offset 8 */
} JSIGNINPUT;

JURIX_API JSTATUS CertStoreDbOpen(const char *name, uint64_t *reserved, uint32_t flags, JHANDLE *db);
/* The three trailing outputs may all point at one value. */
JURIX_API JSTATUS CertStoreReadSecKeyFromItem(JHANDLE note, const char *item, uint32_t flags,
                                              JKEYOBJ *key, uint16_t *o1, uint16_t *o2,
                                              uint16_t *o3);
JURIX_API JSTATUS SECGetKeyObjectAsPEM(JKEYOBJ key, JSECBUFFER *pem);
JURIX_API void jurix_key_object_free(JKEYOBJ *key);
JURIX_API void jurix_sec_buffer_free(JSECBUFFER *buffer); /* ord. 1783 */

#define JURIX_IDP_CONTEXT_CREATE 1u
#define JURIX_IDP_CONTEXT_TERMINATE 2u
JURIX_API JSTATUS jurix_idp_context(uint32_t *context, uint16_t mode); /* ord. 6676 */
JURIX_API JSTATUS jurix_saml_validate_response(const uint8_t *response, uint32_t length,
                                               uint32_t a, const char *host, uint32_t b,
                                               JASSERTION *assertion, uint32_t context); /* 6669 */
#define JURIX_SAML_FIELD_USERNAME 3u
JURIX_API JSTATUS jurix_saml_assertion_field(JASSERTION assertion, uint16_t field, uint32_t max,
                                             char *buf, uint32_t *length); /* ord. 6671 */
JURIX_API void jurix_saml_assertion_free(JASSERTION *assertion); /* ord. 6670 */
JURIX_API JSTATUS SECBindSignAuthnRequestData(void *reserved, const char *signer,
                                              const JSIGNINPUT *input, JSECBUFFER *signature);

/* ---------------------------------------------------------------------------------------------
 * Run-time entry points: present only in newer platform versions, so the task looks them up by
 * name and never links against them.
 * ------------------------------------------------------------------------------------------- */
typedef JSTATUS (*JURIX_SEC_ADD_OIDC_PROVIDER)(void *, void *, const char *issuer,
                                               const char *client_id, const char *client_secret,
                                               const char *scope, uint16_t, uint16_t, void *,
                                               void *);
typedef JSTATUS (*JURIX_OIDC_VALIDATE_LOGOUT_TOKEN)(const char *token, const char *provider_url,
                                                    const char *client_id, int32_t *token_status,
                                                    char *subject, uint16_t subject_size,
                                                    char *session, uint16_t session_size);

/* ---------------------------------------------------------------------------------------------
 * Stand-in only: diagnostics for tests
 * ------------------------------------------------------------------------------------------- */
#define JURIX_HANDLE_KINDS 12
/* Kinds of handles, for jurix_debug_open_handles. */
enum {
  JURIX_KIND_MEMORY = 0,
  JURIX_KIND_QUEUE = 1,
  JURIX_KIND_STATUS_LINE = 2,
  JURIX_KIND_DATABASE = 3,
  JURIX_KIND_NOTE = 4,
  JURIX_KIND_IDTABLE = 5,
  JURIX_KIND_FORMULA = 6,
  JURIX_KIND_KEY = 7,
  JURIX_KIND_ASSERTION = 8,
  JURIX_KIND_IDP_CONTEXT = 9,
  JURIX_KIND_SEC_BUFFER = 10,
  JURIX_KIND_THREAD = 11
};
/* Writes the number of open handles of each kind (JURIX_HANDLE_KINDS entries); answers the total.
 * JURIX_KIND_THREAD counts the threads initialised and not yet terminated, the main thread
 * (initialised by JurixInit) included. counts may be null. */
JURIX_API uint32_t jurix_debug_open_handles(uint32_t *counts);
/* The kind's name ("memory", "queue", ...), for reports. */
JURIX_API const char *jurix_debug_kind_name(int kind);
/* The size of a memory handle's block, 0 for a handle that is not live. */
JURIX_API uint32_t jurix_debug_mem_size(JHANDLE h);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(JOID) == 28, "JOID");
static_assert(offsetof(JSEARCHMATCH, note_id) == 16, "JSEARCHMATCH note_id");
static_assert(offsetof(JSEARCHMATCH, note_class) == 20, "JSEARCHMATCH note_class");
static_assert(offsetof(JSEARCHMATCH, matched) == 50 && sizeof(JSEARCHMATCH) == 56, "JSEARCHMATCH");
static_assert(offsetof(JDNCOMPONENTS, o_length) == 40, "JDNCOMPONENTS o_length");
static_assert(offsetof(JDNCOMPONENTS, o) == 48, "JDNCOMPONENTS o");
static_assert(offsetof(JDNCOMPONENTS, cn_length) == 96, "JDNCOMPONENTS cn_length");
static_assert(offsetof(JDNCOMPONENTS, cn) == 104, "JDNCOMPONENTS cn");
static_assert(sizeof(JDNCOMPONENTS) == JURIX_DNCOMPONENTS_SIZE, "JDNCOMPONENTS size");
static_assert(offsetof(JSECBUFFER, data) == 8 && offsetof(JSECBUFFER, length) == 16 &&
                  sizeof(JSECBUFFER) == 24,
              "JSECBUFFER");
static_assert(offsetof(JSIGNINPUT, data) == 8 && sizeof(JSIGNINPUT) == 16, "JSIGNINPUT");
#endif

#endif /* JURIXLIB_H */
