#pragma once

// The client library's session type, declared as sybdb.h declares it, so that users of the
// session classes need not see the library's header (and its FAIL and SUCCEED macros).
struct tds_dblib_dbprocess;
typedef struct tds_dblib_dbprocess DBPROCESS;
struct tds_dblib_loginrec;
typedef struct tds_dblib_loginrec LOGINREC;
